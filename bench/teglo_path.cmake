# The renderer's path geometry: vertices of a page of glyph outlines and of its stroke, and the
# stroker on a rounded-rectangle border and an open polyline; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_path_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_path_bench.cpp)
target_link_libraries(teglo_path_bench PRIVATE teglo_gpu teglo_op_clip benchmark::benchmark)
zorvik_warnings(teglo_path_bench)
