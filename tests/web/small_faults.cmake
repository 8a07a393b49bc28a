# Smaller faults: unlisted accounts, attachment names, "(NULL)" on pages.
qf_test(small_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/small_faults_test.cpp LIBS qf_text NEEDS quillfen quillfen-mime)
