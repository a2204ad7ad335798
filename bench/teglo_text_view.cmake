# The text view's steady frame and rune-to-byte conversion beside the shaper's own glyph walk and
# a plain UTF-8 walk; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_text_view_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_text_view_bench.cpp)
target_link_libraries(teglo_text_view_bench PRIVATE teglo_widget teglo_font_builtin benchmark::benchmark)
zorvik_warnings(teglo_text_view_bench)
