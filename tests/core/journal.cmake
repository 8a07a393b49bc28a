# The exactly-once journal and the content digest.
qf_test(journal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_test.cpp LIBS qf_journal)
