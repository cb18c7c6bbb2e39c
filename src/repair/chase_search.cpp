// Chase-1 and Chase-2 over one BCH codeword. The received syndromes S come from one
// preparation; a guess at positions F is decoded from S XOR the syndrome changes of F. The
// change of position p has components alpha^(j (N - 1 - p)); a sweep keeps their exponents
// and steps them by -j (mod n), which is the product by alpha^(n - j) of one field
// multiplication per component, done as a subtraction and one table read.
// With a pool, the Chase-1 sweep is cut into pieces of consecutive positions that workers sweep
// at once; each piece reports the positions whose trial made a codeword with the counters up to
// each, and the caller takes the pieces in position order, redoing only those few trials, so the
// candidates, their order and the counters are those of one thread sweeping alone.
#include "repair/chase_search.h"
#include "repair/repair_internal.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_syndrome.h"
#include "platform/clock.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// How often a sweep reads the clock (every SWEEP_CLOCK_STRIDE-th position, 0 included).
constexpr uint64_t SWEEP_CLOCK_STRIDE = 256;
// Positions of one piece of a shared sweep (a multiple of the clock stride).
constexpr uint64_t SWEEP_PIECE = 1u << 14;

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
    const ChaseSink* sink = nullptr;
    bool stopped = false; // the sink took a candidate
    // A decoded word's search: candidates known by the data bytes they change (offset and
    // XOR of each), as none is kept in out.
    bool wide = false;
    std::unordered_set<std::string> seen;
    std::string key;

    bool full() const { return found >= max || stopped; }
    bool past_deadline() const { return deadline >= 0 && clock_now(clock) > deadline; }
};

// The syndromes of a decoded word's search into S (zero for a codeword, which only a search of
// more than t flips leaves); 1 when there is nothing to search, 0 when S is set, -1 on failure.
int chase_prepare_decoded(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                          const BchContext& ctx, int flips, std::vector<int32_t>& S) {
    if (!repair_try_resize(S, 2 * static_cast<size_t>(ctx.code->t))) return -1;
    const int clean = bch_syndromes(codeword, cw_size, data_len, ctx, S.data());
    if (clean < 0) return -1;
    if (clean == 1) {
        if (flips <= ctx.code->t) return 1;
        std::fill(S.begin(), S.end(), 0);
    }
    return 0;
}

// Clears the stats, checks the arguments and prepares the run for searches of `flips` guessed
// bits, from where cursor (may be null) stands. Returns 1 when the search is to go on, 0
// (result 0, cursor done) when there is nothing to search, -1 on failure.
int chase_start(ChaseRun& run, const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                const BchPoly* code, uint8_t* out, int max_cands, ChaseStats* stats,
                double deadline, const Clock* clock, const ChaseSink* sink, int flips,
                ChaseCursor* cursor = nullptr) {
    *stats = ChaseStats();
    if (codeword == nullptr || code == nullptr || out == nullptr) return -1;
    if (max_cands <= 0) {
        if (cursor != nullptr) cursor->done = true;
        return 0;
    }
    run.ctx = bch_context_get(*code);
    if (run.ctx == nullptr) return -1;
    run.field = run.ctx->field;
    run.wide = sink != nullptr && sink->take && sink->decoded_word;
    if (cursor != nullptr && run.wide) return -1;
    int prepared = 0;
    if (cursor != nullptr && !cursor->syndromes.empty()) {
        run.S = cursor->syndromes;
    } else {
        prepared = run.wide
                       ? chase_prepare_decoded(codeword, cw_size, data_len, *run.ctx, flips, run.S)
                       : bch_chase_prepare(codeword, cw_size, data_len, *run.ctx, run.S);
    }
    if (prepared == 1 && cursor != nullptr) cursor->done = true;
    if (prepared == 1) return 0;
    if (prepared != 0) return -1;
    run.codeword = codeword;
    run.cw_size = cw_size;
    run.data_len = data_len;
    run.code = code;
    run.nsyn = 2 * code->t;
    run.N = 8 * data_len + code->parity_bits;
    run.out = out;
    run.max = run.wide ? CHASE_WIDE_MAX_CANDIDATES : std::min(max_cands, CHASE_MAX_CANDIDATES);
    run.sink = sink;
    run.stats = stats;
    run.deadline = deadline;
    run.clock = clock;
    if (static_cast<int>(run.S.size()) < run.nsyn) return -1;
    if (!repair_try_resize(run.scratch, std::max<uint64_t>(data_len, 1)) ||
        !repair_try_resize(run.E, run.nsyn)) {
        return -1;
    }
    if (cursor != nullptr) {
        assert(cursor->found >= 0 && cursor->found < run.max && !cursor->done);
        run.found = cursor->found;
        if (cursor->syndromes.empty()) {
            try {
                cursor->syndromes = run.S;
            } catch (const std::bad_alloc&) {
                return -1;
            }
        }
    }
    return 1;
}

// The bytes in which run.scratch differs from the received data, as offset and XOR, in
// run.key; false when memory runs out.
bool chase_change_key(ChaseRun& run) {
    run.key.clear();
    const uint8_t* a = run.scratch.data();
    const uint8_t* b = run.codeword;
    constexpr uint64_t STRIDE = 64;
    try {
        for (uint64_t i = 0; i < run.data_len; i += STRIDE) {
            const uint64_t n = std::min(STRIDE, run.data_len - i);
            if (std::memcmp(a + i, b + i, n) == 0) continue;
            for (uint64_t j = i; j < i + n; ++j) {
                if (a[j] == b[j]) continue;
                const uint8_t x = static_cast<uint8_t>(a[j] ^ b[j]);
                for (int s = 0; s < 64; s += 8) run.key.push_back(static_cast<char>(j >> s));
                run.key.push_back(static_cast<char>(x));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A new candidate of a decoded word's search, handed to the sink only.
void chase_offer_wide(ChaseRun& run) {
    try {
        if (!chase_change_key(run) || !run.seen.insert(run.key).second) return;
    } catch (const std::bad_alloc&) {
        return;
    }
    run.found++;
    if (run.sink->take(run.scratch.data())) run.stopped = true;
}

// Appends the codeword data in run.scratch to out unless it is there already, and hands a new
// one to the sink.
void chase_offer(ChaseRun& run) {
    if (run.wide) {
        chase_offer_wide(run);
        return;
    }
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
    if (run.sink != nullptr && run.sink->take && run.sink->take(run.scratch.data())) {
        run.stopped = true;
    }
}

// One guess with syndromes run.E: a new valid codeword is appended to out.
void chase_trial(ChaseRun& run, const uint64_t* flips, int nflips) {
    int ok = bch_decode_with_flips(run.E.data(), run.codeword, run.cw_size, run.data_len, *run.ctx,
                                   flips, nflips, run.scratch.data(), *run.stats);
    if (ok == 1) chase_offer(run);
}

int chase_finish(ChaseRun& run) {
    run.stats->candidates = run.found;
    return run.found;
}

// True when a search with a cursor is to stop at the trial just made, before its deadline
// check: the sink stopped it with room left in out.
bool chase_pausing(const ChaseRun& run, const ChaseCursor* cursor) {
    return cursor != nullptr && run.stopped && run.found < run.max;
}

// chase_finish of a search with a cursor (may be null): the cursor left at the next trial
// (next_listed, next_position, the deadline check of the last one due or not), done unless the
// sink stopped the search with room left in out and time left.
int chase_pause(ChaseRun& run, ChaseCursor* cursor, int next_listed, uint64_t next_position,
                bool check_due = false) {
    if (cursor != nullptr) {
        cursor->next_listed = next_listed;
        cursor->next_position = next_position;
        cursor->found = run.found;
        cursor->check_due = check_due;
        cursor->done = !run.stopped || run.found >= run.max || run.stats->budget_hit != 0;
    }
    return chase_finish(run);
}

// Exponents of the change of position 0 (j (N - 1) mod n for j = 1..2t) and the per-position
// decrement j; the change of the current position is exp[exponent].
struct SweepChange {
    std::vector<uint32_t> exponent;
    uint32_t n = 0;
    int nsyn = 0;

    void reset(uint64_t N) { reset_at(N, 0); }
    // The change of position p: exponents j (N - 1 - p) mod n.
    void reset_at(uint64_t N, uint64_t p) {
        const uint64_t D = (N - 1 - p) % n;
        for (int j = 1; j <= nsyn; ++j) {
            exponent[j - 1] = static_cast<uint32_t>((static_cast<uint64_t>(j) * D) % n);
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

// The trial of one sweep position p (not listed) with the change held in sweep; true when it
// made a codeword (its data then in scratch).
struct SweepTrial {
    const ChaseRun* run;
    std::vector<int32_t> E;
    std::vector<uint8_t> scratch;
    ChaseStats counts;

    bool init(const ChaseRun& r) {
        run = &r;
        return repair_try_resize(E, r.nsyn) &&
               repair_try_resize(scratch, std::max<uint64_t>(r.data_len, 1));
    }
    bool at(uint64_t p, const SweepChange& sweep) {
        const uint32_t* exp = run->field->exp.data();
        for (int j = 0; j < run->nsyn; ++j) {
            E[j] = run->S[j] ^ static_cast<int32_t>(exp[sweep.exponent[j]]);
        }
        return bch_decode_with_flips(E.data(), run->codeword, run->cw_size, run->data_len,
                                     *run->ctx, &p, 1, scratch.data(), counts) == 1;
    }
};

// A position whose trial made a codeword, with the piece's counters up to and including it.
using SweepHit = ChaseHit;

// What a worker reports of one piece [from, to) of the sweep.
struct SweepPiece {
    std::vector<SweepHit> hits;
    ChaseStats counts; // the whole piece's trials, split and codewords
    uint64_t from = 0;
    uint64_t end = 0;        // the position after the last one swept
    bool budget_hit = false; // stopped at the deadline (the counts cover what was swept)
    bool failed = false;     // no working memory
    bool skipped = false;    // not swept: the merge had stopped before it began
};

// Shared by the workers of one sweep.
struct SweepShare {
    const ChaseRun* run = nullptr;
    const std::vector<uint64_t>* listed = nullptr;
    size_t hit_cap = 0;               // hits after which a piece stops (the merge ends before)
    std::atomic<bool> done{false};    // the merge has ended: pieces still running stop
    std::atomic<bool> pausing{false}; // the merge stopped: pieces not begun are skipped
    std::mutex clock_mutex;           // a caller's clock is read by one worker at a time

    bool past_deadline() {
        if (run->deadline < 0) return false;
        if (run->clock == nullptr || run->clock->read == nullptr) {
            return monotonic_seconds() > run->deadline;
        }
        std::lock_guard<std::mutex> lock(clock_mutex);
        return clock_now(run->clock) > run->deadline;
    }
};

// Sweeps positions [from, to) that are not listed.
SweepPiece sweep_piece(SweepShare& share, uint64_t from, uint64_t to) {
    SweepPiece piece;
    piece.from = from;
    piece.end = from;
    if (share.pausing.load(std::memory_order_relaxed)) {
        piece.skipped = true;
        return piece;
    }
    const ChaseRun& run = *share.run;
    SweepTrial trial;
    SweepChange sweep;
    sweep.n = run.field->n;
    sweep.nsyn = run.nsyn;
    if (!trial.init(run) || !repair_try_resize(sweep.exponent, run.nsyn)) {
        piece.failed = true;
        return piece;
    }
    sweep.reset_at(run.N, from);
    const std::vector<uint64_t>& listed = *share.listed;
    size_t next_listed = std::lower_bound(listed.begin(), listed.end(), from) - listed.begin();
    for (uint64_t p = from; p < to; ++p) {
        piece.end = p + 1;
        while (next_listed < listed.size() && listed[next_listed] < p) ++next_listed;
        const bool is_listed = next_listed < listed.size() && listed[next_listed] == p;
        if (!is_listed && trial.at(p, sweep)) {
            try {
                piece.hits.push_back(
                    SweepHit{p, trial.counts.trials, trial.counts.split, trial.counts.codewords});
            } catch (const std::bad_alloc&) {
                piece.failed = true;
                break;
            }
        }
        sweep.step();
        if (p % SWEEP_CLOCK_STRIDE == 0) {
            if (share.done.load(std::memory_order_relaxed)) break;
            if (share.past_deadline()) {
                piece.budget_hit = true;
                break;
            }
        }
        if (piece.hits.size() >= share.hit_cap) break;
    }
    piece.counts = trial.counts;
    return piece;
}

// The sweep on one thread: every position from `from` on that is not listed, in order, under
// the deadline. Returns the position after the last one tried; with cursor, a stop of the sink
// leaves that position's deadline check due (check_due).
uint64_t sweep_alone(ChaseRun& run, const std::vector<uint64_t>& listed, SweepChange& sweep,
                     uint64_t from, const ChaseCursor* cursor, bool& check_due) {
    if (from >= run.N) return from;
    sweep.reset_at(run.N, from);
    size_t next_listed = std::lower_bound(listed.begin(), listed.end(), from) - listed.begin();
    uint64_t p = from;
    for (; p < run.N && !run.full(); ++p) {
        while (next_listed < listed.size() && listed[next_listed] < p) ++next_listed;
        bool is_listed = next_listed < listed.size() && listed[next_listed] == p;
        if (!is_listed) {
            apply_change(run, run.S.data(), sweep);
            chase_trial(run, &p, 1);
        }
        sweep.step();
        if (chase_pausing(run, cursor)) {
            check_due = p % SWEEP_CLOCK_STRIDE == 0;
            return p + 1;
        }
        if (p % SWEEP_CLOCK_STRIDE == 0 && run.past_deadline()) {
            run.stats->budget_hit = 1;
            return p + 1;
        }
    }
    return p;
}

// The rest of a stretch's hits after hit h, its counters from there on, kept ahead.
void keep_ahead(ChaseAhead& ahead, const std::vector<SweepHit>& hits, size_t h,
                const ChaseStats& counts, uint64_t end, bool budget_hit) {
    const SweepHit& at = hits[h];
    ChaseAhead kept;
    for (size_t k = h + 1; k < hits.size(); ++k) {
        kept.hits.push_back(SweepHit{hits[k].position, hits[k].trials - at.trials,
                                     hits[k].split - at.split, hits[k].codewords - at.codewords});
    }
    kept.trials = counts.trials - at.trials;
    kept.split = counts.split - at.split;
    kept.codewords = counts.codewords - at.codewords;
    kept.end = end;
    kept.budget_hit = budget_hit;
    ahead = std::move(kept);
}

// Adds a piece that follows the stretch kept ahead to it; false when it does not follow (or the
// stretch has ended), so that nothing after it is kept.
bool extend_ahead(ChaseAhead& ahead, const SweepPiece& piece, uint64_t piece_to) {
    if (piece.failed || piece.skipped || ahead.budget_hit || piece.from != ahead.end) return false;
    for (const SweepHit& hit : piece.hits) {
        ahead.hits.push_back(SweepHit{hit.position, ahead.trials + hit.trials,
                                      ahead.split + hit.split, ahead.codewords + hit.codewords});
    }
    ahead.trials += piece.counts.trials;
    ahead.split += piece.counts.split;
    ahead.codewords += piece.counts.codewords;
    ahead.end = piece.end;
    ahead.budget_hit = piece.budget_hit;
    return piece.end == piece_to;
}

// The sweep from position `from` on in pieces on the pool's workers, taken back in order, next
// set to the position after the last one taken. With cursor, the stretch a previous call swept
// ahead is taken first, and where the sink stops the search the pieces already begun are swept
// to their end and kept ahead in the cursor. Returns false when working memory runs out.
bool sweep_shared(ChaseRun& run, const std::vector<uint64_t>& listed, WorkPool& pool, uint64_t from,
                  uint64_t& next, ChaseCursor* cursor) {
    SweepShare share;
    share.run = &run;
    share.listed = &listed;
    // At most run.max - 1 candidates are known before a piece, and a codeword is reached from at
    // most t + 1 positions: this many hits hold run.max new candidates.
    share.hit_cap = static_cast<size_t>(2 * run.max) * static_cast<size_t>(run.code->t + 1);
    next = run.N;
    SweepTrial redo;
    if (!redo.init(run)) return false;
    SweepChange at;
    at.n = run.field->n;
    at.nsyn = run.nsyn;
    if (!repair_try_resize(at.exponent, run.nsyn)) return false;
    ChaseStats before = *run.stats; // the counters of the trials before the sweep
    // Takes a stretch's hits in order, each trial redone for its data (its counters were
    // counted by the stretch), then the stretch's counters. 1 when the search ends or stops at
    // a hit or at the deadline (a stop of the sink keeps the rest ahead), 0 to go on.
    auto take = [&](const std::vector<SweepHit>& hits, const ChaseStats& counts, uint64_t end,
                    bool budget_hit) {
        for (size_t h = 0; h < hits.size(); ++h) {
            const SweepHit& hit = hits[h];
            at.reset_at(run.N, hit.position);
            (void)redo.at(hit.position, at);
            std::swap(run.scratch, redo.scratch);
            chase_offer(run);
            std::swap(run.scratch, redo.scratch);
            if (run.full()) {
                next = hit.position + 1;
                run.stats->trials = before.trials;
                chase_count(run.stats->trials, hit.trials);
                run.stats->split = before.split;
                chase_count(run.stats->split, hit.split);
                run.stats->codewords = before.codewords;
                chase_count(run.stats->codewords, hit.codewords);
                if (chase_pausing(run, cursor)) {
                    keep_ahead(cursor->ahead, hits, h, counts, end, budget_hit);
                    share.pausing.store(true, std::memory_order_relaxed);
                }
                return 1;
            }
        }
        chase_count(before.trials, counts.trials);
        chase_count(before.split, counts.split);
        chase_count(before.codewords, counts.codewords);
        *run.stats = before;
        next = end;
        if (budget_hit) {
            run.stats->budget_hit = 1;
            return 1;
        }
        return 0;
    };
    bool failed = false;
    bool stopped = false; // the search stopped: the pieces that follow are kept ahead
    bool keeping = false; // and they still follow one another
    try {
        if (cursor != nullptr && cursor->ahead.end > from) {
            ChaseAhead ahead = std::move(cursor->ahead);
            cursor->ahead = ChaseAhead();
            ChaseStats counts;
            counts.trials = ahead.trials;
            counts.split = ahead.split;
            counts.codewords = ahead.codewords;
            if (take(ahead.hits, counts, ahead.end, ahead.budget_hit) != 0) return true;
            from = ahead.end;
        }
        if (from >= run.N) return true;
        // Pieces start at multiples of SWEEP_PIECE, the first one at from.
        const uint64_t first = from / SWEEP_PIECE;
        const size_t count = static_cast<size_t>((run.N + SWEEP_PIECE - 1) / SWEEP_PIECE - first);
        const auto piece_to = [&](size_t i) {
            return std::min<uint64_t>(run.N, (first + i + 1) * SWEEP_PIECE);
        };
        (void)run_ordered<SweepPiece>(
            pool, count, ordered_window(pool, UINT64_MAX), [](size_t) { return uint64_t{1}; },
            [&](size_t i) {
                const uint64_t start = (first + i) * SWEEP_PIECE;
                return sweep_piece(share, std::max(from, start), piece_to(i));
            },
            [&](size_t i, SweepPiece& piece) {
                // Ends the merge; pieces still running stop at their next clock stride.
                auto finish = [&share]() {
                    share.done.store(true, std::memory_order_relaxed);
                    return 1;
                };
                if (stopped) {
                    keeping = keeping && extend_ahead(cursor->ahead, piece, piece_to(i));
                    return keeping ? 0 : finish();
                }
                if (piece.failed) {
                    failed = true;
                    return finish();
                }
                if (take(piece.hits, piece.counts, piece.end, piece.budget_hit) == 0) return 0;
                if (!share.pausing.load(std::memory_order_relaxed)) return finish();
                // Paused: the pieces begun go on to their end and are kept.
                stopped = true;
                keeping = !cursor->ahead.budget_hit && piece.end == piece_to(i);
                return keeping ? 0 : finish();
            });
    } catch (const std::bad_alloc&) {
        // Nothing could be kept ahead: the next call sweeps it again.
        if (cursor != nullptr) cursor->ahead = ChaseAhead();
    }
    return !failed;
}

} // namespace

int chase1_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len, const BchPoly* code,
                  uint8_t* out, int max_cands, const uint64_t* positions, int npositions,
                  ChaseStats* stats, double deadline, const Clock* clock) {
    return chase1_search_each(codeword, cw_size, data_len, code, out, max_cands, positions,
                              npositions, stats, deadline, clock, nullptr, nullptr);
}

int chase1_search_each(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                       const BchPoly* code, uint8_t* out, int max_cands, const uint64_t* positions,
                       int npositions, ChaseStats* stats, double deadline, const Clock* clock,
                       WorkPool* pool, const ChaseSink* sink, ChaseCursor* cursor) {
    ChaseStats own;
    ChaseRun run;
    int started = chase_start(run, codeword, cw_size, data_len, code, out, max_cands,
                              stats != nullptr ? stats : &own, deadline, clock, sink, 1, cursor);
    if (started <= 0) return started;
    if (positions == nullptr) npositions = 0;
    if (cursor != nullptr && (cursor->check_due || cursor->end)) {
        // The check after the trial the last call stopped at; an end asked for ends here.
        if (cursor->check_due && run.past_deadline()) run.stats->budget_hit = 1;
        if (cursor->end || run.stats->budget_hit) {
            cursor->check_due = false;
            cursor->done = true;
            return chase_finish(run);
        }
    }

    // Suspect phase.
    std::vector<int32_t> change;
    if (!repair_try_resize(change, run.nsyn)) return -1;
    int i = cursor != nullptr ? std::min(cursor->next_listed, npositions) : 0;
    for (; i < npositions && !run.full(); ++i) {
        uint64_t p = positions[i];
        if (p >= run.N) continue;
        bch_bit_syndromes(p, run.N, code->t, *run.field, change.data());
        for (int j = 0; j < run.nsyn; ++j) run.E[j] = run.S[j] ^ change[j];
        chase_trial(run, &p, 1);
        if (chase_pausing(run, cursor)) return chase_pause(run, cursor, i + 1, 0, true);
        if (run.past_deadline()) {
            run.stats->budget_hit = 1;
            return chase_pause(run, cursor, i + 1, 0);
        }
    }

    // Sweep over every position not tried above.
    SweepChange sweep;
    std::vector<uint64_t> listed;
    if (!sweep_change_init(sweep, run) || !sorted_positions(positions, npositions, run.N, listed)) {
        return -1;
    }
    const uint64_t from = cursor != nullptr ? cursor->next_position : 0;
    if (run.full()) return chase_pause(run, cursor, i, from);
    uint64_t next = from;
    bool check_due = false;
    if (pool != nullptr && pool->workers() > 0 && run.N > SWEEP_PIECE) {
        // The workers check the deadline as they sweep: nothing is left due.
        if (!sweep_shared(run, listed, *pool, from, next, cursor)) return -1;
    } else {
        next = sweep_alone(run, listed, sweep, from, cursor, check_due);
    }
    return chase_pause(run, cursor, i, next, check_due);
}

int chase2_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len, const BchPoly* code,
                  uint8_t* out, int max_cands, const uint64_t* positions, int npositions,
                  ChaseStats* stats, double deadline, const Clock* clock) {
    return chase2_search_each(codeword, cw_size, data_len, code, out, max_cands, positions,
                              npositions, stats, deadline, clock, nullptr);
}

int chase2_search_each(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                       const BchPoly* code, uint8_t* out, int max_cands, const uint64_t* positions,
                       int npositions, ChaseStats* stats, double deadline, const Clock* clock,
                       const ChaseSink* sink) {
    ChaseStats own;
    ChaseRun run;
    int started = chase_start(run, codeword, cw_size, data_len, code, out, max_cands,
                              stats != nullptr ? stats : &own, deadline, clock, sink, 2);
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
