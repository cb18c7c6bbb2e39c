// The printing side of Report: with a progress line, each line erases it first and goes out
// whole under its lock.
#include "ops/report.h"

#include <cstdarg>

#include "ops/progress.h"

namespace varnu {

namespace {

void report_vline(const Report& report, const char* format, va_list args) {
    if (report.progress)
        progress_vprint(*report.progress, report.out, format, args);
    else
        print_to_v(report.out, format, args);
}

} // namespace

const Report& default_report() {
    static const Report report;
    return report;
}

void report_entry(const Report& report, const char* format, ...) {
    if (report.quiet) return;
    va_list args;
    va_start(args, format);
    report_vline(report, format, args);
    va_end(args);
}

void report_error(const Report& report, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report errors = report;
    errors.out = stderr;
    report_vline(errors, format, args);
    va_end(args);
}

void report_summary(const Report& report, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_vline(report, format, args);
    va_end(args);
}

} // namespace varnu
