// Standard decoding of two small codes against a brute-force oracle that shares nothing with
// the decoder: the codewords come from long division by the generators as documented (id 1:
// g = 0xef, id 2: g = 0x68ed), and every received word is compared with all 256 codewords of one
// data byte. The decoder must succeed exactly when a codeword lies within t bits, and return
// that codeword's data with the distance as its count; beyond t it must fail (a result that is
// not the nearest codeword would be a silent miscorrection).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"

namespace varnu {
namespace {

struct SmallCode {
    uint16_t id;
    uint32_t generator; // bit i = coefficient of x^i
    int parity_bits;
    int t;
};

// x^p d(x) mod g(x), bit by bit.
uint32_t parity_of(uint32_t data, const SmallCode& c) {
    uint32_t r = data << c.parity_bits;
    for (int bit = 8 + c.parity_bits - 1; bit >= c.parity_bits; --bit) {
        if (r & (1u << bit)) r ^= c.generator << (bit - c.parity_bits);
    }
    return r;
}

// The stored bytes of a T-bit word (bit 0 of the word first): the data byte, then the parity
// bits from the most significant bit of the first parity byte, padded with zeros.
std::vector<uint8_t> stored_bytes(uint32_t word, const SmallCode& c) {
    const int np = (c.parity_bits + 7) / 8;
    const uint32_t parity = (word & ((1u << c.parity_bits) - 1)) << (8 * np - c.parity_bits);
    std::vector<uint8_t> out = {static_cast<uint8_t>(word >> c.parity_bits)};
    for (int i = np - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(parity >> (8 * i)));
    return out;
}

TEST(BchBruteForce, SmallCodesDecodeExactlyTheWordsWithinT) {
    const SmallCode codes[] = {{1, 0xef, 7, 1}, {2, 0x68ed, 14, 2}};
    std::mt19937_64 rng(4242); // seed 4242
    for (const SmallCode& c : codes) {
        SCOPED_TRACE("code " + std::to_string(c.id));
        const BchPoly* code = bch_find_by_id(c.id);
        ASSERT_NE(code, nullptr);
        const int bits = 8 + c.parity_bits;
        std::vector<uint32_t> codewords;
        for (uint32_t data = 0; data < 256; ++data) {
            codewords.push_back(data << c.parity_bits | parity_of(data, c));
        }
        // Every word of the m = 7, t = 1 code; 40000 random ones of the t = 2 code.
        const uint64_t words = bits <= 16 ? (1ull << bits) : 40000;
        int within = 0, beyond = 0;
        for (uint64_t n = 0; n < words; ++n) {
            const uint32_t received = bits <= 16
                                          ? static_cast<uint32_t>(n)
                                          : static_cast<uint32_t>(rng() & ((1ull << bits) - 1));
            int best = bits + 1;
            uint32_t nearest = 0;
            for (uint32_t cw : codewords) {
                const int dist = std::popcount(cw ^ received);
                if (dist < best) {
                    best = dist;
                    nearest = cw;
                }
            }
            const std::vector<uint8_t> stored = stored_bytes(received, c);
            uint8_t out = 0;
            int corrected = -1;
            const int rc =
                bch_decode_codeword(stored.data(), stored.size(), 1, code, &out, &corrected);
            if (best <= c.t) {
                ++within;
                ASSERT_EQ(0, rc) << "word " << received << " is " << best
                                 << " bits from a codeword";
                EXPECT_EQ(nearest >> c.parity_bits, out) << "word " << received;
                EXPECT_EQ(best, corrected) << "word " << received;
            } else {
                ++beyond;
                EXPECT_NE(0, rc) << "word " << received << " decoded though " << best
                                 << " bits from every codeword";
            }
        }
        EXPECT_GT(within, 0);
        EXPECT_GT(beyond, 0);
    }
}

} // namespace
} // namespace varnu
