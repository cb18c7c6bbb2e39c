// GF(2^m) arithmetic against a naive oracle (carry-less product reduced bit by bit) for every
// m = 7..22: tables, products in both forms, quotients, powers, and the cached field.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>

#include "bch/bch_field.h"

namespace varnu {
namespace {

// Carry-less product of a and b reduced modulo poly (degree m), one bit at a time.
uint32_t oracle_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
    uint64_t product = 0;
    for (int i = 0; i < m; ++i) {
        if ((b >> i) & 1) product ^= uint64_t{a} << i;
    }
    for (int bit = 2 * m - 2; bit >= m; --bit) {
        if ((product >> bit) & 1) product ^= uint64_t{poly} << (bit - m);
    }
    return static_cast<uint32_t>(product);
}

class GfFieldPerM : public ::testing::TestWithParam<int> {};

TEST_P(GfFieldPerM, TablesFollowPowersOfAlpha) {
    const int m = GetParam();
    const GfField* field = gf_field_get(m);
    ASSERT_NE(field, nullptr);
    const uint32_t n = (uint32_t{1} << m) - 1;
    EXPECT_EQ(field->m, m);
    EXPECT_EQ(field->n, n);
    EXPECT_EQ(field->poly, BCH_PRIMITIVE_POLY[m]);
    EXPECT_EQ(field->bitwise, m > 16 ? 1 : 0);
    ASSERT_EQ(field->exp.size(), size_t{n} + 1);
    ASSERT_EQ(field->log.size(), size_t{n} + 1);
    EXPECT_EQ(field->exp[n], 1u);
    EXPECT_EQ(field->log[0], 0u);
    EXPECT_EQ(field->log[1], 0u);
    // alpha^(i+1) = alpha^i * x, and log inverts exp over the whole group: alpha has order n.
    const uint32_t poly = BCH_PRIMITIVE_POLY[m];
    uint32_t c = 1;
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (field->exp[i] != c || field->log[c] != i) ++mismatches;
        c = (c << 1) ^
            ((c >> (m - 1)) != 0 ? poly : 0); // times x; poly's x^m term clears the carry
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(c, 1u);
}

TEST_P(GfFieldPerM, ProductsQuotientsAndPowersMatchOracle) {
    const int m = GetParam();
    const GfField* field = gf_field_get(m);
    ASSERT_NE(field, nullptr);
    const uint32_t poly = field->poly;
    // The other multiplication form over the same tables.
    GfField other = *field;
    other.bitwise = 1 - field->bitwise;
    const uint32_t seed = 0x5eed0000u + static_cast<uint32_t>(m);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> element(0, field->n);
    const int samples = m <= 10 ? 0 : 20000;
    // Returns false (after reporting) at the first disagreement, so a fault shows once.
    auto check = [&](uint32_t a, uint32_t b) {
        const uint32_t expected = oracle_mul(a, b, poly, m);
        const uint32_t table = gf_mul(a, b, *field);
        const uint32_t flipped = gf_mul(a, b, other);
        const uint32_t shifted = gf_mul_poly(a, b, poly, m);
        const uint32_t back = b != 0 ? gf_div(expected, b, *field) : a;
        if (table == expected && flipped == expected && shifted == expected && back == a) {
            return true;
        }
        ADD_FAILURE() << a << " * " << b << ": oracle " << expected << ", gf_mul " << table
                      << ", other form " << flipped << ", gf_mul_poly " << shifted << ", quotient "
                      << back;
        return false;
    };
    bool ok = true;
    if (samples == 0) { // small fields: every pair
        for (uint32_t a = 0; ok && a <= field->n; ++a) {
            for (uint32_t b = 0; ok && b <= field->n; ++b) ok = check(a, b);
        }
    } else {
        for (int i = 0; ok && i < samples; ++i) ok = check(element(rng), element(rng));
        for (uint32_t a : {0u, 1u, field->n}) ok = ok && check(a, element(rng));
    }
    for (int i = 0; i < 200; ++i) {
        const uint32_t a = element(rng);
        const uint32_t e = rng() % 70;
        uint32_t expected = 1;
        for (uint32_t j = 0; j < e; ++j) expected = oracle_mul(expected, a, poly, m);
        ASSERT_EQ(gf_pow(a, e, poly, m), expected) << a << " ^ " << e;
    }
    const uint32_t i = element(rng) % field->n;
    EXPECT_EQ(gf_pow(2, i, poly, m), field->exp[i]);
    EXPECT_EQ(gf_pow(2, field->n, poly, m), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllDegrees, GfFieldPerM, ::testing::Range(GF_MIN_M, GF_MAX_M + 1));

TEST(GfField, ZeroOperandsFollowTheTableRules) {
    const GfField* field = gf_field_get(10);
    ASSERT_NE(field, nullptr);
    for (uint32_t a : {0u, 1u, 2u, 0x155u, 0x3ffu}) {
        EXPECT_EQ(gf_div(a, 0, *field), a); // zero divisor: log[0] = 0 leaves a
        EXPECT_EQ(gf_div(0, a, *field), 0u);
        EXPECT_EQ(gf_mul(a, 0, *field), 0u);
        EXPECT_EQ(gf_mul(0, a, *field), 0u);
        EXPECT_EQ(gf_mul_poly(a, 0, field->poly, 10), 0u);
    }
    EXPECT_EQ(gf_pow(0, 0, field->poly, 10), 1u);
    EXPECT_EQ(gf_pow(0, 5, field->poly, 10), 0u);
}

TEST(GfField, DegreeEightFirstReduction) {
    const GfField* field = gf_field_get(8);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->exp[8], 0x2bu);
}

// Each field is built once and kept: asking for other degrees, also from several threads at
// once, never moves or changes one already handed out.
TEST(GfField, EveryFieldIsKeptOnceBuilt) {
    const GfField* nine = gf_field_get(9);
    ASSERT_NE(nine, nullptr);
    const std::vector<uint32_t> exp9 = nine->exp;
    const std::vector<uint32_t> log9 = nine->log;
    std::vector<const GfField*> seen[3];
    std::vector<std::thread> threads;
    for (int part = 0; part < 3; ++part) {
        threads.emplace_back([&seen, part] {
            for (int m = GF_MAX_M - part; m >= GF_MIN_M; --m) seen[part].push_back(gf_field_get(m));
        });
    }
    for (std::thread& t : threads) t.join();
    for (int part = 0; part < 3; ++part) {
        for (size_t i = 0; i < seen[part].size(); ++i) {
            const int m = GF_MAX_M - part - static_cast<int>(i);
            ASSERT_NE(seen[part][i], nullptr) << "m " << m;
            EXPECT_EQ(seen[part][i], gf_field_get(m)) << "m " << m;
            EXPECT_EQ(seen[part][i]->m, m);
        }
    }
    EXPECT_EQ(gf_field_get(9), nine);
    EXPECT_EQ(nine->exp, exp9);
    EXPECT_EQ(nine->log, log9);
    const GfField* eighteen = gf_field_get(18);
    ASSERT_NE(eighteen, nullptr);
    EXPECT_EQ(eighteen->m, 18);
    EXPECT_EQ(eighteen->exp[18], gf_mul_poly(1u << 17, 2, BCH_PRIMITIVE_POLY[18], 18));
    EXPECT_EQ(gf_field_get(22)->m, 22);
    EXPECT_EQ(gf_field_get(18), eighteen);
}

TEST(GfField, DegreesOutsideTheCatalogueHaveNoField) {
    EXPECT_EQ(gf_field_get(6), nullptr);
    EXPECT_EQ(gf_field_get(23), nullptr);
    EXPECT_EQ(gf_field_get(0), nullptr);
    EXPECT_EQ(gf_field_get(-1), nullptr);
}

} // namespace
} // namespace varnu
