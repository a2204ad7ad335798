# The pen end-to-end benchmark over USB (device simulator through the stand-in usbmux daemon's
# tunnel to the fake uinput), run under the fake_uinput shim. Included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
set(_pen_usb_standins zorvik_device_sim_usb zorvik_device_sim zorvik_fake_usbmuxd zorvik_fake_uinput_log)
add_executable(pen_e2e_usb_bench ${CMAKE_CURRENT_LIST_DIR}/pen_e2e_usb_bench.cpp)
target_link_libraries(pen_e2e_usb_bench PRIVATE zorvik_server zorvik_input_uinput zorvik_config zorvik_logging
                      ${_pen_usb_standins} benchmark::benchmark ${CMAKE_DL_LIBS})
target_compile_definitions(pen_e2e_usb_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}")
zorvik_runtime_deps(pen_e2e_usb_bench fake_uinput)
zorvik_warnings(pen_e2e_usb_bench)
