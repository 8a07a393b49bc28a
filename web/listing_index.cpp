// The listing and the main page's counts from the index's listing files
// (core/store/listings.h): which messages a page shows, in what order and how
// many, in time proportional to the rows, never reading the directory.
// Only the selections the files know are answered here (all, pending,
// replied, unreplied); an expression or a message id, no index directory,
// or a file that is not current for the directory leaves the page to list
// the directory as before.  Each row is still built from the store.
//
// QUILLFEN_LISTING_TRACE in the environment: a line on standard error says
// which way each listing and count was answered (for tests and operators).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/config.h"
#include "core/store/listings.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "web/web.h"

namespace qf {
namespace {

void trace(const std::string& what, const std::string& directory, const std::string& why) {
    if (!std::getenv("QUILLFEN_LISTING_TRACE")) return;
    std::fprintf(stderr, "quillfen: %s of %s: %s\n", what.c_str(), directory.c_str(), why.c_str());
}

// The state the selection asks for, when the listing files can answer it.
std::optional<ListingState> indexed_state(bool active) {
    if (!view.expression.empty() || view.selectid != 0) return std::nullopt;
    if (!active) return ListingState::All;
    switch (view.messagetype) {
        case 1: return ListingState::Pending;
        case 2: return ListingState::Replied;
        case 3: return ListingState::Unreplied;
        default: return ListingState::All;  // any other code tests nothing
    }
}

std::optional<ListingView> open_current(const std::string& directory, const char* what) {
    const std::string* index = cfg_index_directory();
    if (!has_value(index)) return std::nullopt;
    std::string why;
    // Never a writer of the index while this process holds the store lock.
    auto v = open_listing(ListingPlace{base_path(), *index}, directory, lock_depth() == 0, &why);
    trace(what, directory, v ? "index" : "scan, " + why);
    return v;
}

}  // namespace

std::optional<IndexedListing> listing_from_index(bool active, int per_page) {
    auto state = indexed_state(active);
    if (!state || !request.current_directory) return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto v = open_current(*request.current_directory, "listing");
        if (!v) return std::nullopt;
        IndexedListing out;
        out.total = static_cast<int>(listing_count(*v, ListingState::All));
        out.selected = static_cast<int>(listing_count(*v, *state));
        int n = out.selected;
        // The page as the listing will lower it (after its navigation,
        // which still carries the page asked for).
        int page = view.page;
        if (static_cast<long>(per_page) * page >= n) page = n > 0 ? (n - 1) / per_page : 0;
        if (page < 0) page = 0;
        long first = static_cast<long>(per_page) * page;
        long last = std::min(static_cast<long>(n), static_cast<long>(page + 1) * per_page);
        auto names = listing_names(*v, *state, prefs.newestfirst != 0, first, last);
        if (!names) continue;  // changed meanwhile: looked at again
        out.names = std::move(*names);
        return out;
    }
    return std::nullopt;
}

bool neighbours_from_index(const std::string& id, bool active, int per_page, std::optional<ListingNeighbours>& out) {
    // How far to look past messages a guest may not open before listing
    // the directory instead.
    constexpr long long kWindow = 16;
    auto state = indexed_state(active);
    if (!state || !request.current_directory) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto v = open_current(*request.current_directory, "neighbours");
        if (!v) return false;
        bool found = false;
        auto at = listing_position(*v, *state, id, found);
        if (!at) continue;  // changed meanwhile: looked at again
        out.reset();
        if (!found) return true;
        const long long n = listing_count(*v, *state);
        const bool newest = prefs.newestfirst != 0;
        const long long k = newest ? n - 1 - *at : *at;  // its place on the pages
        ListingNeighbours place;
        place.position = static_cast<int>(k) + 1;
        place.count = static_cast<int>(n);
        // The nearest message the reader may open on each side, as the
        // listing shows rows (a guest's list has no private ones).
        bool changed = false;
        auto nearest = [&](int step, std::string& name, int& page) {
            long long from = step < 0 ? std::max(0LL, k - kWindow) : k + 1;
            long long to = step < 0 ? k : std::min(n, k + 1 + kWindow);
            auto names = listing_names(*v, *state, newest, from, to);
            if (!names) {
                changed = true;
                return true;
            }
            for (long long i = 0; i < static_cast<long long>(names->size()); ++i) {
                long long at_k = step < 0 ? to - 1 - i : from + i;
                const std::string& candidate = (*names)[static_cast<size_t>(step < 0 ? names->size() - 1 - i : i)];
                if (!guest_mode || !message_is_private(candidate)) {
                    name = candidate;
                    page = static_cast<int>(at_k / per_page);
                    return true;
                }
            }
            // None to open within the window: answered only at the end.
            return step < 0 ? from == 0 : to == n;
        };
        bool answered = nearest(-1, place.previous, place.previous_page) && nearest(1, place.next, place.next_page);
        if (changed) continue;
        if (!answered) return false;
        out = std::move(place);
        return true;
    }
    return false;
}

std::optional<int> count_from_index(const std::string& directory) {
    auto state = indexed_state(!view.expression.empty() || view.selectid != 0 || view.messagetype != 0);
    if (!state) return std::nullopt;
    auto v = open_current(directory, "count");
    if (!v) return std::nullopt;
    return static_cast<int>(listing_count(*v, *state));
}

}  // namespace qf
