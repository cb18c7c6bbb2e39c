// -r of entries larger than the memory it may take: a damaged 64 MiB entry is searched and
// recovered under an address space of half its size (an entry held whole takes three times
// its size), with the same lines and the same file as without the limit and on more threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/robust_fixture.h"
#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::ArchiveItem;
using test::code_for;
using test::damage_beyond_t;
using test::EntryFixture;
using test::file_item;
using test::make_entry;
using test::read_bytes;
using test::ScratchDir;
using test::write_test_archive;

constexpr size_t ENTRY_BYTES = size_t{64} << 20;
constexpr uint64_t ADDRESS_SPACE = uint64_t{32} << 20;

// Content that compresses to a quarter, quickly: 1 KiB of random bytes in every 4 KiB.
std::vector<uint8_t> quarter_random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out = test::random_bytes(n, seed);
    for (size_t i = 0; i < n; ++i) {
        if (i % 4096 >= 1024) out[i] = 0;
    }
    return out;
}

// One damaged entry: what is done to it, and the line -r prints for it.
struct MemoryCase {
    const char* name;
    bool compressed;
    void (*damage)(EntryFixture& entry);
    const char* line; // how its line on standard output begins
    const char* ends; // and ends
};

// The bytes of a compressed entry's codeword 3 zeroed over a run no search can undo.
void erase_run(EntryFixture& e) {
    const test::CodewordSpan s = test::codeword_span(e, 3);
    for (uint64_t i = 100; i < 400; ++i) e.stored[s.offset + i] = 0;
}

// t + 1 errors in the parity of codeword 4 alone: its received data bytes are the blob's.
void parity_beyond_t(EntryFixture& e) {
    const test::CodewordSpan s = test::codeword_span(e, 4);
    std::vector<uint64_t> positions;
    for (uint64_t i = 0; i < 9; ++i) positions.push_back(8 * s.data_len + 3 + 11 * i);
    test::flip_codeword_bits(e, 4, positions);
    ASSERT_TRUE(test::codeword_fails(e, 4));
}

const MemoryCase MEMORY_CASES[] = {
    // Three errors that codeword 7 corrects count too.
    {"StoredOneCodewordBeyondT", false,
     [](EntryFixture& e) {
         damage_beyond_t(e, 3, 9, 11);
         test::flip_codeword_bits(e, 7, {5, 600, 7000});
     },
     "big.bin: RECOVERED at L1 in {T}", " bch-corrected 12\n"},
    {"StoredParityOnlyBeyondT", false, parity_beyond_t, "big.bin: RECOVERED at L0 in {T}",
     " bch-corrected 9\n"},
    {"StoredTwoCodewordsBeyondT", false,
     [](EntryFixture& e) {
         damage_beyond_t(e, 2, 9, 21);
         damage_beyond_t(e, 5, 9, 31);
     },
     "big.bin: RECOVERED at L3 in {T}", " bch-corrected 18\n"},
    {"CompressedOneCodewordBeyondT", true, [](EntryFixture& e) { damage_beyond_t(e, 10, 9, 41); },
     "big.bin: RECOVERED at L1 in {T}", " bch-corrected 9\n"},
    {"CompressedErasedRun", true, erase_run, "big.bin: FAILED (stage nocand) after {T}, cands 0",
     " beyond what the searches reach\n"},
};

class RepairMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(RepairMemory, LargeEntryIsSearchedInLessMemoryThanItsSize) {
    if (test::robust_sanitized()) GTEST_SKIP() << "sanitizers reserve more than the limit";
    const MemoryCase& c = GetParam();
    ScratchDir dir;
    // A compressed entry is searched as a stream from 32 MiB of content on.
    const std::vector<uint8_t> content = c.compressed ? quarter_random_bytes(ENTRY_BYTES * 5 / 8, 7)
                                                      : test::random_bytes(ENTRY_BYTES, 7);
    ArchiveItem item =
        file_item("big.bin", make_entry(content, c.compressed ? 1 : 0, code_for(16, 8)));
    ASSERT_EQ(item.entry.level != 0, c.compressed);
    c.damage(item.entry);
    write_test_archive(dir.at("arc.varnu"), {item});

    const test::LimitedResult limited = test::run_varnu_limited(
        {"-r", "--threads", "1", "arc.varnu", "limited"}, dir.path(), 300, ADDRESS_SPACE);
    ASSERT_FALSE(limited.timed_out);
    EXPECT_EQ(limited.err, "");
    const std::string lines = test::mask_numbers(limited.out);
    EXPECT_EQ(lines.find(c.line), 0u) << lines;
    EXPECT_NE(lines.find(std::string(c.ends)), std::string::npos) << lines;
    const bool recovered = lines.find("RECOVERED") != std::string::npos;
    EXPECT_EQ(limited.status, recovered ? 0 : 3);
    if (recovered) {
        EXPECT_EQ(read_bytes(dir.at("limited/big.bin")), content);
    } else {
        EXPECT_FALSE(test::file_exists(dir.at("limited/big.bin")));
    }
    // Without the limit, on one thread and on four: the same lines and files.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::string out = std::string("free") + threads;
        const test::LimitedResult free = test::run_varnu_limited(
            {"-r", "--threads", threads, "arc.varnu", out}, dir.path(), 300);
        EXPECT_EQ(free.status, limited.status);
        EXPECT_EQ(test::mask_numbers(free.out), lines);
        EXPECT_EQ(free.err, limited.err);
        if (recovered) {
            EXPECT_EQ(read_bytes(dir.at(out + "/big.bin")), content);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairMemory, ::testing::ValuesIn(MEMORY_CASES),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace varnu
