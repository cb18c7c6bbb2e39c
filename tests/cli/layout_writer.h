// The tests' own writer of the layout their reader (layout_reader.h) reads: it lays entries out
// by the README's table, computing each header's CRC-32 and, where asked, the path check bit by
// bit, so that a test can make archives the program refuses to write (two entries of one stored
// path, entries without the path check) from entries the program did write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/layout_reader.h"

namespace varnu::test {

inline void layout_put(std::vector<uint8_t>& b, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The bytes of one entry: its header (flags with 0x08 and the CRC16 of the path in bits 16..31
// of the mode when path_check_ok is set, else neither), its path and its stored bytes.
inline std::vector<uint8_t> layout_entry_bytes(const LayoutEntry& e) {
    std::vector<uint8_t> b(ENTRY_HEADER_BYTES, 0);
    layout_put(b, AT_PATH_LENGTH, e.path.size(), 2);
    b[AT_LEVEL] = e.level;
    b[AT_BCH_ID_LOW] = static_cast<uint8_t>(e.bch_id & 0xFF);
    b[AT_FLAGS] = static_cast<uint8_t>(e.path_check_ok ? e.flags | 0x08 : e.flags & ~0x08);
    b[AT_BCH_ID_HIGH] = static_cast<uint8_t>(e.bch_id >> 8);
    layout_put(b, AT_ORIGINAL_SIZE, e.original_size, 8);
    layout_put(b, AT_STORED_SIZE, e.stored_size, 8);
    layout_put(b, AT_BLOB_SIZE, e.blob_size, 8);
    for (size_t i = 0; i < 32 && i < e.sha256.size(); ++i) b[AT_SHA256 + i] = e.sha256[i];
    const uint32_t check = e.path_check_ok ? uint32_t{layout_crc16(e.path)} << 16 : 0;
    layout_put(b, AT_MODE, (e.mode & 0xFFFF) | check, 4);
    layout_put(b, AT_MTIME, static_cast<uint64_t>(e.mtime), 8);
    layout_put(b, AT_BLOB_CRC16, e.blob_crc16, 2);
    layout_put(b, AT_HEADER_CRC32, layout_crc32(b.data(), AT_HEADER_CRC32), 4);
    b.insert(b.end(), e.path.begin(), e.path.end());
    b.insert(b.end(), e.stored.begin(), e.stored.end());
    return b;
}

// The archive header (version 5, the count of entries given), the entries in their order, the
// end marker.
inline std::vector<uint8_t> write_layout(const std::vector<LayoutEntry>& entries) {
    std::vector<uint8_t> b(ARCHIVE_HEADER_BYTES, 0);
    b[AT_MAGIC] = 'V';
    b[AT_MAGIC + 1] = 'A';
    b[AT_MAGIC + 2] = 'R';
    b[AT_MAGIC + 3] = 'N';
    b[AT_VERSION] = 5;
    layout_put(b, AT_ENTRY_COUNT, entries.size(), 4);
    for (const LayoutEntry& e : entries) {
        const std::vector<uint8_t> bytes = layout_entry_bytes(e);
        b.insert(b.end(), bytes.begin(), bytes.end());
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

} // namespace varnu::test
