# Reading mail as people write it: header words, the reader program, the
# corpus of real-shaped mails through the two programs.
qf_test(mime_words_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_words_test.cpp LIBS qf_store qf_mime_bridge)
qf_test(mime_corpus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_corpus_test.cpp ${CMAKE_CURRENT_LIST_DIR}/corpus.cpp
  LIBS qf_escape NEEDS quillfen fenpost quillfen-mime)
qf_test(mime_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mime_reader_test.cpp
  LIBS quillfen_web NEEDS quillfen-mime)
