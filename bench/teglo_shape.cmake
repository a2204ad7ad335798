# Run shaping of a mixed paragraph beside plain HarfBuzz; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
pkg_check_modules(TEGLO_SHAPE_BENCH_HB REQUIRED IMPORTED_TARGET harfbuzz)
add_executable(teglo_shape_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_shape_bench.cpp)
target_link_libraries(teglo_shape_bench PRIVATE teglo_text teglo_font_builtin teglo_font_opentype
  PkgConfig::TEGLO_SHAPE_BENCH_HB benchmark::benchmark)
zorvik_warnings(teglo_shape_bench)
