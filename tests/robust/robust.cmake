# Robustness: the injection scanner over every page of the web program, and
# the load test of concurrent requests and deliveries on one store.
qf_test(injection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/injection_test.cpp NEEDS quillfen fenpost)
if(QUILLFEN_SANITIZE)
  target_compile_definitions(injection_test PRIVATE QF_SANITIZED=1)
endif()
qf_test(load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp LIBS qf_intake_test_support NEEDS quillfen fenpost)
# Web changes on a full store (a small tmpfs; needs root) and moves under a
# storm of kills.
qf_test(full_disk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp NEEDS quillfen fenpost)
qf_test(move_storm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/move_storm_test.cpp NEEDS quillfen fenpost)
if(QUILLFEN_SANITIZE)
  target_compile_definitions(move_storm_test PRIVATE QF_SANITIZED=1)
endif()
# Owed mail under kills of the intake and of web moves, over SMTP.
qf_test(outbox_storm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_storm_test.cpp LIBS qf_intake_test_support
  NEEDS quillfen fenpost)
if(QUILLFEN_SANITIZE)
  target_compile_definitions(outbox_storm_test PRIVATE QF_SANITIZED=1)
endif()
# A holder frozen past the stale bound on one host while another host
# breaks its lock and completes its move (needs root and strace).
qf_test(frozen_holder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frozen_holder_test.cpp NEEDS quillfen fenpost)
# The listing files' writer killed at each of its writes, renames and
# removals (needs strace).
qf_test(listing_kill_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_kill_test.cpp NEEDS quillfen fenpost quillfen-index)
if(QUILLFEN_SANITIZE)
  target_compile_definitions(listing_kill_test PRIVATE QF_SANITIZED=1)
endif()
