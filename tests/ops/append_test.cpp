// Append mode end to end: in-place appends keep every old byte, replacements rewrite the
// archive, damaged archives are refused untouched, and a failed append loses nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_scan.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::read_file;
using test::run_varnu;
using test::ScratchDir;
using test::temp_files;
using test::write_file;

// Runs varnu's -a mode in scratch directories and judges it by exit status, printed text and the
// bytes left on disk. The fixtures first build a small archive; a test then saves its bytes or
// changes its surroundings, appends, and compares. Stored paths come from scan_archive, while the
// entry count is read straight from the header, so a header that disagrees with the entries shows
// up. Two routes are told apart: new paths are added in place, and a path already stored as a file
// forces a rewrite.
uint32_t header_count(const std::string& archive) {
    std::string bytes = read_file(archive);
    // A file shorter than the 16-byte header yields a count no test expects, so the comparison
    // fails instead of reading past the end of the string.
    if (bytes.size() < 16) return 0xFFFFFFFFu;
    // The count is little-endian in bytes 6 to 9: 03 00 00 00 gives 3.
    return get_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + 6);
}

// Scans the archive and returns its stored paths in file order ("<scan failed>" on failure).
std::vector<std::string> scanned_paths(const std::string& archive) {
    int version = 0;
    uint32_t count = 0;
    uint64_t size = 0;
    int64_t end = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    // The index alone is used afterwards; the other results are taken because the call demands
    // them.
    int rc = scan_archive(archive.c_str(), version, count, size, index, end, status);
    if (rc != 0) return {"<scan failed>"};
    std::vector<std::string> paths;
    for (const ArchiveIndexEntry& e : index.entries) paths.push_back(e.path);
    return paths;
}

class AppendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.at("a.txt"), "alpha\n");
        write_file(dir.at("b.txt"), "bravo\n");
        write_file(dir.at("c.txt"), "charlie\n");
        // The archive does not exist yet, so this first -a creates it. The run works inside the
        // scratch directory, which is why the inputs can be named without a path.
        auto r = run_varnu({"-a", "arc.varnu", "a.txt", "b.txt"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
        ASSERT_NE(r.out.find("varnu: wrote arc.varnu (2 entries, "), std::string::npos) << r.out;
        archive = dir.at("arc.varnu");
    }
    ScratchDir dir;
    std::string archive;
};

TEST_F(AppendTest, InPlaceAppendKeepsOldBytesAndUpdatesCount) {
    std::string before = read_file(archive);
    auto r = run_varnu({"-a", "arc.varnu", "c.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("  c.txt  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("varnu: added 1 entries to arc.varnu (3 entries total)\n"),
              std::string::npos)
        << r.out;
    std::string after = read_file(archive);
    // Checked first because the comparison below cuts a prefix of the old length out of the new
    // file.
    ASSERT_GT(after.size(), before.size());
    // Everything before the old end marker is unchanged except version and entry count.
    std::string old_body = before.substr(0, before.size() - 2);
    std::string new_prefix = after.substr(0, old_body.size());
    // Byte 4 holds the version and bytes 6 to 9 the count, which goes from 2 to 3 here. Clearing
    // them in both strings lets the rest, byte 5 included, be compared exactly.
    for (size_t i : {4u, 6u, 7u, 8u, 9u}) old_body[i] = new_prefix[i] = 0;
    EXPECT_EQ(old_body, new_prefix);
    EXPECT_EQ(header_count(archive), 3u);
    EXPECT_EQ(scanned_paths(archive), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_TRUE(temp_files(dir.path()).empty());
    EXPECT_EQ(run_varnu({"-t", "arc.varnu"}, dir.path()).status, 0);
}

TEST_F(AppendTest, ReplacedPathMovesToTheEndAndKeepsPermissions) {
    // The mode is set explicitly so that the value expected later does not depend on the umask the
    // tests run under.
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
    write_file(dir.at("a.txt"), "alpha, second edition\n");
    auto r = run_varnu({"-a", "arc.varnu", "a.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Two old entries, less the replaced one, plus the added one make 2 in total.
    EXPECT_NE(r.out.find("varnu: added 1 entries to arc.varnu (2 entries total, 1 replaced)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(scanned_paths(archive), (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_EQ(header_count(archive), 2u);
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(temp_files(dir.path()).empty());
    // Extracting shows that the surviving a.txt entry holds the new content, which the list of
    // paths cannot tell.
    auto x = run_varnu({"-d", "-y", "arc.varnu", "out"}, dir.path());
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(dir.at("out/a.txt")), "alpha, second edition\n");
}

TEST_F(AppendTest, RewriteThroughASymbolicLinkUpdatesTheArchiveItLeadsTo) {
    std::filesystem::create_directory(dir.at("store"));
    std::filesystem::rename(archive, dir.at("store/arc.varnu"));
    // The link takes the name the archive just gave up. Its relative target resolves against the
    // link's own directory, the scratch root.
    std::filesystem::create_symlink("store/arc.varnu", archive);
    // a.txt is already stored, so this append takes the rewrite route, where putting a new file at
    // the given name would destroy the link.
    write_file(dir.at("a.txt"), "alpha, linked\n");
    auto r = run_varnu({"-a", "arc.varnu", "a.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(archive));
    EXPECT_EQ(scanned_paths(dir.at("store/arc.varnu")),
              (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_TRUE(temp_files(dir.path()).empty());
    // Both directories are searched, since a leftover could lie beside the link or beside the real
    // archive.
    EXPECT_TRUE(temp_files(dir.at("store")).empty());
}

TEST_F(AppendTest, ExistingDirectoryEntryIsDroppedAndAppendStaysInPlace) {
    write_file(dir.at("photos/one.jpg"), "one");
    auto first = run_varnu({"-a", "arc.varnu", "photos"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    write_file(dir.at("photos/two.jpg"), "two");
    // Taken after the first append, so it covers four entries: a.txt, b.txt, photos/ and
    // photos/one.jpg.
    std::string before = read_file(archive);
    // one.jpg exists (replaced, so a rewrite); add only a new directory's files instead.
    std::filesystem::remove(dir.at("photos/one.jpg"));
    // photos/ is already stored and is not added again, so two.jpg is the single addition: 4 + 1 =
    // 5.
    auto r = run_varnu({"-a", "arc.varnu", "photos/"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("varnu: added 1 entries to arc.varnu (5 entries total)\n"),
              std::string::npos)
        << r.out;
    // Starts after the 16-byte header and stops before the 2-byte end marker, hence 16 + 2 = 18
    // bytes less than the old size.
    EXPECT_EQ(read_file(archive).substr(16, before.size() - 18),
              before.substr(16, before.size() - 18));
    // one.jpg stays listed although it is gone from disk: appending does not remove entries whose
    // files have vanished.
    EXPECT_EQ(scanned_paths(archive),
              (std::vector<std::string>{"a.txt", "b.txt", "photos/", "photos/one.jpg",
                                        "photos/two.jpg"}));
}

// A file and a directory of one name are one name to the tree they are extracted into: each
// replaces the other, so that the archive never holds both.
TEST_F(AppendTest, FileAndDirectoryOfOneNameReplaceEachOther) {
    std::filesystem::remove(dir.at("a.txt"));
    write_file(dir.at("a.txt/inner"), "inner\n");
    auto r = run_varnu({"-a", "arc.varnu", "a.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("varnu: added 2 entries to arc.varnu (3 entries total, 1 replaced)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(scanned_paths(archive), (std::vector<std::string>{"b.txt", "a.txt/", "a.txt/inner"}));

    std::filesystem::remove_all(dir.at("a.txt"));
    write_file(dir.at("a.txt"), "a file again\n");
    r = run_varnu({"-a", "arc.varnu", "a.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(scanned_paths(archive), (std::vector<std::string>{"b.txt", "a.txt/inner", "a.txt"}));
}

// Two inputs stored under one name would give the archive two entries with one path: refused,
// the archive untouched.
TEST_F(AppendTest, TwoInputsWithOneStoredPathAreRefused) {
    write_file(dir.at("x/a.txt"), "x\n");
    write_file(dir.at("y/a.txt"), "y\n");
    const std::string before = read_file(archive);
    auto r = run_varnu({"-a", "arc.varnu", "x/a.txt", "y/a.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnu: x/a.txt and y/a.txt would both be stored as a.txt\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(archive), before);
}

TEST_F(AppendTest, DamagedArchiveIsRefusedUntouched) {
    write_file(archive, read_file(archive) + "x");
    // Read after the extra byte was added, so the damaged state is what must survive.
    std::string before = read_file(archive);
    auto r = run_varnu({"-a", "arc.varnu", "c.txt"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "varnu: arc.varnu has trailing bytes after the end marker\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(archive), before);
}

TEST_F(AppendTest, ArchiveAmongItsOwnInputs) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_part;
    } cases[] = {
        {{"-a", "arc.varnu", "arc.varnu"}, 0, "varnu: nothing to add to arc.varnu\n"},
        {{"-a", "arc.varnu", "arc.varnu", "c.txt"},
         2,
         "varnu: added 1 entries to arc.varnu (3 entries total) [some files skipped]\n"},
    };
    // The cases share one archive and their order matters: the first leaves 2 entries, from which
    // the second reaches 3.
    for (const Case& c : cases) {
        auto r = run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
        // The message names the resolved path, so the expected text is built with canonical rather
        // than from the argument.
        EXPECT_EQ(r.err, "varnu: skipping " + std::filesystem::canonical(archive).string() +
                             " (it is the archive)\n");
    }
    EXPECT_EQ(scanned_paths(archive), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST(Append, EmptyArchiveAcceptsAnInPlaceAppend) {
    ScratchDir dir;
    // The length is passed because the literal contains zero bytes; without it the string would
    // end after 5 characters. The 18 bytes are a 16-byte header with a count of 0 and the 2-byte
    // end marker.
    write_file(dir.at("e.varnu"), std::string("VARN\x05\0\0\0\0\0\0\0\0\0\0\0\0\0", 18));
    write_file(dir.at("f.txt"), "f");
    auto r = run_varnu({"-a", "e.varnu", "f.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(1 entries total)"), std::string::npos);
    EXPECT_EQ(scanned_paths(dir.at("e.varnu")), (std::vector<std::string>{"f.txt"}));
}

// An archive holding a.txt on a 1 MiB tmpfs (mounted when the tests run as root; skipped
// otherwise, and failed under CI), for appends that run out of space. big.bin lives outside it.
class FullFileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!small.mounted()) SKIP_OR_FAIL_IN_CI(small.why());
        write_file(mnt + "/a.txt", "alpha\n");
        ASSERT_EQ(run_varnu({"-a", "arc.varnu", "a.txt"}, mnt).status, 0);
        before = read_file(mnt + "/arc.varnu");
    }
    ScratchDir dir;
    // Declaration order matters here: mnt is built from dir and small from mnt, and destruction
    // runs the other way, so small goes before the directory it is mounted in.
    std::string mnt = dir.at("small");
    test::SmallFileSystem small{mnt, "1m"};
    std::string before;
};

// A file system too small for the copy into the archive: the in-place append fails after
// the temporary file was written, and the archive must come back whole. Needs root (mount).
TEST_F(FullFileSystemTest, CopyIntoTheArchiveFailsAndLeavesTheOldArchive) {
    // Incompressible: the temporary copy fits, the second copy into the archive does not.
    write_file(dir.at("big.bin"), test::random_bytes(600 * 1024, 7));
    // One copy of 600 KiB fits into the 1024 KiB, two need 1200 KiB. The input lies outside the
    // mount and takes none of that space.
    auto r = run_varnu({"-a", "arc.varnu", dir.at("big.bin")}, mnt);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("varnu: failed "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(mnt + "/arc.varnu"), before);
    EXPECT_EQ(scanned_paths(mnt + "/arc.varnu"), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(temp_files(mnt).empty());
}

// A file system too small for the temporary file itself: both append paths fail while the
// new entries are written, say so, and leave the archive as it was.
TEST_F(FullFileSystemTest, TemporaryWriteFailureIsReported) {
    write_file(dir.at("big.bin"), test::random_bytes(1536 * 1024, 11));
    // The first case names a new path and goes in place; the second also names the stored a.txt
    // and so rewrites. The differing messages show which route failed.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-a", "arc.varnu", dir.at("big.bin")},
         "varnu: failed appending to arc.varnu: No space left on device\n"},
        {{"-a", "arc.varnu", "a.txt", dir.at("big.bin")},
         "varnu: failed writing arc.varnu: No space left on device\n"},
    };
    for (const Case& c : cases) {
        auto r = run_varnu(c.args, mnt);
        // The argument count, 3 or 4, identifies the failing case.
        EXPECT_EQ(r.status, 2) << c.args.size();
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out.find("added"), std::string::npos) << r.out;
        // Also ensures that the second case starts from the same archive as the first.
        EXPECT_EQ(read_file(mnt + "/arc.varnu"), before);
        EXPECT_TRUE(temp_files(mnt).empty());
    }
}

} // namespace
} // namespace varnu
