// Built-in accelerator hooks: no device, every hook declines with its fixed value, and the
// offer thresholds by t.
#include <gtest/gtest.h>

#include <cstdint>

#include "bch/bch_catalogue.h"
#include "bch/bch_gpu.h"

namespace varnu {
namespace {

TEST(BchGpu, BuiltInHooksDecline) {
    const BchPoly& code = *bch_find_by_id(80);
    uint8_t byte = 0;
    uint64_t corrected = 7;
    int64_t trials = 5, split = 5, codewords = 5;
    EXPECT_EQ(gpu_bch_available(), 0);
    EXPECT_EQ(gpu_chase_available(), 0);
    // A declined encode reports 0, while decode and Chase report -2, so one check cannot cover all
    // the hooks.
    EXPECT_EQ(gpu_bch_encode(&byte, 1, code, &byte), 0u);
    EXPECT_EQ(gpu_bch_decode(&byte, 1, 1, code, &byte, &corrected), -2);
    EXPECT_EQ(gpu_chase1(&byte, 1, 0, &code, &byte, 1, nullptr, 0, &trials, &split, &codewords),
              -2);
    // No threshold can exceed UINT64_MAX, so the refusal there cannot come from L being too small.
    for (uint64_t L : {uint64_t{1}, uint64_t{0x400000}, uint64_t{0x1000000}, UINT64_MAX})
        EXPECT_FALSE(gpu_bch_wanted(L, code));
}

TEST(BchGpu, ThresholdsByT) {
    struct Case {
        int t;
        uint64_t threshold;
    };
    // The threshold is flat up to t = 8, then halves as t doubles: 8 * 0x1000000, 16 * 0x800000
    // and 32 * 0x400000 all give 0x8000000.
    for (const Case& c : {Case{1, 0x1000000}, Case{2, 0x1000000}, Case{4, 0x1000000},
                          Case{8, 0x1000000}, Case{16, 0x800000}, Case{32, 0x400000}}) {
        EXPECT_EQ(gpu_bch_threshold(c.t), c.threshold) << "t " << c.t;
    }
}

} // namespace
} // namespace varnu
