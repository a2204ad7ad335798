# The frame pool benchmark (no daemon: the pool is plain C++); included by bench/CMakeLists.txt.
add_executable(frame_pool_bench ${CMAKE_CURRENT_LIST_DIR}/frame_pool_bench.cpp)
target_link_libraries(frame_pool_bench PRIVATE zorvik_screen benchmark::benchmark)
zorvik_warnings(frame_pool_bench)
