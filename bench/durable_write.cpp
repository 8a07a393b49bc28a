// durable_write: the floor for filing mail durably.  For each file named on
// standard input (one path per line) it reads the file and writes it into
// DIRECTORY as the next number: write a temporary, fsync, rename, fsync the
// directory, just what a careful mail filer must do at the least.
//   durable_write DIRECTORY < list-of-mail-files
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string dir = argv[1];
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return 1;
    std::string line;
    long n = 0;
    while (std::getline(std::cin, line)) {
        std::ifstream in(line, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string tmp = dir + "/.tmp", target = dir + "/" + std::to_string(++n);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fsync(fd) != 0 ||
            close(fd) != 0 || rename(tmp.c_str(), target.c_str()) != 0 || fsync(dfd) != 0)
            return 1;
    }
    close(dfd);
    return 0;
}
