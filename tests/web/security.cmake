# The web program on the open web: cross-site refusals, security headers,
# what guests are shown.
qf_test(web_security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp LIBS quillfen_web NEEDS quillfen)
