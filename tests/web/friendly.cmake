# Links that lead to a report, the view after changes, newest first and the
# directory feed (checked with xmllint and python3-feedparser).
qf_test(friendly_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/friendly_test.cpp
  LIBS qf_intake_test_support NEEDS quillfen fenpost)
