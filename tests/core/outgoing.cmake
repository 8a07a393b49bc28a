# UTF-8 escapes and outgoing mail as MIME, read back by Python's email package.
qf_test(outgoing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outgoing_test.cpp LIBS qf_notify)
qf_test(outgoing_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outgoing_stream_test.cpp LIBS qf_notify)
