// Archive creation through the built binary: naming, levels, error correction, the overwrite
// policies and the failure table. Every archive written is read back with the header reader
// and every file entry decoded and compared with its source.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "cli/usage_golden.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One line of TEXT is 44 bytes, so 200 of them make 8800 bytes. The expected progress lines rest
// on that: 8800 / 1024 prints as 8.6 KiB, and 127 / 8800 as 1.4%. Changing the sentence or the
// count changes those strings too.
const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "the quick brown fox jumps over the lazy dog\n";
    return s;
}();

// The tree every case starts from.
void standard_tree(const std::string& root) {
    // Nothing has made the photos directory at this point, so this call relies on write_file to
    // create missing parents.
    test::write_file(root + "/photos/a.txt", TEXT);
    fs::create_directories(root + "/photos/sub");
    test::write_file(root + "/empty.bin", "");
    test::write_file(root + "/noise.bin", test::random_bytes(4096, 1)); // seed 1
    // The length 3000 is repeated as a literal in the PinnedSmallCodeManyCodewords check, so the
    // two must change together.
    test::write_file(root + "/big.txt", TEXT.substr(0, 3000));
    fs::create_directories(root + "/tree/x");
    fs::create_directories(root + "/tree/y");
}

// entries and stored run in parallel: stored[i] holds the bytes that followed the header of
// entries[i]. A default-constructed image, with ok false and no entries, is what a case's check
// receives when no archive is expected.
struct ArchiveImage {
    bool ok = false; // header, entries and end marker read back, nothing after it
    uint32_t entry_count = 0;
    std::vector<EntryInfo> entries;
    std::vector<Bytes> stored;
};

// Reads header and stored bytes in turn until the end marker. An early return hands back what was
// read so far with ok still false, so a caller must test ok before relying on the contents.
ArchiveImage read_archive(const std::string& path) {
    ArchiveImage img;
    File f = file_open(path.c_str(), "rb");
    if (!f) return img;
    int version = 0;
    if (read_archive_header(f.get(), version, img.entry_count) != 0) return img;
    for (;;) {
        EntryInfo e;
        // A result of 1 means the end marker was reached and 0 means an entry was read; anything
        // else is a damaged header and ends the read with ok false.
        const int rc = read_entry_header(f.get(), e);
        if (rc == 1) break;
        if (rc != 0) return img;
        Bytes data(e.stored_size);
        if (file_read(f.get(), data.data(), data.size()) != data.size()) return img;
        // Every entry -c writes carries its path check (which the reader has verified); the
        // cases compare the other flags.
        EXPECT_TRUE(e.flags & ENTRY_FLAG_PATH_CHECK) << e.path;
        e.flags = static_cast<uint8_t>(e.flags & ~ENTRY_FLAG_PATH_CHECK);
        img.entries.push_back(std::move(e));
        img.stored.push_back(std::move(data));
    }
    // Reaching the end marker is not enough: one more byte is requested, and only end of file sets
    // ok, so stray data behind the marker makes the image unsound.
    img.ok = std::fgetc(f.get()) == EOF;
    return img;
}

std::vector<std::string> paths_of(const ArchiveImage& img) {
    std::vector<std::string> out;
    for (const EntryInfo& e : img.entries) out.push_back(e.path);
    return out;
}

// Every entry keeps the format's invariants and every file decodes back to its source.
void expect_sound_entries(const ArchiveImage& img, const std::string& source_base) {
    // The fatal ASSERT macros return from the enclosing function, which is why this helper returns
    // void. Stopping here keeps the loop from judging a partly read image.
    ASSERT_TRUE(img.ok);
    // The count comes from the archive header while the entries were collected by reading up to
    // the end marker, so this catches a header that was written with a wrong number.
    EXPECT_EQ(img.entry_count, img.entries.size());
    uint8_t empty_sha[32];
    sha256(nullptr, 0, empty_sha);
    for (size_t i = 0; i < img.entries.size(); ++i) {
        const EntryInfo& e = img.entries[i];
        SCOPED_TRACE(e.path);
        if (e.flags & ENTRY_FLAG_DIRECTORY) {
            // The stored path already ends in a slash and the progress line adds another, which is
            // why the expected output shows "photos// (dir)".
            EXPECT_EQ(e.path.back(), '/');
            // One sum covers four fields: they are unsigned sizes and an id, so a total of zero
            // means that a directory has no stored bytes, no content and no code.
            EXPECT_EQ(e.stored_size + e.original_size + e.blob_size + entry_bch_id(e), 0u);
            EXPECT_EQ(0, std::memcmp(e.content_sha256, empty_sha, 32));
            // This is the same value that the EmptyFile case expects for a blob of no bytes.
            EXPECT_EQ(e.blob_crc16, 0xFFFF);
            continue;
        }
        // Stored paths are relative to the input's parent, not to the scratch directory. For
        // photos/a.txt given as a file the stored path is just a.txt, so that case sets
        // source_base to photos to find the source again.
        const Bytes source = test::read_bytes(source_base + "/" + e.path);
        EXPECT_EQ(e.original_size, source.size());
        // Without error correction the stored bytes are the blob itself, so its size and checksum
        // can be verified directly. With it, parity is mixed into the stored bytes and the blob is
        // checked through decode_entry below.
        if (!(e.flags & ENTRY_FLAG_BCH)) {
            EXPECT_EQ(e.stored_size, e.blob_size);
            EXPECT_EQ(entry_bch_id(e), 0u);
            EXPECT_EQ(e.blob_crc16, crc16(img.stored[i].data(), img.stored[i].size()));
        }
        DecodedEntry decoded;
        // Fatal on failure, because the content examined next is meaningful only after a
        // successful decode.
        ASSERT_EQ(decode_entry(EntryDecodeInput{.stored = img.stored[i].data(),
                                                .stored_len = e.stored_size,
                                                .level = e.level,
                                                .code_used = (e.flags & ENTRY_FLAG_BCH) != 0,
                                                .code_id = entry_bch_id(e),
                                                .expected_sha256 = e.content_sha256,
                                                .blob_len = e.blob_size,
                                                .stored_crc16 = e.blob_crc16},
                               decoded),
                  0);
        const ByteBuffer& content = decoded.content;
        // The decoder is given the hash from the archive, which would also match if the wrong
        // bytes had been hashed and stored. Comparing with the source on disk rules that out.
        EXPECT_EQ(Bytes(content.data, content.data + content.length), source);
        // A freshly written archive must need no repair. A non-zero count would mean that the
        // encoder wrote inconsistent codewords and that error correction was hiding it.
        EXPECT_EQ(decoded.corrected_bits, 0u);
    }
}

// One run of the binary and what it must leave behind. Cases name only the fields that differ from
// the defaults, and designated initializers must follow the order declared here. Empty err and out
// are still compared exactly, so leaving them out asserts that the stream stays silent.
struct CreateCase {
    const char* name;
    std::vector<std::string> args;
    std::string cwd = ""; // below the scratch directory
    std::string stdin_text = "";
    // In the cases below, 1 goes with refusals, such as a declined overwrite or an output equal to
    // the input, and 2 with file system trouble, including a run that writes its archive but skips
    // a file.
    int status = 0;
    std::string output = "";      // the archive the run names, relative to cwd ("" = none expected)
    std::string source_base = ""; // where stored paths are found, below the scratch directory
    std::string err = "";         // exact; "{R}" stands for the resolved scratch directory
    std::string out = "";         // exact
    std::function<void(const std::string& root)> setup = nullptr;
    std::function<void(const std::string& root, const ArchiveImage& img)> check = nullptr;
};

// Each search starts again from the front of the text, so root must not itself contain "{R}" or
// the loop would not end.
std::string substitute(std::string text, const std::string& root) {
    for (size_t at; (at = text.find("{R}")) != std::string::npos;) text.replace(at, 3, root);
    return text;
}

// The three bytes are not a valid archive. A case that reads the output back therefore proves that
// it was replaced, and one that finds "OLD" proves that it was left alone.
void old_archive(const std::string& root) {
    test::write_file(root + "/photos.varnu", "OLD");
}

// Compared element by element, so the order counts: a directory comes before its contents, and
// a.txt before sub/.
const std::vector<std::string> PHOTOS = {"photos/", "photos/a.txt", "photos/sub/"};

// Builds the table that drives CreateCli. The sizes in the expected output come from real
// compression and parity, so a change to the compressor, the default level or the default code
// shows up here as changed strings.
std::vector<CreateCase> create_cases() {
    std::vector<CreateCase> c;
    c.push_back({.name = "DirectoryWithSlash",
                 .args = {"-c", "photos/"},
                 .output = "photos.varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote photos.varnu (3 entries, 8.6 KiB -> 127 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(paths_of(img), PHOTOS);
                     EXPECT_EQ(img.entries[0].level, 6);
                     EXPECT_EQ(img.entries[1].level, 6); // the text compresses
                     // An equality rather than a mask test: no flag besides BCH may be set. It
                     // works because read_archive has already cleared the path-check flag.
                     EXPECT_EQ(img.entries[1].flags, ENTRY_FLAG_BCH);
                 }});
    c.push_back({.name = "OutputNamed",
                 .args = {"-c", "photos", "out.varnu"},
                 .output = "out.varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote out.varnu (3 entries, 8.6 KiB -> 127 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(paths_of(img), PHOTOS);
                 }});
    // The base name of "." is ".", so the output is "..varnu"; stored names come from the
    // current directory's own name.
    c.push_back({.name = "CurrentDirectory",
                 .args = {"-c", "."},
                 .cwd = "photos",
                 .output = "..varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote ..varnu (3 entries, 8.6 KiB -> 127 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(paths_of(img), PHOTOS);
                 }});
    // The walk over the current directory meets the archive left by an earlier run. It must be
    // left out of the new archive, and the skip turns the status into 2 although the archive is
    // written and sound. The warning prints the resolved path, hence the {R}.
    c.push_back(
        {.name = "OldOutputInsideInput",
         .args = {"-y", "-c", "."},
         .cwd = "photos",
         .status = 2,
         .output = "..varnu",
         .err = "varnu: skipping {R}/photos/..varnu (it is the output file)\n",
         .out = "  photos// (dir)\n"
                "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                "  photos/sub// (dir)\n"
                "varnu: wrote ..varnu (3 entries, 8.6 KiB -> 127 B) [some files skipped]\n",
         .setup = [](const std::string& r) { test::write_file(r + "/photos/..varnu", "OLD"); },
         .check = [](const std::string&,
                     const ArchiveImage& img) { EXPECT_EQ(paths_of(img), PHOTOS); }});
    // With compression and error correction both off, the stored bytes must equal the source byte
    // for byte. The archive is placed beside its input, under photos.
    c.push_back({.name = "LevelZeroNoEcc",
                 .args = {"-c", "-0", "-e", "0", "photos/a.txt"},
                 .output = "photos/a.txt.varnu",
                 .source_base = "photos",
                 .out = "  a.txt  8.6 KiB -> 8.6 KiB (100.0%)\nvarnu: wrote photos/a.txt.varnu (1 "
                        "entries, 8.6 KiB -> 8.6 KiB)\n",
                 .check = [](const std::string& r, const ArchiveImage& img) {
                     EXPECT_EQ(img.entries[0].level, 0);
                     EXPECT_EQ(img.entries[0].flags, 0);
                     EXPECT_EQ(img.stored[0], test::read_bytes(r + "/photos/a.txt"));
                 }});
    // Level 0 switches off compression only. Both sizes round to 8.6 KiB, so the growth from
    // parity is visible only in the 100.2% and in the comparison of stored_size with the text's
    // 8800 bytes.
    c.push_back({.name = "LevelZeroKeepsEcc",
                 .args = {"-c", "-0", "photos"},
                 .output = "photos.varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 8.6 KiB (100.2%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote photos.varnu (3 entries, 8.6 KiB -> 8.6 KiB)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(img.entries[1].level, 0);
                     EXPECT_EQ(img.entries[1].blob_size, TEXT.size());
                     EXPECT_EQ(img.entries[1].flags, ENTRY_FLAG_BCH);
                     EXPECT_GT(img.entries[1].stored_size, TEXT.size());
                 }});
    // The text takes 117 bytes here against 127 in DirectoryWithSlash. The difference of 10 bytes
    // is the parity, the same amount that the EmptyFile case shows on its own.
    c.push_back({.name = "NoEcc",
                 .args = {"-c", "-e", "0", "photos/"},
                 .output = "photos.varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 117 B (1.3%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote photos.varnu (3 entries, 8.6 KiB -> 117 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(img.entries[1].flags, 0);
                     EXPECT_EQ(img.entries[1].level, 6);
                     EXPECT_LT(img.entries[1].stored_size, TEXT.size());
                 }});
    c.push_back({.name = "PinnedSmallCodeManyCodewords",
                 .args = {"-c", "-0", "poly=1", "big.txt"},
                 .output = "big.txt.varnu",
                 .out = "  big.txt  2.9 KiB -> 3.1 KiB (106.7%)\n"
                        "varnu: wrote big.txt.varnu (1 entries, 2.9 KiB -> 3.1 KiB)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     const EntryInfo& e = img.entries[0];
                     EXPECT_EQ(entry_bch_id(e), 1u);
                     EXPECT_EQ(e.flags, ENTRY_FLAG_BCH);
                     const BchPoly* code = bch_find_by_id(1);
                     ASSERT_NE(code, nullptr);
                     EXPECT_EQ(e.stored_size, bch_encoded_size(3000, *code));
                     // Guards the purpose of the case: the stored size, about 3200 bytes (106.7%
                     // of 3000), divided by the size of a full codeword must exceed 100. A
                     // catalogue change that made code 1 larger would otherwise leave the
                     // many-codeword path untested.
                     EXPECT_GT(e.stored_size / bch_codeword_size(bch_data_bytes(*code), *code),
                               100u);
                 }});
    // The NoEcc case shows that -e 0 alone leaves the flags at 0. Here a pinned code overrides it,
    // and its id is accepted in hexadecimal.
    c.push_back({.name = "PinnedCodeEvenWithoutEcc",
                 .args = {"-c", "-e", "0", "poly=0x2a", "big.txt"},
                 .output = "big.txt.varnu",
                 .out = "  big.txt  2.9 KiB -> 100 B (3.3%)\n"
                        "varnu: wrote big.txt.varnu (1 entries, 2.9 KiB -> 100 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     EXPECT_EQ(entry_bch_id(img.entries[0]), 0x2au);
                     EXPECT_EQ(img.entries[0].flags, ENTRY_FLAG_BCH);
                 }});
    // An empty input has no size to divide by, and the ratio is printed as 0.0%. The entry is
    // recorded at level 0 although no level was given, while the text in DirectoryWithSlash gets
    // 6.
    c.push_back({.name = "EmptyFile",
                 .args = {"-c", "empty.bin"},
                 .output = "empty.bin.varnu",
                 .out = "  empty.bin  0 B -> 10 B (0.0%)\n"
                        "varnu: wrote empty.bin.varnu (1 entries, 0 B -> 10 B)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     const EntryInfo& e = img.entries[0];
                     EXPECT_EQ(e.original_size, 0u);
                     EXPECT_EQ(e.blob_size, 0u);
                     EXPECT_EQ(e.level, 0);
                     EXPECT_EQ(e.blob_crc16, 0xFFFF);
                     EXPECT_GT(e.stored_size, 0u); // parity of an empty codeword
                 }});
    // Random bytes do not shrink, so the entry falls back to level 0 with a blob of exactly the
    // 4096 source bytes, and parity then lifts the total above 100%.
    c.push_back({.name = "IncompressibleAboveHundredPercent",
                 .args = {"-c", "noise.bin"},
                 .output = "noise.bin.varnu",
                 .out = "  noise.bin  4.0 KiB -> 4.0 KiB (100.4%)\n"
                        "varnu: wrote noise.bin.varnu (1 entries, 4.0 KiB -> 4.0 KiB)\n",
                 .check = [](const std::string&, const ArchiveImage& img) {
                     const EntryInfo& e = img.entries[0];
                     EXPECT_EQ(e.level, 0);
                     EXPECT_EQ(e.blob_size, 4096u);
                     EXPECT_GT(e.stored_size, 4096u);
                 }});
    // Directories count as entries in the summary but add no bytes. No check is needed, since
    // expect_sound_entries tests the directory fields.
    c.push_back({.name = "OnlyEmptyDirectories",
                 .args = {"-c", "-e", "0", "tree"},
                 .output = "tree.varnu",
                 .out = "  tree// (dir)\n  tree/x// (dir)\n  tree/y// (dir)\n"
                        "varnu: wrote tree.varnu (3 entries, 0 B -> 0 B)\n"});
    // The output field stays empty because the file left in place is "OLD", which read_archive
    // could not read; the check compares its bytes instead.
    c.push_back({.name = "AskAnsweredNo",
                 .args = {"-c", "photos/"},
                 .stdin_text = "n\n",
                 .status = 1,
                 .err = "varnu: photos.varnu exists. Overwrite? [y/N] ",
                 .out = "",
                 .setup = old_archive,
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_EQ(test::read_file(r + "/photos.varnu"), "OLD");
                 }});
    // No stdin_text is given, so the question meets end of input, which must count as a refusal.
    c.push_back({.name = "AskAtEndOfInput",
                 .args = {"-c", "photos/"},
                 .status = 1,
                 .err = "varnu: photos.varnu exists. Overwrite? [y/N] ",
                 .out = "",
                 .setup = old_archive,
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_EQ(test::read_file(r + "/photos.varnu"), "OLD");
                 }});
    // Further words after the yes do not spoil the answer.
    c.push_back({.name = "AskAnsweredYes",
                 .args = {"-c", "photos/"},
                 .stdin_text = "Yes please\n",
                 .output = "photos.varnu",
                 .err = "varnu: photos.varnu exists. Overwrite? [y/N] ",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote photos.varnu (3 entries, 8.6 KiB -> 127 B)\n",
                 .setup = old_archive});
    c.push_back({.name = "NeverOverwrite",
                 .args = {"-n", "-c", "photos/"},
                 .status = 1,
                 .err = "varnu: photos.varnu exists, skipping (--no-clobber)\n",
                 .out = "",
                 .setup = old_archive,
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_EQ(test::read_file(r + "/photos.varnu"), "OLD");
                 }});
    // The err field is left empty on purpose: it asserts that -y suppresses the question.
    c.push_back({.name = "ForceOverwrite",
                 .args = {"-y", "-c", "photos/"},
                 .output = "photos.varnu",
                 .out = "  photos// (dir)\n"
                        "  photos/a.txt  8.6 KiB -> 127 B (1.4%)\n"
                        "  photos/sub// (dir)\n"
                        "varnu: wrote photos.varnu (3 entries, 8.6 KiB -> 127 B)\n",
                 .setup = old_archive});
    // Even -y must not permit this, as opening the output would truncate the input before it was
    // read.
    c.push_back({.name = "OutputEqualsInput",
                 .args = {"-y", "-c", "photos/a.txt", "photos/a.txt"},
                 .status = 1,
                 .err = "varnu: output would overwrite the input\n",
                 .out = "",
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_EQ(test::read_file(r + "/photos/a.txt"), TEXT);
                 }});
    // The same file spelled differently is still the input.
    c.push_back({.name = "OutputEqualsInputOtherSpelling",
                 .args = {"-y", "-c", "photos/a.txt", "photos/./a.txt"},
                 .status = 1,
                 .err = "varnu: output would overwrite the input\n",
                 .out = "",
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_EQ(test::read_file(r + "/photos/a.txt"), TEXT);
                 }});
    c.push_back({.name = "MissingInput",
                 .args = {"-c", "nothere"},
                 .status = 2,
                 .err = "varnu: cannot stat nothere: No such file or directory\n",
                 .out = "",
                 .check = [](const std::string& r, const ArchiveImage&) {
                     EXPECT_FALSE(test::file_exists(r + "/nothere.varnu"));
                 }});
    // Opening a FIFO for reading blocks until a writer appears, so the type has to be refused
    // before the open; otherwise this case would hang.
    c.push_back(
        {.name = "SpecialFileInput",
         .args = {"-c", "pipe"},
         .status = 2,
         .err = "varnu: pipe is not a regular file or directory\n",
         .out = "",
         .setup = [](const std::string& r) { ASSERT_EQ(mkfifo((r + "/pipe").c_str(), 0600), 0); },
         .check = [](const std::string& r,
                     const ArchiveImage&) { EXPECT_FALSE(test::file_exists(r + "/pipe.varnu")); }});
    // The parent directory of the output is not created on demand.
    c.push_back({.name = "CannotCreate",
                 .args = {"-c", "photos", "nodir/x.varnu"},
                 .status = 2,
                 .err = "varnu: cannot create nodir/x.varnu: No such file or directory\n",
                 .out = ""});
    return c;
}

class CreateCli : public testing::TestWithParam<CreateCase> {};

// Prepares a fresh tree, runs the binary once, then judges status, messages and archive. The
// expectations here are non-fatal, so one run reports every mismatch, and check runs last, with an
// empty image when no output was named.
TEST_P(CreateCli, Runs) {
    const CreateCase& c = GetParam();
    test::ScratchDir dir;
    std::string root;
    // The program prints resolved paths, and the scratch directory may lie behind a symbolic link.
    // Resolving it first makes {R} expand to the same spelling.
    ASSERT_EQ(path_resolve(dir.path().c_str(), root), 0);
    standard_tree(root);
    // Setup comes after the standard tree so that it can add to directories which already exist
    // there.
    if (c.setup) c.setup(root);
    const std::string cwd = c.cwd.empty() ? root : root + "/" + c.cwd;
    const test::CliResult r = test::run_varnu(c.args, cwd, c.stdin_text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, substitute(c.err, root));
    ArchiveImage img;
    if (!c.output.empty()) {
        img = read_archive(cwd + "/" + c.output);
        expect_sound_entries(img, c.source_base.empty() ? root : root + "/" + c.source_base);
    }
    EXPECT_EQ(r.out, c.out);
    if (c.check) c.check(root, img);
}

INSTANTIATE_TEST_SUITE_P(Create, CreateCli, testing::ValuesIn(create_cases()),
                         [](const testing::TestParamInfo<CreateCase>& info) {
                             // The case name becomes part of the test's name, so it must be unique
                             // and consist of letters, digits and underscores.
                             return info.param.name;
                         });

TEST(CreateCliUsage, TooManyArguments) {
    test::ScratchDir dir;
    standard_tree(dir.path());
    const test::CliResult r = test::run_varnu({"-c", "photos", "out.varnu", "extra"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("varnu: too many arguments\n") + test::USAGE_GOLDEN);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(test::file_exists(dir.at("out.varnu")));
}

TEST(CreateCliFailure, FailedWriteRemovesTheOutput) {
    // A file-size limit (512 or 1024 bytes, by the shell's block size) makes writing fail with
    // EFBIG; the signal is ignored. A write larger than any stream buffer fails in the entry's
    // own write; a small entry fails in its own write or, when the stream buffer holds it, when
    // the archive is closed (after its progress line). Either way the output is removed and
    // the cause is named once.
    const std::string write_failed = "varnu: write failed on in.bin.varnu: File too large\n";
    const std::string close_failed = "varnu: error closing in.bin.varnu: File too large\n";
    struct Outcome {
        std::string err;
        std::string out;
    };
    // More than one outcome may be allowed, since the point of failure depends on buffering;
    // stderr and stdout must match as a pair. Both sizes exceed either possible limit, so writing
    // cannot succeed.
    struct Case {
        size_t size;
        std::vector<Outcome> allowed;
    };
    const Case cases[] = {
        {200000, {{write_failed, ""}}},
        {2000, {{write_failed, ""}, {close_failed, "  in.bin  2.0 KiB -> 2.0 KiB (100.7%)\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        test::ScratchDir dir;
        test::write_file(dir.at("in.bin"), test::random_bytes(c.size, 2)); // seed 2
        // The limit is set in a separate shell so that it does not bind the test process. An
        // ignored signal stays ignored across exec, so the program sees EFBIG instead of being
        // killed by SIGXFSZ, and exec makes its exit status the shell's. The paths stand in single
        // quotes and so must not contain one.
        const std::string cmd = "cd '" + dir.path() + "' && trap '' XFSZ && ulimit -f 1 && exec '" +
                                test::varnu_binary() + "' -c in.bin >out.txt 2>err.txt";
        const int rc = std::system(("sh -c \"" + cmd + "\"").c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 2);
        EXPECT_FALSE(test::file_exists(dir.at("in.bin.varnu")));
        const Outcome got{test::read_file(dir.at("err.txt")), test::read_file(dir.at("out.txt"))};
        bool known = false;
        for (const Outcome& o : c.allowed) known = known || (o.err == got.err && o.out == got.out);
        EXPECT_TRUE(known) << "stderr: " << got.err << "stdout: " << got.out;
    }
}

TEST(ConfirmOverwrite, LongAnswerIsConsumedWhole) {
    // An answer longer than the 63 characters examined must not leave its tail on standard
    // input as the answer to the next question: "n..." refuses the first file, "y" takes the
    // second.
    test::ScratchDir dir;
    test::write_file(dir.at("src/a.txt"), "new a");
    test::write_file(dir.at("src/b.txt"), "new b");
    ASSERT_EQ(test::run_varnu({"-c", "src"}, dir.path()).status, 0);
    test::write_file(dir.at("out/src/a.txt"), "old a");
    test::write_file(dir.at("out/src/b.txt"), "old b");
    // The first answer has 81 characters. If only 63 were consumed, 18 letters "o" and the newline
    // would be left to answer the second question, and b.txt would keep its old content.
    const std::string answer = "n" + std::string(80, 'o') + "\ny\n";
    const test::CliResult r = test::run_varnu({"-d", "src.varnu", "out"}, dir.path(), answer);
    // Declining one file during extraction is not an error, unlike declining to overwrite the
    // archive in create mode, which gives status 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "varnu: out/src/a.txt exists. Overwrite? [y/N] "
                     "varnu: out/src/b.txt exists. Overwrite? [y/N] ");
    EXPECT_EQ(test::read_file(dir.at("out/src/a.txt")), "old a");
    EXPECT_EQ(test::read_file(dir.at("out/src/b.txt")), "new b");
}

TEST(CreateCliFailure, UnreadableInputIsReportedOnce) {
    // Opening /proc/self/mem works but reading its first page fails: write_entries names the
    // file, and the failure is not reported a second time as a failed write.
    test::ScratchDir dir;
    const test::CliResult r = test::run_varnu({"-c", "/proc/self/mem", "out.varnu"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // Only the start and the end of the message are fixed: /proc/self leads to a directory named
    // after the process id, which differs from run to run. Passing 0 to rfind makes this a test
    // for a prefix.
    EXPECT_EQ(r.err.rfind("varnu: cannot read /proc/", 0), 0u) << r.err;
    const std::string tail = "/mem, aborting\n";
    // Keeps the subtraction in the next line from wrapping around when the message is shorter than
    // the expected tail.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    // Each message ends in a newline, so a single one shows that no second report followed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(test::file_exists(dir.at("out.varnu")));
}

} // namespace
} // namespace varnu
