// Check values of the three checksums, the SHA-256 padding boundaries, incremental hashing split
// at every point, and both CRCs against bit-serial twins.
#include "payload/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/payload_internal.h"
#include "support/test_support.h"

namespace varnu {
namespace {

// Checks the digests and CRCs against fixed check values and against slower reference versions
// written here. Digests pass through hex strings, so a mismatch prints in readable form. The CRC
// references work one bit at a time. The SHA-256 reference does its own padding and calls only the
// portable block function, so it shares no buffering with the context calls. The parameterised
// fixture runs one set of checks per block function, and each context goes through init, updates
// and final in that order.
std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string sha_hex(const std::string& text) {
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256(text.data(), text.size(), out);
    return hex(out, sizeof out);
}

// Works low bit first: bytes enter at the bottom and the register shifts right. The final
// inversion turns the untouched start value into 0, the result expected for empty input.
uint32_t crc32_bitwise(const std::vector<uint8_t>& data) {
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        reg ^= b;
        for (int i = 0; i < 8; ++i) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

// Works high bit first: each byte enters at the top and the register shifts left. There is no
// final inversion, so empty input returns 0xFFFF.
uint16_t crc16_bitwise(const std::vector<uint8_t>& data) {
    uint16_t reg = 0xFFFF;
    for (uint8_t b : data) {
        reg = static_cast<uint16_t>(reg ^ (b << 8));
        // The shift is done in int, so 0x8000 << 1 gives 0x10000; the cast drops that carried-out
        // bit before the next round.
        for (int i = 0; i < 8; ++i)
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    return reg;
}

TEST(Checksum, CrcCheckValues) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc16("123456789", 9), 0x29B1);
    EXPECT_EQ(crc16("abc", 3), 0x514A);
    // A null pointer must be accepted when the length is 0.
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST(Checksum, CrcsMatchBitSerialTwins) {
    const uint64_t seed = 20240601;
    // 7, 8, 9 and 15, 16, 17 lie on either side of 8 and 16, so a loop taking that many bytes at a
    // time runs both with and without leftovers.
    for (size_t n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 1000u, 4097u, 100003u}) {
        std::vector<uint8_t> data = test::random_bytes(n, seed + n);
        EXPECT_EQ(crc32(data.data(), data.size()), crc32_bitwise(data)) << "n=" << n;
        EXPECT_EQ(crc16(data.data(), data.size()), crc16_bitwise(data)) << "n=" << n;
    }
}

TEST(Checksum, Sha256FipsVectors) {
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Padding needs at least 9 bytes, the 0x80 marker and an 8-byte length. So 55 bytes still fit one
// 64-byte block and 56 need a second; likewise 119 fit two blocks and 120 need a third.
TEST(Checksum, Sha256PaddingBoundaries) {
    struct Case {
        size_t n;
        const char* digest;
    };
    // SHA-256 of n bytes 'a'.
    const Case cases[] = {
        {1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {57, "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha_hex(std::string(c.n, 'a')), c.digest) << "n=" << c.n;
}

TEST(Checksum, Sha256IncrementalSplitAnywhere) {
    const std::vector<uint8_t> msg = test::random_bytes(150, 77);
    uint8_t whole[SHA256_DIGEST_SIZE];
    sha256(msg.data(), msg.size(), whole);
    // 150 bytes are two full blocks and 22 more. The inner loop starts at b = a, so the middle
    // piece is empty once for every a, and at a = 150 the last two pieces are both empty.
    for (size_t a = 0; a <= msg.size(); ++a) {
        for (size_t b = a; b <= msg.size(); b += 13) { // three pieces: [0,a) [a,b) [b,end)
            Sha256Context ctx;
            sha256_init(ctx);
            sha256_update(ctx, msg.data(), a);
            sha256_update(ctx, msg.data() + a, b - a);
            sha256_update(ctx, msg.data() + b, msg.size() - b);
            uint8_t out[SHA256_DIGEST_SIZE];
            sha256_final(ctx, out);
            ASSERT_EQ(hex(out, 32), hex(whole, 32)) << "split at " << a << "," << b;
        }
    }
    // byte by byte
    Sha256Context ctx;
    sha256_init(ctx);
    for (uint8_t byte : msg) sha256_update(ctx, &byte, 1);
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_final(ctx, out);
    EXPECT_EQ(hex(out, 32), hex(whole, 32));
}

// Both block functions, selected in turn: the check values, then random messages of every
// length around the block boundaries and a few large ones, against the portable rounds alone.
class Sha256Path : public ::testing::TestWithParam<bool> {
  protected:
    // A skip raised in SetUp also keeps the test body from running. The portable case never skips.
    void SetUp() override {
        if (GetParam() && !sha256_hardware_available())
            GTEST_SKIP() << "no SHA extensions on this processor";
    }
    // The digest through the block function under test, in one update.
    std::string digest_hex(const void* data, size_t len) const {
        Sha256Context ctx;
        sha256_init_with(ctx, GetParam());
        // Both block functions give the same digest, so a quiet fall back to the portable one
        // would pass the comparisons; this check exposes it.
        EXPECT_EQ(ctx.hardware, GetParam());
        sha256_update(ctx, data, len);
        uint8_t out[SHA256_DIGEST_SIZE];
        sha256_final(ctx, out);
        return hex(out, sizeof out);
    }
    std::string digest_hex(const std::string& text) const {
        return digest_hex(text.data(), text.size());
    }
};

std::string portable_sha_hex(const std::vector<uint8_t>& msg) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const size_t whole = msg.size() / 64;
    sha256_blocks_portable(state, msg.data(), whole);
    // The tail holds the 0 to 63 bytes left after the whole blocks.
    std::vector<uint8_t> tail(msg.begin() + static_cast<long>(64 * whole), msg.end());
    // A 55-byte tail becomes 56 with the marker and needs no zeros, ending as one block. A 56-byte
    // tail becomes 57 and is filled up to 120, ending as two.
    tail.push_back(0x80);
    while (tail.size() % 64 != 56) tail.push_back(0);
    // The length is counted in bits over the whole message, not just the tail, and stored high
    // byte first: 200 bytes give 1600, or 0x640, so the last two bytes are 06 40.
    const uint64_t bits = 8 * uint64_t{msg.size()};
    for (int b = 7; b >= 0; --b) tail.push_back(static_cast<uint8_t>(bits >> (8 * b)));
    sha256_blocks_portable(state, tail.data(), tail.size() / 64);
    uint8_t out[SHA256_DIGEST_SIZE];
    // State words are written out high byte first, with shifts of 24, 16, 8 and 0.
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<uint8_t>(state[w] >> (24 - 8 * b));
    return hex(out, sizeof out);
}

TEST_P(Sha256Path, CheckValuesAndRandomMessages) {
    EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding forms a block of its own.
    EXPECT_EQ(digest_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const uint64_t seed = 4242;
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
    // 4096 is 64 full blocks and 4095 one byte short of that; 65537 and 1000003 leave 1 and 3
    // bytes over.
    for (size_t n : {4095u, 4096u, 65537u, 1000003u}) sizes.push_back(n);
    for (size_t n : sizes) {
        const std::vector<uint8_t> msg = test::random_bytes(n, seed + n);
        ASSERT_EQ(digest_hex(msg.data(), msg.size()), portable_sha_hex(msg))
            << "n=" << n << " seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(BothBlockFunctions, Sha256Path, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The returned text becomes part of the test name, so it must be
                             // unique and hold only letters, digits or underscores.
                             return info.param ? "Extensions" : "Portable";
                         });

} // namespace
} // namespace varnu
