// Opening and scanning whole archives: the index, the end-marker position and every way a
// damaged archive is refused.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "payload/checksum.h"
#include "runtime/runtime.h"
#include "support/bad_headers.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;

// The path must not be empty, since build_archive looks at its last character and the entry writer
// refuses an empty one.
struct EntryPlan {
    std::string path;
    uint64_t stored_size;
};

// Builds an archive image: header, one entry per plan (stored bytes are a fixed pattern;
// a path ending in "/" is a directory), then the end marker.
Bytes build_archive(const std::vector<EntryPlan>& plans, int version = 5) {
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(write_archive_header(f, static_cast<uint32_t>(plans.size()), version), 0);
    for (const EntryPlan& s : plans) {
        EntryInfo e;
        e.path = s.path;
        e.flags = s.path.back() == '/' ? ENTRY_FLAG_DIRECTORY : 0;
        e.stored_size = s.stored_size;
        e.blob_size = s.stored_size;
        EXPECT_EQ(write_entry_header(f, e), 0);
        // fputc keeps only the low eight bits, so the pattern wraps: byte 37 is 259 and is stored
        // as 3.
        for (uint64_t i = 0; i < s.stored_size; ++i) std::fputc(static_cast<int>(i * 7), f);
    }
    // A path length of 0 in two bytes is the end marker.
    std::fputc(0, f);
    std::fputc(0, f);
    Bytes out(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

// Even the longest int needs only 13 bytes here, counting the f and the terminator, so 16 are
// enough.
std::string name_of(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    return name;
}

// Each test gets its own fixture, but scans within one test share these members, so a second scan
// also shows that the results of the first are replaced.
class ArchiveScan : public testing::Test {
  protected:
    // The name is always the same, so a second put replaces the archive that an earlier returned
    // path refers to.
    std::string put(const Bytes& bytes) {
        const std::string path = dir_.at("a.varnu");
        test::write_file(path, bytes);
        return path;
    }

    // Scans path; returns the result and the message the modes print for it. The scanner
    // itself prints nothing.
    int scan(const std::string& path, std::string& err) {
        ArchiveStatus status;
        // Captured so that output printed by the scanner itself fails the test; the text for the
        // user comes only from the status.
        testing::internal::CaptureStderr();
        const int rc = scan_archive(path.c_str(), version_, count_, size_, index_, end_, status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The status must name a problem exactly when the scan fails, or a mode could fail without
        // a message.
        EXPECT_EQ(status.problem == ArchiveProblem::NONE, rc == 0);
        // Built after a success too, where the tests expect an empty string.
        err = archive_status_message(path.c_str(), status);
        return rc;
    }
    // Opens path; returns the result and the message the modes print for it.
    int open(const std::string& path, File& f, uint32_t& count, uint64_t& size, std::string& err) {
        ArchiveStatus status;
        testing::internal::CaptureStderr();
        const int rc = open_archive(path.c_str(), f, count, size, status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        err = archive_status_message(path.c_str(), status);
        return rc;
    }

    test::ScratchDir dir_;
    int version_ = -1;
    uint32_t count_ = 0;
    uint64_t size_ = 0;
    int64_t end_ = -1;
    ArchiveIndex index_;
};

TEST_F(ArchiveScan, EmptyArchive) {
    std::string err;
    ASSERT_EQ(scan(put(build_archive({})), err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(index_.count, 0u);
    // end_ is where the marker starts, just after the 16-byte archive header. Its two bytes bring
    // the size to 18.
    EXPECT_EQ(end_, 16);
    EXPECT_EQ(size_, 18u);
    EXPECT_EQ(version_, 5);
}

TEST_F(ArchiveScan, IndexOffsetsAndSizes) {
    std::string err;
    ASSERT_EQ(scan(put(build_archive({{"a.txt", 100}, {"d/", 0}})), err), 0);
    ASSERT_EQ(index_.count, 2u);
    EXPECT_EQ(index_.entries[0].path, "a.txt");
    EXPECT_EQ(index_.entries[0].offset, 16);
    // 80 header bytes, 5 of path and 100 stored make 185, so the next entry starts at 16 + 185 =
    // 201.
    EXPECT_EQ(index_.entries[0].total_size, 185u);
    EXPECT_EQ(index_.entries[0].is_dir, 0);
    EXPECT_EQ(index_.entries[1].path, "d/");
    EXPECT_EQ(index_.entries[1].offset, 201);
    EXPECT_EQ(index_.entries[1].total_size, 82u);
    EXPECT_EQ(index_.entries[1].is_dir, 1);
    // The directory takes 80 + 2 = 82 bytes, and 201 + 82 = 283.
    EXPECT_EQ(end_, 283);
    EXPECT_EQ(count_, 2u);
}

TEST_F(ArchiveScan, EntryCountIsNotTrusted) {
    Bytes bytes = build_archive({{"a", 3}, {"a", 3}});
    // The count can be changed without resealing anything. The scan reports it as written but
    // takes the number of entries from its walk to the end marker.
    put_le32(bytes.data() + ARCHIVE_OFF_ENTRY_COUNT, 1000);
    std::string err;
    ASSERT_EQ(scan(put(bytes), err), 0);
    EXPECT_EQ(count_, 1000u);
    EXPECT_EQ(index_.count, 2u); // equal paths are both kept
}

TEST_F(ArchiveScan, IndexGrowsFrom64ByDoubling) {
    std::vector<EntryPlan> plans;
    // Stored sizes cycle through 0, 1 and 2, so entries with and without data alternate.
    for (int i = 0; i < 65; ++i) plans.push_back({name_of(i), static_cast<uint64_t>(i % 3)});
    std::string err;
    ASSERT_EQ(
        scan(put(build_archive(std::vector<EntryPlan>(plans.begin(), plans.begin() + 64))), err),
        0);
    // 64 entries fill the first allocation exactly and must not make it grow; the 65th doubles it
    // to 128.
    EXPECT_EQ(index_.capacity, 64u);
    ASSERT_EQ(scan(put(build_archive(plans)), err), 0);
    ASSERT_EQ(index_.count, 65u);
    EXPECT_EQ(index_.capacity, 128u);
    // Checks that the entries kept their order and paths when the array grew.
    for (int i = 0; i < 65; ++i) EXPECT_EQ(index_.entries[i].path, name_of(i));
    free_archive_index(index_);
    EXPECT_EQ(index_.count, 0u);
    EXPECT_EQ(index_.capacity, 0u);
    free_archive_index(index_); // safe when empty
}

TEST_F(ArchiveScan, TrailingByteFailsScanButNotOpen) {
    Bytes bytes = build_archive({{"a.txt", 5}});
    bytes.push_back(0);
    const std::string path = put(bytes);
    std::string err;
    EXPECT_EQ(scan(path, err), -1);
    EXPECT_EQ(err, "varnu: " + path + " has trailing bytes after the end marker\n");
    // A failed scan leaves no partial index, even though the entry itself was read without
    // trouble.
    EXPECT_EQ(index_.count, 0u);
    File f;
    uint32_t count = 0;
    uint64_t size = 0;
    ASSERT_EQ(open(path, f, count, size, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(count, 1u);
    // open_archive reads only the archive header and leaves the stream at the first entry, so it
    // doesn't notice what follows the end marker.
    EXPECT_EQ(std::ftell(f.get()), 16);
}

TEST_F(ArchiveScan, TruncationAnywhereFails) {
    const Bytes whole = build_archive({{"a.txt", 100}, {"d/", 0}, {"b", 3}});
    // Starts at 16 to keep the archive header whole. The image is 16 + 185 + 82 + 84 + 2 = 369
    // bytes, so the last cut, at 368, leaves half of the end marker.
    for (size_t n = 16; n < whole.size(); ++n) {
        const std::string path = put(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
        std::string err;
        ASSERT_EQ(scan(path, err), -1) << n;
        EXPECT_EQ(err, "varnu: " + path + " is truncated or has a corrupt entry header\n") << n;
        EXPECT_EQ(index_.count, 0u);
    }
}

TEST_F(ArchiveScan, BadHeadersFromBothRoutines) {
    for (const test::BadArchiveHeader& c : test::bad_archive_headers()) {
        SCOPED_TRACE(c.name);
        // The bad header goes onto an otherwise valid archive, so the header alone causes the
        // refusal.
        const std::string path = put(test::with_bad_header(c, build_archive({{"a", 1}})));
        std::string err;
        EXPECT_EQ(scan(path, err), -1);
        EXPECT_EQ(err, "varnu: " + path + c.tail);
        // The version is compared only for result -2, the case in which the table's version is
        // expected from the scan.
        if (c.result == -2) {
            EXPECT_EQ(version_, c.version);
        }
        File f;
        uint32_t count = 0;
        uint64_t size = 0;
        std::string open_err;
        // open_archive returns 3 for a bad header and 2 for a file it can't open, while
        // scan_archive returns -1 for both.
        EXPECT_EQ(open(path, f, count, size, open_err), 3);
        EXPECT_EQ(open_err, "varnu: " + path + c.tail);
        // No stream is handed out on failure.
        EXPECT_FALSE(f);
    }
}

TEST_F(ArchiveScan, MissingFile) {
    const std::string path = dir_.at("missing.varnu");
    std::string err;
    EXPECT_EQ(scan(path, err), -1);
    EXPECT_EQ(err, "varnu: cannot open " + path + ": No such file or directory\n");
    File f;
    uint32_t count = 0;
    uint64_t size = 0;
    std::string open_err;
    EXPECT_EQ(open(path, f, count, size, open_err), 2);
    EXPECT_EQ(open_err, err);
}

TEST_F(ArchiveScan, HugeStoredSizeIsTruncation) {
    // A stored size no file position can reach must not wrap the position around.
    Bytes bytes = build_archive({{"a", 0}});
    // The entry starts at 16 and its data at 16 + 80 + 1 = 97. Adding UINT64_MAX - 10 in 64 bits
    // would wrap to 86, which lies inside the 99-byte file and would look reachable.
    put_le64(bytes.data() + 16 + ENTRY_OFF_STORED_SIZE, UINT64_MAX - 10);
    // The header is sealed again so that the scan gets past the checksum and has to judge the
    // size.
    put_le32(bytes.data() + 16 + ENTRY_OFF_HEADER_CRC32,
             crc32(bytes.data() + 16, ENTRY_CRC_COVERED));
    const std::string path = put(bytes);
    std::string err;
    EXPECT_EQ(scan(path, err), -1);
    // The message is the plain truncation one, without mention of a corrupt entry header, because
    // the header itself is valid.
    EXPECT_EQ(err, "varnu: " + path + " is truncated\n");
}

} // namespace
} // namespace varnu
