// -c never leaves a partial archive under the output's name: SIGINT and SIGTERM are injected
// (by strace, at the N-th call of a chosen system call, for N = 1, 2, ... until a run
// completes) while -c writes a new archive or replaces an old one. Afterwards the output holds
// either its old bytes (or does not exist) or the complete new archive, no temporary file is
// left, and the process ended by the signal itself. Skipped when strace cannot trace here.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/time.h>
#include <vector>

#include "robust_fixture.h"

namespace varnu::test {
namespace {

const std::string OLD_ARCHIVE = "old bytes that must survive an interrupted -c";

// The input tree (several entries, some spanning many stdio buffers) with fixed times, and
// for the replacing runs an old docs.varnu.
void prepare(const std::string& dir, bool old_output) {
    write_file(dir + "/docs/a.bin", random_bytes(120000, 11)); // seed 11
    write_file(dir + "/docs/b.txt", std::string(30000, 'b'));
    write_file(dir + "/docs/sub/c.bin", random_bytes(70000, 12)); // seed 12
    const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const char* p : {"docs/a.bin", "docs/b.txt", "docs/sub/c.bin", "docs/sub", "docs"})
        ASSERT_EQ(utimes((dir + "/" + p).c_str(), times), 0) << p;
    if (old_output) write_file(dir + "/docs.varnu", OLD_ARCHIVE);
}

struct SignalCase {
    const char* name;
    int signal_number;
    const char* calls;
    bool old_output;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(CreateSignal, LeavesOldOrCompleteOutputAndNoTemporary) {
    if (!strace_usable()) SKIP_OR_FAIL_IN_CI("strace is missing or cannot trace here");
    const SignalCase& c = GetParam();
    ScratchDir ref;
    prepare(ref.path(), false);
    ASSERT_EQ(run_varnu_limited({"-c", "docs"}, ref.path(), 300).status, 0);
    const std::vector<uint8_t> new_bytes = read_bytes(ref.at("docs.varnu"));
    ASSERT_FALSE(new_bytes.empty());

    int interrupted = 0, kept_old = 0, got_new = 0;
    for (int n = 1; n <= 400; ++n) {
        SCOPED_TRACE(std::string("signal at ") + c.calls + " #" + std::to_string(n));
        ScratchDir dir;
        prepare(dir.path(), c.old_output);
        // LeakSanitizer cannot run under ptrace: sanitizer builds run without it here.
        const std::string sig = c.signal_number == SIGINT ? "INT" : "TERM";
        std::vector<std::string> argv{
            "strace",
            "-f",
            "-o",
            "/dev/null",
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            "-e",
            std::string("trace=") + c.calls,
            "-e",
            std::string("inject=") + c.calls + ":signal=" + sig + ":when=" + std::to_string(n),
            varnu_binary(),
            "-y",
            "-c",
            "docs"};
        LimitedResult r = run_command_limited(argv, "strace", dir.path(), 300);
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(temp_files(dir.path()).empty());
        const bool exists = file_exists(dir.at("docs.varnu"));
        const std::vector<uint8_t> now = read_bytes(dir.at("docs.varnu"));
        if (exists && now == new_bytes) {
            got_new++;
        } else if (c.old_output) {
            EXPECT_EQ(std::string(now.begin(), now.end()), OLD_ARCHIVE);
            kept_old++;
        } else {
            EXPECT_FALSE(exists) << now.size() << " bytes under the output's name";
            kept_old++;
        }
        if (r.status == 0) {
            EXPECT_EQ(now, new_bytes);
            break;
        }
        // The run ends by the signal, as it would without the cleanup.
        ASSERT_EQ(r.status, 128 + c.signal_number) << r.err;
        interrupted++;
    }
    std::printf("%s: %d interrupted runs: %d left the old state, %d the new archive\n", c.name,
                interrupted, kept_old, got_new);
    EXPECT_GT(interrupted, 0);
}

const SignalCase SIGNAL_CASES[] = {
    {"IntAtEveryWriteOverOldOutput", SIGINT, "write", true},
    {"TermAtEveryWriteNoOldOutput", SIGTERM, "write", false},
    {"IntAtOpenSyncRenameNoOldOutput", SIGINT, "openat,fsync,rename", false},
    {"TermAtOpenSyncRenameOverOldOutput", SIGTERM, "openat,fsync,rename", true},
};

INSTANTIATE_TEST_SUITE_P(Create, CreateSignal, testing::ValuesIn(SIGNAL_CASES),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace varnu::test
