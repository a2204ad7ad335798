# The ink-latency benchmark: the real zorvik-server under the fake uinput, its input played on a
# private Xvfb by the uinput bridge, a drawing application there and the device simulator
# watching. Included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH OR NOT TARGET zorvik_device_sim OR NOT TARGET zorvik_testing_xbridge
   OR NOT TARGET zorvik_testing_tray)
  return()
endif()
pkg_check_modules(INK_BENCH_X REQUIRED IMPORTED_TARGET x11 xext xdamage)
add_executable(ink_latency_bench ${CMAKE_CURRENT_LIST_DIR}/ink_latency_bench.cpp)
target_link_libraries(ink_latency_bench PRIVATE zorvik_device_sim zorvik_config zorvik_testing_xbridge
                      zorvik_testing_display zorvik_testing_tray zorvik_testing benchmark::benchmark
                      PkgConfig::INK_BENCH_X)
target_compile_definitions(ink_latency_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}"
                           ZORVIK_SERVER_BINARY="$<TARGET_FILE:zorvik-server>")
zorvik_runtime_deps(ink_latency_bench fake_uinput zorvik-server)
zorvik_warnings(ink_latency_bench)
