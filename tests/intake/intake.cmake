# The mail intake: its text rules in process, and the real fenpost run as
# the mail system runs it (cases, load and SIGKILL).
add_library(qf_intake_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/intake_support.cpp)
target_link_libraries(qf_intake_test_support PUBLIC qf_test_support)

qf_test(intake_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_text_test.cpp
  LIBS fenpost_lib)

qf_test(fenpost_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fenpost_test.cpp
  LIBS qf_intake_test_support
  NEEDS fenpost)

qf_test(fenpost_stress_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fenpost_stress_test.cpp
  LIBS qf_intake_test_support
  NEEDS fenpost)

qf_test(fenpost_faults_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fenpost_faults_test.cpp
  LIBS qf_intake_test_support qf_journal
  NEEDS fenpost)

qf_test(outgoing_intake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outgoing_intake_test.cpp
  LIBS qf_intake_test_support
  NEEDS fenpost)

qf_test(big_forward_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_forward_test.cpp
  LIBS qf_intake_test_support qf_outgoing
  NEEDS fenpost)

qf_test(threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
  LIBS qf_intake_test_support
  NEEDS fenpost)

qf_test(numbering_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/numbering_test.cpp
  LIBS qf_intake_test_support
  NEEDS fenpost quillfen)
if(QUILLFEN_SANITIZE)
  target_compile_definitions(numbering_test PRIVATE QF_SANITIZED=1)
endif()
