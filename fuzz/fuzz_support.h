// Shared by the fuzz targets: a reader that takes header fields off the front of the input,
// a scratch file that a target rewrites with the input for the parsers that take a path, and
// a check that aborts (so that libFuzzer and the replay driver both report it) when an
// invariant of a successful parse does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace varnu::fuzz {

// Takes fixed-size fields off the front of the input; past the end every field reads as 0.
struct FuzzReader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    uint64_t take(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            uint64_t byte = pos < size ? data[pos] : 0;
            if (pos < size) ++pos;
            value |= byte << (8 * i);
        }
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint64_t u64() { return take(8); }
    void bytes(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = u8();
    }
    const uint8_t* rest() const { return data + pos; }
    size_t rest_size() const { return size - pos; }
};

// Prints what failed and aborts.
[[noreturn]] inline void fuzz_fail(const char* what) {
    dprintf(2, "fuzz invariant violated: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) ::varnu::fuzz::fuzz_fail(#cond);                                              \
    } while (0)

// Removes the tree at path, never following a link.
inline void fuzz_remove_tree(const std::string& path) {
    (void)nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A directory of the process's own, named TMPDIR/NAME-PID, made empty once and removed at exit.
inline const std::string& fuzz_scratch_dir(const char* name) {
    static std::string path;
    if (path.empty()) {
        const char* dir = std::getenv("TMPDIR");
        path =
            std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid());
        fuzz_remove_tree(path);
        if (mkdir(path.c_str(), 0700) != 0) fuzz_fail("cannot make the scratch directory");
        std::atexit([] { fuzz_remove_tree(path); });
    }
    return path;
}

// A file of the process's own (under TMPDIR or /tmp) that holds the current input; removed at
// exit. Returns its path.
inline const char* fuzz_write_scratch(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/varnu-fuzz-" + std::to_string(getpid());
        std::atexit([] { (void)unlink(path.c_str()); });
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fuzz_fail("cannot write the scratch file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fuzz_fail("short scratch write");
    if (std::fclose(f) != 0) fuzz_fail("cannot close the scratch file");
    return path.c_str();
}

// The C streams stdout and stderr write to /dev/null from the first call on, so that the
// program's listings and messages do not slow the run down. The descriptors 1 and 2 stay as
// they are: sanitizer reports and the fuzzer's own output still show.
inline void fuzz_quiet() {
    static std::FILE* null_stream = nullptr;
    if (null_stream != nullptr) return;
    null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) return;
    stdout = null_stream;
    stderr = null_stream;
}

} // namespace varnu::fuzz

namespace varnu::fuzz {

// The codes the BCH targets pick from by the input's first byte: small m in one target, m = 22
// (whose words are kept short so that a run stays fast) in another, so that neither target
// rebuilds the cached field for every input.
constexpr uint16_t FUZZ_BCH_SMALL_CODES[] = {1, 2, 3, 4, 7, 11, 16, 22};
constexpr uint16_t FUZZ_BCH_WIDE_CODES[] = {77, 80, 82};
// Most data bytes per word the BCH targets use: 64 below m = 22, 24 at m = 22.
constexpr uint64_t fuzz_bch_max_data(int m) {
    return m == 22 ? 48 : 255;
}

} // namespace varnu::fuzz
