// Archive and entry header codecs: round trips, the refusal of every damaged or unsafe header,
// the path-length limits and the header diagnosis messages.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "cli/layout_reader.h"
#include "payload/checksum.h"
#include "runtime/runtime.h"
#include "support/bad_headers.h"
#include "support/stored_paths.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs body on a stream over a copy of bytes (read-only, in memory).
template <typename Body> void with_stream(const Bytes& bytes, Body body) {
    Bytes copy = bytes;
    copy.push_back(0); // fmemopen wants a non-empty buffer
    // The stream is given bytes.size(), not copy.size(), so the padding byte can't be read and end
    // of file falls where the caller's bytes end. The truncation tests depend on that.
    std::FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
    // ASSERT leaves only this function, so a caller carries on after a failed open and needs a
    // start value that its own checks will reject.
    ASSERT_NE(f, nullptr);
    body(f);
    std::fclose(f);
}

// Everything written to a temporary stream by body.
template <typename Body> Bytes written_by(Body body) {
    std::FILE* f = std::tmpfile();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns Bytes.
    EXPECT_NE(f, nullptr);
    body(f);
    std::fflush(f);
    // The length is taken from the write position, so body must leave the stream at the end of
    // what it wrote.
    Bytes out(static_cast<size_t>(std::ftell(f)));
    // A stream open for update must be repositioned between writing and reading, and the read has
    // to begin at byte 0.
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

// The values are chosen to expose codec slips: original_size has eight different bytes, so a
// swapped or dropped byte shows, the digest runs from 0xA0 to 0xBF, and mtime is negative to check
// that its sign survives.
EntryInfo sample_entry(const std::string& path = "dir/file.txt") {
    EntryInfo e;
    e.path = path;
    e.level = 6;
    e.bch_id_low = 0x20;
    e.flags = ENTRY_FLAG_BCH;
    e.bch_id_high = 0;
    e.original_size = 0x0102030405060708ull;
    e.stored_size = 100;
    e.blob_size = 77;
    for (int i = 0; i < 32; ++i) e.content_sha256[i] = static_cast<uint8_t>(0xA0 + i);
    e.mode = 0644;
    e.mtime = -12345678;
    e.blob_crc16 = 0xBEEF;
    return e;
}

// The ASSERT sits in a lambda returning void. If the writer refuses the entry, the test is marked
// failed and the bytes written so far are still returned.
Bytes encoded(const EntryInfo& e) {
    return written_by([&](std::FILE* f) { ASSERT_EQ(write_entry_header(f, e), 0); });
}

// Whether b, read back, is a as written: the writer adds the path check (the flag, and the
// path's CRC16 in the mode's bits 16..31).
void expect_same(const EntryInfo& a, const EntryInfo& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.bch_id_low, b.bch_id_low);
    EXPECT_EQ(a.flags | ENTRY_FLAG_PATH_CHECK, b.flags);
    EXPECT_TRUE(entry_path_check_ok(b));
    EXPECT_EQ(a.bch_id_high, b.bch_id_high);
    EXPECT_EQ(a.original_size, b.original_size);
    EXPECT_EQ(a.stored_size, b.stored_size);
    EXPECT_EQ(a.blob_size, b.blob_size);
    EXPECT_EQ(0, std::memcmp(a.content_sha256, b.content_sha256, 32));
    EXPECT_EQ(a.mode & 0xFFFF, b.mode & 0xFFFF);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.blob_crc16, b.blob_crc16);
}

// Reads one entry header from bytes; returns the result and, on 0, the stream position.
int read_back(const Bytes& bytes, EntryInfo& out, long* position = nullptr) {
    // No test expects -9, so a body that never ran can't pass for a result of the reader.
    int rc = -9;
    with_stream(bytes, [&](std::FILE* f) {
        rc = read_entry_header(f, out);
        if (position) *position = std::ftell(f);
    });
    return rc;
}

// Re-seals a hand-edited header so that only the edited field is wrong.
void reseal(Bytes& bytes) {
    // The checksum covers only the first ENTRY_CRC_COVERED bytes, so call this after the last edit
    // to them. Without it a test would see the checksum refusal and not the rule it is after.
    put_le32(bytes.data() + ENTRY_OFF_HEADER_CRC32, crc32(bytes.data(), ENTRY_CRC_COVERED));
}

TEST(ArchiveHeader, RoundTripAndLayout) {
    Bytes bytes =
        written_by([](std::FILE* f) { ASSERT_EQ(write_archive_header(f, 0x01020304u, 5), 0); });
    // Literal bytes pin the layout, which a round trip alone would not if writer and reader
    // changed together. The count 0x01020304 appears as 4, 3, 2, 1 from offset 6, least
    // significant byte first.
    const Bytes expected = {'V', 'A', 'R', 'N', 5, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    with_stream(bytes, [](std::FILE* f) {
        int version = 0;
        uint32_t count = 0;
        EXPECT_EQ(read_archive_header(f, version, count), 0);
        EXPECT_EQ(version, 5);
        EXPECT_EQ(count, 0x01020304u);
    });
}

TEST(ArchiveHeader, DiagnosesBadHeaders) {
    for (const test::BadArchiveHeader& c : test::bad_archive_headers()) {
        SCOPED_TRACE(c.name);
        with_stream(c.header, [&](std::FILE* f) {
            // Start values that differ from real results show whether the reader wrote to them.
            int version = -1;
            uint32_t count = 99;
            const int rc = read_archive_header(f, version, count);
            EXPECT_EQ(rc, c.result);
            // A negative version in the table means the case makes no claim about the version
            // reported.
            if (c.version >= 0) {
                EXPECT_EQ(version, c.version);
            }
            EXPECT_EQ(count, 99u); // not reported for a failed header
            EXPECT_EQ(archive_header_message("a.varnu", rc, version),
                      std::string("varnu: a.varnu") + c.tail);
        });
    }
}

TEST(EntryHeader, RoundTripStopsAtFirstStoredByte) {
    const EntryInfo e = sample_entry();
    Bytes bytes = encoded(e);
    ASSERT_EQ(bytes.size(), ENTRY_HEADER_SIZE + e.path.size());
    EXPECT_EQ(get_le16(bytes.data()), e.path.size());
    EXPECT_EQ(get_le32(bytes.data() + ENTRY_OFF_HEADER_CRC32), crc32(bytes.data(), 76));
    bytes.push_back(0x5A); // first stored byte
    EntryInfo back;
    long position = 0;
    ASSERT_EQ(read_back(bytes, back, &position), 0);
    expect_same(e, back);
    EXPECT_EQ(position, static_cast<long>(ENTRY_HEADER_SIZE + e.path.size()));
}

TEST(EntryHeader, DirectoryEntryIsFollowedByTheNextHeader) {
    EntryInfo d;
    d.path = "photos/";
    d.flags = ENTRY_FLAG_DIRECTORY;
    d.level = 6;
    d.blob_crc16 = 0xFFFF;
    d.mode = 0755;
    Bytes bytes = encoded(d);
    bytes.push_back(0);
    bytes.push_back(0);
    with_stream(bytes, [&](std::FILE* f) {
        EntryInfo back;
        ASSERT_EQ(read_entry_header(f, back), 0);
        EXPECT_EQ(back.stored_size, 0u);
        EXPECT_EQ(back.flags, ENTRY_FLAG_DIRECTORY | ENTRY_FLAG_PATH_CHECK);
        EXPECT_EQ(read_entry_header(f, back), 1);
        EXPECT_EQ(std::ftell(f), static_cast<long>(bytes.size()));
    });
}

TEST(EntryHeader, EndMarkerConsumesTwoBytes) {
    with_stream({0, 0, 7}, [](std::FILE* f) {
        EntryInfo e;
        EXPECT_EQ(read_entry_header(f, e), 1);
        EXPECT_EQ(std::ftell(f), 2);
    });
}

TEST(EntryHeader, EverySingleBitChangeIsRefused) {
    // The two-letter path has length 2, a single set bit, so flipping bit 1 of byte 0 gives length
    // 0 and reaches the end-marker case.
    const EntryInfo e = sample_entry("ab");
    const Bytes good = encoded(e);
    // The loop stops at the end of the fixed header because the header checksum does not cover the
    // path bytes after it.
    for (size_t byte = 0; byte < ENTRY_HEADER_SIZE; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = good;
            bad[byte] ^= static_cast<uint8_t>(1u << bit);
            EntryInfo back;
            const int rc = read_back(bad, back);
            // Only a path length that becomes 0 changes meaning: it reads as the end marker.
            const int expected = (byte < 2 && get_le16(bad.data()) == 0) ? 1 : -1;
            ASSERT_EQ(rc, expected) << "byte " << byte << " bit " << bit;
            // A refused header must not leave a path behind in the caller's entry.
            EXPECT_TRUE(back.path.empty());
        }
    }
}

TEST(EntryHeader, TruncationAnywhereIsRefused) {
    const Bytes good = encoded(sample_entry());
    // Starts at 0: an empty stream is an error, not an end marker. From n = 80 on, the fixed
    // header is whole and only the path is cut short.
    for (size_t n = 0; n < good.size(); ++n) {
        EntryInfo back;
        EXPECT_EQ(read_back(Bytes(good.begin(), good.begin() + static_cast<long>(n)), back), -1)
            << n;
    }
}

TEST(EntryHeader, StoredPathRule) {
    for (const char* p : test::REFUSED_STORED_PATHS) {
        EXPECT_FALSE(is_safe_stored_path(p)) << p;
        EntryInfo back;
        // encoded() expects the writer to succeed even for these paths, so the refusal comes from
        // the reader.
        EXPECT_EQ(read_back(encoded(sample_entry(p)), back), -1) << p;
    }
    for (const char* p : test::ACCEPTED_STORED_PATHS) {
        EXPECT_TRUE(is_safe_stored_path(p)) << p;
        EntryInfo back;
        EXPECT_EQ(read_back(encoded(sample_entry(p)), back), 0) << p;
        EXPECT_EQ(back.path, p);
    }
    // A path only a directory can have is safe, but a file entry holding it is corrupt.
    for (const char* p : {"photos/", ".", "a/.", "a/b/", "./"}) {
        EXPECT_TRUE(is_safe_stored_path(p)) << p;
        EXPECT_TRUE(names_a_directory(p)) << p;
        EntryInfo file = sample_entry(p);
        file.flags &= static_cast<uint8_t>(~ENTRY_FLAG_DIRECTORY);
        EntryInfo back;
        EXPECT_EQ(read_back(encoded(file), back), -1) << p;
        EntryInfo dir = file;
        dir.flags |= ENTRY_FLAG_DIRECTORY;
        // The reader accepts this directory although it still has the sample's sizes and BCH flag.
        // Those contradictions are left to entry_fields_consistent.
        EXPECT_EQ(read_back(encoded(dir), back), 0) << p;
    }
    // A dot counts only as the whole last component: "a/." names a directory, while "a." and "..."
    // do not.
    for (const char* p : {"a", "a.", ".a", "a/.b", "..."}) EXPECT_FALSE(names_a_directory(p)) << p;
}

TEST(EntryHeader, PathWithEmbeddedNulIsRefused) {
    EntryInfo back;
    // The explicit length of 10 keeps the bytes after the NUL. Read as a C string the path would
    // be just "a", hiding the part that climbs upwards.
    EXPECT_EQ(read_back(encoded(sample_entry(std::string("a\0/../../x", 10))), back), -1);
}

TEST(EntryHeader, PathLengthLimits) {
    // 65535 is the largest length the 16-bit field can hold.
    const EntryInfo longest = sample_entry(std::string(65535, 'p'));
    const Bytes bytes = encoded(longest);
    EXPECT_EQ(bytes.size(), ENTRY_HEADER_SIZE + 65535);
    EntryInfo back;
    ASSERT_EQ(read_back(bytes, back), 0);
    EXPECT_EQ(back.path.size(), 65535u);

    // A length of 65536 would be stored as 0 in 16 bits and, like the empty path, read back as the
    // end marker. The writer must refuse both before it writes a byte.
    for (const std::string& path : {std::string(65536, 'p'), std::string()}) {
        const Bytes none = written_by(
            [&](std::FILE* f) { EXPECT_EQ(write_entry_header(f, sample_entry(path)), -1); });
        EXPECT_TRUE(none.empty()) << path.size();
    }
}

TEST(EntryHeader, BchIdCheckedOnlyWithTheFlag) {
    struct Case {
        uint8_t flags, low, high;
        int result;
    };
    // The id is low + 256 * high, so low 1 with high 1 is 257. With the flag set, 1 and 82 pass
    // while 0, 83 and 257 fail; without it the id bytes may hold anything.
    const Case cases[] = {
        {ENTRY_FLAG_BCH, 0, 0, -1},
        {ENTRY_FLAG_BCH, 83, 0, -1},
        {ENTRY_FLAG_BCH, 1, 1, -1},
        {ENTRY_FLAG_BCH, 82, 0, 0},
        {ENTRY_FLAG_BCH, 1, 0, 0},
        {0, 0, 0, 0},
        {0, 83, 0, 0},
        {0, 0xFF, 0xFF, 0},
        {ENTRY_FLAG_DIRECTORY, 200, 7, 0},
    };
    for (const Case& c : cases) {
        EntryInfo e = sample_entry();
        e.flags = c.flags;
        e.bch_id_low = c.low;
        e.bch_id_high = c.high;
        EntryInfo back;
        EXPECT_EQ(read_back(encoded(e), back), c.result)
            << int(c.flags) << " id " << (c.low + 256 * c.high);
    }
}

TEST(EntryHeader, LevelAboveNineIsRefused) {
    // The counter is an int because a uint8_t could never exceed 255 and the loop would not end.
    for (int level = 0; level <= 255; ++level) {
        EntryInfo e = sample_entry();
        e.level = static_cast<uint8_t>(level);
        EntryInfo back;
        EXPECT_EQ(read_back(encoded(e), back), level <= MAX_LEVEL ? 0 : -1) << level;
    }
}

TEST(EntryHeader, OtherFlagBitsAreIgnored) {
    Bytes bytes = encoded(sample_entry());
    // 0xF9 sets every flag bit except 0x02 and 0x04, which keep the values the writer gave them.
    bytes[ENTRY_OFF_FLAGS] |= 0xF9;
    reseal(bytes);
    EntryInfo back;
    ASSERT_EQ(read_back(bytes, back), 0);
    EXPECT_TRUE(back.flags & ENTRY_FLAG_BCH);
}

// The slow twin of the table-driven CRC16 the path check uses: the tests' own, bit by bit.
uint16_t reference_crc16(const std::string& bytes) {
    return test::layout_crc16(bytes);
}

void flip_path_bit(std::string& path, uint64_t bit) {
    path[bit / 8] = static_cast<char>(path[bit / 8] ^ (0x80 >> (bit % 8)));
}

// A path of n bytes of printable characters in "/"-separated components.
std::string long_path(size_t n) {
    std::string path;
    for (size_t i = 0; i < n; ++i) {
        path += (i % 50 == 49 && i + 1 < n) ? '/' : static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return path;
}

TEST(PathCheck, EveryWrittenHeaderCarriesItsPathsCrc16AndTheReaderChecksIt) {
    EntryInfo e = sample_entry("docs/report.txt");
    e.mode = 0640 | 0xABCD0000u; // the entry's own high bits are not written
    Bytes bytes = encoded(e);
    EXPECT_EQ(ENTRY_FLAG_BCH | ENTRY_FLAG_PATH_CHECK, bytes[ENTRY_OFF_FLAGS]);
    EXPECT_EQ(0640u | (uint32_t{reference_crc16("docs/report.txt")} << 16),
              get_le32(bytes.data() + ENTRY_OFF_MODE));
    EntryInfo back;
    ASSERT_EQ(0, read_back(bytes, back));
    EXPECT_EQ(0640u, back.mode & 0xFFF);
    EXPECT_TRUE(entry_has_path_check(back));

    // One bit of the "r" of report.txt: a damaged header, where it used to read as Report.txt.
    Bytes damaged = bytes;
    damaged[ENTRY_HEADER_SIZE + 5] ^= 0x20;
    EXPECT_EQ(-1, read_back(damaged, back));
    // Without the flag (an older entry) the same path reads as it stands, check bits and all.
    damaged[ENTRY_OFF_FLAGS] &= static_cast<uint8_t>(~ENTRY_FLAG_PATH_CHECK);
    reseal(damaged);
    ASSERT_EQ(0, read_back(damaged, back));
    EXPECT_EQ("docs/Report.txt", back.path);
    EXPECT_FALSE(entry_has_path_check(back));
}

// The CRC16's generator has period 32767, so every single flipped bit of a path of up to 4095
// bytes (32760 bits) has a check of its own and is mended back; an even number of flips never
// looks like one (the generator has the factor x + 1), so two flips are refused. At 4096 bytes
// the first and the last bit give the same check, and no mend is tried.
TEST(PathCheck, OneFlippedBitIsMendedInAnyPathOfUpTo4095Bytes) {
    EntryInfo sound;
    sound.path = long_path(MAX_MENDABLE_PATH);
    sound.flags = ENTRY_FLAG_PATH_CHECK;
    sound.mode = uint32_t{reference_crc16(sound.path)} << 16;
    ASSERT_TRUE(entry_path_check_ok(sound));
    EntryInfo e = sound;
    EXPECT_EQ(0, entry_path_mend(e));
    const uint64_t bits = sound.path.size() * 8;
    for (uint64_t bit = 0; bit < bits; ++bit) {
        e.path = sound.path;
        flip_path_bit(e.path, bit);
        ASSERT_FALSE(entry_path_check_ok(e)) << "bit " << bit;
        ASSERT_EQ(1, entry_path_mend(e)) << "bit " << bit;
        ASSERT_EQ(sound.path, e.path) << "bit " << bit;
    }
    for (uint64_t a = 0; a < bits; a += 997) {
        for (uint64_t b = a + 1; b < bits; b += 4099) {
            e.path = sound.path;
            flip_path_bit(e.path, a);
            flip_path_bit(e.path, b);
            const std::string before = e.path;
            ASSERT_EQ(-1, entry_path_mend(e)) << a << " " << b;
            ASSERT_EQ(before, e.path);
        }
    }

    std::string longer = long_path(MAX_MENDABLE_PATH + 1);
    std::string first = longer, last = longer;
    flip_path_bit(first, 0);
    flip_path_bit(last, 32767);
    EXPECT_EQ(reference_crc16(first), reference_crc16(last)) << "one check, two answers";
    e.path = first;
    e.mode = uint32_t{reference_crc16(longer)} << 16;
    EXPECT_EQ(-1, entry_path_mend(e));
    EXPECT_EQ(first, e.path);
}

TEST(PathCheck, ModeZeroMeansNoPermissionBitsOnlyWithTheCheck) {
    EntryInfo e;
    EXPECT_FALSE(entry_mode_given(e)) << "an older entry of mode 0 keeps the defaults";
    e.mode = 0600;
    EXPECT_TRUE(entry_mode_given(e));
    e.flags = ENTRY_FLAG_PATH_CHECK;
    e.mode = 0x12340000u; // the check, permission bits 0000
    EXPECT_TRUE(entry_mode_given(e));
    e.mode = 0; // and a path whose CRC16 is 0: the whole field reads 0
    EXPECT_TRUE(entry_mode_given(e));
    e.legacy = LegacyFields{};
    EXPECT_FALSE(entry_has_path_check(e)) << "the legacy format has no such flag";
}

} // namespace
} // namespace varnu
