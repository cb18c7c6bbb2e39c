// Standard decoding and the candidate search on arbitrary short words of the m = 22 codes;
// input layout and checks as in fuzz_bch_codeword.cpp.
#include "fuzz_bch_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return varnu::fuzz::fuzz_bch_word(data, size, varnu::fuzz::FUZZ_BCH_WIDE_CODES,
                                      sizeof varnu::fuzz::FUZZ_BCH_WIDE_CODES / sizeof(uint16_t));
}
