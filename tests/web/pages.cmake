# Directory listing, users, login, preferences and main page, bug submission
# and download, and the escaping of everything these pages print.
qf_test(listing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_test.cpp NEEDS quillfen)
qf_test(users_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/users_test.cpp NEEDS quillfen)
qf_test(submit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/submit_test.cpp NEEDS quillfen)
qf_test(page_escaping_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_escaping_test.cpp NEEDS quillfen)
