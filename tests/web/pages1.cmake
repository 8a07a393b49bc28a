# Directory listing, users, login, preferences and main page, bug submission
# and download, and the escaping of everything these pages print.
qf_test(pages1_listing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages1_listing_test.cpp NEEDS quillfen)
qf_test(pages1_users_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages1_users_test.cpp NEEDS quillfen)
qf_test(pages1_submit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages1_submit_test.cpp NEEDS quillfen)
qf_test(pages1_injection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages1_injection_test.cpp NEEDS quillfen)
