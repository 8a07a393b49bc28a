# Guest downloads with addresses hidden: no address in any encoding.
qf_test(guest_download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_download_test.cpp NEEDS quillfen quillfen-mime)
