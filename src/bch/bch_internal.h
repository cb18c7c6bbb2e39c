// Small helpers shared by the BCH sources of this folder only.
#pragma once

#include <cstdint>

#include "bch/bch_field.h"

namespace varnu {

// True when the n bytes at p are all zero (a clean remainder register).
inline bool bch_all_zero(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// True when a word with syndromes S_1..S_2t (S[0..2t-1]) becomes a codeword once the `count`
// positions (each below T) are inverted: its syndromes S_j + sum alpha^(j (T-1-k)) all vanish.
// This is the remainder test, since every generator is the product of the distinct minimal
// polynomials of alpha^1..alpha^2t; it costs 2t * count products instead of a pass over the word.
inline bool bch_flips_clear_syndromes(const int32_t* S, int t, const uint64_t* positions, int count,
                                      uint64_t T, const GfField& field) {
    const uint32_t n = field.n;
    uint32_t step[64];
    uint32_t e[64];
    for (int i = 0; i < count; ++i) {
        step[i] = static_cast<uint32_t>((T - 1 - positions[i]) % n);
        e[i] = 0;
    }
    for (int j = 0; j < 2 * t; ++j) {
        uint32_t s = static_cast<uint32_t>(S[j]);
        for (int i = 0; i < count; ++i) {
            e[i] += step[i];
            if (e[i] >= n) e[i] -= n;
            s ^= field.exp[e[i]];
        }
        if (s != 0) return false;
    }
    return true;
}

} // namespace varnu
