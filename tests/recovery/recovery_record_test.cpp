// The recovery record codec: planning, header copies, locating, and healing of lost blocks up
// to the parity each stripe holds (and never a wrong byte beyond it).
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "recovery/recovery_record.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t SEED = 15;

// Bit-serial CRC-32C, the slow twin of recovery_crc.
uint32_t crc32c_bitwise(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(RecoveryCrc, MatchesBitwiseCrc32c) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(recovery_crc(check.data(), check.size()), 0xE3069283u);
    const Bytes data = test::random_bytes(3001, SEED);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{3001}}) {
        EXPECT_EQ(recovery_crc(data.data(), n), crc32c_bitwise(data.data(), n)) << n;
    }
}

// An archive-sized image with its record appended, as the file holds them.
struct Protected {
    Bytes data;
    RecoveryLayout layout;
    Bytes file; // data then record
};

// A random image of size bytes with a record of the request (block: its block size, 0 for
// what a new record takes).
Protected make_protected(uint64_t size, uint32_t hundredths, uint32_t block = 0) {
    if (block == 0) block = recovery_block_for(size, hundredths);
    Protected p;
    p.data = test::random_bytes(size, SEED + size);
    EXPECT_EQ(recovery_plan(size, hundredths, block, p.layout), 0);
    Bytes record;
    EXPECT_EQ(recovery_build(recovery_image_over(p.data.data(), p.data.size(), p.layout), p.layout,
                             record),
              0);
    EXPECT_EQ(record.size(), p.layout.record_size);
    p.file = p.data;
    p.file.insert(p.file.end(), record.begin(), record.end());
    return p;
}

// Heals the protected bytes of a (damaged) file copy and returns them.
struct HealResult {
    Bytes image;
    uint64_t bad_before = 0;
    uint64_t bad_after = 0;
    uint64_t unrepairable = 0;
};

HealResult heal(const Protected& p, const Bytes& file) {
    HealResult r;
    RecoveryLayout l;
    EXPECT_EQ(recovery_locate(file.data(), file.size(), p.data.size(), true, l), 0);
    RecoveryImage image = recovery_image_over(file.data(), file.size(), l);
    RecoveryTable table;
    EXPECT_EQ(recovery_read_table(file.data(), file.size(), l, table), 0);
    RecoveryDamage damage;
    recovery_find_damage(image, file.data(), file.size(), l, table, damage);
    r.bad_before = damage.bad_data;
    const uint64_t suspect = damage.bad_data + damage.unknown_data;
    r.unrepairable = recovery_unrepairable_stripes(l, damage);
    EXPECT_GE(recovery_heal_stripes(image, file.data(), file.size(), l, table, damage), 0);
    r.bad_after = damage.bad_data;
    // The image holds only the blocks healing rebuilt, never a copy of the rest.
    EXPECT_LE(image.changed.size(), suspect);
    r.image.assign(l.protected_size, 0);
    EXPECT_TRUE(recovery_image_read(image, 0, r.image.data(), l.protected_size));
    return r;
}

struct PlanCase {
    uint64_t size;
    uint32_t hundredths;
};

class RecoveryPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RecoveryPlan, GeometryHoldsAndSizeFollowsTheRequest) {
    const PlanCase c = GetParam();
    RecoveryLayout l;
    ASSERT_EQ(recovery_plan(c.size, c.hundredths, recovery_block_for(c.size, c.hundredths), l), 0);
    EXPECT_LE(l.data_per_stripe + l.parity_per_stripe, RECOVERY_MAX_SHARDS);
    EXPECT_GE(l.parity_per_stripe, 1u);
    EXPECT_GE(l.stripes * l.data_per_stripe, l.data_blocks);
    EXPECT_LT((l.stripes - 1) * l.data_per_stripe, l.data_blocks);
    // Large archives get what they asked for, within half a parity block per stripe of
    // rounding, but never less than one parity block per 254 data blocks.
    if (c.size >= (uint64_t{64} << 20)) {
        const double share = static_cast<double>(l.record_size) / static_cast<double>(c.size);
        const double asked = std::max(c.hundredths / 10000.0, 1.0 / 254);
        EXPECT_NEAR(share, asked, 0.5 / l.data_per_stripe + 0.001) << l.data_per_stripe;
    }
    uint8_t header[RECOVERY_HEADER_SIZE];
    for (int copy = 0; copy < RECOVERY_HEADER_COPIES; ++copy) {
        recovery_encode_header(l, copy, header);
        RecoveryLayout back;
        int got = -1;
        ASSERT_EQ(recovery_decode_header(header, back, got), 0);
        EXPECT_EQ(got, copy);
        EXPECT_EQ(back.record_size, l.record_size);
        EXPECT_EQ(back.stripes, l.stripes);
        EXPECT_EQ(back.parity_offset, l.parity_offset);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecoveryPlan,
                         ::testing::Values(PlanCase{18, 10}, PlanCase{18, 5000}, PlanCase{513, 500},
                                           PlanCase{100000, 500}, PlanCase{uint64_t{64} << 20, 500},
                                           PlanCase{uint64_t{64} << 20, 50},
                                           PlanCase{uint64_t{64} << 20, 5000},
                                           PlanCase{uint64_t{1} << 40, 500}));

TEST(RecoveryPlan, RefusesRequestsOutOfRange) {
    RecoveryLayout l;
    EXPECT_EQ(recovery_plan(1000, 9, 2048, l), -1);
    EXPECT_EQ(recovery_plan(1000, 5001, 2048, l), -1);
    EXPECT_EQ(recovery_plan(17, 500, 2048, l), -1);
    EXPECT_EQ(recovery_plan(1000, 500, 100, l), -1);
}

// Damage laid over a protected file, by where it falls.
struct DamageCase {
    const char* name;
    uint64_t size;
    uint32_t hundredths;
    // Zeroes [start, start + length) of the file; start and length in units of the
    // protected size / 1000, so the cases scale with the layout.
    uint64_t start_permille;
    uint64_t length_permille;
    bool healable;
};

class RecoveryHeal : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RecoveryHeal, RebuildsWhatTheParityCoversAndNothingWrong) {
    const DamageCase c = GetParam();
    const Protected p = make_protected(c.size, c.hundredths);
    Bytes file = p.file;
    const uint64_t start = c.size * c.start_permille / 1000;
    const uint64_t length =
        std::min<uint64_t>(c.size * c.length_permille / 1000, file.size() - start);
    std::memset(file.data() + start, 0, length);
    const HealResult r = heal(p, file);
    if (c.healable) {
        EXPECT_EQ(r.unrepairable, 0u);
        EXPECT_EQ(r.bad_after, 0u);
        EXPECT_TRUE(r.image == p.data);
    } else {
        EXPECT_GT(r.unrepairable, 0u);
        EXPECT_GT(r.bad_after, 0u);
    }
    // Whatever is left, every block reported sound holds the original bytes.
    RecoveryTable table;
    ASSERT_EQ(recovery_read_table(p.file.data(), p.file.size(), p.layout, table), 0);
    RecoveryDamage damage;
    recovery_find_damage(recovery_image_over(r.image.data(), r.image.size(), p.layout),
                         p.file.data(), p.file.size(), p.layout, table, damage);
    for (uint64_t i = 0; i < p.layout.data_blocks; ++i) {
        if (damage.data_bad[i]) continue;
        const uint64_t b = i * p.layout.block_size;
        const uint64_t n = std::min<uint64_t>(p.layout.block_size, c.size - b);
        EXPECT_EQ(std::memcmp(r.image.data() + b, p.data.data() + b, n), 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RecoveryHeal,
    ::testing::Values(DamageCase{"NoDamage", 300000, 500, 0, 0, true},
                      DamageCase{"ArchiveHeader", 300000, 500, 0, 1, true},
                      DamageCase{"RunOfFourPercent", 2000000, 500, 300, 40, true},
                      DamageCase{"RunBeyondTheParity", 2000000, 500, 300, 80, false},
                      DamageCase{"TailOfDataAndRecordStart", 300000, 500, 990, 20, true},
                      DamageCase{"SmallArchive", 3000, 500, 100, 50, true},
                      DamageCase{"HalfAtFiftyPercent", 400000, 5000, 100, 400, true},
                      // 33 stripes, more than one group of them is built at a time.
                      DamageCase{"StripesBuiltInSeveralGroups", 16000000, 500, 500, 40, true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(RecoveryHeal, ScatteredSectorsAcrossDataAndRecord) {
    const Protected p = make_protected(4000000, 500);
    Bytes file = p.file;
    uint64_t state = SEED;
    const uint64_t sectors = file.size() / 4096;
    for (uint64_t n = 0; n < sectors / 100; ++n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t s = (state >> 33) % sectors;
        std::memset(file.data() + s * 4096, 0, 4096);
    }
    const HealResult r = heal(p, file);
    EXPECT_GT(r.bad_before, 0u);
    EXPECT_EQ(r.bad_after, 0u);
    EXPECT_TRUE(r.image == p.data);
}

TEST(RecoveryHeal, OneTableCopyIsEnoughAndBothLostLeavesBlocksUnknown) {
    const Protected p = make_protected(2000000, 500);
    const uint64_t D = p.data.size();
    const uint64_t B = p.layout.block_size;
    Bytes file = p.file;
    // Copy A wholly gone: copy B stands in, nothing is reported damaged.
    std::memset(file.data() + D + p.layout.table_a_offset, 0, p.layout.table_chunks * B);
    HealResult r = heal(p, file);
    EXPECT_EQ(r.bad_before, 0u);
    // The same chunk gone from both copies: its blocks are of unknown state, not damaged, and
    // a damaged block among them cannot be told apart: the bytes stay as they are.
    std::memset(file.data() + D + p.layout.table_b_offset, 0xFF, B);
    r = heal(p, file);
    EXPECT_EQ(r.bad_before, 0u);
    EXPECT_TRUE(r.image == p.data);
    // The second chunk's blocks are known, and one of them damaged is rebuilt.
    const uint64_t second = B / 4 - 1;
    ASSERT_LT(second, p.layout.data_blocks);
    file[second * B + 5] ^= 0x40;
    r = heal(p, file);
    EXPECT_EQ(r.bad_before, 1u);
    EXPECT_EQ(r.bad_after, 0u);
    EXPECT_EQ(r.image[second * B + 5], p.data[second * B + 5]);
}

TEST(RecoveryHeal, DamagedCopiesOfOneChunkStillJudgeTheirBlocks) {
    const Protected p = make_protected(2000000, 500);
    const uint64_t D = p.data.size();
    const uint64_t B = p.layout.block_size;
    const uint64_t second = B / 4 - 1; // first entry of chunk 1
    Bytes file = p.file;
    // Each copy of chunk 1 loses a bit, in different values: every value still has a right
    // candidate, and the ones both copies agree on are trusted.
    file[D + p.layout.table_a_offset + B + 4 * 3] ^= 0x01;
    file[D + p.layout.table_b_offset + B + 4 * 7 + 2] ^= 0x80;
    file[(second + 10) * B + 100] ^= 0x08;
    const HealResult r = heal(p, file);
    EXPECT_EQ(r.bad_before, 1u);
    EXPECT_EQ(r.bad_after, 0u);
    EXPECT_TRUE(r.image == p.data);
}

TEST(RecoveryLocate, FindsACopyWhereverTheOthersAreGone) {
    const Protected p = make_protected(300000, 500);
    const uint64_t D = p.data.size();
    RecoveryLayout l;
    Bytes file = p.file;
    file[D + 3] ^= 1;                                                     // copy 0
    ASSERT_EQ(recovery_locate(file.data(), file.size(), D, false, l), 0); // copy 3
    file.resize(file.size() - 100);                                       // copy 3 cut off
    EXPECT_EQ(recovery_locate(file.data(), file.size(), D, false, l), -1);
    ASSERT_EQ(recovery_locate(file.data(), file.size(), D, true, l), 0);
    EXPECT_EQ(l.record_size, p.layout.record_size);
    // Without knowing D, the search finds it from the copy's place.
    ASSERT_EQ(recovery_locate(file.data(), file.size(), 0, true, l), 0);
    EXPECT_EQ(l.protected_size, D);
    // A sound copy that does not stand where it says (a record stored inside an entry) is
    // not taken.
    Bytes shifted(7, 0x55);
    shifted.insert(shifted.end(), p.file.begin(), p.file.end());
    EXPECT_EQ(recovery_locate(shifted.data(), shifted.size(), 0, true, l), -1);
}

TEST(RecoveryTrailer, AcceptsOnlyARecordOfExactlyTheTrailersSize) {
    const Protected p = make_protected(5000, 500);
    const uint64_t D = p.data.size();
    const uint8_t* first = p.file.data() + D;
    const uint8_t* last = p.file.data() + p.file.size() - RECOVERY_HEADER_SIZE;
    const uint64_t size = p.layout.record_size;
    EXPECT_TRUE(recovery_trailer_valid(first, last, size, D));
    EXPECT_TRUE(recovery_trailer_valid(nullptr, last, size, D));
    EXPECT_TRUE(recovery_trailer_valid(first, nullptr, size, D));
    EXPECT_FALSE(recovery_trailer_valid(first, last, size + 1, D));
    EXPECT_FALSE(recovery_trailer_valid(first, last, size, D + 1));
    Bytes junk(RECOVERY_HEADER_SIZE, 0);
    EXPECT_FALSE(recovery_trailer_valid(junk.data(), junk.data(), size, D));
}

// A header whose checksum is right but whose fields lie is refused.
TEST(RecoveryHeader, RefusesFieldsThatDoNotHoldTogether) {
    RecoveryLayout l;
    ASSERT_EQ(recovery_plan(1000000, 500, 2048, l), 0);
    struct Lie {
        const char* what;
        size_t offset;
        int width;
        uint64_t value;
    };
    const Lie lies[] = {
        {"version", RECOVERY_OFF_VERSION, 1, 2},
        {"copy", RECOVERY_OFF_COPY, 1, 4},
        {"hundredths", RECOVERY_OFF_HUNDREDTHS, 2, 5001},
        {"block size", RECOVERY_OFF_BLOCK_SIZE, 4, 100},
        {"huge block", RECOVERY_OFF_BLOCK_SIZE, 4, 1u << 30},
        {"protected", RECOVERY_OFF_PROTECTED, 8, ~uint64_t{0}},
        {"protected tiny", RECOVERY_OFF_PROTECTED, 8, 3},
        {"stripes", RECOVERY_OFF_STRIPES, 8, 1},
        {"stripes huge", RECOVERY_OFF_STRIPES, 8, uint64_t{1} << 61},
        {"k zero", RECOVERY_OFF_DATA_PER, 2, 0},
        {"m zero", RECOVERY_OFF_PARITY_PER, 2, 0},
        {"too many shards", RECOVERY_OFF_PARITY_PER, 2, 250},
        {"record size", RECOVERY_OFF_RECORD_SIZE, 8, 12345},
    };
    for (const Lie& lie : lies) {
        uint8_t h[RECOVERY_HEADER_SIZE];
        recovery_encode_header(l, 0, h);
        for (int b = 0; b < lie.width; ++b)
            h[lie.offset + b] = static_cast<uint8_t>(lie.value >> (8 * b));
        put_le32(h + RECOVERY_OFF_HEADER_CRC, recovery_crc(h, RECOVERY_HEADER_CRC_COVERED));
        RecoveryLayout out;
        int copy = 0;
        EXPECT_EQ(recovery_decode_header(h, out, copy), -1) << lie.what;
    }
    uint8_t h[RECOVERY_HEADER_SIZE];
    recovery_encode_header(l, 0, h);
    h[20] ^= 0x10; // any bit without fixing the checksum
    RecoveryLayout out;
    int copy = 0;
    EXPECT_EQ(recovery_decode_header(h, out, copy), -1);
}

} // namespace
} // namespace varnu

namespace varnu {
namespace {

struct FlipCase {
    const char* name;
    uint32_t block_size;
    std::vector<uint64_t> bits; // flipped in a random block
    uint64_t valid;             // bytes of the block that are data (the rest zeros)
    int expect;                 // bits the fixer flips back (0: left as it is)
};

class RecoveryBitFix : public ::testing::TestWithParam<FlipCase> {};

TEST_P(RecoveryBitFix, CorrectsOneOrTwoBitsWhereThatIsUnambiguous) {
    const FlipCase c = GetParam();
    RecoveryBitFixer fixer;
    ASSERT_EQ(recovery_bit_fixer_init(fixer, c.block_size), 0);
    Bytes block = test::random_bytes(c.block_size, SEED + c.block_size);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(c.valid), block.end(), 0);
    const uint32_t crc = recovery_crc(block.data(), block.size());
    Bytes damaged = block;
    for (uint64_t bit : c.bits) damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Bytes fixed = damaged;
    EXPECT_EQ(recovery_fix_block(fixer, fixed.data(), c.valid, crc), c.expect);
    EXPECT_TRUE(fixed == (c.expect != 0 ? block : damaged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryBitFix,
    ::testing::Values(FlipCase{"FirstBit", 512, {0}, 512, 1},
                      FlipCase{"LastBit", 512, {4095}, 512, 1},
                      FlipCase{"TwoBits", 512, {17, 3000}, 512, 2},
                      FlipCase{"TwoBitsInOneByte", 512, {800, 801}, 512, 2},
                      // Three bits are never taken for one or two (distance 6 at 512 bytes).
                      FlipCase{"ThreeBits", 512, {5, 1000, 4000}, 512, 0},
                      FlipCase{"OneBitOfALargeBlock", 4096, {20000}, 4096, 1},
                      FlipCase{"TwoBitsOfALargeBlock", 2048, {9, 16000}, 2048, 0},
                      // A correction into the zero padding of a last, partial block is no
                      // correction: the block holds only its data bytes.
                      FlipCase{"BitInThePadding", 512, {3500}, 300, 0},
                      FlipCase{"BitInAPartialBlock", 512, {2000}, 300, 1}),
    [](const ::testing::TestParamInfo<FlipCase>& info) { return info.param.name; });

// What the two-bit correction at 512 bytes rests on: every error of one or two bits has a
// syndrome of its own, so no error of up to four bits is ever corrected into a wrong block.
TEST(RecoveryBitFix, SyndromesOfOneAndTwoBitsAreDistinctAt512Bytes) {
    RecoveryBitFixer fixer;
    ASSERT_EQ(recovery_bit_fixer_init(fixer, RECOVERY_PAIR_BLOCK), 0);
    ASSERT_TRUE(fixer.pairs);
    const size_t bits = fixer.syndrome.size();
    std::vector<uint32_t> all(fixer.syndrome);
    all.reserve(bits + bits * (bits - 1) / 2);
    for (size_t p = 0; p < bits; ++p)
        for (size_t q = p + 1; q < bits; ++q) all.push_back(fixer.syndrome[p] ^ fixer.syndrome[q]);
    std::sort(all.begin(), all.end());
    EXPECT_NE(all.front(), 0u);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Bit errors spread over data and parity alike, more blocks than the parity holds: the blocks
// off by a bit or two are corrected, the stripes then rebuilt, and no byte is wrong.
TEST(RecoveryBitFix, ScatteredBitErrorsBeyondTheParityAreHealed) {
    const Protected p = make_protected(3000000, 500, 512);
    Bytes file = p.file;
    uint64_t state = SEED;
    const uint64_t flips = file.size() * 8 / 10000; // a bit error rate of 1e-4
    for (uint64_t f = 0; f < flips; ++f) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t bit = (state >> 11) % (file.size() * 8);
        file[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    RecoveryLayout l;
    ASSERT_EQ(recovery_locate(file.data(), file.size(), p.data.size(), true, l), 0);
    RecoveryImage image = recovery_image_over(file.data(), file.size(), l);
    RecoveryTable table;
    ASSERT_EQ(recovery_read_table(file.data(), file.size(), l, table), 0);
    RecoveryDamage damage;
    recovery_find_damage(image, file.data(), file.size(), l, table, damage);
    EXPECT_GT(recovery_unrepairable_stripes(l, damage), 0u);
    RecoveryBitFixer fixer;
    ASSERT_EQ(recovery_bit_fixer_init(fixer, l.block_size), 0);
    EXPECT_GT(recovery_fix_stripes(image, file.data(), file.size(), l, table, fixer, damage), 0);
    EXPECT_FALSE(damage.fixed_parity.empty());
    EXPECT_EQ(recovery_unrepairable_stripes(l, damage), 0u);
    EXPECT_GE(recovery_heal_stripes(image, file.data(), file.size(), l, table, damage), 0);
    EXPECT_EQ(damage.bad_data, 0u);
    Bytes healed(l.protected_size);
    EXPECT_TRUE(recovery_image_read(image, 0, healed.data(), healed.size()));
    EXPECT_TRUE(healed == p.data);
}

} // namespace
} // namespace varnu
