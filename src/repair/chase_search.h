// Chase searches for one BCH codeword that standard decoding rejects: guess one (Chase-1) or
// two (Chase-2) wrong bits, flip them and let the t-error decoder correct the rest. Syndromes
// are computed once; a guess adds the syndrome change of its flips, and a sweep over the
// positions updates that change with one field multiplication per component and position.
// Results: searches return the number of candidates found (>= 0), or -1 when an input is missing,
// the preparation fails or memory runs out. Nothing prints.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace varnu {

struct BchPoly;
struct ChaseStats;
struct Clock;
class WorkPool;

// Takes each new candidate of a search as it is found; a true result ends the search there.
struct ChaseSink {
    std::function<bool(const uint8_t* candidate)> take; // true: the search ends here
    // The word decodes, but its decoding was refused by the entry's checks (a miscorrection):
    // it is searched all the same, and its candidates go to take alone, none kept in out, up to
    // CHASE_WIDE_MAX_CANDIDATES. A word that is itself a codeword is searched only with more
    // flips than t, as fewer always decode back to it.
    bool decoded_word = false;
};

// Candidates kept per search (a larger request is lowered to this).
constexpr int CHASE_MAX_CANDIDATES = 64;
// Candidates handed to a sink per search of a decoded word (each tested as it comes, none kept).
constexpr int CHASE_WIDE_MAX_CANDIDATES = 1 << 18;
// Anchor positions of the second phase of Chase-2.
constexpr int CHASE_MAX_ANCHORS = 128;

// Chase-1 on one codeword (cw_size bytes: data_len data bytes then the code's parity bytes):
// the suspect positions first (those at or beyond the codeword's bit count are ignored;
// positions may be null), then every other position in order. Distinct candidates of data_len
// bytes each are written end to end into out (room for max_cands of them). stats (may be null)
// is cleared and filled. deadline is a reading of clock (null: monotonic_seconds); negative
// means none.
// Returns the number of candidates (0 when max_cands <= 0 or the word decodes as it stands),
// or -1 when codeword, code or out is null, the preparation fails or memory runs out.
[[nodiscard]] int chase1_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                                const BchPoly* code, uint8_t* out, int max_cands,
                                const uint64_t* positions, int npositions, ChaseStats* stats,
                                double deadline, const Clock* clock = nullptr);

// A position of a sweep whose trial made a codeword, with the counters of the stretch's trials
// up to and including it.
struct ChaseHit {
    uint64_t position = 0;
    int32_t trials = 0;
    int32_t split = 0;
    int32_t codewords = 0;
};

// Trials a shared sweep made ahead of the trial it stopped at, kept for the call that goes on:
// the stretch from the cursor's next position to end, the positions in it whose trial made a
// codeword (counters from the stretch's start), its counters, and whether the deadline ended it.
struct ChaseAhead {
    std::vector<ChaseHit> hits;
    int32_t trials = 0;
    int32_t split = 0;
    int32_t codewords = 0;
    uint64_t end = 0; // nothing is kept when end is not past the cursor's next position
    bool budget_hit = false;
};

// Where a Chase-1 search stands between the calls that make it: the trials made (the listed
// positions by their index, then the sweep's positions), the candidates found (they stay in the
// caller's out) and the word's syndromes, prepared by the first call. A fresh cursor starts
// the search from its first trial.
struct ChaseCursor {
    int next_listed = 0;        // index in positions of the next listed trial
    uint64_t next_position = 0; // the next position of the sweep
    int found = 0;              // candidates in out
    // The deadline check that follows the trial the search stopped at, made first when it goes
    // on: what the caller does with that candidate comes before it, as when the search runs on.
    bool check_due = false;
    bool end = false;  // set by the caller: the next call makes the due check and ends there
    bool done = false; // no trial is left: every position tried, out full, deadline or end
    std::vector<int32_t> syndromes;
    ChaseAhead ahead; // what a shared sweep swept beyond the stop, taken first when it goes on
};

// chase1_search with three additions: sink (may be null) takes every new candidate as soon as
// it is found, and a true answer ends the search, its counters then covering the trials up to
// and including the one that found it; pool (may be null or without workers) shares the sweep
// among its workers; with cursor (may be null), the search starts where cursor stands and a
// true answer of the sink only stops it there, cursor left after that trial (not done) for a
// call that goes on with the same arguments; that call makes the deadline check of the trial
// first, and ends there (done) when cursor.end is set. stats counts the trials of this call. The
// candidates, their order and the counters (summed over the calls) are the same for any pool
// and wherever the search was stopped and resumed. A decoded word's search takes no cursor
// (-1).
[[nodiscard]] int chase1_search_each(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                                     const BchPoly* code, uint8_t* out, int max_cands,
                                     const uint64_t* positions, int npositions, ChaseStats* stats,
                                     double deadline, const Clock* clock, WorkPool* pool,
                                     const ChaseSink* sink, ChaseCursor* cursor = nullptr);

// Chase-2 on one codeword: every pair of listed positions, then every pair of an anchor (the
// listed positions, then the first positions of the word, at most CHASE_MAX_ANCHORS in all)
// with any other position. Arguments and results as chase1_search; when the memory of the
// anchor phase cannot be had, the candidates of the pair phase are returned.
[[nodiscard]] int chase2_search(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                                const BchPoly* code, uint8_t* out, int max_cands,
                                const uint64_t* positions, int npositions, ChaseStats* stats,
                                double deadline, const Clock* clock = nullptr);

// chase2_search with a sink (may be null) that takes every new candidate as soon as it is found;
// a true answer ends the search there, as for chase1_search_each.
[[nodiscard]] int chase2_search_each(const uint8_t* codeword, uint64_t cw_size, uint64_t data_len,
                                     const BchPoly* code, uint8_t* out, int max_cands,
                                     const uint64_t* positions, int npositions, ChaseStats* stats,
                                     double deadline, const Clock* clock, const ChaseSink* sink);

} // namespace varnu
