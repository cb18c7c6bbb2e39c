// The output-tree writer: existing names are replaced and never written through (or, by a commit
// that may not replace, left as they are), links on the way are refused, a file that is not
// committed leaves nothing, directory modes and times are applied after their contents, and stored
// modes go through the set-id and umask policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/output_tree.h"
#include "support/test_support.h"

namespace varnu {
namespace {

// Uses lstat, so a link is reported as itself rather than as its target. A failed call is recorded
// and the zeroed struct returned, so the test goes on without reading garbage.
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
        return output_file_commit(file, OutputAttributes{mode, true, mtime});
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

    // Members are destroyed in reverse order, so tree_ goes before the scratch directory that
    // holds it.
    test::ScratchDir dir_;
    ModePolicy policy_;
    OutputTree tree_;
};

TEST(DirCreateAll, CreatesEveryMissingParentAndAcceptsExisting) {
    test::ScratchDir dir;
    EXPECT_EQ(dir_create_all("", 0755), 0);
    EXPECT_EQ(dir_create_all(dir.at("a/b//c///").c_str(), 0755), 0);
    EXPECT_TRUE(S_ISDIR(lstat_of(dir.at("a/b/c")).st_mode));
    EXPECT_EQ(dir_create_all(dir.at("a/b").c_str(), 0755), 0) << "existing directories";
    test::write_file(dir.at("f"), "x");
    for (const char* in_the_way : {"f", "f/g/h"}) {
        errno = 0;
        EXPECT_EQ(dir_create_all(dir.at(in_the_way).c_str(), 0755), -1) << in_the_way;
        EXPECT_EQ(errno, ENOTDIR) << in_the_way;
    }
}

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
        ASSERT_EQ(output_file_commit(file, OutputAttributes{0600, false, 0}), 0);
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
        const int rc = output_file_commit_new(file, OutputAttributes{0600, false, 0});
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
    // The target of via is a real, writable directory, so these paths would work if the link were
    // followed. A trailing slash does not excuse a link or a plain file as the last component.
    // PATH_MAX counts the terminating null, so a name of PATH_MAX characters is one too long.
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
    // Checks the far side of the link too: a refusal that came after something had been created
    // there would still return -1.
    EXPECT_EQ(names_in(dir_.at("outside")), 0u);
}

TEST_F(OutputTreeTest, UncommittedFileLeavesNothing) {
    test::write_file(out("keep"), "old");
    {
        // The inner block ends this file's life without a commit, and the count after it depends
        // on that cleanup having run.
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
    // The two are keep and d.
    EXPECT_EQ(names_in(out("")), 2u);
}

// The directories get their final modes and times before anything is put in them. If 0500 took
// effect at once, an ordinary user could not create ro/sub or ro/g, and each entry added later
// would move the time of ro away from 2000. Both must therefore wait for output_tree_finish.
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
    // No call gave p a mode, as it was only made on the way to p/q/r. It gets the default without
    // write permission for group and others, although the fixture's policy has apply_umask off.
    EXPECT_EQ(lstat_of(out("p")).st_mode & 07777u, DEFAULT_DIR_MODE & ~022u);
    // Removing entries needs write permission on their directory, so it is given back before the
    // scratch directory is cleaned up.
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
                                         policy_, content.data(), content.size(),
                                         OutputAttributes{0644, false, 0}, staged),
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
            ASSERT_EQ(output_file_commit(file, OutputAttributes{0644, false, 0}), 0) << c.name;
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

// The one file writer, whole content: what stands at the name, what the question and only_new
// say, and what is left there afterwards (content, mode, time, no temporary file).
TEST_F(OutputTreeTest, WriteFileAsksOnlyForAnExistingNameAndKeepsItWhenTold) {
    struct Case {
        const char* name;
        bool existing;
        int answer; // -1: no question (replace always)
        bool only_new;
        int outcome;
        int error;
        std::string left;
        int asked;
    };
    const Case cases[] = {
        {"fresh", false, 0, false, OUTPUT_WRITTEN, 0, "new", 0},
        {"fresh-only-new", false, -1, true, OUTPUT_WRITTEN, 0, "new", 0},
        {"replaced-unasked", true, -1, false, OUTPUT_WRITTEN, 0, "new", 0},
        {"replaced-yes", true, 1, false, OUTPUT_WRITTEN, 0, "new", 1},
        {"kept-no", true, 0, false, OUTPUT_KEPT, 0, "old", 1},
        {"kept-only-new", true, -1, true, OUTPUT_FAILED, EEXIST, "old", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existing) test::write_file(out(c.name), "old");
        int asked = 0;
        OutputWrite how;
        how.data = reinterpret_cast<const uint8_t*>("new");
        how.length = 3;
        how.attributes = OutputAttributes{0640, true, 1234567};
        how.only_new = c.only_new;
        if (c.answer >= 0) how.replace = [&] { return ++asked, c.answer == 1; };
        OutputFile file;
        int error = -7;
        EXPECT_EQ(output_write_file(tree_, c.name, file, how, error), c.outcome);
        if (c.outcome != OUTPUT_WRITTEN) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(test::read_file(out(c.name)), c.left);
        if (c.outcome == OUTPUT_WRITTEN) {
            EXPECT_EQ(lstat_of(out(c.name)).st_mode & 07777u, 0640u);
            EXPECT_EQ(lstat_of(out(c.name)).st_mtime, 1234567);
        }
    }
    EXPECT_EQ(names_in(out("")), std::size(cases)) << "no temporary file is left";
}

// Holes: the ranges named are left unwritten (they read as zeros whatever the content holds
// there), a range past the end is cut at it, and the file is as long as the content.
TEST_F(OutputTreeTest, WriteFileLeavesTheHolesItIsGiven) {
    const std::string content = "ABCDEFGHIJ";
    const std::vector<std::pair<uint64_t, uint64_t>> holes = {{0, 2}, {4, 5}, {8, 100}};
    OutputWrite how;
    how.data = reinterpret_cast<const uint8_t*>(content.data());
    how.length = content.size();
    how.holes = &holes;
    OutputFile file;
    int error = 0;
    ASSERT_EQ(output_write_file(tree_, "h", file, how, error), OUTPUT_WRITTEN);
    EXPECT_EQ(test::read_file(out("h")), std::string("\0\0CD\0FGH\0\0", 10));
}

// Failures: a file where a parent directory should be fails (-1, ENOTDIR) unless the retry hook
// clears the way, in which case the step is taken again; a root that cannot be made is a
// missing parent (-2). Nothing is asked and nothing left for a failed file.
TEST_F(OutputTreeTest, WriteFileFailuresAndTheSecondTry) {
    test::write_file(out("p"), "in the way");
    for (bool clears : {false, true}) {
        SCOPED_TRACE(clears ? "retry clears the way" : "retry does not help");
        int retries = 0, asked = 0;
        OutputWrite how;
        how.data = reinterpret_cast<const uint8_t*>("x");
        how.length = 1;
        how.replace = [&] { return ++asked, true; };
        how.retry = [&] {
            ++retries;
            return clears && std::remove(out("p").c_str()) == 0;
        };
        OutputFile file;
        int error = 0;
        const int written = output_write_file(tree_, "p/f", file, how, error);
        EXPECT_EQ(retries, 1);
        EXPECT_EQ(asked, 0);
        if (clears) {
            EXPECT_EQ(written, OUTPUT_WRITTEN);
            EXPECT_EQ(test::read_file(out("p/f")), "x");
        } else {
            EXPECT_EQ(written, OUTPUT_FAILED);
            EXPECT_EQ(error, ENOTDIR);
            EXPECT_EQ(test::read_file(out("p")), "in the way");
        }
    }
    OutputTree lazy;
    output_tree_open_on_use(lazy, "/proc/varnu-no-such-root", policy_);
    OutputWrite how;
    OutputFile file;
    int error = 0;
    EXPECT_EQ(output_write_file(lazy, "f", file, how, error), OUTPUT_NO_PARENT);
    EXPECT_NE(error, 0);
}

// A name that an entry of the run took (a file, link or directory put there, or an existing file
// kept) is never touched again, however it is spelt: the second request is OUTPUT_DUPLICATE
// with nothing asked, written or left. A request that failed takes no name.
TEST_F(OutputTreeTest, NamesTakenByTheRunAreRefusedTheSecondTime) {
    const std::pair<const char*, const char*> keys[] = {
        {"a", "a"}, {"a/", "a"}, {"./a", "a"}, {"a//b/./c/", "a/b/c"}, {"a.b/c", "a.b/c"}};
    for (const auto& [relative, key] : keys) EXPECT_EQ(output_name_key(relative), key) << relative;

    int asked = 0;
    auto put = [&](const std::string& relative, const char* content, bool keep = false) {
        OutputWrite how;
        how.data = reinterpret_cast<const uint8_t*>(content);
        how.length = std::string(content).size();
        how.replace = [&asked, keep] { return ++asked, !keep; };
        OutputFile file;
        int error = -7;
        const int written = output_write_file(tree_, relative, file, how, error);
        if (written == OUTPUT_DUPLICATE) {
            EXPECT_EQ(error, 0);
        }
        return written;
    };
    EXPECT_EQ(put("w", "first"), OUTPUT_WRITTEN);
    EXPECT_EQ(put("./w", "second"), OUTPUT_DUPLICATE);
    EXPECT_EQ(output_make_directory(tree_, "w/", 0755, false, 0), OUTPUT_DUPLICATE);
    EXPECT_EQ(test::read_file(out("w")), "first");

    test::write_file(out("k"), "old");
    EXPECT_EQ(put("k", "new", true), OUTPUT_KEPT);
    EXPECT_EQ(put("k", "newer"), OUTPUT_DUPLICATE);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(test::read_file(out("k")), "old");

    test::write_file(out("p"), "in the way");
    EXPECT_EQ(put("p/f", "x"), OUTPUT_FAILED);
    ASSERT_EQ(std::remove(out("p").c_str()), 0);
    EXPECT_EQ(put("p/f", "y"), OUTPUT_WRITTEN);
    EXPECT_EQ(test::read_file(out("p/f")), "y");

    EXPECT_EQ(output_make_directory(tree_, "d/", 0755, false, 0), 0);
    EXPECT_EQ(output_make_directory(tree_, "d", 0755, false, 0), OUTPUT_DUPLICATE);
    EXPECT_EQ(put("d", "x"), OUTPUT_DUPLICATE);
    EXPECT_TRUE(S_ISDIR(lstat_of(out("d")).st_mode));

    const std::string target = "w";
    OutputWrite link;
    link.link_target = &target;
    OutputFile file;
    int error = 0;
    EXPECT_EQ(output_write_file(tree_, "l", file, link, error), OUTPUT_WRITTEN);
    EXPECT_EQ(put("l", "x"), OUTPUT_DUPLICATE);
    EXPECT_TRUE(S_ISLNK(lstat_of(out("l")).st_mode));

    EXPECT_TRUE(output_name_claim(tree_, "c"));
    EXPECT_FALSE(output_name_claim(tree_, "c/"));
    EXPECT_FALSE(output_name_claim(tree_, "w"));
    EXPECT_EQ(put("c", "x"), OUTPUT_DUPLICATE);
    EXPECT_FALSE(test::file_exists(out("c")));
    EXPECT_EQ(names_in(out("")), 5u) << "w, k, p, d, l and nothing temporary";
}

// A tree opened on use makes its root only with the first write below it; something in the
// way of the root is -1 with ENOTDIR.
TEST(OutputTreeOnUse, RootIsMadeByTheFirstWrite) {
    test::ScratchDir dir;
    OutputTree tree;
    output_tree_open_on_use(tree, dir.at("a/b").c_str(), ModePolicy{});
    EXPECT_FALSE(output_tree_is_open(tree));
    output_tree_finish(tree);
    EXPECT_FALSE(test::file_exists(dir.at("a"))) << "a run that writes nothing makes nothing";
    EXPECT_EQ(output_make_directory(tree, "d/", 0700, false, 0), 0);
    EXPECT_TRUE(output_tree_is_open(tree));
    EXPECT_TRUE(S_ISDIR(lstat_of(dir.at("a/b/d")).st_mode));

    test::write_file(dir.at("file"), "x");
    OutputTree blocked;
    output_tree_open_on_use(blocked, dir.at("file/sub").c_str(), ModePolicy{});
    errno = 0;
    EXPECT_EQ(output_make_directory(blocked, "d/", 0700, false, 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

// Content written by the caller into a started file (a stream) is committed by the writer after
// the question; a file that could not be started reports its first failure and asks nothing;
// a staged file is put in place in place of the content handed in.
TEST_F(OutputTreeTest, WriteFileOfAStartedOrStagedFile) {
    int asked = 0;
    OutputWrite how;
    how.replace = [&] { return ++asked, true; };
    how.attributes = OutputAttributes{0600, false, 0};
    {
        test::write_file(out("s"), "old");
        OutputFile file;
        output_file_start(tree_, "s", file);
        output_file_sink(file, reinterpret_cast<const uint8_t*>("str"), 3);
        output_file_sink(file, reinterpret_cast<const uint8_t*>("eam"), 3);
        int error = 0;
        EXPECT_EQ(output_write_file(tree_, "s", file, how, error), OUTPUT_WRITTEN);
        EXPECT_EQ(test::read_file(out("s")), "stream");
        EXPECT_EQ(lstat_of(out("s")).st_mode & 07777u, 0600u);
        EXPECT_EQ(asked, 1);
    }
    {
        test::write_file(out("blocker"), "x");
        OutputFile file;
        output_file_start(tree_, "blocker/s", file);
        output_file_sink(file, reinterpret_cast<const uint8_t*>("lost"), 4);
        int error = 0;
        EXPECT_EQ(output_write_file(tree_, "blocker/s", file, how, error), OUTPUT_FAILED);
        EXPECT_EQ(error, ENOTDIR);
        EXPECT_EQ(asked, 1);
    }
    {
        uint64_t index = 0;
        const std::string temp = output_stage_name(tree_, index);
        StagedFile staged;
        ASSERT_EQ(output_stage_write(tree_.root_fd, temp, nullptr, tree_.policy, "ahead", 5,
                                     OutputAttributes{0604, false, 0}, staged),
                  0);
        how.staged = &staged;
        how.data = reinterpret_cast<const uint8_t*>("unused");
        how.length = 6;
        OutputFile file;
        int error = 0;
        EXPECT_EQ(output_write_file(tree_, "sub/t", file, how, error), OUTPUT_WRITTEN);
        EXPECT_EQ(test::read_file(out("sub/t")), "ahead");
        EXPECT_EQ(lstat_of(out("sub/t")).st_mode & 07777u, 0604u);
        EXPECT_TRUE(staged.temp.empty());
    }
    EXPECT_EQ(names_in(out("")), 3u) << "s, blocker and sub: no temporary file is left";
}

// The policy is filled in by hand, so the result does not depend on which user runs the test.
TEST(ModeApplyPolicy, SetIdBitsNeedSamePermissionsAndUmaskSparesRoot) {
    struct Case {
        uint32_t stored;
        bool same_permissions;
        bool apply_umask;
        uint32_t umask;
        uint32_t expected;
    };
    // Without same_permissions the set-id bits go, so 06777 becomes 0777, and 0755 once umask 022
    // applies. With it they stay, and umask 027 gives 06750. The sticky bit is kept either way, as
    // 01777 shows. In the last row the file type bits above 07777 are cut off, leaving 0644.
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
