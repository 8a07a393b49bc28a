# The listing and its expression search over many messages.
qf_test(listing_scale_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_scale_test.cpp NEEDS quillfen quillfen-mime)
