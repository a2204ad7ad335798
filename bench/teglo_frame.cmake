# The renderer's whole frame and its collection on a settings-window scene (layout and shaped
# text), on llvmpipe through a headless EGL context and on lavapipe through the Vulkan device;
# included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(teglo_frame_bench ${CMAKE_CURRENT_LIST_DIR}/teglo_frame_bench.cpp)
target_link_libraries(teglo_frame_bench PRIVATE teglo_gpu teglo_gpu_backends teglo_testing_gpu teglo_layout
  teglo_text teglo_font_builtin teglo_op_clip teglo_op_paint benchmark::benchmark)
zorvik_warnings(teglo_frame_bench)
