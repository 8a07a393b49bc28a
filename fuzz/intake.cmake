# The intake's Subject parsing, on arbitrary mail text.
qf_fuzz(mail_subject SOURCES mail_subject.cpp LIBS fenpost_lib)
qf_fuzz(find_pr_number SOURCES find_pr_number.cpp LIBS fenpost_lib)

# A whole filing: the real fenpost of this build, run once per input on a
# scratch store with mail sent to a sink.
qf_fuzz(fenpost_filing SOURCES fenpost_filing.cpp LIBS fenpost_lib)
add_dependencies(fuzz_fenpost_filing fenpost)
target_compile_definitions(fuzz_fenpost_filing PRIVATE QF_FENPOST_BIN="$<TARGET_FILE:fenpost>")
