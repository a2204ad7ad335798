# The serving side: the table of exported objects, the dispatch of incoming method calls, Emit,
# and the sub-libraries for introspection documents and exported properties.
target_sources(ostrand PRIVATE ${OSTRAND_CONN_DIR}/export.cpp)

add_subdirectory(${OSTRAND_CONN_DIR}/introspect ${CMAKE_CURRENT_BINARY_DIR}/introspect)
add_subdirectory(${OSTRAND_CONN_DIR}/prop ${CMAKE_CURRENT_BINARY_DIR}/prop)

zorvik_test(ostrand_export_test
  SOURCES ${OSTRAND_CONN_DIR}/export_test.cpp
  DEPS ostrand ostrand_introspect)

# A child process whose standard error a test reads.
if(ZORVIK_BUILD_TESTS)
  add_executable(ostrand_export_child ${OSTRAND_CONN_DIR}/export_child_main.cpp)
  target_link_libraries(ostrand_export_child PRIVATE ostrand)
  zorvik_warnings(ostrand_export_child)
  add_dependencies(ostrand_export_test ostrand_export_child)
endif()
