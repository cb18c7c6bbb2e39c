// Reed-Solomon over GF(256): log/antilog tables, the block decoder (syndromes, Berlekamp-Massey,
// Chien search with Forney magnitudes over the whole 255-symbol frame) and the blob decoder that
// walks the blocks of a string. Every step that could read or write outside the frame is bounded
// by nsym <= 32; lengths are 64-bit and checked before any arithmetic that could overflow.
#include "legacy/rs.h"

#include <cstring>

namespace varnu {

namespace {

// The tables of GF(256), constant data made at compile time: exp[i] = alpha^i (twice over, so
// that a sum of two logs needs no reduction), log[alpha^i] = i, and mul_alpha[i][v] = v * alpha^i
// for i < 32, so that the syndrome loop is one lookup per symbol.
struct RsTables {
    uint8_t exp[512] = {};
    uint8_t log[256] = {};
    uint8_t mul_alpha[RS_MAX_NSYM][256] = {};
};

constexpr RsTables rs_build_tables() {
    RsTables t;
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= RS_GF_POLY;
    }
    for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
    t.log[0] = 0;
    for (int i = 0; i < RS_MAX_NSYM; ++i) {
        for (int v = 0; v < 256; ++v) t.mul_alpha[i][v] = v == 0 ? 0 : t.exp[t.log[v] + i];
    }
    return t;
}

constexpr RsTables RS_TABLES = rs_build_tables();
constexpr const uint8_t (&RS_EXP)[512] = RS_TABLES.exp;
constexpr const uint8_t (&RS_LOG)[256] = RS_TABLES.log;
constexpr const uint8_t (&RS_MUL_ALPHA)[RS_MAX_NSYM][256] = RS_TABLES.mul_alpha;

constexpr int FRAME = RS_FRAME_SIZE;
constexpr int POLY_SLOTS = RS_MAX_NSYM + 1;

bool rs_nsym_valid(int nsym) {
    return nsym >= 0 && nsym <= RS_MAX_NSYM && nsym % 2 == 0;
}

// Product and quotient straight from the tables (both built; operands checked for zero).
inline uint8_t table_mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return RS_EXP[RS_LOG[a] + RS_LOG[b]];
}

inline uint8_t table_div(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return RS_EXP[RS_LOG[a] + 255 - RS_LOG[b]];
}

// S_i = frame(alpha^i), i = 0 .. nsym - 1, Horner from frame[0] (the x^254 coefficient):
// acc_i = acc_i * alpha^i + frame[j]. Returns true when every syndrome is zero.
bool rs_syndromes(const uint8_t* frame, int nsym, uint8_t* syndromes) {
    uint8_t acc[RS_MAX_NSYM] = {};
    for (int j = 0; j < FRAME; ++j) {
        const uint8_t symbol = frame[j];
        for (int i = 0; i < nsym; ++i)
            acc[i] = static_cast<uint8_t>(RS_MUL_ALPHA[i][acc[i]] ^ symbol);
    }
    uint8_t any = 0;
    for (int i = 0; i < nsym; ++i) {
        syndromes[i] = acc[i];
        any |= acc[i];
    }
    return any == 0;
}

// Berlekamp-Massey: the error locator Lambda (POLY_SLOTS coefficients, lowest degree first) of
// the syndromes; returns its degree L.
int rs_berlekamp_massey(const uint8_t* syndromes, int nsym, uint8_t* lambda) {
    uint8_t cur[POLY_SLOTS] = {1};
    uint8_t prev[POLY_SLOTS] = {1};
    int degree = 0;
    uint8_t b = 1;
    int shift = 1;
    for (int r = 0; r < nsym; ++r) {
        uint8_t delta = syndromes[r];
        for (int i = 1; i <= degree; ++i) delta ^= table_mul(cur[i], syndromes[r - i]);
        if (delta == 0) {
            ++shift;
            continue;
        }
        uint8_t saved[POLY_SLOTS];
        std::memcpy(saved, cur, sizeof cur);
        uint8_t coef = table_div(delta, b);
        // cur(x) -= coef * x^shift * prev(x); shift <= r + 1 <= nsym keeps the index <= 32.
        for (int i = 0; i <= nsym - shift; ++i) cur[shift + i] ^= table_mul(coef, prev[i]);
        if (2 * degree <= r) {
            degree = r + 1 - degree;
            std::memcpy(prev, saved, sizeof prev);
            b = delta;
            shift = 1;
        } else {
            ++shift;
        }
    }
    std::memcpy(lambda, cur, sizeof cur);
    return degree;
}

} // namespace

void rs_tables_init() {}

uint8_t rs_exp(unsigned i) {
    return RS_EXP[i % 255];
}

uint8_t rs_log(uint8_t x) {
    return x == 0 ? 0 : RS_LOG[x];
}

uint8_t rs_mul(uint8_t a, uint8_t b) {
    return table_mul(a, b);
}

uint8_t rs_div(uint8_t a, uint8_t b) {
    return table_div(a, b);
}

uint8_t rs_poly_eval(const uint8_t* coefficients, int count, uint8_t x) {
    if (coefficients == nullptr || count <= 0) return 0;
    uint8_t acc = coefficients[count - 1];
    for (int i = count - 2; i >= 0; --i)
        acc = static_cast<uint8_t>(table_mul(acc, x) ^ coefficients[i]);
    return acc;
}

int rs_nsym_for_level(int level) {
    static constexpr int NSYM[] = {0, 8, 16, 24, 32};
    if (level < 0 || level > 4) return -1;
    return NSYM[level];
}

int rs_data_bytes(int nsym) {
    return rs_nsym_valid(nsym) ? FRAME - nsym : -1;
}

uint64_t rs_encoded_size(uint64_t length, int nsym) {
    if (!rs_nsym_valid(nsym)) return 0;
    if (nsym == 0) return length;
    if (length == 0) return 0;
    uint64_t k = static_cast<uint64_t>(FRAME - nsym);
    uint64_t blocks = length / k + (length % k != 0 ? 1 : 0);
    uint64_t parity = blocks * static_cast<uint64_t>(nsym); // blocks <= 2^64 / 223: no overflow
    if (length > UINT64_MAX - parity) return 0;
    return length + parity;
}

int rs_decode_block(const uint8_t* block, uint64_t block_size, uint64_t d, int nsym, uint8_t* out,
                    int* corrected) {
    if (!rs_nsym_valid(nsym)) return -1;
    if (nsym == 0) {
        if (block_size != d) return -1;
        if (d > 0) {
            if (block == nullptr || out == nullptr) return -1;
            std::memcpy(out, block, d);
        }
        if (corrected != nullptr) *corrected = 0;
        return 0;
    }
    const int k = FRAME - nsym;
    if (d > static_cast<uint64_t>(k) || block_size != d + static_cast<uint64_t>(nsym)) return -1;
    if (block == nullptr || (d > 0 && out == nullptr)) return -1;
    const int data_len = static_cast<int>(d);

    // Frame: data, the shortening zeros, then the parity at k .. 254.
    uint8_t frame[FRAME] = {};
    std::memcpy(frame, block, static_cast<size_t>(data_len));
    std::memcpy(frame + k, block + data_len, static_cast<size_t>(nsym));

    uint8_t syndromes[RS_MAX_NSYM];
    if (rs_syndromes(frame, nsym, syndromes)) {
        if (data_len > 0) std::memcpy(out, frame, static_cast<size_t>(data_len));
        if (corrected != nullptr) *corrected = 0;
        return 0;
    }

    uint8_t lambda[POLY_SLOTS];
    const int degree = rs_berlekamp_massey(syndromes, nsym, lambda);
    if (degree == 0 || degree > nsym / 2) return -1;

    // Omega(x) = S(x) * Lambda(x) mod x^nsym.
    uint8_t omega[RS_MAX_NSYM] = {};
    for (int i = 0; i < nsym; ++i) {
        uint8_t acc = 0;
        for (int j = 0; j <= i && j <= degree; ++j) acc ^= table_mul(lambda[j], syndromes[i - j]);
        omega[i] = acc;
    }
    // Lambda'(x): in characteristic 2 only the odd-degree terms survive.
    uint8_t derivative[POLY_SLOTS] = {};
    for (int i = 1; i <= degree; i += 2) derivative[i - 1] = lambda[i];

    // Chien search over every frame position, gap and parity included; Forney magnitude
    // F = X * Omega(X^-1) / Lambda'(X^-1) with X = alpha^e (first consecutive root alpha^0).
    // Lambda(X^-1) term by term: at position j, X^-1 = alpha^(j + 1), so term i is
    // Lambda_i * alpha^(i (j + 1)); each step multiplies term i by alpha^i (logs, -1 for zero).
    int term_log[POLY_SLOTS];
    for (int i = 0; i <= degree; ++i) term_log[i] = lambda[i] == 0 ? -1 : RS_LOG[lambda[i]];
    int roots = 0;
    for (int j = 0; j < FRAME; ++j) {
        uint8_t value = 0;
        for (int i = 0; i <= degree; ++i) {
            if (term_log[i] < 0) continue;
            term_log[i] = (term_log[i] + i) % 255;
            value ^= RS_EXP[term_log[i]];
        }
        if (value != 0) continue;
        const int e = FRAME - 1 - j;
        const uint8_t x_inv = RS_EXP[(255 - e) % 255];
        ++roots;
        const uint8_t v = rs_poly_eval(derivative, degree, x_inv);
        if (v == 0) return -1;
        const uint8_t magnitude =
            table_mul(RS_EXP[e % 255], table_div(rs_poly_eval(omega, nsym, x_inv), v));
        if (magnitude == 0) return -1;
        frame[j] ^= magnitude;
    }
    if (roots != degree) return -1;
    for (int j = data_len; j < k; ++j)
        if (frame[j] != 0) return -1; // a correction landed in the shortening zeros
    if (!rs_syndromes(frame, nsym, syndromes)) return -1;

    if (data_len > 0) std::memcpy(out, frame, static_cast<size_t>(data_len));
    if (corrected != nullptr) *corrected = roots;
    return 0;
}

int rs_decode_blob(const uint8_t* stored, uint64_t size, uint64_t length, int nsym, uint8_t* out,
                   int* corrected_total) {
    if (!rs_nsym_valid(nsym)) return -1;
    if (size != rs_encoded_size(length, nsym)) return -1;
    if (length > 0 && size == 0) return -1; // the layout size overflowed
    if (length > 0 && (stored == nullptr || out == nullptr)) return -1;
    if (nsym == 0) {
        if (length > 0) std::memcpy(out, stored, length);
        if (corrected_total != nullptr) *corrected_total = 0;
        return 0;
    }
    const uint64_t k = static_cast<uint64_t>(FRAME - nsym);
    uint64_t pos = 0;
    uint64_t done = 0;
    int64_t sum = 0;
    while (done < length) {
        const uint64_t d = length - done < k ? length - done : k;
        int count = 0;
        if (rs_decode_block(stored + pos, d + static_cast<uint64_t>(nsym), d, nsym, out + done,
                            &count) != 0)
            return -1;
        sum += count;
        done += d;
        pos += d + static_cast<uint64_t>(nsym);
    }
    if (corrected_total != nullptr)
        *corrected_total = sum > INT32_MAX ? INT32_MAX : static_cast<int>(sum);
    return 0;
}

} // namespace varnu
