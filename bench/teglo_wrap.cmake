# Paragraph line layout beside run shaping plus one line-break pass; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
pkg_check_modules(TEGLO_WRAP_BENCH_ICU REQUIRED IMPORTED_TARGET icu-uc)
add_executable(teglo_wrap_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_wrap_bench.cpp)
target_link_libraries(teglo_wrap_bench PRIVATE teglo_text teglo_font_builtin teglo_font_opentype
  PkgConfig::TEGLO_WRAP_BENCH_ICU benchmark::benchmark)
zorvik_warnings(teglo_wrap_bench)
