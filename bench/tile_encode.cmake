# The tile encoding, selection and planning benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(tile_encode_bench ${CMAKE_CURRENT_LIST_DIR}/tile_encode_bench.cpp)
target_link_libraries(tile_encode_bench PRIVATE zorvik_streamer zorvik_parallel PkgConfig::LZ4 PkgConfig::TURBOJPEG
  benchmark::benchmark)
zorvik_warnings(tile_encode_bench)
