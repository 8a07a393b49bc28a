// Writes the MIME corpus of the tests as messages 1..n of a store
// directory, for the MIME benchmark, the whole corpus COPIES times over.
// Usage: write_corpus DIRECTORY [COPIES]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/mime/corpus.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: write_corpus DIRECTORY [COPIES]\n", stderr);
        return 2;
    }
    const int copies = argc == 3 ? std::atoi(argv[2]) : 1;
    const auto corpus = qf::test::mime_corpus(false);
    size_t number = 0;
    for (int copy = 0; copy < copies; ++copy) {
        for (const auto& m : corpus) {
            std::string path = std::string(argv[1]) + "/" + std::to_string(++number);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) return 1;
            bool ok = std::fwrite(m.mail.data(), 1, m.mail.size(), f) == m.mail.size();
            if (std::fclose(f) != 0 || !ok) return 1;
        }
    }
    return 0;
}
