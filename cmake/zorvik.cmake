# Helpers shared by every component folder.

# The project's own code builds warning-free.
function(zorvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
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

# zorvik_library(name SOURCES a.cpp ... DEPS lib ... [PUBLIC_DEPS lib ...])
function(zorvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  zorvik_warnings(${name})
endfunction()

# zorvik_test(name SOURCES a_test.cpp ... DEPS lib ... [PROPERTIES k v ...])
# One GoogleTest binary per component, registered with CTest.
function(zorvik_test name)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorvik_testing GTest::gtest GTest::gmock GTest::gtest_main)
  zorvik_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZORVIK_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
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
