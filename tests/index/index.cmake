# The full-text index: queries, always current through both programs and
# by hand, the fallback scan, privacy, the differential check against the
# scan over the MIME corpus, and a kill storm.
qf_test(index_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_test.cpp ${CMAKE_SOURCE_DIR}/tests/mime/corpus.cpp
  LIBS quillfen_web NEEDS quillfen fenpost quillfen-mime quillfen-index quillfen-search)

# Listings from the index's listing files, page after page against the scan.
qf_test(listing_index_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_test.cpp
  LIBS quillfen_web NEEDS quillfen fenpost quillfen-mime quillfen-index quillfen-search)
