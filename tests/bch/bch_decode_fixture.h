// Shared by the BCH decoder tests: encoding a data part, bit-level damage in the codeword
// numbering (bit k = bit 7 - k % 8 of byte k / 8), fixed-seed random choices and slow oracles
// (direct evaluation of a word at alpha^i, exhaustive root search, textbook Berlekamp-Massey, the
// Chien search and a standard decoder built on it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"

namespace varnu::bchtest {

using Bytes = std::vector<uint8_t>;

inline const BchPoly& code_of(int id) {
    return *bch_find_by_id(static_cast<uint32_t>(id));
}

// The shared context of a catalogue code.
inline const BchContext& context_of(const BchPoly& code) {
    return *bch_context_get(code);
}

// The first catalogue code of field degree m.
inline const BchPoly& first_code_of_m(int m) {
    const BchPoly* found = nullptr;
    for (const BchPoly& code : BCH_CATALOGUE) {
        if (code.m == m && found == nullptr) found = &code;
    }
    return *found;
}

inline std::string code_name(const BchPoly& code) {
    return "id " + std::to_string(code.id) + " (m " + std::to_string(code.m) + ", t " +
           std::to_string(code.t) + ")";
}

// Code bits of a codeword with d data bytes.
inline uint64_t code_bits(uint64_t d, const BchPoly& code) {
    return 8 * d + code.parity_bits;
}

inline Bytes random_block(std::mt19937_64& rng, uint64_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

inline Bytes encode_word(const Bytes& data, const BchPoly& code) {
    Bytes cw(data.size() + bch_parity_bytes(code));
    EXPECT_EQ(bch_encode_codeword(data.data(), data.size(), code, cw.data()), 0);
    return cw;
}

inline Bytes encode_blob(const Bytes& blob, const BchPoly& code) {
    Bytes out(bch_encoded_size(blob.size(), code));
    EXPECT_EQ(bch_encode_blob(blob.data(), blob.size(), code, out.data()), out.size());
    return out;
}

inline int get_bit(const uint8_t* buffer, uint64_t k) {
    return (buffer[k / 8] >> (7 - k % 8)) & 1;
}

// count distinct positions in [lo, hi), sorted.
inline std::vector<uint64_t> distinct_positions(std::mt19937_64& rng, int count, uint64_t lo,
                                                uint64_t hi) {
    std::vector<uint64_t> out;
    while (static_cast<int>(out.size()) < count) {
        const uint64_t p = lo + rng() % (hi - lo);
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline void flip_all(Bytes& buffer, const std::vector<uint64_t>& positions) {
    for (uint64_t p : positions) bch_flip_bit(buffer.data(), p);
}

inline bool is_codeword(const Bytes& cw, uint64_t d, const BchPoly& code) {
    BchCodecPtr codec = bch_codec_new(code);
    return bch_is_codeword(cw.data(), d, cw.data() + d, *codec);
}

// Code bits (padding excluded) in which two codewords with d data bytes differ.
inline int code_distance(const Bytes& a, const Bytes& b, uint64_t d, const BchPoly& code) {
    int n = 0;
    for (uint64_t k = 0; k < code_bits(d, code); ++k)
        n += get_bit(a.data(), k) != get_bit(b.data(), k);
    return n;
}

// c(alpha^i) straight from the T code bits, i = 1..2t (the oracle for the syndrome rule).
inline std::vector<int32_t> direct_syndromes(const Bytes& cw, uint64_t d, const BchPoly& code) {
    const GfField& f = *gf_field_get(code.m);
    std::vector<int32_t> s(2 * code.t);
    const uint64_t T = code_bits(d, code);
    for (int i = 1; i <= 2 * code.t; ++i) {
        uint32_t acc = 0;
        const uint32_t x = f.exp[i % f.n];
        for (uint64_t k = 0; k < T; ++k) acc = gf_mul(acc, x, f) ^ get_bit(cw.data(), k);
        s[i - 1] = static_cast<int32_t>(acc);
    }
    return s;
}

// Positions k < T where sigma vanishes at alpha^-(T-1-k), by evaluating every position.
inline std::vector<uint64_t> exhaustive_roots(const uint32_t* sigma, int L, uint64_t T,
                                              const GfField& f) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < T; ++k) {
        const uint64_t deg = (T - 1 - k) % f.n;
        const uint32_t x = f.exp[(f.n - deg) % f.n];
        uint32_t acc = 0;
        for (int i = L; i >= 0; --i) acc = gf_mul(acc, x, f) ^ sigma[i];
        if (acc == 0) out.push_back(k);
    }
    return out;
}

// Berlekamp-Massey as in the textbooks: one bit-serial product at a time and the discrepancy
// divided by the previous one, cur <- cur + (delta / b) x^shift prev. Returns L with sigma_0 = 1
// in sigma[0..L]; stops once L > 32.
inline int textbook_berlekamp_massey(const int32_t* S, int t, const GfField& f, uint32_t* sigma) {
    constexpr int TOP = BCH_SIGMA_SIZE - 1;
    uint32_t cur[BCH_SIGMA_SIZE] = {1}, prev[BCH_SIGMA_SIZE] = {1}, saved[BCH_SIGMA_SIZE];
    int L = 0, shift = 1;
    uint32_t b = 1;
    for (int r = 0; r < 2 * t; ++r) {
        uint32_t delta = static_cast<uint32_t>(S[r]);
        for (int i = 1; i <= L; ++i)
            delta ^= gf_mul_poly(cur[i], static_cast<uint32_t>(S[r - i]), f.poly, f.m);
        if (delta == 0) {
            ++shift;
            continue;
        }
        std::copy(std::begin(cur), std::end(cur), saved);
        const uint32_t coef = gf_div(delta, b, f);
        for (int i = 0; i + shift <= TOP; ++i)
            cur[i + shift] ^= gf_mul_poly(coef, prev[i], f.poly, f.m);
        if (2 * L <= r) {
            L = r + 1 - L;
            std::copy(std::begin(saved), std::end(saved), prev);
            b = delta;
            shift = 1;
            if (L > TOP) return L;
        } else {
            ++shift;
        }
    }
    std::copy(cur, cur + L + 1, sigma);
    return L;
}

// The Chien search over positions 0..T-1: every term sigma_i alpha^(-i (T-1)) advances by alpha^i
// per position (in the log domain), a position is a root when the terms sum to 0, and the search
// stops at the L-th root. The slow twin of bch_locator_roots.
inline std::vector<uint64_t> chien_search_twin(const uint32_t* sigma, int L, uint64_t T,
                                               const GfField& f) {
    std::vector<uint64_t> out;
    if (L <= 0 || L >= BCH_SIGMA_SIZE) return out;
    const uint32_t n = f.n;
    const uint32_t beta_log = static_cast<uint32_t>((n - (T - 1) % n) % n);
    std::vector<uint32_t> lg, inc;
    for (int i = 1; i <= L; ++i) {
        if (sigma[i] == 0) continue;
        lg.push_back(static_cast<uint32_t>(
            (uint64_t{f.log[sigma[i]]} + uint64_t{static_cast<uint32_t>(i)} * beta_log) % n));
        inc.push_back(static_cast<uint32_t>(i));
    }
    for (uint64_t k = 0; k < T && static_cast<int>(out.size()) < L; ++k) {
        uint32_t x = sigma[0];
        for (size_t a = 0; a < lg.size(); ++a) {
            x ^= f.exp[lg[a]];
            lg[a] = (lg[a] + inc[a]) % n;
        }
        if (x == 0) out.push_back(k);
    }
    return out;
}

// Standard decoding of one codeword with the Chien search for the roots: true with the d
// corrected data bytes in out, false when the word is not correctable.
inline bool chien_decode_twin(const Bytes& cw, uint64_t d, const BchPoly& code, Bytes& out) {
    BchCodecPtr codec = bch_codec_new(code);
    const GfField& f = *gf_field_get(code.m);
    Bytes reg(bch_parity_bytes(code));
    bch_remainder(cw.data(), d, cw.data() + d, *codec, reg.data());
    Bytes work = cw;
    if (std::any_of(reg.begin(), reg.end(), [](uint8_t b) { return b != 0; })) {
        std::vector<int32_t> s(2 * code.t);
        bch_remainder_syndromes(reg.data(), code, f, s.data());
        uint32_t sigma[BCH_SIGMA_SIZE];
        const int L = textbook_berlekamp_massey(s.data(), code.t, f, sigma);
        if (L <= 0 || L > code.t) return false;
        const auto roots = chien_search_twin(sigma, L, code_bits(d, code), f);
        if (static_cast<int>(roots.size()) < L) return false;
        flip_all(work, roots);
        if (!is_codeword(work, d, code)) return false;
    }
    out.assign(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(d));
    return true;
}

} // namespace varnu::bchtest
