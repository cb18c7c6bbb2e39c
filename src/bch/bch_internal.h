// Small helpers shared by the BCH sources of this folder only.
// Results: each helper returns its value or bool; nothing can fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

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

// A value built once, on first use, and read-only afterwards; safe to call from any thread. A
// build that fails (returns null or throws std::bad_alloc) leaves the slot empty, so a later call
// tries again. Constant-initialised, so slots may be statics of any scope.
template <class T> class BchBuildOnce {
  public:
    // The value, built by build() (returning std::unique_ptr<T>) when there is none yet; null when
    // that build fails.
    template <class F> const T* get(F&& build) {
        if (const T* ready = ready_.load(std::memory_order_acquire)) return ready;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owned_) {
            try {
                owned_ = build();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            if (!owned_) return nullptr;
            ready_.store(owned_.get(), std::memory_order_release);
        }
        return owned_.get();
    }

  private:
    std::atomic<const T*> ready_{nullptr};
    std::mutex mutex_;
    std::unique_ptr<T> owned_;
};

} // namespace varnu
