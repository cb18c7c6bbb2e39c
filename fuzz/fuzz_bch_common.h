// The body shared by the two BCH word targets: decodes, locates and searches candidates for
// one received word of a code picked from a list, and checks every result against the encoder.
#pragma once

#include <cstring>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "fuzz_support.h"

namespace varnu::fuzz {

// Bits in which a and b differ among the first nbits (most significant bit of byte 0 first);
// the padding bits after the last parity bit do not count.
inline int fuzz_bit_distance(const uint8_t* a, const uint8_t* b, uint64_t nbits) {
    int bits = 0;
    for (uint64_t i = 0; i < nbits; ++i) bits += ((a[i / 8] ^ b[i / 8]) >> (7 - i % 8)) & 1;
    return bits;
}

inline int fuzz_bch_word(const uint8_t* data, size_t size, const uint16_t* codes, size_t ncodes) {
    fuzz_quiet();
    FuzzReader in{data, size};
    const BchPoly* code = bch_find_by_id(codes[in.u8() % ncodes]);
    FUZZ_CHECK(code != nullptr);
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t cap =
        fuzz::fuzz_bch_max_data(code->m) < k ? fuzz::fuzz_bch_max_data(code->m) : k;
    const uint64_t d = in.u16() % (cap + 1);
    const bool raw_size = (in.u8() & 1) != 0;
    const uint64_t np = bch_parity_bytes(*code);
    const uint64_t want = d + np;
    std::vector<uint8_t> word(in.rest(), in.rest() + in.rest_size());
    if (raw_size) {
        if (word.size() > 2 * (cap + np)) word.resize(2 * (cap + np));
    } else {
        word.resize(want, 0);
    }
    const uint64_t cw_size = word.size();
    if (word.empty()) word.push_back(0); // a valid pointer even for a zero-length word

    std::vector<uint8_t> out(d + 1);
    int corrected = -1;
    int rc = bch_decode_codeword(word.data(), cw_size, d, code, out.data(), &corrected);
    if (rc == 0) {
        FUZZ_CHECK(cw_size == want);
        FUZZ_CHECK(corrected >= 0 && corrected <= code->t);
        std::vector<uint8_t> again(want);
        FUZZ_CHECK(bch_encode_codeword(out.data(), d, *code, again.data()) == 0);
        FUZZ_CHECK(fuzz_bit_distance(again.data(), word.data(), 8 * d + code->parity_bits) ==
                   corrected);
    } else {
        FUZZ_CHECK(rc == -1);
    }

    const uint64_t T = 8 * d + code->parity_bits; // bits of the shortened word
    uint64_t positions[BCH_LOCATE_MAX];
    int located = bch_locate_errors(word.data(), cw_size, d, code, positions);
    FUZZ_CHECK(located >= -1 && located <= BCH_LOCATE_MAX);
    for (int i = 0; i < located; ++i) {
        FUZZ_CHECK(positions[i] < T);
        if (i > 0) FUZZ_CHECK(positions[i - 1] < positions[i]);
    }
    uint64_t suspects[64];
    int nsuspects = bch_suspect_positions(word.data(), cw_size, d, code, suspects, 64);
    FUZZ_CHECK(nsuspects >= 0 && nsuspects <= 64);
    for (int i = 0; i < nsuspects; ++i) {
        FUZZ_CHECK(suspects[i] < T);
        for (int j = 0; j < i; ++j) FUZZ_CHECK(suspects[j] != suspects[i]);
    }

    const int max = BCH_CANDIDATE_LIMIT;
    std::vector<uint8_t> candidates((d ? d : 1) * max);
    int count = bch_codeword_candidates(word.data(), cw_size, d, code, candidates.data(), max);
    FUZZ_CHECK(count >= -1 && count <= max);
    if (count > 0) FUZZ_CHECK(cw_size == want);
    std::vector<uint8_t> encoded(want);
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = candidates.data() + static_cast<size_t>(i) * d;
        FUZZ_CHECK(bch_encode_codeword(c, d, *code, encoded.data()) == 0);
        FUZZ_CHECK(fuzz_bit_distance(encoded.data(), word.data(), T) != 0);
        for (int j = 0; j < i; ++j)
            FUZZ_CHECK(d == 0 ||
                       std::memcmp(candidates.data() + static_cast<size_t>(j) * d, c, d) != 0);
    }
    return 0;
}

} // namespace varnu::fuzz
