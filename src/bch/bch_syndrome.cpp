// Chase-trial decoding from given syndromes. A trial runs the inversion-free Berlekamp-Massey,
// rejects a degree above t, normalises the locator and, for L >= 2, runs the split test (m
// squarings modulo the locator) before its roots are found by factoring, so no trial makes a
// pass over the positions. Only an accepted pattern touches the codeword, for the remainder check;
// that check corrects the data straight into out, so a trial allocates nothing.
#include "bch/bch_syndrome.h"
#include "bch/bch_internal.h"

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_field.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"

#include <cassert>
#include <cstring>
#include <new>

namespace varnu {

namespace {

// The sizes follow the layout of the code.
bool layout_ok(uint64_t cw_size, uint64_t d, const BchPoly& code) {
    return d <= bch_data_bytes(code) && cw_size == d + bch_parity_bytes(code);
}

} // namespace

int bch_syndromes(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchContext& ctx,
                  int32_t* S_out) {
    if (!layout_ok(cw_size, d, *ctx.code)) return -1;
    uint8_t reg[BCH_GENERATOR_REGISTER_BYTES];
    bch_remainder(cw, d, cw + d, *ctx.codec, reg);
    if (bch_all_zero(reg, ctx.codec->parity_bytes)) return 1;
    bch_remainder_syndromes(reg, *ctx.code, *ctx.field, S_out);
    return 0;
}

int bch_chase_prepare(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchContext& ctx,
                      std::vector<int32_t>& S) {
    if (!layout_ok(cw_size, d, *ctx.code)) return -1;
    std::vector<int32_t> syn;
    try {
        std::vector<uint8_t> scratch(d > 0 ? d : 1);
        if (bch_decode_codeword_with(cw, cw_size, d, ctx, scratch.data(), nullptr) == 0) return 1;
        syn.resize(2 * static_cast<size_t>(ctx.code->t));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (bch_syndromes(cw, cw_size, d, ctx, syn.data()) != 0) return 1;
    S = std::move(syn);
    return 0;
}

void bch_bit_syndromes(uint64_t pos, uint64_t T, int t, const GfField& field, int32_t* out) {
    assert(pos < T && T <= field.n);
    const uint32_t n = field.n;
    const uint32_t D = static_cast<uint32_t>(T - 1 - pos);
    // j D mod n accumulated step by step: (j + 1) D = j D + D.
    const uint32_t step = D % n;
    uint32_t e = 0;
    for (int j = 1; j <= 2 * t; ++j) {
        e += step;
        if (e >= n) e -= n;
        out[j - 1] = static_cast<int32_t>(field.exp[e]);
    }
}

int bch_decode_with_flips(const int32_t* S, const uint8_t* cw, uint64_t cw_size, uint64_t d,
                          const BchContext& ctx, const uint64_t* flips, int nflips, uint8_t* out,
                          ChaseStats& stats) {
    chase_count(stats.trials);
    const BchPoly* code = ctx.code;
    const BchCodec& codec = *ctx.codec;
    if (!layout_ok(cw_size, d, *code)) return 0;
    const int t = code->t;
    uint32_t sigma[BCH_SIGMA_SIZE];
    const int L = bch_locator_normalised(S, t, ctx, sigma);
    if (L > t) return 0;
    if (L >= 2 && bch_locator_splits(sigma, L, ctx) == 0) return 0;
    chase_count(stats.split);

    const uint64_t T = 8 * d + static_cast<uint64_t>(code->parity_bits);
    uint64_t roots[BCH_SIGMA_SIZE];
    const int found = L == 0 ? 0 : bch_locator_roots(sigma, L, T, ctx, roots);
    if (found != L) return 0;
    for (int i = 0; i < nflips; ++i) {
        if (flips[i] >= T) return 0;
    }

    // The corrected word: data in out, parity in a register-sized buffer.
    const uint64_t data_bits = 8 * d;
    uint8_t parity[BCH_GENERATOR_REGISTER_BYTES];
    if (d > 0) std::memcpy(out, cw, d);
    std::memcpy(parity, cw + d, static_cast<size_t>(codec.parity_bytes));
    auto flip = [&](uint64_t k) {
        if (k < data_bits) {
            bch_flip_bit(out, k);
        } else {
            bch_flip_bit(parity, k - data_bits);
        }
    };
    for (int i = 0; i < nflips; ++i) flip(flips[i]);
    for (int i = 0; i < found; ++i) flip(roots[i]);
    if (!bch_is_codeword(out, d, parity, codec)) return 0;
    chase_count(stats.codewords);
    return 1;
}

} // namespace varnu
