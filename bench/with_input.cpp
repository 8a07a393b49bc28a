// with_input: runs a command with standard input read from a file, without a
// shell, so a benchmark can time a program that reads its input (fenpost)
// as a bare exec.
//   with_input FILE COMMAND [ARG...]
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) return 1;
    close(fd);
    execvp(argv[2], argv + 2);
    return 127;
}
