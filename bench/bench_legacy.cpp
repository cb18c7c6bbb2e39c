// Throughput of the legacy Reed-Solomon layer: rs_decode_blob over 4 MiB at 8 and 32 parity
// symbols per block, on clean blocks and with one byte error in every block.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/legacy/legacy_fixture.h"
#include "legacy/rs.h"

namespace varnu {
namespace {

constexpr size_t BENCH_SIZE = 4u << 20;

void BM_RsDecodeBlob(benchmark::State& state) {
    const int nsym = static_cast<int>(state.range(0));
    const bool errors = state.range(1) != 0;
    std::vector<uint8_t> data(BENCH_SIZE);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> stored = test::rs_test_encode_blob(data, nsym);
    if (errors)
        for (size_t i = 100; i < stored.size(); i += 255) stored[i] ^= 0x55;
    std::vector<uint8_t> out(data.size());
    for (auto _ : state) {
        int corrected = 0;
        if (rs_decode_blob(stored.data(), stored.size(), data.size(), nsym, out.data(),
                           &corrected) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RsDecodeBlob)->ArgsProduct({{8, 32}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace varnu

BENCHMARK_MAIN();
