# The serving side: the table of exported objects, the dispatch of incoming method calls, Emit,
# and the sub-libraries for introspection documents and exported properties.
target_sources(ostrand PRIVATE ${OSTRAND_CONN_DIR}/export.cpp)

add_subdirectory(${OSTRAND_CONN_DIR}/introspect ${CMAKE_CURRENT_BINARY_DIR}/introspect)
add_subdirectory(${OSTRAND_CONN_DIR}/prop ${CMAKE_CURRENT_BINARY_DIR}/prop)

# The tests of exported objects join the codec's test program; a child process whose standard
# error a test reads.
if(ZORVIK_BUILD_TESTS)
  target_sources(ostrand_test PRIVATE ${OSTRAND_CONN_DIR}/export_test.cpp)
  target_link_libraries(ostrand_test PRIVATE ostrand_introspect)
  add_executable(ostrand_export_child ${OSTRAND_CONN_DIR}/export_child_main.cpp)
  target_link_libraries(ostrand_export_child PRIVATE ostrand)
  zorvik_warnings(ostrand_export_child)
  zorvik_runtime_deps(ostrand_test ostrand_export_child)
endif()
