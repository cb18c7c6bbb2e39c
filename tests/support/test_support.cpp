// Test helpers: scratch directories, file helpers and a fork/exec runner for the binary.
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnu::test {

namespace fs = std::filesystem;

// On failure path_ stays empty, which tells the destructor there is nothing to remove. The failure
// is recorded with ADD_FAILURE because a constructor cannot use gtest's fatal assertions, which
// return a value-less result.
ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "varnu-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Make everything writable again so that permission tests do not leave debris.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Changing permissions follows a link and could alter something outside the scratch tree,
        // so links are skipped. A directory gets its owner bits back here before the increment
        // tries to descend into it.
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error_code overloads keep the destructor from throwing when something cannot be removed.
    fs::remove_all(path_, ec);
}

std::string ScratchDir::at(const std::string& relative) const {
    return path_ + "/" + relative;
}

// ASSERT_TRUE returns from this function only, so a caller goes on after a failed write unless it
// checks for a fatal failure itself.
void write_file(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// symlink_status looks at the link itself, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::vector<std::string> tree_snapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> items;
    if (!fs::exists(root)) return items;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto status = fs::symlink_status(item.path());
        const std::string path = item.path().string();
        // Cutting off the root lets snapshots of two different roots be compared; without a
        // trailing slash on root, each path keeps its leading "/".
        std::string line = path.substr(root.size());
        line.append(" ").append(std::to_string(static_cast<int>(status.type())));
        // The permission bits are printed in decimal: mode 0644 appears as 420.
        line.append(" ").append(std::to_string(static_cast<unsigned>(status.permissions())));
        if (fs::is_regular_file(status)) line.append(" ").append(read_file(path));
        items.push_back(line);
    }
    // Directory iteration has no specified order, so unsorted snapshots of equal trees could
    // differ.
    std::sort(items.begin(), items.end());
    return items;
}

SmallFileSystem::SmallFileSystem(const std::string& path, const char* size) : path_(path) {
    if (geteuid() != 0) {
        why_ = "needs root to mount a small tmpfs";
        return;
    }
    // A failure to create the directory is not reported here: the mount then fails and sets why_.
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    std::string options = "size=";
    options.append(size);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount tmpfs here";
        return;
    }
    mounted_ = true;
}

// Only a mount this object made is undone; the directory itself stays.
SmallFileSystem::~SmallFileSystem() {
    if (mounted_) umount(path_.c_str());
}

std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(".varnu-tmp-", 0) == 0) names.push_back(name);
    }
    closedir(d);
    return names;
}

// Each step advances the 64-bit state and keeps the low byte of the mixed value, so byte i depends
// only on the seed and i: a shorter run with the same seed is a prefix of a longer one.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return out;
}

const char* varnu_binary() {
    return VARNU_BINARY;
}

// Reads from the descriptor's current offset to the end; an interrupted read is retried, and any
// other error ends the text at what was read so far.
static std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Waits for the child pid and returns its status (128 + signal when a signal ended it) with what
// it wrote to out and err; closes out and err.
static CliResult collect_child(pid_t pid, FILE* out, FILE* err) {
    CliResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    // The child's descriptors share their file offset with these streams, so after its writes the
    // offset stands past the output; without the rewind nothing would be read.
    std::rewind(out);
    std::rewind(err);
    result.out = slurp_fd(fileno(out));
    result.err = slurp_fd(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return result;
}

CliResult run_varnu(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdin_text, const std::string& argv0) {
    CliResult result;
    // Standard input, output and error go through temporary files: no pipe can fill up.
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!in || !out || !err) {
        ADD_FAILURE() << "tmpfile failed";
        return result;
    }
    std::fwrite(stdin_text.data(), 1, stdin_text.size(), in);
    // The text must leave the stdio buffer before the fork, since the child reads the descriptor
    // directly; the rewind then puts the shared offset back at the start.
    std::fflush(in);
    std::rewind(in);
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, so it neither runs the test program's exit handlers nor
        // flushes its copied stdio buffers. Status 126 marks a failed chdir, 127 a failed exec.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        exec_varnu(args, argv0);
    }
    std::fclose(in);
    return collect_child(pid, out, err);
}

void exec_varnu(const std::vector<std::string>& args, const std::string& argv0) {
    // execv takes pointers to non-const characters, so argv points into local copies, which must
    // stay alive and unresized until the call.
    std::vector<std::string> copy = args;
    std::string name = argv0;
    std::vector<char*> argv{name.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VARNU_BINARY, argv.data());
    _exit(127);
}

// Scans left to right, trying the words first, then a time, and otherwise copying one character.
// With the word "cands ", "cands 120 in 1.234s" becomes "cands {N} in {T}". A word with no digit
// right after it is left as it is.
std::string mask_numbers(const std::string& text, const std::vector<std::string>& words) {
    auto digit = [&text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool masked = false;
        for (const std::string& w : words) {
            if (text.compare(i, w.size(), w) == 0 && digit(i + w.size())) {
                out += w + "{N}";
                for (i += w.size(); digit(i); ++i) {
                }
                masked = true;
                break;
            }
        }
        if (masked) continue;
        // A time is tried only at the first digit of a run, so it is replaced whole. For "12.345s"
        // at i = 0, j stops at 2 on the point, the "s" is at j + 4 = 6, and scanning resumes at 7.
        // "0.1234s" has a fourth decimal and stays unchanged.
        if (digit(i) && (i == 0 || !digit(i - 1))) {
            size_t j = i;
            while (digit(j)) ++j;
            if (j < text.size() && text[j] == '.' && digit(j + 1) && digit(j + 2) && digit(j + 3) &&
                !digit(j + 4) && j + 4 < text.size() && text[j + 4] == 's') {
                out += "{T}";
                i = j + 5;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

CliResult run_as_user(const std::function<int()>& body) {
    CliResult result;
    // Opened before the child changes user, so that it can write to them through inherited
    // descriptors whatever their permissions.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!out || !err) {
        ADD_FAILURE() << "tmpfile failed";
        return result;
    }
    // Output still buffered here would be copied into the child, whose own flush would then write
    // it into the captured text.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0)
            _exit(126);
        if (geteuid() == 0) {
            // The groups must be dropped before setuid, because afterwards the process no longer
            // has the privilege to change them.
            const gid_t group = static_cast<gid_t>(TEST_USER_ID);
            if (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
                setuid(static_cast<uid_t>(TEST_USER_ID)) != 0 || geteuid() == 0)
                _exit(CANNOT_SWITCH_USER);
        }
        umask(022);
        // The body runs in a copy of the process: changes to variables and gtest failures recorded
        // there do not reach the parent, only the status and the captured text do.
        int status = body();
        // _exit does not flush stdio, so without this the body's buffered output would be lost.
        std::fflush(nullptr);
        _exit(status);
    }
    return collect_child(pid, out, err);
}

} // namespace varnu::test
