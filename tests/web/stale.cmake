# Changes from stale pages: messages moved meanwhile, fields changed
# meanwhile, and eight staff saving notes at once.
qf_test(stale_changes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stale_changes_test.cpp NEEDS quillfen)
