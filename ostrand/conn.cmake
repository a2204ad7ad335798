# The connection side of the D-Bus client: bus addresses, transports, authentication, the
# connection core, object proxies, match rules, signals and bus names.
set(OSTRAND_CONN_DIR ${CMAKE_CURRENT_LIST_DIR})

zorvik_library(ostrand_conn
  SOURCES
    ${OSTRAND_CONN_DIR}/address.cpp
    ${OSTRAND_CONN_DIR}/transport.cpp
    ${OSTRAND_CONN_DIR}/auth.cpp
  PUBLIC_DEPS zorvik_base zorvik_logging)
target_include_directories(ostrand_conn PUBLIC ${OSTRAND_CONN_DIR}/..)

zorvik_test(ostrand_conn_test
  SOURCES
    ${OSTRAND_CONN_DIR}/address_test.cpp
    ${OSTRAND_CONN_DIR}/transport_test.cpp
  DEPS ostrand_conn)
