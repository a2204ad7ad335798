# The operation list benchmark: recording and reading a typical frame; included by
# bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_ops_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_ops_bench.cpp)
target_link_libraries(teglo_ops_bench PRIVATE teglo_op_paint benchmark::benchmark)
zorvik_warnings(teglo_ops_bench)
