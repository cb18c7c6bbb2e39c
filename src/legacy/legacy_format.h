// The legacy container, read by the repair mode only: a 16-byte header with magic "KELD" and
// version 1, entries of an 82-byte header (CRC-32 over its first 78 bytes), the stored path and
// the stored bytes (blob, optional BCH layer, optional Reed-Solomon layer), then the two-byte
// end marker. Fields are read and written byte by byte, little-endian, at the offsets below.
// Results (fixed by the format): as the v5 codecs, readers return 0, 1 (end marker) or -1 and
// read_legacy_archive_header 0 or -1; write_legacy_entry_header and scan_legacy_archive 0 or -1 (an
// ArchiveStatus says why); write_legacy_archive_header the bytes written (16 when complete);
// legacy_rs_unwrap 0, -1 (length) or -2 (damage). Nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/archive_format.h"
#include "archive/archive_layout.h"
#include "archive/archive_scan.h"
#include "runtime/runtime.h"

namespace varnu {

inline constexpr char LEGACY_MAGIC[4] = {'K', 'E', 'L', 'D'};
constexpr int LEGACY_VERSION = 1;
constexpr int LEGACY_MAX_RS_LEVEL = 4;

// The archive header has the shape of the current one (magic "KELD", version 1).
constexpr uint64_t LEGACY_ARCHIVE_HEADER_SIZE = ARCHIVE_HEADER_SIZE;
constexpr uint64_t LEGACY_ARCHIVE_OFF_MAGIC = ARCHIVE_OFF_MAGIC;
constexpr uint64_t LEGACY_ARCHIVE_OFF_VERSION = ARCHIVE_OFF_VERSION;
constexpr uint64_t LEGACY_ARCHIVE_OFF_ENTRY_COUNT = ARCHIVE_OFF_ENTRY_COUNT;

// Entry header: byte 3 holds the Reed-Solomon level, byte 5 is reserved, the BCH id is a whole
// 16-bit field at 74, so the CRC16 and the header CRC move two bytes on.
constexpr uint64_t LEGACY_ENTRY_HEADER_SIZE = 82;
constexpr uint64_t LEGACY_ENTRY_OFF_PATH_LENGTH = 0;   // 2 bytes, 1..65535; 0 is the end marker
constexpr uint64_t LEGACY_ENTRY_OFF_LEVEL = 2;         // 1 byte, 0..9
constexpr uint64_t LEGACY_ENTRY_OFF_RS_LEVEL = 3;      // 1 byte, 0..4
constexpr uint64_t LEGACY_ENTRY_OFF_FLAGS = 4;         // 1 byte: 0x02 directory, 0x04 BCH
constexpr uint64_t LEGACY_ENTRY_OFF_RESERVED = 5;      // 1 byte, carried unchanged
constexpr uint64_t LEGACY_ENTRY_OFF_ORIGINAL_SIZE = 6; // 8 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_STORED_SIZE = 14;  // 8 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_BLOB_SIZE = 22;    // 8 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_SHA256 = 30;       // 32 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_MODE = 62;         // 4 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_MTIME = 66;        // 8 bytes, signed
constexpr uint64_t LEGACY_ENTRY_OFF_BCH_ID = 74;       // 2 bytes; 0 without the BCH flag
constexpr uint64_t LEGACY_ENTRY_OFF_BLOB_CRC16 = 76;   // 2 bytes
constexpr uint64_t LEGACY_ENTRY_OFF_HEADER_CRC32 = 78; // 4 bytes, CRC-32 of bytes 0..77
constexpr uint64_t LEGACY_ENTRY_CRC_COVERED = 78;

// The readers of every format find these fields where the current entry header has them.
static_assert(LEGACY_ENTRY_OFF_PATH_LENGTH == ENTRY_OFF_PATH_LENGTH &&
              LEGACY_ENTRY_OFF_LEVEL == ENTRY_OFF_LEVEL &&
              LEGACY_ENTRY_OFF_FLAGS == ENTRY_OFF_FLAGS &&
              LEGACY_ENTRY_OFF_STORED_SIZE == ENTRY_OFF_STORED_SIZE);
static_assert(LEGACY_ENTRY_HEADER_SIZE <= MAX_ENTRY_HEADER_SIZE &&
              LEGACY_ENTRY_CRC_COVERED + 4 == LEGACY_ENTRY_HEADER_SIZE);

// A legacy entry header in memory: an EntryInfo whose legacy part (Reed-Solomon level and the
// reserved byte) is set; its 16-bit BCH id is in bch_id_low and bch_id_high.
using LegacyEntryInfo = EntryInfo;

// Reads 16 bytes at the current position: 0 (version 1; version and entry_count set), or -1
// (short read, magic not "KELD" or version byte not 1).
[[nodiscard]] int read_legacy_archive_header(std::FILE* stream, int& version,
                                             uint32_t& entry_count);
// Writes magic, version, entry_count and zeros at the current position; returns the bytes
// written (16 when complete).
size_t write_legacy_archive_header(std::FILE* stream, uint32_t entry_count, int version);

// Takes every field but the path length and the CRC from the 82 header bytes into entry (its
// legacy part set, path untouched); checks nothing.
void decode_legacy_entry_header_fields(const uint8_t* header, LegacyEntryInfo& entry);
// True when a legacy file entry's stored size is what its layers make of its blob: the blob,
// under its BCH code when flagged, under its Reed-Solomon layer when it has one.
bool legacy_stored_size_fits(const LegacyEntryInfo& entry);

// The legacy format, as the scanner, the entry reader and the salvage walk read it: an RS level
// up to 4, and a BCH id of 0 without the BCH flag.
extern const ArchiveFormat LEGACY_FORMAT;

// Reads one entry header and its path into entry (its legacy part set): 0 (the stream stands at
// the first stored byte), 1 (end marker), -1 (short, CRC mismatch, or fields or path refused by
// the checks every format shares; entry.path empty).
[[nodiscard]] int read_legacy_entry_header(std::FILE* stream, LegacyEntryInfo& entry);

// Writes the 82-byte header of entry followed by its path (an entry without a legacy part is
// written with Reed-Solomon level 0 and reserved 0): 0, or -1 on a short write. A path that is
// empty or longer than 65535 bytes is refused with -1 before anything is written.
[[nodiscard]] int write_legacy_entry_header(std::FILE* stream, const LegacyEntryInfo& entry);

// Takes the Reed-Solomon layer of rs_level (1..4) off a legacy entry's stored bytes, the layer
// over inner_len bytes (the blob, or its BCH codewords). 0: out holds the inner_len bytes and
// corrected the symbols changed; -1: stored_len is not the layer's size over inner_len (out
// empty); -2: a block does not decode.
[[nodiscard]] int legacy_rs_unwrap(const uint8_t* stored, uint64_t stored_len, uint64_t inner_len,
                                   int rs_level, ByteBuffer& out, int& corrected);

// Validates the whole legacy archive at path into index (path, header offset, 82 + path length
// + stored_size, directory flag). 0: version, entry_count, file_size and end_marker_offset set.
// -1: status says why (status.legacy set), the index is empty. Prints nothing.
[[nodiscard]] int scan_legacy_archive(const char* path, int& version, uint32_t& entry_count,
                                      uint64_t& file_size, ArchiveIndex& index,
                                      int64_t& end_marker_offset, ArchiveStatus& status);

} // namespace varnu
