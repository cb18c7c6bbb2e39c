// The -r mode: reads an archive of the current ("VARN") or legacy ("KELD") format, walks its
// entries in file order (a current archive past damaged headers and stretches, which it
// reports), recovers every file entry into an output directory and prints one line per file
// and a totals line. The archive is only read.
// Results: repair_archive is a mode function and returns the exit status (0, 1, 2 or 3) after
// printing its own lines; ensure_directories returns 0 or -1 with errno.
#pragma once

#include <cstdint>

#include "payload/entry_stream.h"

namespace varnu {

struct ProgressHook;

struct Clock;

// Repairs archive_path into out_dir; level_cap 0..3, time_budget seconds per entry, entry_path
// (may be null) restricts the run to one stored path, verbose adds the per-level lines; the
// budgets and printed times are measured on clock (null: the monotonic clock). threads (>= 1)
// is how many threads the run may use; its output is the same for any count. Written files
// and directories get their stored mode (set-id bits only with same_permissions; the umask
// for every user but root) and mtime; an existing file or link is replaced, never written
// through. An archive with a recovery record is healed with it first (see repair_with_record);
// rebuild (may be null) then receives the healed archive. With partial, what decodes of an
// entry that still fails is written beside its name as PATH.partial (see salvage_partial),
// never over an existing file but a partial one this run wrote, and a line names the bytes
// it lacks.
// A file entry of stream_min_bytes or more is decoded as a stream straight into its file, and
// read whole only for the searches.
// Returns 0, 1 (rebuild would overwrite the archive), EXIT_IO (2, output-side I/O problems only) or
// EXIT_CORRUPT (3).
int repair_archive(const char* program_name, const char* archive_path, const char* out_dir,
                   int level_cap, double time_budget, const char* entry_path, int verbose,
                   const Clock* clock = nullptr, int threads = 1, bool same_permissions = false,
                   const char* rebuild = nullptr, const ProgressHook* progress = nullptr,
                   bool partial = false, uint64_t stream_min_bytes = ENTRY_STREAM_MIN_BYTES);

// Creates path and every missing parent with mode. 0, or -1 with errno set by the failing
// call (ENOTDIR when a prefix exists and is not a directory).
[[nodiscard]] int ensure_directories(const char* path, uint32_t mode);

} // namespace varnu
