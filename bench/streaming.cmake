# The whole streaming path benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(streaming_bench ${CMAKE_CURRENT_LIST_DIR}/streaming_bench.cpp)
target_link_libraries(streaming_bench PRIVATE zorvik_streamer zorvik_parallel zorvik_protocol PkgConfig::XXHASH
  PkgConfig::LZ4 PkgConfig::TURBOJPEG benchmark::benchmark)
zorvik_warnings(streaming_bench)
