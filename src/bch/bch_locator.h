// Error-locator kernels for the hot paths of the decoders: Berlekamp-Massey without field
// inversions (the locator comes out scaled by a non-zero constant, removed by normalising) and
// the split test x^(2^m) = x modulo the locator. Products are carry-less multiplications with a
// Barrett reduction when the processor has PCLMULQDQ, the field's own product otherwise; the
// values are exactly those of gf_mul.
#pragma once

#include <cstdint>

namespace varnu {

struct GfField;

// 1 / a in the field; 1 for a = 0 (the value gf_div(1, 0) gives).
uint32_t bch_gf_inverse(uint32_t a, const GfField& field);

// Berlekamp-Massey on S_1..S_2t (S[0..2t-1]) followed by normalisation: returns L, the degree
// bch_berlekamp_massey reports. When L <= t, sigma_norm[0..L] holds sigma_i * inv with
// inv = gf_div(1, sigma_L) (sigma' of the Chase decoder); when L > t (it may stop early then)
// sigma_norm means nothing. t is 1..32; sigma_norm has room for 33 values.
int bch_locator_normalised(const int32_t* S, int t, const GfField& field, uint32_t* sigma_norm);

// Split test for L >= 2: 1 when x^(2^m) = x modulo x^L + sigma_(L-1) x^(L-1) + ... + sigma_0
// (sigma_L is not read: the divisor is taken monic), i.e. when that polynomial has L distinct
// roots; else 0. L is 2..32.
int bch_locator_splits(const uint32_t* sigma, int L, const GfField& field);

// Chooses the products of the two kernels above: carry-less when enable is non-zero and the
// processor has PCLMULQDQ (the default), else the field's own. Returns the previous setting.
// The results are the same either way; tests use it to check the portable path.
int bch_locator_set_carryless(int enable);

} // namespace varnu
