// The process start-up floor: a static program that prints one line.
#include <unistd.h>

int main() {
    static const char kText[] = "hello\n";
    return write(1, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1) ? 0 : 1;
}
