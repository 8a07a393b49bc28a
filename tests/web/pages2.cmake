# Message view and side views, message and directory changes, replies.
qf_test(pages2_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages2_view_test.cpp NEEDS quillfen)
qf_test(pages2_changes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages2_changes_test.cpp NEEDS quillfen)
qf_test(pages2_reply_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages2_reply_test.cpp NEEDS quillfen)
qf_test(daily_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/daily_test.cpp NEEDS quillfen)
