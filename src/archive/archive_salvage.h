// The one walk over an archive's entry headers (v5 or legacy), step by step, under one of two
// policies. Strict: every header is taken as the format reader takes it, and the walk ends at
// the first that does not read back, at a cut entry or at bytes after the end marker (an archive
// read from a pipe is walked front to back). Salvage: entry headers whose CRC-32 is off by one or
// two flipped bits are mended, a header that cannot be mended is stepped over by searching
// forward for the next sound one, and a damaged archive header is looked past. The walk says
// what it found, in file order; the modes report it and read the entries. Results:
// archive_walk_start and salvage_walk return 0 or -1, archive_walk_next a check (bool: a step),
// header_mend the bits it flipped (>= 0) or -1; checks return bool. Nothing prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"

namespace varnu {

// The size of an archive read front to back whose size is not known (a pipe).
constexpr uint64_t WALK_SIZE_UNKNOWN = UINT64_MAX;

// CRC-32 syndromes of every single-bit change of an entry header of one format (its covered
// bytes and the 32 bits of the stored CRC), built once; read-only afterwards.
struct HeaderMender {
    const ArchiveFormat* format = &V5_FORMAT;
    int bits = 0;                   // header bits
    std::vector<uint32_t> syndrome; // one per bit
    // (syndrome, bit) sorted by syndrome, for the lookups of a mend.
    std::vector<std::pair<uint32_t, uint16_t>> sorted;
};

// Builds the syndrome tables of the format's entry headers.
HeaderMender header_mender_new(const ArchiveFormat& format = V5_FORMAT);

// Makes the stored CRC-32 of the header bytes right by flipping at most two bits (the CRC
// determines them uniquely). Returns the bits flipped (0 when the CRC was right already), or -1
// when no such change exists (bytes unchanged).
int header_mend(const HeaderMender& mender, uint8_t* bytes);

// True when a header read back (path included) hangs together as the writers make one: only
// flags the format's writers set, a directory with a "/"-ended path, no sizes, no code and no
// other kind, a file (of at most one kind: a symbolic or hard link, a group's index or data)
// whose stored size is what the format makes of its blob, a raw blob as long as the content,
// and a safe path.
bool entry_fields_consistent(const EntryInfo& entry, const ArchiveFormat& format = V5_FORMAT);

// Whether the bytes [begin, end) after an end marker are a valid recovery record (the stream
// position is left anywhere).
bool trailing_bytes_are_recovery_record(std::FILE* stream, uint64_t begin, uint64_t end);

enum class SalvageKind {
    Entry, // an entry header (mended when mended_bits > 0) and its stored bytes
    // A stretch without a readable entry header: [offset, offset + length); in a strict walk
    // the header at offset that does not read back, to the end of the file (the walk ends).
    Skipped,
    TrailingBytes, // bytes after the end marker: [offset, offset + length)
    NoEndMarker,   // the file ends at offset where the next header or the end marker belongs
};

// One thing the walk found.
struct SalvageStep {
    SalvageKind kind = SalvageKind::Entry;
    uint64_t offset = 0; // entry header or stretch start
    uint64_t length = 0; // stretch length
    EntryInfo entry;
    int mended_bits = 0;       // bits of the fixed header flipped back
    int path_mended_bits = 0;  // bits of the stored path flipped back by its check
    bool path_damaged = false; // the path fails its check and cannot be mended: kept as read
    uint64_t data_offset = 0;  // first stored byte of the entry
    uint64_t data_present = 0; // stored bytes in the file (below stored_size: cut short)
    // Skipped: the entries the stretch held, where that is known (0: none or not known).
    uint64_t entries_lost = 0;
};

struct SalvageWalk {
    bool header_damaged = false; // the archive header did not read back as a v5 header
    uint64_t start = 0;          // where the walk of the entries began
    std::vector<SalvageStep> steps;
    // The entries the sound archive header counts and the walk did not find (0 when the header
    // is damaged, or its count is no more than the walk found or more than the damaged bytes
    // can have held: a damaged count).
    uint64_t entries_not_found = 0;
    // Where the walk read the end marker (WALK_SIZE_UNKNOWN: it did not reach one).
    uint64_t end_marker = WALK_SIZE_UNKNOWN;
};

enum class WalkPolicy { Strict, Salvage };

// Reads an archive at offsets, following its own position: a seekable stream seeks only where
// the position is not where it stands; a pipe is only ever read forward (skipping what lies
// before the offset).
struct WalkReader {
    std::FILE* stream = nullptr;
    uint64_t size = WALK_SIZE_UNKNOWN;
    const ArchiveFormat* format = &V5_FORMAT;
    bool seekable = true;
    uint64_t at = WALK_SIZE_UNKNOWN; // where the stream stands (unknown: seek first)
};

// True when the n bytes at offset are all there and were read into out.
bool walk_read_at(WalkReader& in, uint64_t offset, void* out, uint64_t n);

// One walk of an archive's entries, one step at a time.
struct ArchiveWalker {
    WalkReader in;
    WalkPolicy policy = WalkPolicy::Strict;
    const HeaderMender* mender = nullptr; // Salvage: mends and sound-header tests
    uint64_t pos = 0;                     // where the next entry header or the end marker stands
    bool done = false;
    // Where the end marker was read (WALK_SIZE_UNKNOWN: not reached).
    uint64_t end_marker = WALK_SIZE_UNKNOWN;
    // Salvage: the entry count of the sound archive header (-1: damaged).
    int64_t header_count = -1;
};

// Starts a strict walk of the entries of stream, which stands at `at`, just after the archive
// header that the caller read (size bytes in all, or WALK_SIZE_UNKNOWN for a pipe).
void archive_walk_strict(ArchiveWalker& walker, std::FILE* stream, uint64_t size,
                         const ArchiveFormat& format, uint64_t at);

// Starts a salvage walk of stream (size bytes, of the mender's format, seekable): finds where
// the entries begin (walk.header_damaged, walk.start and any stretch stepped over before them
// go to walk). -1 when neither an archive header nor any sound entry header can be found.
[[nodiscard]] int archive_walk_salvage(ArchiveWalker& walker, std::FILE* stream, uint64_t size,
                                       const HeaderMender& mender, SalvageWalk& walk);

// The next step of the walk into step: true, or false when the walk is over (the end marker,
// or after a step that ends it). The stored bytes of an Entry step are read through
// walk_read_at, or the caller moves the stream itself and sets walker.in.at to where it stands
// (WALK_SIZE_UNKNOWN when not known: seekable streams only); the next step goes on from the
// entry's end. A pipe that ends before the next header gives a
// NoEndMarker step at that header's offset.
bool archive_walk_next(ArchiveWalker& walker, SalvageStep& step);

// The lines (each ending in a newline; "" for none) that a step of a walk of the archive at path
// gives on the error stream, as every reading mode prints them: a mended entry header and a
// mended stored path, a stretch stepped over (with the entries it held, where known), bytes after
// the end marker, an archive without one. A damaged stored path has a line of its own.
std::string salvage_step_message(const char* path, const SalvageStep& step);

// The line of an Entry step whose stored path is damaged: a directory is not created, a file's
// content comes back as name.
std::string salvage_damaged_path_message(const SalvageStep& step, const std::string& name);

// The name under which the content of the entry at offset, whose stored path is damaged, comes
// back: one that no entry of the walk with a sound path has, nor lies below
// ("damaged-path-at-OFFSET", with ".N" added until it is free).
std::string salvage_damaged_path_name(const SalvageWalk& walk, uint64_t offset);

// The line that says the archive header at path was looked past (walk.header_damaged).
std::string salvage_header_message(const char* path, const SalvageWalk& walk);

// Walks the archive in stream (size bytes, of the mender's format) from its archive header to
// its end marker, or to the end of the file, and says what was lost: entries_not_found, and
// the entries a skipped stretch held when it is the only place they can have been (the walk
// reached the end marker, and no other stretch could hold an entry). Returns 0 with the steps,
// or -1 when neither an archive header nor any sound entry header can be found (nothing in
// walk). Reads only.
[[nodiscard]] int salvage_walk(std::FILE* stream, uint64_t size, const HeaderMender& mender,
                               SalvageWalk& walk);

} // namespace varnu
