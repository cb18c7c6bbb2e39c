// How a mode prints its normal lines: the per-entry lines of -c, -a, -d and -t (left out with
// -q) and the summaries. Both go to `out`, the standard output unless the archive itself is
// written there; a progress line on a terminal is erased before any of them is printed.
// Results: the printers return nothing and cannot fail; default_report returns a constant
// report (everything to standard output, no progress line).
#pragma once

#include <cstdio>

namespace varnu {

class Progress;

struct Report {
    std::FILE* out = stdout;
    bool quiet = false;                // -q: no per-entry lines
    std::FILE* progress_tty = nullptr; // a terminal to draw a progress line on, or none
    Progress* progress = nullptr;      // the progress line of the running mode, or none
};

// The default: everything to standard output, no progress line.
const Report& default_report();

// Prints one per-entry line (printf format) unless quiet.
void report_entry(const Report& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Prints one diagnostic line (printf format) to the error stream.
void report_error(const Report& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Prints one summary line (printf format), also when quiet.
void report_summary(const Report& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace varnu
