// Fixtures of the repair tests: entries encoded in-process with encode_entry (a pinned code when
// asked), bit errors placed at chosen or seeded positions of one codeword, and small v5 archives
// written with the archive writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/entry.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu::test {

inline const BchPoly* code_for(int m, int t) {
    int column = bch_t_column(t);
    if (m < 7 || m > 22 || column < 0) return nullptr;
    return bch_find_by_id(BCH_ID_GRID[m - 7][column]);
}

// A clock that reads 0, 1, 2, ... seconds: a repair that starts at reading r0 with a budget
// of B seconds sees its deadline pass at the first reading after r0 + B, on any machine.
struct StepClock {
    double last = -1;
    Clock clock() {
        return Clock{[this] { return last += 1; }};
    }
};

// One encoded entry: its content and the header fields encode_entry gives.
struct EntryFixture {
    std::vector<uint8_t> content;
    std::vector<uint8_t> stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0;
    int code_used = 0;
    int level = 0;
    uint8_t sha256[32] = {};
    uint16_t crc16 = 0;
    const BchPoly* code = nullptr;
};

// Encodes content at level with the pinned code (null: no BCH).
inline EntryFixture make_entry(const std::vector<uint8_t>& content, int level,
                               const BchPoly* code) {
    EntryFixture f;
    f.content = content;
    EccChoice ecc;
    ecc.t = code != nullptr ? code->t : 0;
    ecc.pinned = code;
    ByteBuffer stored;
    EXPECT_EQ(0, encode_entry(content.data(), content.size(), level, ecc, stored, f.blob_len,
                              f.code_id, f.code_used, f.level, f.sha256, &f.crc16));
    f.stored.assign(stored.data, stored.data + stored.length);
    f.code = code;
    return f;
}

// Byte offset of codeword `block` in the stored bytes, its size and its data bytes.
struct CodewordSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t data_len = 0;
    uint64_t bits = 0; // code bits T = 8 d + p
};

inline CodewordSpan codeword_span(const EntryFixture& f, uint64_t block) {
    uint64_t k = bch_data_bytes(*f.code);
    uint64_t np = bch_parity_bytes(*f.code);
    CodewordSpan s;
    s.offset = block * (k + np);
    s.data_len = f.blob_len == 0 ? 0 : std::min(k, f.blob_len - block * k);
    s.size = s.data_len + np;
    s.bits = 8 * s.data_len + f.code->parity_bits;
    return s;
}

inline void flip_codeword_bits(EntryFixture& f, uint64_t block,
                               const std::vector<uint64_t>& positions) {
    CodewordSpan s = codeword_span(f, block);
    for (uint64_t p : positions) {
        ASSERT_LT(p, s.bits);
        bch_flip_bit(f.stored.data() + s.offset, p);
    }
}

// True when standard decoding rejects codeword `block` as it stands.
inline bool codeword_fails(const EntryFixture& f, uint64_t block) {
    CodewordSpan s = codeword_span(f, block);
    std::vector<uint8_t> out(std::max<uint64_t>(s.data_len, 1));
    return bch_decode_codeword(f.stored.data() + s.offset, s.size, s.data_len, f.code, out.data(),
                               nullptr) != 0;
}

// `count` distinct positions below `bits` from a splitmix stream of seed, the given ones first.
inline std::vector<uint64_t> seeded_positions(uint64_t seed, int count, uint64_t bits,
                                              std::vector<uint64_t> first = {}) {
    std::vector<uint64_t> out = std::move(first);
    uint64_t x = seed;
    while (static_cast<int>(out.size()) < count) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        uint64_t p = z % bits;
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

// Puts `count` errors into codeword `block` (the `first` positions among them), trying seeds
// from `seed` on until standard decoding rejects the word; returns the seed used.
inline uint64_t damage_beyond_t(EntryFixture& f, uint64_t block, int count, uint64_t seed,
                                std::vector<uint64_t> first = {}) {
    CodewordSpan s = codeword_span(f, block);
    std::vector<uint8_t> clean(f.stored.begin() + s.offset, f.stored.begin() + s.offset + s.size);
    for (uint64_t attempt = seed; attempt < seed + 100; ++attempt) {
        std::copy(clean.begin(), clean.end(), f.stored.begin() + s.offset);
        flip_codeword_bits(f, block, seeded_positions(attempt, count, s.bits, first));
        if (codeword_fails(f, block)) return attempt;
    }
    ADD_FAILURE() << "no seed from " << seed << " defeats standard decoding";
    return seed;
}

// Puts `count` adjacent errors into codeword `block`, at the first position from `from` on (in
// steps of `step` bits) where standard decoding then accepts the word with other data bytes: a
// miscorrection. Prints and returns that position.
inline uint64_t miscorrect_adjacent(EntryFixture& f, uint64_t block, int count, uint64_t from,
                                    uint64_t step = 7) {
    CodewordSpan s = codeword_span(f, block);
    uint8_t* cw = f.stored.data() + s.offset;
    std::vector<uint8_t> data(cw, cw + s.data_len);
    std::vector<uint8_t> out(std::max<uint64_t>(s.data_len, 1));
    for (uint64_t p = from; p + count <= s.bits; p += step) {
        for (int i = 0; i < count; ++i) bch_flip_bit(cw, p + i);
        if (bch_decode_codeword(cw, s.size, s.data_len, f.code, out.data(), nullptr) == 0 &&
            std::memcmp(out.data(), data.data(), s.data_len) != 0) {
            std::printf("miscorrected: block %llu, bits %llu..%llu\n",
                        static_cast<unsigned long long>(block), static_cast<unsigned long long>(p),
                        static_cast<unsigned long long>(p + count - 1));
            return p;
        }
        for (int i = 0; i < count; ++i) bch_flip_bit(cw, p + i);
    }
    ADD_FAILURE() << "no miscorrecting position from " << from << " in block " << block;
    return from;
}

// Puts `count` seeded errors, none below bit `lowest`, into codeword `block`, from the first
// seed from `seed` on with which standard decoding then accepts the word with other data bytes;
// prints and returns that seed.
inline uint64_t miscorrect_seeded(EntryFixture& f, uint64_t block, int count, uint64_t seed,
                                  uint64_t lowest) {
    CodewordSpan s = codeword_span(f, block);
    uint8_t* cw = f.stored.data() + s.offset;
    std::vector<uint8_t> clean(cw, cw + s.size);
    std::vector<uint8_t> out(std::max<uint64_t>(s.data_len, 1));
    for (uint64_t attempt = seed; attempt < seed + 100000; ++attempt) {
        std::vector<uint64_t> at = seeded_positions(attempt, count, s.bits);
        if (*std::min_element(at.begin(), at.end()) < lowest) continue;
        std::copy(clean.begin(), clean.end(), cw);
        for (uint64_t p : at) bch_flip_bit(cw, p);
        if (bch_decode_codeword(cw, s.size, s.data_len, f.code, out.data(), nullptr) == 0 &&
            std::memcmp(out.data(), clean.data(), s.data_len) != 0) {
            std::printf("miscorrected: block %llu, seed %llu\n",
                        static_cast<unsigned long long>(block),
                        static_cast<unsigned long long>(attempt));
            return attempt;
        }
    }
    std::copy(clean.begin(), clean.end(), cw);
    ADD_FAILURE() << "no seed from " << seed << " miscorrects block " << block;
    return seed;
}

// One entry of a test archive.
struct ArchiveItem {
    std::string path;
    bool directory = false;
    EntryFixture entry;
    uint32_t mode = 0644;
    uint64_t original_size_delta = 0; // added to the content length in the header
};

inline ArchiveItem file_item(std::string path, EntryFixture entry) {
    ArchiveItem item;
    item.path = std::move(path);
    item.entry = std::move(entry);
    return item;
}

inline ArchiveItem dir_item(std::string path, uint32_t mode = 0755) {
    ArchiveItem item;
    item.path = std::move(path);
    item.directory = true;
    item.mode = mode;
    item.entry.crc16 = 0xFFFF;
    return item;
}

// Writes a v5 archive of the items to path.
inline void write_test_archive(const std::string& path, const std::vector<ArchiveItem>& items) {
    File out = file_open(path.c_str(), "wb");
    ASSERT_TRUE(static_cast<bool>(out));
    ASSERT_EQ(
        0, write_archive_header(out.get(), static_cast<uint32_t>(items.size()), ARCHIVE_VERSION));
    for (const ArchiveItem& item : items) {
        EntryInfo info;
        info.path = item.path;
        info.mode = item.mode;
        info.mtime = 1700000000;
        info.blob_crc16 = item.entry.crc16;
        std::memcpy(info.content_sha256, item.entry.sha256, 32);
        if (item.directory) {
            info.flags = ENTRY_FLAG_DIRECTORY;
        } else {
            info.level = static_cast<uint8_t>(item.entry.level);
            info.flags = item.entry.code_used ? ENTRY_FLAG_BCH : 0;
            info.bch_id_low = static_cast<uint8_t>(item.entry.code_id & 0xFF);
            info.bch_id_high = static_cast<uint8_t>(item.entry.code_id >> 8);
            info.original_size = item.entry.content.size() + item.original_size_delta;
            info.stored_size = item.entry.stored.size();
            info.blob_size = item.entry.blob_len;
        }
        ASSERT_EQ(0, write_entry_header(out.get(), info));
        if (!item.entry.stored.empty()) {
            ASSERT_EQ(item.entry.stored.size(),
                      file_write(out.get(), item.entry.stored.data(), item.entry.stored.size()));
        }
    }
    ASSERT_EQ(END_MARKER_SIZE, file_write(out.get(), END_MARKER, END_MARKER_SIZE));
    ASSERT_EQ(0, out.close());
}

} // namespace varnu::test
