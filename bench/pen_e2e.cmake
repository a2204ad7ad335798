# The pen end-to-end benchmark (device simulator over loopback DTLS to the fake uinput), run under
# the fake_uinput shim; needs the device simulator, which is built with the tests. Included by
# bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH OR NOT TARGET zorvik_device_sim)
  return()
endif()
add_executable(pen_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/pen_e2e_bench.cpp)
target_link_libraries(pen_e2e_bench PRIVATE zorvik_server zorvik_input_uinput zorvik_device_sim zorvik_config
                      zorvik_fake_uinput_log zorvik_logging ${CMAKE_DL_LIBS})
target_compile_definitions(pen_e2e_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}")
zorvik_runtime_deps(pen_e2e_bench fake_uinput)
zorvik_warnings(pen_e2e_bench)
