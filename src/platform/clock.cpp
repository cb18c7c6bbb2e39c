// POSIX time services: timegm/gmtime_r for UTC conversion and CLOCK_MONOTONIC.
#include "platform/clock.h"

#include <cerrno>
#include <time.h>

namespace varnu {

// Wraps the C library's time calls: calendar fields and seconds are converted in UTC, without the
// local zone, and format_utc builds on seconds_to_utc. clock_now prefers a caller's own reading to
// CLOCK_MONOTONIC.
int utc_to_seconds(const std::tm& calendar, int64_t& out) {
    std::tm copy = calendar;
    errno = 0;
    time_t t = timegm(&copy);
    // -1 is also the valid result for 1969-12-31 23:59:59, so only an errno set since the reset
    // above marks a failure.
    if (t == static_cast<time_t>(-1) && errno != 0) return -1;
    out = static_cast<int64_t>(t);
    return 0;
}

int seconds_to_utc(int64_t seconds, std::tm& out) {
    time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds) return -1;
    return gmtime_r(&t, &out) ? 0 : -1;
}

size_t format_utc(int64_t seconds, const char* format, char* buffer, size_t size) {
    std::tm calendar;
    if (seconds_to_utc(seconds, calendar) != 0) return 0;
    return std::strftime(buffer, size, format, &calendar);
}

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double clock_now(const Clock* clock) {
    if (clock != nullptr && clock->read) return clock->read();
    return monotonic_seconds();
}

} // namespace varnu
