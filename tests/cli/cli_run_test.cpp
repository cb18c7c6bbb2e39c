// The built binary end to end: the start-up path, which stream gets the help text, and the
// statuses of the argument errors that stop a run before any mode starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/usage_golden.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::USAGE_GOLDEN;

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(CliRun, StartUpAndArgumentErrors) {
    const std::string usage = USAGE_GOLDEN;
    const RunCase cases[] = {
        {"no arguments", {}, 1, "", usage},
        {"help", {"-h"}, 0, usage, ""},
        {"help after a mode", {"-l", "x.varnu", "--help"}, 0, usage, ""},
        {"unknown option",
         {"-c", "--bogus", "a"},
         1,
         "",
         "varnu: unknown option --bogus\n" + usage},
        {"too many for -c", {"-c", "a", "b", "c"}, 1, "", "varnu: too many arguments\n" + usage},
        {"value error without usage",
         {"-c", "-e", "9", "a"},
         1,
         "",
         "varnu: BCH level must be 0..7\n"},
    };
    test::ScratchDir dir;
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::CliResult r = test::run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Each mode receives its positional arguments in the right places: the steps run in order
// in one scratch tree and check which paths the handler created.
TEST(CliRun, HandsEachModeItsArguments) {
    struct Step {
        const char* name;
        const char* cwd; // below the scratch directory
        std::vector<std::string> args;
        std::vector<std::string> present; // paths below the scratch directory
        std::vector<std::string> absent;
        const char* out = nullptr; // the exact standard output, when given
    };
    test::ScratchDir dir;
    test::write_file(dir.at("docs/a.txt"), "alpha\n");
    test::write_file(dir.at("docs/sub/b.txt"), "beta\n");
    test::write_file(dir.at("x/keep"), "");
    const std::string arc = dir.at("named.varnu");
    const Step steps[] = {
        {"-c input and output name",
         "",
         {"-c", "docs/", "named.varnu"},
         {"named.varnu"},
         {"docs.varnu"}},
        {"-d destination then selectors",
         "",
         {"-d", "named.varnu", "dest", "docs/sub"},
         {"dest/docs/sub/b.txt"},
         {"dest/docs/a.txt"}},
        {"-d into -o, selectors after the archive",
         "x",
         {"-d", arc, "-o", "outx", "docs/sub"},
         {"x/outx/docs/sub/b.txt"},
         {"x/docs", "x/outx/docs/a.txt"}},
        {"-c into -o", "", {"-c", "-o", "other.varnu", "docs/"}, {"other.varnu"}, {"docs.varnu"}},
        {"-a archive then inputs",
         "",
         {"-a", "named.varnu", "x/keep"},
         {},
         {},
         "  keep  0 B -> 10 B (0.0%)\nvarnu: added 1 entries to named.varnu (5 entries total)\n"},
        // Only the appended entry matches: -a added it, and -t took its selector.
        {"-t selectors after the archive",
         "",
         {"-t", "named.varnu", "keep"},
         {},
         {},
         "  keep OK\n"},
        {"-r positional directory beats -o",
         "",
         {"-r", "named.varnu", "out2", "-o", "out1"},
         {"out2/docs/a.txt", "out2/keep"},
         {"out1", "repaired"}},
        {"-r -o directory",
         "",
         {"-r", "-o", "out3", "named.varnu", "--entry", "keep"},
         {"out3/keep"},
         {"out3/docs/a.txt"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        test::CliResult r = test::run_varnu(s.args, dir.at(s.cwd));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string& p : s.present) EXPECT_TRUE(test::file_exists(dir.at(p))) << p;
        for (const std::string& p : s.absent) EXPECT_FALSE(test::file_exists(dir.at(p))) << p;
        if (s.out != nullptr) {
            EXPECT_EQ(s.out, r.out);
        }
    }
}

TEST(CliMain, NamesTheProgramAfterTheLastSlash) {
    std::vector<std::string> args = {"/opt/tools/keeper", "-c", "-e", "9", "a"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    int status = cli_main(static_cast<int>(argv.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    set_program_name("varnu");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "keeper: BCH level must be 0..7\n");
}

} // namespace
} // namespace varnu
