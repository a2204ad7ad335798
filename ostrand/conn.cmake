# The connection side of the D-Bus client: bus addresses, transports, authentication, the
# connection core, object proxies, match rules, signals and bus names. Included by the
# component's CMakeLists.txt once the value layer (target ostrand) is defined.
set(OSTRAND_CONN_DIR ${CMAKE_CURRENT_LIST_DIR})

target_sources(ostrand PRIVATE
  ${OSTRAND_CONN_DIR}/address.cpp
  ${OSTRAND_CONN_DIR}/transport.cpp
  ${OSTRAND_CONN_DIR}/auth.cpp
  ${OSTRAND_CONN_DIR}/signal.cpp
  ${OSTRAND_CONN_DIR}/conn.cpp
  ${OSTRAND_CONN_DIR}/object.cpp)
target_link_libraries(ostrand PUBLIC zorvik_logging)

zorvik_test(ostrand_conn_test
  SOURCES
    ${OSTRAND_CONN_DIR}/address_test.cpp
    ${OSTRAND_CONN_DIR}/transport_test.cpp
    ${OSTRAND_CONN_DIR}/conn_test.cpp
    ${OSTRAND_CONN_DIR}/dispatch_test.cpp
    ${OSTRAND_CONN_DIR}/fd_test.cpp
    ${OSTRAND_CONN_DIR}/large_body_test.cpp
  DEPS ostrand
  # LargeBody allows each of its calls two minutes and its child four: the test's own limit must
  # not be shorter than that on a loaded machine.
  TIMEOUT 600)
if(ZORVIK_BUILD_TESTS)
  # A child that receives large bodies under an address-space limit.
  add_executable(ostrand_receive_limited ${OSTRAND_CONN_DIR}/receive_limited_main.cpp)
  target_link_libraries(ostrand_receive_limited PRIVATE ostrand)
  zorvik_warnings(ostrand_receive_limited)
  zorvik_runtime_deps(ostrand_conn_test ostrand_receive_limited)
endif()

# The system bus address joins the codec's test program.
if(ZORVIK_BUILD_TESTS)
  target_sources(ostrand_test PRIVATE ${OSTRAND_CONN_DIR}/system_bus_test.cpp)
endif()

# Exported objects and the dispatch of incoming calls; introspection documents and properties.
include(${OSTRAND_CONN_DIR}/export.cmake)
