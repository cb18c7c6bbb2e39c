// parse_date on arbitrary text, as a start and as an end bound. An accepted date lies within
// the years 1970..9999, and an end bound is never before the start bound of the same text
// (a date-only end bound is the last second of that day).
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ops/selectors.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int64_t start = -1;
    int64_t end = -1;
    const int got_start = parse_date(text.c_str(), 0, start);
    const int got_end = parse_date(text.c_str(), 1, end);
    FUZZ_CHECK(got_start == got_end);
    if (got_start != 0) return 0;
    constexpr int64_t LAST_SECOND = 253402300799; // 9999-12-31 23:59:59 UTC
    FUZZ_CHECK(start >= 0 && start <= LAST_SECOND);
    FUZZ_CHECK(end >= start && end <= LAST_SECOND);
    if (std::strlen(text.c_str()) == 10)
        FUZZ_CHECK(end - start == 86399 && start % 86400 == 0);
    else
        FUZZ_CHECK(end == start);
    return 0;
}
