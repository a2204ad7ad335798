# The pen path benchmark (server pen rules to PenInput), run under the fake_uinput shim; included
# by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(pen_path_bench ${CMAKE_CURRENT_LIST_DIR}/pen_path_bench.cpp)
target_link_libraries(pen_path_bench PRIVATE zorvik_server zorvik_input_uinput zorvik_config zorvik_logging
                      benchmark::benchmark ${CMAKE_DL_LIBS})
target_compile_definitions(pen_path_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}")
zorvik_runtime_deps(pen_path_bench fake_uinput)
zorvik_warnings(pen_path_bench)
