# The uinput back-end benchmark, run under the fake_uinput shim; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(uinput_bench ${CMAKE_CURRENT_LIST_DIR}/uinput_bench.cpp)
target_link_libraries(uinput_bench PRIVATE zorvik_input_uinput benchmark::benchmark ${CMAKE_DL_LIBS})
target_compile_definitions(uinput_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}")
zorvik_runtime_deps(uinput_bench fake_uinput)
zorvik_warnings(uinput_bench)
