// Standard decoding: the syndrome rule against direct evaluation, Berlekamp-Massey and the
// root finder against an exhaustive root search, every code correcting 1..t errors, padding
// ignored, t + 1 errors refused or turned into a real codeword, and blob layouts.
#include "bch_decode_fixture.h"

#include "bch/bch_gpu.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"

namespace varnu {
namespace {

using namespace bchtest;

// The decoder is tested stage by stage and then as a whole: remainder to syndromes, syndromes to
// locator, locator to error positions, and finally complete codewords and blobs. Words are built
// by the real encoder or at random, damaged at drawn positions, and compared with the slow twins
// from the fixture. The tests add different offsets to this seed, so a failure repeats with the
// same data whichever tests are run.
constexpr uint64_t SEED = 20240611;

TEST(BchDecode, FlipBitNumbering) {
    Bytes b(3, 0);
    bch_flip_bit(b.data(), 0);
    bch_flip_bit(b.data(), 9);
    bch_flip_bit(b.data(), 23);
    // Bit 9 is bit 1 of byte 1 counted from the top, hence 0x40, and bit 23 is the lowest bit of
    // byte 2. The second flip of bit 9 below restores it.
    EXPECT_EQ(b, (Bytes{0x80, 0x40, 0x01}));
    bch_flip_bit(b.data(), 9);
    EXPECT_EQ(b, (Bytes{0x80, 0x00, 0x01}));
}

TEST(BchDecode, EvalBitsIsHornerMostSignificantFirst) {
    const GfField& f = *gf_field_get(10);
    // The first bit read is the coefficient of x^9, so the word is x^9 + x^7 + x^4 + x^2 + x + 1.
    // At x = 0 only the constant 1 remains, and at x = 1 the six terms cancel to 0.
    const uint8_t bits[2] = {0xa5, 0xc0}; // 10 bits: 1010010111
    for (uint32_t x : {0u, 1u, 2u, 0x2f3u, 0x3ffu}) {
        uint32_t want = 0;
        for (int k = 0; k < 10; ++k) {
            if (get_bit(bits, k)) want ^= gf_pow(x, 9 - k, f.poly, f.m);
        }
        EXPECT_EQ(bch_eval_bits(bits, 10, x, f.poly, f.m), want) << x;
    }
    EXPECT_EQ(bch_eval_bits(bits, 0, 5, f.poly, f.m), 0u);
}

// The syndromes from the p-bit remainder equal c(alpha^i) evaluated over the whole word.
TEST(BchDecode, SyndromeRuleEqualsDirectEvaluation) {
    std::mt19937_64 rng(SEED);
    for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
        const BchPoly& code = code_of(id);
        if (code.m > 16) continue;
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 1 + rng() % 40);
        // The word is random rather than encoded, so the rule is checked on arbitrary remainders.
        // Any padding bits are random too and must not affect the result, since the direct
        // evaluation reads only the code bits.
        Bytes cw = random_block(rng, d + bch_parity_bytes(code));
        BchCodecPtr codec = bch_codec_new(code);
        Bytes reg(bch_parity_bytes(code));
        bch_remainder(cw.data(), d, cw.data() + d, *codec, reg.data());
        std::vector<int32_t> s(2 * code.t);
        bch_remainder_syndromes(reg.data(), code, *gf_field_get(code.m), s.data());
        EXPECT_EQ(s, direct_syndromes(cw, d, code)) << code_name(code);
    }
}

// Errors at known positions: the locator's roots found by factoring are exactly those
// positions, and equal the roots an evaluation of every position finds.
TEST(BchDecode, LocatorRootsAreTheErrorPositions) {
    std::mt19937_64 rng(SEED + 1);
    for (int id : {1, 5, 11, 16, 22, 28, 40}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 60);
        const uint64_t T = code_bits(d, code);
        const GfField& f = *gf_field_get(code.m);
        const BchContext& ctx = context_of(code);
        for (int e = 1; e <= code.t; ++e) {
            Bytes cw = encode_word(random_block(rng, d), code);
            // Positions cover data and parity alike and come back sorted, so the comparisons below
            // also require the roots in ascending order.
            const auto pos = distinct_positions(rng, e, 0, T);
            flip_all(cw, pos);
            const auto s = direct_syndromes(cw, d, code);
            uint32_t sigma[BCH_SIGMA_SIZE];
            const int L = bch_berlekamp_massey(s.data(), code.t, context_of(code), sigma);
            // Up to t errors the locator's degree equals the number of errors. The root search
            // below relies on that degree, so a mismatch ends the test here.
            ASSERT_EQ(L, e) << code_name(code);
            EXPECT_EQ(sigma[0], 1u);
            uint64_t roots[BCH_SIGMA_SIZE];
            const int found = bch_locator_roots(sigma, L, T, ctx, roots);
            EXPECT_EQ(std::vector<uint64_t>(roots, roots + found), pos) << code_name(code);
            EXPECT_EQ(exhaustive_roots(sigma, L, T, f), pos) << code_name(code);
        }
    }
}

// Random locators of every degree: factoring finds what exhaustive evaluation and the Chien
// search find, at most L roots.
TEST(BchDecode, LocatorRootsEqualExhaustiveEvaluation) {
    std::mt19937_64 rng(SEED + 2);
    for (int m : {7, 9, 12}) {
        const GfField& f = *gf_field_get(m);
        const BchContext& ctx = context_of(first_code_of_m(m));
        for (int trial = 0; trial < 60; ++trial) {
            // L can exceed T. The branch with known roots caps its factor count at T, because
            // distinct_positions would loop forever looking for more positions than exist.
            const int L = 1 + static_cast<int>(rng() % 32);
            const uint64_t T = 1 + rng() % f.n;
            uint32_t sigma[BCH_SIGMA_SIZE] = {1};
            if (trial % 2 == 0) {
                // A product of distinct linear factors (1 + X x), X = alpha^(T-1-k).
                const auto pos = distinct_positions(rng, std::min<int>(L, T), 0, T);
                int deg = 0;
                for (uint64_t k : pos) {
                    const uint32_t X = f.exp[(T - 1 - k) % f.n];
                    // Going from the top coefficient down keeps sigma[i - 1] at its old value
                    // until it has been used. Two factors X and Y give sigma_1 = X ^ Y and sigma_2
                    // = X * Y.
                    for (int i = deg + 1; i >= 1; --i) sigma[i] ^= gf_mul(sigma[i - 1], X, f);
                    ++deg;
                }
                uint64_t roots[BCH_SIGMA_SIZE];
                const int found = bch_locator_roots(sigma, deg, T, ctx, roots);
                EXPECT_EQ(std::vector<uint64_t>(roots, roots + found), pos);
                EXPECT_EQ(chien_search_twin(sigma, deg, T, f), pos);
            } else {
                // Any field element may be drawn, including 0 for the top coefficient, so the true
                // degree can be below L and there may be no roots at all. The constant term stays
                // 1, so the polynomial is not zero.
                for (int i = 1; i <= L; ++i) sigma[i] = static_cast<uint32_t>(rng() % (f.n + 1));
                auto want = exhaustive_roots(sigma, L, T, f);
                if (static_cast<int>(want.size()) > L) want.resize(L);
                uint64_t roots[BCH_SIGMA_SIZE];
                const int found = bch_locator_roots(sigma, L, T, ctx, roots);
                EXPECT_EQ(std::vector<uint64_t>(roots, roots + found), want);
                EXPECT_EQ(chien_search_twin(sigma, L, T, f), want);
            }
        }
    }
}

// Syndromes that drive L past 32 with t = 32 never overrun the locator array, and below that
// the locator equals the textbook one, with either kind of product.
TEST(BchDecode, BerlekampMasseyKeepsToThirtyThreeCoefficients) {
    std::mt19937_64 rng(SEED + 3);
    const BchPoly& code = code_of(28); // m 13, t 32
    const GfField& f = *gf_field_get(13);
    const BchContextPtr portable = bch_context_new(code, BchProducts::Portable);
    ASSERT_NE(portable, nullptr);
    int beyond = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Random syndromes keep L near 32; a run of zeros before the first non-zero value at
        // index j gives L = j + 1, up to 64.
        std::vector<int32_t> s(64);
        for (auto& v : s) v = static_cast<int32_t>(rng() % (f.n + 1));
        // Odd trials clear at most 63 of the 64 values, so the last one stays random. Trial 41
        // puts the first possible non-zero value at index 41, which takes L straight to 42.
        if (trial % 2 == 1) std::fill(s.begin(), s.begin() + trial % 64, 0);
        // The guard words follow sigma directly in memory, so a write just past its last
        // coefficient changes them.
        struct {
            uint32_t sigma[BCH_SIGMA_SIZE];
            uint32_t guard[4];
        } box;
        std::fill(std::begin(box.guard), std::end(box.guard), 0xdeadbeefu);
        for (const BchContext* ctx :
             {&context_of(code), static_cast<const BchContext*>(portable.get())}) {
            const int L = bch_berlekamp_massey(s.data(), 32, *ctx, box.sigma);
            for (uint32_t g : box.guard) EXPECT_EQ(g, 0xdeadbeefu);
            uint32_t plain[BCH_SIGMA_SIZE];
            const int Lp = textbook_berlekamp_massey(s.data(), 32, f, plain);
            // Coefficients are compared only while they fit. Once L passes 32 the textbook version
            // returns without filling plain, and only the fact of exceeding 32 has to agree.
            if (L <= 32) {
                ASSERT_EQ(Lp, L);
                EXPECT_EQ(std::vector<uint32_t>(box.sigma, box.sigma + L + 1),
                          std::vector<uint32_t>(plain, plain + L + 1));
            } else {
                EXPECT_GT(Lp, 32);
            }
            uint32_t fast[BCH_SIGMA_SIZE];
            const int Lf = bch_locator_normalised(s.data(), 32, *ctx, fast);
            if (L <= 32) {
                EXPECT_EQ(Lf, L);
            } else {
                EXPECT_GT(Lf, 32);
            }
            // Both contexts see the same syndromes, so counting for one of them counts a trial
            // once.
            if (ctx == portable.get()) beyond += L > 32;
        }
    }
    // Without at least one such trial the guard checks above would say nothing about the
    // overflowing case.
    EXPECT_GT(beyond, 0);
}

// Data lengths tried per code in the default run: all of them for small fields.
std::vector<uint64_t> default_lengths(const BchPoly& code) {
    const uint64_t k = bch_data_bytes(code);
    std::vector<uint64_t> out;
    if (code.m <= 10) {
        for (uint64_t d = 0; d <= k; ++d) out.push_back(d);
    } else if (code.m <= 16) {
        // Both ends of the range are kept, since k fills the codeword as far as whole bytes allow.
        // For larger fields the full lengths are left to BchDecodeLong.
        out = {0, 1, 2, k / 3, k - 1, k};
    } else {
        out = {0, 1, 2, 97};
    }
    return out;
}

std::vector<int> error_counts(const BchPoly& code, std::mt19937_64& rng) {
    if (code.m <= 12) {
        std::vector<int> all;
        for (int e = 1; e <= code.t; ++e) all.push_back(e);
        return all;
    }
    std::vector<int> some = {1, code.t};
    // The extra count lies strictly between the ends: t = 4 draws 2 or 3. For t = 2 there is
    // nothing in between, and the modulus would be 0.
    if (code.t > 2) some.push_back(2 + static_cast<int>(rng() % (code.t - 2)));
    return some;
}

// One data length of one code: every error count corrected with the right count, padding
// ignored, and t + 1 errors refused or decoded to a codeword within t of the received word.
void check_length(const BchPoly& code, uint64_t d, std::mt19937_64& rng,
                  const std::vector<int>& counts) {
    const uint64_t np = bch_parity_bytes(code);
    const uint64_t T = code_bits(d, code);
    // Padding is the unused low end of the last parity byte. With m 7, t 1 it is one bit; with m
    // 10, t 8 the 80 parity bits fill ten bytes and there is none.
    const int pad = static_cast<int>(8 * np - code.parity_bits);
    SCOPED_TRACE(code_name(code) + " d " + std::to_string(d));
    Bytes out(d + 1);
    for (int e : counts) {
        const Bytes data = random_block(rng, d);
        Bytes cw = encode_word(data, code);
        flip_all(cw, distinct_positions(rng, e, 0, T));
        // Odd error counts also get all their padding bits inverted. The count expected below
        // stays e, so padding must be neither corrected nor counted.
        if (pad > 0 && e % 2 == 1) cw.back() ^= static_cast<uint8_t>((1u << pad) - 1);
        const Bytes received = cw;
        int corrected = -1;
        ASSERT_EQ(bch_decode_codeword(cw.data(), cw.size(), d, &code, out.data(), &corrected), 0)
            << "errors " << e;
        EXPECT_EQ(corrected, e);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        // Corrections go to out alone; the received word has to stay as it was.
        EXPECT_EQ(cw, received);
    }
    if (static_cast<uint64_t>(code.t) + 1 <= T) {
        const Bytes data = random_block(rng, d);
        Bytes cw = encode_word(data, code);
        flip_all(cw, distinct_positions(rng, code.t + 1, 0, T));
        int corrected = -1;
        // Beyond t errors a refusal is a valid outcome. So is a success, if the output encodes to
        // a codeword that differs from the received word in exactly the reported number of bits,
        // and in no more than t.
        if (bch_decode_codeword(cw.data(), cw.size(), d, &code, out.data(), &corrected) == 0) {
            const Bytes other = encode_word(Bytes(out.begin(), out.begin() + d), code);
            EXPECT_LE(corrected, code.t);
            EXPECT_EQ(code_distance(other, cw, d, code), corrected);
        }
    }
}

class BchDecodeEveryCode : public ::testing::TestWithParam<int> {};

TEST_P(BchDecodeEveryCode, CorrectsOneToTErrors) {
    const BchPoly& code = code_of(GetParam());
    // Seeding by id gives a code the same data whether it runs alone or with the whole suite.
    std::mt19937_64 rng(SEED + code.id);
    for (uint64_t d : default_lengths(code)) check_length(code, d, rng, error_counts(code, rng));
}

TEST_P(BchDecodeEveryCode, CleanWordAndPaddingOnly) {
    const BchPoly& code = code_of(GetParam());
    std::mt19937_64 rng(SEED + 100 + code.id);
    const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 33);
    const Bytes data = random_block(rng, d);
    Bytes cw = encode_word(data, code);
    const int pad = static_cast<int>(8 * bch_parity_bytes(code) - code.parity_bits);
    // The first pass decodes the untouched word and the second inverts the padding, where there is
    // any. Both must report 0 corrections.
    for (int flip_padding = 0; flip_padding <= (pad > 0 ? 1 : 0); ++flip_padding) {
        if (flip_padding) cw.back() ^= static_cast<uint8_t>((1u << pad) - 1);
        Bytes out(d);
        int corrected = -1;
        ASSERT_EQ(bch_decode_codeword(cw.data(), cw.size(), d, &code, out.data(), &corrected), 0);
        EXPECT_EQ(corrected, 0);
        EXPECT_EQ(out, data);
    }
    // Sizes that do not follow the layout.
    Bytes out(d + 2);
    // Size and d have to agree exactly: one byte less, or one more claimed data byte in the same
    // buffer, is refused, as is a null code.
    EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size() - 1, d, &code, out.data(), nullptr), -1);
    EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size(), d + 1, &code, out.data(), nullptr), -1);
    EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size(), d, nullptr, out.data(), nullptr), -1);
}

// The end of Range is exclusive, so the + 1 brings in the last id.
INSTANTIATE_TEST_SUITE_P(AllCodes, BchDecodeEveryCode, ::testing::Range(1, BCH_CODE_COUNT + 1));

TEST(BchDecodeLong, EveryLengthAndFullCodewords) {
    for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
        const BchPoly& code = code_of(id);
        std::mt19937_64 rng(SEED + 200 + id);
        const uint64_t k = bch_data_bytes(code);
        if (code.m <= 12) {
            for (uint64_t d = 0; d <= k; ++d) check_length(code, d, rng, error_counts(code, rng));
        } else {
            // For larger fields only the two longest data parts are tried, with the smallest and
            // the largest error count.
            for (uint64_t d : {k - 1, k}) check_length(code, d, rng, {1, code.t});
        }
    }
}

class BchDecodeBlob : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, and k and np are computed from code, so code
    // has to come first.
    const BchPoly& code = code_of(11); // m 10, t 8: k = 117, np = 10
    const uint64_t k = bch_data_bytes(code);
    const uint64_t np = bch_parity_bytes(code);
    std::mt19937_64 rng{SEED + 300};

    // Flips e random code bits of codeword i of an encoded blob of L bytes.
    void damage(Bytes& stored, uint64_t L, uint64_t i, int e) {
        // The last codeword may hold fewer than k bytes. With L = 602 and i = 5 it starts at 5 *
        // 127 = 635 and has 17 data and 10 parity bytes, ending at 662, the stored size.
        const uint64_t d = std::min(k, L - i * k);
        Bytes cw(stored.begin() + i * (k + np), stored.begin() + i * (k + np) + d + np);
        flip_all(cw, distinct_positions(rng, e, 0, code_bits(d, code)));
        std::copy(cw.begin(), cw.end(), stored.begin() + i * (k + np));
    }
};

TEST_F(BchDecodeBlob, OneErrorInEveryCodeword) {
    const uint64_t L = 5 * k + 17; // six codewords, the last short
    const Bytes blob = random_block(rng, L);
    Bytes stored = encode_blob(blob, code);
    for (uint64_t i = 0; i < 6; ++i) damage(stored, L, i, 1);
    Bytes out(L);
    // The preset 99 shows whether the call really wrote the total.
    uint64_t total = 99;
    ASSERT_EQ(bch_decode_blob(stored.data(), stored.size(), L, &code, out.data(), &total), 0);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(out, blob);

    damage(stored, L, 3, code.t + 1);
    total = 99;
    EXPECT_EQ(bch_decode_blob(stored.data(), stored.size(), L, &code, out.data(), &total), -1);
    // One codeword that can't be corrected fails the blob, and the total goes back to 0 instead of
    // giving the count from the others.
    EXPECT_EQ(total, 0u);
}

TEST_F(BchDecodeBlob, StoredSizeMustMatchTheLayout) {
    // These lengths are a single byte, exactly one full codeword, one byte spilling into a second,
    // and three full codewords.
    for (uint64_t L : {uint64_t{1}, k, k + 1, 3 * k}) {
        const Bytes blob = random_block(rng, L);
        Bytes stored = encode_blob(blob, code);
        // With this extra byte, size() is one too long, size() - 1 is right and size() - 2 is one
        // short.
        stored.push_back(0);
        Bytes out(L);
        uint64_t total = 0;
        EXPECT_EQ(bch_decode_blob(stored.data(), stored.size(), L, &code, out.data(), &total), -1);
        EXPECT_EQ(bch_decode_blob(stored.data(), stored.size() - 2, L, &code, out.data(), &total),
                  -1);
        EXPECT_EQ(bch_decode_blob(stored.data(), stored.size() - 1, L, nullptr, out.data(), &total),
                  -1);
        // The right size, claiming a blob one byte shorter or longer.
        EXPECT_EQ(
            bch_decode_blob(stored.data(), stored.size() - 1, L - 1, &code, out.data(), &total),
            -1);
        // Success from the same buffer shows that the refusals above came from the sizes or the
        // null code, not from the contents.
        ASSERT_EQ(bch_decode_blob(stored.data(), stored.size() - 1, L, &code, out.data(), &total),
                  0);
        EXPECT_EQ(out, blob);
    }
    uint8_t big[8];
    // Only 8 bytes exist here, so the call has to refuse from the sizes alone, before it reads or
    // writes at the claimed length.
    EXPECT_EQ(bch_decode_blob(big, 8, UINT64_MAX, &code, big, nullptr), -1);
}

TEST_F(BchDecodeBlob, EmptyBlob) {
    // An empty blob is stored as one codeword made of parity alone, and no data bits give zero
    // parity. There is nothing to write out, so the output pointer may be null.
    Bytes stored(np, 0);
    uint64_t total = 99;
    ASSERT_EQ(bch_decode_blob(stored.data(), np, 0, &code, nullptr, &total), 0);
    EXPECT_EQ(total, 0u);
    bch_flip_bit(stored.data(), 37);
    ASSERT_EQ(bch_decode_blob(stored.data(), np, 0, &code, nullptr, &total), 0);
    // An error in the parity still counts as corrected, although no data byte changes.
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(bch_decode_blob(stored.data(), np - 1, 0, &code, nullptr, &total), -1);
}

TEST(BchDecodeBlobLong, AboveTheAcceleratorThresholdDecodesOnTheProcessor) {
    const BchPoly& code = code_of(80); // m 22, t 8
    std::mt19937_64 rng(SEED + 400);
    // Deriving the length from the threshold keeps the blob above it if the threshold changes.
    const uint64_t L = gpu_bch_threshold(code.t) + 1000;
    const Bytes blob = random_block(rng, L);
    Bytes stored = encode_blob(blob, code);
    const uint64_t k = bch_data_bytes(code), np = bch_parity_bytes(code);
    // Codewords start k + np bytes apart, so this damages bit 5 of the first byte in each,
    // including a short last one.
    for (uint64_t off = 0; off < stored.size(); off += k + np) bch_flip_bit(stored.data() + off, 5);
    Bytes out(L);
    uint64_t total = 0;
    ASSERT_EQ(bch_decode_blob(stored.data(), stored.size(), L, &code, out.data(), &total), 0);
    // One error per codeword makes the total the number of codewords, which is L / k rounded up.
    EXPECT_EQ(total, (L + k - 1) / k);
    EXPECT_EQ(out, blob);
}

} // namespace
} // namespace varnu
