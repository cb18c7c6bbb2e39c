// Recovery record speed on one core: building the record over an archive image, and checking
// every block of image and record against the table (what -t adds), in bytes protected per
// second. The image is 64 MiB of pseudo-random bytes.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

#include "recovery/recovery_record.h"

namespace varnu {
namespace {

constexpr uint64_t IMAGE_SIZE = uint64_t{64} << 20;

// A 64-bit xorshift generator whose low byte is kept at each step. The seed must not be zero,
// since zero maps to itself and the image would be all zeros. The seed is fixed, so both
// benchmarks see the same image.
std::vector<uint8_t> image_bytes() {
    std::vector<uint8_t> data(IMAGE_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return data;
}

void BM_RecoveryBuild(benchmark::State& state) {
    const auto hundredths = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> data = image_bytes();
    RecoveryLayout layout;
    // The layout is planned once, outside the timing, and has to exist before recovery_build can
    // use it.
    if (recovery_plan(IMAGE_SIZE, hundredths, recovery_block_for(IMAGE_SIZE, hundredths), layout) !=
        0) {
        state.SkipWithError("plan");
        return;
    }
    std::vector<uint8_t> record;
    for (auto _ : state) {
        if (recovery_build(recovery_image_over(data.data(), data.size(), layout), layout, record) !=
            0)
            state.SkipWithError("build");
        benchmark::DoNotOptimize(record.data());
    }
    // Only image bytes count towards the rate; the record written beside them does not.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_RecoveryBuild)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RecoveryCheck(benchmark::State& state) {
    const auto hundredths = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> file = image_bytes();
    RecoveryLayout layout;
    std::vector<uint8_t> record;
    if (recovery_plan(IMAGE_SIZE, hundredths, recovery_block_for(IMAGE_SIZE, hundredths), layout) !=
            0 ||
        recovery_build(recovery_image_over(file.data(), file.size(), layout), layout, record) !=
            0) {
        state.SkipWithError("build");
        return;
    }
    // The record goes directly behind the image, at offset IMAGE_SIZE. The insertion may move the
    // buffer, so the view used for building cannot be kept, and the loop makes a new one from
    // file.data().
    file.insert(file.end(), record.begin(), record.end());
    for (auto _ : state) {
        // Layout, table and damage start empty in each pass, so finding the record and reading its
        // table are timed together with the block check.
        RecoveryLayout found;
        RecoveryTable table;
        RecoveryDamage damage;
        // The order matters: the table is read through the layout that recovery_locate finds, and
        // the damage check below needs both.
        if (recovery_locate(file.data(), file.size(), IMAGE_SIZE, false, found) != 0 ||
            recovery_read_table(file.data(), file.size(), found, table) != 0) {
            state.SkipWithError("read");
            return;
        }
        recovery_find_damage(recovery_image_over(file.data(), file.size(), found), file.data(),
                             file.size(), found, table, damage);
        benchmark::DoNotOptimize(damage.bad_data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_RecoveryCheck)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace varnu

BENCHMARK_MAIN();
