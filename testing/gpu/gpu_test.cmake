# teglo_gpu_test(name SOURCES a_test.cpp ... DEPS lib ... [ES2_FILTER gtest-filter] [TIMEOUT s]
#                [VARIANT suffix [FILTER gtest-filter] NAME=value ...])
# A GPU test binary: zorvik_test with the headless GPU kit linked and the environment that makes
# the runs hermetic: llvmpipe even where a GPU exists, Mesa's shader cache in the build tree,
# lavapipe as the only Vulkan driver, under the validation layer, one rasterizer thread. With ES2_FILTER, the tests the
# filter selects run a second time as the ".es2" variant, on an OpenGL ES 2.0 context; one more
# VARIANT is passed to zorvik_test as it is.

# Lavapipe's driver file in the Vulkan loader's driver directories; Debian names it by
# architecture (lvp_icd.x86_64.json).
if(ZORVIK_BUILD_TESTS OR ZORVIK_BUILD_BENCH)
  set(_teglo_lvp_icd "")
  foreach(dir /usr/share/vulkan/icd.d /etc/vulkan/icd.d /usr/local/share/vulkan/icd.d)
    file(GLOB found "${dir}/lvp_icd.*.json")
    foreach(f IN LISTS found)
      if(NOT _teglo_lvp_icd OR f MATCHES "\\.${CMAKE_SYSTEM_PROCESSOR}\\.json$")
        set(_teglo_lvp_icd "${f}")
      endif()
    endforeach()
  endforeach()
  if(NOT _teglo_lvp_icd)
    message(FATAL_ERROR "lavapipe's Vulkan driver file (lvp_icd.*.json, package mesa-vulkan-drivers) not found")
  endif()
  set(TEGLO_LAVAPIPE_ICD "${_teglo_lvp_icd}" CACHE INTERNAL "lavapipe's Vulkan driver file")
endif()

function(teglo_gpu_test name)
  cmake_parse_arguments(ARG "" "ES2_FILTER;TIMEOUT" "SOURCES;DEPS;VARIANT" ${ARGN})
  # Set here, not beside the function: a folder that calls the function without including this
  # file (the function is global once defined) still gets the whole environment.
  # LP_NUM_THREADS=1: one rasterizer thread per llvmpipe or lavapipe context; the tests draw a few
  # small pictures, and a thread per core in each of the parallel test processes only loads the
  # machine.
  # Mesa's shader cache lives in the build tree, never under the home directory: each test is a
  # process of its own, and most of them compile the same few shader programs, which llvmpipe
  # otherwise translates again in every process. The cache is keyed by the driver's build and the
  # shader, and Mesa writes an entry whole (a temporary file, then a rename), so processes running
  # in parallel share it safely. A variant that overrides what Mesa offers (the GLES version, the
  # extensions) keeps a cache of its own, so nothing compiled under other settings is reused.
  set(env
    LIBGL_ALWAYS_SOFTWARE=1
    LP_NUM_THREADS=1
    MESA_SHADER_CACHE_DIR=${CMAKE_BINARY_DIR}/mesa-shader-cache
    VK_ICD_FILENAMES=${TEGLO_LAVAPIPE_ICD}
    VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation)
  set(extra "")
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_ES2_FILTER)
    list(APPEND extra VARIANT .es2 FILTER "${ARG_ES2_FILTER}" MESA_GLES_VERSION_OVERRIDE=2.0
         MESA_SHADER_CACHE_DIR=${CMAKE_BINARY_DIR}/mesa-shader-cache.es2)
  endif()
  if(ARG_VARIANT)
    list(GET ARG_VARIANT 0 suffix)
    list(APPEND extra VARIANT ${ARG_VARIANT} MESA_SHADER_CACHE_DIR=${CMAKE_BINARY_DIR}/mesa-shader-cache${suffix})
  endif()
  zorvik_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} teglo_testing_gpu
    ENV ${env} ${extra})
endfunction()
