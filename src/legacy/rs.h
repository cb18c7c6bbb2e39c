// Reed-Solomon decoding over GF(256) (x^8 + x^4 + x^3 + x^2 + 1, alpha = 2) for the outer layer
// of legacy entries: blocks of up to 255 - nsym data bytes followed by nsym parity bytes, the
// shortening zeros sitting between data and parity. Berlekamp-Massey finds the locator, a Chien
// search with Forney's formula corrects up to nsym / 2 byte errors, and the result is accepted
// only when no correction lands in the zero gap and the corrected frame has zero syndromes.
// Results: the decoders return 0 or -1; the size helpers a size, or -1 for a level or nsym the code
// does not have; field operations their value. Nothing prints.
#pragma once

#include <cstdint>

namespace varnu {

constexpr unsigned RS_GF_POLY = 0x11d;
constexpr int RS_FRAME_SIZE = 255; // symbols of a full block (data, zero gap, parity)
constexpr int RS_MAX_NSYM = 32;

// The exp and log tables are constant data, made at compile time: there is nothing to build, and
// this does nothing (kept for callers that prepare the field first).
void rs_tables_init();
// alpha^(i mod 255).
uint8_t rs_exp(unsigned i);
// The discrete log of x (0..254) for x != 0; 0 for x == 0 (never meaningful).
uint8_t rs_log(uint8_t x);
// Field product and quotient; 0 when either operand is 0 (also a / 0).
uint8_t rs_mul(uint8_t a, uint8_t b);
uint8_t rs_div(uint8_t a, uint8_t b);
// Horner evaluation at x of the polynomial sum coefficients[i] x^i (lowest degree first);
// 0 for count <= 0.
uint8_t rs_poly_eval(const uint8_t* coefficients, int count, uint8_t x);

// Parity symbols of a legacy RS level: 0 -> 0, 1..4 -> 8, 16, 24, 32; -1 for any other level.
int rs_nsym_for_level(int level);
// Data bytes per block, 255 - nsym, for an even nsym in 0..32; -1 otherwise.
int rs_data_bytes(int nsym);
// Bytes of an L-byte string under nsym parity symbols per block: L for nsym 0, otherwise
// L + nsym * ceil(L / (255 - nsym)); 0 when L is 0, nsym is invalid or the size passes 2^64 - 1.
uint64_t rs_encoded_size(uint64_t length, int nsym);

// Decodes one block of d data bytes followed by nsym parity bytes (block_size = d + nsym,
// d <= 255 - nsym). 0: out holds the d corrected data bytes and *corrected (when not null) the
// bytes changed; -1: invalid parameters or an uncorrectable block (out unspecified).
[[nodiscard]] int rs_decode_block(const uint8_t* block, uint64_t block_size, uint64_t d, int nsym,
                                  uint8_t* out, int* corrected);
// Decodes an L-byte string stored as ceil(L / k) blocks (size must be rs_encoded_size(L, nsym)).
// 0: out holds the L bytes, *corrected_total (when not null) the bytes changed in all blocks;
// -1 at the first block that fails, or for a size that does not match (out unspecified).
[[nodiscard]] int rs_decode_blob(const uint8_t* stored, uint64_t size, uint64_t length, int nsym,
                                 uint8_t* out, int* corrected_total);

} // namespace varnu
