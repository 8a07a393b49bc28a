# The directory index of the listing and the search.
qf_test(message_index_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_index_test.cpp LIBS qf_store)
