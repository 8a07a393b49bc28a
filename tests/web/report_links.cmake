# Links that lead to a report, the view after changes, newest first and the
# directory feed (checked with xmllint and python3-feedparser).
qf_test(report_links_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_links_test.cpp
  LIBS qf_intake_test_support NEEDS quillfen fenpost)
