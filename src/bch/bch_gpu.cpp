// Built-in accelerator hooks: this build has no device, so every hook declines and the
// callers run their CPU paths. The offer thresholds depend on t only.
#include "bch/bch_gpu.h"

namespace varnu {

uint64_t gpu_bch_threshold(int t) {
    if (t < 16) return 0x1000000;
    if (t < 32) return 0x800000;
    return 0x400000;
}

bool gpu_bch_wanted(uint64_t L, const BchPoly& code) {
    return L >= 1 && L >= gpu_bch_threshold(code.t) && gpu_bch_available() != 0;
}

int gpu_bch_available() {
    return 0;
}

uint64_t gpu_bch_encode(const uint8_t*, uint64_t, const BchPoly&, uint8_t*) {
    return 0;
}

int gpu_bch_decode(const uint8_t*, uint64_t, uint64_t, const BchPoly&, uint8_t*, uint64_t*) {
    return -2;
}

int gpu_chase_available() {
    return 0;
}

int gpu_chase1(const uint8_t*, uint64_t, uint64_t, const BchPoly*, uint8_t*, int, const uint32_t*,
               int, int64_t*, int64_t*, int64_t*) {
    return -2;
}

} // namespace varnu
