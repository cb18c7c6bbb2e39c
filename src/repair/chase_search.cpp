// Chase-1 and Chase-2 over one BCH codeword. The received syndromes S come from one
// preparation; a guess at positions F is decoded from S XOR the syndrome changes of F. The
// change of position p has components alpha^(j (N - 1 - p)); a sweep keeps their exponents
// and steps them by -j (mod n), which is the product by alpha^(n - j) of one field
// multiplication per component, done as a subtraction and one table read.
#include "repair/chase_search.h"
#include "repair/repair_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_syndrome.h"
#include "platform/clock.h"

namespace varnu {

namespace {

// How often a sweep reads the clock (every SWEEP_CLOCK_STRIDE-th position, 0 included).
constexpr uint64_t SWEEP_CLOCK_STRIDE = 256;

// One prepared search: the received word, its syndromes and the candidates found so far.
struct ChaseRun {
    const uint8_t* codeword = nullptr;
    uint64_t cw_size = 0;
    uint64_t data_len = 0;
    const BchPoly* code = nullptr;
    const BchContext* ctx = nullptr;
    const GfField* field = nullptr;
    std::vector<int32_t> S;
    int nsyn = 0;   // 2t
    uint64_t N = 0; // code bits of the word
    uint8_t* out = nullptr;
    int max = 0;
    int found = 0;
    std::vector<uint8_t> scratch; // data_len bytes, at least 1
    std::vector<int32_t> E;       // syndromes of the guess
    ChaseStats* stats = nullptr;
    double deadline = -1;
    const Clock* clock = nullptr;

    bool full() const { return found >= max; }
    bool past_deadline() const { return deadline >= 0 && clock_now(clock) > deadline; }
};

// Clears the stats, checks the arguments and prepares the run. Returns 1 when the search is to
// go on, 0 (result 0) when there is nothing to search, -1 on failure.
int chase_start(ChaseRun& run, const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                const BchPoly* code, uint8_t* out, int max_cands, ChaseStats* stats,
                double deadline, const Clock* clock) {
    *stats = ChaseStats();
    if (codeword == nullptr || code == nullptr || out == nullptr) return -1;
    if (max_cands <= 0) return 0;
    run.ctx = bch_context_get(*code);
    if (run.ctx == nullptr) return -1;
    run.field = run.ctx->field;
    int prepared = bch_chase_prepare(codeword, cw_size, data_len, *run.ctx, run.S);
    if (prepared == 1) return 0;
    if (prepared != 0) return -1;
    run.codeword = codeword;
    run.cw_size = cw_size;
    run.data_len = data_len;
    run.code = code;
    run.nsyn = 2 * code->t;
    run.N = 8 * data_len + code->parity_bits;
    run.out = out;
    run.max = std::min(max_cands, CHASE_MAX_CANDIDATES);
    run.stats = stats;
    run.deadline = deadline;
    run.clock = clock;
    if (static_cast<int>(run.S.size()) < run.nsyn) return -1;
    if (!repair_try_resize(run.scratch, std::max<uint64_t>(data_len, 1)) ||
        !repair_try_resize(run.E, run.nsyn)) {
        return -1;
    }
    return 1;
}

// One guess with syndromes run.E: a new valid codeword is appended to out.
void chase_trial(ChaseRun& run, const uint64_t* flips, int nflips) {
    int ok = bch_decode_with_flips(run.E.data(), run.codeword, run.cw_size, run.data_len, *run.ctx,
                                   flips, nflips, run.scratch.data(), *run.stats);
    if (ok != 1) return;
    for (int c = 0; c < run.found; ++c) {
        if (std::memcmp(run.out + static_cast<uint64_t>(c) * run.data_len, run.scratch.data(),
                        run.data_len) == 0) {
            return;
        }
    }
    if (run.data_len > 0) {
        std::memcpy(run.out + static_cast<uint64_t>(run.found) * run.data_len, run.scratch.data(),
                    run.data_len);
    }
    run.found++;
}

int chase_finish(ChaseRun& run) {
    run.stats->candidates = run.found;
    return run.found;
}

// Exponents of the change of position 0 (j (N - 1) mod n for j = 1..2t) and the per-position
// decrement j; the change of the current position is exp[exponent].
struct SweepChange {
    std::vector<uint32_t> exponent;
    uint32_t n = 0;
    int nsyn = 0;

    void reset(uint64_t N) {
        for (int j = 1; j <= nsyn; ++j) {
            exponent[j - 1] = static_cast<uint32_t>((static_cast<uint64_t>(j) * (N - 1)) % n);
        }
    }
    // Moves from position p to p + 1: every component times alpha^(-j).
    void step() {
        for (int j = 1; j <= nsyn; ++j) {
            uint32_t e = exponent[j - 1];
            exponent[j - 1] = e >= static_cast<uint32_t>(j) ? e - j : e + n - j;
        }
    }
};

bool sweep_change_init(SweepChange& change, const ChaseRun& run) {
    change.n = run.field->n;
    change.nsyn = run.nsyn;
    if (!repair_try_resize(change.exponent, run.nsyn)) return false;
    if (run.N > 0) change.reset(run.N);
    return true;
}

// E = base XOR the change held in `change`.
void apply_change(ChaseRun& run, const int32_t* base, const SweepChange& change) {
    const uint32_t* exp = run.field->exp.data();
    for (int j = 0; j < run.nsyn; ++j) {
        run.E[j] = base[j] ^ static_cast<int32_t>(exp[change.exponent[j]]);
    }
}

// The listed positions below N, sorted and without repeats, for "is p listed" in a sweep.
bool sorted_positions(const uint64_t* positions, int npositions, uint64_t N,
                      std::vector<uint64_t>& out) {
    out.clear();
    if (positions == nullptr || npositions <= 0) return true;
    try {
        for (int i = 0; i < npositions; ++i) {
            if (positions[i] < N) out.push_back(positions[i]);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

} // namespace

int chase1_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len, const BchPoly* code,
                  uint8_t* out, int max_cands, const uint64_t* positions, int npositions,
                  ChaseStats* stats, double deadline, const Clock* clock) {
    ChaseStats own;
    ChaseRun run;
    int started = chase_start(run, codeword, cw_size, data_len, code, out, max_cands,
                              stats != nullptr ? stats : &own, deadline, clock);
    if (started <= 0) return started;
    if (positions == nullptr) npositions = 0;

    // Suspect phase.
    std::vector<int32_t> change;
    if (!repair_try_resize(change, run.nsyn)) return -1;
    for (int i = 0; i < npositions && !run.full(); ++i) {
        uint64_t p = positions[i];
        if (p >= run.N) continue;
        bch_bit_syndromes(p, run.N, code->t, *run.field, change.data());
        for (int j = 0; j < run.nsyn; ++j) run.E[j] = run.S[j] ^ change[j];
        chase_trial(run, &p, 1);
        if (run.past_deadline()) {
            run.stats->budget_hit = 1;
            return chase_finish(run);
        }
    }

    // Sweep over every position not tried above.
    SweepChange sweep;
    std::vector<uint64_t> listed;
    if (!sweep_change_init(sweep, run) || !sorted_positions(positions, npositions, run.N, listed)) {
        return -1;
    }
    size_t next_listed = 0;
    for (uint64_t p = 0; p < run.N && !run.full(); ++p) {
        while (next_listed < listed.size() && listed[next_listed] < p) ++next_listed;
        bool is_listed = next_listed < listed.size() && listed[next_listed] == p;
        if (!is_listed) {
            apply_change(run, run.S.data(), sweep);
            chase_trial(run, &p, 1);
        }
        sweep.step();
        if (p % SWEEP_CLOCK_STRIDE == 0 && run.past_deadline()) {
            run.stats->budget_hit = 1;
            break;
        }
    }
    return chase_finish(run);
}

int chase2_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len, const BchPoly* code,
                  uint8_t* out, int max_cands, const uint64_t* positions, int npositions,
                  ChaseStats* stats, double deadline, const Clock* clock) {
    ChaseStats own;
    ChaseRun run;
    int started = chase_start(run, codeword, cw_size, data_len, code, out, max_cands,
                              stats != nullptr ? stats : &own, deadline, clock);
    if (started <= 0) return started;
    if (positions == nullptr) npositions = 0;

    // Pair phase: every pair of listed positions below N.
    std::vector<int32_t> changes; // the change of each listed position, nsyn values each
    if (!repair_try_resize(changes, static_cast<size_t>(std::max(npositions, 0)) * run.nsyn))
        return -1;
    for (int i = 0; i < npositions; ++i) {
        if (positions[i] < run.N) {
            bch_bit_syndromes(positions[i], run.N, code->t, *run.field,
                              changes.data() + static_cast<size_t>(i) * run.nsyn);
        }
    }
    for (int i = 0; i < npositions && !run.full(); ++i) {
        if (positions[i] >= run.N) continue;
        const int32_t* ca = changes.data() + static_cast<size_t>(i) * run.nsyn;
        for (int k = i + 1; k < npositions && !run.full(); ++k) {
            if (positions[k] >= run.N) continue;
            const int32_t* cb = changes.data() + static_cast<size_t>(k) * run.nsyn;
            for (int j = 0; j < run.nsyn; ++j) run.E[j] = run.S[j] ^ ca[j] ^ cb[j];
            uint64_t flips[2] = {positions[i], positions[k]};
            chase_trial(run, flips, 2);
            if (run.past_deadline()) {
                run.stats->budget_hit = 1;
                return chase_finish(run);
            }
        }
    }

    // Anchor phase. Memory trouble here keeps the candidates of the pair phase.
    SweepChange sweep;
    std::vector<uint64_t> listed;
    std::vector<uint64_t> anchors;
    std::vector<int32_t> anchor_change;
    std::vector<int32_t> E1;
    if (!sweep_change_init(sweep, run) || !sorted_positions(positions, npositions, run.N, listed) ||
        !repair_try_resize(anchor_change, run.nsyn) || !repair_try_resize(E1, run.nsyn)) {
        return chase_finish(run);
    }
    try {
        anchors.reserve(CHASE_MAX_ANCHORS);
    } catch (const std::bad_alloc&) {
        return chase_finish(run);
    }
    for (int i = 0; i < npositions && anchors.size() < CHASE_MAX_ANCHORS; ++i) {
        uint64_t p = positions[i];
        if (p < run.N && std::find(anchors.begin(), anchors.end(), p) == anchors.end()) {
            anchors.push_back(p);
        }
    }
    uint64_t fill_end = 0;
    if (anchors.size() < CHASE_MAX_ANCHORS) {
        uint64_t q = 0;
        for (; q < run.N && anchors.size() < CHASE_MAX_ANCHORS; ++q) {
            if (!std::binary_search(listed.begin(), listed.end(), q)) anchors.push_back(q);
        }
        fill_end = q;
    }

    for (uint64_t a : anchors) {
        if (run.full()) break;
        bch_bit_syndromes(a, run.N, code->t, *run.field, anchor_change.data());
        for (int j = 0; j < run.nsyn; ++j) E1[j] = run.S[j] ^ anchor_change[j];
        sweep.reset(run.N);
        size_t next_listed = 0;
        for (uint64_t f = 0; f < run.N && !run.full(); ++f) {
            while (next_listed < listed.size() && listed[next_listed] < f) ++next_listed;
            bool is_anchor =
                f < fill_end || (next_listed < listed.size() && listed[next_listed] == f);
            if (f != a && (!is_anchor || f > a)) {
                apply_change(run, E1.data(), sweep);
                uint64_t flips[2] = {a, f};
                chase_trial(run, flips, 2);
            }
            sweep.step();
            if (f % SWEEP_CLOCK_STRIDE == 0 && run.past_deadline()) {
                run.stats->budget_hit = 1;
                return chase_finish(run);
            }
        }
    }
    return chase_finish(run);
}

} // namespace varnu
