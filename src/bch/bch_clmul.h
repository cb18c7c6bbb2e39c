// Carry-less multiplication for the GF(2^m) kernels of this folder (locator and root finding).
// Include it after every other header of a source file: on x86-64 with GCC or Clang it defines
// VARNU_BCH_CLMUL and compiles every function that follows with PCLMULQDQ enabled, so the
// helpers below inline into the kernels; bch_clmul_end.h at the end of the file turns that off.
// A kernel takes the carry-less path only when the context chose it (the processor reports the
// instruction). Deliberately without an include guard: each file opens and closes its own region.
// Results: the helpers return their product; nothing can fail.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNU_BCH_CLMUL 1
#include <cstdint>
#include <immintrin.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul")
#endif

namespace varnu {

// The carry-less product of a and b (degree below 64).
inline uint64_t clmul(uint64_t a, uint64_t b) {
    const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

// w (degree at most 2m - 2) reduced modulo poly by Barrett: q = ((w >> m) mu) >> m, r = w + q poly,
// mu = x^2m / poly; mask is 2^m - 1.
inline uint32_t clmul_reduce(uint64_t w, uint64_t poly, uint64_t mu, int m, uint64_t mask) {
    const uint64_t q = clmul(w >> m, mu) >> m;
    return static_cast<uint32_t>((w ^ clmul(q, poly)) & mask);
}

} // namespace varnu
#endif
