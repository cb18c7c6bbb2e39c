// Error-locator kernels of the decoders: one Berlekamp-Massey (inversion-free: the locator comes
// out scaled by a non-zero constant, removed at the end) and the split test x^(2^m) = x modulo the
// locator. Products are carry-less multiplications with a Barrett reduction when the processor
// has PCLMULQDQ, the field's own product otherwise; the values are exactly those of gf_mul. The
// tables the kernels read live in each code's context (see bch_context.h).
// Results: the kernels return a locator degree L (BM; a value above t or 32 means the word is
// beyond the code) or 1/0 for the split test; they cannot fail or allocate.
#pragma once

#include <cstdint>

namespace varnu {

struct BchContext;
struct GfField;

// Coefficients kept for an error locator: degree at most 32.
constexpr int BCH_SIGMA_SIZE = 33;

// Which products a context's locator kernels use. The results are the same either way.
enum class BchProducts {
    Fastest,  // carry-less when the processor has PCLMULQDQ, else the field's own
    Portable, // the field's own (tables up to m = 16, shift and add above)
};

// What the kernels read for one field, built with the context and read-only afterwards.
struct BchLocatorTables {
    int32_t carryless = 0; // 1: carry-less products (chosen and available)
    uint64_t mu = 0;       // floor(x^(2m) / poly), the Barrett constant
    // The map w -> (w mod poly)^2 mod poly on unreduced values of up to 48 bits is linear over
    // GF(2): square[k][b] is its value for w = b << 8k.
    uint32_t square[6][256] = {};
};

// Fills tables for field with the chosen products; never fails.
void bch_locator_tables_init(const GfField& field, BchProducts products, BchLocatorTables& tables);

// 1 / a in the field; 1 for a = 0 (the value gf_div(1, 0) gives).
uint32_t bch_gf_inverse(uint32_t a, const GfField& field);

// Berlekamp-Massey over S_1..S_2t (S[0..2t-1]) in the context's field; writes sigma_0..sigma_L
// (sigma_0 = 1) to sigma_out (room for BCH_SIGMA_SIZE values) and returns L. When L would exceed
// 32 it stops and returns that L (> 32; sigma_out then means nothing). t is 1..32.
int bch_berlekamp_massey(const int32_t* S, int t, const BchContext& ctx, uint32_t* sigma_out);

// Berlekamp-Massey as above, stopping once L > t, followed by normalisation: returns L. When
// L <= t, sigma_norm[0..L] holds sigma_i / sigma_L (sigma' of the Chase decoder), or the locator
// with sigma_0 = 1 when sigma_L is 0; when L > t sigma_norm means nothing.
int bch_locator_normalised(const int32_t* S, int t, const BchContext& ctx, uint32_t* sigma_norm);

// Split test for L >= 2: 1 when x^(2^m) = x modulo x^L + sigma_(L-1) x^(L-1) + ... + sigma_0
// (sigma_L is not read: the divisor is taken monic), i.e. when that polynomial has L distinct
// roots; else 0. L is 2..32.
int bch_locator_splits(const uint32_t* sigma, int L, const BchContext& ctx);

} // namespace varnu
