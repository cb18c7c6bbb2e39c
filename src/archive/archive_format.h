// Codecs of the v5 archive container's headers (layout in archive_layout.h) and the entry
// record both formats read their entry headers into. Headers are byte arrays filled and read
// field by field, little-endian; nothing is ever cast to a struct.
// Results (fixed by the format): writers return 0 or -1; read_entry_header 0 (an entry), 1 (the end
// marker) or -1 (damaged or unsafe); read_archive_header 0, -1 (short or foreign) or -2 (another
// version); checks return bool. Nothing prints: archive_header_message gives the caller its line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "archive/archive_layout.h"

namespace varnu {

// What only a legacy entry header holds beside the fields both formats share.
struct LegacyFields {
    uint8_t rs_level = 0; // Reed-Solomon level 0..4 (0: no Reed-Solomon layer)
    uint8_t reserved = 0; // byte 5, carried in and out unchanged
};

// One entry header in memory, with its stored path, for either format. The header CRC is not
// kept. A legacy entry has its legacy part set and its 16-bit BCH id split into bch_id_low and
// bch_id_high like a current one.
struct EntryInfo {
    std::string path;
    uint8_t level = 0;
    uint8_t bch_id_low = 0;
    uint8_t flags = 0;
    uint8_t bch_id_high = 0;
    uint64_t original_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t content_sha256[32] = {};
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint16_t blob_crc16 = 0;
    std::optional<LegacyFields> legacy; // set only for an entry of a legacy archive
};

// The entry's BCH catalogue id: bch_id_low + 256 * bch_id_high.
inline uint32_t entry_bch_id(const EntryInfo& entry) {
    return static_cast<uint32_t>(entry.bch_id_low) |
           (static_cast<uint32_t>(entry.bch_id_high) << 8);
}
// Stores id (0..65535) as bch_id_low and bch_id_high.
inline void entry_set_bch_id(EntryInfo& entry, uint32_t id) {
    entry.bch_id_low = static_cast<uint8_t>(id & 0xFF);
    entry.bch_id_high = static_cast<uint8_t>((id >> 8) & 0xFF);
}
// What kind of link a current-format entry is: ENTRY_FLAG_SYMLINK, ENTRY_FLAG_HARDLINK or 0
// (a file or a directory; the directory bit and a legacy entry's bits outrank the link bits).
inline uint8_t entry_link_kind(const EntryInfo& entry) {
    if (entry.legacy || (entry.flags & ENTRY_FLAG_DIRECTORY)) return 0;
    if (entry.flags & ENTRY_FLAG_SYMLINK) return ENTRY_FLAG_SYMLINK;
    return entry.flags & ENTRY_FLAG_HARDLINK;
}
// Whether the entry carries the check of its stored path (a current-format entry with the flag).
inline bool entry_has_path_check(const EntryInfo& entry) {
    return !entry.legacy && (entry.flags & ENTRY_FLAG_PATH_CHECK) != 0;
}
// The CRC16 of the stored path that the entry's mode field holds (with the flag).
inline uint16_t entry_path_check(const EntryInfo& entry) {
    return static_cast<uint16_t>(entry.mode >> ENTRY_MODE_PATH_CHECK_SHIFT);
}
// The one rule for an entry's permission bits (entry.mode & 0xFFF): whether they are set on what
// is written. With the path check always (a mode of 0 is 0000); without it only a mode that is
// not 0, which leaves a mode of 0 the default permissions, as it always has.
inline bool entry_mode_given(const EntryInfo& entry) {
    return entry_has_path_check(entry) || entry.mode != 0;
}
// The entry's Reed-Solomon level: 0 for a current-format entry.
inline int entry_rs_level(const EntryInfo& entry) {
    return entry.legacy ? entry.legacy->rs_level : 0;
}

// Writes the 16-byte archive header at the current position: 0, or -1 on a short write.
[[nodiscard]] int write_archive_header(std::FILE* stream, uint32_t entry_count, int version);
// Reads 16 bytes: 0 (usable v5 header; version and entry_count set), -1 (short or bad magic),
// -2 (magic right, version not 5; version set, entry_count not).
[[nodiscard]] int read_archive_header(std::FILE* stream, int& version, uint32_t& entry_count);
// The diagnosis of a failed read_archive_header (result -1 or -2 with its version) for the
// archive at path, one line ending in a newline, for the caller to print; empty for result 0.
std::string archive_header_message(const char* path, int result, int version);

// Room for the fixed part of an entry header of any format.
constexpr uint64_t MAX_ENTRY_HEADER_SIZE = 96;

// What a reader needs of one container format: the shape of its archive header and of its
// entry headers and the rules of their fields. The scanner, the plain entry reader and the
// salvage walk all read a format through its descriptor; both formats keep the path length,
// level, flags and stored size at the offsets of the v5 entry header.
struct ArchiveFormat {
    const char* magic = nullptr; // 4 bytes
    int version = 0;
    bool legacy = false; // a failed archive header is "not a legacy archive", whatever the cause
    // A sound recovery record of exactly the remaining size may follow the end marker.
    bool recovery_record_may_follow = false;
    uint64_t entry_header_size = 0;        // fixed part of an entry header
    uint64_t crc_covered = 0;              // bytes under the header CRC-32, which follows them
    int max_rs_level = 0;                  // highest Reed-Solomon level an entry may name
    bool bch_id_zero_without_flag = false; // without the BCH flag the id must be 0
    uint8_t written_flags = 0; // the flag bits its writers set (a damaged header's test)
    // 0 (entry_count and version set), -1 (short or foreign), -2 (another version; version set).
    int (*read_archive_header)(std::FILE* stream, int& version, uint32_t& entry_count) = nullptr;
    // Takes every field but the path length and the CRC from the header bytes (path untouched);
    // checks nothing.
    void (*decode_fields)(const uint8_t* bytes, EntryInfo& entry) = nullptr;
    // True when the stored size is what the format's layers make of the blob of a file entry.
    bool (*stored_size_fits)(const EntryInfo& entry) = nullptr;
};

// Where the fields that every format's entry header holds stand in one format's header.
struct EntryFieldOffsets {
    uint64_t level, flags, original_size, stored_size, blob_size, sha256, mode, mtime, blob_crc16;
};
// Takes the fields at offsets (level, flags, the three sizes, SHA-256, mode, mtime, blob CRC16)
// from the header bytes into entry; checks nothing. Each format's decode_fields adds its own.
void decode_entry_common_fields(const uint8_t* bytes, const EntryFieldOffsets& offsets,
                                EntryInfo& entry);
// Writes those fields of entry at offsets (the mode as it is) and the path length (offset 0 in
// every format) into the header bytes; each format's writer adds its own.
void encode_entry_common_fields(uint8_t* bytes, const EntryFieldOffsets& offsets,
                                const EntryInfo& entry);
// Puts the CRC-32 of the first crc_covered bytes after them, then writes those crc_covered + 4
// bytes and the path: 0, or -1 on a short write or (before anything is written) a path that is
// empty or longer than 65535 bytes.
[[nodiscard]] int write_entry_header_bytes(std::FILE* stream, uint8_t* bytes, uint64_t crc_covered,
                                           const std::string& path);
// Takes every field but the path length and the CRC from the 80 header bytes into entry
// (path untouched); checks nothing.
void decode_entry_header_fields(const uint8_t* bytes, EntryInfo& entry);
// True when a v5 file entry's stored size is its blob's, or its codewords' with the BCH flag.
bool entry_stored_size_fits(const EntryInfo& entry);

// The current format.
extern const ArchiveFormat V5_FORMAT;

// Writes the 80-byte header of entry followed by its path: 0, or -1 on a short write. A path
// that is empty or longer than 65535 bytes is refused with -1 before anything is written. The
// header always carries the path check: the flag, and the path's CRC16 in the mode's bits 16..31
// (the entry's own bits 16..31 are not written).
[[nodiscard]] int write_entry_header(std::FILE* stream, const EntryInfo& entry);

// The one check of an entry header's fields, for every reader of every format: level at most 9,
// Reed-Solomon level within the format's, and a BCH id the catalogue knows when the BCH flag is
// set (0 without it where the format asks so).
bool entry_fields_valid(const ArchiveFormat& format, const EntryInfo& entry);
// The one check of a stored path read back, for every reader: not empty, no embedded NUL, safe
// (is_safe_stored_path), a file entry's path not one only a directory can have, and with the
// path check its CRC16 as the header holds it.
bool entry_path_valid(const EntryInfo& entry);
// Whether the stored path matches the header's path check (true for an entry without one).
bool entry_path_check_ok(const EntryInfo& entry);
// Mends the stored path by the header's path check: flips the one bit whose change makes the
// path's CRC16 the one the header holds. 1 (one bit flipped), 0 (the path already matches or
// carries no check), -1 (no single bit does it, or the path is longer than MAX_MENDABLE_PATH,
// where one bit is not always told apart; path unchanged).
int entry_path_mend(EntryInfo& entry);

// True when the CRC-32 stored after the covered bytes of a header of format matches them.
bool entry_header_crc_ok(const uint8_t* bytes, const ArchiveFormat& format = V5_FORMAT);
// Reads the fixed header bytes of an entry of format: 1 (path length 0, the end marker), -1
// (CRC mismatch or fields refused by entry_fields_valid), 0 (fields taken into entry, entry.path
// sized to the path length for the caller to fill and check with entry_path_valid).
[[nodiscard]] int entry_header_decode(const ArchiveFormat& format, const uint8_t* bytes,
                                      EntryInfo& entry);
// Reads one entry header of format and its path: 0 (the stream stands at the first stored
// byte), 1 (end marker; only its two bytes consumed), -1 (short, CRC mismatch, fields or path
// refused by the checks above; entry.path empty).
[[nodiscard]] int read_entry_header_as(const ArchiveFormat& format, std::FILE* stream,
                                       EntryInfo& entry);
// read_entry_header_as for the current format.
[[nodiscard]] int read_entry_header(std::FILE* stream, EntryInfo& entry);
// The sound entry header at the start of bytes (n of them: its fixed part and path, or less
// where the archive ends), as read_entry_header reads one (CRC-32, fields, path; an end marker
// is no header) and with no more stored bytes than archive_size, or false. A few byte tests
// come first, so that trying every offset stays cheap.
bool entry_header_at(const uint8_t* bytes, uint64_t n, uint64_t archive_size, EntryInfo& entry);
// False for absolute paths and for any path holding ".." as a "/"-separated component.
bool is_safe_stored_path(const char* path);
// True for a path only a directory can have: one ending in "/", ".", or "/." (a file entry
// with such a path is a corrupt header).
bool names_a_directory(const std::string& path);

} // namespace varnu
