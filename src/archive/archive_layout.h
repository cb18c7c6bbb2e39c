// Byte layout of the v5 archive container ("VARN"): a 16-byte archive header, entries (a fixed
// entry header guarded by its own CRC-32, the stored path, the stored bytes), then a two-byte
// end marker. The legacy container keeps the same shape with an entry header of its own, laid
// out beside its codecs in legacy/. Every size and offset is a uint64_t byte count; fields are
// little-endian and moved byte by byte, never cast to a struct.
// Constants only; nothing here returns.
#pragma once

#include <cstdint>

namespace varnu {

// ---- Shared with the legacy format ----

// Archive header (file offset 0): 4 magic bytes, a version byte, a reserved byte, the 32-bit
// entry count, six reserved bytes.
constexpr uint64_t ARCHIVE_HEADER_SIZE = 16;
constexpr uint64_t ARCHIVE_OFF_MAGIC = 0;       // 4 bytes
constexpr uint64_t ARCHIVE_OFF_VERSION = 4;     // 1 byte
constexpr uint64_t ARCHIVE_OFF_RESERVED1 = 5;   // 1 byte, 0
constexpr uint64_t ARCHIVE_OFF_ENTRY_COUNT = 6; // 4 bytes, number of entries
constexpr uint64_t ARCHIVE_OFF_RESERVED2 = 10;  // 6 bytes, 0

// Entry flags (the same bits in both formats; other bits are ignored).
constexpr uint8_t ENTRY_FLAG_DIRECTORY = 0x02;
constexpr uint8_t ENTRY_FLAG_BCH = 0x04;
// Link entries of the current format (written by --links). The content is the link's target
// text, stored like any small file's, so a reader that ignores these bits writes the link as a
// small file holding its target. A hard link's target is the stored path of an earlier file
// entry of the same archive.
constexpr uint8_t ENTRY_FLAG_SYMLINK = 0x10;
constexpr uint8_t ENTRY_FLAG_HARDLINK = 0x20;
// The two entries of a solid group (written by --solid; layout in archive_group.h): the index
// entry's content lists the member files, the data entry's content is their contents back to
// back. Both are file entries in every other respect, so a reader that ignores these bits
// writes a group as two ordinary files.
constexpr uint8_t ENTRY_FLAG_GROUP_INDEX = 0x40;
constexpr uint8_t ENTRY_FLAG_GROUP_DATA = 0x80;

// The stored path's check (current format): bits 16..31 of the mode field hold the CRC16 of the
// stored path, under the header's CRC-32 like every other field. A reader that does not know the
// bit ignores it and masks the mode with 0xFFF.
constexpr uint8_t ENTRY_FLAG_PATH_CHECK = 0x08;
constexpr int ENTRY_MODE_PATH_CHECK_SHIFT = 16;
// The longest path in which the CRC16 tells every single flipped bit apart: its generator has
// period 32767, so two flips 32767 bits apart give the same check.
constexpr uint64_t MAX_MENDABLE_PATH = 4095;

constexpr uint64_t MAX_STORED_PATH = 65535; // a path length is 16 bits; 0 is the end marker
constexpr int MAX_LEVEL = 9;                // compression levels 0 (stored raw) .. 9

// The two zero bytes standing where the next path length would be.
constexpr uint64_t END_MARKER_SIZE = 2;
constexpr uint8_t END_MARKER[2] = {0, 0};

// ---- The current format ----

inline constexpr char ARCHIVE_MAGIC[4] = {'V', 'A', 'R', 'N'};
constexpr int ARCHIVE_VERSION = 5;

// Entry header (directly followed by the stored path and the stored bytes).
constexpr uint64_t ENTRY_HEADER_SIZE = 80;
constexpr uint64_t ENTRY_OFF_PATH_LENGTH = 0;   // 2 bytes, 1..65535; 0 is the end marker
constexpr uint64_t ENTRY_OFF_LEVEL = 2;         // 1 byte, 0..9
constexpr uint64_t ENTRY_OFF_BCH_ID_LOW = 3;    // 1 byte
constexpr uint64_t ENTRY_OFF_FLAGS = 4;         // 1 byte
constexpr uint64_t ENTRY_OFF_BCH_ID_HIGH = 5;   // 1 byte
constexpr uint64_t ENTRY_OFF_ORIGINAL_SIZE = 6; // 8 bytes
constexpr uint64_t ENTRY_OFF_STORED_SIZE = 14;  // 8 bytes
constexpr uint64_t ENTRY_OFF_BLOB_SIZE = 22;    // 8 bytes
constexpr uint64_t ENTRY_OFF_SHA256 = 30;       // 32 bytes
constexpr uint64_t ENTRY_OFF_MODE = 62;         // 4 bytes, permission bits; path check above
constexpr uint64_t ENTRY_OFF_MTIME = 66;        // 8 bytes, signed seconds since 1970 UTC
constexpr uint64_t ENTRY_OFF_BLOB_CRC16 = 74;   // 2 bytes
constexpr uint64_t ENTRY_OFF_HEADER_CRC32 = 76; // 4 bytes, CRC-32 of bytes 0..75
constexpr uint64_t ENTRY_CRC_COVERED = 76;

} // namespace varnu
