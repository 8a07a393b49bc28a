# The directory index of the listing and the search.
qf_test(dir_scan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dir_scan_test.cpp LIBS qf_store)
