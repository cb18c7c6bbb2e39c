// GF(2^m) arithmetic for m = 7..22. Each field is built once per m, on first use, and
// never changes afterwards, so any thread may read it; a process that meets every m holds about
// 64 MiB of tables, most of it for m = 21 and 22. gf_mul uses the tables up to m = 16 and
// shift-and-add above, so the big fields need no multiplication table beyond exp/log.
#include "bch/bch_field.h"
#include "bch/bch_internal.h"

#include <memory>

namespace varnu {

const uint32_t BCH_PRIMITIVE_POLY[GF_MAX_M + 1] = {
    0,       0,       0,       0,       0,        0,        0,        0xef,
    0x12b,   0x3e3,   0x74d,   0xe27,   0x1745,   0x294b,   0x4627,   0xb3d7,
    0x15fbd, 0x311ad, 0x4f0cf, 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d,
};

namespace {

uint32_t mask_for(int m) {
    return m >= 32 ? 0xffffffffu : (uint32_t{1} << m) - 1;
}

// The tables of degree m; throws std::bad_alloc when memory runs out.
std::unique_ptr<GfField> field_build(int m) {
    auto field = std::make_unique<GfField>();
    const uint32_t size = uint32_t{1} << m;
    field->exp.resize(size);
    field->log.resize(size);
    const uint32_t n = size - 1;
    const uint32_t poly = BCH_PRIMITIVE_POLY[m];
    const uint32_t top = uint32_t{1} << (m - 1);
    uint32_t c = 1;
    for (uint32_t i = 0; i < n; ++i) {
        field->exp[i] = c;
        field->log[c] = i;
        const bool carry = (c & top) != 0;
        c = (c << 1) & n;
        if (carry) c = (c ^ poly) & n;
    }
    field->exp[n] = 1;
    field->log[0] = 0;
    field->m = m;
    field->n = n;
    field->poly = poly;
    field->bitwise = m > 16 ? 1 : 0;
    return field;
}

} // namespace

const GfField* gf_field_get(int m) {
    if (m < GF_MIN_M || m > GF_MAX_M) return nullptr;
    static BchBuildOnce<GfField> slots[GF_MAX_M + 1];
    return slots[m].get([m] { return field_build(m); });
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GfField& field) {
    if (a == 0 || b == 0) return 0;
    if (field.bitwise) return gf_mul_poly(a, b, field.poly, field.m);
    uint32_t s = field.log[a] + field.log[b]; // below 2n
    if (s >= field.n) s -= field.n;
    return field.exp[s];
}

uint32_t gf_div(uint32_t a, uint32_t b, const GfField& field) {
    if (a == 0) return 0;
    int64_t d = int64_t{field.log[a]} - int64_t{field.log[b]};
    if (d < 0) d += field.n;
    return field.exp[static_cast<uint32_t>(d)];
}

uint32_t gf_mul_poly(uint32_t a, uint32_t b, uint32_t poly, int m) {
    const uint32_t mask = mask_for(m);
    const uint32_t top = m >= 1 && m <= 32 ? uint32_t{1} << (m - 1) : 0;
    uint32_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        b >>= 1;
        if (b != 0) {
            const bool carry = (a & top) != 0;
            a = (a << 1) & mask;
            if (carry) a = (a ^ poly) & mask;
        }
    }
    return r;
}

uint32_t gf_pow(uint32_t a, uint32_t e, uint32_t poly, int m) {
    uint32_t r = 1;
    while (e != 0) {
        if (e & 1) r = gf_mul_poly(r, a, poly, m);
        a = gf_mul_poly(a, a, poly, m);
        e >>= 1;
    }
    return r;
}

} // namespace varnu
