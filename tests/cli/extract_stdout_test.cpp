// -d ARCHIVE - writes the content of the selected files, in archive order, into standard output
// (here a pipe) and nothing else: every line goes to the error stream. A file that does not
// decode writes nothing of itself and the status is 3; a large file, decoded as a stream, is
// verified before any of it goes out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/layout_reader.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

// Runs varnu in cwd with standard output into a pipe that is read to its end; standard error
// goes to a file. The exit status in status, what came through the pipe in out.
CliResult run_into_pipe(const std::vector<std::string>& args, const std::string& cwd) {
    CliResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    const std::string err_path = cwd + "/.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (chdir(cwd.c_str()) != 0 || err_fd < 0 || null_fd < 0) _exit(126);
        dup2(null_fd, 0);
        dup2(pipe_fds[1], 1);
        dup2(err_fd, 2);
        close(pipe_fds[0]);
        exec_varnu(args);
    }
    close(pipe_fds[1]);
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) {
            result.out.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    close(pipe_fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.err = read_file(err_path);
    unlink(err_path.c_str());
    return result;
}

class ExtractToStdout : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.at("t/a.txt"), "first file\n");
        write_file(dir.at("t/b.bin"), b);
        write_file(dir.at("t/c/d.txt"), "in a directory\n");
        write_file(dir.at("t/e.bin"), large); // decoded as a stream
        write_file(dir.at("t/z.txt"), "last\n");
        // t = 1: the damage below is far beyond what the code corrects.
        const CliResult made = run_varnu({"-c", "-y", "-0", "-e", "1", "t", "t.varnu"}, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // Flips 64 bits spread over the first 512 stored bytes of the entry at path.
    void damage(const std::string& path) {
        std::vector<uint8_t> bytes = read_bytes(dir.at("t.varnu"));
        const LayoutArchive layout = read_layout(bytes);
        for (const LayoutEntry& e : layout.entries) {
            if (e.path != path) continue;
            const size_t at = e.offset + ENTRY_HEADER_BYTES + e.path.size();
            for (size_t k = 0; k < 64; ++k)
                bytes[at + k * 8] ^= static_cast<uint8_t>(1u << (k % 8));
        }
        write_file(dir.at("t.varnu"), bytes);
    }

    const std::vector<uint8_t> b = random_bytes(70000, 31);         // seed 31
    const std::vector<uint8_t> large = random_bytes(33u << 20, 32); // seed 32
    ScratchDir dir;
};

std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(ExtractToStdout, ContentOfTheSelectedFilesInArchiveOrder) {
    struct Case {
        const char* damaged; // stored path of the damaged entry, or null
        std::vector<std::string> selectors;
        int status;
        std::string expected;
        std::string lines;
    };
    const Case cases[] = {
        {nullptr,
         {"t/z.txt", "t/c", "t/a.txt"},
         0,
         "first file\nin a directory\nlast\n",
         "  t/a.txt OK\n  t/c// (dir)\n  t/c/d.txt OK\n  t/z.txt OK\n"},
        {nullptr,
         {},
         0,
         "first file\n" + text_of(b) + "in a directory\n" + text_of(large) + "last\n",
         "  t// (dir)\n  t/a.txt OK\n  t/b.bin OK\n  t/c// (dir)\n  t/c/d.txt OK\n"
         "  t/e.bin OK\n  t/z.txt OK\n"},
        // The only file selected is decoded as a stream: it counts as matched.
        {nullptr, {"t/e.bin"}, 0, text_of(large), "  t/e.bin OK\n"},
        {"t/b.bin", {"t/a.txt", "t/b.bin", "t/z.txt"}, 3, "first file\nlast\n", "  t/a.txt OK\n"},
        {"t/e.bin",
         {},
         3,
         "first file\n" + text_of(b) + "in a directory\nlast\n",
         "  t// (dir)\n  t/a.txt OK\n  t/b.bin OK\n  t/c// (dir)\n  t/c/d.txt OK\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.damaged) damage(c.damaged);
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> args = {"-d", "--threads", threads, "t.varnu", "-"};
            args.insert(args.end(), c.selectors.begin(), c.selectors.end());
            const CliResult r = run_into_pipe(args, dir.path());
            const std::string name = std::string(c.damaged ? c.damaged : "sound") + " " + threads;
            EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
            EXPECT_TRUE(r.out == c.expected) << name << ": " << r.out.size() << " bytes";
            EXPECT_EQ(r.err.rfind(c.lines, 0), 0u) << name << "\n" << r.err;
            if (c.damaged) {
                EXPECT_NE(r.err.find(std::string(c.damaged) + ": corrupt or unrecoverable data"),
                          std::string::npos)
                    << name << "\n"
                    << r.err;
            } else {
                EXPECT_EQ(r.err, c.lines) << name;
            }
        }
        EXPECT_FALSE(file_exists(dir.at("-"))) << "nothing is created";
    }
}

// Links write nothing into standard output: a symbolic link's target text is no file content.
TEST(ExtractToStdoutLinks, OnlyFilesWriteTheirContent) {
    ScratchDir dir;
    write_file(dir.at("t/a.txt"), "the file\n");
    ASSERT_EQ(symlink("a.txt", dir.at("t/l").c_str()), 0);
    const CliResult made = run_varnu({"-c", "--links", "t", "t.varnu"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const CliResult r = run_into_pipe({"-d", "t.varnu", "-"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the file\n");
}

} // namespace
} // namespace varnu::test
