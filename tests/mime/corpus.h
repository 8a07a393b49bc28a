// A corpus of real-shaped mails, made here rather than copied from anyone's
// mailbox: what a phone client, a developer, an old mail program, a mail
// system and a mailing list really send.  Each mail comes with what a
// reader must see of it and what of its encoding must never show.
#pragma once

#include <string>
#include <vector>

namespace qf::test {

struct CorpusAttachment {
    std::string type;
    std::string filename;
    std::string bytes;  // the original, before transfer encoding
};

struct CorpusMail {
    std::string name;
    std::string mail;
    std::string subject;                 // as shown, UTF-8
    std::string from;                    // as shown, UTF-8
    std::vector<std::string> text;       // readable text the view and the quote show, UTF-8
    std::vector<std::string> never;      // encoding or markup that must not show (page text)
    std::vector<CorpusAttachment> attachments;
};

std::string base64_lines(const std::string& bytes);
std::string quoted_printable(const std::string& text);

// The corpus; with big, also a mail with a 15 MB attachment made now.
std::vector<CorpusMail> mime_corpus(bool big);

}  // namespace qf::test
