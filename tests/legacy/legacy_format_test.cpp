// Legacy container: the two header codecs (field round trip, every refusal rule, the CRC over
// bytes 0..77) and the scanner with each of its messages, on small archives built in memory.
#include "legacy_fixture.h"
#include "support/stored_paths.h"

#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "legacy/legacy_format.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace varnu {
namespace {

using test::legacy_fixture_build;
using test::LegacyFixtureEntry;

// Gives each multi-byte field its own byte pattern, so a swapped field or a wrong byte order shows
// up in the round trip. The sizes match no stored data, which is fine as long as only the header
// codec reads the entry.
LegacyEntryInfo sample_entry(const std::string& path) {
    LegacyEntryInfo e;
    e.path = path;
    e.level = 6;
    e.legacy = LegacyFields{.rs_level = 2, .reserved = 0xA5};
    // 0x04 is the BCH flag, needed because an id other than 0 is refused without it. 0x80 is a bit
    // the reader has to accept and hand back unchanged.
    e.flags = 0x04 | 0x80;
    e.original_size = 0x0102030405060708ull;
    e.stored_size = 0x1112131415161718ull;
    e.blob_size = 0x2122232425262728ull;
    for (int i = 0; i < 32; ++i) e.content_sha256[i] = static_cast<uint8_t>(i * 7);
    e.mode = 0755;
    // A time before 1970 checks that the sign survives the trip.
    e.mtime = -12345;
    entry_set_bch_id(e, 5);
    e.blob_crc16 = 0xBEEF;
    return e;
}

// The header bytes of one entry (82 + path), through the writer.
std::vector<uint8_t> header_bytes(const LegacyEntryInfo& e) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(write_legacy_entry_header(f, e), 0);
    // The stream stands just after the header, so its position is the header's length.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// Reads one entry header from bytes: the reader's result and the position it left.
int read_header(const std::vector<uint8_t>& bytes, LegacyEntryInfo& out, long* position = nullptr) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    const int result = read_legacy_entry_header(f, out);
    // Taken before the file is closed. After a good read this is where the stored bytes start.
    if (position != nullptr) *position = std::ftell(f);
    std::fclose(f);
    return result;
}

// Recomputes the CRC-32 over bytes 0..77 into bytes 78..81. Call it after the last change to a
// covered byte; otherwise the CRC refuses the header before the field rule under test can decide.
void fix_crc(std::vector<uint8_t>& header) {
    put_le32(header.data() + 78, crc32(header.data(), 78));
}

// Checks a few raw offsets as well as the values read back, since a writer and a reader sharing
// one wrong layout would still agree with each other.
TEST(LegacyHeader, EntryRoundTripKeepsEveryField) {
    const LegacyEntryInfo e = sample_entry("dir/file.txt");
    std::vector<uint8_t> bytes = header_bytes(e);
    ASSERT_EQ(bytes.size(), 82u + e.path.size());
    EXPECT_EQ(get_le16(bytes.data() + 74), 5);
    EXPECT_EQ(get_le16(bytes.data() + 76), 0xBEEF);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(bytes[5], 0xA5);
    // Shows that the reader stops after the path: the path has 12 characters, so the position must
    // be 94 although the file holds 95 bytes.
    bytes.push_back(0x99); // first stored byte
    LegacyEntryInfo r;
    long pos = 0;
    ASSERT_EQ(read_header(bytes, r, &pos), 0);
    EXPECT_EQ(pos, 82 + static_cast<long>(e.path.size()));
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.level, e.level);
    ASSERT_TRUE(r.legacy.has_value());
    EXPECT_EQ(r.legacy->rs_level, e.legacy->rs_level);
    EXPECT_EQ(r.flags, e.flags);
    EXPECT_EQ(r.legacy->reserved, e.legacy->reserved);
    EXPECT_EQ(r.original_size, e.original_size);
    EXPECT_EQ(r.stored_size, e.stored_size);
    EXPECT_EQ(r.blob_size, e.blob_size);
    EXPECT_EQ(std::memcmp(r.content_sha256, e.content_sha256, 32), 0);
    EXPECT_EQ(r.mode, e.mode);
    EXPECT_EQ(r.mtime, e.mtime);
    EXPECT_EQ(entry_bch_id(r), entry_bch_id(e));
    EXPECT_EQ(r.blob_crc16, e.blob_crc16);
}

// Puts values on both sides of each limit into an otherwise sound header and repairs the CRC, so
// the result depends on the field alone.
TEST(LegacyHeader, FieldRulesRefuseEvenWithARightCrc) {
    struct Case {
        const char* name;
        // The byte to overwrite. Offset 74 takes a two-byte id instead, and -1 stands for writing
        // the id with the BCH flag cleared.
        int offset;
        int value;
        int result;
    };
    const Case cases[] = {
        {"rs level 5", 3, 5, -1}, {"rs level 4", 3, 4, 0},     {"level 10", 2, 10, -1},
        {"level 9", 2, 9, 0},     {"bch id 0", 74, 0, -1},     {"bch id 83", 74, 83, -1},
        {"bch id 82", 74, 82, 0}, {"no bch, id 3", -1, 3, -1}, {"no bch, id 0", -1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = header_bytes(sample_entry("x"));
        if (c.offset == 74) {
            put_le16(bytes.data() + 74, static_cast<uint16_t>(c.value));
        } else if (c.offset == -1) {
            bytes[4] = 0x02 | 0x80; // BCH flag clear, other bits ignored
            put_le16(bytes.data() + 74, static_cast<uint16_t>(c.value));
        } else {
            bytes[static_cast<size_t>(c.offset)] = static_cast<uint8_t>(c.value);
        }
        fix_crc(bytes);
        LegacyEntryInfo r;
        EXPECT_EQ(read_header(bytes, r), c.result) << c.name;
        // A refused header must not leave a path behind that a caller could take for an entry.
        if (c.result != 0) {
            EXPECT_TRUE(r.path.empty()) << c.name;
        }
    }
}

// Bytes 0..77 are covered by the CRC and 78..81 are the CRC itself, so a change to either side
// breaks the match. The path after them is left alone because the CRC does not cover it.
TEST(LegacyHeader, AnyChangeInTheCoveredBytesIsRefused) {
    const std::vector<uint8_t> clean = header_bytes(sample_entry("abcde"));
    for (size_t i = 0; i < 82; ++i) {
        std::vector<uint8_t> bytes = clean;
        // The path length of 5 becomes 21 or 4101. A length of 0 would read as the end marker and
        // return 1 instead of -1.
        bytes[i] ^= 0x10; // keeps the path length non-zero
        LegacyEntryInfo r;
        EXPECT_EQ(read_header(bytes, r), -1) << "byte " << i;
    }
}

// The salvage walk's mender over the 82 bytes of a legacy header (78 covered and the CRC):
// every single flipped bit and pairs across the whole header come back as written.
TEST(LegacyHeader, MenderRestoresOneOrTwoFlippedBits) {
    // The mender works on the fixed 82 bytes, 656 bits, so the path is cut off the sample before
    // use.
    const HeaderMender m = header_mender_new(LEGACY_FORMAT);
    ASSERT_EQ(82 * 8, m.bits);
    std::vector<uint8_t> clean = header_bytes(sample_entry("abcde"));
    clean.resize(82);
    // Bits count from the lowest bit of byte 0: bit 13 is mask 0x20 in byte 1.
    auto flip = [](std::vector<uint8_t>& b, int bit) {
        b[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
    };
    std::vector<uint8_t> bytes = clean;
    // The result is the number of bits put right, so a sound header gives 0.
    EXPECT_EQ(0, header_mend(m, bytes.data()));
    for (int a = 0; a < m.bits; ++a) {
        bytes = clean;
        flip(bytes, a);
        ASSERT_EQ(1, header_mend(m, bytes.data())) << "bit " << a;
        ASSERT_EQ(clean, bytes) << "bit " << a;
        // Trying every pair would take 214,840 runs; a step of 11 keeps about one in eleven.
        // Starting at a + 1 still covers neighbouring bits for every a that has one.
        for (int b = a + 1; b < m.bits; b += 11) {
            bytes = clean;
            flip(bytes, a);
            flip(bytes, b);
            ASSERT_EQ(2, header_mend(m, bytes.data())) << a << " " << b;
            ASSERT_EQ(clean, bytes) << a << " " << b;
        }
    }
}

// The headers go through header_bytes, which expects the writer to succeed, so the path rule is
// enforced on reading. The refused list therefore cannot hold an empty path, which the writer
// itself turns down.
TEST(LegacyHeader, StoredPathRule) {
    for (const char* p : test::REFUSED_STORED_PATHS) {
        LegacyEntryInfo r;
        EXPECT_EQ(read_header(header_bytes(sample_entry(p)), r), -1) << p;
    }
    for (const char* p : test::ACCEPTED_STORED_PATHS) {
        LegacyEntryInfo r;
        ASSERT_EQ(read_header(header_bytes(sample_entry(p)), r), 0) << p;
        EXPECT_EQ(r.path, p);
    }
    // A directory's path on a file entry is a corrupt header; on a directory entry it is fine.
    for (const char* p : {"photos/", ".", "a/."}) {
        LegacyEntryInfo file = sample_entry(p);
        LegacyEntryInfo r;
        EXPECT_EQ(read_header(header_bytes(file), r), -1) << p;
        // Only the directory bit changes between the two reads, so it alone decides whether the
        // same path is accepted.
        file.flags |= 0x02;
        EXPECT_EQ(read_header(header_bytes(file), r), 0) << p;
    }
}

TEST(LegacyHeader, EndMarkerShortReadsAndPathLimits) {
    LegacyEntryInfo r;
    // A zero path length is the end marker, reported as 1 to tell it from an entry (0) and a
    // failure (-1). The byte after it plays no part.
    EXPECT_EQ(read_header({0, 0, 0xFF}, r), 1);
    EXPECT_EQ(read_header({5}, r), -1);
    const std::vector<uint8_t> full = header_bytes(sample_entry("abc"));
    // Starts at 2 so that the path length is whole. Cuts of 82 to 84 leave a complete header with
    // a right CRC and fail only because the path is short.
    for (size_t cut = 2; cut < full.size(); ++cut)
        EXPECT_EQ(read_header(
                      std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)), r),
                  -1)
            << cut;

    std::FILE* f = std::tmpfile();
    // 65536 does not fit the two-byte length and would be cut to 0, the end marker. Both refusals
    // must come before a byte is written, hence the position of 0 below.
    EXPECT_EQ(write_legacy_entry_header(f, sample_entry(std::string(65536, 'a'))), -1);
    EXPECT_EQ(write_legacy_entry_header(f, sample_entry("")), -1);
    EXPECT_EQ(std::ftell(f), 0);
    ASSERT_EQ(write_legacy_entry_header(f, sample_entry(std::string(65535, 'a'))), 0);
    EXPECT_EQ(std::ftell(f), 82 + 65535);
    std::fclose(f);
}

// Two headers are written back to back and read in turn. The writer stores the version it is
// given; refusing version 2 is the reader's part.
TEST(LegacyHeader, ArchiveHeader) {
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(write_legacy_archive_header(f, 0xA1B2C3D4u, 1), 16u);
    EXPECT_EQ(write_legacy_archive_header(f, 7, 2), 16u);
    std::rewind(f);
    int version = 0;
    uint32_t count = 0;
    ASSERT_EQ(read_legacy_archive_header(f, version, count), 0);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(count, 0xA1B2C3D4u);
    EXPECT_EQ(read_legacy_archive_header(f, version, count), -1); // version 2
    EXPECT_EQ(read_legacy_archive_header(f, version, count), -1); // nothing left
    std::fclose(f);
}

// Runs the scanner on bytes written to a file; stderr is captured into err.
struct ScanResult {
    int result = 0;
    std::string err;
    ArchiveIndex index;
    uint64_t file_size = 0;
    int64_t end_marker = -1;
    uint32_t count = 0;
};

// Turns bytes into a scan result whose message can be compared as text. The scratch path differs
// between runs, so it is replaced by "A" in the message.
ScanResult scan_bytes(const std::vector<uint8_t>& bytes) {
    test::ScratchDir dir;
    const std::string path = dir.at("a.keld");
    test::write_file(path, bytes);
    ScanResult r;
    int version = 0;
    ArchiveStatus status;
    testing::internal::CaptureStderr();
    r.result = scan_legacy_archive(path.c_str(), version, r.count, r.file_size, r.index,
                                   r.end_marker, status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the scanner prints nothing
    // The status and the return value must agree: a problem is set exactly when the scan fails.
    EXPECT_EQ(status.problem == ArchiveProblem::NONE, r.result == 0);
    r.err = archive_status_message(path.c_str(), status);
    const size_t at = r.err.find(path);
    if (at != std::string::npos) r.err.replace(at, path.size(), "A");
    return r;
}

// A directory without stored bytes, then a file of 300 bytes with neither compression nor BCH, so
// its stored size depends on the Reed-Solomon layer alone.
std::vector<LegacyFixtureEntry> two_entries() {
    std::vector<LegacyFixtureEntry> entries(2);
    entries[0].path = "d/";
    entries[0].directory = true;
    entries[1].path = "d/a.txt";
    entries[1].content = test::random_bytes(300, 1);
    entries[1].rs_level = 1;
    return entries;
}

// The offsets follow from the sizes: the archive header takes 16 bytes and the directory 82 + 2 =
// 84, so the file starts at 100. At 8 parity bytes per block, 300 bytes need two blocks and become
// 316, giving 82 + 7 + 316 = 405 and an end marker at 505.
TEST(LegacyScan, IndexOfAValidArchive) {
    std::vector<LegacyFixtureEntry> entries = two_entries();
    const std::vector<uint8_t> bytes = legacy_fixture_build(entries);
    ASSERT_FALSE(bytes.empty());
    ScanResult r = scan_bytes(bytes);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.count, 2u);
    ASSERT_EQ(r.index.count, 2u);
    EXPECT_EQ(r.index.entries[0].path, "d/");
    EXPECT_EQ(r.index.entries[0].offset, 16);
    EXPECT_EQ(r.index.entries[0].total_size, 84u);
    EXPECT_EQ(r.index.entries[0].is_dir, 1);
    EXPECT_EQ(r.index.entries[1].offset, 100);
    EXPECT_EQ(r.index.entries[1].total_size, 82u + 7 + rs_encoded_size(300, 8));
    EXPECT_EQ(r.index.entries[1].is_dir, 0);
    EXPECT_EQ(r.end_marker, static_cast<int64_t>(bytes.size()) - 2);
    EXPECT_EQ(r.file_size, bytes.size());
    free_archive_index(r.index);

    // With no entries the marker directly follows the 16-byte header, and the file ends 2 bytes
    // later.
    std::vector<LegacyFixtureEntry> none;
    ScanResult empty = scan_bytes(legacy_fixture_build(none));
    ASSERT_EQ(empty.result, 0);
    EXPECT_EQ(empty.index.count, 0u);
    EXPECT_EQ(empty.end_marker, 16);
    EXPECT_EQ(empty.file_size, 18u);
}

// Each fault is made in a copy of a sound archive, with the entry's CRC repaired where a covered
// field changed, so that the scanner gets as far as the fault being tested.
TEST(LegacyScan, Messages) {
    std::vector<LegacyFixtureEntry> entries = two_entries();
    const std::vector<uint8_t> good = legacy_fixture_build(entries);
    std::vector<LegacyFixtureEntry> again = two_entries();
    const std::vector<uint8_t> version2 = legacy_fixture_build(again, 2);
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[3] = 'X';
    std::vector<uint8_t> rs5 = good;
    rs5[16 + 3] = 5; // the directory entry's RS level, CRC fixed below
    put_le32(rs5.data() + 16 + 78, crc32(rs5.data() + 16, 78));
    std::vector<uint8_t> huge = good; // stored_size 2^64 - 1 on the directory entry
    // Added to the data's start at 100, this size would wrap around 64 bits to 99, which lies
    // inside the file. It has to be caught as an overflow, and it has its own message.
    put_le64(huge.data() + 16 + 14, UINT64_MAX);
    put_le32(huge.data() + 16 + 78, crc32(huge.data() + 16, 78));
    std::vector<uint8_t> past_end = good; // stored bytes running past the end of the file
    // The size is the whole file's 507 bytes, counted from offset 100, so the data would end at
    // 607 without any overflow.
    put_le64(past_end.data() + 16 + 14, good.size());
    put_le32(past_end.data() + 16 + 78, crc32(past_end.data() + 16, 78));
    const std::vector<uint8_t> no_marker(good.begin(), good.end() - 2);

    const std::string not_kelda = "varnu: A is not an kelda archive (bad magic/version)\n";
    const std::string corrupt = "varnu: A is truncated or has a corrupt entry header\n";
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        std::string err;
    };
    const Case cases[] = {
        {"version 2", &version2, not_kelda},
        {"bad magic", &bad_magic, not_kelda},
        {"rs level 5", &rs5, corrupt},
        // The same faults give the same messages as in a current archive.
        {"stored size 2^64-1", &huge, "varnu: A is truncated\n"},
        {"stored bytes past the end", &past_end, corrupt},
        {"no end marker", &no_marker, corrupt},
        {"trailing byte", &trailing, "varnu: A has trailing bytes after the end marker\n"},
    };
    for (const Case& c : cases) {
        ScanResult r = scan_bytes(*c.bytes);
        EXPECT_EQ(r.result, -1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // The index must be empty after a failure, even where both entries were read before the
        // fault, as with the trailing byte.
        EXPECT_EQ(r.index.count, 0u) << c.name;
        EXPECT_TRUE(r.index.entries.empty()) << c.name;
    }

    int version = 0;
    uint32_t count = 0;
    uint64_t size = 0;
    int64_t marker = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    // Called directly because scan_bytes always creates its file. The message must carry the
    // system's reason for the failed open.
    EXPECT_EQ(
        scan_legacy_archive("/nonexistent/x.keld", version, count, size, index, marker, status),
        -1);
    EXPECT_EQ(archive_status_message("/nonexistent/x.keld", status),
              "varnu: cannot open /nonexistent/x.keld: No such file or directory\n");
}

// Cuts below 16 lose part of the archive header and get the magic/version message. Later ones fail
// even at 16, 100 and 505, where the cut falls cleanly between parts, because the end marker is
// missing.
TEST(LegacyScan, TruncationAnywhereFails) {
    std::vector<LegacyFixtureEntry> entries = two_entries();
    const std::vector<uint8_t> good = legacy_fixture_build(entries);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        ScanResult r =
            scan_bytes(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
        ASSERT_EQ(r.result, -1) << cut;
        const std::string expected = cut < 16
                                         ? "varnu: A is not an kelda archive (bad magic/version)\n"
                                         : "varnu: A is truncated or has a corrupt entry header\n";
        ASSERT_EQ(r.err, expected) << cut;
    }
}

// The Reed-Solomon layer of an entry taken off its stored bytes (fixture encoder, not the
// decoder under test): sound, corrected within nsym / 2 per block, beyond that, and lengths
// that are not the layer's.
TEST(LegacyRsUnwrap, GivesTheInnerBytesOrSaysWhyNot) {
    std::vector<uint8_t> inner(600);
    for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<uint8_t>(i * 31 + 7);
    // Level 2 has 16 parity bytes per block and so 239 data bytes: 600 splits into 239, 239 and
    // 122, stored as blocks of 255, 255 and 138 bytes.
    const std::vector<uint8_t> sound = test::rs_test_encode_blob(inner, 16); // level 2, 3 blocks
    ASSERT_EQ(sound.size(), 600u + 3 * 16);
    auto damaged = [&sound](std::vector<size_t> at) {
        std::vector<uint8_t> bytes = sound;
        // XOR with a non-zero value always changes the byte, so the number of distinct positions
        // is the number of errors.
        for (size_t i : at) bytes[i] ^= 0x5A;
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> stored;
        uint64_t inner_len;
        int level;
        int result;
        int corrected;
    };
    // Up to 8 errors per block can be corrected. Positions 0..6 and 254 make 8 in the first block,
    // parity included, and 300 lies in the second: 9 in total. Nine in one block give -2. A length
    // that does not fit gives -1: an inner length of 601 needs 649 stored bytes, and level 1 needs
    // 624, against the 648 present.
    const Case cases[] = {
        {"sound", sound, 600, 2, 0, 0},
        {"8 bytes in one block, 1 in another", damaged({0, 1, 2, 3, 4, 5, 6, 254, 300}), 600, 2, 0,
         9},
        {"9 bytes in one block", damaged({0, 1, 2, 3, 4, 5, 6, 7, 8}), 600, 2, -2, 0},
        {"inner length one more", sound, 601, 2, -1, 0},
        {"another level", sound, 600, 1, -1, 0},
        {"one stored byte missing", std::vector<uint8_t>(sound.begin(), sound.end() - 1), 600, 2,
         -1, 0},
        {"empty", {}, 0, 3, 0, 0},
        {"empty inner, stored bytes", {1, 2}, 0, 3, -1, 0},
    };
    for (const Case& c : cases) {
        ByteBuffer out;
        // Starts at a value no case expects, so the comparison also proves that the count is set
        // to 0 on failure.
        int corrected = -1;
        EXPECT_EQ(c.result, legacy_rs_unwrap(c.stored.data(), c.stored.size(), c.inner_len, c.level,
                                             out, corrected))
            << c.name;
        EXPECT_EQ(c.corrected, corrected) << c.name;
        if (c.result == 0) {
            ASSERT_EQ(c.inner_len, out.length) << c.name;
            // The length is tested first so that memcmp is not called on a buffer that may hold no
            // data.
            EXPECT_TRUE(c.inner_len == 0 || std::memcmp(out.data, inner.data(), out.length) == 0)
                << c.name;
        }
        byte_buffer_free(out);
    }
}

} // namespace
} // namespace varnu
