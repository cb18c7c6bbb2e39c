// Root finding by factoring against its slow twin, the Chien search: the same roots of every
// locator that decoding meets on every catalogue code with 0..t + 1 errors, the same decoded
// word (or the same failure), roots beyond the shortened length left out, and the degenerate
// locators (repeated roots, a factor x, no roots in the field, the zero polynomial).
#include "bch_decode_fixture.h"

#include "bch/bch_roots.h"

namespace varnu {
namespace {

using namespace bchtest;

constexpr uint64_t SEED = 20261224;

// The roots with the shared context of f's degree, which must equal those with the portable
// products.
std::vector<uint64_t> roots_of(const uint32_t* sigma, int L, uint64_t T, const GfField& f) {
    const BchPoly& code = first_code_of_m(f.m);
    uint64_t roots[BCH_SIGMA_SIZE];
    const int found = bch_locator_roots(sigma, L, T, context_of(code), roots);
    const BchContextPtr portable = bch_context_new(code, BchProducts::Portable);
    uint64_t plain[BCH_SIGMA_SIZE];
    const int plain_found = bch_locator_roots(sigma, L, T, *portable, plain);
    EXPECT_EQ(std::vector<uint64_t>(plain, plain + plain_found),
              std::vector<uint64_t>(roots, roots + found));
    return std::vector<uint64_t>(roots, roots + found);
}

// Locator (coefficients low first) of the field elements alpha^-D for the given degrees D.
std::vector<uint32_t> locator_of(const std::vector<uint64_t>& degrees, const GfField& f) {
    std::vector<uint32_t> sigma(BCH_SIGMA_SIZE, 0);
    sigma[0] = 1;
    int deg = 0;
    for (uint64_t D : degrees) {
        const uint32_t X = f.exp[D % f.n]; // (1 + X x) vanishes at alpha^-D
        for (int i = deg + 1; i >= 1; --i) sigma[i] ^= gf_mul(sigma[i - 1], X, f);
        ++deg;
    }
    return sigma;
}

// Every code, a shortened and (for m <= 12) a full-length word, 0..t + 1 errors: the locator of
// Berlekamp-Massey has the same roots by factoring as by the Chien search, and the decoder gives
// the twin's result (the encoded data up to t errors; beyond, the same word or failure both).
TEST(BchRoots, DecodingEqualsChienTwinOnEveryCode) {
    std::mt19937_64 rng(SEED);
    std::cout << "seed " << SEED << "\n";
    for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
        const BchPoly& code = code_of(id);
        const GfField& f = *gf_field_get(code.m);
        const uint64_t k = bch_data_bytes(code);
        std::vector<uint64_t> lengths = {std::min<uint64_t>(k, 1 + rng() % 300)};
        if (code.m <= 12) lengths.push_back(k);
        for (uint64_t d : lengths) {
            const uint64_t T = code_bits(d, code);
            for (int e = 0; e <= code.t + 1 && static_cast<uint64_t>(e) <= T; ++e) {
                SCOPED_TRACE(code_name(code) + " d " + std::to_string(d) + " errors " +
                             std::to_string(e));
                const Bytes data = random_block(rng, d);
                Bytes cw = encode_word(data, code);
                flip_all(cw, distinct_positions(rng, e, 0, T));
                if (e > 0) {
                    const auto s = direct_syndromes(cw, d, code);
                    uint32_t sigma[BCH_SIGMA_SIZE];
                    const int L = bch_berlekamp_massey(s.data(), code.t, context_of(code), sigma);
                    EXPECT_EQ(roots_of(sigma, L, T, f), chien_search_twin(sigma, L, T, f));
                }
                Bytes out(d + 1), twin;
                const int rc =
                    bch_decode_codeword(cw.data(), cw.size(), d, &code, out.data(), nullptr);
                const bool twin_ok = chien_decode_twin(cw, d, code, twin);
                ASSERT_EQ(rc == 0, twin_ok);
                if (twin_ok) {
                    EXPECT_TRUE(std::equal(twin.begin(), twin.end(), out.begin()));
                }
                if (e <= code.t) {
                    EXPECT_EQ(rc, 0);
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
                }
            }
        }
    }
}

// A full-length m = 22 word: t errors are found wherever they are, and with t + 1 errors the
// factoring and the Chien search still agree on the locator's roots.
TEST(BchRoots, FullLengthM22WordEqualsChienTwin) {
    std::mt19937_64 rng(SEED + 1);
    const BchPoly& code = *bch_find_by_id(BCH_ID_GRID[22 - 7][bch_t_column(8)]);
    const GfField& f = *gf_field_get(code.m);
    const uint64_t d = bch_data_bytes(code);
    const uint64_t T = code_bits(d, code);
    for (int e : {int{code.t}, code.t + 1}) {
        const Bytes data = random_block(rng, d);
        Bytes cw = encode_word(data, code);
        std::vector<uint64_t> pos = distinct_positions(rng, e - 2, 1, T - 1);
        pos.insert(pos.begin(), 0); // the first and the last position
        pos.push_back(T - 1);
        flip_all(cw, pos);
        BchCodecPtr codec = bch_codec_new(code);
        Bytes reg(bch_parity_bytes(code));
        bch_remainder(cw.data(), d, cw.data() + d, *codec, reg.data());
        std::vector<int32_t> s(2 * code.t);
        bch_remainder_syndromes(reg.data(), code, f, s.data());
        uint32_t sigma[BCH_SIGMA_SIZE];
        const int L = bch_berlekamp_massey(s.data(), code.t, context_of(code), sigma);
        const auto twin = chien_search_twin(sigma, L, T, f);
        EXPECT_EQ(roots_of(sigma, L, T, f), twin) << "errors " << e;
        if (e == code.t) {
            EXPECT_EQ(twin, pos);
            Bytes out(d);
            ASSERT_EQ(bch_decode_codeword(cw.data(), cw.size(), d, &code, out.data(), nullptr), 0);
            EXPECT_EQ(out, data);
        }
    }
}

// Locators built from chosen roots: what factoring keeps, against the twin, at m = 8 and 22.
TEST(BchRoots, ChosenLocators) {
    struct Case {
        const char* name;
        int m;
        uint64_t T;
        std::vector<uint64_t> degrees; // roots alpha^-D, repeated for a multiple root
        std::vector<uint64_t> want;    // positions T - 1 - D with D < T, distinct
    };
    const std::vector<Case> cases = {
        {"all inside", 8, 200, {0, 5, 199}, {0, 194, 199}},
        {"one just past the end", 8, 200, {3, 200}, {196}},
        {"all in the shortened part", 8, 100, {150, 254}, {}},
        {"double root", 8, 255, {7, 7, 9}, {245, 247}},
        {"m 22 far apart", 22, 4194303, {0, 4194302, 2097151}, {0, 2097151, 4194302}},
        {"m 22 shortened", 22, 1000, {999, 1000, 4000000}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GfField& f = *gf_field_get(c.m);
        const auto sigma = locator_of(c.degrees, f);
        const int L = static_cast<int>(c.degrees.size());
        EXPECT_EQ(roots_of(sigma.data(), L, c.T, f), c.want);
        if (c.T < 5000) {
            EXPECT_EQ(chien_search_twin(sigma.data(), L, c.T, f), c.want);
        }
    }
}

// Locators without the usual shape: a factor x (no position), an irreducible quadratic (no root
// in the field), a top coefficient of zero (the degree is lower than L), the zero polynomial
// (every position; the first L, as a search finds them) and degrees outside 1..32.
TEST(BchRoots, DegenerateLocators) {
    const GfField& f = *gf_field_get(9);
    const uint64_t T = 300;
    std::vector<uint32_t> sigma(BCH_SIGMA_SIZE, 0);
    // x (1 + alpha^4 x): a root at 0 and one at alpha^-4.
    sigma[1] = 1;
    sigma[2] = f.exp[4];
    EXPECT_EQ(roots_of(sigma.data(), 2, T, f), (std::vector<uint64_t>{T - 5}));
    EXPECT_EQ(chien_search_twin(sigma.data(), 2, T, f), (std::vector<uint64_t>{T - 5}));
    // An irreducible x^2 + x + c (trace of c is 1).
    uint32_t c = 1;
    while (true) {
        uint32_t tr = 0, p = c;
        for (int i = 0; i < f.m; ++i) {
            tr ^= p;
            p = gf_mul(p, p, f);
        }
        if (tr == 1) break;
        ++c;
    }
    std::fill(sigma.begin(), sigma.end(), 0);
    sigma[0] = c;
    sigma[1] = 1;
    sigma[2] = 1;
    EXPECT_TRUE(roots_of(sigma.data(), 2, f.n, f).empty());
    EXPECT_TRUE(chien_search_twin(sigma.data(), 2, f.n, f).empty());
    // 1 + alpha^3 x given as degree 4.
    std::fill(sigma.begin(), sigma.end(), 0);
    sigma[0] = 1;
    sigma[1] = f.exp[3];
    EXPECT_EQ(roots_of(sigma.data(), 4, T, f), (std::vector<uint64_t>{T - 4}));
    // Zero polynomial.
    std::fill(sigma.begin(), sigma.end(), 0);
    EXPECT_EQ(roots_of(sigma.data(), 3, T, f), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(chien_search_twin(sigma.data(), 3, T, f), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_TRUE(roots_of(sigma.data(), 0, T, f).empty());
    EXPECT_TRUE(roots_of(sigma.data(), 33, T, f).empty());
}

} // namespace
} // namespace varnu
