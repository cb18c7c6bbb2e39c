// Mending entry headers by their CRC-32, judging whether a header's fields hang together, and
// the walk of an archive's entries under its two policies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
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
    raw.original_size = raw.blob_size = raw.stored_size = 100;
    const EntryInfo coded = bch_file("a.txt", 5000, 41);
    struct Case {
        const char* name;
        EntryInfo entry;
        bool consistent;
    };
    auto with = [](EntryInfo e, auto change) {
        change(e);
        return e;
    };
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
        // A link or a solid group's entry is a file of one more kind, as -c writes them.
        {"symbolic link", with(coded, [](EntryInfo& e) { e.flags |= 0x10; }), true},
        {"hard link", with(raw, [](EntryInfo& e) { e.flags |= 0x20; }), true},
        {"group index", with(coded, [](EntryInfo& e) { e.flags |= 0x40; }), true},
        {"group data", with(raw, [](EntryInfo& e) { e.flags |= 0x80; }), true},
        {"two kinds", with(coded, [](EntryInfo& e) { e.flags |= 0x10 | 0x40; }), false},
        {"both links", with(raw, [](EntryInfo& e) { e.flags |= 0x10 | 0x20; }), false},
        {"directory as a link", with(dir, [](EntryInfo& e) { e.flags |= 0x10; }), false},
        {"directory as group data", with(dir, [](EntryInfo& e) { e.flags |= 0x80; }), false},
        {"level above 9", with(coded, [](EntryInfo& e) { e.level = 10; }), false},
        {"unsafe path", with(raw, [](EntryInfo& e) { e.path.insert(0, "../"); }), false},
        {"empty path", with(raw, [](EntryInfo& e) { e.path.clear(); }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.consistent, entry_fields_consistent(c.entry)) << c.name;
    }
}

// The walk's fixture: three raw files "a", "bb" and "ccc" of 10, 20 and 30 stored bytes, so
// that by the layout their headers stand at 16, 107 and 209, the end marker at 322, and the
// archive has 324 bytes.
std::vector<uint8_t> three_files() {
    test::ScratchDir dir;
    const std::string path = dir.at("w.varnu");
    {
        File out = file_open(path.c_str(), "wb");
        EXPECT_EQ(0, write_archive_header(out.get(), 3, ARCHIVE_VERSION));
        const char* names[] = {"a", "bb", "ccc"};
        for (int i = 0; i < 3; ++i) {
            EntryInfo e;
            e.path = names[i];
            e.original_size = e.blob_size = e.stored_size = 10 * (i + 1);
            e.mode = 0644;
            EXPECT_EQ(0, write_entry_header(out.get(), e));
            const std::vector<uint8_t> stored(e.stored_size, static_cast<uint8_t>('A' + i));
            EXPECT_EQ(stored.size(), file_write(out.get(), stored.data(), stored.size()));
        }
        const uint8_t end[2] = {0, 0};
        EXPECT_EQ(2u, file_write(out.get(), end, 2));
    }
    return test::read_bytes(path);
}

// The steps of a walk in short: E<offset> (m<bits> when mended, c<present> when cut short),
// S<offset>+<length>, T<offset>+<length>, N<offset>, and "end<offset>" when the end marker was
// reached.
std::string walk_text(ArchiveWalker& walker) {
    std::string text;
    SalvageStep step;
    while (archive_walk_next(walker, step)) {
        if (!text.empty()) text += " ";
        const std::string at = std::to_string(step.offset);
        const std::string length = std::to_string(step.length);
        switch (step.kind) {
        case SalvageKind::Entry:
            text += "E" + at;
            if (step.mended_bits > 0) text += "m" + std::to_string(step.mended_bits);
            if (step.data_present < step.entry.stored_size)
                text += "c" + std::to_string(step.data_present);
            break;
        case SalvageKind::Skipped:
            text += "S" + at + "+" + length;
            break;
        case SalvageKind::TrailingBytes:
            text += "T" + at + "+" + length;
            break;
        case SalvageKind::NoEndMarker:
            text += "N" + at;
            break;
        }
    }
    if (walker.end_marker != WALK_SIZE_UNKNOWN) {
        text += text.empty() ? "" : " ";
        text += "end" + std::to_string(walker.end_marker);
    }
    return text;
}

// One damaged copy of the fixture, walked strictly (from a file and from a pipe) and by the
// salvage policy: the steps each takes, from the layout above.
TEST(ArchiveWalk, StrictStopsWhereSalvageWalksOn) {
    const std::vector<uint8_t> clean = three_files();
    ASSERT_EQ(324u, clean.size());
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        const char* strict;
        const char* piped; // null: as strict (a pipe's size is not known: no lengths)
        const char* salvage;
    };
    const Case cases[] = {
        {"clean", [](std::vector<uint8_t>&) {}, "E16 E107 E209 end322", nullptr,
         "E16 E107 E209 end322"},
        {"one bit in the second header", [](std::vector<uint8_t>& b) { b[107 + 7] ^= 0x10; },
         "E16 S107+217", "E16 S107+0", "E16 E107m1 E209 end322"},
        {"two bits in the second header",
         [](std::vector<uint8_t>& b) {
             b[107 + 30] ^= 0x01;
             b[107 + 77] ^= 0x80;
         },
         "E16 S107+217", "E16 S107+0", "E16 E107m2 E209 end322"},
        {"a zeroed run across the second header",
         [](std::vector<uint8_t>& b) { std::fill(b.begin() + 100, b.begin() + 150, 0); },
         "E16 T109+215 end107", "E16 end107", "E16 S107+102 E209 end322"},
        {"a path length that reads as the end marker", [](std::vector<uint8_t>& b) { b[107] = 0; },
         "E16 T109+215 end107", "E16 end107", "E16 E107m1 E209 end322"},
        {"cut inside the last entry", [](std::vector<uint8_t>& b) { b.resize(300); },
         "E16 E107 E209c8", "E16 E107 E209 N322", "E16 E107 E209c8"},
        {"cut inside the second entry's stored bytes",
         [](std::vector<uint8_t>& b) { b.resize(200); }, "E16 E107c11", "E16 E107 N209",
         "E16 E107c11"},
        {"trailing bytes",
         [](std::vector<uint8_t>& b) {
             b.insert(b.end(), {'j', 'u', 'n', 'k', '!'});
         },
         "E16 E107 E209 T324+5 end322", "E16 E107 E209 end322", "E16 E107 E209 T324+5 end322"},
        {"no end marker", [](std::vector<uint8_t>& b) { b.resize(322); }, "E16 E107 E209 S322+0",
         nullptr, "E16 E107 E209 N322"},
    };
    const HeaderMender mender = header_mender_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        std::vector<uint8_t> bytes = clean;
        c.damage(bytes);
        const std::string path = dir.at("w.varnu");
        test::write_file(path, bytes);
        File file = file_open(path.c_str(), "rb");
        ArchiveWalker walker;
        uint8_t head[ARCHIVE_HEADER_SIZE];
        ASSERT_EQ(sizeof head, file_read(file.get(), head, sizeof head));
        archive_walk_strict(walker, file.get(), bytes.size(), V5_FORMAT, ARCHIVE_HEADER_SIZE);
        EXPECT_EQ(c.strict, walk_text(walker));

        std::FILE* pipe = popen(("cat " + path).c_str(), "r");
        ASSERT_NE(nullptr, pipe);
        ASSERT_EQ(sizeof head, file_read(pipe, head, sizeof head));
        archive_walk_strict(walker, pipe, WALK_SIZE_UNKNOWN, V5_FORMAT, ARCHIVE_HEADER_SIZE);
        EXPECT_EQ(c.piped != nullptr ? c.piped : c.strict, walk_text(walker));
        pclose(pipe);

        SalvageWalk walk;
        ASSERT_EQ(0, archive_walk_salvage(walker, file.get(), bytes.size(), mender, walk));
        EXPECT_EQ(c.salvage, walk_text(walker));
    }
}

// The stored bytes of an entry are read through the walk at its offsets, also from a pipe,
// where the next step goes on from the entry's end without reading them again.
TEST(ArchiveWalk, ReadsStoredBytesThroughTheWalk) {
    test::ScratchDir dir;
    const std::string path = dir.at("w.varnu");
    test::write_file(path, three_files());
    std::FILE* pipe = popen(("cat " + path).c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    uint8_t head[ARCHIVE_HEADER_SIZE];
    ASSERT_EQ(sizeof head, file_read(pipe, head, sizeof head));
    ArchiveWalker walker;
    archive_walk_strict(walker, pipe, WALK_SIZE_UNKNOWN, V5_FORMAT, ARCHIVE_HEADER_SIZE);
    std::string seen;
    SalvageStep step;
    while (archive_walk_next(walker, step)) {
        ASSERT_EQ(SalvageKind::Entry, step.kind);
        if (step.entry.path == "a") continue; // skipped: the walk reads past it
        std::string stored(step.entry.stored_size, '\0');
        ASSERT_TRUE(walk_read_at(walker.in, step.data_offset, stored.data(), stored.size()));
        seen += step.entry.path + "=" + stored + " ";
    }
    pclose(pipe);
    EXPECT_EQ("bb=" + std::string(20, 'B') + " ccc=" + std::string(30, 'C') + " ", seen);
    EXPECT_EQ(322u, walker.end_marker);
}

} // namespace
} // namespace varnu
