# The Wayland key repeat catching up a thousand due repeats, beside as many plain key presses
# through the keyboard map; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
pkg_check_modules(TEGLO_KEY_REPEAT_BENCH REQUIRED IMPORTED_TARGET xkbcommon)
add_executable(teglo_key_repeat_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_key_repeat_bench.cpp)
target_link_libraries(teglo_key_repeat_bench PRIVATE teglo_app_wayland teglo_app_xkb
  PkgConfig::TEGLO_KEY_REPEAT_BENCH benchmark::benchmark)
zorvik_warnings(teglo_key_repeat_bench)
