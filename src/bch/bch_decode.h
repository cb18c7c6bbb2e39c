// Standard BCH decoding: remainder, syndromes S_1..S_2t from the p-bit remainder, Berlekamp-
// Massey, the locator's roots among the stored (shortened) positions, correction, and a final
// remainder check. Bit position k of a codeword is bit 7 - k % 8 of byte k / 8 (data bytes,
// then parity, most significant bit first), the coefficient of x^(T-1-k), T = 8 d + p.
// Results: decoders return 0 (corrected; out holds the data) or -1 (not correctable, a size
// mismatch, or memory running out), as each says; bit helpers their value. Nothing prints.
#pragma once

#include <atomic>
#include <cstdint>

#include "bch/bch_locator.h"

namespace varnu {

struct BchPoly;
struct BchContext;
struct GfField;

// Inverts bit position k of buffer (no range check: k must lie inside the buffer).
void bch_flip_bit(uint8_t* buffer, uint64_t k);

// The nbits bits of `bits` (most significant bit first = highest degree) evaluated at x by
// Horner's rule with gf_mul_poly.
uint32_t bch_eval_bits(const uint8_t* bits, uint32_t nbits, uint32_t x, uint32_t poly, int m);

// Syndrome rule: from the remainder register R (np bytes, bch_remainder) of a received word,
// S_out[i-1] = R(alpha^i) * alpha^(-i p) = c(alpha^i) for i = 1..2t. field is the code's field.
void bch_remainder_syndromes(const uint8_t* remainder, const BchPoly& code, const GfField& field,
                             int32_t* S_out);

// Decodes one received codeword (cw_size bytes, d data bytes) correcting up to t bits. On 0 out
// holds the d corrected data bytes and *corrected (when not null) the bits flipped. -1 when
// cw_size != d + np, d > k, code is null or not catalogued, memory runs out, or the word is not
// correctable.
// cw is not modified.
[[nodiscard]] int bch_decode_codeword(const uint8_t* cw, uint64_t cw_size, uint64_t d,
                                      const BchPoly* code, uint8_t* out, int* corrected);

// Same with the context of the code at hand; allocates nothing. out may be written also when -1
// is returned.
[[nodiscard]] int bch_decode_codeword_with(const uint8_t* cw, uint64_t cw_size, uint64_t d,
                                           const BchContext& ctx, uint8_t* out, int* corrected);

// Decodes a stored blob (size bytes) of L blob bytes into out (room for L bytes). On 0
// *corrected_total (when not null) is the bits corrected in all codewords. -1 when size !=
// bch_encoded_size(L), code is null, memory runs out or a codeword fails (out then holds the
// codewords decoded before it). *corrected_total is 0 on failure. When progress is given, size is
// added to it in all, in pieces as the codewords are decoded, whatever the result.
[[nodiscard]] int bch_decode_blob(const uint8_t* stored, uint64_t size, uint64_t L,
                                  const BchPoly* code, uint8_t* out, uint64_t* corrected_total,
                                  std::atomic<uint64_t>* progress = nullptr);

} // namespace varnu
