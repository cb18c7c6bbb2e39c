// The check of every stored path, end to end: archives written by -c (with and without a
// recovery record) whose stored paths took one or two flipped bits, the second turning one
// entry's path into another's, run through every reading mode. No mode ever shows or writes a
// wrong name with status 0: the readers call the header damaged, -r mends one bit, heals with
// the record, or brings the content back under a name no entry has. And a mode of 0 is 0000.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace varnu {
namespace {

using test::CliResult;
using test::ScratchDir;

struct PathCheck : ::testing::Test {
    ScratchDir dir;

    CliResult run(const std::vector<std::string>& args) {
        return test::run_varnu(args, dir.path());
    }
    std::string read(const std::string& path) {
        const std::vector<uint8_t> b = test::read_bytes(dir.at(path));
        return std::string(b.begin(), b.end());
    }
    void SetUp() override {
        ASSERT_EQ(0, mkdir(dir.at("tree").c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.at("tree/d").c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.at("tree/p2").c_str(), 0755));
        test::write_file(dir.at("tree/d/report.txt"), std::string("the report\n"));
        test::write_file(dir.at("tree/p2/a1"), std::string("first\n"));
        test::write_file(dir.at("tree/p2/a2"), std::string("second\n"));
        ASSERT_EQ(0, run({"-c", "-q", "tree", "plain.varnu"}).status);
        ASSERT_EQ(0, run({"-c", "-q", "--recovery", "5", "tree", "record.varnu"}).status);
    }
};

const std::string CORRUPT = "varnu: truncated or corrupt entry header\n";

TEST_F(PathCheck, NoModeShowsOrWritesAWrongNameWithStatusZero) {
    struct Case {
        const char* name;
        const char* archive;
        const char* path;  // the stored path damaged
        size_t byte;       // of it
        uint8_t bits;      // flipped there
        const char* wrong; // what it then reads as
        bool mended;       // -r mends it by the check
    };
    const Case cases[] = {
        {"one bit", "plain.varnu", "tree/d/report.txt", 7, 0x20, "tree/d/Report.txt", true},
        {"two bits into another entry's path", "plain.varnu", "tree/p2/a1", 9, 0x03, "tree/p2/a2",
         false},
        {"one bit, with a record", "record.varnu", "tree/d/report.txt", 7, 0x20,
         "tree/d/Report.txt", true},
        {"two bits, with a record", "record.varnu", "tree/p2/a1", 9, 0x03, "tree/p2/a2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = test::read_bytes(dir.at(c.archive));
        const std::string all(bytes.begin(), bytes.end());
        const size_t at = all.find(c.path);
        ASSERT_NE(std::string::npos, at);
        bytes[at + c.byte] ^= c.bits;
        const std::string header_offset = std::to_string(at - 80);
        test::write_file(dir.at("damaged.varnu"), bytes);
        const bool record = std::string(c.archive) == "record.varnu";

        for (const char* mode : {"-l", "-i", "-tr"}) {
            SCOPED_TRACE(mode);
            CliResult r = run({mode, "damaged.varnu"});
            EXPECT_EQ(3, r.status);
            EXPECT_NE(std::string::npos, r.err.find(CORRUPT)) << r.err;
            EXPECT_EQ(std::string::npos, r.out.find(c.wrong)) << r.out;
        }
        // -t and -d walk as -r walks: a path one bit off its check is mended, one that cannot
        // be mended is read under a name no entry has; either is said, status 3. With a record
        // the archive is healed first (one line on standard output): every name as stored.
        const std::string name = "damaged-path-at-" + header_offset;
        const std::string walk_line =
            record     ? ""
            : c.mended ? "varnu: stored path of the entry at offset " + header_offset +
                             " mended (1 bit flipped)\n"
                       : "varnu: stored path of the entry at offset " + header_offset +
                             " is damaged (read as tree/p2/a2); its content is recovered as " +
                             name + "\n";
        const std::string a1 = c.mended || record ? std::string("tree/p2/a1") : name;
        const std::string lines = "  tree// (dir)\n  tree/d// (dir)\n  tree/d/report.txt OK\n  "
                                  "tree/p2// (dir)\n  " +
                                  a1 + " OK\n  tree/p2/a2 OK\n";
        CliResult t = run({"-t", "damaged.varnu"});
        EXPECT_EQ(3, t.status);
        EXPECT_EQ(walk_line, t.err);
        // The record's lines: what healing did first, the test of its blocks last.
        const size_t heal_end = record ? t.out.find(" rebuilt from parity, 0 left\n") : 0;
        ASSERT_NE(std::string::npos, heal_end) << t.out;
        const std::string heal = record ? t.out.substr(0, t.out.find('\n') + 1) : "";
        EXPECT_EQ(heal + lines, t.out.substr(0, heal.size() + lines.size()));
        std::filesystem::remove_all(dir.at("out"));
        CliResult d = run({"-d", "damaged.varnu", "out"});
        EXPECT_EQ(3, d.status);
        EXPECT_EQ(walk_line, d.err);
        EXPECT_EQ(heal + lines, d.out);
        EXPECT_EQ("the report\n", read("out/tree/d/report.txt"));
        EXPECT_EQ("second\n", read("out/tree/p2/a2"));
        EXPECT_FALSE(test::file_exists(dir.at("out/tree/d/Report.txt")));
        EXPECT_EQ("first\n", read("out/" + a1));

        std::filesystem::remove_all(dir.at("rep"));
        CliResult r = run({"-r", "damaged.varnu", "rep"});
        // Every file that comes back has its own name and content; nothing is written over.
        EXPECT_EQ("the report\n", read("rep/tree/d/report.txt"));
        EXPECT_EQ("second\n", read("rep/tree/p2/a2"));
        EXPECT_FALSE(test::file_exists(dir.at("rep/tree/d/Report.txt")));
        if (record) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.err);
            EXPECT_EQ("first\n", read("rep/tree/p2/a1"));
        } else if (c.mended) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("varnu: stored path of the entry at offset " + header_offset +
                          " mended (1 bit flipped)\n",
                      r.err);
            EXPECT_EQ("first\n", read("rep/tree/p2/a1"));
        } else {
            EXPECT_EQ(3, r.status);
            EXPECT_EQ("varnu: stored path of the entry at offset " + header_offset +
                          " is damaged (read as tree/p2/a2); its content is recovered as " + name +
                          "\n",
                      r.err);
            EXPECT_EQ("first\n", read("rep/" + name));
            EXPECT_FALSE(test::file_exists(dir.at("rep/tree/p2/a1")));
            EXPECT_NE(std::string::npos, r.out.find(name + ": RECOVERED at L0 ")) << r.out;
        }

        test::write_file(dir.at("n.txt"), std::string("new\n"));
        CliResult a = run({"-a", "damaged.varnu", "n.txt"});
        EXPECT_EQ(3, a.status);
        EXPECT_EQ("varnu: damaged.varnu is truncated or has a corrupt entry header\n", a.err);
        EXPECT_EQ(bytes, test::read_bytes(dir.at("damaged.varnu")));
    }
}

mode_t mode_at(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// An entry of mode 0000 comes back as 0000 from -d and -r (its header has the path check, so
// the 0 is the file's own mode); a directory too, once its contents are in place. Only root
// can read such inputs to archive them.
TEST_F(PathCheck, ModeZeroComesBackAsZero) {
    if (geteuid() != 0)
        SKIP_OR_FAIL_IN_CI("needs root to read a file and a directory of mode 0000");
    ASSERT_EQ(0, mkdir(dir.at("z").c_str(), 0755));
    test::write_file(dir.at("z/none"), std::string("no permissions\n"));
    ASSERT_EQ(0, chmod(dir.at("z/none").c_str(), 0));
    ASSERT_EQ(0, mkdir(dir.at("z/closed").c_str(), 0755));
    ASSERT_EQ(0, chmod(dir.at("z/closed").c_str(), 0));
    ASSERT_EQ(0, run({"-c", "-q", "z", "z.varnu"}).status);
    ASSERT_EQ(0, chmod(dir.at("z/closed").c_str(), 0755));
    CliResult d = run({"-d", "z.varnu", "out"});
    ASSERT_EQ(0, d.status) << d.err;
    CliResult r = run({"-r", "z.varnu", "rep"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* root : {"out", "rep"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(0u, mode_at(dir.at(std::string(root) + "/z/none")));
        EXPECT_EQ(0u, mode_at(dir.at(std::string(root) + "/z/closed")));
        ASSERT_EQ(0, chmod(dir.at(std::string(root) + "/z/closed").c_str(), 0755));
    }
}

} // namespace
} // namespace varnu
