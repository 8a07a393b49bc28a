# The web program's spine: request state, page frame, dispatch, rendering.
qf_test(web_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp LIBS quillfen_web)
qf_test(web_render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp LIBS quillfen_web)
qf_test(web_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp LIBS quillfen_web NEEDS quillfen)
