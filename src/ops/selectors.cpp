// Selector and date-filter matching for the reading modes. Dates are checked field by field
// and then round-tripped through the UTC calendar conversion, which refuses days that do not
// exist without a table of month lengths here.
#include "ops/selectors.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <string>

#include "platform/clock.h"

namespace varnu {

// Decides which archive entries a reading mode handles, by stored path and by modification time.
// Selectors match whole leading path components: "docs/" covers "docs" and "docs/a" but not
// "docs2", and a selector of slashes alone covers everything. Exclude patterns are shell globs
// tried on the full path and on its components. parse_date turns text into UTC seconds, never
// negative, which lets DateFilter use negative bounds for "no limit". The functions keep no state,
// and a null filter restricts nothing.
bool selector_covers(const char* selector, const char* stored_path) {
    size_t n = std::strlen(selector);
    while (n > 0 && selector[n - 1] == '/') --n;
    if (n == 0) return true;
    if (std::strncmp(stored_path, selector, n) != 0) return false;
    // strncmp stopped at n equal bytes, so stored_path holds at least n bytes here.
    char next = stored_path[n];
    return next == '\0' || next == '/';
}

bool selector_matches(const char* stored_path, const char* const* selectors, int nselectors) {
    // No selectors means every entry is wanted, while a negative count matches none.
    if (nselectors == 0) return true;
    if (nselectors < 0) return false;
    for (int i = 0; i < nselectors; ++i) {
        if (selector_covers(selectors[i], stored_path)) return true;
    }
    return false;
}

bool path_excluded(const char* stored_path, const std::vector<const char*>& patterns) {
    if (patterns.empty()) return false;
    std::string path = stored_path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (const char* pattern : patterns) {
        if (fnmatch(pattern, path.c_str(), 0) == 0) return true;
        // Tries each component alone, so "build" excludes "build/x.o" as well. For "a/b" the
        // pieces are "a" (start 0) and "b" (start 2); find() then returns npos, which min() cuts
        // to the length 3, and start becomes 4, ending the loop.
        for (size_t start = 0; start <= path.size();) {
            const size_t slash = std::min(path.find('/', start), path.size());
            if (fnmatch(pattern, path.substr(start, slash - start).c_str(), 0) == 0) return true;
            start = slash + 1;
        }
    }
    return false;
}

bool filter_excludes(const DateFilter* filter, const char* stored_path) {
    return filter != nullptr && path_excluded(stored_path, filter->excludes);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal number at text[pos .. pos + count), all digits checked beforehand.
int decimal_at(const char* text, int pos, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (text[pos + i] - '0');
    return value;
}

bool digits_at(const char* text, int pos, int count) {
    for (int i = 0; i < count; ++i) {
        if (!is_digit(text[pos + i])) return false;
    }
    return true;
}

} // namespace

int parse_date(const char* text, int is_end, int64_t& out_seconds) {
    if (text == nullptr) return -1;
    size_t length = std::strlen(text);
    // Only "YYYY-MM-DD" (10) and the form with a time (19) pass. This must come first, because the
    // checks below index fixed positions without looking for the terminator.
    if (length != 10 && length != 19) return -1;
    if (!digits_at(text, 0, 4) || !digits_at(text, 5, 2) || !digits_at(text, 8, 2)) return -1;
    if (text[4] != '-' || text[7] != '-') return -1;
    int hour = 0, minute = 0, second = 0;
    if (length == 19) {
        if (text[10] != 'T' && text[10] != ' ') return -1;
        if (text[13] != ':' || text[16] != ':') return -1;
        if (!digits_at(text, 11, 2) || !digits_at(text, 14, 2) || !digits_at(text, 17, 2)) {
            return -1;
        }
        hour = decimal_at(text, 11, 2);
        minute = decimal_at(text, 14, 2);
        second = decimal_at(text, 17, 2);
    }
    int year = decimal_at(text, 0, 4);
    int month = decimal_at(text, 5, 2);
    int day = decimal_at(text, 8, 2);
    // The lower limit of 1970 keeps results at or above zero, as a negative bound would read as
    // unset in the filter. Days up to 31 pass for any month here; the round trip below settles the
    // rest.
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
    if (hour > 23 || minute > 59 || second > 59) return -1;

    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    int64_t seconds = 0;
    if (utc_to_seconds(calendar, seconds) != 0) return -1;

    // The conversion normalises 2023-02-29 to 2023-03-01; the round trip catches that.
    std::tm back{};
    if (seconds_to_utc(seconds, back) != 0) return -1;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second) {
        return -1;
    }
    // A bare date used as an end bound reaches 23:59:59 of that day, so an end of 2024-03-01 still
    // includes a file changed that evening. A bound with an explicit time is taken as given.
    if (length == 10 && is_end == 1) seconds += 86399;
    // Written only on success; a failed parse leaves the caller's value untouched.
    out_seconds = seconds;
    return 0;
}

// Excludes do not count as a date filter, so they never bring the date wording into
// selector_no_match_line.
bool date_filter_active(const DateFilter* filter) {
    return filter != nullptr && (filter->start >= 0 || filter->end >= 0 || filter->year != 0);
}

bool date_filter_matches(const DateFilter* filter, int64_t mtime) {
    if (filter == nullptr) return true;
    // Both bounds are inclusive, and bounds and year must all hold when set.
    if (filter->start >= 0 && mtime < filter->start) return false;
    if (filter->end >= 0 && mtime > filter->end) return false;
    if (filter->year != 0) {
        std::tm calendar{};
        // The year is compared in UTC, and a time that cannot be converted does not match.
        if (seconds_to_utc(mtime, calendar) != 0) return false;
        if (calendar.tm_year + 1900 != filter->year) return false;
    }
    return true;
}

const char* selector_no_match_line(int nselectors, const DateFilter* filter) {
    bool dated = date_filter_active(filter);
    if (nselectors > 0) {
        return dated ? "no entries match the given selector(s) and date filter(s)"
                     : "no entries match the given selector(s)";
    }
    // Null when neither selectors nor dates were given, so the caller must test the result before
    // printing it.
    return dated ? "no entries match the given date filter(s)" : nullptr;
}

} // namespace varnu
