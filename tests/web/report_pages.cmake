# Message view and side views, message and directory changes, replies.
qf_test(view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp NEEDS quillfen)
qf_test(changes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/changes_test.cpp NEEDS quillfen)
qf_test(reply_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_test.cpp NEEDS quillfen)
# The staff's daily loop through the real program: rendering, attachments,
# steps through the listing, lasting links, answer statuses.
qf_test(daily_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/daily_test.cpp NEEDS quillfen)
