// Error-locator kernels: the one Berlekamp-Massey (inversion-free) and the split test, written once
// over an arithmetic policy. The carry-less policy multiplies without tables (a 43-bit product at
// m = 22, reduced by Barrett: q = ((P >> m) * mu) >> m, r = P + q * poly, mu = x^2m / poly), and
// sums of products are reduced once. The kernels are compiled with PCLMULQDQ enabled and the
// carry-less policy is only chosen when the processor reports the instruction.
#include "bch/bch_locator.h"

#include "bch/bch_context.h"
#include "bch/bch_field.h"

#include <cassert>
#include <cstring>
#include <utility>

// Last: the carry-less region covers everything below.
#include "bch/bch_clmul.h"

namespace varnu {

namespace {

// Products through the field's tables (or gf_mul_poly above m = 16); sums are already reduced.
struct TableArith {
    const GfField* field;
    uint64_t wide(uint32_t a, uint32_t b) const { return gf_mul(a, b, *field); }
    uint32_t reduce(uint64_t w) const { return static_cast<uint32_t>(w); }
    uint32_t mul(uint32_t a, uint32_t b) const { return gf_mul(a, b, *field); }
    // next[j] = sum over i with 2i >= L of s[i] * rows[2i][j], plus s[i] at j = 2i < L.
    void combine(const uint32_t* s, const uint64_t (*rows)[BCH_SIGMA_SIZE + 1], int L,
                 uint64_t* next) const {
        for (int j = 0; j < L; ++j) next[j] = 0;
        for (int i = 0; i < L; ++i) {
            if (2 * i < L) {
                next[2 * i] ^= s[i];
                continue;
            }
            for (int j = 0; j < L; ++j)
                next[j] ^= gf_mul(s[i], static_cast<uint32_t>(rows[2 * i][j]), *field);
        }
    }
};

#if VARNU_BCH_CLMUL
// Carry-less products, unreduced (degree <= 2m - 2) until reduce.
struct ClmulArith {
    uint64_t poly;
    uint64_t mu;
    uint64_t mask;
    int m;
    uint64_t wide(uint32_t a, uint32_t b) const { return clmul(a, b); }
    uint32_t reduce(uint64_t w) const { return clmul_reduce(w, poly, mu, m, mask); }
    uint32_t mul(uint32_t a, uint32_t b) const { return reduce(clmul(a, b)); }
    // As TableArith::combine, unreduced, two products per instruction pair, the sums held in
    // registers; rows and next have room for an even number of entries (rows[e][L] = 0).
    void combine(const uint32_t* s, const uint64_t (*rows)[BCH_SIGMA_SIZE + 1], int L,
                 uint64_t* next) const {
        const int first = (L + 1) / 2; // first i with 2i >= L
        __m128i sv[BCH_SIGMA_SIZE];
        for (int i = first; i < L; ++i) sv[i] = _mm_cvtsi64_si128(static_cast<long long>(s[i]));
        for (int j = 0; j < L; j += 2) {
            __m128i acc = _mm_setzero_si128();
            for (int i = first; i < L; ++i) {
                const __m128i r =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * i] + j));
                const __m128i lo = _mm_clmulepi64_si128(sv[i], r, 0x00);
                const __m128i hi = _mm_clmulepi64_si128(sv[i], r, 0x10);
                acc = _mm_xor_si128(acc, _mm_unpacklo_epi64(lo, hi));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(next + j), acc);
        }
        for (int i = 0; i < first; ++i) next[2 * i] ^= s[i];
    }
};

bool cpu_has_clmul() {
    return __builtin_cpu_supports("pclmul") != 0;
}

ClmulArith clmul_arith(const GfField& field, const BchLocatorTables& tables) {
    return ClmulArith{field.poly, tables.mu, (uint64_t{1} << field.m) - 1, field.m};
}
#endif

// Berlekamp-Massey with cur <- b cur + delta x^shift prev in place of the textbook
// cur <- cur + (delta / b) x^shift prev: every locator is the exact one times a non-zero
// constant (cur_0, never 0), so L is the same and the exact locator is cur / cur_0. Stops once
// L > limit (limit <= 32); the locator is written to sigma_out unscaled.
template <class A>
int ibm_run(const int32_t* S, int t, int limit, const A& a, uint32_t* sigma_out) {
    // Three buffers rotate: cur, prev and the next cur; only [0, degree] of each is read.
    uint32_t buf[3][BCH_SIGMA_SIZE];
    uint32_t* cur = buf[0];
    uint32_t* prev = buf[1];
    uint32_t* spare = buf[2];
    cur[0] = 1;
    prev[0] = 1;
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
        int new_deg = prev_deg + shift;
        if (new_deg > BCH_SIGMA_SIZE - 1) new_deg = BCH_SIGMA_SIZE - 1;
        if (new_deg < cur_deg) new_deg = cur_deg;
        for (int i = 0; i <= new_deg; ++i) {
            uint64_t w = 0;
            if (i <= cur_deg && cur[i] != 0) w = b == 1 ? cur[i] : a.wide(b, cur[i]);
            const int j = i - shift;
            if (j >= 0 && j <= prev_deg && prev[j] != 0) w ^= a.wide(delta, prev[j]);
            spare[i] = a.reduce(w);
        }
        while (new_deg > 0 && spare[new_deg] == 0) --new_deg;
        uint32_t* const old_cur = cur;
        cur = spare;
        if (2 * L <= r) {
            L = r + 1 - L;
            spare = prev;
            prev = old_cur;
            prev_deg = cur_deg;
            b = delta;
            shift = 1;
        } else {
            spare = old_cur;
            ++shift;
        }
        cur_deg = new_deg;
        if (L > limit) return L;
    }
    for (int i = 0; i <= L; ++i) sigma_out[i] = i <= cur_deg ? cur[i] : 0;
    return L;
}

// The locator divided by scale (non-zero).
template <class A>
void scale_run(uint32_t* sigma, int L, uint32_t scale, const GfField& field, const A& a) {
    if (scale == 1) return;
    const uint32_t inv = bch_gf_inverse(scale, field);
    for (int i = 0; i <= L; ++i) sigma[i] = sigma[i] == 0 ? 0 : a.mul(sigma[i], inv);
}

template <class A>
int exact_run(const int32_t* S, int t, const GfField& field, const A& a, uint32_t* sigma) {
    const int L = ibm_run(S, t, BCH_SIGMA_SIZE - 1, a, sigma);
    if (L > BCH_SIGMA_SIZE - 1) return L;
    scale_run(sigma, L, sigma[0], field, a);
    return L;
}

template <class A>
int normalised_run(const int32_t* S, int t, const GfField& field, const A& a, uint32_t* sigma) {
    const int L = ibm_run(S, t, t, a, sigma);
    if (L > t) return L;
    // A degenerate locator (sigma_L = 0) is left as the exact one, sigma_0 = 1.
    scale_run(sigma, L, sigma[L] != 0 ? sigma[L] : sigma[0], field, a);
    return L;
}

inline uint32_t square_reduced(const uint32_t (*sq)[256], uint64_t w) {
    return sq[0][w & 0xff] ^ sq[1][(w >> 8) & 0xff] ^ sq[2][(w >> 16) & 0xff] ^
           sq[3][(w >> 24) & 0xff] ^ sq[4][(w >> 32) & 0xff] ^ sq[5][(w >> 40) & 0xff];
}

// P = x; m times P = P^2 mod D, D = x^L + sigma_(L-1) x^(L-1) + ... + sigma_0; then P + x must be
// 0. With P = sum P_i x^i, P^2 = sum P_i^2 x^(2i), so P^2 mod D = sum P_i^2 (x^(2i) mod D): the
// rows x^e mod D (e = L .. 2L-2) are made once, and each squaring costs L table squarings and
// about L^2 / 2 products, all independent; P is kept unreduced between squarings.
// N > 0 fixes L = N at compile time (the loops unroll); N = 0 takes L as given.
template <int N, class A>
int splits_run(const uint32_t* sigma, int L_given, const uint32_t (*sq)[256], int m, const A& a) {
    const int L = N > 0 ? N : L_given;
    uint64_t rows[2 * BCH_SIGMA_SIZE][BCH_SIGMA_SIZE + 1];
    for (int j = 0; j < L; ++j) rows[L][j] = sigma[j];
    rows[L][L] = 0;
    for (int e = L; e < 2 * L - 2; ++e) {
        const uint32_t c = static_cast<uint32_t>(rows[e][L - 1]);
        for (int j = L - 1; j >= 0; --j) {
            uint64_t w = j > 0 ? rows[e][j - 1] : 0;
            if (c != 0 && sigma[j] != 0) w ^= a.wide(c, sigma[j]);
            rows[e + 1][j] = a.reduce(w);
        }
        rows[e + 1][L] = 0;
    }
    uint64_t P[BCH_SIGMA_SIZE + 1] = {0, 1};
    uint32_t sq_p[BCH_SIGMA_SIZE];
    for (int it = 0; it < m; ++it) {
        for (int i = 0; i < L; ++i) sq_p[i] = square_reduced(sq, P[i]);
        a.combine(sq_p, rows, L, P);
    }
    if (a.reduce(P[1]) != 1) return 0;
    for (int i = 0; i < L; ++i) {
        if (i != 1 && a.reduce(P[i]) != 0) return 0;
    }
    return 1;
}

// splits_run with L fixed at compile time for L = 2..8, the degrees that come most often.
template <class A, int... N>
int splits_dispatch(const uint32_t* sigma, int L, const uint32_t (*sq)[256], int m, const A& a,
                    std::integer_sequence<int, N...>) {
    int result = 0;
    const bool fixed =
        ((L == N + 2 && (result = splits_run<N + 2>(sigma, L, sq, m, a), true)) || ...);
    return fixed ? result : splits_run<0>(sigma, L, sq, m, a);
}

// Calls run with the products the context chose: carry-less multiplication, or the tables.
template <class Run> int with_products(const BchContext& ctx, Run&& run) {
    const GfField& field = *ctx.field;
#if VARNU_BCH_CLMUL
    if (ctx.locator.carryless) return run(clmul_arith(field, ctx.locator));
#endif
    return run(TableArith{&field});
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

void bch_locator_tables_init(const GfField& field, BchProducts products, BchLocatorTables& tables) {
    const int m = field.m;
    tables.carryless = 0;
#if VARNU_BCH_CLMUL
    tables.carryless = products == BchProducts::Fastest && cpu_has_clmul() ? 1 : 0;
#else
    (void)products;
#endif
    // mu = floor(x^(2m) / poly) over GF(2).
    uint64_t num = uint64_t{1} << (2 * m);
    uint64_t q = 0;
    for (int i = 2 * m; i >= m; --i) {
        if ((num >> i) & 1) {
            q |= uint64_t{1} << (i - m);
            num ^= uint64_t{field.poly} << (i - m);
        }
    }
    tables.mu = q;
    for (int k = 0; k < 6; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint64_t w = uint64_t{b} << (8 * k);
            for (int i = 47; i >= m; --i) {
                if ((w >> i) & 1) w ^= uint64_t{field.poly} << (i - m);
            }
            const uint32_t r = static_cast<uint32_t>(w);
            tables.square[k][b] = gf_mul_poly(r, r, field.poly, m);
        }
    }
}

int bch_berlekamp_massey(const int32_t* S, int t, const BchContext& ctx, uint32_t* sigma_out) {
    return with_products(ctx,
                         [&](const auto& a) { return exact_run(S, t, *ctx.field, a, sigma_out); });
}

int bch_locator_normalised(const int32_t* S, int t, const BchContext& ctx, uint32_t* sigma_norm) {
    return with_products(
        ctx, [&](const auto& a) { return normalised_run(S, t, *ctx.field, a, sigma_norm); });
}

int bch_locator_splits(const uint32_t* sigma, int L, const BchContext& ctx) {
    assert(L >= 2 && L < BCH_SIGMA_SIZE);
    return with_products(ctx, [&](const auto& a) {
        return splits_dispatch(sigma, L, ctx.locator.square, ctx.field->m, a,
                               std::make_integer_sequence<int, 7>{});
    });
}

} // namespace varnu

#include "bch/bch_clmul_end.h"
