// The BCH encoder: check values, size arithmetic (with overflow), the codeword layout, and
// the word-sliced register against two slow twins: polynomial division over a bit array and
// the byte register's bit-serial rule, for all 82 codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_gpu.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;

// The lookup result is dereferenced unchecked, so id must be one that the catalogue holds.
const BchPoly& code_of(int id) {
    return *bch_find_by_id(static_cast<uint32_t>(id));
}

// The table packs coefficients lowest first: the coefficient of x^i is bit i % 8, counted from the
// low end, of byte i / 8 after the code's offset. For i = 10 that is bit 2 of byte 1. Codewords
// use the opposite order, high bit first, so the two must not be read with the same shift.
int generator_coefficient(const BchPoly& code, int i) {
    return (BCH_GENERATOR_TABLE[code.generator_offset + i / 8] >> (i % 8)) & 1;
}

// The first bit goes to the top of byte 0. nbytes must cover all the bits; positions past the last
// one stay 0, so 10 bits in 2 bytes leave the low 6 bits of the second byte clear. That matches
// the encoder's zero padding and lets parities be compared as whole bytes.
Bytes pack_bits(const std::vector<uint8_t>& bits, size_t nbytes) {
    Bytes out(nbytes, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return out;
}

// x^p d(x) mod g(x) by long division over a bit array (first data bit = highest degree).
Bytes division_parity(const uint8_t* data, size_t d, const BchPoly& code) {
    const int p = code.parity_bits;
    // The p zero bits after the data are the factor x^p. Index i stands for degree 8d + p - 1 - i.
    std::vector<uint8_t> bits(8 * d + p, 0);
    for (size_t i = 0; i < 8 * d; ++i) bits[i] = (data[i / 8] >> (7 - i % 8)) & 1;
    for (size_t i = 0; i < 8 * d; ++i) {
        if (!bits[i]) continue;
        // The term j = 0 is the leading coefficient of g, which clears bits[i] itself; the others
        // change the p bits after it. The highest index touched is 8d - 1 + p, the last element,
        // so the loop stays in bounds.
        for (int j = 0; j <= p; ++j)
            bits[i + j] ^= static_cast<uint8_t>(generator_coefficient(code, p - j));
    }
    // Every data position has been cleared by now, so the remainder is what is left in the last p
    // bits.
    return pack_bits(std::vector<uint8_t>(bits.end() - p, bits.end()), (p + 7) / 8);
}

// Parity by the byte register's bit step alone, eight steps per data byte.
Bytes bit_serial_parity(const uint8_t* data, size_t d, const BchCodec& codec) {
    // The register starts at zero and takes the bits of each byte from high to low, the order in
    // which the division above numbers them. No zero bits are fed after the data, because the
    // register rule already includes the factor x^p.
    Bytes reg(codec.parity_bytes, 0);
    for (size_t i = 0; i < d; ++i) {
        for (int j = 7; j >= 0; --j)
            bch_lfsr_bit(reg.data(), (data[i] >> j) & 1, codec.generator_register,
                         codec.parity_bytes);
    }
    return reg;
}

// Remainder by the byte rule: byte steps over data and whole parity bytes, bit steps for
// the top p mod 8 bits of the next parity byte.
Bytes byte_rule_remainder(const uint8_t* data, size_t d, const uint8_t* parity,
                          const BchCodec& codec) {
    Bytes reg(codec.parity_bytes, 0);
    for (size_t i = 0; i < d; ++i) bch_lfsr_byte(reg.data(), data[i], codec);
    const int p = codec.parity_bits;
    // With p = 10 this takes one whole parity byte, and the loop below takes the top 2 bits of the
    // next one. When p is a multiple of 8 the second loop does not run, so parity[p / 8], which
    // would lie past the end, is not read.
    for (int i = 0; i < p / 8; ++i) bch_lfsr_byte(reg.data(), parity[i], codec);
    for (int j = 0; j < p % 8; ++j)
        bch_lfsr_bit(reg.data(), (parity[p / 8] >> (7 - j)) & 1, codec.generator_register,
                     codec.parity_bytes);
    return reg;
}

Bytes remainder_of(const Bytes& cw, size_t d, const BchCodec& codec) {
    // The non-zero fill makes a byte that bch_remainder failed to write show up as a non-zero
    // remainder instead of passing as a clean one.
    Bytes reg(codec.parity_bytes, 0xaa);
    bch_remainder(cw.data(), d, cw.data() + d, codec, reg.data());
    return reg;
}

bool all_zero(const Bytes& b) {
    for (uint8_t v : b) {
        if (v != 0) return false;
    }
    return true;
}

// The data must be at most k bytes long, or the expectation on the return code fails. That failure
// is not fatal, so the buffer is still returned and the caller goes on.
Bytes encode_one(const Bytes& data, const BchPoly& code) {
    Bytes out(data.size() + bch_parity_bytes(code), 0);
    EXPECT_EQ(bch_encode_codeword(data.data(), data.size(), code, out.data()), 0);
    return out;
}

Bytes encode_blob(const Bytes& blob, const BchPoly& code) {
    const uint64_t size = bch_encoded_size(blob.size(), code);
    // The filler 0x5a exposes output bytes the encoder did not write when the result is compared.
    // The return value must equal the computed size; 0 means refusal and cannot be mistaken for an
    // empty blob, which still yields parity bytes.
    Bytes out(size, 0x5a);
    EXPECT_EQ(bch_encode_blob(blob.data(), blob.size(), code, out.data()), size);
    return out;
}

// Each value takes three characters, two hex digits and a separator, hence the step of 3. The
// separator after the last value is optional.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes random_data(size_t n, std::mt19937_64& rng) {
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

TEST(BchEncode, CheckValues) {
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(encode_blob(abc, code_of(1)), hex("61 62 63 46 "));
    EXPECT_EQ(encode_blob(abc, code_of(2)), hex("61 62 63 5f 24 "));
    EXPECT_EQ(encode_blob(abc, code_of(3)), hex("61 62 63 92 "));
    EXPECT_EQ(encode_blob(abc, code_of(11)), hex("61 62 63 8f 0b 7a b1 8c 78 a1 6f 1f c5 "));
    // A blob of at most k bytes is a single codeword, so both entry points must give the same
    // bytes.
    EXPECT_EQ(encode_one(abc, code_of(11)), hex("61 62 63 8f 0b 7a b1 8c 78 a1 6f 1f c5 "));

    const Bytes ones(15, 0xff), zeros(15, 0x00);
    // The 120 data bits and 7 parity bits are all ones here, and the low bit of the last byte is
    // padding, which gives 0xfe rather than 0xff.
    EXPECT_EQ(encode_one(ones, code_of(1)).back(), 0xfe);
    EXPECT_EQ(encode_one(zeros, code_of(1)).back(), 0x00);

    Bytes counting(20);
    for (int i = 0; i < 20; ++i) counting[i] = static_cast<uint8_t>(i);
    // With k = 15 the 20 bytes split into 15 and 5: bytes 00 to 0e are followed by their parity
    // ee, then 0f to 13 by parity 18.
    EXPECT_EQ(encode_blob(counting, code_of(1)),
              hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ee 0f 10 11 12 13 18 "));

    // An empty input still makes one codeword, made of parity only, and the parity of no data is
    // zero.
    EXPECT_EQ(encode_blob({}, code_of(11)), Bytes(10, 0));
    EXPECT_EQ(encode_one({}, code_of(11)), Bytes(10, 0));
}

TEST(BchEncode, SizeArithmetic) {
    struct Case {
        int id;
        uint32_t k, np;
    };
    for (const Case& c : {Case{1, 15, 1}, Case{2, 14, 2}, Case{3, 30, 1}, Case{11, 117, 10},
                          Case{22, 463, 48}, Case{82, 524199, 88}}) {
        EXPECT_EQ(bch_data_bytes(code_of(c.id)), c.k) << "id " << c.id;
        EXPECT_EQ(bch_parity_bytes(code_of(c.id)), c.np) << "id " << c.id;
    }
    struct SizeCase {
        uint64_t L;
        int id;
        uint64_t size;
    };
    // The encoded size is L plus np for each codeword, with at least one codeword. For id 1, 16
    // bytes need two codewords, so 16 + 2 * 1 = 18; for id 82, one byte more than k = 524199 adds
    // a second 88-byte parity.
    for (const SizeCase& c :
         {SizeCase{0, 1, 1}, SizeCase{15, 1, 16}, SizeCase{16, 1, 18}, SizeCase{20, 1, 22},
          SizeCase{0, 82, 88}, SizeCase{524199, 82, 524287}, SizeCase{524200, 82, 524200 + 176}}) {
        EXPECT_EQ(bch_encoded_size(c.L, code_of(c.id)), c.size) << c.L << " bytes, id " << c.id;
    }
    EXPECT_EQ(bch_codeword_size(0, code_of(11)), 10u);
    EXPECT_EQ(bch_codeword_size(117, code_of(11)), 127u);
    for (const BchPoly& code : BCH_CATALOGUE) {
        // Every code's full codeword fits in n bits.
        EXPECT_LE(8ull * bch_data_bytes(code) + code.parity_bits, code.n) << "id " << code.id;
    }
}

TEST(BchEncode, SizesNearTwoToTheSixtyFourFailCleanly) {
    for (int id : {1, 11, 77, 82}) {
        const BchPoly& code = code_of(id);
        const uint64_t np = bch_parity_bytes(code), k = bch_data_bytes(code);
        // The largest L whose encoded size still fits: chunks * (k + np) - (k - last) <= max.
        uint64_t size = 0;
        EXPECT_EQ(bch_encoded_size_checked(UINT64_MAX, code, size), -1) << id;
        EXPECT_EQ(bch_encoded_size(UINT64_MAX, code), 0u) << id;
        // One parity would just fit on top of this length, but the blob needs a great many
        // codewords, so the total still overflows. The unchecked function reports that as 0.
        EXPECT_EQ(bch_encoded_size(UINT64_MAX - np, code), 0u) << id;
        const uint64_t whole = UINT64_MAX / (k + np); // whole codewords that fit
        ASSERT_EQ(bch_encoded_size_checked(whole * k, code, size), 0) << id;
        EXPECT_EQ(size, whole * (k + np)) << id;
        // The bytes left after the whole codewords can hold another, shorter one only if they
        // exceed np. For id 1 a codeword is 16 bytes and 15 are left, so 14 more data bytes fit
        // exactly. For id 11 a codeword is 127 bytes and 1 is left, so even one more data byte
        // fails.
        const uint64_t spare = UINT64_MAX - whole * (k + np);
        if (spare > np) {
            ASSERT_EQ(bch_encoded_size_checked(whole * k + (spare - np), code, size), 0) << id;
            // The total lands exactly on the largest 64-bit value, which must be accepted; the
            // next line adds one byte and must be refused.
            EXPECT_EQ(size, UINT64_MAX) << id;
            EXPECT_EQ(bch_encoded_size_checked(whole * k + (spare - np) + 1, code, size), -1) << id;
        } else {
            EXPECT_EQ(bch_encoded_size_checked(whole * k + 1, code, size), -1) << id;
        }
        // The size of a single codeword saturates instead of wrapping. In the second call the sum
        // reaches the maximum without overflow, so both calls return the same value.
        EXPECT_EQ(bch_codeword_size(UINT64_MAX, code), UINT64_MAX);
        EXPECT_EQ(bch_codeword_size(UINT64_MAX - np, code), UINT64_MAX);
        // A blob whose size does not fit is not encoded.
        uint8_t byte = 0;
        // Input and output are the same single byte while the stated length is enormous, so the
        // encoder has to refuse by size before it touches either buffer.
        EXPECT_EQ(bch_encode_blob(&byte, UINT64_MAX, code, &byte), 0u);
    }
}

TEST(BchEncode, CodecHoldsTheGeneratorAndTable) {
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        // The codec keeps a pointer to the record it was built from, not a copy, so that record
        // must outlive it.
        EXPECT_EQ(codec->code, &code);
        EXPECT_EQ(codec->parity_bits, code.parity_bits);
        EXPECT_EQ(codec->parity_bytes, static_cast<int>(bch_parity_bytes(code)));
        const int p = code.parity_bits;
        for (int q = 0; q < 8 * BCH_GENERATOR_REGISTER_BYTES; ++q) {
            const int bit = (codec->generator_register[q / 8] >> (7 - q % 8)) & 1;
            // Register bit q, counted from the top of byte 0, holds the coefficient of x^(p-1-q).
            // The leading x^p term is not stored, and everything after the first p bits must be
            // zero up to the full register size.
            const int expected = q < p ? generator_coefficient(code, p - 1 - q) : 0;
            ASSERT_EQ(bit, expected) << "register bit " << q;
        }
    }
}

// Catalogue codes share one codec per id, equal to a fresh one, also when first asked for by
// several threads at once; a record outside the catalogue (here a copy) has no shared codec, so
// it never picks up another record's codec.
TEST(BchEncode, SharedCodecPerCatalogueId) {
    std::vector<const BchCodec*> first(BCH_CODE_COUNT);
    std::vector<std::thread> threads;
    for (int part = 0; part < 4; ++part) {
        threads.emplace_back([&first, part] {
            for (int i = 0; i < BCH_CODE_COUNT; ++i) {
                // The threads start 21 entries apart, at 0, 21, 42 and 63, and wrap round, so
                // first requests for different codes overlap while each thread still visits the
                // whole catalogue.
                const BchCodec* codec =
                    bch_codec_get(BCH_CATALOGUE[(i + 21 * part) % BCH_CODE_COUNT]);
                // One thread alone writes to the vector, so it needs no lock; it is read only
                // after the joins.
                if (part == 0) first[i] = codec;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        const BchCodec* shared = bch_codec_get(code);
        ASSERT_NE(shared, nullptr);
        // The vector is filled by catalogue position, so this also relies on the record with a
        // given id sitting at index id - 1.
        EXPECT_EQ(first[code.id - 1], shared);
        BchCodecPtr fresh = bch_codec_new(code);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(shared->code, &code);
        // The two codecs are separate objects, so equality here means equal table contents, not a
        // shared table.
        EXPECT_EQ(shared->byte_table, fresh->byte_table);
        EXPECT_EQ(shared->slice_tables, fresh->slice_tables);
    }
    // The copy has the same id and fields as the catalogue record but another address, and that
    // alone must keep it from being treated as catalogued.
    const BchPoly copy = code_of(11);
    EXPECT_FALSE(bch_is_catalogued(copy));
    EXPECT_EQ(bch_codec_get(copy), nullptr);
    BchCodecPtr own = bch_codec_new(copy);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->code, &copy);
}

// One byte step equals eight bit steps, for every code, byte value and several registers.
TEST(BchEncode, ByteStepEqualsEightBitSteps) {
    const uint64_t seed = 20240601;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        const int np = codec->parity_bytes, p = codec->parity_bits;
        for (int state = 0; state < 4; ++state) {
            Bytes start = state == 0 ? Bytes(np, 0) : random_data(np, rng);
            // The register is left-aligned, so the low 8 - p % 8 bits of its last byte are always
            // 0 in real use. For p = 10 the mask is 0xc0. Random padding would start the
            // comparison from a state the encoder never reaches.
            if (p % 8 != 0) start[np - 1] &= static_cast<uint8_t>(0xff << (8 - p % 8)); // padding 0
            for (int v = 0; v < 256; ++v) {
                Bytes by_byte = start, by_bits = start;
                bch_lfsr_byte(by_byte.data(), static_cast<uint8_t>(v), *codec);
                // The byte enters high bit first, as in the bit-serial parity; the other order
                // would describe a different polynomial.
                for (int j = 7; j >= 0; --j)
                    bch_lfsr_bit(by_bits.data(), (v >> j) & 1, codec->generator_register, np);
                ASSERT_EQ(by_byte, by_bits) << "byte " << v << ", state " << state;
            }
        }
    }
}

// Lengths checked per code in the default run: the small ones, word-step boundaries, and k.
std::vector<size_t> lengths_for(const BchPoly& code) {
    const size_t k = bch_data_bytes(code);
    std::vector<size_t> out;
    for (size_t d :
         {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
          size_t{17}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}, k - 1, k}) {
        // Short codes drop the lengths they cannot hold. A length may occur twice, as 15 does when
        // k = 15, which only repeats a check.
        if (d <= k) out.push_back(d);
    }
    return out;
}

// Fast parity against both slow twins; the codeword's remainder is zero.
void check_codeword(const BchPoly& code, const BchCodec& codec, const Bytes& data, bool division) {
    const Bytes cw = encode_one(data, code);
    const Bytes parity(cw.begin() + static_cast<long>(data.size()), cw.end());
    // The code is systematic: the data bytes stand unchanged at the front and the parity follows
    // directly.
    ASSERT_EQ(Bytes(cw.begin(), cw.begin() + static_cast<long>(data.size())), data);
    ASSERT_EQ(parity, bit_serial_parity(data.data(), data.size(), codec))
        << data.size() << " bytes";
    // Long division costs about 8 * d * p steps with a table lookup in each, so the caller decides
    // when it is affordable.
    if (division) {
        ASSERT_EQ(parity, division_parity(data.data(), data.size(), code))
            << data.size() << " bytes";
    }
    // The remainder and the yes-or-no check are separate entry points, so both are asked about the
    // same codeword.
    ASSERT_TRUE(all_zero(remainder_of(cw, data.size(), codec))) << data.size() << " bytes";
    ASSERT_TRUE(bch_is_codeword(cw.data(), data.size(), cw.data() + data.size(), codec));
}

TEST(BchEncode, EveryCodeMatchesTheSlowRules) {
    const uint64_t seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        for (size_t d : lengths_for(code)) {
            if (d > 4096 && d + 2 < bch_data_bytes(code)) continue;
            const bool slow_ok =
                d <= 4096 || code.m <= 16; // bit-serial twin on big words: long run
            const Bytes data = random_data(d, rng);
            if (slow_ok) {
                // The division twin runs within a budget of 4,000,000 bit steps: at 1000 data
                // bytes, that admits codes of up to 500 parity bits.
                check_codeword(code, *codec, data, 8ull * d * code.parity_bits <= 4000000);
            } else {
                // Long words of the codes with m above 16 get the cheaper check that the finished
                // codeword leaves no remainder. The slow comparison for them is in the long run.
                const Bytes cw = encode_one(data, code);
                ASSERT_TRUE(all_zero(remainder_of(cw, d, *codec))) << d << " bytes";
            }
            if (HasFatalFailure()) return;
        }
    }
}

// Small codes: every data length 0..k gives a codeword with a zero remainder.
TEST(BchEncode, SmallCodesEveryLengthIsACodeword) {
    const uint64_t seed = 12;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        if (code.m > 12) continue;
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        for (size_t d = 0; d <= bch_data_bytes(code); ++d) {
            const Bytes data = random_data(d, rng);
            const Bytes cw = encode_one(data, code);
            ASSERT_TRUE(all_zero(remainder_of(cw, d, *codec)))
                << "id " << code.id << ", " << d << " bytes";
            // The bit-serial comparison stops below 80 bytes to keep the test short; longer data
            // relies on the zero remainder.
            if (d < 80) {
                ASSERT_EQ(Bytes(cw.begin() + static_cast<long>(d), cw.end()),
                          bit_serial_parity(data.data(), d, *codec));
            }
        }
    }
}

// The remainder of arbitrary received words (padding bits set too) equals the byte rule.
TEST(BchEncode, RemainderOfDamagedWordsEqualsTheByteRule) {
    const uint64_t seed = 4242;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        const size_t k = bch_data_bytes(code);
        for (int trial = 0; trial < 6; ++trial) {
            // The first trial has parity bytes only, the second is as long as the code allows up
            // to 4000 bytes, and the rest draw a length from 0 to the smaller of k and 2999.
            const size_t d = trial == 0   ? 0
                             : trial == 1 ? std::min<size_t>(k, 4000)
                                          : rng() % std::min<size_t>(k + 1, 3000);
            // The parity bytes are random as well, so the word is almost never a codeword and the
            // full remainder is compared, not just whether it is zero.
            const Bytes word = random_data(d + codec->parity_bytes, rng);
            ASSERT_EQ(remainder_of(word, d, *codec),
                      byte_rule_remainder(word.data(), d, word.data() + d, *codec))
                << d << " bytes";
        }
    }
}

// Every single flipped code bit makes the remainder non-zero; padding bits are not read.
TEST(BchEncode, SingleBitFlipsAreSeenPaddingIsNot) {
    const uint64_t seed = 99;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        // Codes with m up to 10 have k below 1000, so they are tested at full length. Larger ones
        // use 40 bytes, since each flipped bit costs a copy of the word and two checks.
        const size_t d = std::min<size_t>(bch_data_bytes(code), code.m <= 10 ? 1000 : 40);
        const Bytes cw = encode_one(random_data(d, rng), code);
        // T counts the bits that belong to the codeword. The positions from T to the end of the
        // last byte are padding, and there are none when p is a multiple of 8.
        const uint64_t T = 8 * d + code.parity_bits;
        for (uint64_t k = 0; k < T; ++k) {
            Bytes bad = cw;
            // Bit k is counted from the top of each byte: k = 10 flips 0x20 in byte 1.
            bad[k / 8] ^= static_cast<uint8_t>(0x80 >> (k % 8));
            ASSERT_FALSE(all_zero(remainder_of(bad, d, *codec))) << "bit " << k;
            ASSERT_FALSE(bch_is_codeword(bad.data(), d, bad.data() + d, *codec)) << "bit " << k;
        }
        for (uint64_t k = T; k < 8 * cw.size(); ++k) {
            Bytes padded = cw;
            padded[k / 8] ^= static_cast<uint8_t>(0x80 >> (k % 8));
            ASSERT_TRUE(all_zero(remainder_of(padded, d, *codec))) << "padding bit " << k;
        }
    }
}

// A blob is ceil(L / k) codewords of k data bytes (the last one shorter), each with parity.
TEST(BchEncode, BlobIsChunkedIntoCodewords) {
    const uint64_t seed = 5;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int id : {1, 2, 11, 22, 40, 77}) {
        const BchPoly& code = code_of(id);
        const size_t k = bch_data_bytes(code), np = bch_parity_bytes(code);
        // These lengths give a short codeword, one exactly full, a full one followed by a single
        // byte, and two full ones followed by 3 bytes.
        for (size_t L : {size_t{1}, k, k + 1, 2 * k + 3}) {
            const Bytes blob = random_data(L, rng);
            const Bytes stored = encode_blob(blob, code);
            Bytes expected;
            for (size_t pos = 0; pos < L; pos += k) {
                const Bytes chunk(blob.begin() + static_cast<long>(pos),
                                  blob.begin() + static_cast<long>(std::min(L, pos + k)));
                // The expected bytes come from the single-codeword encoder, so this compares the
                // blob path with it chunk by chunk.
                const Bytes cw = encode_one(chunk, code);
                expected.insert(expected.end(), cw.begin(), cw.end());
            }
            ASSERT_EQ(stored, expected) << "id " << id << ", " << L << " bytes";
            if (L == k) {
                EXPECT_EQ(stored.size(), k + np);
            }
            if (L == k + 1) {
                // The single extra byte costs a whole second parity.
                EXPECT_EQ(stored.size(), k + 1 + 2 * np);
            }
        }
    }
}

// Blobs above the accelerator threshold (4 MiB at t = 32) are encoded exactly as below it.
TEST(BchEncode, BlobAboveAcceleratorThresholdIsTheSame) {
    const BchPoly& code = code_of(82);
    const size_t L = gpu_bch_threshold(code.t) + 1;
    std::mt19937_64 rng(3);
    const Bytes blob = random_data(L, rng);
    const Bytes stored = encode_blob(blob, code);
    const size_t k = bch_data_bytes(code), np = bch_parity_bytes(code);
    BchCodecPtr codec = bch_codec_new(code);
    ASSERT_NE(codec, nullptr);
    // pos walks the blob and at walks the stored bytes; at gains np more than pos with each
    // codeword, so the two must advance separately.
    size_t pos = 0, at = 0;
    for (; pos < L; pos += k) {
        const size_t d = std::min(k, L - pos);
        ASSERT_EQ(Bytes(stored.begin() + static_cast<long>(at),
                        stored.begin() + static_cast<long>(at + d)),
                  Bytes(blob.begin() + static_cast<long>(pos),
                        blob.begin() + static_cast<long>(pos + d)));
        // Each codeword is checked on its own with a fresh codec, so the test does not depend on
        // which path encoded the blob.
        ASSERT_TRUE(bch_is_codeword(stored.data() + at, d, stored.data() + at + d, *codec));
        at += d + np;
    }
    // Nothing may follow the last codeword.
    EXPECT_EQ(at, stored.size());
}

TEST(BchEncode, RefusedInputs) {
    const BchPoly& code = code_of(1);
    Bytes data(16, 1), out(32, 0);
    EXPECT_EQ(bch_encode_codeword(data.data(), 16, code, out.data()), -1); // more than k = 15
    // The two encoders signal refusal differently: the codeword encoder returns -1, the blob
    // encoder a size of 0. The 32-byte buffer would hold the 18 bytes needed, so the null pointers
    // are what is refused here.
    EXPECT_EQ(bch_encode_blob(data.data(), 16, code, nullptr), 0u);
    EXPECT_EQ(bch_encode_blob(nullptr, 16, code, out.data()), 0u);
}

// A reader checks the stored size against the encoded size: one byte more or less fails.
TEST(BchEncode, StoredSizeOneByteOffFails) {
    std::mt19937_64 rng(8);
    for (int id : {1, 11, 22, 80}) {
        const BchPoly& code = code_of(id);
        const size_t k = bch_data_bytes(code);
        for (size_t L : {size_t{0}, size_t{1}, k, k + 1}) {
            const Bytes blob = random_data(L, rng);
            Bytes stored = encode_blob(blob, code);
            // The extra byte also keeps the call with size + 1 inside the buffer.
            stored.push_back(0); // room for the one-longer case
            // The spare byte gives the decoder a real output pointer even when L is 0.
            Bytes out(L + 1, 0);
            // Starting from 9 shows that the decoder really writes the count of 0.
            uint64_t corrected = 9;
            const uint64_t size = bch_encoded_size(L, code);
            ASSERT_EQ(bch_decode_blob(stored.data(), size, L, &code, out.data(), &corrected), 0)
                << "id " << id << ", " << L << " bytes";
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(L)), blob);
            EXPECT_EQ(corrected, 0u);
            EXPECT_EQ(bch_decode_blob(stored.data(), size + 1, L, &code, out.data(), &corrected),
                      -1)
                << "id " << id << ", " << L << " bytes, one more";
            // For id 1 and an empty blob the right size is 1, so this case passes a stored size of
            // 0, which must fail too.
            EXPECT_EQ(bch_decode_blob(stored.data(), size - 1, L, &code, out.data(), &corrected),
                      -1)
                << "id " << id << ", " << L << " bytes, one less";
        }
    }
}

// Long run: the bit-serial twin at k - 1 and k bytes for every code, and every length for
// the codes of m = 13..16.
TEST(BchEncodeLong, FullLengthsMatchTheBitSerialRule) {
    const uint64_t seed = 1234;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const BchPoly& code : BCH_CATALOGUE) {
        SCOPED_TRACE("id " + std::to_string(code.id));
        BchCodecPtr codec = bch_codec_new(code);
        ASSERT_NE(codec, nullptr);
        const size_t k = bch_data_bytes(code);
        for (size_t d : {k - 1, k}) {
            // Division is left out because of its cost at full length; the bit-serial twin and the
            // remainder checks still run.
            check_codeword(code, *codec, random_data(d, rng), false);
            if (HasFatalFailure()) return;
        }
        // Codes with m up to 12 have every length covered in the default run, and above 16 there
        // are too many lengths to try them all.
        if (code.m < 13 || code.m > 16) continue;
        for (size_t d = 0; d <= k; ++d) {
            const Bytes cw = encode_one(random_data(d, rng), code);
            ASSERT_TRUE(all_zero(remainder_of(cw, d, *codec))) << d << " bytes";
        }
    }
}

} // namespace
} // namespace varnu
