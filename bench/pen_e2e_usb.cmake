# The pen end-to-end benchmark over USB (device simulator through the stand-in usbmux daemon's
# tunnel to the fake uinput), run under the fake_uinput shim. Included by bench/CMakeLists.txt.
# Without the tests (./dev bench) the stand-ins it drives are not built elsewhere, so they are
# compiled here from the same sources.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
if(TARGET zorvik_device_sim_usb AND TARGET zorvik_fake_usbmuxd AND TARGET zorvik_fake_uinput_log)
  set(_pen_usb_standins zorvik_device_sim_usb zorvik_device_sim zorvik_fake_usbmuxd zorvik_fake_uinput_log)
else()
  find_package(OpenSSL REQUIRED)
  find_package(GTest REQUIRED)
  pkg_check_modules(PEN_USB_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
  add_library(pen_e2e_usb_standins STATIC
    ${PROJECT_SOURCE_DIR}/testing/device_sim/kex_client.cpp
    ${PROJECT_SOURCE_DIR}/testing/device_sim/wire.cpp
    ${PROJECT_SOURCE_DIR}/testing/device_sim/device_sim.cpp
    ${PROJECT_SOURCE_DIR}/testing/device_sim/usb_device.cpp
    ${PROJECT_SOURCE_DIR}/testing/fake_usbmuxd.cpp
    ${PROJECT_SOURCE_DIR}/testing/fake_uinput/fake_uinput_log.cpp)
  target_include_directories(pen_e2e_usb_standins PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(pen_e2e_usb_standins PUBLIC zorvik_base zorvik_crypto
    PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::PEN_USB_PLIST GTest::gtest ${CMAKE_DL_LIBS})
  zorvik_warnings(pen_e2e_usb_standins)
  # GCC 12 at -O3 reports false overflows inside std::vector and std::string copies of these
  # byte builders (they are built with the tests at -O0 otherwise).
  target_compile_options(pen_e2e_usb_standins PRIVATE -Wno-stringop-overflow -Wno-stringop-overread
                       -Wno-array-bounds -Wno-restrict)
  set(_pen_usb_standins pen_e2e_usb_standins)
endif()
add_executable(pen_e2e_usb_bench ${CMAKE_CURRENT_LIST_DIR}/pen_e2e_usb_bench.cpp)
target_link_libraries(pen_e2e_usb_bench PRIVATE zorvik_server zorvik_input_uinput zorvik_config zorvik_logging
                      ${_pen_usb_standins} benchmark::benchmark ${CMAKE_DL_LIBS})
target_compile_definitions(pen_e2e_usb_bench PRIVATE ZORVIK_FAKE_UINPUT_PRELOAD="${ZORVIK_FAKE_UINPUT_PRELOAD}")
add_dependencies(pen_e2e_usb_bench fake_uinput)
zorvik_warnings(pen_e2e_usb_bench)
