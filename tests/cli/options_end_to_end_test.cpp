// Every option that changes what is written or done, through the built binary: each row runs
// -c, -a into a new archive and -a onto an existing one, and reads the result back through the
// tests' own layout reader (level, flags, code id, sizes, the lzip member's dictionary byte,
// mode and mtime against the source). Then the repair level cap and budget, selectors, date
// filters and the overwrite answers, each with its status and exact output lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "cli/layout_reader.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using namespace test;

// Owner read and write, others read, nothing for the group: a writer that stored a fixed 0644 or
// 0600 would fail the mode comparison.
constexpr uint32_t SOURCE_MODE = 0604;
constexpr int64_t SOURCE_MTIME = 1234567890;

// Gives a source known metadata. It has to run after the last write to the path, since writing
// moves the mtime. An ASSERT failing here returns from this helper alone; the calling test goes on
// and fails at its own comparisons.
void set_source(const std::string& path, uint32_t mode, int64_t mtime) {
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
    struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

// 2000 bytes of text that every level compresses.
std::string compressible_text() {
    std::string s;
    // The number cycles through 0 to 36, so the text repeats after 37 lines. Lines are 19 or 20
    // bytes long: 102 of them make 2010 bytes, the first total to reach 2000, and the resize below
    // cuts the last 10 so that the original size is exact.
    for (int i = 0; s.size() < 2000; ++i) s += "line " + std::to_string(i % 37) + " of the text\n";
    s.resize(2000);
    return s;
}

// One row: the options to run with and the header values that must be read back. level is what the
// entry records, not what was asked for: the ten-byte source at -9 is stored raw and comes back as
// level 0.
struct WriteCase {
    const char* name;
    std::vector<std::string> options;
    const char* source; // "text" (2000 compressible bytes) or "ten" (10 bytes, never smaller)
    uint8_t level;
    // Compared as a whole value, so a further flag turned on by an option would fail the row. The
    // rows with a code expect 0x04 and a nonzero bch_id, the others zero for both.
    uint8_t flags;
    uint16_t bch_id;
    uint64_t stored_size;         // 0: not checked (a compressed blob's size is the compressor's)
    // The low five bits are the base-2 logarithm of a base size and the top three the sixteenths
    // of it to take off. For -2 the byte 0x95 holds 21 and 4: 2 MiB less 4/16 is 1.5 MiB.
    uint8_t lzip_dictionary_byte; // coded dictionary size of the member, 0 when stored raw
};

// Sizes: "ten" is 10 bytes; with code id c the stored size is 10 + the code's parity bytes
// (ceil(m t / 8)): id 1 (7, 1) 1, id 2 (7, 2) 2, id 7 (9, 4) 5, id 11 (10, 8) 10, id 16
// (11, 16) 22, id 22 (12, 32) 48, id 58 (18, 32) 72.
const WriteCase WRITE_CASES[] = {
    {"-0 stores the content", {"-0", "-e", "0"}, "text", 0, 0x00, 0, 2000, 0},
    {"-1", {"-1", "-e", "0"}, "text", 1, 0x00, 0, 0, 0x14},
    {"-2", {"-2", "-e", "0"}, "text", 2, 0x00, 0, 0, 0x95},
    {"-3", {"-3", "-e", "0"}, "text", 3, 0x00, 0, 0, 0x15},
    {"-4", {"-4", "-e", "0"}, "text", 4, 0x00, 0, 0, 0x96},
    {"-5", {"-5", "-e", "0"}, "text", 5, 0x00, 0, 0, 0x16},
    {"default level 6", {"-e", "0"}, "text", 6, 0x00, 0, 0, 0x17},
    {"-7", {"-7", "-e", "0"}, "text", 7, 0x00, 0, 0, 0x18},
    {"-8", {"-8", "-e", "0"}, "text", 8, 0x00, 0, 0, 0x99},
    {"-9", {"-9", "-e", "0"}, "text", 9, 0x00, 0, 0, 0x19},
    {"incompressible at -9 is stored", {"-9", "-e", "0"}, "ten", 0, 0x00, 0, 10, 0},
    {"-e 0 writes no code", {"-0", "-e", "0"}, "ten", 0, 0x00, 0, 10, 0},
    {"-e 1: t 1", {"-0", "-e", "1"}, "ten", 0, 0x04, 1, 11, 0},
    {"-e 2: t 2", {"-0", "-e", "2"}, "ten", 0, 0x04, 2, 12, 0},
    {"-e 3: t 4", {"-0", "-e", "3"}, "ten", 0, 0x04, 7, 15, 0},
    {"default -e 4: t 8", {"-0"}, "ten", 0, 0x04, 11, 20, 0},
    {"-e 5: t 16", {"-0", "-e", "5"}, "ten", 0, 0x04, 16, 32, 0},
    {"-e 6: t 32", {"-0", "-e", "6"}, "ten", 0, 0x04, 22, 58, 0},
    {"-e 7: t 32", {"-0", "-e", "7"}, "ten", 0, 0x04, 22, 58, 0},
    {"poly= hex", {"-0", "poly=003a"}, "ten", 0, 0x04, 58, 82, 0},
    {"poly= decimal", {"-0", "poly=58"}, "ten", 0, 0x04, 58, 82, 0},
    {"poly= overrides -e", {"-0", "-e", "5", "poly=1"}, "ten", 0, 0x04, 1, 11, 0},
    {"-9 -e 5 of the README", {"-9", "-e", "5"}, "text", 9, 0x04, 16, 0, 0x19},
};

// AppendNew and AppendExisting run the same command; they differ in whether arc.varnu is there
// beforehand.
enum class Writer { Create, AppendNew, AppendExisting };

const char* writer_name(Writer w) {
    return w == Writer::Create ? "-c" : w == Writer::AppendNew ? "-a new" : "-a existing";
}

// Runs one writer with the row's options on the source file "in.dat"; the archive's entries.
LayoutArchive write_with(const WriteCase& c, Writer w, const ScratchDir& dir) {
    // The source is a C string, so it is wrapped before the comparison; == on two char pointers
    // would compare addresses.
    if (std::string(c.source) == "text") {
        write_file(dir.at("in.dat"), compressible_text());
    } else {
        write_file(dir.at("in.dat"), std::string("0123456789"));
    }
    // Set after the write above, which would otherwise leave the current time as the mtime.
    set_source(dir.at("in.dat"), SOURCE_MODE, SOURCE_MTIME);
    std::vector<std::string> args;
    // The two commands order their arguments differently: -c takes the archive last, after the
    // source, while -a takes it first, with the row's options between it and the source.
    if (w == Writer::Create) {
        args = {"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"in.dat", "arc.varnu"});
    } else {
        if (w == Writer::AppendExisting) {
            write_file(dir.at("first.txt"), std::string("first entry\n"));
            // The first entry is made with -e 0 whatever the row asks for, so its flags must still
            // be 0 after an append that uses a code.
            EXPECT_EQ(0, run_varnu({"-c", "-e", "0", "first.txt", "arc.varnu"}, dir.path()).status);
        }
        args = {"-a", "arc.varnu"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("in.dat");
    }
    CliResult r = run_varnu(args, dir.path());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. The caller's checks on the archive stop the row instead.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    return read_layout(read_bytes(dir.at("arc.varnu")));
}

// Runs 23 rows through three writers, 69 archives in all, and holds the same expectations for each
// writer: an option has to mean the same on create and on append.
TEST(OptionsEndToEnd, EachWritingOptionOnCreateAndAppend) {
    for (const WriteCase& c : WRITE_CASES) {
        for (Writer w : {Writer::Create, Writer::AppendNew, Writer::AppendExisting}) {
            SCOPED_TRACE(std::string(c.name) + " / " + writer_name(w));
            // A new directory for each writer: an arc.varnu left by the Create run would turn
            // AppendNew into an append onto an existing archive.
            ScratchDir dir;
            LayoutArchive a = write_with(c, w, dir);
            ASSERT_EQ("", a.error);
            const size_t expected_entries = w == Writer::AppendExisting ? 2 : 1;
            // Fatal, because entries[0] and back() below are undefined on an empty list.
            ASSERT_EQ(expected_entries, a.entries.size());
            // entry_count is checked apart from the number of entries read: an append onto an
            // existing archive has to bring it from 1 to 2.
            EXPECT_EQ(expected_entries, a.entry_count);
            if (w == Writer::AppendExisting) {
                EXPECT_EQ("first.txt", a.entries[0].path);
                EXPECT_EQ(0, a.entries[0].flags) << "the old entry keeps its own options";
            }
            // Appending puts the new entry after the old one, so the last entry is in.dat for all
            // three writers.
            const LayoutEntry& e = a.entries.back();
            EXPECT_EQ("in.dat", e.path);
            EXPECT_TRUE(e.header_crc_ok);
            EXPECT_EQ(c.level, e.level);
            EXPECT_EQ(c.flags, e.flags);
            EXPECT_EQ(c.bch_id, e.bch_id);
            // The source's own length, whatever the level or code: it stays 10 in the rows that
            // store 82 bytes.
            EXPECT_EQ(std::string(c.source) == "text" ? 2000u : 10u, e.original_size);
            if (c.stored_size != 0) {
                EXPECT_EQ(c.stored_size, e.stored_size);
            }
            // Without a code no parity is added, so the stored bytes are the blob itself. This
            // also checks the compressed rows, whose stored size the table leaves open.
            if (c.flags == 0) {
                EXPECT_EQ(e.stored_size, e.blob_size);
            }
            EXPECT_EQ(SOURCE_MODE, e.mode);
            EXPECT_EQ(SOURCE_MTIME, e.mtime);
            if (c.lzip_dictionary_byte != 0) {
                // An lzip member opens with four magic bytes, a version byte and the coded
                // dictionary size, hence at least 6 bytes and index 5. The row with -9 -e 5 passes
                // through here too: even with a code, the stored bytes must start with the data
                // and not with parity.
                ASSERT_GE(e.stored.size(), 6u);
                EXPECT_EQ("LZIP", std::string(e.stored.begin(), e.stored.begin() + 4));
                EXPECT_EQ(c.lzip_dictionary_byte, e.stored[5]);
            }
            // The program's own test has to accept the entry as well. The selector keeps first.txt
            // out of the output, so one expected line serves all three writers.
            CliResult t = run_varnu({"-t", "arc.varnu", "in.dat"}, dir.path());
            EXPECT_EQ(0, t.status);
            EXPECT_EQ("  in.dat OK\n", t.out);
        }
    }
}

// mtime and permission bits of files and directories as -c and -a store them, for values
// that a constant would not match.
TEST(OptionsEndToEnd, StoredModeAndMtimeAreTheSources) {
    struct Source {
        const char* path;
        bool directory;
        uint32_t mode;
        int64_t mtime;
    };
    // The order matters twice: a parent comes before its contents, so that the creation loop can
    // go forwards, and the rows stand in stored order, since they are compared with the entries by
    // index. The last mtime, 4102444800, is above 2147483647 and would not survive a signed 32-bit
    // field.
    const Source sources[] = {
        {"tree", true, 0751, 1111111111},          {"tree/exec.sh", false, 0755, 946684800},
        {"tree/private", false, 0600, 1600000001}, {"tree/sub", true, 0700, 2000000000},
        {"tree/sub/old.txt", false, 0444, 86400},  {"tree/sub/zero.txt", false, 0, 4102444800},
    };
    for (const char* mode : {"-c", "-a"}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        for (const Source& s : sources) {
            if (s.directory) {
                // Made with owner access so that the later rows can be created inside; the mode
                // under test is set afterwards.
                ASSERT_EQ(0, mkdir(dir.at(s.path).c_str(), 0700));
            } else {
                write_file(dir.at(s.path), std::string(s.path));
            }
        }
        // Deepest first, so that filling a directory does not move its mtime afterwards.
        for (auto s = std::rbegin(sources); s != std::rend(sources); ++s) {
            set_source(dir.at(s->path), s->mode, s->mtime);
        }
        std::vector<std::string> args = std::string(mode) == "-c"
                                            ? std::vector<std::string>{"-c", "tree", "arc.varnu"}
                                            : std::vector<std::string>{"-a", "arc.varnu", "tree"};
        CliResult r = run_varnu(args, dir.path());
        chmod(dir.at("tree/sub").c_str(), 0700);
        ASSERT_EQ(0, r.status) << r.err;
        LayoutArchive a = read_layout(read_bytes(dir.at("arc.varnu")));
        ASSERT_EQ("", a.error);
        // Equal sizes let the loop below use one index for both lists without running past the end
        // of sources.
        ASSERT_EQ(std::size(sources), a.entries.size());
        for (size_t i = 0; i < a.entries.size(); ++i) {
            const Source& s = sources[i];
            SCOPED_TRACE(s.path);
            // A directory is stored with a trailing slash: the source tree/sub must come back as
            // tree/sub/.
            EXPECT_EQ(std::string(s.path) + (s.directory ? "/" : ""), a.entries[i].path);
            // The sources hold permission bits alone, so file type bits left in the mode would
            // fail: tree must come back as 0751.
            EXPECT_EQ(s.mode, a.entries[i].mode);
            EXPECT_EQ(s.mtime, a.entries[i].mtime);
        }
    }
}

// Times vary from run to run, and so may the number of candidates a search tries.
std::string normalized(const std::string& text) {
    // The labels name the counts that may vary. The sha-rejects, bch-corrected and per-level
    // counts keep their printed values, so the repair cases compare them exactly.
    return mask_numbers(text, {"cands ", "crc-rejects "});
}

// An archive written by the binary with code 11 pinned (m 10, t 8, 117 data bytes per
// codeword): 351 raw bytes in three codewords, t + 1 bit errors put into each listed
// codeword (seeded, until standard decoding rejects it).
std::vector<uint8_t> beyond_t_archive(const ScratchDir& dir, const std::vector<size_t>& blocks,
                                      std::vector<uint8_t>& content) {
    // 351 is 3 times 117, so the data fills three codewords with no short one at the end. content
    // is handed back for the caller to compare with the repaired file.
    content = random_bytes(351, 12); // seed 12
    write_file(dir.at("deep.bin"), content);
    // -0 keeps the content raw, so the data part of each codeword is a plain slice of deep.bin.
    EXPECT_EQ(0, run_varnu({"-c", "-0", "poly=11", "deep.bin", "arc.varnu"}, dir.path()).status);
    std::vector<uint8_t> bytes = read_bytes(dir.at("arc.varnu"));
    LayoutArchive a = read_layout(bytes);
    EXPECT_EQ("", a.error);
    // The EXPECT above does not stop the function, so this guards entries[0]. The caller then
    // writes an empty file, which cannot give the expected report.
    if (a.entries.size() != 1) return {};
    // An entry is its fixed header, its path and then its stored bytes; deep.bin adds 8 bytes of
    // path after the header.
    const size_t stored_at = a.entries[0].offset + ENTRY_HEADER_BYTES + a.entries[0].path.size();
    const BchPoly* code = bch_find_by_id(11);
    // 10 times 8 is 80 parity bits, or 10 bytes, so a codeword takes 127 bytes and block 2 starts
    // 254 bytes into the stored data.
    const size_t cw = 117 + 10;
    // 1016 bits, exactly the 127 bytes of a codeword, so a flip may land in the data or in the
    // parity.
    const uint64_t bits = 8 * 117 + 80;
    for (size_t block : blocks) {
        // Points into bytes, so the flips go straight into the archive that is returned; bytes
        // must not be resized while word is in use. A block must be 0, 1 or 2.
        uint8_t* word = bytes.data() + stored_at + block * cw;
        // Each attempt starts from this copy. Without it the flips of a refused attempt would add
        // to the next and the count would no longer be 9.
        const std::vector<uint8_t> clean(word, word + cw);
        // Seeded by block, so a block gets the same damage whichever others are listed. The
        // generator stands outside the retry loop: seeded inside it, each attempt would draw the
        // same positions and the loop might not end.
        std::mt19937_64 rng(500 + block); // seed 500 + block
        for (;;) {
            std::copy(clean.begin(), clean.end(), word);
            std::vector<uint64_t> flipped;
            // Nine different positions, one more than t = 8. A position drawn twice would flip the
            // bit back and leave fewer errors, so repeats are drawn again.
            while (flipped.size() < 9) {
                uint64_t p = rng() % bits;
                if (std::find(flipped.begin(), flipped.end(), p) != flipped.end()) continue;
                flipped.push_back(p);
                // Bits count from the top of each byte: position 10 is byte 1, mask 0x80 >> 2 =
                // 0x20.
                word[p / 8] ^= static_cast<uint8_t>(0x80 >> (p % 8));
            }
            std::vector<uint8_t> out(117);
            // With more than t errors a decoder may still land on a different valid codeword and
            // report success. Such a pattern is dropped and another is drawn; a nonzero result
            // ends the search. The decoded bytes in out are not used.
            if (bch_decode_codeword(word, cw, 117, code, out.data(), nullptr) != 0) break;
        }
    }
    return bytes;
}

// One codeword beyond t is recovered at level 1, two in the same entry at level 3. Caps below the
// level needed must end in status 3 with no output file, and the budget row must match the
// default.
TEST(OptionsEndToEnd, RepairLevelCapAndBudget) {
    struct Case {
        const char* name;
        std::vector<size_t> damaged;
        std::vector<std::string> options;
        int status;
        std::string out;
    };
    // Builds the whole report. corrected is 9 for each damaged codeword, so 18 for two. The
    // summary line can show a 1 just for levels 1 and 3; a case recovered at another level would
    // need this extended.
    auto recovered = [](int level, int corrected) {
        return "deep.bin: RECOVERED at L" + std::to_string(level) +
               " in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands {N} crc-rejects {N} sha-rejects 0 "
               "bch-corrected " +
               std::to_string(corrected) + "\ndeep repair: 1 recovered (L0 0, L1 " +
               (level == 1 ? "1" : "0") + ", L2 0, L3 " + (level == 3 ? "1" : "0") +
               "), 0 failed, 0 directories, {T} total\n";
    };
    // stage is the word the report gives for where the search ended: nocand for one block capped
    // at level 0, crc for two blocks capped at 1 or 2.
    auto failed = [](const char* stage) {
        return std::string("deep.bin: FAILED (stage ") + stage +
               ") after {T}, cands {N} crc-rejects {N} sha-rejects 0\ndeep repair: 0 recovered (L0 "
               "0, L1 0, L2 0, L3 0), 1 failed, 0 directories, {T} total\n";
    };
    const Case cases[] = {
        {"one block, default cap", {1}, {}, 0, recovered(1, 9)},
        {"one block, --level 1", {1}, {"--level", "1"}, 0, recovered(1, 9)},
        {"one block, --level 0", {1}, {"--level", "0"}, 3, failed("nocand")},
        {"two blocks, default cap", {0, 2}, {}, 0, recovered(3, 18)},
        {"two blocks, --level 3", {0, 2}, {"--level", "3"}, 0, recovered(3, 18)},
        {"two blocks, --level 2", {0, 2}, {"--level", "2"}, 3, failed("crc")},
        {"two blocks, --level 1", {0, 2}, {"--level", "1"}, 3, failed("crc")},
        {"two blocks, a long budget", {0, 2}, {"--time-budget", "1000"}, 0, recovered(3, 18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<uint8_t> content;
        // The call also fills content, which the comparison after the repair relies on. The
        // damaged bytes go to a file of their own, and arc.varnu stays as it was written.
        write_file(dir.at("damaged.varnu"), beyond_t_archive(dir, c.damaged, content));
        std::vector<std::string> args = {"-r"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"damaged.varnu", "rep"});
        CliResult r = run_varnu(args, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, normalized(r.out));
        EXPECT_EQ("", r.err);
        if (c.status == 0) {
            EXPECT_EQ(content, read_bytes(dir.at("rep/deep.bin")));
        } else {
            // A failed repair must not leave a partial or wrong file under the output directory.
            EXPECT_FALSE(file_exists(dir.at("rep/deep.bin")));
        }
    }
}

// A small tree with mtimes in three years; its archive, made once per case.
void make_dated_tree(const ScratchDir& dir) {
    write_file(dir.at("tree/a/1.txt"), std::string("one\n"));
    write_file(dir.at("tree/a/2.txt"), std::string("two\n"));
    write_file(dir.at("tree/b/3.txt"), std::string("three\n"));
    write_file(dir.at("tree/top.txt"), std::string("x\n"));
    write_file(dir.at("tree/ab/4.txt"), std::string("four\n"));
    // The times, in UTC, sit on the edges of the filters: 1.txt on the first second of 2024,
    // top.txt on its last and 4.txt on the first second of 2025. A bound off by one second changes
    // the output of a case.
    set_source(dir.at("tree/a/1.txt"), 0644, 1704067200);  // 2024-01-01 00:00:00
    set_source(dir.at("tree/a/2.txt"), 0644, 1719792000);  // 2024-07-01 00:00:00
    set_source(dir.at("tree/b/3.txt"), 0644, 1672531200);  // 2023-01-01 00:00:00
    set_source(dir.at("tree/top.txt"), 0644, 1735689599);  // 2024-12-31 23:59:59
    set_source(dir.at("tree/ab/4.txt"), 0644, 1735689600); // 2025-01-01 00:00:00
    // Done after the files are in place, since creating a file moves its directory's mtime. Being
    // from 2020, the directories drop out under -year 2024 and under the start dates, but appear
    // where just an end date is given.
    for (const char* d : {"tree/a", "tree/ab", "tree/b", "tree"}) {
        set_source(dir.at(d), 0755, 1600000000); // 2020
    }
    ASSERT_EQ(0, run_varnu({"-c", "tree", "arc.varnu"}, dir.path()).status);
}

TEST(OptionsEndToEnd, SelectorsAndDateFilters) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> extracted; // below out/, for -d
    };
    const std::string none_selected = "no entries match the given selector(s)\n";
    const std::string none_dated = "no entries match the given date filter(s)\n";
    // The directory tree/ab shares its first letters with tree/a, so a selector that compared text
    // without minding the slash would also list 4.txt. With -dateend at 23:59:58, top.txt is one
    // second too late; with -datestart at 23:59:59 it is just included.
    const Case cases[] = {
        {"-t exact path and a directory prefix",
         {"-t", "arc.varnu", "tree/a/1.txt", "tree/b/"},
         "  tree/a/1.txt OK\n  tree/b// (dir)\n  tree/b/3.txt OK\n",
         {}},
        {"-t prefix stops at a slash",
         {"-t", "arc.varnu", "tree/a"},
         "  tree/a// (dir)\n  tree/a/1.txt OK\n  tree/a/2.txt OK\n",
         {}},
        {"-t selector matching nothing", {"-t", "arc.varnu", "tree/c"}, none_selected, {}},
        {"-d with a selector",
         {"-d", "arc.varnu", "out", "tree/b"},
         "  tree/b// (dir)\n  tree/b/3.txt OK\n",
         {"tree/b/3.txt"}},
        {"-d -year",
         {"-d", "arc.varnu", "out", "-year", "2024"},
         "  tree/a/1.txt OK\n  tree/a/2.txt OK\n  tree/top.txt OK\n",
         {"tree/a/1.txt", "tree/a/2.txt", "tree/top.txt"}},
        {"-t -datestart -dateend, whole days inclusive",
         {"-t", "arc.varnu", "-datestart", "2024-07-01", "-dateend", "2024-12-31"},
         "  tree/a/2.txt OK\n  tree/top.txt OK\n",
         {}},
        {"-t -dateend exact second",
         {"-t", "arc.varnu", "-dateend", "2024-12-31T23:59:58"},
         "  tree// (dir)\n  tree/a// (dir)\n  tree/a/1.txt OK\n  tree/a/2.txt OK\n"
         "  tree/ab// (dir)\n  tree/b// (dir)\n  tree/b/3.txt OK\n",
         {}},
        {"-t -datestart exact second",
         {"-t", "arc.varnu", "-datestart", "2024-12-31T23:59:59"},
         "  tree/ab/4.txt OK\n  tree/top.txt OK\n",
         {}},
        {"-t selector and -year together",
         {"-t", "arc.varnu", "tree/a/", "-year", "2024"},
         "  tree/a/1.txt OK\n  tree/a/2.txt OK\n",
         {}},
        {"-d -year matching nothing", {"-d", "arc.varnu", "out", "-year", "2099"}, none_dated, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        make_dated_tree(dir);
        CliResult r = run_varnu(c.args, dir.path());
        // Selecting nothing is not an error: those cases also end with status 0, and their message
        // goes to standard output.
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("", r.err);
        for (const std::string& path : c.extracted) {
            EXPECT_TRUE(file_exists(dir.at("out/" + path))) << path;
        }
        if (c.args[0] == "-d") {
            size_t files = 0;
            // When nothing matches, as with -year 2099, the output directory may not exist, and
            // the count stays 0.
            if (file_exists(dir.at("out"))) {
                for (const char* p : {"tree/a/1.txt", "tree/a/2.txt", "tree/b/3.txt",
                                      "tree/top.txt", "tree/ab/4.txt"}) {
                    files += file_exists(dir.at(std::string("out/") + p)) ? 1 : 0;
                }
            }
            // The loop above found each listed file; an equal count over the five files of the
            // tree then means that none of the others was written.
            EXPECT_EQ(c.extracted.size(), files) << "only the selected files are written";
        }
    }
}

TEST(OptionsEndToEnd, OverwriteAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string out;
        std::string err;
        std::string left; // content of out/tree/a/1.txt afterwards
    };
    // The question goes to standard error and ends without a newline. Empty input counts as no. A
    // skipped file still leaves status 0, and in the last case 2.txt, which is not yet in out, is
    // extracted although 1.txt is kept.
    const Case cases[] = {
        {"-y overwrites without asking",
         {"-d", "-y", "arc.varnu", "out", "tree/a/1.txt"},
         "",
         "  tree/a/1.txt OK\n",
         "",
         "one\n"},
        {"-n skips",
         {"-d", "-n", "arc.varnu", "out", "tree/a/1.txt"},
         "",
         "  tree/a/1.txt skipped\n",
         "varnu: out/tree/a/1.txt exists, skipping (--no-clobber)\n",
         "old\n"},
        {"asked, y",
         {"-d", "arc.varnu", "out", "tree/a/1.txt"},
         "y\n",
         "  tree/a/1.txt OK\n",
         "varnu: out/tree/a/1.txt exists. Overwrite? [y/N] ",
         "one\n"},
        {"asked, no answer",
         {"-d", "arc.varnu", "out", "tree/a/1.txt"},
         "",
         "  tree/a/1.txt skipped\n",
         "varnu: out/tree/a/1.txt exists. Overwrite? [y/N] ",
         "old\n"},
        {"-n on the other files of a directory",
         {"-d", "-n", "arc.varnu", "out", "tree/a"},
         "",
         "  tree/a// (dir)\n  tree/a/1.txt skipped\n  tree/a/2.txt OK\n",
         "varnu: out/tree/a/1.txt exists, skipping (--no-clobber)\n",
         "old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        make_dated_tree(dir);
        // The old content has the same length as the archived "one\n", so the content and not the
        // size shows which of the two is left.
        write_file(dir.at("out/tree/a/1.txt"), std::string("old\n"));
        CliResult r = run_varnu(c.args, dir.path(), c.stdin_text);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.left, read_file(dir.at("out/tree/a/1.txt")));
    }
}

TEST(OptionsEndToEnd, CreateOntoAnExistingArchive) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string err;
        bool replaced; // else the run ends with status 1, its archive not written
    };
    // Declining differs from extraction: there a skipped file still ends with status 0, here the
    // whole run has nothing to write and ends with status 1.
    const Case cases[] = {
        {"-n keeps it",
         {"-c", "-n", "in.txt", "arc.varnu"},
         "",
         "varnu: arc.varnu exists, skipping (--no-clobber)\n",
         false},
        {"-y replaces it", {"-c", "-y", "in.txt", "arc.varnu"}, "", "", true},
        {"asked, n",
         {"-c", "in.txt", "arc.varnu"},
         "n\n",
         "varnu: arc.varnu exists. Overwrite? [y/N] ",
         false},
        {"asked, no answer",
         {"-c", "in.txt", "arc.varnu"},
         "",
         "varnu: arc.varnu exists. Overwrite? [y/N] ",
         false},
        {"asked, y",
         {"-c", "in.txt", "arc.varnu"},
         "y\n",
         "varnu: arc.varnu exists. Overwrite? [y/N] ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.at("in.txt"), std::string("new content\n"));
        // Not a readable archive, so -c has to replace it without parsing it, and the refusing
        // cases can check that the same text is still there.
        write_file(dir.at("arc.varnu"), std::string("not an archive"));
        CliResult r = run_varnu(c.args, dir.path(), c.stdin_text);
        EXPECT_EQ(c.replaced ? 0 : 1, r.status);
        EXPECT_EQ(c.err, r.err);
        if (c.replaced) {
            LayoutArchive a = read_layout(read_bytes(dir.at("arc.varnu")));
            EXPECT_EQ("", a.error);
            // One entry means the archive was written anew and not extended; it is fatal because
            // entries[0] is read next.
            ASSERT_EQ(1u, a.entries.size());
            EXPECT_EQ("in.txt", a.entries[0].path);
        } else {
            // The old file must keep its content, so the refusal has to come before the target is
            // opened for writing or truncated.
            EXPECT_EQ("not an archive", read_file(dir.at("arc.varnu")));
            EXPECT_EQ("", r.out);
        }
    }
}

} // namespace
} // namespace varnu
