// The code catalogue: records against their rules, every generator recomputed from the
// minimal polynomials of alpha^1, alpha^3, ..., alpha^(2t-1), the id grid and fallbacks,
// lookup by id, the automatic choice by blob length and the -e level mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_field.h"

namespace varnu {
namespace {

// Expected catalogue contents are rebuilt here with slow, plain arithmetic and compared with the
// stored tables. Field products feed the powers of alpha, the powers become roots of minimal
// polynomials, and the product of those over distinct cosets is packed into bytes like a stored
// generator. The primitive polynomials are the one input shared with the library, so a few
// generators are also pinned as literal bytes. The later tests check the lookups built on the same
// records, mostly at the lengths and ids where the answer changes.
uint32_t oracle_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
    uint64_t product = 0;
    for (int i = 0; i < m; ++i) {
        if ((b >> i) & 1) product ^= uint64_t{a} << i;
    }
    // Reduction runs from the top bit down, because clearing a bit with the shifted polynomial can
    // set lower bits but no higher ones. With m 7 and polynomial 0xef, 0x40 times 2 gives 0x80,
    // and the xor leaves 0x6f.
    for (int bit = 2 * m - 2; bit >= m; --bit) {
        if ((product >> bit) & 1) product ^= uint64_t{poly} << (bit - m);
    }
    return static_cast<uint32_t>(product);
}

uint32_t oracle_alpha_pow(uint64_t e, uint32_t poly, int m) {
    // The value 2 is the polynomial x, which is alpha itself. For e = 5 the result picks up alpha
    // and then alpha^4, while base moves on by squaring; e = 0 returns 1.
    uint32_t result = 1, base = 2;
    for (; e != 0; e >>= 1) {
        if (e & 1) result = oracle_mul(result, base, poly, m);
        base = oracle_mul(base, base, poly, m);
    }
    return result;
}

// GF(2) polynomial as a bit vector, index = degree.
using Bits = std::vector<uint8_t>;

Bits clmul(const Bits& a, const Bits& b) {
    // Degrees add, so the sizes add less one. Both inputs need at least one coefficient, or this
    // size would wrap.
    Bits r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i]) continue;
        for (size_t j = 0; j < b.size(); ++j) r[i + j] ^= b[j];
    }
    return r;
}

// Minimal polynomial of alpha^i: product of (x + alpha^c) over the cyclotomic coset of i.
Bits minimal_poly(uint64_t i, int m, std::set<uint64_t>& coset) {
    const uint32_t poly = BCH_PRIMITIVE_POLY[m];
    const uint64_t n = (uint64_t{1} << m) - 1;
    coset.clear();
    // Doubling modulo the odd n is a permutation, so the first repeated value is the start and the
    // loop has then collected the whole coset. For m 7 and i = 3 that is 3, 6, 12, 24, 48, 96, 65.
    for (uint64_t c = i % n; coset.insert(c).second; c = (c * 2) % n) {
    }
    std::vector<uint32_t> p{1};
    for (uint64_t c : coset) {
        const uint32_t root = oracle_alpha_pow(c, poly, m);
        std::vector<uint32_t> q(p.size() + 1, 0);
        for (size_t d = 0; d < p.size(); ++d) {
            // Multiplying by (x + root) adds the old polynomial shifted up one degree to the old
            // polynomial scaled by root.
            q[d + 1] ^= p[d];
            q[d] ^= oracle_mul(p[d], root, poly, m);
        }
        p = q;
    }
    Bits bits(p.size());
    for (size_t d = 0; d < p.size(); ++d) {
        // Coefficients of the partial products lie in the large field; only the product over a
        // complete coset falls back to 0 and 1. A larger value therefore points to a wrong coset
        // or a wrong field product.
        EXPECT_LE(p[d], 1u) << "minimal polynomial of alpha^" << i << " not binary";
        bits[d] = static_cast<uint8_t>(p[d] & 1);
    }
    return bits;
}

Bits generator_by_rule(int m, int t) {
    Bits g{1};
    std::set<std::set<uint64_t>> seen;
    std::set<uint64_t> coset;
    // Even exponents are left out because alpha^(2i) has the same minimal polynomial as alpha^i.
    for (int i = 1; i < 2 * t; i += 2) {
        const Bits mp = minimal_poly(static_cast<uint64_t>(i), m, coset);
        // Two odd exponents can share a coset, as 9 and 17 do for m 7 (9, 18, 36, 72, 17).
        // Multiplying that factor in twice would give a generator of too high a degree.
        if (seen.insert(coset).second) g = clmul(g, mp);
    }
    return g;
}

TEST(BchCatalogue, RecordsFollowTheirRules) {
    const int ts[] = {1, 2, 4, 8, 16, 32};
    int index = 0;
    uint32_t offset = 0;
    for (int m = 7; m <= 22; ++m) {
        for (int t : ts) {
            // A code exists only when its parity takes at most an eighth of n. For m 7 the limit
            // is 127, so t = 2 (112) is in and t = 4 (224) is out.
            if (8u * m * t > (1u << m) - 1) continue;
            ASSERT_LT(index, BCH_CODE_COUNT);
            const BchPoly& c = BCH_CATALOGUE[index];
            SCOPED_TRACE("id " + std::to_string(c.id));
            EXPECT_EQ(c.id, index + 1);
            EXPECT_EQ(c.m, m);
            EXPECT_EQ(c.t, t);
            EXPECT_EQ(c.parity_bits, m * t);
            EXPECT_EQ(c.n, (1u << m) - 1);
            // A generator of degree m * t has m * t + 1 coefficients, rounded up to whole bytes: m
            // 7, t 1 needs 8 bits and one byte, m 8, t 1 needs 9 bits and two.
            EXPECT_EQ(c.generator_bytes, (m * t + 8) / 8);
            // Generators lie back to back in id order, so an offset is the sum of the sizes before
            // it.
            EXPECT_EQ(c.generator_offset, offset);
            offset += c.generator_bytes;
            ++index;
        }
    }
    EXPECT_EQ(index, BCH_CODE_COUNT);
    EXPECT_EQ(offset, static_cast<uint32_t>(BCH_GENERATOR_TABLE_SIZE));
}

TEST(BchCatalogue, EveryGeneratorEqualsTheRule) {
    for (const BchPoly& c : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        const Bits g = generator_by_rule(c.m, c.t);
        // This has to stop the test on failure, since a longer g would write past the end of bytes
        // below.
        ASSERT_EQ(g.size(), size_t{c.parity_bits} + 1u); // degree m * t exactly
        std::vector<uint8_t> bytes(c.generator_bytes, 0);
        // The coefficient of x^i goes to bit i % 8 of byte i / 8, lowest degree first. Bytes 2b 01
        // thus read as x^8 + x^5 + x^3 + x + 1.
        for (size_t i = 0; i < g.size(); ++i) bytes[i / 8] |= static_cast<uint8_t>(g[i] << (i % 8));
        const std::vector<uint8_t> stored(BCH_GENERATOR_TABLE + c.generator_offset,
                                          BCH_GENERATOR_TABLE + c.generator_offset +
                                              c.generator_bytes);
        EXPECT_EQ(stored, bytes);
    }
}

TEST(BchCatalogue, GeneratorCheckValues) {
    struct Case {
        int id;
        std::vector<uint8_t> bytes;
    };
    // Literal bytes catch a change made to the primitive polynomials and the generators together,
    // which the recomputation would accept.
    const Case cases[] = {
        {1, {0xef}},
        {2, {0xed, 0x68}},
        {3, {0x2b, 0x01}},
        {4, {0xe3, 0xcb, 0x01}},
        {7, {0x1d, 0xfe, 0x9b, 0x6d, 0x1e}},
        {9, {0x03, 0x57, 0x1b}},
    };
    for (const Case& c : cases) {
        const BchPoly* code = bch_find_by_id(static_cast<uint32_t>(c.id));
        ASSERT_NE(code, nullptr);
        const std::vector<uint8_t> stored(BCH_GENERATOR_TABLE + code->generator_offset,
                                          BCH_GENERATOR_TABLE + code->generator_offset +
                                              code->generator_bytes);
        EXPECT_EQ(stored, c.bytes) << "id " << c.id;
    }
    // t = 1: the generator is the field's primitive polynomial.
    for (const BchPoly& c : BCH_CATALOGUE) {
        if (c.t != 1) continue;
        uint32_t g = 0;
        for (int i = 0; i < c.generator_bytes; ++i)
            g |= uint32_t{BCH_GENERATOR_TABLE[c.generator_offset + i]} << (8 * i);
        EXPECT_EQ(g, BCH_PRIMITIVE_POLY[c.m]) << "id " << c.id;
    }
}

TEST(BchCatalogue, GridAndFallbacks) {
    const uint16_t row7[] = {1, 2, 0, 0, 0, 0};
    const uint16_t row10[] = {8, 9, 10, 11, 0, 0};
    const uint16_t row11[] = {12, 13, 14, 15, 16, 0};
    for (int col = 0; col < BCH_GRID_COLUMNS; ++col) {
        EXPECT_EQ(BCH_ID_GRID[0][col], row7[col]);
        EXPECT_EQ(BCH_ID_GRID[3][col], row10[col]);
        EXPECT_EQ(BCH_ID_GRID[4][col], row11[col]);
        // From m 12 on all six values of t fit, so ids run on without gaps: row 5 holds 17 to 22
        // and row 15 holds 77 to 82.
        for (int row = 5; row < BCH_GRID_ROWS; ++row)
            EXPECT_EQ(BCH_ID_GRID[row][col], 17 + 6 * (row - 5) + col);
    }
    const int ts[] = {1, 2, 4, 8, 16, 32};
    for (int row = 0; row < BCH_GRID_ROWS; ++row) {
        for (int col = 0; col < BCH_GRID_COLUMNS; ++col) {
            const uint16_t id = BCH_ID_GRID[row][col];
            if (id == 0) continue;
            EXPECT_EQ(BCH_CATALOGUE[id - 1].m, row + 7);
            EXPECT_EQ(BCH_CATALOGUE[id - 1].t, ts[col]);
            EXPECT_EQ(bch_t_column(ts[col]), col);
        }
    }
    int fallbacks = 0;
    for (int t = 0; t <= 32; ++t) {
        const int col = bch_t_column(t);
        // The fallback for a supported t is the code in the grid's last row, for example id 80 for
        // t = 8. A t without a column gives 0, which the lookup turns into a null pointer.
        const uint16_t expected = col < 0 ? 0 : BCH_ID_GRID[BCH_GRID_ROWS - 1][col];
        EXPECT_EQ(FALLBACK_CODE_BY_T[t], expected) << "t " << t;
        const BchPoly* code = bch_fallback_for_t(t);
        EXPECT_EQ(code == nullptr ? 0 : code->id, expected) << "t " << t;
        fallbacks += expected != 0;
    }
    EXPECT_EQ(fallbacks, 6);
    EXPECT_EQ(bch_fallback_for_t(-1), nullptr);
    EXPECT_EQ(bch_fallback_for_t(64), nullptr);
    EXPECT_EQ(bch_t_column(3), -1);
}

TEST(BchCatalogue, FindById) {
    EXPECT_EQ(bch_find_by_id(0), nullptr);
    EXPECT_EQ(bch_find_by_id(83), nullptr);
    EXPECT_EQ(bch_find_by_id(0xffff), nullptr);
    const BchPoly* last = bch_find_by_id(0x52);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->m, 22);
    EXPECT_EQ(last->t, 32);
    EXPECT_EQ(last->parity_bits, 704);
    EXPECT_EQ(last->n, 4194303u);
    EXPECT_EQ(last->generator_bytes, 89);
    // The last generator ends at 1524 + 89 = 1613, the sum of all generator sizes.
    EXPECT_EQ(last->generator_offset, 1524);
    EXPECT_EQ(bch_find_by_id(0x10052), last); // only the low 16 bits count
    EXPECT_EQ(bch_find_by_id(0x10000), nullptr);
    for (uint32_t id = 1; id <= 82; ++id) {
        const BchPoly* code = bch_find_by_id(id);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code, &BCH_CATALOGUE[id - 1]);
    }
    struct Pair {
        uint32_t id;
        int m, t;
    };
    for (const Pair& p : {Pair{1, 7, 1}, Pair{2, 7, 2}, Pair{3, 8, 1}, Pair{7, 9, 4},
                          Pair{22, 12, 32}, Pair{77, 22, 1}, Pair{82, 22, 32}}) {
        EXPECT_EQ(bch_find_by_id(p.id)->m, p.m) << p.id;
        EXPECT_EQ(bch_find_by_id(p.id)->t, p.t) << p.id;
    }
}

TEST(BchCatalogue, ChooseForLengthExamples) {
    struct Case {
        uint64_t len;
        int t;
        int id; // 0: none
    };
    // Lengths come in pairs around a code's largest blob. With t = 1, m 7 holds (127 - 7) / 8 = 15
    // bytes, so 16 moves on to m 8. The huge lengths guard against wrapped sums: 8 * UINT64_MAX
    // wraps to 2^64 - 8, and adding the 8 parity bits of m 8 would give 0, which seems to fit.
    const Case cases[] = {
        {0, 1, 1},       {15, 1, 1},         {16, 1, 3},
        {30, 1, 3},      {31, 1, 5},         {62, 1, 5},
        {0, 8, 11},      {117, 8, 11},       {118, 8, 15},
        {0, 32, 22},     {463, 32, 22},      {464, 32, 28},
        {100, 3, 0},     {100, 0, 0},        {100, 64, 0},
        {524285, 1, 77}, {524286, 1, 0},     {524199, 32, 82},
        {524200, 32, 0}, {UINT64_MAX, 1, 0}, {UINT64_MAX / 8, 32, 0},
    };
    for (const Case& c : cases) {
        const BchPoly* code = bch_choose_for_length(c.len, c.t);
        EXPECT_EQ(code == nullptr ? 0 : code->id, c.id) << c.len << " bytes, t " << c.t;
    }
}

// The choice is the smallest m of that t whose n holds 8 * len + m * t, checked around every
// code's largest blob.
TEST(BchCatalogue, ChooseForLengthIsTheSmallestFittingCode) {
    // Taking the first match is enough because the catalogue lists its codes by rising m.
    auto naive = [](uint64_t len, int t) -> int {
        for (const BchPoly& c : BCH_CATALOGUE) {
            if (c.t == t && c.n >= 8 * len + uint64_t{c.m} * c.t) return c.id;
        }
        return 0;
    };
    for (const BchPoly& c : BCH_CATALOGUE) {
        const uint64_t largest = (c.n - c.parity_bits) / 8;
        for (uint64_t len : {largest - 1, largest, largest + 1}) {
            const BchPoly* code = bch_choose_for_length(len, c.t);
            EXPECT_EQ(code == nullptr ? 0 : code->id, naive(len, c.t)) << len << ", t " << int{c.t};
        }
    }
}

TEST(BchCatalogue, LevelToT) {
    // Levels 1 to 6 double t from 1 to 32 and level 7 stays at 32. Level 0 is a valid answer of 0,
    // distinct from the -1 for levels out of range.
    const int expected[] = {0, 1, 2, 4, 8, 16, 32, 32};
    for (int level = 0; level <= 7; ++level) EXPECT_EQ(bch_level_to_t(level), expected[level]);
    for (int level : {-1, 8, 9, 100, INT32_MIN, INT32_MAX}) EXPECT_EQ(bch_level_to_t(level), -1);
}

} // namespace
} // namespace varnu
