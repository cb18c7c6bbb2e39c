// An archive reader of the tests' own, written from the README's layout table and sharing no
// code with the program: the offsets below are the table's, the CRC-32 is computed bit by bit.
// End-to-end tests read what the binary wrote through it and compare field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnu::test {

// The archive header, by offset.
constexpr size_t AT_MAGIC = 0;            // "VARN"
constexpr size_t AT_VERSION = 4;          // 5
constexpr size_t AT_ENTRY_COUNT = 6;      // 32-bit entry count
constexpr size_t AT_HEADER_RESERVED = 10; // six zero bytes
constexpr size_t ARCHIVE_HEADER_BYTES = 16;

// The entry header, by offset.
constexpr size_t AT_PATH_LENGTH = 0;   // 16-bit
constexpr size_t AT_LEVEL = 2;         // 8-bit
constexpr size_t AT_BCH_ID_LOW = 3;    // 8-bit
constexpr size_t AT_FLAGS = 4;         // 8-bit: 0x02 directory, 0x04 BCH, 0x08 path check
constexpr size_t AT_BCH_ID_HIGH = 5;   // 8-bit
constexpr size_t AT_ORIGINAL_SIZE = 6; // 64-bit
constexpr size_t AT_STORED_SIZE = 14;  // 64-bit
constexpr size_t AT_BLOB_SIZE = 22;    // 64-bit
constexpr size_t AT_SHA256 = 30;       // 32 bytes
constexpr size_t AT_MODE = 62;         // 32-bit: permission bits; path check in 16..31
constexpr size_t AT_MTIME = 66;        // signed 64-bit
constexpr size_t AT_BLOB_CRC16 = 74;   // 16-bit
constexpr size_t AT_HEADER_CRC32 = 76; // 32-bit, of bytes 0..75
constexpr size_t ENTRY_HEADER_BYTES = 80;

// One entry as the layout table describes it.
struct LayoutEntry {
    size_t offset = 0; // of its header in the archive
    uint8_t level = 0;
    uint8_t flags = 0;   // without the path-check bit, which path_check_ok stands for
    uint16_t bch_id = 0; // low + 256 * high
    uint64_t original_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    std::vector<uint8_t> sha256;
    uint32_t mode = 0; // bits 0..15 (the check's bits apart)
    int64_t mtime = 0;
    uint16_t blob_crc16 = 0;
    bool header_crc_ok = false;
    bool path_check_ok = false; // flag 0x08 set and bits 16..31 of the mode the CRC16 of the path
    std::string path;
    std::vector<uint8_t> stored;
};

struct LayoutArchive {
    std::string error; // empty when the whole archive followed the layout
    uint8_t version = 0;
    uint32_t entry_count = 0;
    std::vector<LayoutEntry> entries;
};

// CRC-16/CCITT-FALSE bit by bit: generator 0x11021, register 0xFFFF at the start.
inline uint16_t layout_crc16(const std::string& bytes) {
    uint32_t reg = 0xFFFF;
    for (unsigned char c : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = ((c >> bit) & 1u) ^ (reg >> 15);
            reg = ((reg << 1) & 0xFFFF) ^ (in != 0 ? 0x1021 : 0);
        }
    }
    return static_cast<uint16_t>(reg);
}

inline uint64_t layout_le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// CRC-32 of zip and lzip (reflected 0xEDB88320), one bit at a time.
inline uint32_t layout_crc32(const uint8_t* p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r ^ 0xFFFFFFFFu;
}

// CRC-16/CCITT-FALSE (0x1021, initial 0xFFFF, no reflection), one bit at a time.
inline uint16_t layout_crc16(const uint8_t* p, size_t n) {
    uint32_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= static_cast<uint32_t>(p[i]) << 8;
        for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
        r &= 0xFFFF;
    }
    return static_cast<uint16_t>(r);
}

// Walks bytes by the layout: header, entries up to the end marker, nothing after it.
inline LayoutArchive read_layout(const std::vector<uint8_t>& b) {
    LayoutArchive a;
    if (b.size() < ARCHIVE_HEADER_BYTES || std::string(b.begin(), b.begin() + 4) != "VARN") {
        a.error = "no archive header";
        return a;
    }
    a.version = b[AT_VERSION];
    a.entry_count = static_cast<uint32_t>(layout_le(b, AT_ENTRY_COUNT, 4));
    size_t at = ARCHIVE_HEADER_BYTES;
    for (;;) {
        if (b.size() - at < 2) {
            a.error = "no end marker";
            return a;
        }
        uint64_t path_length = layout_le(b, at + AT_PATH_LENGTH, 2);
        if (path_length == 0) {
            if (at + 2 != b.size()) a.error = "bytes after the end marker";
            return a;
        }
        if (b.size() - at < ENTRY_HEADER_BYTES + path_length) {
            a.error = "truncated entry header";
            return a;
        }
        LayoutEntry e;
        e.offset = at;
        e.level = b[at + AT_LEVEL];
        e.flags = b[at + AT_FLAGS];
        e.bch_id = static_cast<uint16_t>(b[at + AT_BCH_ID_LOW] + 256 * b[at + AT_BCH_ID_HIGH]);
        e.original_size = layout_le(b, at + AT_ORIGINAL_SIZE, 8);
        e.stored_size = layout_le(b, at + AT_STORED_SIZE, 8);
        e.blob_size = layout_le(b, at + AT_BLOB_SIZE, 8);
        e.sha256.assign(b.begin() + at + AT_SHA256, b.begin() + at + AT_SHA256 + 32);
        e.mode = static_cast<uint32_t>(layout_le(b, at + AT_MODE, 4));
        e.mtime = static_cast<int64_t>(layout_le(b, at + AT_MTIME, 8));
        e.blob_crc16 = static_cast<uint16_t>(layout_le(b, at + AT_BLOB_CRC16, 2));
        e.header_crc_ok =
            layout_crc32(b.data() + at, AT_HEADER_CRC32) == layout_le(b, at + AT_HEADER_CRC32, 4);
        size_t path_at = at + ENTRY_HEADER_BYTES;
        e.path.assign(b.begin() + path_at, b.begin() + path_at + path_length);
        const uint32_t raw_mode = e.mode;
        e.path_check_ok = (e.flags & 0x08) != 0 && (raw_mode >> 16) == layout_crc16(e.path);
        e.flags = static_cast<uint8_t>(e.flags & ~0x08);
        e.mode = raw_mode & 0xFFFF;
        size_t stored_at = path_at + path_length;
        if (e.stored_size > b.size() - stored_at) {
            a.error = "truncated stored bytes of " + e.path;
            return a;
        }
        e.stored.assign(b.begin() + stored_at, b.begin() + stored_at + e.stored_size);
        at = stored_at + e.stored_size;
        a.entries.push_back(std::move(e));
    }
}

// A solid group's index entry content, by the README's table: the header, then one record per
// member (path length, mode, mtime, size, SHA-256, path).
constexpr size_t AT_GROUP_VERSION = 8;      // after the 8-byte magic "VARNGIDX"
constexpr size_t AT_GROUP_NUMBER = 12;      // 32-bit
constexpr size_t AT_GROUP_COUNT = 16;       // 32-bit
constexpr size_t AT_GROUP_DATA_SIZE = 20;   // 64-bit
constexpr size_t AT_GROUP_DATA_SHA256 = 28; // 32 bytes
constexpr size_t GROUP_HEADER_BYTES = 60;
constexpr size_t MEMBER_RECORD_BYTES = 54; // 0 path length, 2 mode, 6 mtime, 14 size, 22 SHA-256

struct LayoutMember {
    std::string path;
    uint32_t mode = 0; // bits 0..15 (the check's bits apart)
    int64_t mtime = 0;
    uint64_t size = 0;
    std::vector<uint8_t> sha256;
    bool path_check_ok = false; // bits 16..31 of the mode the CRC16 of the path
    uint64_t offset = 0;        // where its content starts in the data entry's content
};

struct LayoutGroupIndex {
    std::string error; // empty when the content followed the table
    uint32_t number = 0;
    uint64_t data_size = 0;
    std::vector<uint8_t> data_sha256;
    std::vector<LayoutMember> members;
};

inline LayoutGroupIndex read_layout_group_index(const std::vector<uint8_t>& b) {
    LayoutGroupIndex g;
    if (b.size() < GROUP_HEADER_BYTES || std::string(b.begin(), b.begin() + 8) != "VARNGIDX" ||
        b[AT_GROUP_VERSION] != 1) {
        g.error = "no group index header";
        return g;
    }
    g.number = static_cast<uint32_t>(layout_le(b, AT_GROUP_NUMBER, 4));
    const uint64_t count = layout_le(b, AT_GROUP_COUNT, 4);
    g.data_size = layout_le(b, AT_GROUP_DATA_SIZE, 8);
    g.data_sha256.assign(b.begin() + AT_GROUP_DATA_SHA256, b.begin() + AT_GROUP_DATA_SHA256 + 32);
    size_t at = GROUP_HEADER_BYTES;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (b.size() - at < MEMBER_RECORD_BYTES) {
            g.error = "truncated member record";
            return g;
        }
        LayoutMember m;
        const size_t length = static_cast<size_t>(layout_le(b, at, 2));
        const uint32_t raw_mode = static_cast<uint32_t>(layout_le(b, at + 2, 4));
        m.mtime = static_cast<int64_t>(layout_le(b, at + 6, 8));
        m.size = layout_le(b, at + 14, 8);
        m.sha256.assign(b.begin() + at + 22, b.begin() + at + 54);
        if (b.size() - at - MEMBER_RECORD_BYTES < length) {
            g.error = "truncated member path";
            return g;
        }
        m.path.assign(b.begin() + at + MEMBER_RECORD_BYTES,
                      b.begin() + at + MEMBER_RECORD_BYTES + length);
        m.mode = raw_mode & 0xFFFF;
        m.path_check_ok = (raw_mode >> 16) == layout_crc16(m.path);
        m.offset = offset;
        offset += m.size;
        g.members.push_back(m);
        at += MEMBER_RECORD_BYTES + length;
    }
    if (at != b.size()) g.error = "bytes after the last member";
    if (offset != g.data_size) g.error = "member sizes do not add up";
    return g;
}

// The index content the table gives for these fields (the mode's bits 16..31 as given).
inline std::vector<uint8_t> layout_group_index_bytes(uint32_t number, uint64_t data_size,
                                                     const std::vector<uint8_t>& data_sha256,
                                                     const std::vector<LayoutMember>& members) {
    std::vector<uint8_t> b = {'V', 'A', 'R', 'N', 'G', 'I', 'D', 'X', 1, 0, 0, 0};
    auto put = [&b](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(number, 4);
    put(members.size(), 4);
    put(data_size, 8);
    b.insert(b.end(), data_sha256.begin(), data_sha256.end());
    for (const LayoutMember& m : members) {
        put(m.path.size(), 2);
        put(m.mode, 4);
        put(static_cast<uint64_t>(m.mtime), 8);
        put(m.size, 8);
        b.insert(b.end(), m.sha256.begin(), m.sha256.end());
        b.insert(b.end(), m.path.begin(), m.path.end());
    }
    return b;
}

} // namespace varnu::test
