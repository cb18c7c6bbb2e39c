// Roots of an error locator by factoring instead of a search over the code positions: the
// locator's distinct linear factors are isolated by gcd(sigma, x^(2^m) - x) and split apart by
// the Berlekamp trace algorithm, so the cost depends on the degree and m, not on the length.
// Results: bch_locator_roots returns how many roots it found (>= 0); it cannot fail or allocate.
#pragma once

#include <cstdint>

namespace varnu {

struct BchContext;

// Positions k < T (T <= 2^m - 1) at which sigma (coefficients sigma_0..sigma_L, L = 1..32)
// vanishes at alpha^-(T-1-k): each distinct position once, in increasing order, at most L of
// them, stored in roots (room for L). Returns how many were found; roots outside the stored
// positions (in the shortened part of the code) are not counted. L outside 1..32 gives 0.
// The field and the products are the context's.
int bch_locator_roots(const uint32_t* sigma, int L, uint64_t T, const BchContext& ctx,
                      uint64_t* roots);

} // namespace varnu
