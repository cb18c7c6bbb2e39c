// Files that are mostly zeros come back from -d and -r with their zeros as holes: the same bytes,
// a few blocks on disk. A large file is decoded as a stream, a small one whole (staged ahead by
// a worker with several threads), so every way a file reaches the disk is met.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace varnu::test {
namespace {

// Writes the pieces at their offsets into a new file of size bytes, leaving the rest unwritten.
void write_sparse(const std::string& path, uint64_t size,
                  const std::vector<std::pair<uint64_t, std::string>>& pieces) {
    write_file(path, "");
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    for (const auto& [at, text] : pieces)
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(text.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

uint64_t bytes_on_disk(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(SparseExtract, ZerosComeBackAsHoles) {
    ScratchDir dir;
    constexpr uint64_t MIB = uint64_t{1} << 20;
    // 40 MiB (streamed on reading) with data at both ends and in the middle, ending in zeros;
    // 1 MiB (decoded whole) with data at its start only.
    write_sparse(dir.at("s/large.bin"), 40 * MIB,
                 {{0, "head"}, {20 * MIB + 5, "middle"}, {39 * MIB, "tail"}});
    write_sparse(dir.at("s/small.bin"), MIB, {{0, std::string(5000, 'x')}});
    const CliResult made = run_varnu({"-c", "-1", "s", "s.varnu"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::vector<std::string>> runs = {
        {"-d", "--threads", "1", "s.varnu", "one"},
        {"-d", "--threads", "4", "s.varnu", "four"},
        {"-r", "s.varnu", "repaired"},
    };
    for (const std::vector<std::string>& args : runs) {
        const CliResult run = run_varnu(args, dir.path());
        ASSERT_EQ(run.status, 0) << args.back() << "\n" << run.err;
        for (const char* name : {"large.bin", "small.bin"}) {
            const std::string written = dir.at(args.back() + "/s/" + name);
            EXPECT_EQ(read_bytes(written), read_bytes(dir.at(std::string("s/") + name)))
                << written;
            // A handful of blocks where the data is; the sources take about as much.
            EXPECT_LE(bytes_on_disk(written), 256 * 1024u) << written;
        }
    }
}

} // namespace
} // namespace varnu::test
