# The NAT lab runs as root in network namespaces it makes itself; elsewhere it reports a
# skip (exit 77). natlab/lab checks the lab's own network, so that a failure of the
# engine cases below can be told apart from a lab that does not behave.
add_test(NAME natlab/lab COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/natlab.sh selfcheck)
set_tests_properties(natlab/lab PROPERTIES LABELS natlab TIMEOUT 180 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)

# natlab/cases: two test hosts behind the lab's NATs connect through the fake server,
# one fresh lab per case; it prints the table of hole statuses, paths and times and keeps
# it in natlab-results.md in the build folder.
add_executable(natlab_cases ${CMAKE_CURRENT_LIST_DIR}/cases/natlabcases.cpp)
target_link_libraries(natlab_cases PRIVATE kestrune_testsupport)
set_target_properties(natlab_cases PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTRUNE_TEST_BIN})
add_dependencies(natlab_cases kestrune-testhost)
add_test(NAME natlab/cases
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/natlab.sh cases $<TARGET_FILE:natlab_cases> ${KESTRUNE_ISOLATE})
set_tests_properties(natlab/cases PROPERTIES LABELS natlab TIMEOUT 290 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                     ENVIRONMENT NATLAB_TABLE=${CMAKE_BINARY_DIR}/natlab-results.md)
