# Outgoing mail and notifications, against the fake SMTP server and a mailer
# command that writes its input to a file.
qf_test(transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp LIBS qf_notify)
qf_test(notify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp LIBS qf_notify)
