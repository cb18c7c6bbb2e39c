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

// Writes the 80-byte header of entry followed by its path: 0, or -1 on a short write. A path
// that is empty or longer than 65535 bytes is refused with -1 before anything is written.
[[nodiscard]] int write_entry_header(std::FILE* stream, const EntryInfo& entry);
// Reads one entry header and its path: 0 (the stream stands at the first stored byte),
// 1 (end marker; only its two bytes consumed), -1 (short, CRC mismatch, level above 9,
// unknown BCH code with the BCH flag, unsafe path, or a file entry whose path names a
// directory; entry.path empty).
[[nodiscard]] int read_entry_header(std::FILE* stream, EntryInfo& entry);
// True when the CRC-32 stored at offset 76 of the 80 header bytes matches bytes 0..75.
bool entry_header_crc_ok(const uint8_t* bytes);
// Takes every field but the path length and the CRC from the 80 header bytes into entry
// (path untouched); checks nothing.
void decode_entry_header_fields(const uint8_t* bytes, EntryInfo& entry);
// False for absolute paths and for any path holding ".." as a "/"-separated component.
bool is_safe_stored_path(const char* path);
// True for a path only a directory can have: one ending in "/", ".", or "/." (a file entry
// with such a path is a corrupt header).
bool names_a_directory(const std::string& path);

} // namespace varnu
