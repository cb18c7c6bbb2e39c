// The -d and -t modes: one forward pass over an archive, decoding every selected entry and
// writing it below the output directory (-d) or only verifying it (-t). Unselected entries are
// skipped by seeking; one entry's bytes are in memory at a time. Nothing is ever written
// outside the output directory: no path component below it may be a symbolic link.
// Results: extract_or_test is a mode function and returns the exit status (0, 1, 2 or 3, the
// highest met).
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/archive_format.h"
#include "ops/mode_common.h"
#include "ops/report.h"
#include "ops/selectors.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"

namespace varnu {

// Which of the two reading modes runs: -t verifies every selected entry, -d also writes it
// (below the output directory, or to standard output when that is "-").
enum class ReadMode { Test, Extract };

// How one -t or -d run works.
struct ExtractSettings {
    const char* out_dir = nullptr; // null or "": the current directory
    OverwritePolicy overwrite = OVERWRITE_ASK;
    const char* const* selectors = nullptr; // nselectors of them (none: every entry)
    int nselectors = 0;
    const DateFilter* date_filter = nullptr; // null: no filter
    int threads = 1;                         // >= 1; files and lines are the same for any count
    bool same_permissions = false;           // keep the set-id bits
    Report report = default_report();
    // A file entry of this many bytes or more (stored or content) is decoded as a stream,
    // straight into its file, unless the archive is read from a pipe.
    uint64_t stream_min_bytes = ENTRY_STREAM_MIN_BYTES;
};

// Extracts or tests the entries of archive_path that match the selectors and the date filter.
// Returns the highest status met: 0, 2 (an output could not be written) or 3 (damage, or the
// archive could not be opened as one; 2 when it cannot be opened at all). Written files and
// directories get their stored mode (set-id bits only with same_permissions; the umask for
// every user but root) and mtime; an existing file or link is replaced, never written through.
int extract_or_test(const char* archive_path, ReadMode mode, const ExtractSettings& settings);

} // namespace varnu
