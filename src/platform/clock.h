// Time services: UTC calendar conversion both ways, strftime-style formatting of a UTC
// time, and the monotonic clock the repair engine's deadlines are measured on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

namespace varnu {

// Seconds since 1970-01-01 UTC for a broken-down UTC time (tm_year is years since 1900,
// tm_mon 0..11); 0, or -1 when the time cannot be represented.
int utc_to_seconds(const std::tm& calendar, int64_t& out);
// The broken-down UTC time of seconds since 1970: 0, or -1 when out of range.
int seconds_to_utc(int64_t seconds, std::tm& out);
// strftime of a UTC time into buffer; the number of bytes written (0 on failure).
size_t format_utc(int64_t seconds, const char* format, char* buffer, size_t size);
// Seconds on a monotonic high-resolution clock, for deadlines.
double monotonic_seconds();

// A clock that code with deadlines reads: read() when read is set, else
// monotonic_seconds. A caller (a test) can hand in its own, so that a budget runs out at a
// chosen reading whatever the machine's speed.
struct Clock {
    std::function<double()> read;
};
// One reading of clock, in seconds (monotonic_seconds when clock is null or has no read).
double clock_now(const Clock* clock);

} // namespace varnu
