// Mending entry headers by their CRC-32 and judging whether a header's fields hang together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_salvage.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu {
namespace {

// The 80 header bytes of a file entry, as write_entry_header makes them.
std::vector<uint8_t> header_bytes(const EntryInfo& e) {
    // The entry goes through a real file, since write_entry_header needs a stream.
    test::ScratchDir dir;
    std::string path = dir.at("h");
    {
        // The inner scope closes the file before it is read back, so buffered bytes have reached
        // it by then.
        File out = file_open(path.c_str(), "wb");
        EXPECT_EQ(0, write_entry_header(out.get(), e));
    }
    std::vector<uint8_t> bytes = test::read_bytes(path);
    // Cuts off the path that the writer puts after the fixed header.
    bytes.resize(ENTRY_HEADER_SIZE);
    return bytes;
}

// Builds a coded file whose fields agree with each other. The id must be in the catalogue, because
// the code found for it is dereferenced to work out stored_size.
EntryInfo bch_file(const char* path, uint64_t blob, int id) {
    EntryInfo e;
    e.path = path;
    e.level = 6;
    e.flags = ENTRY_FLAG_BCH;
    // The id is split over two bytes: 41 gives low 41 and high 0, and 257 would give 1 and 1.
    e.bch_id_low = static_cast<uint8_t>(id & 0xFF);
    e.bch_id_high = static_cast<uint8_t>(id >> 8);
    e.original_size = 3 * blob;
    e.blob_size = blob;
    e.stored_size = bch_encoded_size(blob, *bch_find_by_id(static_cast<uint32_t>(id)));
    e.mode = 0644;
    e.mtime = 1700000000;
    e.blob_crc16 = 0xBEEF;
    for (int i = 0; i < 32; ++i) e.content_sha256[i] = static_cast<uint8_t>(i * 7);
    return e;
}

// Bits count from the lowest bit of byte 0, so bit 13 is mask 0x20 in byte 1. Flipping the same
// bit twice restores it, so callers pass different positions.
void flip(std::vector<uint8_t>& bytes, int bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

// Every change of one or two bits anywhere in the 80 bytes has its own CRC-32 syndrome, so a
// mend never has two answers.
TEST(HeaderMend, OneAndTwoBitSyndromesAreAllDistinct) {
    const HeaderMender m = header_mender_new();
    std::vector<uint32_t> all;
    for (int a = 0; a < m.bits; ++a) {
        all.push_back(m.syndrome[a]);
        for (int b = a + 1; b < m.bits; ++b) {
            // CRC-32 is linear over XOR, so the syndrome of two flips is the XOR of their single
            // syndromes. For 640 bits the list gets 640 + 204480 = 205120 values.
            all.push_back(m.syndrome[a] ^ m.syndrome[b]);
        }
    }
    // Sorting puts equal values side by side for adjacent_find and would bring a zero syndrome to
    // the front.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    EXPECT_NE(0u, all.front()) << "no change looks like none";
}

TEST(HeaderMend, RestoresOneOrTwoFlippedBitsAndRefusesThree) {
    const HeaderMender m = header_mender_new();
    const std::vector<uint8_t> clean = header_bytes(bch_file("docs/a.txt", 5000, 41));
    std::vector<uint8_t> bytes = clean;
    // An intact header returns 0 and is left as it was. Otherwise the result is the number of bits
    // put right.
    EXPECT_EQ(0, header_mend(m, bytes.data()));
    EXPECT_EQ(clean, bytes);
    for (int a = 0; a < m.bits; ++a) {
        bytes = clean;
        flip(bytes, a);
        ASSERT_EQ(1, header_mend(m, bytes.data())) << "bit " << a;
        ASSERT_EQ(clean, bytes) << "bit " << a;
    }
    // Pairs from a fixed stride over the whole header, CRC field included.
    for (int a = 0; a < m.bits; a += 7) {
        for (int b = a + 1; b < m.bits; b += 13) {
            bytes = clean;
            flip(bytes, a);
            flip(bytes, b);
            ASSERT_EQ(2, header_mend(m, bytes.data())) << a << " " << b;
            ASSERT_EQ(clean, bytes) << a << " " << b;
        }
    }
    // Three flips either have no mend (bytes unchanged) or end in a CRC-valid header that is
    // not the original: the field checks and the walk's next-header test are what catch those.
    int refused = 0;
    // The three positions always differ, and the highest, 59 + 300 = 359, is still inside the 640
    // bits.
    for (int a = 0; a < 60; ++a) {
        bytes = clean;
        flip(bytes, a);
        flip(bytes, a + 100);
        flip(bytes, a + 300);
        // The damaged bytes are kept to show that a refusal writes nothing.
        std::vector<uint8_t> before = bytes;
        int r = header_mend(m, bytes.data());
        if (r < 0) {
            ++refused;
            EXPECT_EQ(before, bytes);
        } else {
            // A mend changes at most two bits, so it cannot undo three different flips.
            EXPECT_NE(clean, bytes);
            EXPECT_TRUE(entry_header_crc_ok(bytes.data()));
        }
    }
    // A few triples may share a syndrome with one or two flips, so the test asks for more than 50
    // refusals out of 60 instead of all of them.
    EXPECT_GT(refused, 50);
}

TEST(HeaderFields, ConsistentOnlyAsTheWritersMakeThem) {
    EntryInfo dir;
    dir.path = "d/";
    dir.flags = ENTRY_FLAG_DIRECTORY;
    EntryInfo raw;
    raw.path = "r.bin";
    // Without a code, the content, the blob and the stored bytes must all have the same size.
    raw.original_size = raw.blob_size = raw.stored_size = 100;
    const EntryInfo coded = bch_file("a.txt", 5000, 41);
    struct Case {
        const char* name;
        EntryInfo entry;
        bool consistent;
    };
    // Takes the entry by value, so each change is made to a copy and the base entries stay
    // consistent for the other cases.
    auto with = [](EntryInfo e, auto change) {
        change(e);
        return e;
    };
    // Each refused case makes one change to a consistent entry, so a failure points to one rule.
    // Some are stricter than read_entry_header, which ignores flag 0x01 and accepts a directory
    // with sizes.
    const Case cases[] = {
        {"directory", dir, true},
        {"raw file", raw, true},
        {"coded file", coded, true},
        {"directory with a size", with(dir, [](EntryInfo& e) { e.stored_size = 1; }), false},
        {"directory path without slash", with(dir, [](EntryInfo& e) { e.path.pop_back(); }), false},
        {"directory with a code", with(dir, [](EntryInfo& e) { e.flags |= ENTRY_FLAG_BCH; }),
         false},
        {"file path with slash", with(raw, [](EntryInfo& e) { e.path.back() = '/'; }), false},
        {"raw blob not the content", with(raw, [](EntryInfo& e) { e.original_size = 99; }), false},
        {"stored size not the blob", with(raw, [](EntryInfo& e) { e.stored_size = 101; }), false},
        {"stored size not the codewords", with(coded, [](EntryInfo& e) { e.stored_size += 1; }),
         false},
        {"unknown code", with(coded, [](EntryInfo& e) { e.bch_id_low = 83; }), false},
        {"unknown flag", with(raw, [](EntryInfo& e) { e.flags = 0x01; }), false},
        {"level above 9", with(coded, [](EntryInfo& e) { e.level = 10; }), false},
        {"unsafe path", with(raw, [](EntryInfo& e) { e.path.insert(0, "../"); }), false},
        {"empty path", with(raw, [](EntryInfo& e) { e.path.clear(); }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.consistent, entry_fields_consistent(c.entry)) << c.name;
    }
}

} // namespace
} // namespace varnu
