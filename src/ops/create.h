// The -c mode: collects the inputs, writes the archive header, one entry per input (a file read
// whole and encoded on a worker, or a large one streamed by the writer) and the end marker,
// then prints the summary. Also the entry writing the append mode reuses.
// Results: create_archive is a mode function and returns the exit status (0, 1 or 2); the helpers
// that can fail return 0 or -1 (with errno, or after their message), questions return bool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "ops/inputs.h"
#include "ops/mode_common.h"
#include "ops/report.h"
#include "ops/solid.h"
#include "payload/compress.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

// Files of at least this many bytes (by their size when the list is walked) are encoded as a
// stream into an archive written in place: their memory does not grow with their size.
constexpr uint64_t STREAM_ENTRY_BYTES = uint64_t{32} << 20;

// How write_entries treats large files. The defaults serve every mode; tests lower the size
// and watch the reading.
struct StreamSettings {
    uint64_t stream_from = STREAM_ENTRY_BYTES;
    // Into a file written in place, a file longer than one slice of the level and of at least
    // this many bytes is read and compressed a slice per job on the workers (after_read is not
    // called for it) and coded as a stream; the archive is the same either way.
    uint64_t slice_from = 0;
    // When set, called after each piece of a streamed file has been read, with the file's path
    // and the bytes read so far (a test may change the file there).
    std::function<void(const std::string& source, uint64_t offset)> after_read;
    // What the run's encoders may hold together (see compress_encoders_within); the archive is
    // the same for any bound.
    uint64_t encoder_memory = ENCODER_MEMORY_BYTES;
};
const StreamSettings& default_stream_settings();

// How -c and -a write entries and what follows them: the level, the code choice, the threads,
// the recovery record (1/100 percent, 0 for none), large files and solid groups.
struct WriteSettings {
    int level;
    const EccChoice& ecc;
    int threads;
    uint32_t recovery;
    const StreamSettings& stream;
    const SolidSettings& solid;
};

// Creates an archive from inputs[0..ninputs) (at least one) named output_name, or the first
// input's base name + ".varnu" when it is null. The archive is written beside the output and
// renamed into place when complete; on failure or SIGINT/SIGTERM/SIGHUP an existing output
// stays as it was. Returns the exit status: 0, 1 (output would overwrite the input, or the
// overwrite was not allowed: nothing written) or 2 (I/O failure, or some inputs skipped).
// threads (>= 1) is how many threads may work on it; the archive and every printed line are the
// same for any count. rules: how inputs are collected; solid: which files go into groups.
int create_archive(const char* const* inputs, int ninputs, const char* output_name, int level,
                   const EccChoice& ecc, OverwritePolicy policy, int threads = 1,
                   uint32_t recovery = 0, const Report& report = default_report(),
                   const StreamSettings& stream = default_stream_settings(),
                   const InputRules& rules = {}, const SolidSettings& solid = {});

// Writes one entry per item of list at file's position, printing a progress line each; with
// solid.group_bytes, the small files go into solid groups (solid_plan), two entries each.
// any_bch is 1 when some entry got a BCH code; the totals sum original and stored sizes.
// A file that changed while it was read is stored as it was read, named on the error stream
// ("changed while it was read") and counted in changed.
// 0, or -1 (a file unreadable or unencodable: message printed; a write failed: no message).
// threads (>= 1) encode entries ahead of the writer; bytes and lines do not depend on it.
// Into a file written in place, a file of stream.stream_from bytes or more is encoded as a
// stream: its header is written last, over the place kept for it. The file must end where
// the entries are written (it ends after the last of them on return).
[[nodiscard]] int write_entries(std::FILE* file, const InputList& list, int level,
                                const EccChoice& ecc, int& any_bch, uint64_t& total_original,
                                uint64_t& total_stored, size_t& changed, int threads = 1,
                                const Report& report = default_report(),
                                const StreamSettings& stream = default_stream_settings(),
                                const SolidSettings& solid = {});

// Takes the header fields an encoding determines (all but path, mode, mtime and original size)
// into entry, its flags the BCH bit (when a code was used) and kind, and moves its stored bytes
// into stored.
void entry_take_encoded(EncodedEntry& encoded, uint8_t kind, EntryInfo& entry, ByteBuffer& stored);

// The bytes of the file items of list as they are now (for a progress line's total).
uint64_t input_list_bytes(const InputList& list);

// Reads the file at path whole into out (length = what it gave; empty file: length 0): 0 or -1.
// When seen is given, changed tells whether the file changed while it was read (see
// file_changed_while_read).
[[nodiscard]] int read_whole_file(const char* path, ByteBuffer& out,
                                  const InputItem* seen = nullptr, bool* changed = nullptr);

// True when the file open as stream, which gave bytes_read bytes after before was taken of it,
// is not the file seen when it was collected: its size or modification time differs from what
// was seen then or moved while it was read, or it gave another number of bytes than its size.
bool file_changed_while_read(const InputItem& seen, const FileStat& before, uint64_t bytes_read,
                             std::FILE* stream);

} // namespace varnu
