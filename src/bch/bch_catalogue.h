// The fixed catalogue of 82 binary BCH codes (m = 7..22, t = 1..32) with their generator
// polynomials, lookup by on-disk id, the -e level to t mapping and the automatic choice of
// the smallest code whose single codeword holds a blob. All tables are constant data.
// Results: lookups return a pointer into the catalogue, null when there is none; the mappings a t,
// a column or -1 for a value outside the table.
#pragma once

#include <cstdint>

namespace varnu {

// One catalogue record.
struct BchPoly {
    uint16_t id;               // 1..82, the id stored in entry headers
    uint8_t m;                 // field degree, 7..22
    uint8_t t;                 // correctable bit errors per codeword: 1, 2, 4, 8, 16 or 32
    uint16_t parity_bits;      // m * t
    uint32_t n;                // 2^m - 1, bits of a full (unshortened) codeword
    uint16_t generator_bytes;  // (parity_bits + 8) / 8
    uint16_t generator_offset; // start of the generator in BCH_GENERATOR_TABLE
};

constexpr int BCH_CODE_COUNT = 82;
constexpr int BCH_GENERATOR_TABLE_SIZE = 1613;
constexpr int BCH_GRID_ROWS = 16;   // m = 7..22
constexpr int BCH_GRID_COLUMNS = 6; // t = 1, 2, 4, 8, 16, 32

// Records for ids 1..82 (BCH_CATALOGUE[id - 1]), m ascending, then t ascending.
extern const BchPoly BCH_CATALOGUE[BCH_CODE_COUNT];
// The 82 generators back to back in id order; bit i (bit i mod 8 of byte i / 8 of a code's
// slice) is the coefficient of x^i, i = 0..parity_bits.
extern const uint8_t BCH_GENERATOR_TABLE[BCH_GENERATOR_TABLE_SIZE];
// Ids by row m - 7 and column of t (see bch_t_column); 0 where no code exists.
extern const uint16_t BCH_ID_GRID[BCH_GRID_ROWS][BCH_GRID_COLUMNS];
// The m = 22 code used when no single codeword holds a blob, indexed by t (0..32): ids 77..82
// for t = 1, 2, 4, 8, 16, 32 and 0 for every other t.
extern const uint16_t FALLBACK_CODE_BY_T[33];

// Grid column of t (1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3, 16 -> 4, 32 -> 5), or -1 for any other t.
int bch_t_column(int t);
// The record whose id equals the low 16 bits of id, or null (0 and ids above 82).
const BchPoly* bch_find_by_id(uint32_t id);
// The code of this t with the smallest m whose full codeword holds the whole blob and its
// parity (n >= 8 * blob_len + m * t); null when none does or t is not 1, 2, 4, 8, 16, 32.
const BchPoly* bch_choose_for_length(uint64_t blob_len, int t);
// The fallback record for t (FALLBACK_CODE_BY_T[t]), or null for an unsupported t.
const BchPoly* bch_fallback_for_t(int t);
// t for the -e level: 0 -> 0 (no protection), 1..6 -> 1, 2, 4, 8, 16, 32, 7 -> 32; else -1.
int bch_level_to_t(int level);

} // namespace varnu
