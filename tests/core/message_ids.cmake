# The Message-ID map, the reply address and the robots' forms.
qf_test(message_ids_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_ids_test.cpp LIBS qf_notify)
