// A scriptable SMTP server for tests: forks a child that listens on a free
// loopback port, answers each connection by the script, and appends every
// byte it receives to a record file.  It serves any number of connections
// until stopped.
#pragma once

#include <sys/types.h>

#include <string>

namespace qf::test {

struct SmtpScript {
    bool reject_ehlo = false;      // 500 to EHLO (HELO accepted)
    bool reject_size = false;      // 501 to "MAIL FROM" carrying SIZE=
    std::string reject_rcpt;       // 550 to the RCPT TO naming this address
    bool reject_data = false;      // 554 to DATA
    bool reject_message = false;   // 552 to the end of the data
    bool multiline_ehlo = false;   // "250-..." lines before the final "250 "
    bool silent = false;           // accepts connections and never answers
    int data_delay_ms = 0;         // waits this long before answering the end of data
    bool concurrent = false;       // serves each connection in a child of its own
    bool connection_files = false;  // each connection's bytes go to "<record>.<pid>.<n>" instead
};

struct FakeSmtp {
    int port = 0;
    pid_t pid = -1;
    std::string record_path;
};

// Starts the server; record_path receives the bytes of every connection.
FakeSmtp start_fake_smtp(const SmtpScript& script, const std::string& record_path);

// Stops the server and returns everything it received.
std::string stop_fake_smtp(FakeSmtp& server);

// "smtp address = 127.0.0.1:<port>" for a tracker's configuration.
std::string smtp_config_line(const FakeSmtp& server);

}  // namespace qf::test
