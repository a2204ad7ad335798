# The pointer side of the input router: a mouse move through hit test and delivery; included by
# bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_pointer_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_pointer_bench.cpp)
target_link_libraries(teglo_pointer_bench PRIVATE teglo_io_input teglo_op_clip benchmark::benchmark)
zorvik_warnings(teglo_pointer_bench)
