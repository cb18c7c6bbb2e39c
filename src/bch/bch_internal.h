// Small helpers shared by the BCH sources of this folder only.
#pragma once

#include <cstdint>

namespace varnu {

// True when the n bytes at p are all zero (a clean remainder register).
inline bool bch_all_zero(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

} // namespace varnu
