// Writes the MIME corpus of the tests as messages 1..n of a store
// directory, for the MIME benchmark.  Usage: write_corpus DIRECTORY
#include <cstdio>
#include <string>

#include "tests/mime/corpus.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: write_corpus DIRECTORY\n", stderr);
        return 2;
    }
    const auto corpus = qf::test::mime_corpus(false);
    for (size_t i = 0; i < corpus.size(); ++i) {
        std::string path = std::string(argv[1]) + "/" + std::to_string(i + 1);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        bool ok = std::fwrite(corpus[i].mail.data(), 1, corpus[i].mail.size(), f) == corpus[i].mail.size();
        if (std::fclose(f) != 0 || !ok) return 1;
    }
    return 0;
}
