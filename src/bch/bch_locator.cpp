// Error-locator kernels: inversion-free Berlekamp-Massey and the split test, written once over
// an arithmetic policy. The carry-less policy multiplies without tables (a 43-bit product at
// m = 22, reduced by Barrett: q = ((P >> m) * mu) >> m, r = P + q * poly, mu = x^2m / poly), and
// sums of products are reduced once. The kernels are compiled with PCLMULQDQ enabled and the
// carry-less policy is only chosen when the processor reports the instruction.
#include "bch/bch_locator.h"

#include "bch/bch_decode.h"
#include "bch/bch_field.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNU_BCH_CLMUL 1
#include <immintrin.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul")
#endif
#endif

namespace varnu {

namespace {

// Products through the field's tables (or gf_mul_poly above m = 16); sums are already reduced.
struct TableArith {
    const GfField* field;
    uint64_t wide(uint32_t a, uint32_t b) const { return gf_mul(a, b, *field); }
    uint32_t reduce(uint64_t w) const { return static_cast<uint32_t>(w); }
    uint32_t mul(uint32_t a, uint32_t b) const { return gf_mul(a, b, *field); }
};

#if VARNU_BCH_CLMUL
inline uint64_t clmul(uint64_t a, uint64_t b) {
    const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

// Carry-less products, unreduced (degree <= 2m - 2) until reduce.
struct ClmulArith {
    uint64_t poly;
    uint64_t mu;
    uint64_t mask;
    int m;
    uint64_t wide(uint32_t a, uint32_t b) const { return clmul(a, b); }
    uint32_t reduce(uint64_t w) const {
        const uint64_t q = clmul(w >> m, mu) >> m;
        return static_cast<uint32_t>((w ^ clmul(q, poly)) & mask);
    }
    uint32_t mul(uint32_t a, uint32_t b) const { return reduce(clmul(a, b)); }
};

bool cpu_has_clmul() {
    static const int has = __builtin_cpu_supports("pclmul") ? 1 : 0;
    return has != 0;
}

// mu = floor(x^(2m) / poly) over GF(2), kept for the last m asked for.
ClmulArith clmul_arith(const GfField& field) {
    static int cached_m = 0;
    static uint64_t cached_mu = 0;
    const int m = field.m;
    if (cached_m != m) {
        uint64_t num = uint64_t{1} << (2 * m);
        uint64_t q = 0;
        for (int i = 2 * m; i >= m; --i) {
            if ((num >> i) & 1) {
                q |= uint64_t{1} << (i - m);
                num ^= uint64_t{field.poly} << (i - m);
            }
        }
        cached_mu = q;
        cached_m = m;
    }
    return ClmulArith{field.poly, cached_mu, (uint64_t{1} << m) - 1, m};
}
#endif

// Berlekamp-Massey as bch_berlekamp_massey, but cur <- b cur + delta x^shift prev in place of
// cur <- cur + (delta / b) x^shift prev: every locator is the exact one times a non-zero
// constant, so L and the normalised locator are the same. Stops once L > t.
template <class A> int ibm_run(const int32_t* S, int t, const A& a, uint32_t* cur) {
    uint32_t prev[BCH_SIGMA_SIZE] = {1};
    uint32_t saved[BCH_SIGMA_SIZE];
    std::memset(cur, 0, sizeof(uint32_t) * BCH_SIGMA_SIZE);
    cur[0] = 1;
    int cur_deg = 0, prev_deg = 0;
    int L = 0;
    uint32_t b = 1;
    int shift = 1;
    for (int r = 0; r < 2 * t; ++r) {
        // cur_0 is the scale factor here, not 1.
        uint64_t acc = a.wide(cur[0], static_cast<uint32_t>(S[r]));
        const int top = L < cur_deg ? L : cur_deg;
        for (int i = 1; i <= top; ++i) {
            if (cur[i] != 0) acc ^= a.wide(cur[i], static_cast<uint32_t>(S[r - i]));
        }
        const uint32_t delta = a.reduce(acc);
        if (delta == 0) {
            ++shift;
            continue;
        }
        const bool grow = 2 * L <= r;
        int saved_deg = cur_deg;
        if (grow) std::memcpy(saved, cur, sizeof(uint32_t) * (cur_deg + 1));
        int new_deg = prev_deg + shift;
        if (new_deg > BCH_SIGMA_SIZE - 1) new_deg = BCH_SIGMA_SIZE - 1;
        if (new_deg < cur_deg) new_deg = cur_deg;
        for (int i = 0; i <= new_deg; ++i) {
            uint64_t w = 0;
            if (i <= cur_deg && cur[i] != 0) w = b == 1 ? cur[i] : a.wide(b, cur[i]);
            const int j = i - shift;
            if (j >= 0 && j <= prev_deg && prev[j] != 0) w ^= a.wide(delta, prev[j]);
            cur[i] = a.reduce(w);
        }
        cur_deg = new_deg;
        while (cur_deg > 0 && cur[cur_deg] == 0) --cur_deg;
        if (grow) {
            L = r + 1 - L;
            std::memcpy(prev, saved, sizeof(uint32_t) * (saved_deg + 1));
            for (int i = saved_deg + 1; i <= prev_deg; ++i) prev[i] = 0;
            prev_deg = saved_deg;
            b = delta;
            shift = 1;
            if (L > t) return L;
        } else {
            ++shift;
        }
    }
    for (int i = cur_deg + 1; i <= L; ++i) cur[i] = 0;
    return L;
}

template <class A>
int normalised_run(const int32_t* S, int t, const GfField& field, const A& a, uint32_t* sigma) {
    const int L = ibm_run(S, t, a, sigma);
    if (L > t) return L;
    if (sigma[L] == 0) {
        // Degenerate locator: the exact one is left unscaled (gf_div(1, 0) = 1).
        return bch_berlekamp_massey(S, t, field.poly, field.m, sigma);
    }
    const uint32_t inv = bch_gf_inverse(sigma[L], field);
    for (int i = 0; i <= L; ++i) sigma[i] = sigma[i] == 0 ? 0 : a.mul(sigma[i], inv);
    return L;
}

// P = x; m times P = P^2 mod (x^L + sigma_(L-1) x^(L-1) + ... + sigma_0); then P + x must be 0.
template <class A> int splits_run(const uint32_t* sigma, int L, int m, const A& a) {
    uint32_t P[BCH_SIGMA_SIZE] = {0, 1};
    uint64_t Q[2 * BCH_SIGMA_SIZE];
    for (int it = 0; it < m; ++it) {
        for (int i = 0; i < L; ++i) {
            Q[2 * i] = P[i] == 0 ? 0 : a.wide(P[i], P[i]);
            if (2 * i + 1 < 2 * L - 1) Q[2 * i + 1] = 0;
        }
        for (int e = 2 * L - 2; e >= L; --e) {
            const uint32_t c = a.reduce(Q[e]);
            if (c == 0) continue;
            uint64_t* row = Q + (e - L);
            for (int j = 0; j < L; ++j) {
                if (sigma[j] != 0) row[j] ^= a.wide(c, sigma[j]);
            }
        }
        for (int i = 0; i < L; ++i) P[i] = a.reduce(Q[i]);
    }
    P[1] ^= 1;
    for (int i = 0; i < L; ++i) {
        if (P[i] != 0) return 0;
    }
    return 1;
}

} // namespace

uint32_t bch_gf_inverse(uint32_t a, const GfField& field) {
    if (a == 0) return 1;
    // Extended Euclid over GF(2)[x]: keeps g1 * a = u and g2 * a = v modulo poly.
    uint32_t u = a, v = field.poly, g1 = 1, g2 = 0;
    while (u != 1) {
        int j = (31 - __builtin_clz(u)) - (31 - __builtin_clz(v));
        if (j < 0) {
            const uint32_t tu = u, tg = g1;
            u = v;
            v = tu;
            g1 = g2;
            g2 = tg;
            j = -j;
        }
        u ^= v << j;
        g1 ^= g2 << j;
    }
    return g1;
}

int bch_locator_normalised(const int32_t* S, int t, const GfField& field, uint32_t* sigma_norm) {
#if VARNU_BCH_CLMUL
    if (cpu_has_clmul()) return normalised_run(S, t, field, clmul_arith(field), sigma_norm);
#endif
    return normalised_run(S, t, field, TableArith{&field}, sigma_norm);
}

int bch_locator_splits(const uint32_t* sigma, int L, const GfField& field) {
#if VARNU_BCH_CLMUL
    if (cpu_has_clmul()) return splits_run(sigma, L, field.m, clmul_arith(field));
#endif
    return splits_run(sigma, L, field.m, TableArith{&field});
}

} // namespace varnu

#if VARNU_BCH_CLMUL
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
