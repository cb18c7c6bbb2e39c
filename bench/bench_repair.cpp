// Repair speed: Chase-1 trials per second at m = 22, t = 8 (a codeword with t + 2 errors, so the
// sweep visits every position), and the whole -r run on a 4 MiB stored entry (m = 22 codewords)
// with t + 1 errors in one or two codewords, at the default level cap and time budget, on one
// thread and on every core. Seeds are fixed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_syndrome.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "repair/chase_search.h"
#include "repair/repair_driver.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {
namespace {

uint64_t splitmix(uint64_t& x) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<uint8_t> seeded_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(splitmix(seed));
    return out;
}

// `count` distinct positions in [from, to), seeded.
std::vector<uint64_t> seeded_positions(uint64_t seed, int count, uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    while (static_cast<int>(out.size()) < count) {
        uint64_t p = from + splitmix(seed) % (to - from);
        bool seen = false;
        for (uint64_t q : out) seen = seen || q == p;
        if (!seen) out.push_back(p);
    }
    return out;
}

const BchPoly* m22(int t) {
    return bch_find_by_id(BCH_ID_GRID[22 - 7][bch_t_column(t)]);
}

const BchPoly* m22_t8() {
    return m22(8);
}

// Chase-1 over a shortened m = 22, t = 8 codeword of 16 KiB data with t + 2 errors: no single
// flip reaches it, so every position is one trial.
void BM_Chase1TrialsM22T8(benchmark::State& state) {
    const BchPoly* code = m22_t8();
    const uint64_t d = 16384;
    std::vector<uint8_t> data = seeded_bytes(d, 1);
    std::vector<uint8_t> cw(d + bch_parity_bytes(*code));
    if (bch_encode_codeword(data.data(), d, *code, cw.data()) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    const uint64_t bits = 8 * d + code->parity_bits;
    for (uint64_t p : seeded_positions(2, code->t + 2, 0, bits)) bch_flip_bit(cw.data(), p);
    std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * d);
    int64_t trials = 0;
    for (auto _ : state) {
        ChaseStats stats;
        int n = chase1_search(cw.data(), cw.size(), d, code, out.data(), CHASE_MAX_CANDIDATES,
                              nullptr, 0, &stats, -1);
        benchmark::DoNotOptimize(n);
        trials += stats.trials;
    }
    state.counters["trials_per_s"] =
        benchmark::Counter(static_cast<double>(trials), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Chase1TrialsM22T8)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A one-entry archive of 4 MiB random content (stored raw: compression does not help) at
// m = 22 and the given t, whose codewords `damaged` carry t + 1 errors each in the given
// fraction range of their positions.
std::string write_damaged_archive(const std::string& dir, int t, std::vector<int> damaged,
                                  double from, double to) {
    const BchPoly* code = m22(t);
    std::vector<uint8_t> content = seeded_bytes(4u << 20, 3);
    EccChoice ecc;
    ecc.t = t;
    ByteBuffer stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0, crc = 0;
    int code_used = 0, level = 0;
    uint8_t sha[32];
    if (encode_entry(content.data(), content.size(), 6, ecc, stored, blob_len, code_id, code_used,
                     level, sha, &crc) != 0 ||
        code_id != code->id) {
        return "";
    }
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t cw_size = k + bch_parity_bytes(*code);
    const uint64_t bits = 8 * k + code->parity_bits;
    for (int block : damaged) {
        for (uint64_t p : seeded_positions(4 + static_cast<uint64_t>(block), code->t + 1,
                                           static_cast<uint64_t>(from * bits),
                                           static_cast<uint64_t>(to * bits))) {
            bch_flip_bit(stored.data + static_cast<uint64_t>(block) * cw_size, p);
        }
    }
    std::string path = dir + "/big.varnu";
    File out = file_open(path.c_str(), "wb");
    EntryInfo info;
    info.path = "big.bin";
    info.level = static_cast<uint8_t>(level);
    info.flags = ENTRY_FLAG_BCH;
    info.bch_id_low = static_cast<uint8_t>(code_id & 0xFF);
    info.bch_id_high = static_cast<uint8_t>(code_id >> 8);
    info.original_size = content.size();
    info.stored_size = stored.length;
    info.blob_size = blob_len;
    std::memcpy(info.content_sha256, sha, 32);
    info.mode = 0644;
    info.blob_crc16 = crc;
    if (!out || write_archive_header(out.get(), 1, ARCHIVE_VERSION) != 0 ||
        write_entry_header(out.get(), info) != 0 ||
        file_write(out.get(), stored.data, stored.length) != stored.length ||
        file_write(out.get(), END_MARKER, END_MARKER_SIZE) != END_MARKER_SIZE || out.close() != 0) {
        return "";
    }
    return path;
}

// The -r run in-process (the binary's handler) with `threads` threads, its report sent to
// /dev/null.
void repair_run(benchmark::State& state, int t, std::vector<int> damaged, double from, double to) {
    const int threads = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/varnu-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string dir = tmpl;
    std::string archive = write_damaged_archive(dir, t, damaged, from, to);
    if (archive.empty()) {
        state.SkipWithError("fixture failed");
        return;
    }
    std::string out_dir = dir + "/out";
    int status = -1;
    for (auto _ : state) {
        std::fflush(stdout);
        int saved = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        status = repair_archive(archive.c_str(),
                                RepairSettings{.out_dir = out_dir.c_str(), .threads = threads});
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(null_fd);
    }
    state.counters["status"] = status;
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) state.SkipWithError("cleanup failed");
}

// t = 8: errors anywhere in codeword 3 (the usual case) and all in its last tenth (the sweep
// then goes nine tenths of the way before its first useful flip); t = 32, 33 errors anywhere;
// t = 8 with codewords 3 and 5 damaged.
void BM_RepairFourMiBErrorsAnywhere(benchmark::State& state) {
    repair_run(state, 8, {3}, 0.0, 1.0);
}
void BM_RepairFourMiBErrorsAtTheEnd(benchmark::State& state) {
    repair_run(state, 8, {3}, 0.9, 1.0);
}
void BM_RepairFourMiBT32(benchmark::State& state) {
    repair_run(state, 32, {3}, 0.0, 1.0);
}
void BM_RepairFourMiBTwoCodewords(benchmark::State& state) {
    repair_run(state, 8, {3, 5}, 0.0, 1.0);
}
// Argument: threads (1, and every core).
void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(online_cores())->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}
BENCHMARK(BM_RepairFourMiBErrorsAnywhere)->Apply(thread_args);
BENCHMARK(BM_RepairFourMiBErrorsAtTheEnd)->Apply(thread_args);
BENCHMARK(BM_RepairFourMiBT32)->Apply(thread_args);
BENCHMARK(BM_RepairFourMiBTwoCodewords)->Apply(thread_args);

} // namespace
} // namespace varnu

BENCHMARK_MAIN();
