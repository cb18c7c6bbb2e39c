// Chase-trial decoding: bit syndromes against recomputed syndromes, the fast locator kernels
// (inversion-free Berlekamp-Massey, split test, inverse) against their plain twins, and
// bch_decode_with_flips against standard decoding of the flipped word with its three counters.
#include "bch_decode_fixture.h"

#include "bch/bch_locator.h"
#include "bch/bch_syndrome.h"

namespace varnu {
namespace {

using namespace bchtest;

constexpr uint64_t SEED = 77031;

// The split test as written: m squarings of x modulo the monic divisor, products by gf_mul.
int slow_splits(const uint32_t* sigma, int L, const GfField& f) {
    std::vector<uint32_t> P(L, 0);
    P[1] = 1;
    for (int it = 0; it < f.m; ++it) {
        std::vector<uint32_t> Q(2 * L - 1, 0);
        for (int i = 0; i < L; ++i) Q[2 * i] = gf_mul(P[i], P[i], f);
        for (int e = 2 * L - 2; e >= L; --e) {
            if (Q[e] == 0) continue;
            const uint32_t c = Q[e];
            Q[e] = 0;
            for (int j = 0; j < L; ++j) Q[e - L + j] ^= gf_mul(c, sigma[j], f);
        }
        std::copy(Q.begin(), Q.begin() + L, P.begin());
    }
    P[1] ^= 1;
    for (uint32_t v : P) {
        if (v != 0) return 0;
    }
    return 1;
}

// Berlekamp-Massey and normalisation by gf_div, as the Chase decoder defines sigma'.
int slow_normalised(const int32_t* S, int t, const GfField& f, uint32_t* sigma) {
    const int L = textbook_berlekamp_massey(S, t, f, sigma);
    if (L > t) return L;
    const uint32_t inv = gf_div(1, sigma[L], f);
    for (int i = 0; i <= L; ++i) sigma[i] = gf_mul(sigma[i], inv, f);
    return L;
}

// A received word of one code with known damage, and its Chase preparation.
struct Damaged {
    const BchPoly* code;
    uint64_t d;
    uint64_t T;
    Bytes data, cw;
    std::vector<uint64_t> errors;
};

Damaged make_damaged(const BchPoly& code, uint64_t d, int e, std::mt19937_64& rng) {
    Damaged w{&code, d, code_bits(d, code), random_block(rng, d), {}, {}};
    w.cw = encode_word(w.data, code);
    w.errors = distinct_positions(rng, e, 0, w.T);
    flip_all(w.cw, w.errors);
    return w;
}

TEST(BchSyndrome, BitSyndromesOfTheLastPositions) {
    const BchPoly& code = code_of(11);
    const GfField& f = *gf_field_get(code.m);
    const uint64_t T = code_bits(20, code);
    std::vector<int32_t> s(2 * code.t);
    bch_bit_syndromes(T - 1, T, code.t, f, s.data());
    for (int32_t v : s) EXPECT_EQ(v, 1);
    bch_bit_syndromes(T - 2, T, code.t, f, s.data());
    for (int j = 1; j <= 2 * code.t; ++j) EXPECT_EQ(static_cast<uint32_t>(s[j - 1]), f.exp[j]);
}

// Syndromes updated by bit syndromes equal those of the flipped word, for every field.
TEST(BchSyndrome, UpdatedSyndromesEqualRecomputedOnes) {
    std::mt19937_64 rng(SEED);
    for (int id : {1, 4, 11, 16, 22, 34, 46, 52, 64, 76, 80, 82}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 50);
        Damaged w = make_damaged(code, d, code.t + 1, rng);
        const BchContext& ctx = context_of(code);
        const GfField& f = *ctx.field;
        std::vector<int32_t> s(2 * code.t), bit(2 * code.t), again(2 * code.t);
        ASSERT_EQ(bch_syndromes(w.cw.data(), w.cw.size(), d, ctx, s.data()), 0);
        for (uint64_t pos : distinct_positions(rng, 5, 0, w.T)) {
            bch_bit_syndromes(pos, w.T, code.t, f, bit.data());
            for (int j = 0; j < 2 * code.t; ++j) s[j] ^= bit[j];
            bch_flip_bit(w.cw.data(), pos);
            const int rc = bch_syndromes(w.cw.data(), w.cw.size(), d, ctx, again.data());
            ASSERT_EQ(rc, 0) << code_name(code);
            EXPECT_EQ(s, again) << code_name(code) << " pos " << pos;
        }
        EXPECT_EQ(bch_syndromes(w.cw.data(), w.cw.size() + 1, d, ctx, s.data()), -1);
        Bytes clean = encode_word(w.data, code);
        EXPECT_EQ(bch_syndromes(clean.data(), clean.size(), d, ctx, s.data()), 1);
    }
}

TEST(BchSyndrome, InverseEqualsTableQuotient) {
    for (int m = GF_MIN_M; m <= GF_MAX_M; ++m) {
        const GfField& f = *gf_field_get(m);
        const uint32_t step = m <= 16 ? 1 : 997;
        for (uint32_t a = 0; a <= f.n; a += step) {
            ASSERT_EQ(bch_gf_inverse(a, f), gf_div(1, a, f)) << "m " << m << " a " << a;
        }
    }
}

// The fast kernels give exactly the locator, degree and split verdict of the plain rules:
// on syndromes of words with 1 .. t + 2 errors and on random syndromes.
// Both product paths (carry-less and the field's own) are checked.
class BchLocatorPaths : public ::testing::TestWithParam<BchProducts> {
  protected:
    // A context of code with the products under test.
    BchContextPtr context(const BchPoly& code) const { return bch_context_new(code, GetParam()); }
};

TEST_P(BchLocatorPaths, FastLocatorKernelsEqualThePlainRules) {
    std::mt19937_64 rng(SEED + 1);
    for (int id : {2, 7, 11, 15, 20, 27, 40, 52, 58, 69, 80, 81, 82}) {
        const BchPoly& code = code_of(id);
        const BchContextPtr own = context(code);
        ASSERT_NE(own, nullptr);
        const BchContext& ctx = *own;
        const GfField& f = *ctx.field;
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 40);
        for (int trial = 0; trial < 24; ++trial) {
            std::vector<int32_t> s(2 * code.t);
            if (trial < 20) {
                const int e = 1 + trial % (code.t + 2);
                Damaged w = make_damaged(code, d, e, rng);
                ASSERT_EQ(bch_syndromes(w.cw.data(), w.cw.size(), d, ctx, s.data()), 0);
            } else {
                for (auto& v : s) v = static_cast<int32_t>(rng() % (f.n + 1));
            }
            uint32_t fast[BCH_SIGMA_SIZE], slow[BCH_SIGMA_SIZE];
            const int L = slow_normalised(s.data(), code.t, f, slow);
            ASSERT_EQ(bch_locator_normalised(s.data(), code.t, ctx, fast) > code.t, L > code.t);
            if (L > code.t) continue;
            ASSERT_EQ(bch_locator_normalised(s.data(), code.t, ctx, fast), L);
            EXPECT_EQ(std::vector<uint32_t>(fast, fast + L + 1),
                      std::vector<uint32_t>(slow, slow + L + 1))
                << code_name(code);
            if (L >= 2) {
                EXPECT_EQ(bch_locator_splits(fast, L, ctx), slow_splits(slow, L, f))
                    << code_name(code);
            }
        }
    }
}

TEST_P(BchLocatorPaths, SplitTestVerdicts) {
    for (int m : {8, 13, 22}) {
        const BchContextPtr ctx = context(first_code_of_m(m));
        ASSERT_NE(ctx, nullptr);
        const GfField& f = *ctx->field;
        const uint32_t X = f.exp[12345 % f.n], Y = f.exp[777 % f.n];
        // (1 + X x)^2 = 1 + X^2 x^2, normalised: a double root.
        const uint32_t x2 = gf_mul(X, X, f);
        const uint32_t inv = gf_div(1, x2, f);
        const uint32_t doubled[3] = {inv, 0, 1};
        EXPECT_EQ(bch_locator_splits(doubled, 2, *ctx), 0) << m;
        EXPECT_EQ(slow_splits(doubled, 2, f), 0) << m;
        // (1 + X x)(1 + Y x): two distinct roots.
        const uint32_t xy = gf_mul(X, Y, f);
        const uint32_t i2 = gf_div(1, xy, f);
        const uint32_t distinct[3] = {i2, gf_mul(X ^ Y, i2, f), 1};
        EXPECT_EQ(bch_locator_splits(distinct, 2, *ctx), 1) << m;
        // x^2 + x + c with trace(c) = 1 has no root in the field.
        uint32_t c = 1;
        for (;; ++c) {
            uint32_t tr = 0, p = c;
            for (int i = 0; i < m; ++i) {
                tr ^= p;
                p = gf_mul(p, p, f);
            }
            if (tr == 1) break;
        }
        const uint32_t irreducible[3] = {c, 1, 1};
        EXPECT_EQ(bch_locator_splits(irreducible, 2, *ctx), 0) << m;
    }
}

INSTANTIATE_TEST_SUITE_P(CarrylessAndPortable, BchLocatorPaths,
                         ::testing::Values(BchProducts::Fastest, BchProducts::Portable));

TEST(BchSyndrome, PrepareHandsOutOnlyWhenStandardDecodingFails) {
    std::mt19937_64 rng(SEED + 2);
    const BchPoly& code = code_of(11);
    const BchContext& ctx = context_of(code);
    std::vector<int32_t> s;
    for (int e = 0; e <= code.t; ++e) {
        Damaged w = make_damaged(code, 60, e, rng);
        EXPECT_EQ(bch_chase_prepare(w.cw.data(), w.cw.size(), 60, ctx, s), 1);
        EXPECT_TRUE(s.empty());
    }
    Damaged w = make_damaged(code, 60, code.t + 1, rng);
    EXPECT_EQ(bch_chase_prepare(w.cw.data(), w.cw.size() - 1, 60, ctx, s), -1);
    EXPECT_EQ(bch_chase_prepare(w.cw.data(), w.cw.size(), bch_data_bytes(code) + 1, ctx, s), -1);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(bch_chase_prepare(w.cw.data(), w.cw.size(), 60, ctx, s), 0);
    EXPECT_EQ(s, direct_syndromes(w.cw, 60, code));
}

// t + 1 errors: flipping one of them decodes to the encoded data, and each counter grows by one.
TEST(BchSyndrome, FlippingATrueErrorDecodes) {
    std::mt19937_64 rng(SEED + 3);
    for (int id : {1, 9, 11, 22, 33, 52, 80}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 90);
        Damaged w = make_damaged(code, d, code.t + 1, rng);
        const BchContext& ctx = context_of(code);
        const GfField* field = ctx.field;
        std::vector<int32_t> s;
        int rc = bch_chase_prepare(w.cw.data(), w.cw.size(), d, ctx, s);
        if (rc == 1) continue; // miscorrected to another codeword: nothing to search
        ASSERT_EQ(rc, 0) << code_name(code);
        const uint64_t q = w.errors[rng() % w.errors.size()];
        std::vector<int32_t> bit(2 * code.t);
        bch_bit_syndromes(q, w.T, code.t, *field, bit.data());
        for (int j = 0; j < 2 * code.t; ++j) s[j] ^= bit[j];
        ChaseStats stats;
        Bytes out(d);
        const Bytes before = w.cw;
        rc = bch_decode_with_flips(s.data(), w.cw.data(), w.cw.size(), d, ctx, &q, 1, out.data(),
                                   stats);
        EXPECT_EQ(rc, 1) << code_name(code);
        EXPECT_EQ(out, w.data);
        EXPECT_EQ(w.cw, before);
        EXPECT_EQ(stats.trials, 1);
        EXPECT_EQ(stats.split, 1);
        EXPECT_EQ(stats.codewords, 1);
        EXPECT_EQ(stats.candidates, 0);
        // A flip position outside the word is refused after counting the trial.
        const uint64_t outside = w.T;
        EXPECT_EQ(bch_decode_with_flips(s.data(), w.cw.data(), w.cw.size(), d, ctx, &outside, 1,
                                        out.data(), stats),
                  0);
        EXPECT_EQ(stats.trials, 2);
        // Counters that are full stay at their largest value instead of wrapping around.
        ChaseStats full;
        full.trials = full.split = full.codewords = INT32_MAX;
        EXPECT_EQ(bch_decode_with_flips(s.data(), w.cw.data(), w.cw.size(), d, ctx, &q, 1,
                                        out.data(), full),
                  1);
        EXPECT_EQ(full.trials, INT32_MAX);
        EXPECT_EQ(full.split, INT32_MAX);
        EXPECT_EQ(full.codewords, INT32_MAX);
    }
}

// The rejection paths and their counters: degree above t grows only trials, and so does a
// locator of degree <= t that does not split.
TEST(BchSyndrome, RejectionsGrowOnlyTrials) {
    std::mt19937_64 rng(SEED + 4);
    const BchPoly& code = code_of(10); // m 10, t 4
    const BchContext& ctx = context_of(code);
    const GfField& f = *ctx.field;
    const uint64_t d = 100;
    bool saw_degree = false, saw_split = false;
    for (int trial = 0; trial < 400 && !(saw_degree && saw_split); ++trial) {
        Damaged w = make_damaged(code, d, code.t + 1 + trial % 4, rng);
        std::vector<int32_t> s(2 * code.t);
        if (bch_syndromes(w.cw.data(), w.cw.size(), d, ctx, s.data()) != 0) continue;
        uint32_t sigma[BCH_SIGMA_SIZE];
        const int L = slow_normalised(s.data(), code.t, f, sigma);
        const bool degree = L > code.t;
        const bool nosplit = !degree && L >= 2 && slow_splits(sigma, L, f) == 0;
        if (!degree && !nosplit) continue;
        ChaseStats stats;
        Bytes out(d);
        EXPECT_EQ(bch_decode_with_flips(s.data(), w.cw.data(), w.cw.size(), d, ctx, nullptr, 0,
                                        out.data(), stats),
                  0);
        EXPECT_EQ(stats.trials, 1);
        EXPECT_EQ(stats.split, 0);
        EXPECT_EQ(stats.codewords, 0);
        saw_degree = saw_degree || degree;
        saw_split = saw_split || nosplit;
    }
    EXPECT_TRUE(saw_degree);
    EXPECT_TRUE(saw_split);
}

// A Chase-1 sweep over every position of words beyond t: each trial agrees with standard
// decoding of the flipped word, and split >= codewords.
TEST(BchSyndrome, TrialsAgreeWithStandardDecodingOfTheFlippedWord) {
    std::mt19937_64 rng(SEED + 5);
    for (int id : {2, 10, 19, 26}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 24);
        for (int extra = 1; extra <= 2; ++extra) {
            Damaged w = make_damaged(code, d, code.t + extra, rng);
            const BchContext& ctx = context_of(code);
            const GfField* field = ctx.field;
            std::vector<int32_t> s0;
            if (bch_chase_prepare(w.cw.data(), w.cw.size(), d, ctx, s0) != 0) {
                continue;
            }
            ChaseStats stats;
            std::vector<int32_t> s(s0.size()), bit(s0.size());
            Bytes out(d + 1), want(d + 1);
            int hits = 0;
            for (uint64_t q = 0; q < w.T; ++q) {
                bch_bit_syndromes(q, w.T, code.t, *field, bit.data());
                for (size_t j = 0; j < s.size(); ++j) s[j] = s0[j] ^ bit[j];
                const int got = bch_decode_with_flips(s.data(), w.cw.data(), w.cw.size(), d, ctx,
                                                      &q, 1, out.data(), stats);
                Bytes flipped = w.cw;
                bch_flip_bit(flipped.data(), q);
                const int std_rc = bch_decode_codeword(flipped.data(), flipped.size(), d, &code,
                                                       want.data(), nullptr);
                ASSERT_EQ(got, std_rc == 0 ? 1 : 0) << code_name(code) << " q " << q;
                if (got) {
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + d, want.begin()));
                    ++hits;
                }
            }
            EXPECT_EQ(stats.trials, static_cast<int32_t>(w.T));
            EXPECT_EQ(stats.codewords, hits);
            EXPECT_GE(stats.split, stats.codewords);
            if (extra == 1) {
                EXPECT_GE(hits, code.t + 1) << code_name(code);
            }
        }
    }
}

} // namespace
} // namespace varnu
