// The v5 archive container: a 16-byte archive header, entries (an 80-byte entry header
// guarded by its own CRC-32, the stored path, the stored bytes), then a two-byte end marker.
// Headers are byte arrays filled and read field by field, little-endian, at the named offsets
// below; nothing is ever cast to a struct.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace varnu {

// Archive header layout (file offset 0).
constexpr uint64_t ARCHIVE_HEADER_SIZE = 16;
constexpr char ARCHIVE_MAGIC[4] = {'V', 'A', 'R', 'N'};
constexpr int ARCHIVE_VERSION = 5;
constexpr size_t ARCHIVE_OFF_MAGIC = 0;       // 4 bytes "VARN"
constexpr size_t ARCHIVE_OFF_VERSION = 4;     // 1 byte, 5
constexpr size_t ARCHIVE_OFF_RESERVED1 = 5;   // 1 byte, 0
constexpr size_t ARCHIVE_OFF_ENTRY_COUNT = 6; // 4 bytes, number of entries
constexpr size_t ARCHIVE_OFF_RESERVED2 = 10;  // 6 bytes, 0

// Entry header layout (directly followed by the stored path and the stored bytes).
constexpr uint64_t ENTRY_HEADER_SIZE = 80;
constexpr size_t ENTRY_OFF_PATH_LENGTH = 0;   // 2 bytes, 1..65535; 0 is the end marker
constexpr size_t ENTRY_OFF_LEVEL = 2;         // 1 byte, 0..9
constexpr size_t ENTRY_OFF_BCH_ID_LOW = 3;    // 1 byte
constexpr size_t ENTRY_OFF_FLAGS = 4;         // 1 byte
constexpr size_t ENTRY_OFF_BCH_ID_HIGH = 5;   // 1 byte
constexpr size_t ENTRY_OFF_ORIGINAL_SIZE = 6; // 8 bytes
constexpr size_t ENTRY_OFF_STORED_SIZE = 14;  // 8 bytes
constexpr size_t ENTRY_OFF_BLOB_SIZE = 22;    // 8 bytes
constexpr size_t ENTRY_OFF_SHA256 = 30;       // 32 bytes
constexpr size_t ENTRY_OFF_MODE = 62;         // 4 bytes, permission bits (mode & 0xFFF)
constexpr size_t ENTRY_OFF_MTIME = 66;        // 8 bytes, signed seconds since 1970 UTC
constexpr size_t ENTRY_OFF_BLOB_CRC16 = 74;   // 2 bytes
constexpr size_t ENTRY_OFF_HEADER_CRC32 = 76; // 4 bytes, CRC-32 of bytes 0..75
constexpr size_t ENTRY_CRC_COVERED = 76;

constexpr uint64_t MAX_STORED_PATH = 65535;
constexpr int MAX_LEVEL = 9;

// The two zero bytes standing where the next path_length would be.
constexpr uint64_t END_MARKER_SIZE = 2;
constexpr uint8_t END_MARKER[2] = {0, 0};

constexpr uint8_t ENTRY_FLAG_DIRECTORY = 0x02;
constexpr uint8_t ENTRY_FLAG_BCH = 0x04;

// One entry header in memory, with its stored path. The header CRC is not kept.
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
};

// The entry's BCH catalogue id: bch_id_low + 256 * bch_id_high.
inline uint32_t entry_bch_id(const EntryInfo& entry) {
    return static_cast<uint32_t>(entry.bch_id_low) |
           (static_cast<uint32_t>(entry.bch_id_high) << 8);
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
