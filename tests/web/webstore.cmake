# The web program's care with the store: stale replies, privacy before
# guests, nested move selectors, directory names, the POST size limit.
qf_test(webstore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webstore_test.cpp NEEDS quillfen)
