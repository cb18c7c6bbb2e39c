// Throughput of the payload layer: SHA-256 and CRC16 over 16 MiB, lzlib at level 6 on 2 MiB of
// compressible text, the whole entry pipeline (encode_entry / decode_entry) on a 16 MiB blob, and
// a 64 MiB entry of many members decoded as a stream on pools of several sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "payload/checksum.h"
#include "payload/compress.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "runtime/work_pool.h"

namespace varnu {
namespace {

// The size must stay a multiple of 8, because random_blob fills its vector in whole 8-byte steps.
constexpr size_t BENCH_SIZE = 16u << 20;

constexpr size_t COMPRESS_BENCH_SIZE = 2u << 20; // LZMA at level 6 runs at about 1 MB/s

// A 64-bit linear congruential step that wraps modulo 2^64 and returns the new state itself. The
// low bits of such a generator repeat after short periods, so compressible_data shifts them away
// before it takes a remainder.
uint64_t next_random(uint64_t& x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

// Text-like data (fixed seed 12345): words of a 2000-word vocabulary, most drawn from the 200
// commonest; compresses about four times at level 6.
const std::vector<uint8_t>& compressible_data() {
    // Built on the first call and kept for the whole run. The benchmarks fetch it before their
    // timed loops, so making the text is not measured.
    static const std::vector<uint8_t> data = [] {
        uint64_t x = 12345;
        std::vector<std::string> vocabulary;
        for (int i = 0; i < 2000; ++i) {
            std::string word;
            // The top four bits give 0 to 15, the remainder 0 to 7, so a word has 3 to 10 letters.
            const int len = 3 + static_cast<int>(next_random(x) >> 60) % 8;
            // The top five bits give 0 to 31, and 26 to 31 wrap round to 'a' to 'f', which
            // therefore turn up twice as often as the other letters.
            for (int j = 0; j < len; ++j) word += char('a' + (next_random(x) >> 59) % 26);
            vocabulary.push_back(word);
        }
        std::vector<uint8_t> v;
        // The last pass starts at BENCH_SIZE - 1 bytes at most and adds up to 10 letters and a
        // space, so 16 spare bytes are enough to avoid a reallocation.
        v.reserve(BENCH_SIZE + 16);
        while (v.size() < BENCH_SIZE) {
            const uint64_t r = next_random(x);
            // About one draw in three takes any of the 2000 words, the others one of the first
            // 200. The choice and the two indices come from different shifts of the same r.
            const size_t index = ((r >> 50) % 3 == 0 ? (r >> 33) % 2000 : (r >> 20) % 200);
            v.insert(v.end(), vocabulary[index].begin(), vocabulary[index].end());
            v.push_back(' ');
        }
        // Cuts off the overshoot, perhaps inside the last word, so that the size is exactly
        // BENCH_SIZE.
        v.resize(BENCH_SIZE);
        return v;
    }();
    return data;
}

void BM_Sha256(benchmark::State& state) {
    const auto& data = compressible_data();
    uint8_t out[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        sha256(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc16(benchmark::State& state) {
    const auto& data = compressible_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc16(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc32(benchmark::State& state) {
    const auto& data = compressible_data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_CompressLevel6(benchmark::State& state) {
    const auto& data = compressible_data();
    ByteBuffer out;
    Compressor compressor; // kept across members, as create keeps one per worker
    for (auto _ : state) {
        if (compress_buffer(data.data(), COMPRESS_BENCH_SIZE, 6, out, compressor) != 0)
            state.SkipWithError("failed");
    }
    // Original bytes over packed bytes: 2 MiB packed into 512 KiB would show as 4.
    state.counters["ratio"] = double(COMPRESS_BENCH_SIZE) / double(out.length);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(COMPRESS_BENCH_SIZE));
}

void BM_DecompressLevel6(benchmark::State& state) {
    const auto& data = compressible_data();
    ByteBuffer packed, out;
    // Packed once, ahead of the loop, so that only decompression is timed.
    if (compress_buffer(data.data(), COMPRESS_BENCH_SIZE, 6, packed) != 0)
        state.SkipWithError("failed");
    for (auto _ : state) {
        if (decompress_buffer(packed.data, packed.length, out) != 0) state.SkipWithError("failed");
    }
    // Counts the unpacked bytes, not packed.length, which makes the rate comparable with that of
    // BM_CompressLevel6.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(COMPRESS_BENCH_SIZE));
}

// Random (incompressible) content at level 0, so the 16 MiB blob itself goes through the code.
const std::vector<uint8_t>& random_blob() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(BENCH_SIZE);
        uint64_t x = 777;
        // Each generator state supplies eight bytes, and the last copy ends exactly at the end of
        // the vector because BENCH_SIZE is a multiple of 8.
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t r = next_random(x);
            std::memcpy(&v[i], &r, 8);
        }
        return v;
    }();
    return data;
}

void BM_EncodeEntry(benchmark::State& state) {
    const auto& data = random_blob();
    EccChoice ecc{static_cast<int>(state.range(0)), nullptr};
    ByteBuffer stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0, crc = 0;
    int code_used = 0, level = 0;
    uint8_t sha[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        if (encode_entry(data.data(), data.size(), 0, ecc, stored, blob_len, code_id, code_used,
                         level, sha, &crc) != 0)
            state.SkipWithError("failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_DecodeEntry(benchmark::State& state) {
    const auto& data = random_blob();
    EccChoice ecc{static_cast<int>(state.range(0)), nullptr};
    const bool damaged = state.range(1) != 0;
    ByteBuffer stored;
    uint64_t blob_len = 0, corrected = 0;
    uint16_t code_id = 0, crc = 0;
    int code_used = 0, level = 0;
    uint8_t sha[SHA256_DIGEST_SIZE];
    // The level, code, digest, blob length and CRC that come out here are handed to decode_entry
    // below. They describe this very encoding and must not be replaced by the values asked for.
    if (encode_entry(data.data(), data.size(), 0, ecc, stored, blob_len, code_id, code_used, level,
                     sha, &crc) != 0)
        state.SkipWithError("encode failed");
    // The damage is done after encoding and before timing, at bytes 1000, 66536, 132072 and so on:
    // 256 flips for the first 16 MiB of stored bytes.
    if (damaged) // one flipped bit every 64 KiB
        for (uint64_t at = 1000; at < stored.length; at += 65536) stored.data[at] ^= 0x04;
    for (auto _ : state) {
        // A new result for each pass, so its allocation and release are part of the measured time.
        DecodedEntry decoded;
        if (decode_entry(EntryDecodeInput{stored.data, stored.length, level, code_used, code_id,
                                          sha, blob_len, crc, data.size()},
                         decoded) != 0)
            state.SkipWithError("decode failed");
        corrected = decoded.corrected_bits;
    }
    // The figure of the last pass, not a sum over the passes.
    state.counters["corrected"] = double(corrected);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// A streamed entry of 64 MiB (text and random bytes in turns, 16 MiB each) at level 1, one
// member per 2 MiB slice, with the default code, decoded on a pool of range(0) workers: the
// members' decompression beside the codewords, the CRC16 and the SHA-256, as -t runs it.
void BM_DecodeEntryStream(benchmark::State& state) {
    // Static, so the 64 MiB are encoded once and shared by the runs with different pool sizes.
    static const EncodedEntry entry = [] {
        std::vector<uint8_t> content;
        for (int i = 0; i < 4; ++i) {
            const auto& part = i % 2 == 0 ? compressible_data() : random_blob();
            content.insert(content.end(), part.begin(), part.end());
        }
        EncodedEntry e;
        EntryEncodeInput in;
        in.content = content.data();
        in.content_len = content.size();
        in.level = 1;
        // The lambda captures nothing and cannot reach state, so it reports failure as an empty
        // stored buffer, which is tested before the loop.
        if (encode_entry(in, e) != 0) e.stored = ByteBuffer();
        return e;
    }();
    // Must equal the length of the four parts joined above, since it is passed to the decoder as
    // the original size.
    const uint64_t content_len = 4 * uint64_t{BENCH_SIZE};
    if (entry.stored.length == 0) state.SkipWithError("encode failed");
    WorkPool pool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        uint64_t at = 0;
        // Hands out the stored bytes in sequence. Since at never passes stored.length, the
        // subtraction cannot wrap, and a request beyond the end fails without copying anything.
        // The offset starts again at 0 in each pass.
        const EntryStreamIo io{[&at](uint8_t* data, uint64_t n) {
                                   if (n > entry.stored.length - at) return false;
                                   std::memcpy(data, entry.stored.data + at, n);
                                   at += n;
                                   return true;
                               },
                               {}};
        // The data pointer is null here, unlike in BM_DecodeEntry, because the stored bytes arrive
        // through the read callback in io.
        const EntryDecodeInput in{nullptr,         entry.stored.length, entry.level,
                                  entry.code_used, entry.code_id,       entry.sha256,
                                  entry.blob_len,  entry.crc16,         content_len};
        EntryStreamResult result;
        if (decode_entry_stream(in, io, pool, result) != 0) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content_len));
}

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
// A fixed count of two keeps the run short: at about 1 MB/s one pass over 2 MiB takes some two
// seconds.
BENCHMARK(BM_CompressLevel6)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecompressLevel6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeEntry)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
// The second argument switches the bit flips on, so {8, 0} and {8, 1} compare clean and damaged
// input under the same code choice.
BENCHMARK(BM_DecodeEntry)->Args({8, 0})->Args({8, 1})->Args({32, 0})->Unit(benchmark::kMillisecond);
// Wall-clock time is used because work done on the pool's threads does not appear in the CPU time
// of the benchmark's own thread.
BENCHMARK(BM_DecodeEntryStream)
    ->Arg(0)
    ->Arg(4)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace varnu

BENCHMARK_MAIN();
