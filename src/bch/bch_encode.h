// BCH codeword layout, size arithmetic and the parity shift register. A blob is cut into
// chunks of k data bytes, each followed by its parity r(x) = x^p d(x) mod g(x), most
// significant bit first. The register runs over 64-bit words, eight bytes per step through
// eight 256-entry tables (slicing), and equals the bit-serial rule bit for bit.
// Results: sizes are returned as byte counts; bch_encode_blob returns the bytes written (0 on
// failure), bch_encode_codeword and bch_encoded_size_checked 0 or -1; getters a pointer, null when
// the tables could not be built; checks bool. Nothing prints.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bch/bch_catalogue.h"

namespace varnu {

constexpr int BCH_GENERATOR_REGISTER_BYTES = 96;
constexpr int BCH_REGISTER_WORDS_MAX = 12; // 96 bytes in 64-bit words

// Data bytes per full codeword: k = (n - parity_bits) / 8.
uint32_t bch_data_bytes(const BchPoly& code);
// Parity bytes per codeword: np = (parity_bits + 7) / 8.
uint32_t bch_parity_bytes(const BchPoly& code);
// d + np: bytes of a codeword with d data bytes (UINT64_MAX if that would overflow).
uint64_t bch_codeword_size(uint64_t d, const BchPoly& code);
// Stored bytes of a blob of L bytes: np for L = 0, else L + np * ceil(L / k).
// 0 when the size does not fit in 64 bits (0 is never a valid encoded size).
uint64_t bch_encoded_size(uint64_t L, const BchPoly& code);
// As bch_encoded_size: 0 and the size in out, or -1 when it does not fit in 64 bits.
[[nodiscard]] int bch_encoded_size_checked(uint64_t L, const BchPoly& code, uint64_t& out);

// Shift-register codec of one code.
struct BchCodec {
    const BchPoly* code = nullptr;
    int32_t parity_bits = 0;  // p
    int32_t parity_bytes = 0; // np
    // g_(p-1) .. g_0 packed most significant bit first (the leading coefficient left out).
    uint8_t generator_register[BCH_GENERATOR_REGISTER_BYTES] = {};
    // 256 entries of np bytes: entry v is the register after feeding v into a zero register.
    std::vector<uint8_t> byte_table;
    // Word form: the register as `words` big-endian 64-bit words (bytes 0..7 in word 0).
    int32_t words = 0;
    uint64_t generator_words[BCH_REGISTER_WORDS_MAX] = {};
    // 8 * 256 entries of `words` words: slice j, entry v is the register after feeding v and
    // then j zero bytes into a zero register.
    std::vector<uint64_t> slice_tables;
};

using BchCodecPtr = std::unique_ptr<BchCodec>;

// A new codec for code, owned by the caller; null when memory runs out.
BchCodecPtr bch_codec_new(const BchPoly& code);
// The codec of a BCH_CATALOGUE record, built once per id on first use (safe from any thread) and
// read-only for the whole process; null for a record outside the catalogue or when memory runs
// out (a later call tries again).
const BchCodec* bch_codec_get(const BchPoly& code);
// True when code is one of the BCH_CATALOGUE records themselves (not a copy).
bool bch_is_catalogued(const BchPoly& code);

// One bit step on a register of np bytes: feedback = top bit ^ bit, shift left by one, and
// XOR the generator register when the feedback is 1.
void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* generator_register, int np);
// One byte step through the codec's byte_table (equal to eight bit steps, MSB first).
void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchCodec& codec);

// Writes the d data bytes (d <= k; 0 allowed) and their np parity bytes to out
// (d + np bytes). 0, or -1 when d > k, the record is not catalogued or memory runs out.
[[nodiscard]] int bch_encode_codeword(const uint8_t* data, uint64_t d, const BchPoly& code,
                                      uint8_t* out);
// Same with a codec already built for the code; never fails.
void bch_encode_codeword_with(const uint8_t* data, uint64_t d, const BchCodec& codec, uint8_t* out);
// Encodes a blob of L bytes into out (room for bch_encoded_size(L, code) bytes). Returns the
// bytes written, which equal bch_encoded_size on success; 0 when memory runs out, the record is
// not catalogued or the size does not fit in 64 bits.
uint64_t bch_encode_blob(const uint8_t* blob, uint64_t L, const BchPoly& code, uint8_t* out);

// Feeds d data bytes, then the first p bits of parity (np bytes, padding bits ignored),
// and leaves x^p c(x) mod g(x) in out_register (np bytes): all zero exactly when the
// received word is a valid codeword.
void bch_remainder(const uint8_t* data, uint64_t d, const uint8_t* parity, const BchCodec& codec,
                   uint8_t* out_register);
// True when bch_remainder would leave an all-zero register.
bool bch_is_codeword(const uint8_t* data, uint64_t d, const uint8_t* parity, const BchCodec& codec);

} // namespace varnu
