# The web program's care with the store: stale replies, privacy before
# guests, nested move selectors, directory names, the POST size limit.
qf_test(store_care_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_care_test.cpp NEEDS quillfen)
