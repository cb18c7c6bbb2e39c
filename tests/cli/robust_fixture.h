// Test-only pieces for the damaged- and hostile-input tests: archives written entry by entry
// with any header values (the program's writers refuse or never produce most of them), and
// running the built program under a wall-clock limit and optionally an address-space limit.
// Header-only, included by the tests of this folder.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_format.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "support/test_support.h"

namespace varnu::test {

// One entry as it will stand in the archive: the header fields and the stored bytes.
struct RawEntry {
    EntryInfo info;
    std::vector<uint8_t> stored;
};

// A file entry encoded by the real pipeline (level 0..9, ecc as on the command line).
inline RawEntry raw_file_entry(const std::string& path, const std::vector<uint8_t>& content,
                               int level = 6, EccChoice ecc = EccChoice{}) {
    RawEntry e;
    e.info.path = path;
    e.info.mode = 0644;
    e.info.mtime = 1700000000;
    ByteBuffer stored;
    uint64_t blob_len = 0;
    uint16_t id = 0;
    int used = 0, used_level = 0;
    if (encode_entry(content.data(), content.size(), level, ecc, stored, blob_len, id, used,
                     used_level, e.info.content_sha256, &e.info.blob_crc16) != 0) {
        ADD_FAILURE() << "encode_entry failed for " << path;
        return e;
    }
    e.stored.assign(stored.data, stored.data + stored.length);
    e.info.level = static_cast<uint8_t>(used_level);
    e.info.flags = used ? ENTRY_FLAG_BCH : 0;
    e.info.bch_id_low = static_cast<uint8_t>(id & 0xFF);
    e.info.bch_id_high = static_cast<uint8_t>(id >> 8);
    e.info.original_size = content.size();
    e.info.stored_size = e.stored.size();
    e.info.blob_size = blob_len;
    return e;
}

inline RawEntry raw_dir_entry(const std::string& path) {
    RawEntry e;
    e.info.path = path;
    e.info.flags = ENTRY_FLAG_DIRECTORY;
    e.info.mode = 0755;
    e.info.mtime = 1700000000;
    sha256(nullptr, 0, e.info.content_sha256);
    e.info.blob_crc16 = crc16(nullptr, 0);
    return e;
}

// Writes header, entries (each header as its info says, then its stored bytes) and the end
// marker to path. Returns the file offset of every entry's first stored byte.
inline std::vector<size_t> write_raw_archive(const std::string& path,
                                             const std::vector<RawEntry>& entries) {
    std::vector<size_t> offsets;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return offsets;
    }
    bool ok = write_archive_header(f, static_cast<uint32_t>(entries.size()), 5) == 0;
    for (const RawEntry& e : entries) {
        ok = ok && write_entry_header(f, e.info) == 0;
        offsets.push_back(static_cast<size_t>(std::ftell(f)));
        ok = ok && (e.stored.empty() ||
                    std::fwrite(e.stored.data(), 1, e.stored.size(), f) == e.stored.size());
    }
    ok = ok && std::fwrite(END_MARKER, 1, 2, f) == 2;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) ADD_FAILURE() << "short write on " << path;
    return offsets;
}

struct LimitedResult {
    int status = -1; // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

inline std::string robust_slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    return text;
}

// Runs argv (argv[0] is the program, looked up in PATH; name is its argv[0] as the program
// sees it) in cwd with standard input from /dev/null, killing it after timeout_seconds;
// address_space (bytes, 0 = none) caps its virtual memory.
inline LimitedResult run_command_limited(const std::vector<std::string>& argv_in,
                                         const std::string& name, const std::string& cwd,
                                         double timeout_seconds, uint64_t address_space = 0) {
    LimitedResult result;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr || argv_in.empty()) {
        ADD_FAILURE() << "tmpfile failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::FILE* null_in = std::fopen("/dev/null", "rb");
        if (null_in != nullptr) dup2(fileno(null_in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (address_space != 0) {
            rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<std::string> copy = argv_in;
        std::vector<char*> argv;
        std::string shown = name;
        argv.push_back(shown.data());
        for (size_t i = 1; i < copy.size(); ++i) argv.push_back(copy[i].data());
        argv.push_back(nullptr);
        execvp(copy[0].c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const useconds_t step = 2000;
    double waited = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) break;
        if (waited >= timeout_seconds && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        usleep(step);
        waited += step / 1e6;
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = robust_slurp(out);
    result.err = robust_slurp(err);
    std::fclose(out);
    std::fclose(err);
    return result;
}

// Whether strace runs here and can trace a child (found out once).
inline bool strace_usable() {
    static int usable = -1;
    if (usable < 0) {
        ScratchDir dir;
        LimitedResult r = run_command_limited({"strace", "-f", "-o", "/dev/null", "true"}, "strace",
                                              dir.path(), 60);
        usable = r.status == 0 ? 1 : 0;
    }
    return usable == 1;
}

// Runs the built varnu (argv[0] "varnu") as run_command_limited does.
inline LimitedResult run_varnu_limited(const std::vector<std::string>& args, const std::string& cwd,
                                       double timeout_seconds, uint64_t address_space = 0) {
    std::vector<std::string> argv{varnu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command_limited(argv, "varnu", cwd, timeout_seconds, address_space);
}

// True when the tests run in a sanitizer build (which reserves far more address space than
// any limit a test could set).
constexpr bool robust_sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace varnu::test
