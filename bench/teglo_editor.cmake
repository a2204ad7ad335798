# Editing over large texts: the edit buffer beside memmove over the same gap distances, and an
# edit's frame in an Editor beside its idle frame; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_editor_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_editor_bench.cpp)
target_link_libraries(teglo_editor_bench PRIVATE teglo_widget teglo_font_builtin benchmark::benchmark)
zorvik_warnings(teglo_editor_bench)
