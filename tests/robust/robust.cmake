# Robustness: the injection scanner over every page of the web program, and
# the load test of concurrent requests and deliveries on one store.
qf_test(injection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/injection_test.cpp NEEDS quillfen fenpost)
qf_test(load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp NEEDS quillfen fenpost)
