// The bridge to "quillfen-mime", the program that reads MIME bodies and
// parts with GMime.  The web program is static for its start-up cost and
// GMime cannot be linked statically, so it runs that program (a helper,
// core/base/helper) only for a mail that needs it (needs_mime_decoding).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// One part the reader offers as a download rather than as text.
struct MimeAttachment {
    int number = 0;          // the k of "part=k", from 1
    long size = 0;           // decoded bytes
    std::string type;        // "type/subtype", lower case
    std::string filename;    // as named in the mail, UTF-8, without bidi controls; may be empty
};

// A mail as the reader renders it: a plain mail in UTF-8 (the shown
// headers decoded, an empty line, the readable text of every text part,
// forwarded messages and delivery reports), and its attachments.
struct MimeRendering {
    std::string text;
    std::vector<MimeAttachment> attachments;
    // The reader stopped at its limits (parts, nesting): the rest of the
    // mail is only in the download.
    bool incomplete = false;
};

// The path of the reader program; by default "quillfen-mime" beside the
// running program.  Tests point it at the build.
void set_mime_program(const std::string& path);
const std::string& mime_program();

// The mail rendered by the reader program, which is started at the first
// call and serves every later one of the process; nullopt when the program
// cannot be run, fails, or cannot read the mail (the caller then shows the
// mail as stored).  A reader that failed is started afresh next time.
std::optional<MimeRendering> render_mime(std::string_view mail);

// render_mime for a stored mail file, st being its status: the reader's
// result for a big mail is kept in the cache directory, keyed by the file's
// identity (device, inode, size, modification time), so that the mail is
// read once, not at every view.  Stored mail never changes in place; a
// file that did, or a cache entry that is not ours, is read afresh.
std::optional<MimeRendering> render_mime_file(std::string_view mail, const struct stat& st);

// The kept rendering of the mail file whose status is st, without reading
// the mail; nullopt when none is kept.
std::optional<MimeRendering> kept_mime_rendering(const struct stat& st);

// The cache directory: by default ".mime-cache" in the store's base
// directory (dot names are no report directories and no page reaches
// them).  It is made private to the web program's user (mode 0700), holds
// at most a few hundred files and only results of mails of 256 KB or more;
// a directory or file that another user could have written is not used.
// Empty: no cache.
void set_mime_cache_directory(const std::string& path);

// Why the last render_mime gave nothing, in one line for staff: the reader
// could not be started, or it failed on the mail.  Empty when it answered
// (a mail it cannot read is no failure of the reader).
const std::string& mime_reader_problem();

// The reader's output for "part=k" of the mail in the open file fd: fills
// type and filename and returns a descriptor from which the decoded bytes
// can be read to the end, or an invalid one when the mail has no such part
// or the program cannot be run.
struct MimePartStream {
    int fd = -1;             // owned; close it when done
    int pid = -1;            // the reader; wait for it with finish_mime_part
    std::string type;
    std::string filename;
};
std::optional<MimePartStream> open_mime_part(int mail_fd, int number);
// Closes the stream and reaps the reader.
void finish_mime_part(MimePartStream& part);

// A file name safe for "Content-Disposition: attachment; filename=": the
// last path component, without control characters, quotes, backslashes or
// semicolons; "part<k>" when nothing is left.
std::string safe_attachment_name(std::string_view name, int number);

}  // namespace qf
