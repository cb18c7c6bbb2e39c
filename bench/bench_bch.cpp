// BCH encoder throughput: encoding a blob and the remainder of clean codewords (the check
// every decoder makes first), in MB/s of data, for t = 8 and t = 32 at m = 22 and m = 10 (the
// smallest t = 32 code is m = 12), beside the plain byte rule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"

namespace {

using namespace varnu;

constexpr uint64_t BLOB_BYTES = 8u << 20;

const BchPoly& code_for(int m, int t) {
    return BCH_CATALOGUE[BCH_ID_GRID[m - 7][bch_t_column(t)] - 1];
}

std::vector<uint8_t> pattern(uint64_t n) {
    std::vector<uint8_t> out(n);
    uint64_t x = 0x9e3779b97f4a7c15ull; // fixed splitmix-style sequence
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

void BM_BchEncodeBlob(benchmark::State& state) {
    const BchPoly& code =
        code_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<uint8_t> blob = pattern(BLOB_BYTES);
    std::vector<uint8_t> out(bch_encoded_size(blob.size(), code));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bch_encode_blob(blob.data(), blob.size(), code, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOB_BYTES));
    state.SetLabel("id " + std::to_string(code.id));
}

void BM_BchRemainderClean(benchmark::State& state) {
    const BchPoly& code =
        code_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<uint8_t> blob = pattern(BLOB_BYTES);
    std::vector<uint8_t> stored(bch_encoded_size(blob.size(), code));
    if (bch_encode_blob(blob.data(), blob.size(), code, stored.data()) != stored.size()) {
        state.SkipWithError("encoding failed");
        return;
    }
    BchCodecPtr codec = bch_codec_new(code);
    const uint64_t k = bch_data_bytes(code), np = bch_parity_bytes(code);
    std::vector<uint8_t> reg(np);
    for (auto _ : state) {
        uint64_t at = 0;
        for (uint64_t pos = 0; pos < BLOB_BYTES; pos += k) {
            const uint64_t d = BLOB_BYTES - pos < k ? BLOB_BYTES - pos : k;
            bch_remainder(stored.data() + at, d, stored.data() + at + d, *codec, reg.data());
            benchmark::DoNotOptimize(reg.data());
            at += d + np;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOB_BYTES));
    state.SetLabel("id " + std::to_string(code.id));
}

// The plain byte rule (one table look-up and np XORs per byte) over the same blob, as the
// baseline of the word-sliced register.
void BM_BchByteRule(benchmark::State& state) {
    const BchPoly& code =
        code_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::vector<uint8_t> blob = pattern(BLOB_BYTES);
    BchCodecPtr codec = bch_codec_new(code);
    const uint64_t k = bch_data_bytes(code);
    std::vector<uint8_t> reg(bch_parity_bytes(code));
    for (auto _ : state) {
        for (uint64_t pos = 0; pos < BLOB_BYTES; pos += k) {
            const uint64_t d = BLOB_BYTES - pos < k ? BLOB_BYTES - pos : k;
            std::fill(reg.begin(), reg.end(), 0);
            for (uint64_t i = 0; i < d; ++i) bch_lfsr_byte(reg.data(), blob[pos + i], *codec);
            benchmark::DoNotOptimize(reg.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOB_BYTES));
    state.SetLabel("id " + std::to_string(code.id));
}

void code_args(benchmark::internal::Benchmark* b) {
    for (int m : {22, 10}) {
        for (int t : {8, 32}) {
            if (m == 10 && t == 32) continue; // no m = 10 code of t = 32
            b->Args({m, t});
        }
    }
    b->Args({12, 32}); // the smallest t = 32 code
    b->ArgNames({"m", "t"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BchEncodeBlob)->Apply(code_args);
BENCHMARK(BM_BchRemainderClean)->Apply(code_args);
BENCHMARK(BM_BchByteRule)->Apply(code_args);

} // namespace

BENCHMARK_MAIN();
