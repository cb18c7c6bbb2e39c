// A signal that ends -d leaves no temporary file behind, for one thread and for several: the
// files written ahead by the workers and the one being written in turn (a large streamed one
// among them) are removed, the files already in place are complete, and the process ends by
// the signal itself. A signal the caller ignores stays ignored and the run completes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace varnu::test {
namespace {

constexpr int SMALL_FILES = 3000;
// Beyond the size from which an entry is decoded as a stream straight into its file.
constexpr size_t LARGE_FILE = size_t{40} << 20;

std::string small_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bin", i);
    return name;
}

// The names below dir (relative, files and directories) of the writers' temporary files, and
// the size of the largest.
void find_temporaries(const std::string& dir, const std::string& relative,
                      std::vector<std::string>& found, int64_t& largest) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        const bool known = lstat((dir + "/" + name).c_str(), &st) == 0;
        if (name.rfind(".varnu-", 0) == 0) {
            found.push_back(relative + name);
            if (known && st.st_size > largest) largest = st.st_size;
        }
        if (known && S_ISDIR(st.st_mode))
            find_temporaries(dir + "/" + name, relative + name + "/", found, largest);
    }
    closedir(d);
}

// Starts varnu with args in cwd, the signal `ignored` (when non-zero) ignored: the child's id.
pid_t start_varnu(const std::vector<std::string>& args, const std::string& cwd, int ignored) {
    std::vector<std::string> argv{varnu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (ignored != 0) signal(ignored, SIG_IGN);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

// The archive: many small files (seeds 1000 + i), then one large file (seed 7), stored.
class ExtractSignal : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        source = new ScratchDir();
        for (int i = 0; i < SMALL_FILES; ++i)
            write_file(source->at("t/" + small_name(i)), random_bytes(1000 + i % 3000, 1000 + i));
        write_file(source->at("t/zz-large.bin"), random_bytes(LARGE_FILE, 7));
        ASSERT_EQ(run_varnu({"-c", "-0", "t", "t.varnu"}, source->path()).status, 0);
    }
    static void TearDownTestSuite() {
        delete source;
        source = nullptr;
    }
    static ScratchDir* source;
};

ScratchDir* ExtractSignal::source = nullptr;

struct SignalCase {
    const char* name;
    int threads;
    int signal_number;
    bool ignored; // the caller ignores the signal: the run goes on
    // The signal is sent once a temporary file of at least this size exists (1 MiB: the large
    // file being streamed into its file, after every small one).
    int64_t trigger_bytes;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtractSignalCases : public ExtractSignal, public testing::WithParamInterface<SignalCase> {};

// Every file present below out (relative to out/t) is complete and byte-identical to its
// source; the count of those found.
int check_present_files(const std::string& out, const std::string& source) {
    int present = 0;
    for (int i = 0; i <= SMALL_FILES; ++i) {
        const std::string name = i < SMALL_FILES ? small_name(i) : "zz-large.bin";
        if (!file_exists(out + "/t/" + name)) continue;
        ++present;
        EXPECT_TRUE(read_bytes(out + "/t/" + name) == read_bytes(source + "/t/" + name)) << name;
    }
    return present;
}

TEST_P(ExtractSignalCases, LeavesNoTemporaryAndOnlyCompleteFiles) {
    const SignalCase& c = GetParam();
    const std::string cwd = source->path();
    // Runs that end before a temporary was seen are tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string out = std::string("out-") + c.name + "-" + std::to_string(attempt);
        const pid_t pid =
            start_varnu({"--threads", std::to_string(c.threads), "-d", "t.varnu", out}, cwd,
                        c.ignored ? c.signal_number : 0);
        ASSERT_GT(pid, 0);
        int status = 0;
        bool sent = false, ended = false;
        while (!ended) {
            std::vector<std::string> temporaries;
            int64_t largest = -1;
            find_temporaries(cwd + "/" + out, "", temporaries, largest);
            if (!sent && !temporaries.empty() && largest >= c.trigger_bytes) {
                ASSERT_EQ(kill(pid, c.signal_number), 0);
                sent = true;
            }
            const pid_t got = waitpid(pid, &status, WNOHANG);
            ASSERT_GE(got, 0);
            ended = got == pid;
        }
        std::vector<std::string> left;
        int64_t largest = -1;
        find_temporaries(cwd + "/" + out, "", left, largest);
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
        const int present = check_present_files(cwd + "/" + out, cwd);
        std::printf("%s: %d of %d files in place\n", c.name, present, SMALL_FILES + 1);
        if (!sent) continue;
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(present, SMALL_FILES + 1);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), c.signal_number);
        }
        return;
    }
    FAIL() << "no run was seen with a temporary file";
}

constexpr int64_t STREAMING = int64_t{1} << 20;

const SignalCase SIGNAL_CASES[] = {
    {"OneThreadIntWhileStreaming", 1, SIGINT, false, STREAMING},
    {"OneThreadTerm", 1, SIGTERM, false, 0},
    {"FourThreadsInt", 4, SIGINT, false, 0},
    {"FourThreadsTerm", 4, SIGTERM, false, 0},
    {"FourThreadsHupWhileStreaming", 4, SIGHUP, false, STREAMING},
    {"FourThreadsTermIgnored", 4, SIGTERM, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Extract, ExtractSignalCases, testing::ValuesIn(SIGNAL_CASES),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace varnu::test
