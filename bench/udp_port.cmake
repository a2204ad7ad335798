# The shared UDP port benchmark; included by bench/CMakeLists.txt.
if(NOT ZORVIK_BUILD_BENCH)
  return()
endif()
find_package(OpenSSL REQUIRED)
add_executable(udp_port_bench ${CMAKE_CURRENT_LIST_DIR}/udp_port_bench.cpp)
target_link_libraries(udp_port_bench PRIVATE zorvik_dtls zorvik_keyexchange zorvik_config zorvik_net
  benchmark::benchmark OpenSSL::SSL OpenSSL::Crypto)
zorvik_warnings(udp_port_bench)
