# Header words decoded to UTF-8, on arbitrary text.
qf_fuzz(header_words SOURCES header_words.cpp LIBS qf_mime)
