// Arithmetic in the binary fields GF(2^m), m = 7..22, on which every BCH code rests.
// Each field (exp/log tables of 2^m entries each) is built once, on first use, and read-only
// afterwards; products use the log tables up to m = 16 and shift-and-add above, quotients and
// powers of alpha the tables.
// Results: gf_field_get returns the shared field (null for an m outside 7..22 or when its tables
// could not be built); the arithmetic returns its value.
#pragma once

#include <cstdint>
#include <vector>

namespace varnu {

constexpr int GF_MIN_M = 7;
constexpr int GF_MAX_M = 22;

// Primitive polynomial of GF(2^m) including the x^m term, indexed by m (0 outside 7..22).
extern const uint32_t BCH_PRIMITIVE_POLY[GF_MAX_M + 1];

// Tables of one field. exp[i] = alpha^i for 0 <= i < n and exp[n] = 1; log[alpha^i] = i and
// log[0] = 0. Both arrays hold 2^m values and are built for every m.
struct GfField {
    int32_t m = 0;
    uint32_t n = 0;      // 2^m - 1, the order of alpha
    uint32_t poly = 0;   // BCH_PRIMITIVE_POLY[m]
    int32_t bitwise = 0; // 1 when m > 16: gf_mul multiplies with gf_mul_poly
    std::vector<uint32_t> exp;
    std::vector<uint32_t> log;
};

// The field of degree m (7..22), built once on first use (safe from any thread) and kept,
// read-only, for the whole process; null for another m or when memory runs out (a later call tries
// again).
const GfField* gf_field_get(int m);

// Product of two elements (0 when either is 0).
uint32_t gf_mul(uint32_t a, uint32_t b, const GfField& field);
// Quotient a / b through the log tables; 0 when a is 0. b = 0 is not detected: the result is
// then a itself (log[0] = 0), a value the decoders rely on.
uint32_t gf_div(uint32_t a, uint32_t b, const GfField& field);
// Product without tables (shift and add modulo poly, which includes the x^m term).
uint32_t gf_mul_poly(uint32_t a, uint32_t b, uint32_t poly, int m);
// a^e by square-and-multiply on gf_mul_poly; e = 0 gives 1, also for a = 0.
uint32_t gf_pow(uint32_t a, uint32_t e, uint32_t poly, int m);

} // namespace varnu
