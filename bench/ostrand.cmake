# The D-Bus marshalling benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
add_executable(ostrand_marshal_bench ${CMAKE_CURRENT_LIST_DIR}/ostrand_marshal_bench.cpp)
target_link_libraries(ostrand_marshal_bench PRIVATE ostrand benchmark::benchmark)
zorvik_warnings(ostrand_marshal_bench)
