// Syndrome decoding for the Chase searches: the syndromes of a received word are computed
// once, flipping a bit changes S_j by alpha^(j D) (D the bit's degree), and a decoder starts
// from given syndromes, rejects locators that do not split into distinct roots (x^(2^m) = x
// modulo the locator) before finding its roots, and counts trials, splits and codewords.
// Results: bch_syndromes and bch_chase_prepare return 0 (syndromes written), 1 (already a codeword)
// or -1 (size mismatch or memory); bch_decode_with_flips 1 (a codeword found) or 0. Nothing prints.
#pragma once

#include <cstdint>
#include <vector>

namespace varnu {

struct BchContext;
struct GfField;

// Counters of one Chase search.
struct ChaseStats {
    int32_t trials = 0;     // calls of bch_decode_with_flips
    int32_t split = 0;      // calls whose locator split (or had degree at most 1)
    int32_t codewords = 0;  // calls that produced a valid codeword
    int32_t candidates = 0; // distinct valid codewords returned by the search
    int32_t budget_hit = 0; // 1 when the deadline stopped the search
};

// Adds n to a search counter, holding it at INT32_MAX instead of wrapping: a long search on all
// cores can make more trials than an int32_t holds, and the printed count then stays a bound.
inline void chase_count(int32_t& counter, int64_t n = 1) {
    const int64_t sum = static_cast<int64_t>(counter) + n;
    counter = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Syndromes S_1..S_2t of cw (cw_size bytes, d data bytes) with the code of ctx into
// S_out[0..2t-1]. Returns 1 when cw is a valid codeword (nothing written), 0 when the syndromes
// were written, -1 when cw_size != d + np or d > k.
[[nodiscard]] int bch_syndromes(const uint8_t* cw, uint64_t cw_size, uint64_t d,
                                const BchContext& ctx, int32_t* S_out);

// Prepares a Chase search with the code of ctx: -1 on a size mismatch or memory exhaustion; 1
// when standard decoding already succeeds on cw, nothing handed out; 0 when S holds the 2t
// syndromes of cw.
[[nodiscard]] int bch_chase_prepare(const uint8_t* cw, uint64_t cw_size, uint64_t d,
                                    const BchContext& ctx, std::vector<int32_t>& S);

// out[j-1] = alpha^(j D mod n) for j = 1..2t, D = T - 1 - pos: the change of S_j when bit pos
// of a word of T bits is inverted.
void bch_bit_syndromes(uint64_t pos, uint64_t T, int t, const GfField& field, int32_t* out);

// One Chase trial: S are the syndromes of cw with the nflips positions of flips inverted.
// Returns 1 when that word decodes with at most t further changes to a valid codeword (out then
// holds its d data bytes), else 0 (also for a size mismatch or a flip position >= T). Adds 1 to
// stats.trials on every call, to stats.split when the locator splits (degree 0 or 1 counts),
// to stats.codewords on success. cw is not modified; out (d bytes, apart from cw) may be
// overwritten also when 0 is returned. Never allocates.
[[nodiscard]] int bch_decode_with_flips(const int32_t* S, const uint8_t* cw, uint64_t cw_size,
                                        uint64_t d, const BchContext& ctx, const uint64_t* flips,
                                        int nflips, uint8_t* out, ChaseStats& stats);

} // namespace varnu
