// The -a mode: adds inputs to an existing archive. Without replaced paths the new entries
// are encoded into a temporary file and copied in place over the old end marker; when a
// stored path is replaced the archive is rewritten through a temporary file that takes its
// place by one rename. A missing archive is created. A failed append never loses the archive.
// Results: run_append is a mode function and returns the exit status (0, 1, 2 or 3); the helpers
// return 0 or -1 (an empty File on failure).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ops/create.h"
#include "ops/report.h"
#include "platform/fs.h"

namespace varnu {

struct EccChoice;

constexpr uint64_t COPY_CHUNK = 65536;

// Appends inputs[0..ninputs) (ninputs >= 1) to the archive; returns the exit status
// (0; 2 on I/O failure or skipped inputs, or when the archive is no regular file or cannot
// be written; 3 when the archive does not scan cleanly). One writer at a time: the archive
// is locked from the scan to the commit, a second writer waits. An archive left by an
// interrupted append is first completed or cut back to its last end marker (said on stderr).
// threads (>= 1) and rules as for create_archive.
// recovery (1/100 percent, 0 for none) asks for a recovery record; an archive that has one
// keeps it at its size when recovery is 0, and is then always rewritten.
int run_append(const char* archive_path, const char* const* inputs, int ninputs, int level,
               const EccChoice& ecc, int threads = 1, uint32_t recovery = 0,
               const Report& report = default_report(),
               const StreamSettings& stream = default_stream_settings(),
               const InputRules& rules = {}, const SolidSettings& solid = {});

// Creates temp_prefix_for(archive_path) + "XXXXXX" exclusively (owner read/write) and opens it
// for reading and writing; temp_path gets its name. An empty File on failure (a message is
// printed when the file could not be created).
File open_temp_beside(const char* archive_path, std::string& temp_path);

// Copies n bytes from source's position to destination's position in COPY_CHUNK steps:
// 0, or -1 when the source ends early or a write falls short.
[[nodiscard]] int copy_bytes(std::FILE* source, std::FILE* destination, uint64_t n);

} // namespace varnu
