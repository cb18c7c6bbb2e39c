// CRC-32 (reflected, 0xEDB88320), CRC-16/CCITT-FALSE (0x1021, MSB first) and SHA-256.
// The CRC tables are constant data made at compile time. SHA-256 blocks go through the x86 SHA
// extensions when the processor has them (asked once with cpuid, before main runs), else through
// the portable rounds; both give the same digest.
#include "payload/checksum.h"

#include <cassert>
#include <cstring>

#include "payload/payload_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VARNU_SHA_EXTENSIONS 1
#endif

namespace varnu {

namespace {

// The array sits in a struct because a constexpr function can return a struct by value but not a
// plain array.
struct Crc32Table {
    uint32_t entry[256] = {};
};

// Entry i is what is left of the value i after eight bit steps of the reflected polynomial. For i
// = 128, seven shifts bring the bit down to 1 and the eighth drops it and folds the polynomial in,
// so entry[128] is 0xEDB88320.
constexpr Crc32Table crc32_build_table() {
    Crc32Table t;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        t.entry[i] = value;
    }
    return t;
}

// entry[j][v]: the CRC16 register after byte v and then j zero bytes, from a zero register;
// table 0 is the byte-at-a-time table, the others let eight bytes go in one step.
struct Crc16Tables {
    uint16_t entry[8][256] = {};
};

// Table 0 is made bit by bit and the other seven are derived from it, so it must be complete
// before the second loop starts. For i = 1 the bit reaches 0x8000 after seven shifts and the
// eighth gives entry[0][1] = 0x1021.
constexpr Crc16Tables crc16_build_tables() {
    Crc16Tables t;
    for (uint32_t i = 0; i < 256; ++i) {
        // The byte starts in the top half because this CRC takes its bits from the most
        // significant end.
        uint16_t value = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            value = static_cast<uint16_t>((value & 0x8000) ? (value << 1) ^ 0x1021 : value << 1);
        t.entry[0][i] = value;
    }
    for (int j = 1; j < 8; ++j) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint16_t prev = t.entry[j - 1][i];
            // Feeds one more zero byte to the previous table's register. For entry[1][1], prev is
            // 0x1021, so the result is 0x2100 ^ entry[0][0x10], which is 0x2100 ^ 0x1231 = 0x3331.
            t.entry[j][i] = static_cast<uint16_t>((prev << 8) ^ t.entry[0][prev >> 8]);
        }
    }
    return t;
}

constexpr Crc32Table CRC32_TABLE = crc32_build_table();
constexpr Crc16Tables CRC16_TABLES = crc16_build_tables();
constexpr const uint32_t (&crc32_table)[256] = CRC32_TABLE.entry;
constexpr const uint16_t (&crc16_tables)[8][256] = CRC16_TABLES.entry;

constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since n = 0 would shift by 32, which is undefined. The callers here use 2 to
// 25.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// One compression of a 64-byte block into the chaining words.
void sha256_compress(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    // Words are put together byte by byte, most significant first, so the block needs no alignment
    // and the host's byte order does not matter. Each byte is widened to uint32_t first, as a
    // promoted int could overflow when shifted by 24.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
               (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        // Both sums must be taken from the old a to h before the words move. The e, f, g term
        // takes f's bit where e is 1 and g's bit where it is 0; the a, b, c term in t2 is their
        // bitwise majority.
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      SHA256_K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The words move from h upwards so that each is copied before it is overwritten; in
        // particular e needs the old d before d takes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the words it started from, modulo 2^32, which chains this
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Only the chaining words change here. The caller keeps bit_length and fill in step with the
// blocks it passes.
void sha256_blocks(const Sha256Context& ctx, uint32_t state[8], const uint8_t* data,
                   uint64_t nblocks) {
    if (ctx.hardware) {
        sha256_blocks_hardware(state, data, nblocks);
    } else {
        sha256_blocks_portable(state, data, nblocks);
    }
}

} // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, uint64_t nblocks) {
    for (uint64_t i = 0; i < nblocks; ++i) sha256_compress(state, data + 64 * i);
}

#ifdef VARNU_SHA_EXTENSIONS

// All three features are required because sha256_blocks_hardware is compiled for them and uses
// instructions from each. A processor that lacks one of the cpuid leaves counts as not having
// them.
bool sha256_hardware_available() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // These bits are taken out of c now because the second query overwrites all four registers.
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The state is held as ABEF and CDGH, the order sha256rnds2 works on; each step of the loop
// does four rounds and, from the fifth step on, extends the message schedule by four words.
__attribute__((target("sha,ssse3,sse4.1"))) void
sha256_blocks_hardware(uint32_t state[8], const uint8_t* data, uint64_t nblocks) {
    // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
    // ones.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The lane names on the right run from the highest lane to the lowest, so DCBA has state[0] in
    // the lowest.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));      // DCBA
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)); // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                          // CDAB
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                        // EFGH
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                // ABEF
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                     // CDGH

    for (uint64_t block = 0; block < nblocks; ++block, data += 64) {
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        }
        for (int step = 0; step < 16; ++step) {
            // w is a ring of the last sixteen schedule words. At step 4, words is w[0] with
            // W[0..3], to be replaced by W[16..19], while w[3] holds the newest, W[12..15].
            __m128i& words = w[step & 3];
            if (step >= 4) {
                // W[i..i+3] from W[i-16..i-1]: sigma0 terms, W[i-7..i-4], then sigma1 terms.
                const __m128i older = _mm_sha256msg1_epu32(words, w[(step + 1) & 3]);
                // Spans two vectors to get the words seven back: at step 4 it joins W[9..11] from
                // w[2] with W[12] from w[3].
                const __m128i mid = _mm_alignr_epi8(w[(step + 3) & 3], w[(step + 2) & 3], 4);
                words = _mm_sha256msg2_epu32(_mm_add_epi32(older, mid), w[(step + 3) & 3]);
            }
            __m128i msg = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * step)));
            // Each call does two rounds and returns the new ABEF, while the old ABEF serves as the
            // new CDGH. The roles therefore swap after the first call and swap back after the
            // second, so both names are right again after four rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            // The instruction reads only the two low lanes of msg, so the upper two words are
            // moved down for the second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);     // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);    // DCHG
    // The result goes into abef, not cdgh, because the next line still needs cdgh as DCHG.
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0); // DCBA
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

#else

bool sha256_hardware_available() {
    return false;
}

// Lets sha256_blocks build unchanged on other processors; a direct call still gives the right
// state.
void sha256_blocks_hardware(uint32_t state[8], const uint8_t* data, uint64_t nblocks) {
    sha256_blocks_portable(state, data, nblocks);
}

#endif

namespace {

// Whether this processor runs the extensions: asked once, while the program starts.
const bool SHA_HARDWARE = sha256_hardware_available();

} // namespace

uint32_t crc32(const void* data, uint64_t len) {
    assert(data != nullptr || len == 0);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t reg = 0xFFFFFFFFu;
    // The low byte of the register leaves first, as the CRC is reflected. A single zero byte looks
    // up entry 0xFF, and the final XOR then gives 0xD202EF8D.
    for (uint64_t i = 0; i < len; ++i) reg = (reg >> 8) ^ crc32_table[(reg ^ p[i]) & 0xFF];
    return reg ^ 0xFFFFFFFFu;
}

uint16_t crc16(const void* data, uint64_t len) {
    return crc16_update(0xFFFF, data, len);
}

uint16_t crc16_update(uint16_t reg, const void* data, uint64_t len) {
    assert(data != nullptr || len == 0);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Eight bytes per step: the register folds into the first two, and each byte's share is
    // its table entry for the bytes that follow it within the step.
    for (; len >= 8; len -= 8, p += 8) {
        // The old register needs no term of its own, since its 16 bits have been shifted out after
        // eight bytes. p[0] uses table 7 because seven bytes follow it, and p[7] uses table 0.
        reg = static_cast<uint16_t>(
            crc16_tables[7][p[0] ^ (reg >> 8)] ^ crc16_tables[6][p[1] ^ (reg & 0xFF)] ^
            crc16_tables[5][p[2]] ^ crc16_tables[4][p[3]] ^ crc16_tables[3][p[4]] ^
            crc16_tables[2][p[5]] ^ crc16_tables[1][p[6]] ^ crc16_tables[0][p[7]]);
    }
    // Takes the last zero to seven bytes, so a piece may have any length without changing the
    // result.
    for (uint64_t i = 0; i < len; ++i)
        reg = static_cast<uint16_t>((reg << 8) ^ crc16_tables[0][((reg >> 8) ^ p[i]) & 0xFF]);
    return reg;
}

void sha256_init(Sha256Context& ctx) {
    sha256_init_with(ctx, SHA_HARDWARE);
}

void sha256_init_with(Sha256Context& ctx, bool hardware) {
    static constexpr uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx.state, INITIAL, sizeof INITIAL);
    std::memset(ctx.block, 0, sizeof ctx.block);
    ctx.fill = 0;
    ctx.bit_length = 0;
    // A request for the extensions is granted only when the processor has them; false forces the
    // portable rounds.
    ctx.hardware = hardware && SHA_HARDWARE;
    ctx.open = true;
}

// Bytes are buffered only when they do not make a whole block. With fill = 60 and len = 100, 4
// bytes complete the buffered block, 64 are compressed straight from the input and 32 stay in
// block. An empty update changes nothing.
void sha256_update(Sha256Context& ctx, const void* data, uint64_t len) {
    assert(ctx.open && ctx.fill < 64 && (data != nullptr || len == 0));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // The direct path needs an empty buffer, or these blocks would overtake bytes that came
        // earlier.
        if (ctx.fill == 0 && len >= 64) { // whole blocks straight from the input
            const uint64_t nblocks = len / 64;
            sha256_blocks(ctx, ctx.state, p, nblocks);
            ctx.bit_length += 512 * nblocks;
            p += 64 * nblocks;
            len -= 64 * nblocks;
            continue;
        }
        uint64_t take = 64 - ctx.fill;
        if (take > len) take = len;
        std::memcpy(ctx.block + ctx.fill, p, take);
        ctx.fill += static_cast<uint32_t>(take);
        p += take;
        len -= take;
        // A full block is compressed at once, which keeps fill below 64 between calls, as the
        // asserts and the padding in sha256_final require.
        if (ctx.fill == 64) {
            sha256_blocks(ctx, ctx.state, ctx.block, 1);
            ctx.bit_length += 512;
            ctx.fill = 0;
        }
    }
}

void sha256_final(Sha256Context& ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    assert(ctx.open && ctx.fill < 64);
    // bit_length has counted only compressed blocks so far, so the buffered bytes are added before
    // the padding, which is not part of the length.
    ctx.bit_length += 8 * uint64_t{ctx.fill};
    uint32_t i = ctx.fill;
    ctx.block[i++] = 0x80;
    // The length takes the last 8 bytes of a block. With fill = 55 the 0x80 byte ends at 56 and
    // one block is enough; with fill = 56, i is 57 and a second block is needed.
    if (i > 56) { // no room for the length: the padding takes an extra block
        std::memset(ctx.block + i, 0, 64 - i);
        sha256_blocks(ctx, ctx.state, ctx.block, 1);
        i = 0;
    }
    std::memset(ctx.block + i, 0, 56 - i);
    // The bit length is stored most significant byte first, as are the digest words below.
    for (int b = 0; b < 8; ++b)
        ctx.block[56 + b] = static_cast<uint8_t>(ctx.bit_length >> (56 - 8 * b));
    sha256_blocks(ctx, ctx.state, ctx.block, 1);
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b)
            out[4 * w + b] = static_cast<uint8_t>(ctx.state[w] >> (24 - 8 * b));
    ctx.fill = 0;
    // Further updates or a second final trip the asserts until the context is initialised again.
    ctx.open = false;
}

void sha256(const void* data, uint64_t len, uint8_t out[SHA256_DIGEST_SIZE]) {
    Sha256Context ctx;
    sha256_init(ctx);
    sha256_update(ctx, data, len);
    sha256_final(ctx, out);
}

} // namespace varnu
