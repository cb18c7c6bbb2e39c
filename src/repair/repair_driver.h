// The -r mode: reads an archive of the current ("VARN") or legacy ("KELD") format, walks its
// entries in file order (a current archive past damaged headers and stretches, which it
// reports), recovers every file entry into an output directory and prints one line per file
// and a totals line. The archive is only read.
// Results: repair_archive is a mode function and returns the exit status (0, 1, 2 or 3) after
// printing its own lines.
#pragma once

#include <cstdint>

#include "payload/entry_stream.h"

namespace varnu {

struct ProgressHook;

struct Clock;

// How one repair run works and what it writes.
struct RepairSettings {
    const char* out_dir = nullptr;    // null or "": the current directory
    int level_cap = 3;                // the highest level searched, 0..3
    double time_budget = 120.0;       // seconds per entry
    const char* entry_path = nullptr; // only this stored path (null: every entry)
    int verbose = 0;                  // adds the per-level lines
    const Clock* clock = nullptr;     // budgets and printed times (null: the monotonic clock)
    int threads = 1;                  // >= 1; the output is the same for any count
    bool same_permissions = false;    // keep the set-id bits
    const char* rebuild = nullptr;    // receives the healed archive (null: none)
    const ProgressHook* progress = nullptr;
    bool partial = false; // write what decodes of a failed entry as PATH.partial
    uint64_t stream_min_bytes = ENTRY_STREAM_MIN_BYTES;
};

// Repairs archive_path into settings.out_dir. Written files and directories get their stored
// mode (set-id bits only with same_permissions; the umask for every user but root) and mtime;
// an existing file or link is replaced, never written through. An archive with a recovery
// record is healed with it first (see repair_with_record); rebuild then receives the healed
// archive. With partial, what decodes of an entry that still fails is written beside its name as
// PATH.partial (see salvage_partial), never over an existing file but a partial one this run
// wrote, and a line names the bytes it lacks. A file entry of stream_min_bytes or more is decoded
// as a stream straight into its file, and read whole only for the searches. Lines name the
// program as program_name() says.
// Returns 0, 1 (rebuild would overwrite the archive), EXIT_IO (2, output-side I/O problems only) or
// EXIT_CORRUPT (3).
int repair_archive(const char* archive_path, const RepairSettings& settings);

} // namespace varnu
