# Typed text round-trips through pages, store and mail.
qf_test(utf8_roundtrip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_roundtrip_test.cpp NEEDS quillfen)
# One input, the same text in the listing, the page, the feed, search, the
# quote and the reply mail.
qf_test(mixed_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_text_test.cpp NEEDS quillfen quillfen-mime)
