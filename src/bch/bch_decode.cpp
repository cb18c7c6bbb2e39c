// Standard BCH decoding of codewords and blobs. Syndromes come from the p-bit remainder, so a
// clean word costs only the table-driven remainder. A locator of degree L >= 2 must split into
// L distinct roots (x^(2^m) = x modulo it), which rejects most words beyond t early; its roots
// are then found by factoring (bch_locator_roots), so no step visits the codeword's positions
// and a damaged word costs about as much at m = 22 as at m = 7.
#include "bch/bch_decode.h"
#include "bch/bch_internal.h"

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_gpu.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"

#include <cassert>
#include <cstring>

namespace varnu {

namespace {

// A locator that cannot have L roots among the stored positions: a vanishing top coefficient
// (true degree below L) or, for L >= 2, no split into L distinct roots.
bool locator_hopeless(const uint32_t* sigma, int L, const BchContext& ctx) {
    if (sigma[L] == 0) return true;
    if (L < 2) return false;
    const GfField& field = *ctx.field;
    uint32_t norm[BCH_SIGMA_SIZE];
    const uint32_t inv = bch_gf_inverse(sigma[L], field);
    for (int i = 0; i <= L; ++i) norm[i] = gf_mul(sigma[i], inv, field);
    return bch_locator_splits(norm, L, ctx) == 0;
}

} // namespace

void bch_flip_bit(uint8_t* buffer, uint64_t k) {
    buffer[k / 8] ^= static_cast<uint8_t>(0x80u >> (k % 8));
}

uint32_t bch_eval_bits(const uint8_t* bits, uint32_t nbits, uint32_t x, uint32_t poly, int m) {
    uint32_t acc = 0;
    for (uint32_t i = 0; i < nbits; ++i) {
        const uint32_t bit = (bits[i / 8] >> (7 - i % 8)) & 1u;
        acc = gf_mul_poly(acc, x, poly, m) ^ bit;
    }
    return acc;
}

void bch_remainder_syndromes(const uint8_t* remainder, const BchPoly& code, const GfField& field,
                             int32_t* S_out) {
    assert(field.m == code.m && code.t >= 1 && code.t <= 32);
    const uint32_t n = field.n;
    const uint32_t p = code.parity_bits;
    for (int i = 1; i <= 2 * code.t; ++i) {
        const uint32_t e = bch_eval_bits(remainder, p, field.exp[i % n], field.poly, field.m);
        const uint64_t ip = (uint64_t{static_cast<uint32_t>(i)} * p) % n;
        const uint32_t f = ip == 0 ? 1 : field.exp[n - ip]; // alpha^(-i p)
        S_out[i - 1] = static_cast<int32_t>(gf_mul(e, f, field));
    }
}

namespace {

// Decoding of a word whose remainder reg is not all zero (sizes already checked).
int decode_damaged(const uint8_t* cw, uint64_t d, const uint8_t* reg, const BchContext& ctx,
                   uint8_t* out, int* corrected) {
    const BchPoly& code = *ctx.code;
    const GfField& field = *ctx.field;
    // The word is one of the code's: at most k data bytes, so T = 8 d + p stays within n.
    assert(field.m == code.m && d <= bch_data_bytes(code));
    int32_t S[2 * 32];
    bch_remainder_syndromes(reg, code, field, S);
    uint32_t sigma[BCH_SIGMA_SIZE];
    const int L = bch_berlekamp_massey(S, code.t, ctx, sigma);
    if (L <= 0 || L > code.t) return -1;
    if (locator_hopeless(sigma, L, ctx)) return -1;

    const uint64_t T = 8 * d + code.parity_bits;
    uint64_t roots[BCH_SIGMA_SIZE];
    if (bch_locator_roots(sigma, L, T, ctx, roots) < L) return -1;
    if (!bch_flips_clear_syndromes(S, code.t, roots, L, T, field)) return -1;
    if (corrected != nullptr) *corrected = L;

    // Only the data bytes are handed out: errors in the parity need no correcting.
    if (d > 0) std::memmove(out, cw, d);
    for (int i = 0; i < L; ++i) {
        if (roots[i] < 8 * d) bch_flip_bit(out, roots[i]);
    }
    return 0;
}

} // namespace

int bch_decode_codeword_with(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchContext& ctx,
                             uint8_t* out, int* corrected) {
    const BchCodec& codec = *ctx.codec;
    const GfField& field = *ctx.field;
    const BchPoly& code = *ctx.code;
    const uint64_t np = static_cast<uint64_t>(codec.parity_bytes);
    if (field.m != code.m || d > bch_data_bytes(code) || cw_size != d + np) return -1;

    uint8_t reg[BCH_GENERATOR_REGISTER_BYTES];
    bch_remainder(cw, d, cw + d, codec, reg);
    if (bch_all_zero(reg, static_cast<int>(np))) {
        if (d > 0) std::memmove(out, cw, d);
        if (corrected != nullptr) *corrected = 0;
        return 0;
    }
    return decode_damaged(cw, d, reg, ctx, out, corrected);
}

int bch_decode_codeword(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                        uint8_t* out, int* corrected) {
    if (code == nullptr || d > bch_data_bytes(*code)) return -1;
    if (cw_size != d + bch_parity_bytes(*code)) return -1;
    const BchCodec* codec = bch_codec_get(*code);
    if (!codec) return -1;
    // A clean word needs no field: its data bytes are the result.
    uint8_t reg[BCH_GENERATOR_REGISTER_BYTES];
    bch_remainder(cw, d, cw + d, *codec, reg);
    if (bch_all_zero(reg, codec->parity_bytes)) {
        if (d > 0) std::memmove(out, cw, d);
        if (corrected != nullptr) *corrected = 0;
        return 0;
    }
    const BchContext* ctx = bch_context_get(*code);
    if (ctx == nullptr) return -1;
    return decode_damaged(cw, d, reg, *ctx, out, corrected);
}

namespace {

// The stored bytes of one blob decode as a progress counter sees them: added a piece at a time
// (not per codeword, which would have every worker write one shared line), and the rest of the
// blob when the decode ends, however it ends.
class BlobProgress {
  public:
    BlobProgress(std::atomic<uint64_t>* counter, uint64_t size) : counter_(counter), size_(size) {}
    ~BlobProgress() {
        if (counter_ && size_ > added_)
            counter_->fetch_add(size_ - added_, std::memory_order_relaxed);
    }
    BlobProgress(const BlobProgress&) = delete;
    BlobProgress& operator=(const BlobProgress&) = delete;
    // The decode has walked pos bytes of the blob.
    void at(uint64_t pos) {
        if (!counter_ || pos < added_ + PIECE || pos > size_) return;
        counter_->fetch_add(pos - added_, std::memory_order_relaxed);
        added_ = pos;
    }

  private:
    static constexpr uint64_t PIECE = uint64_t{1} << 18;
    std::atomic<uint64_t>* counter_;
    uint64_t size_;
    uint64_t added_ = 0;
};

} // namespace

int bch_decode_blob(const uint8_t* stored, uint64_t size, uint64_t L, const BchPoly* code,
                    uint8_t* out, uint64_t* corrected_total, std::atomic<uint64_t>* progress) {
    BlobProgress counted(progress, size);
    if (corrected_total != nullptr) *corrected_total = 0;
    if (code == nullptr) return -1;
    const uint64_t np = bch_parity_bytes(*code);
    if (L == 0) {
        if (size != np) return -1;
        int count = 0;
        if (bch_decode_codeword(stored, size, 0, code, out, &count) != 0) return -1;
        if (corrected_total != nullptr) *corrected_total = static_cast<uint64_t>(count);
        return 0;
    }
    const uint64_t expected = bch_encoded_size(L, *code);
    if (expected == 0 || size != expected) return -1;
    if (gpu_bch_wanted(L, *code)) {
        uint64_t total = 0;
        if (gpu_bch_decode(stored, size, L, *code, out, &total) == 0) {
            if (corrected_total != nullptr) *corrected_total = total;
            return 0;
        }
    }
    const BchCodec* codec = bch_codec_get(*code);
    if (!codec) return -1;

    // The context (and its field) is fetched for the first codeword that is not clean: a clean
    // blob needs none.
    const BchContext* ctx = nullptr;
    const uint64_t k = bch_data_bytes(*code);
    uint64_t pos = 0, done = 0, sum = 0;
    while (done < L) {
        const uint64_t d = L - done < k ? L - done : k;
        const uint8_t* cw = stored + pos;
        int count = 0;
        uint8_t reg[BCH_GENERATOR_REGISTER_BYTES];
        bch_remainder(cw, d, cw + d, *codec, reg);
        if (bch_all_zero(reg, codec->parity_bytes)) {
            std::memmove(out + done, cw, d);
        } else {
            if (ctx == nullptr) ctx = bch_context_get(*code);
            if (ctx == nullptr) return -1;
            if (decode_damaged(cw, d, reg, *ctx, out + done, &count) != 0) return -1;
        }
        sum += static_cast<uint64_t>(count);
        done += d;
        pos += d + np;
        counted.at(pos);
    }
    assert(pos == size);
    if (corrected_total != nullptr) *corrected_total = sum;
    return 0;
}

} // namespace varnu
