# Helpers shared by every component folder.

# The project's own code builds warning-free; ZORVIK_WERROR (the developers' setting, on in
# ./dev test, tsan, asan and lint, off in a user's ./dev run) makes a warning stop the build.
function(zorvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # clang checks the lock rules written with src/base/mutex.h (./dev lint).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  # In a unity batch every source is an included file to g++, which then takes a class defined
  # in it with a member of a file-local type for one in a header (-Wsubobject-linkage).
  if(ZORVIK_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # g++ 12's optimiser reports impossible overlapping copies inside libstdc++'s string
  # concatenation (-Wrestrict) in Release builds of ordinary code; fixed in g++ 13.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# Test and benchmark helpers only: g++ 12's optimiser reports out-of-bounds or overlapping copies
# inside libstdc++ for small byte vectors that are in bounds. Never used on shipped code.
function(zorvik_gcc12_optimiser_false_positives target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
      -Wno-stringop-overread)
  endif()
endfunction()

# zorvik_runtime_deps(target program ...): the programs target runs (a test's helper processes, the
# server a test starts) are built before target is linked, so building target alone builds them
# too. Only the link waits for them, not target's compiles as with add_dependencies: the build
# keeps every core busy to its end. A static library passes the wait on to the programs that
# link it.
function(zorvik_runtime_deps target)
  get_target_property(type ${target} TYPE)
  foreach(program IN LISTS ARGN)
    if(type STREQUAL "STATIC_LIBRARY")
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS $<TARGET_FILE:${program}>)
    else()
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    endif()
  endforeach()
endfunction()

# zorvik_library(name SOURCES a.cpp ... DEPS lib ... [PUBLIC_DEPS lib ...])
function(zorvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZORVIK_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  zorvik_warnings(${name})
endfunction()

# zorvik_test(name SOURCES a_test.cpp ... DEPS lib ... [TIMEOUT s] [ENV NAME=value ...]
#             [VARIANT suffix [FILTER gtest-filter] NAME=value ...] ...)
# One GoogleTest binary per component, registered with CTest. ENV adds variables to every test of
# the binary. Each VARIANT registers the same binary again with the suffix appended to every test
# name (Suite.Test.es2), with its own variables on top of ENV and, with FILTER, only the tests the
# filter selects (the suites written for that variant).
function(zorvik_test name)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  # VARIANT groups run to the next VARIANT or top-level keyword; cut them out first.
  set(rest "")
  set(variants "")
  set(in_variant OFF)
  set(vcount 0)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "VARIANT")
      math(EXPR vcount "${vcount} + 1")
      list(APPEND variants ${vcount})
      set(variant_${vcount} "")
      set(in_variant ON)
    elseif(arg MATCHES "^(SOURCES|DEPS|TIMEOUT|ENV)$")
      set(in_variant OFF)
      list(APPEND rest "${arg}")
    elseif(in_variant)
      list(APPEND variant_${vcount} "${arg}")
    else()
      list(APPEND rest "${arg}")
    endif()
  endforeach()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV" ${rest})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorvik_testing GTest::gtest GTest::gmock GTest::gtest_main)
  zorvik_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(env "ZORVIK_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" ${ARG_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  zorvik_test_environment(${name}_TESTS ${env})
  foreach(v IN LISTS variants)
    set(args ${variant_${v}})
    list(POP_FRONT args suffix)
    set(filter "")
    if(args)
      list(GET args 0 first)
      if(first STREQUAL "FILTER")
        list(POP_FRONT args first filter)
      endif()
    endif()
    string(MAKE_C_IDENTIFIER "${name}${suffix}_TESTS" list_var)
    if(filter)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX ${suffix} TEST_FILTER "${filter}"
        TEST_LIST ${list_var} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX ${suffix}
        TEST_LIST ${list_var} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    zorvik_test_environment(${list_var} ${env} ${args})
  endforeach()
endfunction()

include(${PROJECT_SOURCE_DIR}/testing/waiting_tests.cmake)

# The environment and CTest slots of a discovered test list. gtest_discover_tests hands its
# PROPERTIES through a command line, which splits a list-valued ENVIRONMENT into separate words;
# so the variables are set by a CTest include file of their own, read after the discovered tests
# (the file names the list variable the discovery fills). Every test takes two slots of the run,
# a test of ZORVIK_WAITING_TESTS one (testing/waiting_tests.cmake).
function(zorvik_test_environment list_var)
  list(JOIN ARGN ";" env)
  list(JOIN ZORVIK_WAITING_TESTS " " waiting)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_environment.cmake")
  file(WRITE "${file}"
    "if(${list_var})\n"
    "  set_tests_properties(\${${list_var}} PROPERTIES ENVIRONMENT \"${env}\" PROCESSORS 2)\n"
    "  foreach(t IN ITEMS ${waiting})\n"
    "    list(FIND ${list_var} \"\${t}\" i)\n"
    "    if(NOT i EQUAL -1)\n"
    "      set_tests_properties(\"\${t}\" PROPERTIES PROCESSORS 1)\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# zorvik_add_components(dir ...): adds each component folder, relative to the calling
# CMakeLists.txt, that exists and was not added yet. A folder may be named both by the top-level
# list and by its parent library's own list (teglo/ adds its folders itself); it is added once.
function(zorvik_add_components)
  foreach(dir IN LISTS ARGN)
    get_filename_component(abs "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_property(added GLOBAL PROPERTY ZORVIK_ADDED_COMPONENTS)
    if(EXISTS "${abs}/CMakeLists.txt" AND NOT abs IN_LIST added)
      set_property(GLOBAL APPEND PROPERTY ZORVIK_ADDED_COMPONENTS "${abs}")
      add_subdirectory("${abs}")
    endif()
  endforeach()
endfunction()

# Sources a unity batch must not take in, under every target of dir and its subfolders: C files
# (generated protocol code gives each file static tables of the same names), files that define a
# macro before an include (the macro configures that header, which a file earlier in the batch
# may already have included without it), and files that undefine one (X11's None, Status and
# Bool, which the X headers a later file of the batch takes in still need).
function(zorvik_unity_exclusions dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<")
        continue()
      endif()
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${source_dir}")
      set(skip OFF)
      if(path MATCHES "\\.c$")
        set(skip ON)
      elseif(path MATCHES "\\.(cpp|cc|cxx)$" AND EXISTS "${path}")
        file(STRINGS "${path}" directives REGEX "^[ \t]*#[ \t]*(define|include|undef)[ \t]")
        set(defined OFF)
        foreach(line IN LISTS directives)
          if(line MATCHES "^[ \t]*#[ \t]*undef")
            set(skip ON)
            break()
          elseif(line MATCHES "^[ \t]*#[ \t]*define")
            set(defined ON)
          elseif(defined)
            set(skip ON)
            break()
          endif()
        endforeach()
      endif()
      if(skip)
        set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zorvik_unity_exclusions("${sub}")
  endforeach()
endfunction()
