// Path selectors, date parsing and the date filter, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ops/selectors.h"

namespace varnu {
namespace {

// One row for CoverRules: selector and path are passed to selector_covers in that order, and
// covers is the answer it must give.
struct CoverCase {
    const char* selector;
    const char* path;
    bool covers;
};

TEST(Selectors, CoverRules) {
    // Trailing slashes on a selector do not count, and what remains must be the whole path or be
    // followed in it by a slash. So "photos//" covers "photos/x/y", but "a/b" does not cover
    // "a/bc", where a "c" comes next. A selector that is empty or made only of slashes covers
    // every path. Case matters.
    const CoverCase cases[] = {
        {"photos", "photos/", true},
        {"photos/", "photos/", true},
        {"photos", "photos/a.jpg", true},
        {"photos//", "photos/x/y", true},
        {"photos", "photos2/a.jpg", false},
        {"photos", "photo", false},
        {"photos/a.jpg", "photos/a.jpg", true},
        {"photos/a.jpg", "photos/", false},
        {"a/b", "a/bc", false},
        {"a/b", "a/b", true},
        {"a/b", "a/b/c", true},
        {"Photos", "photos/a.jpg", false},
        {"/", "anything/at/all", true},
        {"", "x", true},
        {"///", "x/", true},
    };
    for (const CoverCase& c : cases) {
        EXPECT_EQ(selector_covers(c.selector, c.path), c.covers)
            << "selector '" << c.selector << "' path '" << c.path << "'";
    }
}

// Exclude patterns are shell patterns (as fnmatch reads them without flags, "*" and "?" match
// "/" too) tried on the whole stored path and on each of its components.
TEST(Selectors, ExcludePatternsOnPathsAndComponents) {
    struct Case {
        // One matching pattern is enough to exclude the path, and an empty list excludes nothing.
        std::vector<const char*> patterns;
        const char* path;
        bool excluded;
    };
    // A component must match in full, so "src" leaves "mysrc/a" alone while "[ab]*" excludes
    // "c/bin" through its component "bin". The C++ literal "\\*" is the pattern \*, which matches
    // only a real star.
    const Case cases[] = {
        {{}, "a.o", false},
        {{"*.o"}, "a.o", true},
        {{"*.o"}, "src/lib/a.o", true},
        {{"*.o"}, "src/a.c", false},
        {{"*.o"}, "objs.o/", true}, // a directory, its slash ignored
        {{"*.o"}, "objs.o/a.c", true},
        {{".cache"}, "home/.cache/blob", true},
        {{".cache"}, "home/.cache/", true},
        {{".cache"}, "home/.cachex/blob", false},
        {{".cache"}, "home/x.cache", false},
        {{"src"}, "mysrc/a", false},
        {{"docs/*.txt"}, "docs/a.txt", true},
        {{"docs/*.txt"}, "docs/sub/b.txt", true}, // "*" matches "/"
        {{"docs/*.txt"}, "x/docs/a.txt", false},  // neither the whole path nor a component
        {{"a?c"}, "a/c", true},
        {{"a?c"}, "x/abc", true},
        {{"[ab]*"}, "c/bin", true},
        {{"[ab]*"}, "c/d", false},
        {{"\\*"}, "x/*", true},
        {{"\\*"}, "x/y", false},
        {{""}, "x", false},
        {{"*.c", "tmp"}, "tmp/x.o", true},
        {{"*.c", "tmp"}, "src/x.o", false},
    };
    for (const Case& c : cases) {
        // Used only in the failure message; the quotes keep an empty pattern visible there.
        std::string patterns;
        for (const char* p : c.patterns) patterns += std::string("'") + p + "' ";
        EXPECT_EQ(path_excluded(c.path, c.patterns), c.excluded) << patterns << c.path;
    }
    DateFilter filter;
    // A null filter and a filter without patterns both exclude nothing, so callers may pass
    // either.
    EXPECT_FALSE(filter_excludes(nullptr, "a.o"));
    EXPECT_FALSE(filter_excludes(&filter, "a.o"));
    filter.excludes = {"*.o"};
    EXPECT_TRUE(filter_excludes(&filter, "a.o"));
}

TEST(Selectors, MatchesAnyOrNone) {
    const char* selectors[] = {"docs", "photos/a.jpg"};
    // A count of 0 means no selection was made, so everything matches and the array may be null. A
    // count of -1 matches nothing, even with a usable array.
    EXPECT_TRUE(selector_matches("x", nullptr, 0));
    EXPECT_FALSE(selector_matches("x", selectors, -1));
    EXPECT_TRUE(selector_matches("docs/a", selectors, 2));
    EXPECT_TRUE(selector_matches("photos/a.jpg", selectors, 2));
    EXPECT_FALSE(selector_matches("photos/b.jpg", selectors, 2));
}

struct DateCase {
    const char* text;
    // Nonzero reads a bare date as the last second of its day, 86399 seconds after midnight.
    int is_end;
    // -1 is free to mark a refusal because accepted times start at 0. The last second of
    // 1969-12-31 would be exactly -1, and that row is refused too.
    int64_t seconds; // -1: refused
};

TEST(Selectors, ParseDate) {
    // Times are counted in UTC: 2024-01-01 begins at 1704067200, and ten hours add 36000 to give
    // 1704103200. The refused rows cover days missing from the calendar, fields out of range,
    // wrong separators, missing digits and trailing text.
    const DateCase cases[] = {
        {"1970-01-01", 0, 0},
        {"2024-06-30", 0, 1719705600},
        {"2024-06-30", 1, 1719705600 + 86399},
        {"2024-01-01T10:00:00", 0, 1704103200},
        {"2024-01-01 10:00:00", 0, 1704103200},
        {"2024-01-01T10:00:00", 1, 1704103200}, // a full time is never widened
        {"2024-02-29", 0, 1709164800},
        {"9999-12-31T23:59:59", 0, 253402300799},
        {"2023-02-29", 0, -1},
        {"2024-04-31", 0, -1},
        {"2024-13-01", 0, -1},
        {"2024-00-10", 0, -1},
        {"2024-01-00", 0, -1},
        {"2024-01-32", 0, -1},
        {"1969-12-31", 1, -1},
        {"2024-1-01", 0, -1},
        {"2024/01/01", 0, -1},
        {"2024-01-01X10:00:00", 0, -1},
        {"2024-01-01T24:00:00", 0, -1},
        {"2024-01-01T23:60:00", 0, -1},
        {"2024-01-01T23:59:60", 0, -1},
        {"2024-01-01T1a:00:00", 0, -1},
        {"2024-01-01T10-00-00", 0, -1},
        {"2024-01-01 ", 0, -1},
        {"+024-01-01", 0, -1},
        {"", 0, -1},
    };
    for (const DateCase& c : cases) {
        // A value that no row expects, so a refused date that still wrote to out would show up
        // below.
        int64_t out = 12345;
        int rc = parse_date(c.text, c.is_end, out);
        if (c.seconds < 0) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(out, 12345) << c.text;
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(out, c.seconds) << c.text;
        }
    }
}

TEST(Selectors, DateFilterInclusiveBoundsAndYear) {
    DateFilter filter;
    EXPECT_FALSE(date_filter_active(&filter));
    EXPECT_FALSE(date_filter_active(nullptr));
    EXPECT_TRUE(date_filter_matches(nullptr, -5));
    EXPECT_TRUE(date_filter_matches(&filter, 0));

    // ASSERT stops the test here on failure, since the checks below depend on both bounds. With
    // is_end set, the end becomes 1719705600 + 86399 = 1719791999, the last second that still
    // matches.
    ASSERT_EQ(parse_date("2024-06-30", 1, filter.end), 0);
    ASSERT_EQ(parse_date("2024-01-01T10:00:00", 0, filter.start), 0);
    EXPECT_TRUE(date_filter_active(&filter));
    EXPECT_TRUE(date_filter_matches(&filter, 1719791999));  // 2024-06-30T23:59:59
    EXPECT_FALSE(date_filter_matches(&filter, 1719792000)); // 2024-07-01T00:00:00
    EXPECT_TRUE(date_filter_matches(&filter, 1704103200));  // exactly the start
    EXPECT_FALSE(date_filter_matches(&filter, 1704103199));

    DateFilter year;
    // The year acts as a range of its own: 2024 has 366 days, so it runs from 1704067200 up to,
    // but not including, 1735689600.
    year.year = 2024;
    EXPECT_TRUE(date_filter_active(&year));
    EXPECT_TRUE(date_filter_matches(&year, 1704067200));  // 2024-01-01T00:00:00
    EXPECT_FALSE(date_filter_matches(&year, 1704067199)); // 2023-12-31T23:59:59
    EXPECT_TRUE(date_filter_matches(&year, 1735689599));  // 2024-12-31T23:59:59
    EXPECT_FALSE(date_filter_matches(&year, 1735689600));
    EXPECT_FALSE(date_filter_matches(&year, -1));

    // -year 2024 with -dateend 2023-12-31 excludes everything.
    ASSERT_EQ(parse_date("2023-12-31", 1, year.end), 0);
    // Year and end date must both hold. The first time is exactly the end bound but still in 2023;
    // the other two are in 2024 but past the bound.
    for (int64_t t : {int64_t{1704067199}, int64_t{1704067200}, int64_t{1719791999}}) {
        EXPECT_FALSE(date_filter_matches(&year, t)) << t;
    }
}

TEST(Selectors, NoMatchLine) {
    DateFilter none;
    DateFilter dated;
    dated.year = 2024;
    // With neither selectors nor an active date filter there is nothing to blame for an empty
    // result, so the line is null. Otherwise the wording names whichever of the two was in use.
    EXPECT_EQ(selector_no_match_line(0, nullptr), nullptr);
    EXPECT_EQ(selector_no_match_line(0, &none), nullptr);
    EXPECT_STREQ(selector_no_match_line(2, &none), "no entries match the given selector(s)");
    EXPECT_STREQ(selector_no_match_line(1, &dated),
                 "no entries match the given selector(s) and date filter(s)");
    EXPECT_STREQ(selector_no_match_line(0, &dated), "no entries match the given date filter(s)");
}

} // namespace
} // namespace varnu
