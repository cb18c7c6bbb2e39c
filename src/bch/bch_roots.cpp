// Root finding by factoring over GF(2^m). With X_j = x^(2^j) mod f (m squarings of x modulo the
// monic locator f), g = gcd(f, X_m - x) is the product of f's distinct linear factors. For the
// basis elements beta = alpha^i, Tr(beta x) mod g = sum_j beta^(2^j) X_j takes only the values 0
// and 1 on the roots, so gcd(h, Tr(beta x) mod h) splits every factor h along one bit of the
// roots' trace vectors; after at most m rounds every factor is linear. A round costs about
// m * deg g products plus the gcds, so a locator of degree L costs O(m L^2), whatever the length.
#include "bch/bch_roots.h"

#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_field.h"

#include <algorithm>
#include <cassert>

// Last: the carry-less region covers everything below.
#include "bch/bch_clmul.h"

namespace varnu {

namespace {

constexpr int DEG_MAX = BCH_SIGMA_SIZE - 1;

// A polynomial of degree at most 2 * DEG_MAX, low coefficient first; deg = -1 for zero.
struct Poly {
    int deg = -1;
    uint32_t c[2 * DEG_MAX + 1] = {};
};

// Products and inverses in one field: the log tables up to m = 16 (through gf_mul); above, a
// carry-less product with a Barrett reduction (q = ((P >> m) mu) >> m, r = P + q poly, mu =
// x^2m / poly, the context's) when the context chose carry-less products, else gf_mul's shift
// and add.
struct RootArith {
    const GfField* field;
    bool carryless = false;
    uint64_t mu = 0;

    explicit RootArith(const BchContext& ctx)
        : field(ctx.field), carryless(ctx.field->bitwise != 0 && ctx.locator.carryless != 0),
          mu(ctx.locator.mu) {}

    uint32_t mul(uint32_t a, uint32_t b) const {
#if VARNU_BCH_CLMUL
        if (carryless) {
            return clmul_reduce(clmul(a, b), field->poly, mu, field->m, field->n);
        }
#endif
        return gf_mul(a, b, *field);
    }
    uint32_t inv(uint32_t a) const {
        const uint32_t n = field->n;
        return field->exp[(n - field->log[a]) % n];
    }
};

void poly_trim(Poly& p) {
    while (p.deg >= 0 && p.c[p.deg] == 0) --p.deg;
}

void poly_monic(Poly& p, const RootArith& a) {
    if (p.deg < 0 || p.c[p.deg] == 1) return;
    const uint32_t inv = a.inv(p.c[p.deg]);
    for (int i = 0; i <= p.deg; ++i) p.c[i] = a.mul(p.c[i], inv);
}

// p = p mod f for a monic f of degree >= 1; the quotient goes to q when q is not null.
void poly_mod(Poly& p, const Poly& f, const RootArith& a, Poly* q = nullptr) {
    if (q != nullptr) {
        q->deg = p.deg - f.deg;
        if (q->deg < 0) q->deg = -1;
        for (int i = 0; i <= q->deg; ++i) q->c[i] = 0;
    }
    for (int e = p.deg; e >= f.deg; --e) {
        const uint32_t lead = p.c[e];
        if (lead == 0) continue;
        if (q != nullptr) q->c[e - f.deg] = lead;
        p.c[e] = 0;
        for (int j = 0; j < f.deg; ++j) {
            if (f.c[j] != 0) p.c[e - f.deg + j] ^= a.mul(lead, f.c[j]);
        }
    }
    if (p.deg >= f.deg) p.deg = f.deg - 1;
    poly_trim(p);
}

// Monic gcd of two polynomials (either may be zero; gcd(0, 0) is zero).
Poly poly_gcd(Poly x, Poly y, const RootArith& a) {
    poly_trim(x);
    poly_trim(y);
    while (y.deg >= 0) {
        poly_monic(y, a);
        if (y.deg == 0) return y; // a constant: coprime
        poly_mod(x, y, a);
        std::swap(x, y);
    }
    poly_monic(x, a);
    return x;
}

// out = p^2 mod f (squares are linear in characteristic 2: coefficient i goes to 2i).
void poly_square_mod(const Poly& p, const Poly& f, const RootArith& a, Poly& out) {
    out.deg = p.deg < 0 ? -1 : 2 * p.deg;
    for (int i = 0; i <= out.deg; ++i) out.c[i] = 0;
    for (int i = 0; i <= p.deg; ++i) out.c[2 * i] = a.mul(p.c[i], p.c[i]);
    poly_mod(out, f, a);
}

// The distinct nonzero roots of the monic f (degree 1..32, f_0 != 0) into out; returns how many.
int field_roots(const Poly& f, const RootArith& a, uint32_t* out) {
    if (f.deg == 1) {
        out[0] = f.c[0];
        return 1;
    }
    const int m = a.field->m;
    const uint32_t n = a.field->n;
    // X[j] = x^(2^j) mod f, j = 0..m.
    Poly X[GF_MAX_M + 1];
    X[0].deg = 1;
    X[0].c[1] = 1;
    for (int j = 1; j <= m; ++j) poly_square_mod(X[j - 1], f, a, X[j]);
    Poly lin = X[m];
    if (lin.deg < 1) lin.deg = 1;
    lin.c[1] ^= 1; // x^(2^m) - x
    poly_trim(lin);
    const Poly g = poly_gcd(f, lin, a);
    if (g.deg < 1) return 0;
    if (g.deg == 1) {
        out[0] = g.c[0];
        return 1;
    }
    if (g.deg < f.deg) {
        for (int j = 0; j < m; ++j) poly_mod(X[j], g, a);
    }

    Poly factors[DEG_MAX];
    int nfactors = 1;
    factors[0] = g;
    int linear = 0;
    for (int i = 0; i < m && linear < nfactors; ++i) {
        // tr = Tr(alpha^i x) mod g = sum_j alpha^(i 2^j) X_j.
        Poly tr;
        tr.deg = g.deg - 1;
        uint32_t e = static_cast<uint32_t>(i) % n;
        for (int j = 0; j < m; ++j) {
            const uint32_t beta = a.field->exp[e];
            for (int k = 0; k <= X[j].deg; ++k) {
                if (X[j].c[k] != 0) tr.c[k] ^= a.mul(beta, X[j].c[k]);
            }
            e = static_cast<uint32_t>((uint64_t{e} * 2) % n);
        }
        poly_trim(tr);
        const int count = nfactors;
        for (int h = 0; h < count; ++h) {
            if (factors[h].deg < 2) continue;
            Poly r = tr;
            if (r.deg >= factors[h].deg) poly_mod(r, factors[h], a);
            const Poly d = poly_gcd(factors[h], r, a);
            if (d.deg < 1 || d.deg >= factors[h].deg) continue;
            Poly rest = factors[h];
            Poly q;
            poly_mod(rest, d, a, &q);
            factors[h] = d;
            factors[nfactors++] = q;
        }
        linear = 0;
        for (int h = 0; h < nfactors; ++h) linear += factors[h].deg == 1 ? 1 : 0;
    }
    int count = 0;
    for (int h = 0; h < nfactors; ++h) {
        if (factors[h].deg == 1) out[count++] = factors[h].c[0];
    }
    return count;
}

} // namespace

int bch_locator_roots(const uint32_t* sigma, int L, uint64_t T, const BchContext& ctx,
                      uint64_t* roots) {
    const GfField& field = *ctx.field;
    // The positions of a word of the code: T = 8 d + p bits, never past n = 2^m - 1.
    assert(T <= field.n);
    if (L <= 0 || L >= BCH_SIGMA_SIZE) return 0;
    Poly f;
    f.deg = L;
    for (int i = 0; i <= L; ++i) f.c[i] = sigma[i];
    poly_trim(f);
    if (f.deg < 0) {
        // The zero polynomial vanishes everywhere: the first positions, as a search finds them.
        const int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(L), T));
        for (int k = 0; k < count; ++k) roots[k] = static_cast<uint64_t>(k);
        return count;
    }
    // x itself is not the locator of any position.
    int shift = 0;
    while (shift < f.deg && f.c[shift] == 0) ++shift;
    if (shift > 0) {
        for (int i = shift; i <= f.deg; ++i) f.c[i - shift] = f.c[i];
        for (int i = f.deg - shift + 1; i <= f.deg; ++i) f.c[i] = 0;
        f.deg -= shift;
    }
    if (f.deg < 1) return 0;
    const RootArith a(ctx);
    poly_monic(f, a);

    uint32_t values[DEG_MAX];
    const int nvalues = field_roots(f, a, values);
    // Root alpha^-D is the locator of position T - 1 - D when D < T.
    const uint32_t n = field.n;
    int count = 0;
    for (int i = 0; i < nvalues; ++i) {
        const uint64_t D = (n - field.log[values[i]]) % n;
        if (D < T) roots[count++] = T - 1 - D;
    }
    std::sort(roots, roots + count);
    return count;
}

} // namespace varnu

#include "bch/bch_clmul_end.h"
