# The input router: Frame on a settings-window-sized list plus one Event call per handler;
# included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_router_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_router_bench.cpp)
target_link_libraries(teglo_router_bench PRIVATE teglo_io_input teglo_op_clip teglo_op_paint benchmark::benchmark)
zorvik_warnings(teglo_router_bench)
