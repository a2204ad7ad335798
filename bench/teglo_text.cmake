# The public text shaper beside the least its cases can cost; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
pkg_check_modules(TEGLO_TEXT_BENCH_HB REQUIRED IMPORTED_TARGET harfbuzz)
add_executable(teglo_text_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_text_bench.cpp)
target_link_libraries(teglo_text_bench PRIVATE teglo_text teglo_font_builtin PkgConfig::TEGLO_TEXT_BENCH_HB
  benchmark::benchmark)
zorvik_warnings(teglo_text_bench)
