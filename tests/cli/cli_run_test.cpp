// The built binary end to end: the start-up path, which stream gets the help text, and the
// statuses of the argument errors that stop a run before any mode starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/runtime.h"
#include "cli/usage_golden.h"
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
        {"append not built yet",
         {"-a", "x.varnu", "f"},
         1,
         "",
         "varnu: this mode is not built yet\n"},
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
