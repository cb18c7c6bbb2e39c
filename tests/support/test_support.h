// Shared by the test binaries: a scratch directory removed afterwards, small file helpers,
// and running the built varnu binary with arguments, standard input and a working directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnu::test {

// A fresh directory under the system's temporary folder, removed (recursively) when destroyed.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string at(const std::string& relative) const;

  private:
    std::string path_;
};

// Writes bytes to a file (creating parent directories); aborts the test on failure.
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
bool file_exists(const std::string& path);
// The names in dir of the temporary files that writers work in (".varnu-tmp-..."); empty when dir
// cannot be read.
std::vector<std::string> temp_files(const std::string& dir);
// Every object below root, sorted, one line each: its path below root, type, permission bits
// and (for a regular file) its bytes; empty when root does not exist.
std::vector<std::string> tree_snapshot(const std::string& root);

// A tmpfs of the given size (mount's "size=" value, e.g. "1m") mounted at path (created when
// missing) for the object's lifetime, for runs that fill a file system. Needs root: otherwise,
// or when the mount fails, mounted() is false and why() says what was missing.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& path, const char* size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const char* why() const { return why_; }

  private:
    std::string path_;
    bool mounted_ = false;
    const char* why_ = "";
};

// Deterministic pseudo-random bytes (splitmix64 from seed).
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed);

struct CliResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs the built varnu (argv[0] = argv0) in cwd with the given standard input (an empty
// file when stdin_text is empty).
CliResult run_varnu(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdin_text = "", const std::string& argv0 = "varnu");

// Path of the built binary.
const char* varnu_binary();
// In a forked child: becomes the built varnu run with args (argv[0] = argv0); when it cannot,
// the child ends with status 127.
[[noreturn]] void exec_varnu(const std::vector<std::string>& args,
                             const std::string& argv0 = "varnu");

// text with every printed time ("12.345s": digits, a point, three digits, "s") replaced by
// "{T}", and with the number after each of the given words (e.g. "cands ") replaced by "{N}".
std::string mask_numbers(const std::string& text, const std::vector<std::string>& words = {});

// True when the environment variable CI is set: the CI run provides every precondition of the
// suite (strace, a small file system, an ordinary user), so a missing one is a failure there.
bool running_in_ci();

// Skips the current test for a precondition the environment lacks; under CI, fails it.
#define SKIP_OR_FAIL_IN_CI(why)                                                                    \
    do {                                                                                           \
        if (::varnu::test::running_in_ci()) GTEST_FAIL() << "missing under CI: " << (why);         \
        GTEST_SKIP() << (why);                                                                     \
    } while (0)

// The ordinary user that permission tests run as when the suite runs as root (root's access
// checks would hide a fault): "nobody".
constexpr unsigned TEST_USER_ID = 65534;
// Exit status of run_as_user's child when it could not become that user.
constexpr int CANNOT_SWITCH_USER = 97;

// Runs body in a forked child with standard output and error captured (standard input empty);
// when running as root the child first becomes TEST_USER_ID (supplementary groups dropped) with
// umask 022. The status is body's result, or CANNOT_SWITCH_USER. Paths the child uses must be
// open to that user.
CliResult run_as_user(const std::function<int()>& body);

} // namespace varnu::test
