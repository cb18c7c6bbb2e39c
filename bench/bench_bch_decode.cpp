// Standard decoding of one full m = 22 codeword (t = 8 and 32) holding t errors, a clean one, and
// the rate of Chase trials (bch_decode_with_flips) on a word with 9 errors, one guessed bit each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_locator.h"
#include "bch/bch_syndrome.h"

namespace {

using namespace varnu;

// Times BCH decoding on damaged codewords built from fixed seeds. A fixture encodes random data
// and flips a chosen number of distinct bits. Two benchmarks pass the result whole to
// bch_decode_codeword, while the third prepares syndromes once and then feeds altered copies of
// them to bch_decode_with_flips. Building, preparing and guessing happen before the timed loops,
// so these hold just the decoder calls and a little bookkeeping.
constexpr uint64_t SEED = 4242;

struct Word {
    const BchPoly* code;
    uint64_t d;
    uint64_t T;
    std::vector<uint8_t> cw;
    std::vector<uint64_t> errors;

    // Members are initialised in the order of their declaration, and both d and T read code, so
    // code must stay declared first.
    explicit Word(int nerrors, int id = 80) // 80: m 22, t 8
        : code(bch_find_by_id(static_cast<uint32_t>(id))), d(bch_data_bytes(*code)),
          T(8 * d + code->parity_bits) {
        std::mt19937_64 rng(SEED);
        std::vector<uint8_t> data(d);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        cw.resize(d + bch_parity_bytes(*code));
        if (bch_encode_codeword(data.data(), d, *code, cw.data()) != 0) std::abort();
        // A position drawn twice would flip its bit back, so 9 draws with one repeat would leave 7
        // errors; a repeat is dropped and another drawn.
        while (static_cast<int>(errors.size()) < nerrors) {
            const uint64_t p = rng() % T;
            bool fresh = true;
            for (uint64_t e : errors) fresh = fresh && e != p;
            if (fresh) errors.push_back(p);
        }
        for (uint64_t p : errors) bch_flip_bit(cw.data(), p);
    }
};

void BM_DecodeCodewordM22T8(benchmark::State& state) {
    Word w(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(w.d);
    for (auto _ : state) {
        int corrected = 0;
        if (bch_decode_codeword(w.cw.data(), w.cw.size(), w.d, w.code, out.data(), &corrected) !=
            0) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(corrected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.cw.size()));
}
BENCHMARK(BM_DecodeCodewordM22T8)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_DecodeCodewordM22T32(benchmark::State& state) {
    Word w(static_cast<int>(state.range(0)), 82); // m 22, t 32
    std::vector<uint8_t> out(w.d);
    for (auto _ : state) {
        int corrected = 0;
        if (bch_decode_codeword(w.cw.data(), w.cw.size(), w.d, w.code, out.data(), &corrected) !=
            0) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(corrected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.cw.size()));
}
BENCHMARK(BM_DecodeCodewordM22T32)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond);

// One guessed bit per trial over 4096 random positions: the syndromes of each guess are made
// beforehand, so the loop measures bch_decode_with_flips alone. Argument: 1 carry-less products,
// 0 the portable path (the field's own products).
void BM_DecodeWithFlipsM22T8(benchmark::State& state) {
    // Nine errors are one more than t = 8: a guess that hits an error leaves 8, which the decoder
    // can correct, while a miss makes 10.
    Word w(9);
    const BchContextPtr ctx = bch_context_new(*w.code, state.range(0) != 0 ? BchProducts::Fastest
                                                                           : BchProducts::Portable);
    if (!ctx) {
        state.SkipWithError("no context");
        return;
    }
    const GfField* field = ctx->field;
    std::vector<int32_t> s0;
    if (bch_chase_prepare(w.cw.data(), w.cw.size(), w.d, *ctx, s0) != 0) {
        state.SkipWithError("prepare did not hand out syndromes");
        return;
    }
    constexpr int GUESSES = 4096;
    std::mt19937_64 rng(SEED + 1);
    std::vector<uint64_t> pos(GUESSES);
    // syn is a flat table with one row of s0.size() syndromes per guess; row g belongs to pos[g].
    // The sizes come from s0, so bch_chase_prepare has to run first.
    std::vector<int32_t> syn(GUESSES * s0.size()), bit(s0.size());
    for (int g = 0; g < GUESSES; ++g) {
        pos[g] = rng() % w.T;
        bch_bit_syndromes(pos[g], w.T, w.code->t, *field, bit.data());
        // Syndromes are linear and addition in the field is XOR, so this gives the syndromes of
        // the word with that one bit flipped, without reading the codeword again.
        for (size_t j = 0; j < s0.size(); ++j) syn[g * s0.size() + j] = s0[j] ^ bit[j];
    }
    std::vector<uint8_t> out(w.d);
    ChaseStats stats;
    int g = 0;
    for (auto _ : state) {
        // Few guesses hit an error, so a failed trial is an ordinary result: rc is kept from the
        // optimiser but not tested.
        const int rc = bch_decode_with_flips(syn.data() + g * s0.size(), w.cw.data(), w.cw.size(),
                                             w.d, *ctx, &pos[g], 1, out.data(), stats);
        benchmark::DoNotOptimize(rc);
        g = (g + 1) % GUESSES;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["split"] = stats.split;
    state.counters["trials"] = stats.trials;
}
BENCHMARK(BM_DecodeWithFlipsM22T8)->Arg(1)->Arg(0);

} // namespace

BENCHMARK_MAIN();
