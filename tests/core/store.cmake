# The message store and the store lock.
qf_test(store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp LIBS qf_store)
qf_test(lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lock_test.cpp LIBS qf_lock)
qf_test(intent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/intent_test.cpp LIBS qf_lock)
qf_test(privacy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/privacy_test.cpp LIBS qf_store)
qf_test(listings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listings_test.cpp LIBS qf_lock)
