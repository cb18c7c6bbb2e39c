// Standard decoding and the candidate search on arbitrary words, for the codes of small m
// (the m = 22 codes: fuzz_bch_codeword22.cpp). Input: code index (1 byte),
// data bytes d (2), a size flag (1: bit 0 uses the remaining input as the word whatever its
// length), then the received word (cut or zero-filled to d + parity bytes). A decoded word
// must be a real codeword within t bits of the received one; candidates must be distinct
// codewords; located and suspect positions must lie inside the word.
#include "fuzz_bch_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return varnu::fuzz::fuzz_bch_word(data, size, varnu::fuzz::FUZZ_BCH_SMALL_CODES,
                                      sizeof varnu::fuzz::FUZZ_BCH_SMALL_CODES / sizeof(uint16_t));
}
