# The tile pyramid and BGRA kernels benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(pyramid_bench ${CMAKE_CURRENT_LIST_DIR}/pyramid_bench.cpp)
target_link_libraries(pyramid_bench PRIVATE zorvik_streamer zorvik_parallel PkgConfig::XXHASH benchmark::benchmark)
zorvik_warnings(pyramid_bench)
