// Several inputs after -o and --exclude through the built binary: what -c and -a store, what
// the reading modes leave out, and two inputs under one name refused before anything is
// written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace varnu::test {
namespace {

// Builds a small tree in a scratch directory and runs the program against it with relative paths.
// The first test carries one archive through creation, listing, appending, filtered reading and
// unpacking, so each stage relies on the earlier ones. The second provokes a name clash on
// creation and again on appending, then checks what is on disk.
class SeveralInputs : public testing::Test {
  protected:
    // b.o and .cache/c are there to be excluded; home/docs and other/docs share their last
    // component, the name an input is stored under.
    void SetUp() override {
        write_file(dir.at("home/docs/a.txt"), "a");
        write_file(dir.at("home/docs/b.o"), "b");
        write_file(dir.at("home/photos/p.jpg"), "p");
        write_file(dir.at("home/photos/.cache/c"), "c");
        write_file(dir.at("other/docs/z.txt"), "z");
        write_file(dir.at("extra.txt"), "e");
    }
    CliResult run(const std::vector<std::string>& args) { return run_varnu(args, dir.path()); }
    ScratchDir dir;
};

TEST_F(SeveralInputs, EveryArgumentAfterOIsAnInputAndExcludesLeaveOut) {
    CliResult c = run({"-c", "-q", "-o", "both.varnu", "home/docs", "home/photos", "--exclude",
                       "*.o", "--exclude=.cache"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    CliResult t = run({"-t", "both.varnu"});
    EXPECT_EQ(t.status, 0) << t.err;
    // Comparing the whole output also proves that b.o and .cache left no entry.
    EXPECT_EQ(t.out, "  docs// (dir)\n  docs/a.txt OK\n  photos// (dir)\n  photos/p.jpg OK\n");

    CliResult a = run({"-a", "-q", "-o", "both.varnu", "extra.txt"});
    ASSERT_EQ(a.status, 0) << a.err;
    // The reading modes leave out what their patterns match, directories with what is below.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // In the second case p*.jpg matches p.jpg but not the directory photos, which therefore stays.
    // In the third, docs selects the directory and a.txt, then a.* drops the file.
    const Case cases[] = {
        {{"-t", "both.varnu", "--exclude", "photos"},
         "  docs// (dir)\n  docs/a.txt OK\n  extra.txt OK\n"},
        {{"-t", "both.varnu", "--exclude", "*.txt", "--exclude", "p*.jpg"},
         "  docs// (dir)\n  photos// (dir)\n"},
        {{"-t", "both.varnu", "docs", "--exclude", "a.*"}, "  docs// (dir)\n"},
    };
    for (const Case& k : cases) {
        CliResult r = run(k.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, k.out) << k.args.back();
    }
    // The views show what is left.
    for (const char* view : {"-l", "-i", "-tr"}) {
        CliResult r = run({view, "both.varnu", "--exclude", "photos", "--exclude", "*.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Without this check, empty output would pass the search for absent names below.
        EXPECT_NE(r.out.find("docs/"), std::string::npos) << view << "\n" << r.out;
        for (const char* gone : {"photos", "a.txt", "extra.txt", "p.jpg"}) {
            EXPECT_EQ(r.out.find(gone), std::string::npos) << view << " " << gone << "\n" << r.out;
        }
    }
    CliResult d = run({"-d", "-q", "both.varnu", "out", "--exclude", "docs"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_FALSE(file_exists(dir.at("out/docs")));
    EXPECT_EQ(read_file(dir.at("out/photos/p.jpg")), "p");
    EXPECT_EQ(read_file(dir.at("out/extra.txt")), "e");
}

TEST_F(SeveralInputs, TwoInputsUnderOneNameAreRefusedBeforeAnythingIsWritten) {
    CliResult c = run({"-c", "-o", "x.varnu", "home/docs", "other/docs"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "varnu: home/docs and other/docs would both be stored as docs\n");
    EXPECT_EQ(c.out, "");
    EXPECT_FALSE(file_exists(dir.at("x.varnu")));
    EXPECT_TRUE(temp_files(dir.path()).empty());

    // This archive holds no docs, so the clash below is between the two new inputs, not with a
    // stored entry.
    ASSERT_EQ(run({"-c", "-q", "-o", "y.varnu", "home/photos"}).status, 0);
    const std::string before = read_file(dir.at("y.varnu"));
    // extra.txt is acceptable and comes first, so an append that wrote inputs one by one would
    // already have changed the archive.
    CliResult a = run({"-a", "-o", "y.varnu", "extra.txt", "other/docs", "home/docs"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "varnu: other/docs and home/docs would both be stored as docs\n");
    EXPECT_EQ(read_file(dir.at("y.varnu")), before);
}

} // namespace
} // namespace varnu::test
