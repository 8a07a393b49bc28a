# Typed text round-trips through pages, store and mail.
qf_test(utf8_roundtrip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_roundtrip_test.cpp NEEDS quillfen)
