// A big mail passed on by the real fenpost with "forward all" set: plain
// 8-bit text without MIME headers, declared 8-bit UTF-8 text, and a
// multipart mail with a big base64 attachment, each over SMTP with and
// without 8BITMIME and through the local mailer.  The forward is read back
// by Python's email package: no defects, no line over 998 bytes, 7-bit
// clean wherever 8-bit data may not go, the right transfer encoding, and
// the text or attachment decoding to exactly what was sent.  The sizes are
// 20 MB in the optimised build and 4 MB under the sanitizers, which run
// the same paths several times slower.  Peak memory of fenpost is bounded
// in the optimised build only (sanitizer shadow memory makes it meaningless
// there); the figures themselves are measured outside the tests.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mail/outgoing.h"
#include "tests/intake/intake_support.h"
#include "tests/support/fake_smtp.h"
#include "tests/support/mail_check.h"

namespace qf::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMailSize = 4u << 20;
constexpr bool kSanitized = true;
#else
constexpr size_t kMailSize = 20u << 20;
constexpr bool kSanitized = false;
#endif

// Reads the forward at argv[1]; argv[2] holds the bytes one of its leaf
// parts must decode to (argv[3] "smtp": the end-of-data marker may add one
// line feed to the last part).
const char kCheck[] = R"PY(
import sys, email, email.policy
raw = open(sys.argv[1], 'rb').read()
want = open(sys.argv[2], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
problems = [repr(d) for part in msg.walk() for d in part.defects]
lines = raw.split(b'\n')
longest = max(len(l.rstrip(b'\r')) for l in lines)
eight_bit = any(b >= 0x80 for b in raw)
found = False
for part in msg.walk():
    if part.is_multipart(): continue
    got = part.get_payload(decode=True)
    if got == want or (sys.argv[3] == 'smtp' and got == want + b'\n'): found = True
print('defects=' + ('; '.join(problems) or 'none'))
print('longest=%d' % longest)
print('eight_bit=%d' % eight_bit)
print('encoding=%s' % msg['Content-Transfer-Encoding'])
print('found=%d' % found)
)PY";

struct BigMail {
    std::string text;      // the mail as fenpost reads it
    std::string expected;  // what its text or attachment decodes to in the forward
};

std::string header_lines(const std::string& extra) {
    return "From: Ann <ann@example.com>\nTo: tracker@example.org\nSubject: big one\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <big@example.com>\n" +
           extra + "\n";
}

// Lines of UTF-8 and of Latin-1 text, with a dot at a line's start, a
// trailing space and an '=' now and then.
BigMail plain_8bit() {
    std::string body;
    for (long i = 0; body.size() < kMailSize; ++i) {
        body += i % 3 == 0 ? "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x80\x94 \xC5\x81\xC3\xB3\x64\xC5\xBA line "
                           : i % 3 == 1 ? ".J\xFCrgen M\xFCller, caf\xE9 = line " : "plain ascii line ";
        body += std::to_string(i) + (i % 7 == 0 ? " \n" : "\n");
    }
    return {header_lines("") + body, text_to_utf8(body)};
}

BigMail text_8bit() {
    std::string body;
    for (long i = 0; body.size() < kMailSize; ++i)
        body += "\xE2\x9C\x93 Gr\xC3\xBC\xC3\x9F\x65 " + std::to_string(i) + (i % 5 == 0 ? "\n.\n" : "\n");
    return {header_lines("MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                         "Content-Transfer-Encoding: 8bit\n") + body,
            body};
}

BigMail base64_attachment() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(17);
    std::string data(kMailSize / 4 * 3, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::string encoded;
    for (size_t i = 0; i < data.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                     static_cast<unsigned char>(data[i + 2]);
        for (int shift : {18, 12, 6, 0}) encoded += kAlphabet[(n >> shift) & 63];
        if (encoded.size() % 77 == 76) encoded += '\n';
    }
    std::string body = "--b1\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n"
                       "Gr\xC3\xBC\xC3\x9F\x65, see the dump.\n"
                       "--b1\nContent-Type: application/octet-stream; name=\"core.bin\"\n"
                       "Content-Transfer-Encoding: base64\n\n" +
                       encoded + "\n--b1--\n";
    return {header_lines("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n") + body, data};
}

std::string value_of(const std::string& out, const std::string& name) {
    size_t at = out.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(BigForward, PassedOnIntactWithFlatMemory) {
    enum Path { mailer, smtp, smtp_8bitmime };
    struct Case {
        const char* name;
        BigMail (*make)();
        Path path;
        const char* encoding;  // of the forward's header block
        bool seven_bit;        // the forward must be 7-bit clean
    } cases[] = {
        {"plain 8-bit, mailer", plain_8bit, mailer, "quoted-printable", true},
        {"plain 8-bit, SMTP", plain_8bit, smtp, "quoted-printable", true},
        {"plain 8-bit, SMTP 8BITMIME", plain_8bit, smtp_8bitmime, "8bit", false},
        {"declared 8bit, mailer", text_8bit, mailer, "quoted-printable", true},
        {"declared 8bit, SMTP", text_8bit, smtp, "quoted-printable", true},
        {"declared 8bit, SMTP 8BITMIME", text_8bit, smtp_8bitmime, "8bit", false},
        // The parts of a multipart mail pass as they came, 8-bit text part
        // included: only a single-part body is re-encoded.
        {"base64 multipart, mailer", base64_attachment, mailer, "None", false},
        {"base64 multipart, SMTP", base64_attachment, smtp, "None", false},
        {"base64 multipart, SMTP 8BITMIME", base64_attachment, smtp_8bitmime, "None", false},
    };
    // Big strings are given back to the system when freed, so that the
    // test's own size, which the forked child starts with and which its
    // peak RSS counts, stays small.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        {
            BigMail mail = c.make();
            write_file(scratch / "in.eml", mail.text);
            write_file(scratch / "want", mail.expected);
        }
        ::malloc_trim(0);

        SmtpScript script;
        script.multiline_ehlo = c.path == smtp_8bitmime;  // that answer offers 8BITMIME
        FakeSmtp server = start_fake_smtp(script, scratch / "record");
        Tracker t({"forward all = list@example.org"});
        if (c.path != mailer) {
            t.config_lines.erase(std::find_if(t.config_lines.begin(), t.config_lines.end(),
                                              [](const std::string& l) { return l.rfind("mailer", 0) == 0; }));
            t.add_config(smtp_config_line(server));
        }
        Spawn how;
        how.stdin_path = scratch / "in.eml";
        how.stderr_path = scratch / "err";
        pid_t pid = spawn_fenpost(t, how);
        int status = 0;
        struct rusage usage {};
        while (::wait4(pid, &status, 0, &usage) < 0) ASSERT_EQ(errno, EINTR);
        std::string record = stop_fake_smtp(server);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(scratch / "err").value_or("");
        EXPECT_EQ(read_file(scratch / "err").value_or(""), "");
        EXPECT_TRUE(t.get("incoming/1") == read_file(scratch / "in.eml").value_or(""));  // stored byte for byte
        if (!kSanitized) {
            std::printf("%s: fenpost peak RSS %ld kB\n", c.name, usage.ru_maxrss);
            EXPECT_LT(usage.ru_maxrss, 16 * 1024) << "peak RSS in kB";
        }

        std::string forward;
        if (c.path == mailer) {
            forward = read_file(t.root / "mailbox").value_or("");
        } else {
            auto mails = smtp_record_mails(record);
            ASSERT_EQ(mails.size(), 1u);
            forward = std::move(mails[0]);
            EXPECT_EQ(record.find("BODY=8BITMIME") != std::string::npos, c.path == smtp_8bitmime);
        }
        record.clear();
        ASSERT_NE(forward.find("\nX-Loop: tracker@example.org\n"), std::string::npos) << forward.substr(0, 2000);
        write_file(scratch / "forward", forward);
        forward.clear();
        RunResult check = run_program({"/usr/bin/python3", "-c", kCheck, scratch / "forward", scratch / "want",
                                       c.path == mailer ? "mailer" : "smtp"},
                                      {});
        ASSERT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(value_of(check.out, "defects"), "none");
        EXPECT_LE(std::stol(value_of(check.out, "longest")), 998);
        if (c.seven_bit) {
            EXPECT_EQ(value_of(check.out, "eight_bit"), "0");
        }
        EXPECT_EQ(value_of(check.out, "encoding"), c.encoding);
        EXPECT_EQ(value_of(check.out, "found"), "1") << check.out;
    }
}

}  // namespace
}  // namespace qf::test
