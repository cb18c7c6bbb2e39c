// Hooks of the optional GPU accelerator for BCH encoding and decoding of large blobs and for
// the Chase-1 search. This build has no device: every hook declines and the callers run
// their CPU paths. The size thresholds at which work is offered live here too.
// Results (fixed by the accelerator's hooks): availability non-zero when a hook may be called;
// encode returns the bytes written (0: declined), decode 0 or non-zero (declined or failed), chase1
// a count or a negative value (cannot run).
#pragma once

#include <cstdint>

#include "bch/bch_catalogue.h"

namespace varnu {

// Smallest blob length offered to gpu_bch_encode / gpu_bch_decode for a code of this t:
// 16 MiB when t < 16, 8 MiB when 16 <= t < 32, 4 MiB when t >= 32.
uint64_t gpu_bch_threshold(int t);
// True when a blob of L bytes with this code is to be offered to the BCH hooks: L >= 1,
// L >= gpu_bch_threshold(code.t) and gpu_bch_available() is non-zero.
bool gpu_bch_wanted(uint64_t L, const BchPoly& code);

// Non-zero when the BCH hooks may be called (built-in: 0).
int gpu_bch_available();
// Non-zero: the number of bytes written to out (= bch_encoded_size(L, code)); 0: declined
// (built-in: 0).
uint64_t gpu_bch_encode(const uint8_t* blob, uint64_t L, const BchPoly& code, uint8_t* out);
// 0: out holds the L blob bytes and *corrected_total (when not null) the corrected bits;
// non-zero: declined or failed (built-in: -2).
int gpu_bch_decode(const uint8_t* stored, uint64_t size, uint64_t L, const BchPoly& code,
                   uint8_t* out, uint64_t* corrected_total);
// Non-zero when gpu_chase1 may be called (built-in: 0).
int gpu_chase_available();
// Count >= 0: that many distinct candidates of data_len bytes were written to out and the
// three counters set, as chase1_search would; negative: cannot run (built-in: -2).
int gpu_chase1(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len, const BchPoly* code,
               uint8_t* out, int max_cands, const uint32_t* positions, int npositions,
               int64_t* out_trials, int64_t* out_split, int64_t* out_codewords);

} // namespace varnu
