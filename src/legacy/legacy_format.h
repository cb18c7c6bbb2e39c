// The legacy container, read by the repair mode only: a 16-byte header with magic "KELD" and
// version 1, entries of an 82-byte header (CRC-32 over its first 78 bytes), the stored path and
// the stored bytes (blob, optional BCH layer, optional Reed-Solomon layer), then the two-byte
// end marker. Fields are read and written byte by byte, little-endian, at the offsets below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace varnu {

struct ArchiveIndex;
struct ArchiveStatus;

constexpr char LEGACY_MAGIC[4] = {'K', 'E', 'L', 'D'};
constexpr int LEGACY_VERSION = 1;
constexpr int LEGACY_MAX_RS_LEVEL = 4;

// Archive header layout (file offset 0).
constexpr uint64_t LEGACY_ARCHIVE_HEADER_SIZE = 16;
constexpr size_t LEGACY_ARCHIVE_OFF_MAGIC = 0;       // 4 bytes "KELD"
constexpr size_t LEGACY_ARCHIVE_OFF_VERSION = 4;     // 1 byte, 1
constexpr size_t LEGACY_ARCHIVE_OFF_ENTRY_COUNT = 6; // 4 bytes; bytes 5 and 10..15 are 0

// Entry header layout (directly followed by the stored path and the stored bytes).
constexpr uint64_t LEGACY_ENTRY_HEADER_SIZE = 82;
constexpr size_t LEGACY_ENTRY_OFF_PATH_LENGTH = 0;   // 2 bytes, 1..65535; 0 is the end marker
constexpr size_t LEGACY_ENTRY_OFF_LEVEL = 2;         // 1 byte, 0..9
constexpr size_t LEGACY_ENTRY_OFF_RS_LEVEL = 3;      // 1 byte, 0..4
constexpr size_t LEGACY_ENTRY_OFF_FLAGS = 4;         // 1 byte: 0x02 directory, 0x04 BCH
constexpr size_t LEGACY_ENTRY_OFF_RESERVED = 5;      // 1 byte, carried unchanged
constexpr size_t LEGACY_ENTRY_OFF_ORIGINAL_SIZE = 6; // 8 bytes
constexpr size_t LEGACY_ENTRY_OFF_STORED_SIZE = 14;  // 8 bytes
constexpr size_t LEGACY_ENTRY_OFF_BLOB_SIZE = 22;    // 8 bytes
constexpr size_t LEGACY_ENTRY_OFF_SHA256 = 30;       // 32 bytes
constexpr size_t LEGACY_ENTRY_OFF_MODE = 62;         // 4 bytes
constexpr size_t LEGACY_ENTRY_OFF_MTIME = 66;        // 8 bytes, signed
constexpr size_t LEGACY_ENTRY_OFF_BCH_ID = 74;       // 2 bytes; 0 without the BCH flag
constexpr size_t LEGACY_ENTRY_OFF_BLOB_CRC16 = 76;   // 2 bytes
constexpr size_t LEGACY_ENTRY_OFF_HEADER_CRC32 = 78; // 4 bytes, CRC-32 of bytes 0..77
constexpr size_t LEGACY_ENTRY_CRC_COVERED = 78;

// One legacy entry header in memory, with its stored path.
struct LegacyEntryInfo {
    std::string path;
    uint8_t level = 0;
    uint8_t rs_level = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint64_t original_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t content_sha256[32] = {};
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint16_t bch_id = 0;
    uint16_t blob_crc16 = 0;
};

// Reads 16 bytes at the current position: 0 (version 1; version and entry_count set), or -1
// (short read, magic not "KELD" or version byte not 1).
[[nodiscard]] int read_legacy_archive_header(std::FILE* stream, int& version,
                                             uint32_t& entry_count);
// Writes magic, version, entry_count and zeros at the current position; returns the bytes
// written (16 when complete).
size_t write_legacy_archive_header(std::FILE* stream, uint32_t entry_count, int version);

// Reads one entry header and its path: 0 (the stream stands at the first stored byte), 1 (end
// marker), -1 (short, CRC mismatch, level above 9, RS level above 4, BCH id not matching the
// BCH flag, or unsafe path; entry.path empty).
[[nodiscard]] int read_legacy_entry_header(std::FILE* stream, LegacyEntryInfo& entry);
// Writes the 82-byte header of entry followed by its path: 0, or -1 on a short write. A path
// that is empty or longer than 65535 bytes is refused with -1 before anything is written.
[[nodiscard]] int write_legacy_entry_header(std::FILE* stream, const LegacyEntryInfo& entry);

// Validates the whole legacy archive at path into index (path, header offset, 82 + path length
// + stored_size, directory flag). 0: version, entry_count, file_size and end_marker_offset set.
// -1: status says why (status.legacy set), the index is empty. Prints nothing.
[[nodiscard]] int scan_legacy_archive(const char* path, int& version, uint32_t& entry_count,
                                      uint64_t& file_size, ArchiveIndex& index,
                                      int64_t& end_marker_offset, ArchiveStatus& status);

} // namespace varnu
