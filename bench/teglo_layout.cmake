# Layout: a settings page of nested rows and columns laid out each frame, and a scrolling list of
# 10,000 elements, each beside a same-run floor; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_layout_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_layout_bench.cpp)
target_link_libraries(teglo_layout_bench PRIVATE teglo_layout teglo_op_clip teglo_op_paint fmt::fmt benchmark::benchmark)
zorvik_warnings(teglo_layout_bench)
