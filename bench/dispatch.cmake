# The command dispatch benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/dispatch_bench.cpp)
target_link_libraries(dispatch_bench PRIVATE zorvik_server zorvik_config zorvik_protocol benchmark::benchmark)
zorvik_warnings(dispatch_bench)
