// Archives written out byte for byte: every field at the offset the README's layout table
// gives it. -c and -a on the same inputs (contents, modes and mtimes set here) must write
// exactly these bytes, and every reading mode must read them with the exact lines below.
// The values were confirmed once outside the program: CRC-32 and SHA-256 with Python's zlib
// and hashlib, the CRC16 and the BCH parity with a separate script (generators from minimal
// polynomials, checked against the documented values), the lzip member with lzip -t, the
// legacy Reed-Solomon parity with a separate encoder. Every v5 entry carries the path check:
// flag 0x08, and the CRC16 of its stored path in bits 16..31 of the mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "cli/layout_reader.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using namespace test;

// Takes two hex digits per byte, in file order, so "2b17" becomes 0x2b, 0x17. An empty string
// gives no bytes, and a last digit without a partner is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    // The bound is written as i + 1 < size() because size() is unsigned: size() - 1 would wrap
    // round to a huge value for an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // std::stoi throws if it can read no digit at all, so a pair that is not hex at its start
        // fails the test instead of turning into a byte.
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Extends the vector in place. The builders below rely on this: the bytes gathered so far are
// always the front of the archive, and their count is the next offset.
void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// One field of a header: where the layout table puts it and its bytes.
struct Field {
    // Counted from the start of the header the field belongs to, not from the start of the
    // archive.
    size_t offset;
    // Bytes as they lie in the file, so numbers have their low byte first. The mode "e8016c0f" is
    // 0x01e8 = 0750 in its low half and the path check 0x0f6c in its high half.
    const char* hex;
};

// Lays the fields end to end; each must start where the table says.
std::vector<uint8_t> fields_bytes(const std::vector<Field>& fields, size_t size) {
    // The size of this vector doubles as the running offset. A field with a digit pair missing or
    // added makes the next field fail its offset check, and the message names that next field.
    std::vector<uint8_t> out;
    for (const Field& f : fields) {
        // EXPECT and not ASSERT: gtest's fatal checks need a function that returns void. After a
        // mismatch the bytes are still built, so later checks may fail as well.
        EXPECT_EQ(f.offset, out.size()) << "field " << f.hex;
        append(out, from_hex(f.hex));
    }
    // The offset checks cannot see the length of the last field, since no field follows it. This
    // one does, and it also catches fields left off the end.
    EXPECT_EQ(size, out.size());
    return out;
}

// One entry as it lies in the archive. Nothing is derived from anything else: path length, sizes
// and checksums in the header are written by hand, so a change to the path or the stored bytes
// needs the matching header fields changed too, and then the header's CRC-32.
struct PinnedEntry {
    std::vector<Field> header;
    // Stored without a terminator; its length is in the first header field. "s.txt" goes with
    // "0500", which is 5 with the low byte first.
    const char* path;
    // What follows the path: the blob, with its parity bytes where the entry has a BCH code. Its
    // byte count is the header's stored size, while the blob size leaves the parity out.
    const char* stored_hex;
};

// Header, path and stored bytes follow one another with no padding, so the next entry starts right
// after the last stored byte.
std::vector<uint8_t> entry_bytes(const PinnedEntry& e) {
    std::vector<uint8_t> out = fields_bytes(e.header, ENTRY_HEADER_BYTES);
    // The length comes from a std::string, which stops at the terminator, so the zero byte stays
    // out of the archive.
    append(out, std::vector<uint8_t>(e.path, e.path + std::string(e.path).size()));
    append(out, from_hex(e.stored_hex));
    return out;
}

// The archive header with count, the entries, the end marker.
std::vector<uint8_t> archive_bytes(const char* count_hex, const std::vector<PinnedEntry>& entries) {
    // The count is passed as hex and is not compared with entries.size(), so both must be changed
    // together. The fields add up to 4 + 1 + 1 + 4 + 6 = 16 bytes.
    std::vector<uint8_t> out = fields_bytes({{AT_MAGIC, "5641524e"}, // "VARN"
                                             {AT_VERSION, "05"},
                                             {AT_VERSION + 1, "00"},
                                             {AT_ENTRY_COUNT, count_hex},
                                             {AT_HEADER_RESERVED, "000000000000"}},
                                            ARCHIVE_HEADER_BYTES);
    for (const PinnedEntry& e : entries) append(out, entry_bytes(e));
    // The end marker takes the place of a next entry's path length, the first two bytes of an
    // entry header, and holds 0 there.
    append(out, from_hex("0000"));
    return out;
}

// SHA-256 of zero bytes. The directory entries of both layouts carry it, in line with their
// original size of 0.
const char* const EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "d/": an empty directory, mode 0750, mtime 1700000000, written at the default level 6.
const PinnedEntry DIR_ENTRY = {{{AT_PATH_LENGTH, "0200"},
                                {AT_LEVEL, "06"},
                                {AT_BCH_ID_LOW, "00"},
                                {AT_FLAGS, "0a"},
                                {AT_BCH_ID_HIGH, "00"},
                                {AT_ORIGINAL_SIZE, "0000000000000000"},
                                {AT_STORED_SIZE, "0000000000000000"},
                                {AT_BLOB_SIZE, "0000000000000000"},
                                {AT_SHA256, EMPTY_SHA256},
                                {AT_MODE, "e8016c0f"},          // 0750, path check 0f6c
                                {AT_MTIME, "00f1536500000000"}, // 1700000000
                                {AT_BLOB_CRC16, "ffff"},
                                {AT_HEADER_CRC32, "30aaf9b1"}},
                               "d/",
                               ""};

// "s.txt" = "stored\n" with -0 -e 0: the blob is the content, no parity. Mode 0640.
const PinnedEntry STORED_ENTRY = {
    {{AT_PATH_LENGTH, "0500"},
     {AT_LEVEL, "00"},
     {AT_BCH_ID_LOW, "00"},
     {AT_FLAGS, "08"},
     {AT_BCH_ID_HIGH, "00"},
     {AT_ORIGINAL_SIZE, "0700000000000000"},
     {AT_STORED_SIZE, "0700000000000000"},
     {AT_BLOB_SIZE, "0700000000000000"},
     {AT_SHA256, "d5d52eb1da8d32a33d92da2151eccf790a297de64217094d16475a4962d1a0ed"},
     {AT_MODE, "a00167cc"},          // 0640, path check cc67
     {AT_MTIME, "00105e5f00000000"}, // 1600000000
     {AT_BLOB_CRC16, "172b"},
     {AT_HEADER_CRC32, "dccbd797"}},
    "s.txt",
    "73746f7265640a"};

// "c.txt" = "compress me " 20 times with -e 0: one lzip member of level 6 (8 MiB dictionary).
const PinnedEntry COMPRESSED_ENTRY = {
    {{AT_PATH_LENGTH, "0500"},
     {AT_LEVEL, "06"},
     {AT_BCH_ID_LOW, "00"},
     {AT_FLAGS, "08"},
     {AT_BCH_ID_HIGH, "00"},
     {AT_ORIGINAL_SIZE, "f000000000000000"}, // 240
     {AT_STORED_SIZE, "3300000000000000"},   // 51
     {AT_BLOB_SIZE, "3300000000000000"},
     {AT_SHA256, "a07a8efbe7f2b5dcf6d408c6db758e8017d38b18018c7386e90509ab173a3f5e"},
     {AT_MODE, "a4013dc8"},          // 0644, path check c83d
     {AT_MTIME, "8000596200000000"}, // 1650000000
     {AT_BLOB_CRC16, "e3f5"},
     {AT_HEADER_CRC32, "84ac0f1a"}},
    "c.txt",
    "4c5a4950011700319bc9f3f6bc8ec5bdd7a4cb5bd2fc85028fffffcb370000615b6255f000000000000000"
    "3300000000000000"};

// "b.txt" = "protected\n" with -0 and the default t = 8: code 11 (m 10), one codeword of the
// ten data bytes and ten parity bytes. Mode 0600.
const PinnedEntry BCH_ENTRY = {
    {{AT_PATH_LENGTH, "0500"},
     {AT_LEVEL, "00"},
     {AT_BCH_ID_LOW, "0b"},
     {AT_FLAGS, "0c"},
     {AT_BCH_ID_HIGH, "00"},
     {AT_ORIGINAL_SIZE, "0a00000000000000"},
     {AT_STORED_SIZE, "1400000000000000"},
     {AT_BLOB_SIZE, "0a00000000000000"},
     {AT_SHA256, "4378f5f8c155589bc148ca4213669f0b620dd18942e10450eae5779ce6c59beb"},
     {AT_MODE, "80016c62"},          // 0600, path check 626c
     {AT_MTIME, "8087ec6500000000"}, // 1710000000
     {AT_BLOB_CRC16, "7537"},
     {AT_HEADER_CRC32, "f2144cd4"}},
    "b.txt",
    "70726f7465637465640a"
    "1ae37832e534392dfd86"};

// "seq.bin" = bytes 00..13 with -0 poly=1 (m 7, t 1, 15 data bytes): two codewords,
// 15 bytes + parity ee, 5 bytes + parity 18.
const PinnedEntry TWO_CODEWORD_ENTRY = {
    {{AT_PATH_LENGTH, "0700"},
     {AT_LEVEL, "00"},
     {AT_BCH_ID_LOW, "01"},
     {AT_FLAGS, "0c"},
     {AT_BCH_ID_HIGH, "00"},
     {AT_ORIGINAL_SIZE, "1400000000000000"},
     {AT_STORED_SIZE, "1600000000000000"},
     {AT_BLOB_SIZE, "1400000000000000"},
     {AT_SHA256, "e7aebf577f60412f0312d442c70a1fa6148c090bf5bab404caec29482ae779e8"},
     {AT_MODE, "a401265a"},          // 0644, path check 5a26
     {AT_MTIME, "001e856600000000"}, // 1720000000
     {AT_BLOB_CRC16, "745a"},
     {AT_HEADER_CRC32, "00c8bfa9"}},
    "seq.bin",
    "000102030405060708090a0b0c0d0e"
    "ee"
    "0f10111213"
    "18"};

// Call this after the source is fully written, as writing to a file moves its mtime. The ASSERTs
// leave this function only; the caller goes on with its next source, and the test is marked as
// failed.
void set_source(const std::string& path, uint32_t mode, time_t mtime) {
    // chmod sets the bits exactly, whereas the mode given at creation is cut down by the umask of
    // whoever runs the tests.
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
    // The first value is the access time, the second the modification time. The second is the one
    // pinned in the headers.
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

// The sources of the pinned entries, with their modes and mtimes.
void make_sources(const ScratchDir& dir) {
    // The mode given here is provisional, and set_source replaces it with 0750. Nothing may be
    // created inside d afterwards, since a new name in it would change the pinned mtime.
    ASSERT_EQ(0, mkdir(dir.at("d").c_str(), 0700));
    set_source(dir.at("d"), 0750, 1700000000);
    write_file(dir.at("s.txt"), std::string("stored\n"));
    set_source(dir.at("s.txt"), 0640, 1600000000);
    std::string text;
    // 12 characters taken 20 times are 240 bytes, the f0 in the original size of COMPRESSED_ENTRY.
    for (int i = 0; i < 20; ++i) text += "compress me ";
    write_file(dir.at("c.txt"), text);
    set_source(dir.at("c.txt"), 0644, 1650000000);
    write_file(dir.at("b.txt"), std::string("protected\n"));
    set_source(dir.at("b.txt"), 0600, 1710000000);
    std::vector<uint8_t> seq;
    // Bytes 0x00 to 0x13. With 15 data bytes to a codeword, 20 bytes fill one and leave 5 for a
    // shortened second one.
    for (uint8_t i = 0; i < 20; ++i) seq.push_back(i);
    write_file(dir.at("seq.bin"), seq);
    set_source(dir.at("seq.bin"), 0644, 1720000000);
}

// The reverse of from_hex, high digit first: 0x2b gives "2b". Comparing archives as text makes a
// failure show the same digits that the pinned entries are written in.
std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(PinnedArchive, IndependentReaderAgreesWithTheFields) {
    // The tests' reader and the pinned bytes must tell the same story before either is used.
    LayoutArchive a = read_layout(archive_bytes("02000000", {BCH_ENTRY, TWO_CODEWORD_ENTRY}));
    // These checks are fatal because entries[0] and entries[1] are used below, which would be out
    // of bounds if the reader had stopped early.
    ASSERT_EQ("", a.error);
    EXPECT_EQ(2u, a.entry_count);
    ASSERT_EQ(2u, a.entries.size());
    const LayoutEntry& two = a.entries[1];
    EXPECT_TRUE(a.entries[0].header_crc_ok);
    EXPECT_TRUE(two.header_crc_ok);
    EXPECT_EQ("seq.bin", two.path);
    EXPECT_EQ(1, two.bch_id);
    // The header byte is 0c. The reader reports it without the path check flag 0x08, and likewise
    // gives the mode below as 0644 without the check in its upper 16 bits.
    EXPECT_EQ(0x04, two.flags);
    EXPECT_EQ(20u, two.original_size);
    EXPECT_EQ(22u, two.stored_size);
    EXPECT_EQ(0644u, two.mode);
    EXPECT_EQ(1720000000, two.mtime);
    // The CRC16 covers the blob without parity, so the two codewords are joined again: stored
    // bytes 0..14 are data, 15 is parity, 16..20 are data, 21 is parity. That leaves 20 of the 22
    // stored bytes.
    std::vector<uint8_t> blob(two.stored.begin(), two.stored.begin() + 15);
    blob.insert(blob.end(), two.stored.begin() + 16, two.stored.begin() + 21);
    EXPECT_EQ(two.blob_crc16, layout_crc16(blob.data(), blob.size()));
}

// -c and -a on the sources write exactly the pinned archives, with the exact progress lines.
TEST(PinnedArchive, CreateAndAppendWriteTheseBytes) {
    struct Case {
        const char* name;
        const char* start_hex; // the archive before the run ("" = none)
        std::vector<std::string> args;
        const char* archive;
        std::vector<uint8_t> expected;
        std::string out;
    };
    // These three serve twice: as the expected result of -c, and as the result of -a on a missing
    // archive or as the archive that -a starts from.
    const std::vector<uint8_t> dir_archive = archive_bytes("01000000", {DIR_ENTRY});
    const std::vector<uint8_t> stored_archive = archive_bytes("01000000", {STORED_ENTRY});
    const std::vector<uint8_t> bch_archive = archive_bytes("01000000", {BCH_ENTRY});
    // The percentage is stored size over original size, so parity takes it above 100: 10 bytes
    // with 10 of parity give 200.0%, 20 bytes with 2 give 110.0%. The append cases expect the
    // first entry unchanged, the new one after it, and the count raised from 1 to 2.
    const Case cases[] = {
        {"-c directory",
         "",
         {"-c", "d"},
         "d.varnu",
         dir_archive,
         "  d// (dir)\nvarnu: wrote d.varnu (1 entries, 0 B -> 0 B)\n"},
        {"-c stored",
         "",
         {"-c", "-0", "-e", "0", "s.txt"},
         "s.txt.varnu",
         stored_archive,
         "  s.txt  7 B -> 7 B (100.0%)\nvarnu: wrote s.txt.varnu (1 entries, 7 B -> 7 B)\n"},
        {"-c compressed",
         "",
         {"-c", "-e", "0", "c.txt"},
         "c.txt.varnu",
         archive_bytes("01000000", {COMPRESSED_ENTRY}),
         "  c.txt  240 B -> 51 B (21.2%)\nvarnu: wrote c.txt.varnu (1 entries, 240 B -> 51 B)\n"},
        {"-c BCH",
         "",
         {"-c", "-0", "b.txt"},
         "b.txt.varnu",
         bch_archive,
         "  b.txt  10 B -> 20 B (200.0%)\nvarnu: wrote b.txt.varnu (1 entries, 10 B -> 20 B)\n"},
        {"-a creates a missing archive",
         "",
         {"-a", "new.varnu", "d"},
         "new.varnu",
         dir_archive,
         "  d// (dir)\nvarnu: wrote new.varnu (1 entries, 0 B -> 0 B)\n"},
        {"-a -e 0 onto the stored archive",
         "stored",
         {"-a", "arc.varnu", "-e", "0", "c.txt"},
         "arc.varnu",
         archive_bytes("02000000", {STORED_ENTRY, COMPRESSED_ENTRY}),
         "  c.txt  240 B -> 51 B (21.2%)\nvarnu: added 1 entries to arc.varnu (2 entries total)\n"},
        {"-a -0 poly=1 onto the BCH archive",
         "bch",
         {"-a", "arc.varnu", "-0", "poly=1", "seq.bin"},
         "arc.varnu",
         archive_bytes("02000000", {BCH_ENTRY, TWO_CODEWORD_ENTRY}),
         "  seq.bin  20 B -> 22 B (110.0%)\nvarnu: added 1 entries to arc.varnu (2 entries "
         "total)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no case finds an archive that an earlier one wrote.
        // The case of -a on a missing archive depends on that.
        ScratchDir dir;
        make_sources(dir);
        // start_hex is compared as a word here: "stored" and "bch" choose which pinned archive is
        // put in place as arc.varnu before the run.
        if (std::string(c.start_hex) == "stored") write_file(dir.at("arc.varnu"), stored_archive);
        if (std::string(c.start_hex) == "bch") write_file(dir.at("arc.varnu"), bch_archive);
        CliResult r = run_varnu(c.args, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, r.out);
        // The whole file is compared, so a wrong count, a byte too many after the end marker or a
        // changed first entry all fail here.
        EXPECT_EQ(hex_of(c.expected), hex_of(read_bytes(dir.at(c.archive))));
    }
}

// Times in seconds ("0.000s") vary from run to run; everything else is compared literally.
std::string without_seconds(const std::string& text) {
    // The expected texts have {T} where a time is printed. Sizes, counts and percentages stay in
    // them as plain numbers, so those are still checked.
    return mask_numbers(text);
}

// One run and all it must produce. args[0] has to be the mode, as run_reads uses it to label
// failures, and the archive has to be named arc.varnu.
struct ReadCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Gives each case its own directory with its own copy of the archive, so the output of -d or -r
// from one case cannot affect the next.
void run_reads(const std::vector<uint8_t>& archive, const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        write_file(dir.at("arc.varnu"), archive);
        CliResult r = run_varnu(c.args, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, without_seconds(r.out));
        // Standard error is compared unmasked, so an expected message here must hold no {T}.
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(archive, read_bytes(dir.at("arc.varnu"))) << "reading modes never write";
    }
}

// The order matters to the tests: the listings, -t, -d and -r are expected to report entries in
// archive order, while -tr is expected to sort them by name.
std::vector<uint8_t> all_entries_archive() {
    return archive_bytes(
        "05000000", {DIR_ENTRY, STORED_ENTRY, COMPRESSED_ENTRY, BCH_ENTRY, TWO_CODEWORD_ENTRY});
}

TEST(PinnedArchive, EveryReadingModeReadsEachKindOfEntry) {
    // Shared by -t and -d, which must print the same lines for the same archive.
    const std::string entries_ok =
        "  d// (dir)\n  s.txt OK\n  c.txt OK\n  b.txt OK\n  seq.bin OK\n";
    // The end of the -r line for a file recovered on the first level with its first candidate and
    // no correction. The directory gets no such line and is expected in the totals alone.
    const std::string l0 = ": RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands 1 "
                           "crc-rejects 0 sha-rejects 0 bch-corrected 0\n";
    // The crc16 column shows the number, not the file order: the header bytes 17 2b of s.txt are
    // listed as 2b17. An entry with BCH id 0 shows "-" for its code, and b.txt with id 0b shows
    // 000b.
    run_reads(
        all_entries_archive(),
        {{{"-l", "arc.varnu"},
          0,
          "path                                         original       stored  lvl ecc       "
          "crc16\n"
          "d/                                                0 B          0 B  6   -         ffff\n"
          "s.txt                                             7 B          7 B  0   -         2b17\n"
          "c.txt                                           240 B         51 B  6   -         f5e3\n"
          "b.txt                                            10 B         20 B  0   BCH 000b  3775\n"
          "seq.bin                                          20 B         22 B  0   BCH 0001  5a74\n"
          "5 entries\n",
          ""},
         {{"-i", "arc.varnu"},
          0,
          "path                                     type       perm symbolic    mtime (UTC)        "
          "      original       stored  lvl ecc       crc16\n"
          "d/                                       directory  0750 drwxr-x---  2023-11-14 "
          "22:13:20 "
          "UTC          0 B          0 B    6 -        ffff\n"
          "s.txt                                    file       0640 -rw-r-----  2020-09-13 "
          "12:26:40 "
          "UTC          7 B          7 B    0 -        2b17\n"
          "c.txt                                    file       0644 -rw-r--r--  2022-04-15 "
          "05:20:00 "
          "UTC        240 B         51 B    6 -        f5e3\n"
          "b.txt                                    file       0600 -rw-------  2024-03-09 "
          "16:00:00 "
          "UTC         10 B         20 B    0 BCH 000b 3775\n"
          "seq.bin                                  file       0644 -rw-r--r--  2024-07-03 "
          "09:46:40 "
          "UTC         20 B         22 B    0 BCH 0001 5a74\n"
          "5 entries (1 directories, 4 files)\n",
          ""},
         {{"-tr", "arc.varnu"},
          0,
          "arc.varnu\n├── b.txt (10 B)\n├── c.txt (240 B)\n├── d/\n├── s.txt (7 B)\n└── seq.bin "
          "(20 B)\n\n1 directories, 4 files\n",
          ""},
         {{"-t", "arc.varnu"}, 0, entries_ok, ""},
         {{"-d", "arc.varnu", "out"}, 0, entries_ok, ""},
         {{"-r", "arc.varnu", "rep"},
          0,
          "s.txt" + l0 + "c.txt" + l0 + "b.txt" + l0 + "seq.bin" + l0 +
              "deep repair: 4 recovered (L0 4, L1 0, L2 0, L3 0), 0 failed, 1 directories, {T} "
              "total\n",
          ""}});
}

TEST(PinnedArchive, EmptyArchiveReadsAsNoEntries) {
    const std::vector<uint8_t> empty = archive_bytes("00000000", {});
    // 16 header bytes and the 2 of the end marker. Checked first, so that the runs below really
    // start from an archive with nothing between the two.
    ASSERT_EQ(18u, empty.size());
    // No entries is not an error: each mode ends with status 0. -t and -d print nothing at all,
    // while the listings and -r still print their totals of zero.
    run_reads(
        empty,
        {{{"-l", "arc.varnu"},
          0,
          "path                                         original       stored  lvl ecc       "
          "crc16\n0 entries\n",
          ""},
         {{"-i", "arc.varnu"},
          0,
          "path                                     type       perm symbolic    mtime (UTC)        "
          "      original       stored  lvl ecc       crc16\n0 entries (0 directories, 0 files)\n",
          ""},
         {{"-tr", "arc.varnu"}, 0, "arc.varnu\n\n0 directories, 0 files\n", ""},
         {{"-t", "arc.varnu"}, 0, "", ""},
         {{"-d", "arc.varnu", "out"}, 0, "", ""},
         {{"-r", "arc.varnu", "rep"},
          0,
          "deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 0 failed, 0 directories, {T} total\n",
          ""}});
}

// What a file must look like once it is back on disk; the path is relative to the output
// directory.
struct Written {
    std::string path;
    std::vector<uint8_t> content;
    uint32_t mode;
};

// Extraction and repair write each file's content with its stored permission bits.
TEST(PinnedArchive, ExtractionAndRepairWriteContentAndModes) {
    // The contents are built here from their definition, not taken from the stored bytes. So c.txt
    // proves the decompression, and b.txt and seq.bin prove that parity is left out: seq.bin must
    // come back with 20 bytes, not the 22 stored.
    std::string text;
    for (int i = 0; i < 20; ++i) text += "compress me ";
    std::vector<uint8_t> seq;
    for (uint8_t i = 0; i < 20; ++i) seq.push_back(i);
    const std::vector<Written> files = {
        {"s.txt", from_hex("73746f7265640a"), 0640},
        {"c.txt", std::vector<uint8_t>(text.begin(), text.end()), 0644},
        {"b.txt", from_hex("70726f7465637465640a"), 0600},
        {"seq.bin", seq, 0644},
    };
    for (const char* mode : {"-d", "-r"}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        write_file(dir.at("arc.varnu"), all_entries_archive());
        // Fatal, because the stat calls and reads below would only add failures of their own if
        // nothing had been written.
        ASSERT_EQ(0, run_varnu({mode, "arc.varnu", "out"}, dir.path()).status);
        struct stat st;
        ASSERT_EQ(0, stat(dir.at("out/d").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // 07777 drops the file type and keeps the permission bits together with setuid, setgid and
        // sticky, so a stray special bit fails the comparison too.
        EXPECT_EQ(0750u, st.st_mode & 07777);
        for (const Written& w : files) {
            SCOPED_TRACE(w.path);
            EXPECT_EQ(w.content, read_bytes(dir.at("out/" + w.path)));
            ASSERT_EQ(0, stat(dir.at("out/" + w.path).c_str(), &st));
            EXPECT_EQ(w.mode, st.st_mode & 07777);
        }
    }
}

// The legacy layout: the same archive header with "KELD" and version 1; 82-byte entry
// headers, byte 3 the Reed-Solomon level, byte 5 reserved, the BCH id a 16-bit field at 74,
// the CRC16 at 76 and the CRC-32 of bytes 0..77 at 78.
constexpr size_t LEGACY_AT_RS_LEVEL = 3;
constexpr size_t LEGACY_AT_RESERVED = 5;
// Up to here the fields lie at the same offsets as in v5, which is why the shared AT_ constants
// serve for them. In v5 the CRC16 stands at 74; the 16-bit BCH id here pushes it and the CRC-32
// back by two bytes.
constexpr size_t LEGACY_AT_BCH_ID = 74;
constexpr size_t LEGACY_AT_BLOB_CRC16 = 76;
constexpr size_t LEGACY_AT_HEADER_CRC32 = 78;
// The CRC-32 at 78 is the last field and takes 4 bytes, which makes 82 against the 80 of v5.
constexpr size_t LEGACY_ENTRY_HEADER_BYTES = 82;

// "old/" and "old/f.txt" = "legacy entry\n": BCH code 11 inside Reed-Solomon level 1 (8
// parity symbols per block), 13 blob bytes + 10 BCH parity bytes + 8 RS parity bytes.
std::vector<uint8_t> legacy_archive() {
    std::vector<uint8_t> out = fields_bytes({{AT_MAGIC, "4b454c44"}, // "KELD"
                                             {AT_VERSION, "01"},
                                             {AT_VERSION + 1, "00"},
                                             {AT_ENTRY_COUNT, "02000000"},
                                             {AT_HEADER_RESERVED, "000000000000"}},
                                            ARCHIVE_HEADER_BYTES);
    // The directory entry. Its flags are 02 where the v5 directory has 0a: there is no path check
    // in this layout, so flag 0x08 is clear and the upper half of the mode is zero.
    append(out, fields_bytes({{AT_PATH_LENGTH, "0400"},
                              {AT_LEVEL, "00"},
                              {LEGACY_AT_RS_LEVEL, "00"},
                              {AT_FLAGS, "02"},
                              {LEGACY_AT_RESERVED, "00"},
                              {AT_ORIGINAL_SIZE, "0000000000000000"},
                              {AT_STORED_SIZE, "0000000000000000"},
                              {AT_BLOB_SIZE, "0000000000000000"},
                              {AT_SHA256, EMPTY_SHA256},
                              {AT_MODE, "ed010000"},          // 0755
                              {AT_MTIME, "002f685900000000"}, // 1500000000
                              {LEGACY_AT_BCH_ID, "0000"},
                              {LEGACY_AT_BLOB_CRC16, "ffff"},
                              {LEGACY_AT_HEADER_CRC32, "b4a7962c"}},
                             LEGACY_ENTRY_HEADER_BYTES));
    append(out, from_hex("6f6c642f")); // "old/"
    // The file entry. Its stored size counts both kinds of parity, 13 + 10 + 8 = 31 = 1f, while
    // the blob size stays 13.
    append(out, fields_bytes({{AT_PATH_LENGTH, "0900"},
                              {AT_LEVEL, "00"},
                              {LEGACY_AT_RS_LEVEL, "01"},
                              {AT_FLAGS, "04"},
                              {LEGACY_AT_RESERVED, "00"},
                              {AT_ORIGINAL_SIZE, "0d00000000000000"}, // 13
                              {AT_STORED_SIZE, "1f00000000000000"},   // 31
                              {AT_BLOB_SIZE, "0d00000000000000"},
                              {AT_SHA256,
                               "70bdde9eed5ffac2b28a4419d582bb14188a6728d9fb8cc5d847d8d391e16152"},
                              {AT_MODE, "a4010000"},          // 0644
                              {AT_MTIME, "002f685900000000"}, // 1500000000
                              {LEGACY_AT_BCH_ID, "0b00"},
                              {LEGACY_AT_BLOB_CRC16, "daba"},
                              {LEGACY_AT_HEADER_CRC32, "392ac89f"}},
                             LEGACY_ENTRY_HEADER_BYTES));
    append(out, from_hex("6f6c642f662e747874"));         // "old/f.txt"
    // The order from here on is fixed by the nesting: the BCH parity follows the blob it protects,
    // and the RS parity follows both, as it covers them together.
    append(out, from_hex("6c656761637920656e7472790a")); // the blob
    append(out, from_hex("f92fb22e0c3919af1f8b"));       // its BCH parity
    append(out, from_hex("085cf89e1a8ae450"));           // the RS parity of those 23 bytes
    append(out, from_hex("0000"));
    return out;
}

TEST(PinnedArchive, LegacyArchiveIsReadByRepairOnly) {
    const std::vector<uint8_t> legacy = legacy_archive();
    std::vector<uint8_t> one_symbol = legacy;
    // Counted back from the end: end marker, RS parity, BCH parity, blob. The archive has 226
    // bytes, so this is 226 - 33 = 193, the same as 16 + 82 + 4 + 82 + 9 counted from the front.
    size_t content_at = legacy.size() - 2 - 8 - 10 - 13;
    // Turns the "a" of "legacy" from 0x61 into 0x3b. Reed-Solomon is the outer code and mends the
    // byte before the BCH code sees it, which is why the expected line still says bch-corrected 0.
    one_symbol[content_at + 3] ^= 0x5A; // one whole byte of the blob: one RS symbol
    // Left without its newline, because the damaged archive's line goes on with the count of
    // corrected symbols.
    const std::string recovered = "old/f.txt: RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, "
                                  "L3 {T}) cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 0";
    const std::string totals =
        "deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 0 failed, 1 directories, {T} total\n";
    // The other modes tried here must turn the archive away at its magic and version, with status
    // 3 and nothing on standard output.
    const std::string refused = "varnu: arc.varnu is not an varnu archive (bad magic/version)\n";
    run_reads(legacy, {{{"-r", "arc.varnu", "rep"}, 0, recovered + "\n" + totals, ""},
                       {{"-t", "arc.varnu"}, 3, "", refused},
                       {{"-l", "arc.varnu"}, 3, "", refused},
                       {{"-i", "arc.varnu"}, 3, "", refused},
                       {{"-tr", "arc.varnu"}, 3, "", refused}});
    run_reads(
        one_symbol,
        {{{"-r", "arc.varnu", "rep"}, 0, recovered + " (RS corrected 1 symbols)\n" + totals, ""}});

    // run_reads compares printed lines and keeps its directories to itself, so the damaged archive
    // is repaired once more here to look at the file that comes out.
    ScratchDir dir;
    write_file(dir.at("arc.varnu"), one_symbol);
    ASSERT_EQ(0, run_varnu({"-r", "arc.varnu", "rep"}, dir.path()).status);
    // Proves the flipped byte is mended in the written file and not merely reported as corrected.
    EXPECT_EQ("legacy entry\n", read_file(dir.at("rep/old/f.txt")));
    struct stat st;
    ASSERT_EQ(0, stat(dir.at("rep/old/f.txt").c_str(), &st));
    // From the mode field a4010000, which is 0x01a4 = 0644.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

} // namespace
} // namespace varnu
