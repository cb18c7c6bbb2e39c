// The -d and -t modes end to end on archives built in-process: sound and damaged entries,
// structural damage, overwrite policies, permission bits, selectors and links in the output
// directory.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "entry_fixture.h"
#include "ops/extract.h"
#include "support/bad_headers.h"

namespace varnu {
namespace {

using test::CliResult;
using test::FixtureEntry;
using test::run_in_child;

// Each test builds an archive in its own scratch directory, hands it to extract_or_test in a child
// process, and compares the exit status and both output streams with exact text. Files written by
// an extraction land under "out" in the same scratch directory, so out() is where their content
// and modes are read back. Because the call happens in a child, its umask and output do not touch
// the test process, and one test can call run several times.
class Extract : public ::testing::Test {
  protected:
    // Writes the image under the given name and returns its path for run. A test that needs a
    // second archive beside the first passes another name, as SelectorsAndDateFilters does with
    // empty.varnu.
    std::string archive(const std::vector<FixtureEntry>& entries, const char* name = "a.varnu") {
        std::string path = dir_.at(name);
        test::write_file(path, test::archive_image(entries));
        return path;
    }
    // A zero extract selects the test mode, any other value the extracting mode. The answer goes
    // to the child as its input and serves the overwrite question. The settings hold bare pointers
    // into out and selectors; both stay alive because run_in_child hands back the finished result
    // before this method returns.
    CliResult run(const std::string& path, int extract, OverwritePolicy policy = OVERWRITE_FORCE,
                  std::vector<const char*> selectors = {}, const DateFilter* filter = nullptr,
                  const std::string& answer = "") {
        std::string out = dir_.at("out");
        return run_in_child(
            [&] {
                // Default permissions depend on the umask, so it is pinned here: 0666 becomes 0644
                // and 0777 becomes 0755, whatever the caller's environment has. Setting it inside
                // the lambda confines it to the child.
                umask(022);
                return extract_or_test(
                    path.c_str(), extract ? ReadMode::Extract : ReadMode::Test,
                    ExtractSettings{.out_dir = out.c_str(),
                                    .overwrite = policy,
                                    .selectors = selectors.data(),
                                    .nselectors = static_cast<int>(selectors.size()),
                                    .date_filter = filter});
            },
            answer);
    }
    std::string out(const std::string& relative) { return dir_.at("out/" + relative); }
    test::ScratchDir dir_;
};

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the set-id
// and sticky bits beside the nine permission bits. A path that cannot be examined yields
// 0xFFFFFFFF, which no masked mode can equal, so a comparison with an expected mode then fails.
uint32_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// 56 bytes long, newline included. ReadingCli relies on that length when it expects "56 B" in the
// tree listing, so a change here must be carried over there.
const std::string TEXT = "The quick brown fox jumps over the lazy dog. 0123456789\n";

// Covers the shapes an entry can take: a directory, a compressible file with the default settings,
// a file stored raw without error correction (the two zeros), and a file with no content.
std::vector<FixtureEntry> sound_entries() {
    return {test::dir_entry("docs/"), test::file_entry("docs/a.txt", TEXT + TEXT + TEXT),
            test::file_entry("docs/raw.bin", "raw bytes", 0, 0), test::file_entry("empty", "")};
}

TEST_F(Extract, SoundArchiveTestedAndExtracted) {
    std::string path = archive(sound_entries());
    // The stored name of a directory already ends in a slash and the printed line adds another,
    // hence "docs//". Both modes must print these same lines, so one string serves the two runs.
    const char* lines = "  docs// (dir)\n  docs/a.txt OK\n  docs/raw.bin OK\n  empty OK\n";
    CliResult r = run(path, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines);
    // Test mode reads and checks everything but creates nothing. This has to be looked at before
    // the extracting run below, which does create the directory.
    EXPECT_FALSE(test::file_exists(out("docs")));

    r = run(path, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(test::read_file(out("docs/a.txt")), TEXT + TEXT + TEXT);
    EXPECT_EQ(test::read_file(out("docs/raw.bin")), "raw bytes");
    EXPECT_TRUE(test::file_exists(out("empty")));
    EXPECT_EQ(test::read_file(out("empty")), "");
}

// Damage of every kind, each case read by -t and by -d: the status, the exact lines and, for
// -d, which files were written with which content (the others are absent).
TEST_F(Extract, DamageTable) {
    // The two texts differ in their last byte, so content written under the wrong name would show.
    // Most cases below start from the image of these two entries.
    const std::vector<FixtureEntry> entries = {test::file_entry("a.txt", TEXT),
                                               test::file_entry("b.txt", TEXT + "b")};
    const std::vector<uint8_t> image = test::archive_image(entries);
    // Where the stored data of b.txt begins. An entry is laid out as header, path, data, so its
    // path starts 5 bytes before this offset and its header ENTRY_HEADER_SIZE bytes before that.
    const size_t b_data = test::stored_offset(entries, 1);
    // One damaged archive with what both modes must print for it. A file that is not listed in
    // written must be absent after -d, and after -t neither file may exist, so a row without the
    // list asserts that nothing was written.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int status;
        std::string out;
        std::string err; // "%p" stands for the archive path
        std::vector<std::pair<std::string, std::string>> written = {}; // by -d
    };
    // Ends the file 5 bytes into the data of b.txt. The entry before the cut is whole and must
    // still be read and written.
    std::vector<uint8_t> cut_in_data(image.begin(), image.begin() + b_data + 5);
    std::vector<uint8_t> bad_header = image;
    // Flips one bit inside the header of a.txt, the first entry, which starts right after the
    // archive header. The expected message names that start as offset 16. The content is
    // recovered, yet the status is 3 because the archive itself is damaged.
    bad_header[ARCHIVE_HEADER_SIZE + 20] ^= 0x01;
    // The end marker is a 16-bit zero where the next path length would be, so dropping two bytes
    // removes just the marker. Both entries stay complete and are extracted; only the status and
    // the message tell of the loss.
    std::vector<uint8_t> no_end(image.begin(), image.end() - 2);
    std::vector<uint8_t> trailing = image;
    trailing.push_back(0x7F);
    // b.txt's path length (5) read as the end marker after two flipped bits.
    std::vector<uint8_t> end_early = image;
    // This is the low byte of the little-endian path length at the very start of the header of
    // b.txt. Going from 5 (binary 101) to 0 changes two bits, which matches the "2 bits flipped"
    // in the expected message, and 167 there is the offset of this byte.
    end_early[b_data - ENTRY_HEADER_SIZE - 5] = 0;

    std::vector<FixtureEntry> flipped = {test::file_entry("a.txt", TEXT)};
    // The case below means something only if the entry carries error correction; without the flag
    // a flipped bit could not be repaired and the expected status 0 would be wrong.
    EXPECT_TRUE(flipped[0].info.flags & ENTRY_FLAG_BCH);
    flipped[0].stored[3] ^= 0x20;
    // 40 bit errors in one codeword of a t = 8 code.
    std::vector<FixtureEntry> unrepairable = {test::file_entry("a.txt", TEXT, 0),
                                              test::file_entry("b.txt", "second")};
    // Flips bits 0, 11, 22 and so on up to 429, which is bit 5 of byte 53. Every step hits a
    // different bit, so no flip undoes another and all 40 errors remain, five times what the code
    // can correct.
    for (size_t bit = 0; bit < 40 * 11; bit += 11)
        unrepairable[0].stored[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    std::vector<FixtureEntry> mismatch = {test::file_entry("a.txt", TEXT, 0, 0),
                                          test::file_entry("b.txt", "ok", 0, 0)};
    // The header now claims 57 bytes where the content has 56. The change is made before
    // archive_image builds the file, so the expected complaint is about the size and not about a
    // damaged header.
    mismatch[0].info.original_size += 1;
    std::vector<FixtureEntry> compressed_mismatch = {test::file_entry("a.txt", TEXT, 6, 8),
                                                     test::file_entry("b.txt", "ok", 0, 0)};
    // The opposite direction from the raw case above: the header claims 55 bytes while the
    // decompressed content has 56.
    compressed_mismatch[0].info.original_size -= 1;
    // A sound blob under a wrong stored CRC16, and under 0000 (what archives from before the
    // CRC16 carry): the mode prints the matching message before the entry's own line.
    std::vector<FixtureEntry> wrong_crc = {test::file_entry("a.txt", TEXT, 6, 0),
                                           test::file_entry("b.txt", "ok", 0, 0)};
    // The true value is kept, and the second vector copied, before either CRC is altered. Taken
    // later, the copy would carry the altered field and the messages would quote the wrong
    // computed value.
    const uint16_t blob_crc = wrong_crc[0].info.blob_crc16;
    std::vector<FixtureEntry> zero_crc = wrong_crc;
    wrong_crc[0].info.blob_crc16 ^= 0x0101;
    zero_crc[0].info.blob_crc16 = 0;
    char crc_line[300];
    std::snprintf(crc_line, sizeof crc_line,
                  "varnu: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                  wrong_crc[0].info.blob_crc16, blob_crc);
    // Copied out at once because the same buffer is filled again for the next message.
    const std::string wrong_crc_line = crc_line;
    std::snprintf(crc_line, sizeof crc_line,
                  "varnu: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
                  "predates the CRC16 migration, or the data is corrupt; re-create it\n",
                  blob_crc);
    const std::string zero_crc_line = crc_line;

    std::vector<Case> cases = {
        {"cut_in_data",
         cut_in_data,
         3,
         "  a.txt OK\n",
         // Zeros in place of what is missing: they cannot make up for content.
         "varnu: entry b.txt claims more data than the file holds\nvarnu: b.txt: corrupt or "
         "unrecoverable data\n",
         {{"a.txt", TEXT}}},
        // The walk mends a header a bit or two off its CRC-32, and says so.
        {"bad_header",
         bad_header,
         3,
         "  a.txt OK\n  b.txt OK\n",
         "varnu: entry header at offset 16 mended (1 bit flipped)\n",
         {{"a.txt", TEXT}, {"b.txt", TEXT + "b"}}},
        {"no_end_marker",
         no_end,
         3,
         "  a.txt OK\n  b.txt OK\n",
         "varnu: %p is truncated\n",
         {{"a.txt", TEXT}, {"b.txt", TEXT + "b"}}},
        {"trailing_byte",
         trailing,
         3,
         "  a.txt OK\n  b.txt OK\n",
         "varnu: %p has trailing bytes after the end marker\n",
         {{"a.txt", TEXT}, {"b.txt", TEXT + "b"}}},
        {"end_marker_early",
         end_early,
         3,
         "  a.txt OK\n  b.txt OK\n",
         "varnu: entry header at offset 167 mended (2 bits flipped)\n",
         {{"a.txt", TEXT}, {"b.txt", TEXT + "b"}}},
        {"flipped_bit_corrected",
         test::archive_image(flipped),
         0,
         "  a.txt OK (BCH corrected bit errors)\n",
         "",
         {{"a.txt", TEXT}}},
        {"unrepairable_entry_does_not_stop_the_next",
         test::archive_image(unrepairable),
         3,
         "  b.txt OK\n",
         "varnu: a.txt: corrupt or unrecoverable data\n",
         {{"b.txt", "second"}}},
        // Content that checks out under another size than its header's: a size mismatch.
        {"stored_entry_whose_size_disagrees",
         test::archive_image(mismatch),
         3,
         "  b.txt OK\n",
         "varnu: a.txt: size mismatch after decode\n",
         {{"b.txt", "ok"}}},
        {"compressed_entry_whose_size_disagrees",
         test::archive_image(compressed_mismatch),
         3,
         "  b.txt OK\n",
         "varnu: a.txt: size mismatch after decode\n",
         {{"b.txt", "ok"}}},
        {"wrong_blob_crc16",
         test::archive_image(wrong_crc),
         3,
         "  b.txt OK\n",
         wrong_crc_line + "varnu: a.txt: corrupt or unrecoverable data\n",
         {{"b.txt", "ok"}}},
        {"zero_blob_crc16",
         test::archive_image(zero_crc),
         3,
         "  b.txt OK\n",
         zero_crc_line + "varnu: a.txt: corrupt or unrecoverable data\n",
         {{"b.txt", "ok"}}},
    };
    // Adds one row for each damaged archive header from the shared table. Nothing may be printed
    // on standard output or written for these, even though the entries behind the header are
    // intact: without a valid archive header no entry is read.
    for (const test::BadArchiveHeader& h : test::bad_archive_headers()) {
        cases.push_back(
            {h.name, test::with_bad_header(h, image), 3, "", std::string("varnu: %p") + h.tail});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.at(std::string(c.name) + ".varnu");
        test::write_file(path, c.bytes);
        std::string err = c.err;
        // The path is known only after the file has been named, so it is put in here. Only the
        // first %p is replaced, which limits a row to one; rows without it pass through unchanged.
        if (size_t at = err.find("%p"); at != std::string::npos) err.replace(at, 2, path);
        for (int extract : {0, 1}) {
            SCOPED_TRACE(extract ? "-d" : "-t");
            // Both modes and all cases share one output directory. Without this removal a file
            // from an earlier round would break the checks for absence, or satisfy a content check
            // that the current run did not earn.
            std::filesystem::remove_all(dir_.at("out"));
            CliResult r = run(path, extract);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, err);
            for (const char* name : {"a.txt", "b.txt"}) {
                auto w = std::find_if(c.written.begin(), c.written.end(),
                                      [&](const auto& p) { return p.first == name; });
                // The third part of each check: status and output are the same for both modes, and
                // only here do they differ, since a row's files are expected from -d alone.
                if (extract && w != c.written.end()) {
                    EXPECT_EQ(test::read_file(out(name)), w->second) << name;
                } else {
                    EXPECT_FALSE(test::file_exists(out(name))) << name;
                }
            }
        }
    }
    // An archive that cannot be opened gives status 2, apart from the 3 that stands for damaged
    // content in the table above.
    CliResult r = run(dir_.at("missing.varnu"), 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "varnu: cannot open " + dir_.at("missing.varnu") + ": No such file or directory\n");
}

TEST_F(Extract, OverwritePolicies) {
    std::string path = archive({test::file_entry("a.txt", TEXT)});
    // The answer is what the child reads when asked. A null err means that nothing may be printed
    // on standard error, while the other values are appended to the path of the existing file.
    struct Case {
        OverwritePolicy policy;
        const char* answer;
        bool replaced;
        const char* err; // after "varnu: <out>/a.txt"
    };
    // Only an explicit yes replaces the file: "n" and an empty input, where the question meets the
    // end of input, both leave it alone. Skipping is not an error, so all five rows expect status
    // 0.
    const Case cases[] = {
        {OVERWRITE_NEVER, "", false, " exists, skipping (--no-clobber)\n"},
        {OVERWRITE_ASK, "n\n", false, " exists. Overwrite? [y/N] "},
        {OVERWRITE_ASK, "", false, " exists. Overwrite? [y/N] "},
        {OVERWRITE_ASK, "yes\n", true, " exists. Overwrite? [y/N] "},
        {OVERWRITE_FORCE, "", true, nullptr},
    };
    for (const Case& c : cases) {
        // Put back before every case, because a case that replaces the file would otherwise leave
        // the new text for the next one to find.
        test::write_file(out("a.txt"), "old");
        CliResult r = run(path, 1, c.policy, {}, nullptr, c.answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.replaced ? "  a.txt OK\n" : "  a.txt skipped\n") << c.answer;
        EXPECT_EQ(r.err, c.err ? "varnu: " + out("a.txt") + c.err : "") << c.answer;
        EXPECT_EQ(test::read_file(out("a.txt")), c.replaced ? TEXT : "old") << c.answer;
    }
    // Nothing there yet: the file is written under every policy, and no question is asked.
    for (OverwritePolicy policy : {OVERWRITE_NEVER, OVERWRITE_ASK, OVERWRITE_FORCE}) {
        std::remove(out("a.txt").c_str());
        // No answer is supplied here. If the question were asked after all, it would meet the end
        // of input and the file would be skipped, so the checks on the output and content would
        // fail too.
        CliResult r = run(path, 1, policy);
        EXPECT_EQ(r.status, 0) << policy;
        EXPECT_EQ(r.err, "") << policy;
        EXPECT_EQ(r.out, "  a.txt OK\n") << policy;
        EXPECT_EQ(test::read_file(out("a.txt")), TEXT) << policy;
    }
}

// Run as an ordinary user as well as by the current one: root may write into a directory
// without its owner's write bit, so only an ordinary user shows that read-only directories are
// filled before they get their stored modes.
// Entries written before the path check (no flag 0x08) of mode 0 keep the default permissions;
// the check's own test covers a mode of 0 with the flag, which means 0000.
void strip_path_checks(const std::string& path) {
    std::vector<uint8_t> bytes = test::read_bytes(path);
    // Walks the entries in place up to the zero path length that marks the end. The walk trusts
    // the lengths it reads and has no bounds check, so it must be given a complete, undamaged
    // archive, such as one just built by archive().
    for (size_t at = ARCHIVE_HEADER_SIZE; get_le16(bytes.data() + at) != 0;) {
        uint8_t* h = bytes.data() + at;
        h[ENTRY_OFF_FLAGS] = static_cast<uint8_t>(h[ENTRY_OFF_FLAGS] & ~ENTRY_FLAG_PATH_CHECK);
        // 0xFFF equals octal 07777, so the permission, set-id and sticky bits survive and all bits
        // above them are cleared. A mode of 06755 passes through as it is.
        put_le32(h + ENTRY_OFF_MODE, get_le32(h + ENTRY_OFF_MODE) & 0xFFF);
        // Has to follow both edits, since the checksum covers the fields just changed. With a
        // stale one the reader would take the header for damaged, and the test expects an empty
        // error stream.
        put_le32(h + ENTRY_OFF_HEADER_CRC32, crc32(h, ENTRY_CRC_COVERED));
        at += ENTRY_HEADER_SIZE + get_le16(h) + get_le64(h + ENTRY_OFF_STORED_SIZE);
    }
    test::write_file(path, bytes);
}

TEST_F(Extract, PermissionBits) {
    // The directories come before what they contain, and ro/ and ro/sub/ forbid writing. An
    // extractor that applied each directory's mode on creation could not put ro/x or ro/sub/y in
    // place as an ordinary user.
    std::string path = archive({
        test::dir_entry("d/", 0),
        test::file_entry("d/f", "zero mode", 6, 8, 0),
        test::file_entry("g", "private", 6, 8, 0600),
        test::file_entry("s", "set-id", 6, 8, 06755),
        test::dir_entry("ro/", 0555),
        test::file_entry("ro/x", "inside a read-only directory", 6, 8, 0444),
        test::dir_entry("ro/sub/", 0500),
        test::file_entry("ro/sub/y", "deeper", 6, 8, 0644),
    });
    strip_path_checks(path);
    // The ordinary user of the second round must be able to create the output directory here and
    // to read the archive, which the next line sees to.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string out_dir = dir_.at("out");
    for (bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "ordinary user" : "current user");
        // Calls extract_or_test itself because run always uses the current user. The settings have
        // to stay equal to those run passes, so that both rounds can share the expectations below.
        CliResult r = as_user ? test::run_as_user([&] {
            return extract_or_test(
                path.c_str(), ReadMode::Extract,
                ExtractSettings{.out_dir = out_dir.c_str(), .overwrite = OVERWRITE_FORCE});
        })
                              : run(path, 1);
        // Can only happen in the second round, so by then the checks for the current user have
        // already been made.
        if (r.status == test::CANNOT_SWITCH_USER)
            SKIP_OR_FAIL_IN_CI("cannot switch to an ordinary user");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // A stored mode of 0 without the path-check flag means "not recorded", so the directory
        // gets the default 0755 and the file d/f the default 0644.
        EXPECT_EQ(mode_of(out("d")), 0755u);
        EXPECT_EQ(mode_of(out("d/f")), 0644u);
        EXPECT_EQ(mode_of(out("g")), 0600u);
        EXPECT_EQ(mode_of(out("s")), 0755u) << "set-id bits need --same-permissions";
        EXPECT_EQ(mode_of(out("ro/x")), 0444u);
        EXPECT_EQ(mode_of(out("ro/sub/y")), 0644u);
        EXPECT_EQ(mode_of(out("ro/sub")), 0500u);
        EXPECT_EQ(mode_of(out("ro")), 0555u);
        EXPECT_EQ(test::read_file(out("ro/sub/y")), "deeper");
        EXPECT_EQ(test::read_file(out("ro/x")), "inside a read-only directory");
        // Let the next round and the scratch directory's removal through.
        chmod(out("ro").c_str(), 0755);
        chmod(out("ro/sub").c_str(), 0755);
        std::filesystem::remove_all(out_dir);
    }
}

TEST_F(Extract, SelectorsAndDateFilters) {
    std::string path = archive({
        test::dir_entry("photos/"),
        test::file_entry("photos/a.jpg", "a", 6, 8, 0644, 1719791999), // 2024-06-30T23:59:59
        test::file_entry("photos2/b.jpg", "b", 6, 8, 0644, 1719792000),
        test::file_entry("docs/c.txt", "c", 6, 8, 0644, 1704067199), // 2023-12-31T23:59:59
    });
    DateFilter june;
    // Only the end is set, and it reaches to the last second of the day: 1719791999 passes and
    // 1719792000, one second later, does not. With no start, the file from 2023 passes as well.
    ASSERT_EQ(parse_date("2024-06-30", 1, june.end), 0);
    // A time would have to lie in 2024 and yet not after the end of 2023, so no entry can match.
    // The file dated 2023-12-31 meets the end but not the year; the two photos fail the end.
    DateFilter contradiction;
    contradiction.year = 2024;
    ASSERT_EQ(parse_date("2023-12-31", 1, contradiction.end), 0);
    struct Case {
        std::vector<const char*> selectors;
        const DateFilter* filter;
        std::string out;
    };
    // Selectors match whole path components: "photos/" does not take photos2, and "photo" matches
    // nothing. When nothing matches, the message names the kinds of filter in use, goes to
    // standard output and leaves the status at 0.
    const Case cases[] = {
        {{"photos/"}, nullptr, "  photos// (dir)\n  photos/a.jpg OK\n"},
        {{"photos2", "docs"}, nullptr, "  photos2/b.jpg OK\n  docs/c.txt OK\n"},
        {{"photo"}, nullptr, "no entries match the given selector(s)\n"},
        {{"photos/a.jpg"},
         &contradiction,
         "no entries match the given selector(s) and date filter(s)\n"},
        {{}, &contradiction, "no entries match the given date filter(s)\n"},
        {{}, &june, "  photos// (dir)\n  photos/a.jpg OK\n  docs/c.txt OK\n"},
    };
    for (const Case& c : cases) {
        CliResult r = run(path, 0, OVERWRITE_FORCE, c.selectors, c.filter);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
    // The same selection when extracting: directories of entries that were not selected must not
    // even be created.
    CliResult r = run(path, 1, OVERWRITE_FORCE, {"photos/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(test::file_exists(out("photos/a.jpg")));
    EXPECT_FALSE(test::file_exists(out("photos2")));
    EXPECT_FALSE(test::file_exists(out("docs")));

    // An archive without entries is silent when no selector or filter was given; the "no entries
    // match" message belongs to a selection that found nothing.
    r = run(archive({}, "empty.varnu"), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(Extract, NeverWritesThroughLinks) {
    std::string outside = dir_.at("outside");
    test::write_file(outside + "/keep", "keep");
    ASSERT_EQ(mkdir(dir_.at("out").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), out("docs").c_str()), 0);
    // The target does not exist yet. Opening the name for writing and following the link would
    // create it outside the output directory, which the check for "planted" below would reveal.
    ASSERT_EQ(symlink((outside + "/planted").c_str(), out("a.txt").c_str()), 0);
    std::string path = archive({test::dir_entry("docs/sub/"), test::file_entry("docs/keep", "x"),
                                test::file_entry("a.txt", "y"), test::file_entry("b.txt", "z")});
    CliResult r = run(path, 1);
    // The system's text for ELOOP, the error an open that refuses to follow links reports on
    // meeting one.
    const std::string loop = ": Too many levels of symbolic links\n";
    EXPECT_EQ(r.status, 2);
    // A link on the way is refused; a link at the name itself is replaced by the new file.
    EXPECT_EQ(r.err, "varnu: cannot create directory " + out("docs/sub/") + loop +
                         "varnu: cannot write " + out("docs/keep") + loop);
    // The refusals do not end the run: the later entries a.txt and b.txt are still written, and
    // the status of 2 remains.
    EXPECT_EQ(r.out, "  docs/sub// (dir)\n  a.txt OK\n  b.txt OK\n");
    EXPECT_EQ(test::read_file(outside + "/keep"), "keep");
    EXPECT_FALSE(test::file_exists(outside + "/sub"));
    EXPECT_FALSE(test::file_exists(outside + "/planted"));
    struct stat st;
    // lstat and not stat, so that a link left in place would be seen as a link and fail the check
    // for a regular file.
    ASSERT_EQ(lstat(out("a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(out("a.txt")), "y");
}

TEST_F(Extract, WriteFailureRaisesStatusToTwo) {
    std::vector<FixtureEntry> entries = {test::file_entry("a.txt", TEXT)};
    std::string path = archive(entries);
    // A regular file holds the name of the output directory, so nothing can be created below it
    // and the system answers "Not a directory". The entry decodes without error but gets no OK
    // line, because it was not written.
    test::write_file(dir_.at("out"), "a file where the directory should be");
    CliResult r = run(path, 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnu: cannot write " + out("a.txt") + ": Not a directory\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Extract, EmptyOutputDirectoryIsTheCurrentOne) {
    // "" joined with "/" would put the files at the file-system root.
    const std::string name = "varnu-empty-out-" + std::to_string(getpid());
    std::string path = archive({test::dir_entry(name + "/"), test::file_entry(name + "/f", "x")});
    std::string cwd = dir_.at("cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    // The change of directory stays in the child. If it fails, 99 comes back as the status and the
    // expectation of 0 reports it.
    CliResult r = run_in_child([&] {
        if (chdir(cwd.c_str()) != 0) return 99;
        return extract_or_test(path.c_str(), ReadMode::Extract,
                               ExtractSettings{.out_dir = "", .overwrite = OVERWRITE_FORCE});
    });
    // Noted first and asserted only after the cleanup, so that a failing run does not leave its
    // files at the root.
    bool at_root = test::file_exists("/" + name);
    if (at_root) {
        std::remove(("/" + name + "/f").c_str());
        rmdir(("/" + name).c_str());
    }
    EXPECT_FALSE(at_root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(cwd + "/" + name + "/f"), "x");
}

} // namespace
} // namespace varnu

namespace varnu {
namespace {

// The reading modes through the built program, on an archive the program made itself.
TEST(ReadingCli, CreateThenReadBack) {
    test::ScratchDir dir;
    test::write_file(dir.at("docs/a.txt"), TEXT);
    test::write_file(dir.at("docs/sub/b"), "b");
    // Run from the scratch directory with a relative name, so the archive appears there as
    // docs.varnu and the stored paths begin with docs/.
    test::CliResult made = test::run_varnu({"-c", "docs"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The rows run in order against the same archive. The second is the only one that extracts,
    // and its selector takes docs/sub but not docs/a.txt; the checks after the loop depend on it.
    // The year 2020 matches nothing because the files were made during this run.
    const Case cases[] = {
        {{"-t", "docs.varnu"},
         0,
         "  docs// (dir)\n  docs/a.txt OK\n  docs/sub// (dir)\n  docs/sub/b OK\n"},
        {{"-d", "docs.varnu", "out", "docs/sub"}, 0, "  docs/sub// (dir)\n  docs/sub/b OK\n"},
        {{"-t", "docs.varnu", "nothing"}, 0, "no entries match the given selector(s)\n"},
        {{"-tr", "docs.varnu"},
         0,
         "docs.varnu\n└── docs/\n    ├── a.txt (56 B)\n    └── sub/\n        └── b (1 B)\n\n"
         "2 directories, 2 files\n"},
        {{"-t", "docs.varnu", "-year", "2020"}, 0, "no entries match the given date filter(s)\n"},
    };
    for (const Case& c : cases) {
        test::CliResult r = test::run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    EXPECT_EQ(test::read_file(dir.at("out/docs/sub/b")), "b");
    EXPECT_FALSE(test::file_exists(dir.at("out/docs/a.txt")));
}

} // namespace
} // namespace varnu
