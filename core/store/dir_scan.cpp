// One readdir pass over a message directory, kept compact: eight bytes a
// message and eight a companion whatever the names, so a directory of
// 100,000 messages and their companions is listed in a few megabytes.
#include "core/store/dir_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/handles.h"

namespace qf {
namespace {

// Replies and followups are numbered 1..kMaxNumbered at most (as count_replies).
constexpr unsigned kMaxNumbered = 999;
constexpr size_t kMaxIdLength = 10;

enum Kind : uint8_t { kNotes, kPrivate, kReply, kFollowup };

// One companion file named "<message>.<kind>[.<k>]", in eight bytes.
struct Companion {
    uint64_t number : 34;
    uint64_t length : 4;
    uint64_t kind : 2;
    uint64_t k : 10;
};

// The leading run of 1..10 digits of name as a number; 0 digits when the
// name does not begin with one.
size_t leading_number(const char* name, uint64_t& value) {
    value = 0;
    size_t i = 0;
    while (name[i] >= '0' && name[i] <= '9') {
        if (i == kMaxIdLength) return 0;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
        ++i;
    }
    return i;
}

// k of a ".reply.<k>" suffix as format_text("%d") writes it: no sign, no
// leading zero, 1..kMaxNumbered; 0 otherwise.
unsigned numbered_suffix(const char* s) {
    if (*s < '1' || *s > '9') return 0;
    unsigned k = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return 0;
        k = k * 10 + static_cast<unsigned>(*s - '0');
        if (k > kMaxNumbered) return 0;
    }
    return k;
}

// Whether the entry is there for stat (which follows a symbolic link).
bool entry_exists(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return true;
    struct stat st;
    return ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0;
}

// Same name: the same number with the same number of digits.
bool same_name(uint64_t number_a, unsigned length_a, uint64_t number_b, unsigned length_b) {
    return number_a == number_b && length_a == length_b;
}

// compare_names on two digit strings with these values and lengths: the
// numbers, then the bytes.  Names of one number differ only in leading
// zeros; more of them sort first ('0' before any other digit), except for
// the number 0 itself, where the shorter name is a prefix of the longer.
bool name_before(uint64_t number_a, unsigned length_a, uint64_t number_b, unsigned length_b) {
    if (number_a != number_b) return number_a < number_b;
    return number_a == 0 ? length_a < length_b : length_a > length_b;
}

// The unbroken run 1, 2, ... of the numbers in the sorted range [first, last).
unsigned unbroken_run(const Companion* first, const Companion* last) {
    unsigned run = 0;
    for (const Companion* c = first; c != last; ++c) {
        if (c->k == run) continue;  // the same number twice cannot happen, but costs nothing
        if (c->k != run + 1) break;
        run = c->k;
    }
    return run;
}

}  // namespace

std::string message_name(const ScannedMessage& message) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%0*llu", static_cast<int>(message.length),
                          static_cast<unsigned long long>(message.number));
    return std::string(digits, static_cast<size_t>(n));
}

bool listing_before(const ScannedMessage& a, const ScannedMessage& b) {
    return name_before(a.number, a.length, b.number, b.length);
}

std::optional<std::vector<ScannedMessage>> scan_directory(const std::string& directory, bool companions,
                                                              bool sorted) {
    DirPtr dir(opendir(directory.c_str()));
    if (!dir) return std::nullopt;
    std::vector<ScannedMessage> messages;
    std::vector<Companion> others;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        uint64_t number;
        size_t length = leading_number(name, number);
        if (length == 0) continue;
        const char* rest = name + length;
        if (*rest == '\0') {
            ScannedMessage m{};
            m.number = number;
            m.length = length;
            messages.push_back(m);
            continue;
        }
        if (!companions || *rest != '.') continue;
        ++rest;
        Companion c{};
        c.number = number;
        c.length = length;
        unsigned k = 0;
        if (std::strcmp(rest, "notes") == 0) {
            c.kind = kNotes;
        } else if (std::strcmp(rest, "private") == 0) {
            c.kind = kPrivate;
        } else if (std::strncmp(rest, "reply.", 6) == 0 && (k = numbered_suffix(rest + 6)) != 0) {
            c.kind = kReply;
            c.k = k;
        } else if (std::strncmp(rest, "followup.", 9) == 0 && (k = numbered_suffix(rest + 9)) != 0) {
            c.kind = kFollowup;
            c.k = k;
        } else {
            continue;
        }
        if (!entry_exists(dir.get(), entry)) continue;
        others.push_back(c);
    }
    dir.reset();

    if (sorted || companions) std::sort(messages.begin(), messages.end(), listing_before);
    if (!companions) return messages;

    // Companions in the same order, then by kind and number, and merged
    // into their messages in one walk.
    std::sort(others.begin(), others.end(), [](const Companion& a, const Companion& b) {
        if (!same_name(a.number, a.length, b.number, b.length))
            return name_before(a.number, a.length, b.number, b.length);
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.k < b.k;
    });
    const Companion* c = others.data();
    const Companion* end = c + others.size();
    for (ScannedMessage& m : messages) {
        while (c != end && name_before(c->number, c->length, m.number, m.length)) ++c;
        while (c != end && same_name(c->number, c->length, m.number, m.length)) {
            const Companion* group = c;
            while (c != end && same_name(c->number, c->length, m.number, m.length) && c->kind == group->kind) ++c;
            switch (group->kind) {
                case kNotes: m.has_notes = true; break;
                case kPrivate: m.has_private = true; break;
                case kReply: m.replies = unbroken_run(group, c); break;
                case kFollowup: m.followups = unbroken_run(group, c); break;
            }
        }
    }
    return messages;
}

}  // namespace qf
