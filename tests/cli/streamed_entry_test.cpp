// Entries decoded as a stream in -t, -d and -r behave as entries decoded whole: with the stream
// threshold lowered to 1 MiB (so that the 3 MiB entries of a small archive stream), runs on
// 1, 2 and 8 threads over sound and damaged archives (bits within t, beyond t, a corrupt
// header, a cut) and onto a file system that fills up part way through a streamed file give
// the same status, lines (printed seconds aside) and output tree as one thread decoding every
// entry whole, which leaves nothing of a file it could not write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cli/layout_reader.h"
#include "ops/entry_fixture.h"
#include "ops/extract.h"
#include "repair/repair_driver.h"
#include "support/test_support.h"

namespace varnu {
namespace {

constexpr uint64_t STREAM_FROM = uint64_t{1} << 20; // lowered stream threshold of the runs
constexpr uint64_t NEVER = UINT64_MAX;              // the reference: every entry decoded whole
const int THREAD_COUNTS[] = {1, 2, 8};

// Text with pseudo-random numbers: it compresses, to a blob of over a MiB.
std::string numbers_text(size_t n, uint64_t seed) {
    const std::vector<uint8_t> noise = test::random_bytes(4096, seed);
    std::string text;
    for (size_t i = 0; text.size() < n; ++i)
        text += "row " + std::to_string(noise[i % 4096] * 7919u + i) + "\n";
    text.resize(n);
    return text;
}

// A small file and a 3 MiB stored one in t/ (-0), a 3 MiB compressed one and a small file in u/
// (appended at -1), all with the m = 13, t = 8 code: codewords of about 1 KiB, so that damage
// stays within one of them.
void make_archive(const test::ScratchDir& dir) {
    test::write_file(dir.at("t/a.txt"), numbers_text(2000, 1));
    test::write_file(dir.at("t/big.bin"), test::random_bytes(3u << 20, 2)); // seed 2
    test::write_file(dir.at("u/big.txt"), numbers_text(3u << 20, 3));       // seed 3
    test::write_file(dir.at("u/z.txt"), numbers_text(2000, 4));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "--threads", "1", "-0", "poly=26", "t", "a.varnu"},
          std::vector<std::string>{"-a", "--threads", "1", "-1", "poly=26", "a.varnu", "u"}}) {
        const test::CliResult made = test::run_varnu(args, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
}

void flip(std::vector<uint8_t>& bytes, uint64_t bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

const test::LayoutEntry& entry_named(const test::LayoutArchive& layout, const std::string& path) {
    for (const test::LayoutEntry& e : layout.entries) {
        if (e.path == path) return e;
    }
    ADD_FAILURE() << "no entry " << path;
    return layout.entries.front();
}

uint64_t data_offset(const test::LayoutEntry& e) {
    return e.offset + test::ENTRY_HEADER_BYTES + e.path.size();
}

constexpr uint64_t CODEWORD = 1023; // stored bytes of one full m = 13, t = 8 codeword

// Three bits in every codeword of both large entries: within t.
void bits_within_t(std::vector<uint8_t>& bytes, const test::LayoutArchive& layout) {
    for (const char* path : {"t/big.bin", "u/big.txt"}) {
        const test::LayoutEntry& e = entry_named(layout, path);
        for (uint64_t at = 0; at + CODEWORD <= e.stored_size; at += CODEWORD)
            for (uint64_t k = 0; k < 3; ++k) flip(bytes, (data_offset(e) + at) * 8 + 11 + k * 2039);
    }
}

// Nine bits in one codeword in the middle of the entry: beyond t.
void bits_beyond_t_in(std::vector<uint8_t>& bytes, const test::LayoutArchive& layout,
                      const char* path) {
    const test::LayoutEntry& e = entry_named(layout, path);
    const uint64_t at = data_offset(e) + (e.stored_size / 2 / CODEWORD) * CODEWORD;
    for (uint64_t k = 0; k < 9; ++k) flip(bytes, at * 8 + 5 + k * 701);
}

// Both large entries' headers claim one byte more than their content holds (their CRC-32 made
// to match): the content checks out, the size does not.
void sizes_one_more(std::vector<uint8_t>& bytes, const test::LayoutArchive& layout) {
    for (const char* path : {"t/big.bin", "u/big.txt"}) {
        const test::LayoutEntry& e = entry_named(layout, path);
        uint8_t* header = bytes.data() + e.offset;
        const uint64_t claimed = e.original_size + 1;
        for (int i = 0; i < 8; ++i)
            header[test::AT_ORIGINAL_SIZE + i] = static_cast<uint8_t>(claimed >> (8 * i));
        const uint32_t crc = test::layout_crc32(header, test::AT_HEADER_CRC32);
        for (int i = 0; i < 4; ++i)
            header[test::AT_HEADER_CRC32 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

struct DamageCase {
    const char* name;
    void (*damage)(std::vector<uint8_t>& bytes, const test::LayoutArchive& layout);
};

const DamageCase DAMAGES[] = {
    {"Sound", [](std::vector<uint8_t>&, const test::LayoutArchive&) {}},
    {"BitsWithinT", bits_within_t},
    {"StoredBitsBeyondT",
     [](std::vector<uint8_t>& b, const test::LayoutArchive& l) {
         bits_beyond_t_in(b, l, "t/big.bin");
     }},
    {"CompressedBitsBeyondT",
     [](std::vector<uint8_t>& b, const test::LayoutArchive& l) {
         bits_beyond_t_in(b, l, "u/big.txt");
     }},
    // One bit: -t and -d stop there, -r mends the header by its CRC-32.
    {"CorruptHeader",
     [](std::vector<uint8_t>& b, const test::LayoutArchive& l) {
         flip(b, (entry_named(l, "t/big.bin").offset + test::AT_MODE) * 8 + 4);
     }},
    {"SizesClaimOneByteMore", sizes_one_more},
    // The archive ends inside the parity of the compressed entry's last codeword.
    {"CutInsideStreamedEntry",
     [](std::vector<uint8_t>& b, const test::LayoutArchive& l) {
         const test::LayoutEntry& e = entry_named(l, "u/big.txt");
         b.resize(data_offset(e) + e.stored_size - 5);
     }},
};

enum class Mode { Test, Extract, Repair };

struct ModeCase {
    const char* name;
    Mode mode;
};

const ModeCase MODES[] = {
    {"Test", Mode::Test}, {"Extract", Mode::Extract}, {"Repair", Mode::Repair}};

// One run of the mode over archive into out (removed first), in a child process.
test::CliResult run_mode(Mode mode, const std::string& archive, const std::string& out, int threads,
                         uint64_t stream_from) {
    std::filesystem::remove_all(out);
    return test::run_in_child([&] {
        umask(022);
        if (mode == Mode::Repair)
            return repair_archive(archive.c_str(), RepairSettings{.out_dir = out.c_str(),
                                                                  .verbose = 1,
                                                                  .threads = threads,
                                                                  .stream_min_bytes = stream_from});
        return extract_or_test(archive.c_str(),
                               mode == Mode::Extract ? ReadMode::Extract : ReadMode::Test,
                               ExtractSettings{.out_dir = out.c_str(),
                                               .overwrite = OVERWRITE_FORCE,
                                               .threads = threads,
                                               .stream_min_bytes = stream_from});
    });
}

struct Seen {
    test::CliResult result;
    std::vector<std::string> tree;
};

Seen observe(Mode mode, const test::ScratchDir& dir, const std::string& out, int threads,
             uint64_t stream_from) {
    Seen seen;
    seen.result = run_mode(mode, dir.at("a.varnu"), out, threads, stream_from);
    seen.result.out = test::mask_numbers(seen.result.out);
    seen.tree = test::tree_snapshot(out);
    return seen;
}

void expect_same(const Seen& reference, const Seen& seen) {
    EXPECT_EQ(seen.result.status, reference.result.status);
    EXPECT_EQ(seen.result.out, reference.result.out);
    EXPECT_EQ(seen.result.err, reference.result.err);
    EXPECT_TRUE(seen.tree == reference.tree)
        << seen.tree.size() << " objects, expected " << reference.tree.size();
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamedEntry : public ::testing::TestWithParam<std::tuple<DamageCase, ModeCase>> {};

TEST_P(StreamedEntry, BehavesAsDecodedWholeOnAnyThreadCount) {
    const DamageCase& damage = std::get<0>(GetParam());
    const Mode mode = std::get<1>(GetParam()).mode;
    test::ScratchDir dir;
    make_archive(dir);
    std::vector<uint8_t> bytes = test::read_bytes(dir.at("a.varnu"));
    const test::LayoutArchive layout = test::read_layout(bytes);
    ASSERT_EQ(layout.error, "");
    damage.damage(bytes, layout);
    test::write_file(dir.at("a.varnu"), bytes);

    const Seen reference = observe(mode, dir, dir.at("out"), 1, NEVER);
    if (damage.damage == sizes_one_more) {
        const char* line = mode == Mode::Repair ? "size mismatch after repair (got 3145728, "
                                                  "expected 3145729)\n"
                                                : "size mismatch after decode\n";
        EXPECT_EQ(reference.result.err,
                  std::string("varnu: t/big.bin: ") + line + "varnu: u/big.txt: " + line);
    }
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE("--threads " + std::to_string(threads));
        expect_same(reference, observe(mode, dir, dir.at("out"), threads, STREAM_FROM));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamedEntry,
                         ::testing::Combine(::testing::ValuesIn(DAMAGES),
                                            ::testing::ValuesIn(MODES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// The output directory on a 2 MiB file system: both large files run out of space part way (as
// a stream, while they decode), are reported and leave nothing; the small ones around them are
// written. Needs root (mount).
TEST(StreamedEntryWriteError, FullFileSystemLeavesWhatDecodingWholeLeaves) {
    test::ScratchDir dir;
    make_archive(dir);
    test::SmallFileSystem small(dir.at("small"), "2m");
    if (!small.mounted()) SKIP_OR_FAIL_IN_CI(small.why());
    const std::string out = dir.at("small/out");
    for (const ModeCase& m : {MODES[1], MODES[2]}) {
        SCOPED_TRACE(m.name);
        const Seen reference = observe(m.mode, dir, out, 1, NEVER);
        EXPECT_EQ(reference.result.status, 2);
        for (const char* name : {"t/big.bin", "u/big.txt"}) {
            const std::string line =
                "varnu: cannot write " + out + "/" + name + ": No space left on device\n";
            EXPECT_NE(reference.result.err.find(line), std::string::npos) << reference.result.err;
        }
        EXPECT_EQ(test::read_file(out + "/t/a.txt"), numbers_text(2000, 1));
        EXPECT_EQ(test::read_file(out + "/u/z.txt"), numbers_text(2000, 4));
        EXPECT_EQ(reference.tree.size(), 4u); // t/, u/ and the two small files: nothing else
        for (int threads : THREAD_COUNTS) {
            SCOPED_TRACE("--threads " + std::to_string(threads));
            expect_same(reference, observe(m.mode, dir, out, threads, STREAM_FROM));
        }
    }
}

} // namespace
} // namespace varnu
