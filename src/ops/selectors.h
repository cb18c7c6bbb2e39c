// Narrowing the reading modes to part of an archive: path selectors (a selector covers its
// own path and everything below it, compared byte for byte), a date filter on the entries'
// modification times (inclusive bounds and a calendar year, all in UTC) and exclude patterns
// (shell patterns, which -c and -a apply to their inputs too).
// Results: parse_date returns 0 or -1; the matches return bool; selector_no_match_line a line or
// null.
#pragma once

#include <cstdint>
#include <vector>

namespace varnu {

// The date bounds of one run (-1 / 0 mean "not set") and its exclude patterns.
struct DateFilter {
    int64_t start = -1;                // earliest accepted mtime, inclusive
    int64_t end = -1;                  // latest accepted mtime, inclusive
    int year = 0;                      // accepted UTC calendar year of mtime
    std::vector<const char*> excludes; // --exclude patterns, borrowed
};

// True when selector (trailing slashes ignored) equals stored_path or is a "/"-bounded prefix
// of it; an empty selector or one of slashes only covers every path.
bool selector_covers(const char* selector, const char* stored_path);
// True when nselectors is 0 or any selector covers stored_path; false when nselectors < 0.
bool selector_matches(const char* stored_path, const char* const* selectors, int nselectors);

// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS" (UTC, years 1970..9999,
// real calendar days only) into seconds since 1970. A date-only end bound (is_end = 1) is
// 23:59:59 of its day. 0, or -1 for any other text.
[[nodiscard]] int parse_date(const char* text, int is_end, int64_t& out_seconds);

// True when filter is not null and has a start, an end or a year set.
bool date_filter_active(const DateFilter* filter);
// True when mtime passes every bound that is set; a null filter matches everything.
bool date_filter_matches(const DateFilter* filter, int64_t mtime);

// True when one of patterns (shell patterns, as fnmatch reads them with no flags: "*" and "?"
// match "/" too) matches stored_path (a trailing "/" ignored) or one of its "/"-separated
// components.
bool path_excluded(const char* stored_path, const std::vector<const char*>& patterns);
// True when filter is not null and its exclude patterns exclude stored_path.
bool filter_excludes(const DateFilter* filter, const char* stored_path);

// The line a reading mode prints when it handled no entry: one of the three "no entries
// match ..." texts (without a line end), or null when there are neither selectors nor an
// active date filter.
const char* selector_no_match_line(int nselectors, const DateFilter* filter);

} // namespace varnu
