# The PipeWire back-end's capture over a frame pool fed directly (no daemon); included by
# bench/CMakeLists.txt.
add_executable(pipewire_capture_bench ${CMAKE_CURRENT_LIST_DIR}/pipewire_capture_bench.cpp)
target_link_libraries(pipewire_capture_bench PRIVATE zorvik_screen benchmark::benchmark)
zorvik_warnings(pipewire_capture_bench)
