// Ways into an existing v5 archive: open_archive checks the archive header and hands out a
// stream at the first entry; scan_archive walks every entry header up to the end marker and
// builds an index (path, header offset, size), failing on any damage or trailing bytes.
// Results: open_archive returns the exit status it means (0, 2 or 3, fixed by the format's
// readers), scan_archive and scan_archive_as 0 or -1; both fill an ArchiveStatus that says why, and
// nothing prints: the mode layer prints archive_status_message. archive_vouches_for_damage, a
// check of the archive's own bytes beside its recovery record, returns bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_salvage.h"
#include "platform/fs.h"
#include "recovery/recovery_record.h"

namespace varnu {

constexpr size_t INDEX_FIRST_CAPACITY = 64;

// One entry of a scanned archive, in file order.
struct ArchiveIndexEntry {
    std::string path;        // stored path
    int64_t offset = 0;      // file position of the entry header
    uint64_t total_size = 0; // 80 + path length + stored_size
    int is_dir = 0;          // 1 when the entry has ENTRY_FLAG_DIRECTORY
    uint8_t group = 0;       // entry_group_kind: a solid group's index or data entry, or 0
};

// The entries of one archive. count always equals entries.size(); capacity is the room
// reserved, 0 for an empty index, then 64, then doubling whenever a full index grows.
struct ArchiveIndex {
    std::vector<ArchiveIndexEntry> entries;
    size_t count = 0;
    size_t capacity = 0;
};

// Appends one entry (the path is moved in), growing the capacity by the rule above.
void archive_index_add(ArchiveIndex& index, ArchiveIndexEntry entry);
// Frees every entry and the array; the index is empty (capacity 0) afterwards. Safe when empty.
void free_archive_index(ArchiveIndex& index);

// What went wrong opening or scanning an archive. Nothing here prints: the mode layer prints
// archive_status_message(path, status) for any problem.
enum class ArchiveProblem {
    NONE,
    CANNOT_OPEN,          // the file cannot be opened (error_number holds errno)
    NO_SIZE,              // its size cannot be had (no message)
    BAD_HEADER,           // the archive header is short, foreign or of another version
    CORRUPT_ENTRY_HEADER, // an entry header is short or fails its checks
    TRAILING_BYTES,       // bytes follow the end marker
    TRUNCATED,            // stored bytes that cannot be sought over
};

struct ArchiveStatus {
    ArchiveProblem problem = ArchiveProblem::NONE;
    int error_number = 0;  // CANNOT_OPEN: the errno of the open
    int header_result = 0; // BAD_HEADER: the header reader's result (-1 or -2)
    int version = 0;       // BAD_HEADER: the version read, when there was one
    bool legacy = false;   // the archive was read as a legacy archive
};

// The message of status for the archive at path (one line ending in a newline, or "" for NONE
// and NO_SIZE), exactly as the modes print it to the error stream.
std::string archive_status_message(const char* path, const ArchiveStatus& status);

// The file_size open_archive gives a stream whose size is not known (standard input on a pipe).
constexpr uint64_t ARCHIVE_SIZE_UNKNOWN = WALK_SIZE_UNKNOWN;

// Opens the archive at path ("-": standard input) and checks its header. 0: out stands right
// after the header, entry_count and file_size are set (ARCHIVE_SIZE_UNKNOWN for a pipe); 2:
// cannot open or size unknown; 3: not a usable v5 header.
// On 2 and 3 out is empty and status says why. Prints nothing.
[[nodiscard]] int open_archive(const char* path, File& out, uint32_t& entry_count,
                               uint64_t& file_size, ArchiveStatus& status);

// Validates the whole archive at path into index; after the end marker only a sound recovery
// record of exactly the remaining size may follow. 0: version, entry_count, file_size and
// end_marker_offset set, index holds every entry. -1: status says why, the index is empty.
// Version is also set on a header of another version. Prints nothing.
[[nodiscard]] int scan_archive(const char* path, int& version, uint32_t& entry_count,
                               uint64_t& file_size, ArchiveIndex& index, int64_t& end_marker_offset,
                               ArchiveStatus& status);

// scan_archive for the given format.
[[nodiscard]] int scan_archive_as(const ArchiveFormat& format, const char* path, int& version,
                                  uint32_t& entry_count, uint64_t& file_size, ArchiveIndex& index,
                                  int64_t& end_marker_offset, ArchiveStatus& status);

// True when every data block of image (the layout's protected bytes, with what healing
// changed) that damage marks damaged
// or of unknown state is vouched for by the archive's own checks: the entries run from the
// first header to the end marker, every header sound where it stands, every entry that touches
// such a block as it was written (each codeword valid as received, the blob's CRC16 and the
// content's SHA-256 matching), no stored path in a block that differs from a value of table
// whose chunk checked out (a path has only its 16-bit check, or none without the flag, where a
// block's checksum has 32 bits), and the archive header as a writer makes it where such a block
// covers it. True when no block is damaged. May throw std::bad_alloc
// (an entry is decoded whole).
bool archive_vouches_for_damage(const RecoveryImage& image, const RecoveryLayout& layout,
                                const RecoveryTable& table, const RecoveryDamage& damage);

} // namespace varnu
