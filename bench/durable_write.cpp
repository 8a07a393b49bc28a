// durable_write: the floor for filing mail durably.  It reads each mail file
// and writes it into DIRECTORY as the next number: write a temporary, fsync,
// rename, fsync the directory, just what a careful mail filer must do at the
// least.  Numbers start at START (default 1).  The files are named as
// arguments, or one path a line on standard input when none is named; one
// process per mail (as the mail system runs its filer) is a run with one
// file argument.
//   durable_write DIRECTORY [START [FILE...]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string dir = argv[1];
    long n = argc > 2 ? std::atol(argv[2]) - 1 : 0;
    std::vector<std::string> files(argv + (argc > 3 ? 3 : argc), argv + argc);
    if (files.empty())
        for (std::string line; std::getline(std::cin, line);) files.push_back(line);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return 1;
    std::vector<char> buffer(1 << 16);
    for (const std::string& file : files) {
        int in = open(file.c_str(), O_RDONLY);
        std::string tmp = dir + "/.tmp" + std::to_string(getpid()), target = dir + "/" + std::to_string(++n);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || fd < 0) return 1;
        // Copied in pieces, so a big mail costs no more memory than a small one.
        ssize_t got;
        while ((got = read(in, buffer.data(), buffer.size())) > 0)
            if (write(fd, buffer.data(), static_cast<size_t>(got)) != got) return 1;
        if (got < 0 || fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), target.c_str()) != 0 || fsync(dfd) != 0)
            return 1;
        close(in);
    }
    close(dfd);
    return 0;
}
