# The application's pen and key handlers per event; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(app_handlers_bench ${CMAKE_CURRENT_LIST_DIR}/app_handlers_bench.cpp)
target_link_libraries(app_handlers_bench PRIVATE zorvik_app_core zorvik_config zorvik_testing_ui_standin
  benchmark::benchmark)
zorvik_warnings(app_handlers_bench)
