// The file layer: directories are not readable streams, exclusive creation never opens an
// existing name, resolution has no length limit.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu {
namespace {

TEST(FileOpen, DirectoryIsRefusedWithIsADirectory) {
    test::ScratchDir dir;
    for (const char* mode : {"rb", "r+b", "wb"}) {
        // Cleared before each open so that an EISDIR left by the previous mode cannot satisfy the
        // check below.
        errno = 0;
        File file = file_open(dir.path().c_str(), mode);
        EXPECT_FALSE(file) << mode;
        EXPECT_EQ(errno, EISDIR) << mode;
    }
    test::write_file(dir.at("f"), "x");
    EXPECT_TRUE(file_open(dir.at("f").c_str(), "rb"));
}

// A FIFO would block an open for reading until a writer comes; a reader refuses it at once.
TEST(FileOpen, OnlyRegularFilesAreOpenedForReading) {
    test::ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0644), 0);
    for (const char* path : {"fifo", "/dev/zero"}) {
        for (const char* mode : {"rb", "r+b"}) {
            errno = 0;
            // The device path is absolute and used as it stands; the FIFO's name is relative to
            // the scratch directory.
            std::string full = path[0] == '/' ? path : dir.at(path);
            EXPECT_FALSE(file_open(full.c_str(), mode)) << path << " " << mode;
            EXPECT_EQ(errno, ERROR_NOT_REGULAR) << path << " " << mode;
        }
    }
    EXPECT_STREQ(error_text(ERROR_NOT_REGULAR), "Not a regular file");
    EXPECT_TRUE(file_open("/dev/null", "wb")) << "writers may still name a device";
}

// Shared locks stand beside each other; an exclusive one stands beside none.
TEST(FileLock, SharedAndExclusiveHolders) {
    test::ScratchDir dir;
    test::write_file(dir.at("a"), "x");
    struct Case {
        bool first_exclusive, second_exclusive;
        int second; // the second holder's result while the first holds its lock
    };
    const Case cases[] = {{false, false, 0}, {false, true, 1}, {true, false, 1}, {true, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first_exclusive) + std::to_string(c.second_exclusive));
        File first = file_open(dir.at("a").c_str(), "rb");
        File second = file_open(dir.at("a").c_str(), "rb");
        ASSERT_TRUE(first && second);
        ASSERT_EQ(file_lock(first.get(), c.first_exclusive, false), 0);
        EXPECT_EQ(file_lock(second.get(), c.second_exclusive, false), c.second);
        (void)first.close();
        EXPECT_EQ(file_lock(second.get(), c.second_exclusive, false), 0);
    }
}

TEST(FileLockExclusive, SecondHolderIsTurnedAwayUntilTheFirstCloses) {
    test::ScratchDir dir;
    test::write_file(dir.at("a"), "x");
    File first = file_open(dir.at("a").c_str(), "rb");
    File second = file_open(dir.at("a").c_str(), "rb");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(file_lock(first.get(), true, false), 0);
    EXPECT_EQ(file_lock(second.get(), true, false), 1);
    EXPECT_TRUE(file_is_at(first.get(), dir.at("a").c_str()));
    (void)first.close();
    EXPECT_EQ(file_lock(second.get(), true, false), 0);
    test::write_file(dir.at("b"), "y");
    ASSERT_EQ(path_rename(dir.at("b").c_str(), dir.at("a").c_str()), 0);
    EXPECT_FALSE(file_is_at(second.get(), dir.at("a").c_str())) << "replaced by rename";
}

TEST(FileCreateExclusive, NeverOpensAnExistingName) {
    test::ScratchDir dir;
    std::string path = dir.at("t");
    File first;
    ASSERT_EQ(file_create_exclusive(path.c_str(), 0600, first), 0);
    File second;
    EXPECT_EQ(file_create_exclusive(path.c_str(), 0600, second), -1);
    EXPECT_EQ(errno, EEXIST);
    FileStat st;
    ASSERT_EQ(path_stat(path.c_str(), st), 0);
    EXPECT_EQ(st.mode & 0777u, 0600u);
}

// Names are tried in turn while they are taken: the first free one is made, a failure of
// another kind ends the search at once, and a run of taken names ends it with EEXIST.
TEST(CreateUnique, TriesNamesWhileTheyAreTaken) {
    struct Case {
        const char* name;
        int taken;       // names that fail with EEXIST before the outcome
        int other_errno; // after them: this failure (0: the name is made)
        int result;
        int tried;
        int result_errno; // checked when result is -1
    };
    const Case cases[] = {
        {"first name free", 0, 0, 0, 1, 0},
        {"two taken, third made", 2, 0, 0, 3, 0},
        {"other failure ends it", 1, EACCES, -1, 2, EACCES},
        {"every name taken", 1000, 0, -1, UNIQUE_NAME_ATTEMPTS, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int counter = 0;
        std::vector<std::string> tried;
        const int rc = create_unique([&] { return std::to_string(counter++); },
                                     [&](const std::string& name) {
                                         tried.push_back(name);
                                         const int at = static_cast<int>(tried.size()) - 1;
                                         if (at < c.taken) {
                                             errno = EEXIST;
                                             return -1;
                                         }
                                         if (c.other_errno == 0) return 0;
                                         errno = c.other_errno;
                                         return -1;
                                     });
        EXPECT_EQ(rc, c.result);
        if (c.result == -1) {
            EXPECT_EQ(errno, c.result_errno);
        }
        ASSERT_EQ(static_cast<int>(tried.size()), c.tried);
        for (int i = 0; i < c.tried; ++i) EXPECT_EQ(tried[i], std::to_string(i));
    }
}

// A random name after the prefix, six letters or digits, made with the mode asked (no umask
// beyond the process's) and never over an existing file.
TEST(FileCreateUnique, MakesANewNameAfterThePrefix) {
    test::ScratchDir dir;
    const std::string prefix = dir.at("tmp-");
    File a, b;
    std::string name_a, name_b;
    ASSERT_EQ(file_create_unique(prefix, 6, 0600, a, name_a), 0);
    ASSERT_EQ(file_create_unique(prefix, 6, 0600, b, name_b), 0);
    EXPECT_NE(name_a, name_b);
    for (const std::string& name : {name_a, name_b}) {
        ASSERT_EQ(name.size(), prefix.size() + 6);
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
        for (char c : name.substr(prefix.size()))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        FileStat st;
        ASSERT_EQ(path_stat(name.c_str(), st), 0);
        EXPECT_EQ(st.mode & 0777u, 0600u);
    }
}

TEST(PathResolve, LongPathsAreResolved) {
    test::ScratchDir dir;
    std::string path = dir.path();
    std::string component(200, 'd');
    // Each level adds 201 bytes, 12 * 201 = 2412 in all, which puts the result above 2400 whatever
    // the scratch directory's own length. Parents are created first, one level per pass.
    for (int i = 0; i < 12; ++i) { // well past 260 and past 2048 bytes
        path += "/" + component;
        ASSERT_EQ(dir_create(path.c_str(), 0755), 0);
    }
    std::string resolved;
    ASSERT_EQ(path_resolve(path.c_str(), resolved), 0);
    EXPECT_GT(resolved.size(), 2400u);
    EXPECT_EQ(resolved.substr(resolved.size() - component.size()), component);
}

} // namespace
} // namespace varnu
