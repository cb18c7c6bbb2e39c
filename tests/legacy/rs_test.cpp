// Reed-Solomon codec: field tables against bitwise multiplication, the fixed parity vectors,
// round trips through the test encoder with errors up to the capacity, behaviour one error
// beyond it (fail or a genuine codeword, never anything else), the shortening gap and blobs.
#include "legacy_fixture.h"

#include "legacy/rs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace varnu {
namespace {

using test::rs_test_encode_blob;
using test::rs_test_encode_block;
using test::rs_test_generator;

// Each value is cut to its low eight bits, so only 0 to 255 come through unchanged.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Shift-and-add product that uses none of the codec's tables, which makes it an independent
// reference. Bit i of b adds a times x^i, and addition in this field is XOR. For slow_mul(3, 4)
// only bit 2 is set, by which time x has gone 3, 6, 12, so the result is 12.
uint8_t slow_mul(uint8_t a, uint8_t b) {
    unsigned acc = 0, x = a;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit)) acc ^= x;
        x <<= 1;
        // The reduction has to follow each shift at once, because the next round adds x as a field
        // element.
        if (x & 0x100) x ^= RS_GF_POLY;
    }
    return static_cast<uint8_t>(acc);
}

// Positions (distinct) and non-zero magnitudes of `count` byte errors within `span` bytes.
void add_errors(std::vector<uint8_t>& block, size_t span, int count, std::mt19937& rng) {
    std::vector<size_t> positions(span);
    for (size_t i = 0; i < span; ++i) positions[i] = i;
    // The output of std::mt19937 is fixed by the standard but the order std::shuffle makes of it
    // is not, so a printed seed repeats the same positions only with the same standard library.
    std::shuffle(positions.begin(), positions.end(), rng);
    // count must not exceed span, or the index runs off the position list. Distinct positions and
    // magnitudes of 1 to 255 mean no error is zero or cancels another, so exactly count bytes
    // differ afterwards; the tests compare the corrected count with that number.
    for (int i = 0; i < count; ++i)
        block[positions[static_cast<size_t>(i)]] ^= static_cast<uint8_t>(1 + rng() % 255);
}

// Number of positions where the two differ (Hamming distance). The loop is bounded by a alone, so
// b must be at least as long.
size_t distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

TEST(RsField, TablesAndOperationsMatchBitwiseArithmetic) {
    // The exponent table is checked past one period of the powers of 2: rs_exp(255) must be 1
    // again and rs_exp(511) must equal rs_exp(1), which is 2.
    for (unsigned i = 0; i < 512; ++i) {
        uint8_t p = 1;
        for (unsigned j = 0; j < i % 255; ++j) p = slow_mul(p, 2);
        ASSERT_EQ(rs_exp(i), p) << "i=" << i;
    }
    for (int a = 0; a < 256; ++a) {
        // Zero is no power of 2 and so has no logarithm.
        if (a != 0) {
            ASSERT_EQ(rs_exp(rs_log(static_cast<uint8_t>(a))), a);
        }
        for (int b = 0; b < 256; ++b) {
            const uint8_t x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
            ASSERT_EQ(rs_mul(x, y), slow_mul(x, y)) << a << "*" << b;
            // Division is checked by multiplying back. Multiplying by a fixed non-zero y is
            // one-to-one, so only the true quotient gives x again.
            if (b != 0) {
                ASSERT_EQ(rs_mul(rs_div(x, y), y), x) << a << "/" << b;
            }
        }
    }
    // Division by zero is defined to return 0 here instead of failing.
    EXPECT_EQ(rs_div(7, 0), 0);
    // Coefficients are stored lowest power first. At x = 2 the square is 4, 3 times 4 is 12, and 5
    // XOR 12 gives 9.
    const uint8_t poly[] = {5, 0, 3}; // 5 + 3x^2
    EXPECT_EQ(rs_poly_eval(poly, 3, 2), 5 ^ slow_mul(3, 4));
    // With length 0 there are no terms, so the sum is 0 whatever the pointer holds.
    EXPECT_EQ(rs_poly_eval(poly, 0, 2), 0);
}

TEST(RsCode, ParametersAndEncodedSizes) {
    const int nsym_by_level[] = {0, 8, 16, 24, 32};
    for (int level = 0; level <= 4; ++level)
        EXPECT_EQ(rs_nsym_for_level(level), nsym_by_level[level]);
    EXPECT_EQ(rs_nsym_for_level(5), -1);
    EXPECT_EQ(rs_nsym_for_level(-1), -1);
    EXPECT_EQ(rs_data_bytes(8), 247);
    EXPECT_EQ(rs_data_bytes(32), 223);
    // 7 is refused as odd. 34 is even, so its refusal shows the upper limit, with 32 still
    // accepted above.
    EXPECT_EQ(rs_data_bytes(7), -1);
    EXPECT_EQ(rs_data_bytes(34), -1);

    struct Case {
        uint64_t length;
        int nsym;
        uint64_t size;
    };
    // The size is the length plus nsym for each started block of 255 - nsym data bytes. 248 bytes
    // at nsym 8 need a second block for one byte: 248 + 2 * 8 = 264. 1000 bytes at nsym 32 fill
    // four blocks of 223 and start a fifth: 1000 + 5 * 32 = 1160. A result of 0 stands for empty
    // input, a refused nsym and a size that overflows 64 bits alike; nsym 0 adds nothing, so even
    // UINT64_MAX passes through.
    const Case cases[] = {{247, 8, 255},
                          {248, 8, 264},
                          {1000, 32, 1160},
                          {0, 8, 0},
                          {10, 7, 0},
                          {10, 33, 0},
                          {10, -2, 0},
                          {12345, 0, 12345},
                          {1, 32, 33},
                          {UINT64_MAX, 8, 0},
                          {UINT64_MAX, 0, UINT64_MAX}};
    for (const Case& c : cases)
        EXPECT_EQ(rs_encoded_size(c.length, c.nsym), c.size) << c.length << "/" << c.nsym;
}

TEST(RsCode, GeneratorAndParityVectors) {
    // The generator has nsym + 1 coefficients, lowest power first, so the leading 1 comes last.
    EXPECT_EQ(rs_test_generator(8),
              bytes_of({0x18, 0xc8, 0xad, 0xef, 0x36, 0x51, 0x0b, 0xff, 0x01}));
    const uint8_t abc[] = {'a', 'b', 'c'};
    // The code is systematic: the data bytes stay as they are and the parity follows them.
    const std::vector<uint8_t> b8 = rs_test_encode_block(abc, 3, 8);
    EXPECT_EQ(b8, bytes_of({0x61, 0x62, 0x63, 0x98, 0xfd, 0x28, 0xda, 0x45, 0xee, 0x27, 0x7b}));
    const std::vector<uint8_t> b32 = rs_test_encode_block(abc, 3, 32);
    ASSERT_EQ(b32.size(), 35u);
    // Only the first four of the 32 parity bytes are compared here. The decode below covers the
    // others, since a wrong one would show up as a correction or a failure.
    EXPECT_EQ(std::vector<uint8_t>(b32.begin(), b32.begin() + 7),
              bytes_of({0x61, 0x62, 0x63, 0xdd, 0xd5, 0xee, 0xb3}));
    for (const auto* block : {&b8, &b32}) {
        uint8_t out[3];
        // Starting at -1 shows that the decoder really wrote the count, which a start of 0 would
        // hide.
        int corrected = -1;
        ASSERT_EQ(rs_decode_block(block->data(), block->size(), 3,
                                  static_cast<int>(block->size()) - 3, out, &corrected),
                  0);
        EXPECT_EQ(corrected, 0);
        EXPECT_EQ(std::memcmp(out, abc, 3), 0);
    }
}

TEST(RsCode, DecodeBlockRefusesBadParameters) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    std::vector<uint8_t> b8 = rs_test_encode_block(abc, 3, 8);
    uint8_t out[300];
    int corrected = -1;
    EXPECT_EQ(rs_decode_block(b8.data(), b8.size() - 1, 3, 8, out, &corrected), -1);
    EXPECT_EQ(rs_decode_block(b8.data(), b8.size(), 3, 7, out, &corrected), -1);
    EXPECT_EQ(rs_decode_block(b8.data(), b8.size(), 3, 34, out, &corrected), -1);
    // Here d + nsym wraps round to 0 in 64 bits. The call must be refused before a byte is read,
    // as the buffer holds only 11.
    EXPECT_EQ(rs_decode_block(b8.data(), UINT64_MAX, UINT64_MAX - 7, 8, out, &corrected), -1);
    std::vector<uint8_t> big(256, 0); // d = 248 > k = 247
    // The sizes agree (248 + 8 = 256), so only the limit on data bytes per block can refuse this
    // one.
    EXPECT_EQ(rs_decode_block(big.data(), 256, 248, 8, out, &corrected), -1);
    // nsym 0 is a plain copy.
    ASSERT_EQ(rs_decode_block(abc, 3, 3, 0, out, &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(std::memcmp(out, abc, 3), 0);
    // The correction count is optional; a null pointer is accepted.
    ASSERT_EQ(rs_decode_block(b8.data(), b8.size(), 3, 8, out, nullptr), 0);
}

// The parameter is nsym, the number of parity bytes per block.
class RsRoundTrip : public testing::TestWithParam<int> {};

// Every error count up to nsym / 2, anywhere in the block (data or parity), several data lengths.
TEST_P(RsRoundTrip, CorrectsUpToHalfTheParity) {
    const int nsym = GetParam();
    const size_t k = static_cast<size_t>(255 - nsym);
    const uint32_t seed = 0x5eed0000u + static_cast<uint32_t>(nsym);
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    int blocks = 0;
    // The lengths run from a block shortened to one data byte up to k, where the block has its
    // full 255 bytes and no shortening.
    for (size_t d : {size_t{1}, size_t{3}, size_t{100}, k}) {
        std::vector<uint8_t> data(d);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> clean = rs_test_encode_block(data.data(), d, nsym);
        for (int errors = 1; errors <= nsym / 2; ++errors) {
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<uint8_t> block = clean;
                add_errors(block, block.size(), errors, rng);
                std::vector<uint8_t> out(d);
                int corrected = -1;
                ASSERT_EQ(
                    rs_decode_block(block.data(), block.size(), d, nsym, out.data(), &corrected), 0)
                    << "d=" << d << " errors=" << errors << " trial=" << trial;
                ASSERT_EQ(out, data);
                // The count must include errors that fell in the parity, although those leave no
                // trace in out.
                ASSERT_EQ(corrected, errors);
                ++blocks;
            }
        }
    }
    EXPECT_GT(blocks, 0);
}

// One error past the capacity: the decoder fails, or returns the data of a genuine codeword
// within nsym / 2 of what it was given (an undetectable miscorrection), never anything else.
TEST_P(RsRoundTrip, BeyondCapacityFailsOrLandsOnACodeword) {
    const int nsym = GetParam();
    const size_t k = static_cast<size_t>(255 - nsym);
    const uint32_t seed = 0xbe70000u + static_cast<uint32_t>(nsym);
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    int failed = 0, miscorrected = 0;
    for (size_t d : {size_t{3}, size_t{60}, k}) {
        std::vector<uint8_t> data(d);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> clean = rs_test_encode_block(data.data(), d, nsym);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<uint8_t> block = clean;
            // For nsym 8 this makes 5 errors where 4 can be corrected.
            add_errors(block, block.size(), nsym / 2 + 1, rng);
            std::vector<uint8_t> out(d);
            int corrected = -1;
            if (rs_decode_block(block.data(), block.size(), d, nsym, out.data(), &corrected) != 0) {
                ++failed;
                continue;
            }
            ++miscorrected;
            // The block is nsym / 2 + 1 bytes away from its original codeword, and a decoder that
            // changes at most nsym / 2 bytes cannot get back there.
            ASSERT_NE(out, data) << "nsym/2 + 1 errors cannot decode to the original";
            // Encoding the returned data again gives the codeword the decoder settled on. Its
            // distance from the damaged block is the number of bytes truly changed, parity
            // included, and must equal the reported count.
            const std::vector<uint8_t> recoded = rs_test_encode_block(out.data(), d, nsym);
            ASSERT_LE(distance(recoded, block), static_cast<size_t>(nsym / 2));
            ASSERT_EQ(static_cast<size_t>(corrected), distance(recoded, block));
        }
    }
    std::printf("nsym %d: %d failed, %d landed on another codeword\n", nsym, failed, miscorrected);
    // Only failures are required; the number of miscorrections depends on the random draws and may
    // be zero.
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Nsym, RsRoundTrip, testing::Values(8, 16, 24, 32));

// The nearest codeword of a short block differs from it inside the shortening zeros: the
// correction would have to land in the gap, which the decoder refuses.
TEST(RsCode, CorrectionInTheGapFails) {
    // The smallest and the largest nsym that carry parity.
    for (int nsym : {8, 32}) {
        const size_t k = static_cast<size_t>(255 - nsym);
        std::vector<uint8_t> full(k, 0);
        full[0] = 'a';
        full[1] = 'b';
        full[2] = 'c';
        full[3 + 50] = 0x5a; // inside the gap of a 3-byte block
        const std::vector<uint8_t> code = rs_test_encode_block(full.data(), k, nsym);
        std::vector<uint8_t> block = {'a', 'b', 'c'};
        // The short frame keeps the parity computed with 0x5a in place but drops that byte. The
        // decoder takes the dropped positions as zeros, so it sees an error at position 53. With
        // the flip below that makes two errors, well within 4 or 16, so the refusal is due to the
        // position and not the number.
        block.insert(block.end(), code.end() - nsym, code.end());
        block[1] ^= 0x11; // plus a correctable error in the data
        uint8_t out[3];
        EXPECT_EQ(rs_decode_block(block.data(), block.size(), 3, nsym, out, nullptr), -1) << nsym;
        // The same frame read as a full block is one correctable error away from a codeword.
        std::vector<uint8_t> whole = code;
        whole[1] ^= 0x11;
        std::vector<uint8_t> data(k);
        int corrected = -1;
        ASSERT_EQ(rs_decode_block(whole.data(), whole.size(), k, nsym, data.data(), &corrected), 0);
        EXPECT_EQ(corrected, 1);
        EXPECT_EQ(data, full);
    }
}

TEST(RsBlob, DecodesEveryBlockAndSumsCorrections) {
    const uint32_t seed = 4242;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    // At nsym 16 a block holds 239 data bytes, so this gives three full blocks and a last one of
    // 17 + 16 = 33 bytes. Only the last block is short, which is why block i starts at 255 * i.
    std::vector<uint8_t> data = test::random_bytes(3 * 239 + 17, seed);
    const int nsym = 16;
    std::vector<uint8_t> stored = rs_test_encode_blob(data, nsym);
    ASSERT_EQ(stored.size(), rs_encoded_size(data.size(), nsym));
    // 8 errors in block 0, 3 in block 2, 1 in the short last block.
    std::vector<uint8_t> b0(stored.begin(), stored.begin() + 255);
    add_errors(b0, 255, 8, rng);
    std::copy(b0.begin(), b0.end(), stored.begin());
    stored[2 * 255 + 10] ^= 1;
    stored[2 * 255 + 200] ^= 0xff;
    // Offset 254 is the last parity byte of block 2; the two flips above hit its data.
    stored[2 * 255 + 254] ^= 0x40;
    stored[3 * 255 + 5] ^= 0x33;
    std::vector<uint8_t> out(data.size());
    int total = -1;
    ASSERT_EQ(rs_decode_blob(stored.data(), stored.size(), data.size(), nsym, out.data(), &total),
              0);
    EXPECT_EQ(out, data);
    // 8 + 3 + 1, the sum over the blocks; block 1 is intact and adds nothing.
    EXPECT_EQ(total, 12);
}

TEST(RsBlob, OneFailingBlockFailsTheWhole) {
    const uint32_t seed = 777;
    std::printf("seed %u\n", seed);
    const std::vector<uint8_t> data = test::random_bytes(3 * 247, seed);
    std::vector<uint8_t> stored = rs_test_encode_blob(data, 8);
    // Block 1 gets random bytes (checked to be undecodable on its own); blocks 0 and 2 a
    // correctable error each.
    const std::vector<uint8_t> noise = test::random_bytes(255, seed + 1);
    std::copy(noise.begin(), noise.end(), stored.begin() + 255);
    std::vector<uint8_t> out(247);
    // Guards the premise: if the noise happened to decode, the test would prove nothing about a
    // failing block.
    ASSERT_EQ(rs_decode_block(stored.data() + 255, 255, 247, 8, out.data(), nullptr), -1);
    stored[3] ^= 1;
    stored[2 * 255 + 3] ^= 1;
    std::vector<uint8_t> all(data.size());
    int total = 99;
    EXPECT_EQ(rs_decode_blob(stored.data(), stored.size(), data.size(), 8, all.data(), &total), -1);
    // A failed blob leaves the caller's count untouched, even though block 0 had already a
    // correctable error.
    EXPECT_EQ(total, 99);
}

TEST(RsBlob, SizeRulesAndEmptyString) {
    const std::vector<uint8_t> data = test::random_bytes(500, 9);
    const std::vector<uint8_t> stored = rs_test_encode_blob(data, 8);
    std::vector<uint8_t> out(data.size());
    int total = -1;
    // 500 bytes at nsym 8 split into 247, 247 and 6, so the stored size must be 500 + 3 * 8 = 524.
    // One stored byte less, or one data byte more, breaks that equality and is refused.
    EXPECT_EQ(rs_decode_blob(stored.data(), stored.size() - 1, data.size(), 8, out.data(), &total),
              -1);
    EXPECT_EQ(rs_decode_blob(stored.data(), stored.size(), data.size() + 1, 8, out.data(), &total),
              -1);
    EXPECT_EQ(rs_decode_blob(stored.data(), stored.size(), data.size(), 9, out.data(), &total), -1);
    // A length whose layout does not fit in 64 bits never matches, not even an empty stream.
    EXPECT_EQ(rs_decode_blob(stored.data(), 0, UINT64_MAX, 8, out.data(), &total), -1);
    // Empty data is a success with null buffers, and the count is set to 0.
    EXPECT_EQ(rs_decode_blob(nullptr, 0, 0, 8, nullptr, &total), 0);
    EXPECT_EQ(total, 0);
    // Without parity the blob is copied whole, here 500 bytes in one go, with no limit of 255 per
    // block.
    ASSERT_EQ(rs_decode_blob(data.data(), data.size(), data.size(), 0, out.data(), &total), 0);
    EXPECT_EQ(out, data);
}

} // namespace
} // namespace varnu
