# The fatal path, core text helpers, name lists, configuration, request
# variables and escapes.
qf_test(core_basics_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fatal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/escape_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
  LIBS qf_request)
