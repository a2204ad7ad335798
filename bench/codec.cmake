# The device codec and USB framing benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE zorvik_protocol zorvik_net benchmark::benchmark)
zorvik_warnings(codec_bench)
