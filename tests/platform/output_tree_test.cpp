// The output-tree writer: existing names are replaced and never written through (or, by a commit
// that may not replace, left as they are), links on the way are refused, a file that is not
// committed leaves nothing, directory modes and times are applied after their contents, and stored
// modes go through the set-id and umask policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/output_tree.h"
#include "support/test_support.h"

namespace varnu {
namespace {

struct stat lstat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

class OutputTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ModePolicy policy;
        policy.apply_umask = false;
        policy_ = policy;
        ASSERT_EQ(output_tree_open(tree_, dir_.at("out").c_str(), policy_, true), 0);
    }
    // Writes content at relative in one go: the result of the failing step, or 0.
    int write(const std::string& relative, const std::string& content, uint32_t mode = 0644,
              int64_t mtime = 1000000000) {
        OutputFile file;
        int rc = output_file_prepare(tree_, relative, file);
        if (rc != 0) return rc;
        if (output_file_begin(tree_, file) != 0) return -10;
        if (output_file_write(file, content.data(), content.size()) != 0) return -11;
        return output_file_commit(file, mode, true, true, mtime);
    }
    std::string out(const std::string& relative) const { return dir_.at("out/" + relative); }
    // Names in out/ other than . and ..: nothing temporary may be left behind.
    size_t names_in(const std::string& dir) const {
        size_t n = 0;
        DirReader reader;
        EXPECT_EQ(reader.open(dir.c_str()), 0);
        std::string name;
        while (reader.next(name) == 1) n += name != "." && name != "..";
        return n;
    }

    test::ScratchDir dir_;
    ModePolicy policy_;
    OutputTree tree_;
};

TEST_F(OutputTreeTest, ExistingLinksAreReplacedNeverWrittenThrough) {
    test::write_file(dir_.at("victim"), "victim");
    ASSERT_EQ(link(dir_.at("victim").c_str(), out("hard").c_str()), 0);
    ASSERT_EQ(symlink(dir_.at("victim").c_str(), out("soft").c_str()), 0);
    for (const char* name : {"hard", "soft"}) {
        OutputFile file;
        ASSERT_EQ(output_file_prepare(tree_, name, file), 0);
        EXPECT_TRUE(file.exists) << name;
        ASSERT_EQ(output_file_begin(tree_, file), 0);
        ASSERT_EQ(output_file_write(file, "new", 3), 0);
        ASSERT_EQ(output_file_commit(file, 0600, true, false, 0), 0);
        struct stat st = lstat_of(out(name));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_nlink, 1u) << name;
        EXPECT_EQ(test::read_file(out(name)), "new") << name;
    }
    EXPECT_EQ(test::read_file(dir_.at("victim")), "victim");
    EXPECT_EQ(lstat_of(dir_.at("victim")).st_mode & 07777u, 0644u) << "the victim is not chmodded";
}

// A commit that may not replace anything: a name taken by a file, a link or a directory after
// the file was begun stays as it was and the temporary file goes; a free name is taken.
TEST_F(OutputTreeTest, CommitNewNeverReplaces) {
    test::write_file(dir_.at("victim"), "victim");
    struct Case {
        const char* name;
        int (*take)(const std::string& victim, const std::string& path); // null: stays free
    };
    const Case cases[] = {
        {"free", nullptr},
        {"file",
         [](const std::string&, const std::string& p) { return test::write_file(p, "old"), 0; }},
        {"soft",
         [](const std::string& v, const std::string& p) { return symlink(v.c_str(), p.c_str()); }},
        {"dir", [](const std::string&, const std::string& p) { return mkdir(p.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        OutputFile file;
        ASSERT_EQ(output_file_prepare(tree_, c.name, file), 0) << c.name;
        ASSERT_EQ(output_file_begin(tree_, file), 0) << c.name;
        ASSERT_EQ(output_file_write(file, "new", 3), 0) << c.name;
        // Taken between the check and the commit: the commit itself must refuse.
        if (c.take) {
            ASSERT_EQ(c.take(dir_.at("victim"), out(c.name)), 0) << c.name;
        }
        errno = 0;
        const int rc = output_file_commit_new(file, 0600, true, false, 0);
        if (!c.take) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(test::read_file(out(c.name)), "new");
            EXPECT_EQ(lstat_of(out(c.name)).st_mode & 07777u, 0600u);
            continue;
        }
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(errno, EEXIST) << c.name;
    }
    EXPECT_EQ(test::read_file(out("file")), "old");
    EXPECT_TRUE(S_ISLNK(lstat_of(out("soft")).st_mode));
    EXPECT_TRUE(S_ISDIR(lstat_of(out("dir")).st_mode));
    EXPECT_EQ(test::read_file(dir_.at("victim")), "victim");
    EXPECT_EQ(names_in(out("")), 4u) << "no temporary file is left";
}

TEST_F(OutputTreeTest, LinksOnTheWayAreRefused) {
    ASSERT_EQ(mkdir(dir_.at("outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir_.at("outside").c_str(), out("via").c_str()), 0);
    test::write_file(out("plain"), "a file");
    struct Case {
        std::string relative;
        bool directory;
        int err;
    };
    const Case cases[] = {
        {"via/f", false, ELOOP},     {"via/d/f", false, ELOOP},
        {"via/", true, ELOOP},       {"via/sub/", true, ELOOP},
        {"plain/f", false, ENOTDIR}, {"plain/", true, ENOTDIR},
        {"", false, EISDIR},         {std::string(PATH_MAX, 'x'), false, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        errno = 0;
        int rc = c.directory ? output_make_directory(tree_, c.relative, 0755, false, 0)
                             : write(c.relative, "x");
        EXPECT_EQ(rc, -1) << c.relative.substr(0, 20);
        EXPECT_EQ(errno, c.err) << c.relative.substr(0, 20);
    }
    EXPECT_EQ(names_in(dir_.at("outside")), 0u);
}

TEST_F(OutputTreeTest, UncommittedFileLeavesNothing) {
    test::write_file(out("keep"), "old");
    {
        OutputFile file;
        ASSERT_EQ(output_file_prepare(tree_, "keep", file), 0);
        ASSERT_EQ(output_file_begin(tree_, file), 0);
        ASSERT_EQ(output_file_write(file, "partial", 7), 0);
        EXPECT_EQ(names_in(out("")), 2u) << "the temporary file is beside the final name";
    }
    EXPECT_EQ(names_in(out("")), 1u);
    EXPECT_EQ(test::read_file(out("keep")), "old");
    // A name held by a directory cannot be replaced by a file: the temporary file goes too.
    ASSERT_EQ(mkdir(out("d").c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(write("d", "x"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(names_in(out("")), 2u);
}

TEST_F(OutputTreeTest, DirectoryModesAndTimesAfterTheirContents) {
    ASSERT_EQ(output_make_directory(tree_, "ro/", 0500, true, 2000), 0);
    ASSERT_EQ(output_make_directory(tree_, "ro/sub/", 0555, true, 3000), 0);
    ASSERT_EQ(write("ro/sub/f", "deep", 0444, 4000), 0);
    ASSERT_EQ(write("ro/g", "shallow", 0640, 5000), 0);
    ASSERT_EQ(write("p/q/r", "parents only", 0644, 6000), 0);
    output_tree_finish(tree_);
    struct Expect {
        const char* relative;
        uint32_t mode;
        int64_t mtime;
    };
    const Expect expected[] = {{"ro", 0500, 2000},
                               {"ro/sub", 0555, 3000},
                               {"ro/sub/f", 0444, 4000},
                               {"ro/g", 0640, 5000},
                               {"p/q/r", 0644, 6000}};
    for (const Expect& e : expected) {
        struct stat st = lstat_of(out(e.relative));
        EXPECT_EQ(st.st_mode & 07777u, e.mode) << e.relative;
        EXPECT_EQ(st.st_mtime, e.mtime) << e.relative;
    }
    EXPECT_EQ(lstat_of(out("p")).st_mode & 07777u, DEFAULT_DIR_MODE & ~022u);
    chmod(out("ro").c_str(), 0755);
    chmod(out("ro/sub").c_str(), 0755);
}

// Links in place of files: a symbolic link replaces what is at its name without following it
// and gets its time; a hard link names only a file this tree committed, reached without a link
// on the way and without "..".
TEST_F(OutputTreeTest, LinksReplaceNamesAndHardLinksNameOnlyCommittedFiles) {
    test::write_file(dir_.at("victim"), "victim");
    ASSERT_EQ(symlink(dir_.at("victim").c_str(), out("soft").c_str()), 0);
    ASSERT_EQ(write("mine", "written by this run"), 0);
    test::write_file(out("theirs"), "was there before");
    ASSERT_EQ(symlink(".", out("via").c_str()), 0);
    struct Case {
        const char* name;
        bool hard;
        std::string target;
        int err; // 0: made
    };
    const Case cases[] = {
        {"soft", false, "../anywhere", 0}, // replaces the link to the victim
        {"s2", false, "", EINVAL},
        {"s3", false, std::string("a\0b", 3), EINVAL},
        {"h1", true, "mine", 0},
        {"h2", true, "theirs", ENOENT},
        {"h3", true, "missing", ENOENT},
        {"h4", true, "via/mine", ELOOP},
        {"h5", true, "d/../mine", EINVAL},
        {"h6", true, "soft", ENOENT}, // a link, not a file this run wrote
    };
    for (const Case& c : cases) {
        OutputFile file;
        ASSERT_EQ(output_file_prepare(tree_, c.name, file), 0) << c.name;
        errno = 0;
        const int rc = output_link_commit(tree_, file, c.hard, c.target, true, 1234567);
        EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
            struct stat st;
            EXPECT_NE(lstat(out(c.name).c_str(), &st), 0) << c.name;
        }
    }
    char text[64] = {};
    ASSERT_EQ(readlink(out("soft").c_str(), text, sizeof text - 1), 11);
    EXPECT_STREQ(text, "../anywhere");
    EXPECT_EQ(lstat_of(out("soft")).st_mtime, 1234567);
    EXPECT_EQ(lstat_of(out("h1")).st_ino, lstat_of(out("mine")).st_ino);
    EXPECT_EQ(test::read_file(dir_.at("victim")), "victim");
    EXPECT_EQ(names_in(out("")), 5u) << "mine, theirs, via, soft, h1: no temporary name is left";
}

// Whole blocks of zeros become holes, whether the bytes come in one piece, in pieces that split
// blocks, or through a file staged ahead; the content and size stay exact, and a file that ends
// in zeros keeps its length.
TEST_F(OutputTreeTest, BlocksOfZerosAreLeftAsHoles) {
    const uint64_t block = static_cast<uint64_t>(lstat_of(out("")).st_blksize);
    ASSERT_GE(block, 512u);
    // Data, 64 blocks of zeros, data that ends half a block on, then 16 blocks and a half of zeros.
    std::string content = "head";
    content.resize(65 * block, '\0');
    content += std::string(block / 2, 'x');
    content.resize(content.size() + 16 * block + block / 2, '\0');
    struct Case {
        const char* name;
        uint64_t piece; // 0: staged ahead in one write
    };
    const Case cases[] = {
        {"whole", content.size()}, {"blocks", block}, {"odd", block / 2 + 3}, {"staged", 0}};
    for (const Case& c : cases) {
        if (c.piece == 0) {
            uint64_t index = 0;
            StagedFile staged;
            ASSERT_EQ(output_stage_write(tree_.root_fd, output_stage_name(tree_, index), nullptr,
                                         policy_, content.data(), content.size(), 0644, false, 0,
                                         staged),
                      0);
            OutputFile file;
            ASSERT_EQ(output_file_prepare(tree_, c.name, file), 0);
            ASSERT_EQ(output_file_adopt(file, staged), 0);
        } else {
            OutputFile file;
            ASSERT_EQ(output_file_prepare(tree_, c.name, file), 0);
            ASSERT_EQ(output_file_begin(tree_, file), 0);
            for (uint64_t at = 0; at < content.size(); at += c.piece) {
                const uint64_t n = std::min<uint64_t>(c.piece, content.size() - at);
                ASSERT_EQ(output_file_write(file, content.data() + at, n), 0) << c.name;
            }
            ASSERT_EQ(output_file_commit(file, 0644, true, false, 0), 0) << c.name;
        }
        EXPECT_EQ(test::read_file(out(c.name)), content) << c.name;
        const struct stat st = lstat_of(out(c.name));
        // The two blocks that hold data, of 82.
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * block) << c.name;
        EXPECT_GT(st.st_blocks, 0) << c.name;
    }
    // A file of zeros alone, shorter than a block, still has its length.
    ASSERT_EQ(write("short", std::string(block - 1, '\0')), 0);
    EXPECT_EQ(test::read_file(out("short")), std::string(block - 1, '\0'));
}

TEST(ModeApplyPolicy, SetIdBitsNeedSamePermissionsAndUmaskSparesRoot) {
    struct Case {
        uint32_t stored;
        bool same_permissions;
        bool apply_umask;
        uint32_t umask;
        uint32_t expected;
    };
    const Case cases[] = {
        {06777, false, false, 022, 0777},  {06777, true, false, 022, 06777},
        {06777, false, true, 022, 0755},   {06777, true, true, 027, 06750},
        {01777, false, false, 022, 01777}, {01777, false, true, 022, 01755},
        {01777, true, true, 077, 01700},   {0644, false, true, 0, 0644},
        {0170644, false, false, 0, 0644},
    };
    for (const Case& c : cases) {
        ModePolicy policy;
        policy.same_permissions = c.same_permissions;
        policy.apply_umask = c.apply_umask;
        policy.umask = c.umask;
        EXPECT_EQ(mode_apply_policy(policy, c.stored), c.expected)
            << std::oct << c.stored << " same=" << c.same_permissions << " umask=" << c.umask;
    }
}

} // namespace
} // namespace varnu
