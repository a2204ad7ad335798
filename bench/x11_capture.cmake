# The X11 capture benchmark on a private Xvfb; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH OR NOT TARGET zorvik_testing_display)
  return()
endif()
pkg_check_modules(X11_BENCH REQUIRED IMPORTED_TARGET x11 xext)
add_executable(x11_capture_bench ${CMAKE_CURRENT_LIST_DIR}/x11_capture_bench.cpp)
target_link_libraries(x11_capture_bench PRIVATE zorvik_screen zorvik_testing_display teglo_x11 benchmark::benchmark
                      PkgConfig::X11_BENCH)
zorvik_warnings(x11_capture_bench)
