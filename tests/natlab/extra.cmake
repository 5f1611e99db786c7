# The NAT lab runs as root in network namespaces it makes itself; elsewhere it reports a
# skip (exit 77). natlab/lab checks the lab's own network, so that a failure of the
# engine cases below can be told apart from a lab that does not behave.
add_test(NAME natlab/lab COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/natlab.sh selfcheck)
set_tests_properties(natlab/lab PROPERTIES LABELS natlab TIMEOUT 180 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
