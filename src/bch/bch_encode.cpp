// BCH encoder: parity r(x) = x^p d(x) mod g(x) by a shift register held in 64-bit words
// (the register's bytes big-endian, first byte at the top of word 0). Eight input bytes are
// taken per step: the top word XOR the input selects one entry in each of eight slice
// tables, the register moves up one word and the entries are XORed in. The result equals
// the bit-serial register bit for bit; a byte step and a bit step finish the tails.
#include "bch/bch_encode.h"

#include <cassert>
#include <cstring>
#include <new>

#include "bch/bch_gpu.h"
#include "bch/bch_internal.h"

namespace varnu {

namespace {

// One step swallows exactly one 64-bit word, hence eight slices. feed_words names its eight
// lookups by hand, so this number cannot change on its own.
constexpr int SLICES = 8;

// Assembles the word by shifts, so p[0] lands in the top byte whatever the host's byte order, and
// p needs no alignment.
uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The register is left-aligned: 11 bytes in 2 words fill word 0 and the top 24 bits of word 1, and
// the rest stays zero. The words are cleared first because the bytes are ORed in. nbytes must not
// exceed 8 * nwords.
void bytes_to_words(const uint8_t* bytes, int nbytes, uint64_t* words, int nwords) {
    for (int i = 0; i < nwords; ++i) words[i] = 0;
    for (int j = 0; j < nbytes; ++j) words[j / 8] |= uint64_t{bytes[j]} << (56 - 8 * (j % 8));
}

void words_to_bytes(const uint64_t* words, uint8_t* bytes, int nbytes) {
    for (int j = 0; j < nbytes; ++j)
        bytes[j] = static_cast<uint8_t>(words[j / 8] >> (56 - 8 * (j % 8)));
}

// One byte step on the word register: e = slice 0 entry (v XOR top byte), shift by 8, XOR e.
void word_byte_step(uint64_t* w, int nwords, uint8_t v, const uint64_t* slice0) {
    // The entry is chosen before the shift, which pushes the top byte out of w[0].
    const uint64_t* e =
        slice0 + static_cast<size_t>(static_cast<uint8_t>((w[0] >> 56) ^ v)) * nwords;
    // Going upwards lets the shift run in place: w[i + 1] still holds its old value when w[i]
    // takes its top byte.
    for (int i = 0; i + 1 < nwords; ++i) w[i] = ((w[i] << 8) | (w[i + 1] >> 56)) ^ e[i];
    w[nwords - 1] = (w[nwords - 1] << 8) ^ e[nwords - 1];
}

// One bit step on the word register.
void word_bit_step(uint64_t* w, int nwords, int bit, const uint64_t* generator) {
    // Read before the shift discards the top bit. That bit stands for the x^p term, which is why
    // the generator words leave the leading coefficient out.
    const uint64_t feedback = (w[0] >> 63) ^ static_cast<uint64_t>(bit & 1);
    for (int i = 0; i + 1 < nwords; ++i) w[i] = (w[i] << 1) | (w[i + 1] >> 63);
    w[nwords - 1] <<= 1;
    if (feedback) {
        for (int i = 0; i < nwords; ++i) w[i] ^= generator[i];
    }
}

// Feeds n bytes: eight per step through the slice tables, then single bytes.
// Slice j, entry v: the register after v followed by j zero bytes, so byte j of the step
// (counted from the last) takes slice j.
template <int W>
void feed_words(uint64_t* reg, const uint8_t* p, uint64_t n, const uint64_t* tables) {
    // Words in one slice table: 256 entries of W words each.
    constexpr size_t SLICE = 256 * static_cast<size_t>(W);
    uint64_t w[W];
    for (int i = 0; i < W; ++i) w[i] = reg[i];
    while (n >= 8) {
        // The step is linear over GF(2), so the old top word can be merged with the input and each
        // byte's effect looked up separately. The first byte sits at the top of x and has seven
        // more bytes after it, so it uses slice 7; the last byte uses slice 0.
        const uint64_t x = w[0] ^ load_be64(p);
        const uint64_t* e7 = tables + 7 * SLICE + (x >> 56) * W;
        const uint64_t* e6 = tables + 6 * SLICE + ((x >> 48) & 0xff) * W;
        const uint64_t* e5 = tables + 5 * SLICE + ((x >> 40) & 0xff) * W;
        const uint64_t* e4 = tables + 4 * SLICE + ((x >> 32) & 0xff) * W;
        const uint64_t* e3 = tables + 3 * SLICE + ((x >> 24) & 0xff) * W;
        const uint64_t* e2 = tables + 2 * SLICE + ((x >> 16) & 0xff) * W;
        const uint64_t* e1 = tables + 1 * SLICE + ((x >> 8) & 0xff) * W;
        const uint64_t* e0 = tables + (x & 0xff) * W;
        for (int i = 0; i < W; ++i) {
            // Eight bytes shift the register by exactly one word, so each word takes its lower
            // neighbour's old value and the last takes zero. The upward order keeps w[i + 1]
            // unmodified until it is read.
            const uint64_t next = i + 1 < W ? w[i + 1] : 0;
            w[i] = next ^ e7[i] ^ e6[i] ^ e5[i] ^ e4[i] ^ e3[i] ^ e2[i] ^ e1[i] ^ e0[i];
        }
        p += 8;
        n -= 8;
    }
    // At most seven bytes are left here; slice 0 alone serves them.
    while (n > 0) {
        word_byte_step(w, W, *p++, tables);
        --n;
    }
    for (int i = 0; i < W; ++i) reg[i] = w[i];
}

void feed(const BchCodec& codec, uint64_t* reg, const uint8_t* p, uint64_t n) {
    assert(codec.words >= 1 && codec.words <= BCH_REGISTER_WORDS_MAX);
    assert(codec.slice_tables.size() == SLICES * 256 * static_cast<size_t>(codec.words));
    const uint64_t* t = codec.slice_tables.data();
    // Turns the run-time word count into a template argument, so the loops inside feed_words have
    // constant bounds.
    switch (codec.words) {
    case 1:
        feed_words<1>(reg, p, n, t);
        break;
    case 2:
        feed_words<2>(reg, p, n, t);
        break;
    case 3:
        feed_words<3>(reg, p, n, t);
        break;
    case 4:
        feed_words<4>(reg, p, n, t);
        break;
    case 5:
        feed_words<5>(reg, p, n, t);
        break;
    case 6:
        feed_words<6>(reg, p, n, t);
        break;
    case 7:
        feed_words<7>(reg, p, n, t);
        break;
    case 8:
        feed_words<8>(reg, p, n, t);
        break;
    case 9:
        feed_words<9>(reg, p, n, t);
        break;
    case 10:
        feed_words<10>(reg, p, n, t);
        break;
    case 11:
        feed_words<11>(reg, p, n, t);
        break;
    // Only 12 words remain for this case: bch_codec_new refuses more than 96 parity bytes.
    default:
        feed_words<12>(reg, p, n, t);
        break;
    }
}

// Register words after the received word (d data bytes, then the p parity bits).
void remainder_words(const uint8_t* data, uint64_t d, const uint8_t* parity, const BchCodec& codec,
                     uint64_t* reg) {
    assert(codec.code != nullptr && d <= bch_data_bytes(*codec.code));
    for (int i = 0; i < codec.words; ++i) reg[i] = 0;
    if (d > 0) feed(codec, reg, data, d);
    const int p = codec.parity_bits;
    // Only whole parity bytes go through feed. With p = 14, one byte is fed here and the top 6
    // bits of parity[1] follow bit by bit, so the 2 padding bits never reach the register.
    if (p >= 8) feed(codec, reg, parity, static_cast<uint64_t>(p / 8));
    // When p is a multiple of 8 there is no partial byte, and parity[p / 8] would lie past the end
    // of the parity.
    const uint8_t last = p % 8 != 0 ? parity[p / 8] : 0;
    for (int j = 0; j < p % 8; ++j)
        word_bit_step(reg, codec.words, (last >> (7 - j)) & 1, codec.generator_words);
}

} // namespace

uint32_t bch_data_bytes(const BchPoly& code) {
    // Rounds down, so that data and parity together never exceed n bits. For n = 127 and p = 14, k
    // = 113 / 8 = 14, and a full codeword uses 126 bits.
    return (code.n - code.parity_bits) / 8;
}

uint32_t bch_parity_bytes(const BchPoly& code) {
    return (uint32_t{code.parity_bits} + 7) / 8;
}

uint64_t bch_codeword_size(uint64_t d, const BchPoly& code) {
    const uint64_t np = bch_parity_bytes(code);
    return d > UINT64_MAX - np ? UINT64_MAX : d + np;
}

int bch_encoded_size_checked(uint64_t L, const BchPoly& code, uint64_t& out) {
    const uint64_t np = bch_parity_bytes(code);
    const uint64_t k = bch_data_bytes(code);
    out = 0;
    // A code without room for one whole data byte is refused too, before k is used as a divisor.
    if (k == 0) return -1;
    if (L == 0) {
        out = np;
        return 0;
    }
    // Rounds up without forming L + k - 1, which could overflow. With k = 14, np = 2 and L = 30
    // there are 3 chunks, so the size is 30 + 2 * 3 = 36.
    const uint64_t chunks = L / k + (L % k != 0 ? 1 : 0);
    // Tests L + np * chunks > UINT64_MAX in a rearranged form that cannot overflow itself.
    if (chunks > (UINT64_MAX - L) / np) return -1;
    out = L + np * chunks;
    return 0;
}

uint64_t bch_encoded_size(uint64_t L, const BchPoly& code) {
    uint64_t size = 0;
    return bch_encoded_size_checked(L, code, size) == 0 ? size : 0;
}

BchCodecPtr bch_codec_new(const BchPoly& code) {
    BchCodecPtr codec(new (std::nothrow) BchCodec());
    if (!codec) return nullptr;
    const int p = code.parity_bits;
    const int np = (p + 7) / 8;
    // Keeps the fixed-size register arrays large enough, and the word count within 1..12, before
    // anything is sized from p.
    if (p <= 0 || np > BCH_GENERATOR_REGISTER_BYTES) return nullptr;
    // Only the address is kept, so the record must outlive the codec.
    codec->code = &code;
    codec->parity_bits = p;
    codec->parity_bytes = np;
    codec->words = (np + 7) / 8;
    try {
        codec->byte_table.assign(256 * static_cast<size_t>(np), 0);
        codec->slice_tables.assign(SLICES * 256 * static_cast<size_t>(codec->words), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }

    // g_i sits at register position q = p - 1 - i (byte q / 8, bit 7 - q mod 8).
    const uint8_t* g = BCH_GENERATOR_TABLE + code.generator_offset;
    for (int i = 0; i < p; ++i) {
        // The generator table is packed lowest degree first from the least significant bit, the
        // reverse of the register. For p = 14, g_0 goes to q = 13, mask 0x04 of byte 1, and g_13
        // to the top bit of byte 0.
        if ((g[i / 8] >> (i % 8)) & 1) {
            const int q = p - 1 - i;
            codec->generator_register[q / 8] |= static_cast<uint8_t>(0x80u >> (q % 8));
        }
    }
    for (int v = 0; v < 256; ++v) {
        uint8_t* entry = codec->byte_table.data() + static_cast<size_t>(v) * np;
        // Relies on the entry starting as zeros from assign, since the eight bit steps update it
        // in place.
        for (int j = 7; j >= 0; --j)
            bch_lfsr_bit(entry, (v >> j) & 1, codec->generator_register, np);
    }

    const int W = codec->words;
    bytes_to_words(codec->generator_register, np, codec->generator_words, W);
    uint64_t* slice0 = codec->slice_tables.data();
    for (int v = 0; v < 256; ++v)
        bytes_to_words(codec->byte_table.data() + static_cast<size_t>(v) * np, np, slice0 + v * W,
                       W);
    // Each slice is the previous one advanced by a zero byte. Slice 0 must be complete first,
    // because word_byte_step looks its entries up there.
    for (int s = 1; s < SLICES; ++s) {
        uint64_t* prev = slice0 + static_cast<size_t>(s - 1) * 256 * W;
        uint64_t* cur = slice0 + static_cast<size_t>(s) * 256 * W;
        for (int v = 0; v < 256; ++v) {
            std::memcpy(cur + v * W, prev + v * W, sizeof(uint64_t) * W);
            word_byte_step(cur + v * W, W, 0, slice0);
        }
    }
    return codec;
}

bool bch_is_catalogued(const BchPoly& code) {
    // The id range is tested before it indexes the catalogue. Comparing addresses then rejects a
    // copy with a valid id, whose lifetime a process-wide codec could not depend on.
    return code.id >= 1 && code.id <= BCH_CODE_COUNT && &code == &BCH_CATALOGUE[code.id - 1];
}

const BchCodec* bch_codec_get(const BchPoly& code) {
    if (!bch_is_catalogued(code)) return nullptr;
    static BchBuildOnce<BchCodec> slots[BCH_CODE_COUNT]; // by id - 1
    return slots[code.id - 1].get([&code] { return bch_codec_new(code); });
}

void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* generator_register, int np) {
    const int feedback = ((reg[0] >> 7) ^ bit) & 1;
    for (int i = 0; i + 1 < np; ++i)
        reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
    reg[np - 1] = static_cast<uint8_t>(reg[np - 1] << 1);
    if (feedback) {
        for (int i = 0; i < np; ++i) reg[i] ^= generator_register[i];
    }
}

void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchCodec& codec) {
    assert(codec.byte_table.size() == 256 * static_cast<size_t>(codec.parity_bytes));
    const int np = codec.parity_bytes;
    // Selected before the loop overwrites reg[0]; the XOR of two bytes stays within 0..255.
    const uint8_t* e = codec.byte_table.data() + static_cast<size_t>(byte ^ reg[0]) * np;
    for (int i = 0; i + 1 < np; ++i) reg[i] = reg[i + 1] ^ e[i];
    reg[np - 1] = e[np - 1];
}

void bch_encode_codeword_with(const uint8_t* data, uint64_t d, const BchCodec& codec,
                              uint8_t* out) {
    // A codeword holds at most k data bytes: more would be a longer word than the code's n bits.
    assert(codec.code != nullptr && d <= bch_data_bytes(*codec.code));
    uint64_t reg[BCH_REGISTER_WORDS_MAX] = {};
    if (d > 0) {
        std::memmove(out, data, d);
        feed(codec, reg, data, d);
    }
    // The register is exactly the parity, and its padding bits are zero because neither the shifts
    // nor the generator set them. With d = 0 it was never fed, so the parity is all zero.
    words_to_bytes(reg, out + d, codec.parity_bytes);
}

int bch_encode_codeword(const uint8_t* data, uint64_t d, const BchPoly& code, uint8_t* out) {
    if (d > bch_data_bytes(code)) return -1;
    const BchCodec* codec = bch_codec_get(code);
    if (!codec) return -1;
    bch_encode_codeword_with(data, d, *codec, out);
    return 0;
}

uint64_t bch_encode_blob(const uint8_t* blob, uint64_t L, const BchPoly& code, uint8_t* out) {
    uint64_t total = 0;
    if (out == nullptr || bch_encoded_size_checked(L, code, total) != 0) return 0;
    const uint64_t np = bch_parity_bytes(code);
    // An empty blob is stored as one codeword without data, whose parity is zero, so blob may be
    // null here and no codec is needed.
    if (L == 0) {
        std::memset(out, 0, np);
        return np;
    }
    if (blob == nullptr) return 0;
    if (gpu_bch_wanted(L, code)) {
        const uint64_t written = gpu_bch_encode(blob, L, code, out);
        // A result of 0 is not final: the loop below then encodes the whole blob again from the
        // start of out.
        if (written != 0) return written;
    }
    const BchCodec* codec = bch_codec_get(code);
    if (!codec) return 0;
    const uint64_t k = bch_data_bytes(code);
    uint64_t pos = 0;
    uint64_t written = 0;
    while (pos < L) {
        // Only the last chunk can be short. With k = 14, np = 2 and L = 30 the chunks are 14, 14
        // and 2 bytes, and written goes 16, 32, 36.
        const uint64_t d = L - pos < k ? L - pos : k;
        bch_encode_codeword_with(blob + pos, d, *codec, out + written);
        pos += d;
        written += d + np;
    }
    assert(written == total);
    return written;
}

void bch_remainder(const uint8_t* data, uint64_t d, const uint8_t* parity, const BchCodec& codec,
                   uint8_t* out_register) {
    uint64_t reg[BCH_REGISTER_WORDS_MAX];
    remainder_words(data, d, parity, codec, reg);
    words_to_bytes(reg, out_register, codec.parity_bytes);
}

bool bch_is_codeword(const uint8_t* data, uint64_t d, const uint8_t* parity,
                     const BchCodec& codec) {
    uint64_t reg[BCH_REGISTER_WORDS_MAX];
    remainder_words(data, d, parity, codec, reg);
    uint64_t any = 0;
    // Whole words can be tested, since the bits beyond the p register bits stay zero.
    for (int i = 0; i < codec.words; ++i) any |= reg[i];
    return any == 0;
}

} // namespace varnu
