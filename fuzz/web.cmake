# The web program's text renderers, on arbitrary stored text.
qf_fuzz(display_email SOURCES display_email.cpp LIBS quillfen_web)
qf_fuzz(quote_email SOURCES quote_email.cpp LIBS quillfen_web)
qf_fuzz(wrap_text SOURCES wrap_text.cpp LIBS qf_text)
qf_fuzz(print_notes_excerpt SOURCES print_notes_excerpt.cpp LIBS quillfen_web)
