// The start-up cost of a program dynamically linked with GMime: it
// initialises the library and ends.
#include <gmime/gmime.h>

int main() {
    g_mime_init();
    g_mime_shutdown();
    return 0;
}
