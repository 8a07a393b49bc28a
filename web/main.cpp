// quillfen: the CGI program.  One request, one page, exit 0.
#include "web/web.h"

int main(int argc, char** argv) { return qf::run_request(argc, argv); }
