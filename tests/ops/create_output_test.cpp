// Where -c puts its archive: a temporary file beside the output that takes the output's place
// only when complete. These cases check what that must not change or break: an old output
// survives a failed run, a replaced output keeps its permission bits and a link to it stays a
// link, a new one gets the usual bits, and an output that is no regular file (a pipe) is
// written through rather than replaced.
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace varnu {
namespace {

bool has_temporary(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(".varnu-tmp-", 0) == 0) found = true;
    closedir(d);
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class CreateOutput : public testing::Test {
  protected:
    void SetUp() override {
        test::write_file(dir.at("docs/a.txt"), std::string(5000, 'a'));
        test::write_file(dir.at("docs/b.bin"), test::random_bytes(3000, 7)); // seed 7
    }
    // The archive -c docs writes, made in a directory of its own.
    std::vector<uint8_t> reference() {
        const test::CliResult r = test::run_varnu({"-c", "docs", "ref.varnu"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> bytes = test::read_bytes(dir.at("ref.varnu"));
        std::remove(dir.at("ref.varnu").c_str());
        return bytes;
    }
    test::ScratchDir dir;
};

TEST_F(CreateOutput, FailedRunLeavesTheOldOutputAsItWas) {
    // A file-size limit makes the write of the large entry fail (the signal ignored).
    test::write_file(dir.at("docs/big.bin"), test::random_bytes(300000, 8)); // seed 8
    test::write_file(dir.at("docs.varnu"), "OLD");
    const std::string cmd = "cd '" + dir.path() + "' && trap '' XFSZ && ulimit -f 100 && exec '" +
                            test::varnu_binary() + "' -y -c docs >/dev/null 2>err.txt";
    const int rc = std::system(("sh -c \"" + cmd + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    EXPECT_EQ(test::read_file(dir.at("err.txt")),
              "varnu: write failed on docs.varnu: File too large\n");
    EXPECT_EQ(test::read_file(dir.at("docs.varnu")), "OLD");
    EXPECT_FALSE(has_temporary(dir.path()));
}

TEST_F(CreateOutput, ReplacedOutputKeepsItsPermissionBitsAndLink) {
    const std::vector<uint8_t> expected = reference();
    test::write_file(dir.at("keep/real.varnu"), "OLD");
    ASSERT_EQ(chmod(dir.at("keep/real.varnu").c_str(), 0640), 0);
    ASSERT_EQ(symlink("keep/real.varnu", dir.at("link.varnu").c_str()), 0);
    const test::CliResult r = test::run_varnu({"-y", "-c", "docs", "link.varnu"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.at("link.varnu").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(test::read_bytes(dir.at("keep/real.varnu")), expected);
    EXPECT_EQ(mode_of(dir.at("keep/real.varnu")) & 07777, 0640u);
    EXPECT_FALSE(has_temporary(dir.path()));
    EXPECT_FALSE(has_temporary(dir.at("keep")));
}

TEST_F(CreateOutput, NewOutputGetsTheBitsOfANewFile) {
    const mode_t mask = umask(022);
    umask(mask);
    const test::CliResult r = test::run_varnu({"-c", "docs"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir.at("docs.varnu")) & 07777, 0666u & ~mask);
}

TEST_F(CreateOutput, PipeOutputIsWrittenThroughNotReplaced) {
    const std::vector<uint8_t> expected = reference();
    const std::string fifo = dir.at("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> received;
    std::thread reader([&] { received = test::read_bytes(fifo); });
    const test::CliResult r = test::run_varnu({"-y", "-c", "docs", "out.fifo"}, dir.path());
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    EXPECT_EQ(received, expected);
}

} // namespace
} // namespace varnu
