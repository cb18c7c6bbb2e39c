// Per-entry escalation L0..L3. One base image holds the standard decoding of every block (the
// received data bytes where a block failed); a trial overwrites one or two block ranges of it
// in place and restores them afterwards, so an entry costs one blob-sized image however many
// candidates are tried. Candidate sets keep refused candidates per block for the pairing of L3.
#include "repair/repair_recover.h"
#include "repair/repair_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_gpu.h"
#include "bch/bch_syndrome.h"
#include "legacy/rs.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "platform/clock.h"
#include "repair/chase_search.h"

namespace varnu {

namespace {

void set_stage(RepairStats& stats, const char* stage) {
    std::strncpy(stats.stage, stage, sizeof stats.stage - 1);
    stats.stage[sizeof stats.stage - 1] = '\0';
}

// One codeword of the entry.
struct BlockPlan {
    uint64_t data_offset = 0; // in the blob
    uint64_t data_len = 0;
    uint64_t cw_offset = 0; // in the protected stream
    uint64_t cw_size = 0;
    bool decoded = false;
    int corrected = 0; // bits standard decoding changed, when decoded
};

// Everything one recovery works on.
struct Recovery {
    const uint8_t* stream = nullptr; // protected stream (stored bytes, or the RS-decoded ones)
    uint64_t stream_len = 0;
    const BchPoly* code = nullptr;
    int compressed = 0;
    const uint8_t* sha256 = nullptr;
    uint64_t blob_len = 0;
    uint16_t crc16 = 0;
    uint64_t content_limit = 0;
    double deadline = 0;
    const Clock* clock = nullptr;     // deadline and level times are readings of it
    RepairWorkers* workers = nullptr; // share the Chase-1 sweeps (null: this thread alone)
    RepairStats* stats = nullptr;
    ByteBuffer* out_data = nullptr;

    std::vector<BlockPlan> blocks;
    ByteBuffer base; // the image; trials overwrite block ranges and restore them
    std::vector<uint32_t> suspects;
    bool whole_failure = false;
    std::vector<CandidateSet> sets; // one per suspect, same order as `suspects`
    uint64_t pool = 0;
    std::vector<uint8_t> saved; // the base bytes of a decoded block under trial
    // L3: per suspect, the CRC16 contribution of each kept candidate (see repair_crc16_change),
    // and how many of the set's candidates an earlier L3 pass combined already.
    std::vector<std::vector<uint16_t>> contributions;
    std::vector<int> combined;
    // The last suspect's candidates that L1 combined as it found them (see l3_cross), and the
    // other sets' counts then.
    std::vector<char> crossed;
    std::vector<int> crossed_counts;
    int level_cap = 3;
    // Whole-failure mode after the list candidates: the suspects decoded, and their searches
    // start from words the decoder accepts; a candidate's CRC16 is then checked from the bytes
    // it changes before any image is tested (crc_target: the change that makes it match).
    bool searching_decoded = false;
    uint16_t crc_target = 0;
    int accepted_level = 0;       // when set, the level that accepted (L3 within L1)
    uint64_t l3_combinations = 0; // combinations checked by L3 so far
    int l3_trials = 0;            // combinations assembled and verified so far

    const uint8_t* codeword(const BlockPlan& b) const { return stream + b.cw_offset; }
};

// Builds the block plan; false when its memory cannot be had.
bool build_block_plan(Recovery& r) {
    uint64_t k = bch_data_bytes(*r.code);
    if (k == 0) return false;
    uint64_t count = r.blob_len == 0 ? 1 : r.blob_len / k + (r.blob_len % k != 0 ? 1 : 0);
    if (count > UINT32_MAX || !repair_try_resize(r.blocks, count)) return false;
    uint64_t cw_offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        BlockPlan& b = r.blocks[i];
        b.data_offset = i * k;
        b.data_len = r.blob_len == 0 ? 0 : std::min(k, r.blob_len - b.data_offset);
        b.cw_offset = cw_offset;
        b.cw_size = bch_codeword_size(b.data_len, *r.code);
        cw_offset += b.cw_size;
    }
    return true;
}

// Standard decoding of every block into the base image; returns the corrected bits.
int64_t decode_blocks(Recovery& r) {
    int64_t corrected_sum = 0;
    const BchContext* ctx = bch_context_get(*r.code);
    for (BlockPlan& b : r.blocks) {
        uint8_t* target = r.base.data + b.data_offset;
        bool fits = b.cw_offset <= r.stream_len && b.cw_size <= r.stream_len - b.cw_offset;
        int corrected = 0;
        int result = -1;
        if (fits) {
            result = ctx != nullptr ? bch_decode_codeword_with(r.codeword(b), b.cw_size, b.data_len,
                                                               *ctx, target, &corrected)
                                    : bch_decode_codeword(r.codeword(b), b.cw_size, b.data_len,
                                                          r.code, target, &corrected);
        }
        b.decoded = result == 0;
        if (b.decoded) {
            b.corrected = corrected;
            corrected_sum += corrected;
        } else if (fits && b.data_len > 0) {
            // The received data bytes: damage confined to the parity then costs nothing.
            std::memcpy(target, r.codeword(b), b.data_len);
        }
    }
    return corrected_sum;
}

// The one trial of every level: the base image with n blocks replaced by their candidates
// (blocks[i] by cands[i]), tested, and put back unless accepted (the base then keeps the
// accepted image). A block standard decoding failed gets its received data back; the bytes of
// a decoded one (whole-failure mode, one block per trial) are saved first.
int try_blocks(Recovery& r, const BlockPlan* const* blocks, const uint8_t* const* cands, int n) {
    for (int i = 0; i < n; ++i) {
        const BlockPlan& b = *blocks[i];
        if (b.data_len == 0) continue;
        uint8_t* range = r.base.data + b.data_offset;
        if (b.decoded) std::memcpy(r.saved.data(), range, b.data_len);
        std::memcpy(range, cands[i], b.data_len);
    }
    int ok = try_candidate(r.base.data, r.blob_len, r.compressed, r.sha256, r.crc16,
                           r.content_limit, *r.stats, *r.out_data);
    if (ok) return 1;
    for (int i = 0; i < n; ++i) {
        const BlockPlan& b = *blocks[i];
        if (b.data_len == 0) continue;
        uint8_t* range = r.base.data + b.data_offset;
        std::memcpy(range, b.decoded ? r.saved.data() : r.codeword(b), b.data_len);
    }
    return 0;
}

int try_block(Recovery& r, const BlockPlan& b, const uint8_t* cand) {
    const BlockPlan* blocks[1] = {&b};
    return try_blocks(r, blocks, &cand, 1);
}

enum class LevelEnd { Accepted, Budget, Done };

// The candidate test of L1: each candidate replaces the block at once; a refused one is kept in
// the block's set for L3.
struct BlockTrial {
    Recovery* r;
    const BlockPlan* b;
    CandidateSet* set;
    bool accepted = false;
    size_t cross = SIZE_MAX; // the last suspect: its kept candidates go to L3 at once
};

LevelEnd l3_cross(Recovery& r, size_t last, int j);

// The CRC16 change of replacing block b's bytes in the base image by cand; `same` tells whether
// they are the base's own bytes.
uint16_t block_crc16_change(const Recovery& r, const BlockPlan& b, const uint8_t* cand,
                            bool& same) {
    const uint8_t* base = r.base.data + b.data_offset;
    uint16_t change = 0;
    same = true;
    constexpr uint64_t STRIDE = 64;
    for (uint64_t i = 0; i < b.data_len; i += STRIDE) {
        const uint64_t n = std::min(STRIDE, b.data_len - i);
        if (std::memcmp(cand + i, base + i, n) == 0) continue;
        for (uint64_t j = i; j < i + n; ++j) {
            const uint8_t x = static_cast<uint8_t>(cand[j] ^ base[j]);
            if (x == 0) continue;
            same = false;
            change ^= repair_crc16_change(&x, 1, r.blob_len - b.data_offset - j - 1);
        }
    }
    return change;
}

int take_block_candidate(void* context, const uint8_t* cand) {
    BlockTrial& trial = *static_cast<BlockTrial*>(context);
    Recovery& r = *trial.r;
    if (r.searching_decoded) {
        // Many candidates, few bytes changed each: the CRC16 comes from those bytes, and the
        // image is tested only when it matches. The block's own decoding was refused already.
        bool same = false;
        const uint16_t change = block_crc16_change(r, *trial.b, cand, same);
        if (same) return 0;
        if (change != r.crc_target) {
            r.stats->candidates++;
            r.stats->crc_rejects++;
            return 0;
        }
        if (try_block(r, *trial.b, cand)) {
            trial.accepted = true;
            return 1;
        }
        return 0;
    }
    if (try_block(*trial.r, *trial.b, cand)) {
        trial.accepted = true;
        return 1;
    }
    if (candidate_set_add(*trial.set, trial.b->data_len, cand, trial.r->pool) == 1 &&
        trial.cross != SIZE_MAX) {
        const LevelEnd end = l3_cross(*trial.r, trial.cross, trial.set->count - 1);
        if (end == LevelEnd::Accepted) {
            trial.r->accepted_level = 3;
            trial.accepted = true;
            return 1;
        }
        if (end == LevelEnd::Budget) return 1;
    }
    return 0;
}

// Chase-1 for one block, each candidate tested as it is found: the accelerator hook when it is
// there (its candidates tested when it returns), else the CPU search. True when a candidate was
// accepted.
bool run_chase1(Recovery& r, const BlockPlan& b, CandidateSet& set, uint8_t* out,
                const uint64_t* positions, int npositions, size_t cross) {
    RepairStats& stats = *r.stats;
    BlockTrial trial{&r, &b, &set};
    trial.cross = cross;
    if (!r.searching_decoded && gpu_chase_available() != 0 && clock_now(r.clock) <= r.deadline) {
        std::vector<uint32_t> narrow;
        if (repair_try_resize(narrow, static_cast<size_t>(npositions))) {
            for (int i = 0; i < npositions; ++i) {
                narrow[i] = static_cast<uint32_t>(std::min<uint64_t>(positions[i], UINT32_MAX));
            }
            int64_t trials = 0, split = 0, codewords = 0;
            int count =
                gpu_chase1(r.codeword(b), b.cw_size, b.data_len, r.code, out, CHASE_MAX_CANDIDATES,
                           narrow.data(), npositions, &trials, &split, &codewords);
            if (count >= 0) {
                stats.gpu_used = 1;
                chase_count(stats.trials[1], trials);
                chase_count(stats.splits[1], split);
                chase_count(stats.codewords[1], codewords);
                count = std::min(count, CHASE_MAX_CANDIDATES);
                for (int c = 0; c < count; ++c) {
                    if (take_block_candidate(&trial, out + c * b.data_len) != 0) return true;
                }
                return false;
            }
        }
    }
    ChaseStats chase;
    const ChaseSink sink{take_block_candidate, &trial, r.searching_decoded};
    (void)chase1_search_each(
        r.codeword(b), b.cw_size, b.data_len, r.code, out, CHASE_MAX_CANDIDATES, positions,
        npositions, &chase, r.deadline, r.clock,
        r.workers != nullptr ? repair_workers_pool(*r.workers) : nullptr, &sink);
    chase_count(stats.trials[1], chase.trials);
    chase_count(stats.splits[1], chase.split);
    chase_count(stats.codewords[1], chase.codewords);
    if (chase.budget_hit) stats.budget_hit = 1;
    return trial.accepted;
}

// Room for `count` candidates of a block's data length, or false (the search is skipped).
bool candidate_area(std::vector<uint8_t>& area, uint64_t data_len, int count) {
    uint64_t elem = std::max<uint64_t>(data_len, 1);
    return repair_try_resize(area, static_cast<size_t>(elem * static_cast<uint64_t>(count)));
}

// L1 and L2 for one suspect block: its Chase search (L1 also the decoder's list candidates,
// kept before the search and tested after it), each candidate tested as it is found.
bool search_block(Recovery& r, int level, size_t suspect, CandidateSet& set,
                  std::vector<uint8_t>& list_area, std::vector<uint8_t>& chase_area,
                  std::vector<uint64_t>& positions) {
    const BlockPlan& b = r.blocks[r.suspects[suspect]];
    const uint8_t* cw = r.codeword(b);
    const int before = set.count;
    if (level == 1 && !r.searching_decoded &&
        candidate_area(list_area, b.data_len, LIST_CANDIDATES)) {
        int n = bch_codeword_candidates(cw, b.cw_size, b.data_len, r.code, list_area.data(),
                                        LIST_CANDIDATES);
        for (int c = 0; c < n; ++c) {
            (void)candidate_set_add(set, b.data_len, list_area.data() + c * b.data_len, r.pool);
        }
    }
    const int after = set.count;
    int npos = bch_suspect_positions(cw, b.cw_size, b.data_len, r.code, positions.data(),
                                     SUSPECT_POSITIONS);
    npos = std::max(npos, 0);
    if (candidate_area(chase_area, b.data_len, CHASE_MAX_CANDIDATES)) {
        if (level == 1) {
            // With several failed blocks, the last one's candidates are combined with the
            // others' kept ones as they are found, so its sweep can stop at the right one.
            const bool cross = !r.whole_failure && r.level_cap >= 3 && r.suspects.size() >= 2 &&
                               suspect + 1 == r.suspects.size();
            if (run_chase1(r, b, set, chase_area.data(), positions.data(), npos,
                           cross ? suspect : SIZE_MAX)) {
                return true;
            }
        } else {
            BlockTrial trial{&r, &b, &set};
            const ChaseSink sink{take_block_candidate, &trial, r.searching_decoded};
            ChaseStats chase;
            (void)chase2_search_each(cw, b.cw_size, b.data_len, r.code, chase_area.data(),
                                     CHASE_MAX_CANDIDATES, positions.data(), npos, &chase,
                                     r.deadline, r.clock, &sink);
            chase_count(r.stats->trials[2], chase.trials);
            chase_count(r.stats->splits[2], chase.split);
            chase_count(r.stats->codewords[2], chase.codewords);
            if (chase.budget_hit) r.stats->budget_hit = 1;
            if (trial.accepted) return true;
        }
    }
    for (int c = before; c < after; ++c) {
        if (try_block(r, b, set.data.data() + c * set.elem_len)) return true;
    }
    return false;
}

// L1 (level 1) or L2 (level 2): every suspect block in turn, the clock read after each.
LevelEnd run_chase_level(Recovery& r, int level) {
    std::vector<uint8_t> list_area;
    std::vector<uint8_t> chase_area;
    std::vector<uint64_t> positions(SUSPECT_POSITIONS);
    for (size_t s = 0; s < r.suspects.size(); ++s) {
        CandidateSet& set = r.sets[s];
        if (search_block(r, level, s, set, list_area, chase_area, positions)) {
            return LevelEnd::Accepted;
        }
        if (r.whole_failure) candidate_set_clear(set, r.pool);
        if (clock_now(r.clock) > r.deadline) {
            r.stats->budget_hit = 1;
            return LevelEnd::Budget;
        }
    }
    return LevelEnd::Done;
}

LevelEnd run_level1(Recovery& r) {
    return run_chase_level(r, 1);
}

LevelEnd run_level2(Recovery& r) {
    return run_chase_level(r, 2);
}

// The CRC16 contributions of the candidates of suspect s not yet known; false when the working
// memory cannot be had.
bool l3_contributions(Recovery& r, size_t s, std::vector<uint8_t>& change) {
    const CandidateSet& set = r.sets[s];
    const BlockPlan& b = r.blocks[r.suspects[s]];
    std::vector<uint16_t>& out = r.contributions[s];
    if (!repair_try_resize(change, std::max<uint64_t>(b.data_len, 1))) return false;
    const uint8_t* base = r.base.data + b.data_offset;
    const uint64_t after = r.blob_len - b.data_offset - b.data_len;
    try {
        while (out.size() < static_cast<size_t>(set.count)) {
            const uint8_t* cand = set.data.data() + out.size() * set.elem_len;
            for (uint64_t i = 0; i < b.data_len; ++i) change[i] = cand[i] ^ base[i];
            out.push_back(repair_crc16_change(change.data(), b.data_len, after));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// L3, cross-block: one kept candidate for every failed block that has any, all at once. The
// CRC16 of each combination is the base image's plus its candidates' contributions, so no image
// is built for a combination whose CRC16 does not match; one that matches is assembled and
// verified. Combinations run in odometer order (the last block's candidate fastest); a pass
// after an earlier one takes only those holding a candidate added since.
// The suspects whose sets hold candidates, their contributions known; false when there are
// fewer than two of them or the working memory cannot be had.
bool l3_prepare(Recovery& r, std::vector<size_t>& used) {
    used.clear();
    for (size_t s = 0; s < r.suspects.size(); ++s) {
        if (r.sets[s].count > 0) used.push_back(s);
    }
    if (used.size() < 2) return false;
    if (r.contributions.size() != r.sets.size()) {
        r.contributions.resize(r.sets.size());
        r.combined.assign(r.sets.size(), 0);
    }
    std::vector<uint8_t> change;
    for (size_t s : used) {
        if (!l3_contributions(r, s, change)) return false;
    }
    return true;
}

// Checks the combinations of one candidate of every suspect in `used`, in odometer order (the
// last suspect's candidate fastest), the suspect at position `fixed` (or none, -1) held at its
// candidate fixed_index; skip(index) names those checked before. A combination whose CRC16
// matches is assembled and verified.
template <class Skip>
LevelEnd l3_combine(Recovery& r, const std::vector<size_t>& used, int fixed, int fixed_index,
                    Skip skip) {
    const uint16_t target = static_cast<uint16_t>(crc16(r.base.data, r.blob_len) ^ r.crc16);
    const size_t k = used.size();
    std::vector<int> index(k, 0);
    if (fixed >= 0) index[static_cast<size_t>(fixed)] = fixed_index;
    std::vector<const BlockPlan*> blocks(k);
    std::vector<const uint8_t*> cands(k);
    for (size_t i = 0; i < k; ++i) blocks[i] = &r.blocks[r.suspects[used[i]]];
    for (;;) {
        uint16_t sum = 0;
        for (size_t i = 0; i < k; ++i) {
            sum ^= r.contributions[used[i]][static_cast<size_t>(index[i])];
        }
        if (!skip(index)) {
            if (r.l3_combinations >= L3_MAX_COMBINATIONS || r.l3_trials >= L3_MAX_TRIALS) break;
            ++r.l3_combinations;
            if (sum != target) {
                r.stats->candidates++;
                r.stats->crc_rejects++;
            } else {
                for (size_t i = 0; i < k; ++i) {
                    const CandidateSet& set = r.sets[used[i]];
                    cands[i] = set.data.data() + static_cast<uint64_t>(index[i]) * set.elem_len;
                }
                ++r.l3_trials;
                if (try_blocks(r, blocks.data(), cands.data(), static_cast<int>(k))) {
                    return LevelEnd::Accepted;
                }
            }
            const bool stride = sum == target ? r.l3_trials % L3_BUDGET_STRIDE == 0
                                              : r.l3_combinations % L3_COMBINATION_STRIDE == 0;
            if (stride && clock_now(r.clock) > r.deadline) {
                r.stats->budget_hit = 1;
                return LevelEnd::Budget;
            }
        }
        // Next combination; done after the last one.
        size_t i = k;
        while (i > 0) {
            if (static_cast<int>(i - 1) == fixed) {
                --i;
                continue;
            }
            if (++index[i - 1] < r.sets[used[i - 1]].count) break;
            index[--i] = 0;
        }
        if (i == 0) break;
    }
    return LevelEnd::Done;
}

// L3 as L1 goes (see run_level1): candidate `j` of the last suspect, just found, with every
// combination of the other suspects' kept candidates.
LevelEnd l3_cross(Recovery& r, size_t last, int j) {
    std::vector<size_t> used;
    if (!l3_prepare(r, used) || used.back() != last) return LevelEnd::Done;
    if (r.crossed.empty()) {
        r.crossed_counts.assign(r.sets.size(), 0);
        for (size_t s : used) r.crossed_counts[s] = r.sets[s].count;
    }
    if (r.crossed.size() <= static_cast<size_t>(j)) r.crossed.resize(static_cast<size_t>(j) + 1, 0);
    r.crossed[static_cast<size_t>(j)] = 1;
    return l3_combine(r, used, static_cast<int>(used.size() - 1), j,
                      [](const std::vector<int>&) { return false; });
}

// L3, cross-block: one kept candidate for every failed block that has any, all at once. The
// CRC16 of each combination is the base image's plus its candidates' contributions, so no image
// is built for a combination whose CRC16 does not match; one that matches is assembled and
// verified. A pass takes only the combinations not checked before: those holding a candidate
// added since the last pass, and not those L1 checked as it found the last block's candidates.
LevelEnd run_level3(Recovery& r) {
    if (r.whole_failure || r.suspects.size() < 2) return LevelEnd::Done;
    std::vector<size_t> used;
    if (!l3_prepare(r, used)) return LevelEnd::Done;
    const size_t k = used.size();
    const size_t last = r.suspects.size() - 1;
    auto skip = [&](const std::vector<int>& index) {
        bool fresh = false;
        for (size_t i = 0; i < k; ++i) fresh = fresh || index[i] >= r.combined[used[i]];
        if (!fresh) return true;
        if (used.back() != last || r.crossed.empty()) return false;
        const size_t j = static_cast<size_t>(index[k - 1]);
        if (j >= r.crossed.size() || r.crossed[j] == 0) return false;
        for (size_t i = 0; i + 1 < k; ++i) {
            if (index[i] >= r.crossed_counts[used[i]]) return false;
        }
        return true;
    };
    const LevelEnd end = l3_combine(r, used, -1, 0, skip);
    for (size_t s : used) r.combined[s] = r.sets[s].count;
    return end;
}

// Bits in which the re-encoded image differs from the protected stream; -1 when the encoding
// cannot be made or its size is not the stream's.
int32_t recount_corrected(const Recovery& r) {
    if (bch_encoded_size(r.blob_len, *r.code) != r.stream_len) return -1;
    const BchCodec* codec = bch_codec_get(*r.code);
    if (codec == nullptr) return -1;
    std::vector<uint8_t> encoded;
    uint64_t widest = 0;
    for (const BlockPlan& b : r.blocks) widest = std::max(widest, b.cw_size);
    if (!repair_try_resize(encoded, widest)) return -1;
    int64_t bits = 0;
    for (const BlockPlan& b : r.blocks) {
        bch_encode_codeword_with(r.base.data + b.data_offset, b.data_len, *codec, encoded.data());
        const uint8_t* stored = r.codeword(b);
        for (uint64_t i = 0; i < b.cw_size; ++i) {
            bits += std::popcount(static_cast<unsigned>(encoded[i] ^ stored[i]));
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(bits, INT32_MAX));
}

// True when the base image as it stands passes the CRC16 and the SHA-256; the content is
// then in out_data. Nothing is counted.
bool received_data_is_blob(Recovery& r) {
    if (crc16(r.base.data, r.blob_len) != r.crc16) return false;
    ByteBuffer content;
    if (unpack_and_verify(r.base.data, r.blob_len, r.compressed, r.sha256, content,
                          r.content_limit) != 0) {
        return false;
    }
    *r.out_data = std::move(content);
    return true;
}

// One level, its time added to its level's; an accepted candidate finishes the stats.
LevelEnd run_timed_level(Recovery& r, int level, LevelEnd (*run)(Recovery&), double t0) {
    RepairStats& stats = *r.stats;
    const double tL = clock_now(r.clock);
    const LevelEnd end = run(r);
    const double now = clock_now(r.clock);
    stats.level_seconds[level] += now - tL;
    if (end == LevelEnd::Accepted) {
        stats.recovered_level = r.accepted_level != 0 ? r.accepted_level : level;
        set_stage(stats, "ok");
        stats.total_seconds = now - t0;
        stats.bch_corrected = recount_corrected(r);
    }
    return end;
}

// Whole-failure mode once the list candidates are refused: every block decoded, so one at least
// was miscorrected. The blocks the decoder changed are searched first, L1 then L2, and then the
// others (a codeword as received: only a search with more flips than t can leave it). Returns
// 1 when a candidate was accepted, else 0.
int search_decoded_blocks(Recovery& r, int level_cap, double t0) {
    std::vector<uint32_t> corrected, clean;
    for (uint32_t i = 0; i < r.blocks.size(); ++i) {
        (r.blocks[i].corrected > 0 ? corrected : clean).push_back(i);
    }
    r.searching_decoded = true;
    r.crc_target = static_cast<uint16_t>(crc16(r.base.data, r.blob_len) ^ r.crc16);
    for (std::vector<uint32_t>* suspects : {&corrected, &clean}) {
        if (suspects->empty()) continue;
        r.suspects = *suspects;
        r.sets.assign(r.suspects.size(), CandidateSet());
        for (int level = 1; level <= std::min(level_cap, 2); ++level) {
            const LevelEnd end =
                run_timed_level(r, level, level == 1 ? run_level1 : run_level2, t0);
            if (end == LevelEnd::Accepted) return 1;
            if (end == LevelEnd::Budget) return 0;
        }
    }
    return 0;
}

// The escalation of a BCH entry from L0 on. Returns 1 when a candidate was accepted, 0 when
// none was, -1 when the block plan or the searches' working memory cannot be had.
int escalate(Recovery& r, int level_cap, double t0) {
    RepairStats& stats = *r.stats;
    r.level_cap = level_cap;
    if (!build_block_plan(r)) return -1;
    stats.blocks = static_cast<int32_t>(std::min<uint64_t>(r.blocks.size(), INT32_MAX));
    byte_buffer_alloc(r.base, r.blob_len);
    int64_t corrected_sum = decode_blocks(r);

    uint64_t widest = 0;
    for (uint32_t i = 0; i < r.blocks.size(); ++i) {
        widest = std::max(widest, r.blocks[i].data_len);
        if (!r.blocks[i].decoded) {
            r.suspects.push_back(i);
            stats.failed_blocks++;
        }
    }
    if (!repair_try_resize(r.saved, std::max<uint64_t>(widest, 1))) return -1;

    double tL = clock_now(r.clock);
    if (r.suspects.empty()) {
        if (try_candidate(r.base.data, r.blob_len, r.compressed, r.sha256, r.crc16, r.content_limit,
                          stats, *r.out_data)) {
            stats.recovered_level = 0;
            stats.bch_corrected = static_cast<int32_t>(std::min<int64_t>(corrected_sum, INT32_MAX));
            set_stage(stats, "ok");
            double now = clock_now(r.clock);
            stats.level_seconds[0] = now - tL;
            stats.total_seconds = now - t0;
            return 1;
        }
        r.whole_failure = true;
        for (uint32_t i = 0; i < r.blocks.size(); ++i) r.suspects.push_back(i);
    } else if (received_data_is_blob(r)) {
        // The failed blocks kept their received data bytes: when only their parity was hit,
        // that is the blob, as plain extraction finds too. Counted only when it is accepted,
        // so a failure reads as it did without this test.
        stats.candidates++;
        stats.recovered_level = 0;
        set_stage(stats, "ok");
        double now = clock_now(r.clock);
        stats.level_seconds[0] = now - tL;
        stats.total_seconds = now - t0;
        stats.bch_corrected = recount_corrected(r);
        return 1;
    }
    r.sets.resize(r.suspects.size());
    stats.level_seconds[0] = clock_now(r.clock) - tL;

    // The order of the levels: L1, L2, L3; with more than one failed block (no single
    // replacement can make the entry whole) L3 also runs right after L1, on L1's candidates,
    // and its run after L2 takes only the combinations that hold a candidate of L2.
    struct LevelStep {
        int level;
        LevelEnd (*run)(Recovery&);
    };
    const LevelStep usual[] = {{1, run_level1}, {2, run_level2}, {3, run_level3}};
    const LevelStep several[] = {
        {1, run_level1}, {3, run_level3}, {2, run_level2}, {3, run_level3}};
    const bool pair_early = !r.whole_failure && r.suspects.size() >= 2;
    const LevelStep* steps = pair_early ? several : usual;
    const size_t nsteps = pair_early ? std::size(several) : std::size(usual);
    for (size_t i = 0; i < nsteps; ++i) {
        const int level = steps[i].level;
        if (level > level_cap) continue;
        const LevelEnd end = run_timed_level(r, level, steps[i].run, t0);
        if (end == LevelEnd::Accepted) return 1;
        if (end == LevelEnd::Budget) return 0;
    }
    return r.whole_failure ? search_decoded_blocks(r, level_cap, t0) : 0;
}

// The stage of an entry that was not recovered.
void set_failure_stage(RepairStats& stats, double deadline, const Clock* clock) {
    if (stats.budget_hit && clock_now(clock) > deadline) {
        set_stage(stats, "budget");
    } else if (stats.candidates == 0) {
        set_stage(stats, "nocand");
    } else if (stats.candidates == stats.crc_rejects) {
        set_stage(stats, "crc");
    } else {
        set_stage(stats, "sha");
    }
}

} // namespace

namespace {

// Products modulo the CRC16 polynomial x^16 + x^12 + x^5 + 1, the register read as a polynomial
// (bit 15 the coefficient of x^15).
uint16_t crc16_mul(uint16_t a, uint16_t b) {
    uint32_t r = 0;
    for (int i = 15; i >= 0; --i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
        if ((b >> i) & 1) r ^= a;
    }
    return static_cast<uint16_t>(r);
}

// x^(8 bytes) modulo the polynomial: what `bytes` zero bytes do to the register.
uint16_t crc16_zeros(uint64_t bytes) {
    uint16_t result = 1, square = 0x0100; // x^8
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1) result = crc16_mul(result, square);
        square = crc16_mul(square, square);
    }
    return result;
}

} // namespace

uint16_t repair_crc16_change(const uint8_t* change, uint64_t len, uint64_t after) {
    // crc16 starts from 0xFFFF: take that start's share off for the register of the change alone.
    const uint16_t alone =
        static_cast<uint16_t>(crc16(change, len) ^ crc16_mul(0xFFFF, crc16_zeros(len)));
    return crc16_mul(alone, crc16_zeros(after));
}

WorkPool* repair_workers_pool(RepairWorkers& workers) {
    if (workers.threads <= 1) return nullptr;
    std::call_once(workers.started, [&workers] {
        workers.pool = std::make_unique<WorkPool>(pool_workers_for(workers.threads));
    });
    return workers.pool.get();
}

int candidate_set_add(CandidateSet& set, uint64_t elem_len, const uint8_t* bytes, uint64_t& pool) {
    if (bytes == nullptr && elem_len > 0) return 0;
    if (set.count >= MAX_SET_CANDIDATES) return 0;
    if (set.count > 0 && elem_len != set.elem_len) return 0;
    if (elem_len > CANDIDATE_POOL_LIMIT || pool > CANDIDATE_POOL_LIMIT - elem_len) return 0;
    for (int c = 0; c < set.count; ++c) {
        if (elem_len == 0 || std::memcmp(set.data.data() + c * elem_len, bytes, elem_len) == 0) {
            return 0;
        }
    }
    uint64_t slot = std::max<uint64_t>(elem_len, 1);
    uint64_t needed = slot * static_cast<uint64_t>(set.count + 1);
    try {
        if (set.data.capacity() < needed) {
            uint64_t grow = slot * static_cast<uint64_t>(
                                       std::min(std::max(2 * set.count, 4), MAX_SET_CANDIDATES));
            set.data.reserve(std::max(needed, grow));
        }
        set.data.resize(needed);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (elem_len > 0) std::memcpy(set.data.data() + set.count * elem_len, bytes, elem_len);
    set.count++;
    set.elem_len = elem_len;
    pool += elem_len;
    return 1;
}

void candidate_set_clear(CandidateSet& set, uint64_t& pool) {
    uint64_t held = static_cast<uint64_t>(set.count) * set.elem_len;
    pool = pool >= held ? pool - held : 0;
    std::vector<uint8_t>().swap(set.data);
    set.count = 0;
    set.elem_len = 0;
}

int try_candidate(const uint8_t* image, uint64_t blob_len, int compressed,
                  const uint8_t* expected_sha256, uint16_t blob_crc16, uint64_t content_limit,
                  RepairStats& stats, ByteBuffer& out_data) {
    stats.candidates++;
    if (crc16(image, blob_len) != blob_crc16) {
        stats.crc_rejects++;
        return 0;
    }
    ByteBuffer content;
    if (unpack_and_verify(image, blob_len, compressed, expected_sha256, content, content_limit) !=
        0) {
        stats.sha_rejects++;
        return 0;
    }
    out_data = std::move(content);
    return 1;
}

RepairStats repair_stats_at_l0(uint64_t codewords, uint64_t corrected_bits, double seconds) {
    RepairStats stats;
    stats.recovered_level = 0;
    stats.bch_corrected = static_cast<int32_t>(std::min<uint64_t>(corrected_bits, INT32_MAX));
    stats.candidates = 1;
    stats.blocks = static_cast<int32_t>(std::min<uint64_t>(codewords, INT32_MAX));
    stats.level_seconds[0] = seconds;
    stats.total_seconds = seconds;
    set_stage(stats, "ok");
    return stats;
}

int recover_entry(const EntryToRecover& entry, const RecoverLimits& limits, ByteBuffer& out_data,
                  RepairStats* stats_out) {
    const uint8_t* stored = entry.stored;
    const uint64_t stored_len = entry.stored_len;
    const int compressed = entry.compressed;
    const int rs_level = entry.rs_level;
    const uint8_t* expected_sha256 = entry.expected_sha256;
    const uint64_t blob_len = entry.blob_len;
    const uint16_t blob_crc16 = entry.blob_crc16;
    const uint64_t content_limit = entry.content_limit;
    const Clock* clock = limits.clock;
    const double time_budget = limits.time_budget;
    RepairStats own;
    RepairStats& stats = stats_out != nullptr ? *stats_out : own;
    stats = RepairStats();
    if (stored == nullptr && stored_len > 0) return -1;
    if (expected_sha256 == nullptr) return -1;
    byte_buffer_free(out_data);
    if (rs_level < 0 || rs_level > 4) return -1;
    double budget = time_budget > 0 ? time_budget : DEFAULT_TIME_BUDGET;
    double t0 = clock_now(clock);

    Recovery r;
    r.clock = clock;
    r.workers = limits.workers;
    r.compressed = compressed;
    r.sha256 = expected_sha256;
    r.blob_len = blob_len;
    r.crc16 = blob_crc16;
    r.content_limit = content_limit;
    r.deadline = t0 + budget;
    r.stats = &stats;
    r.out_data = &out_data;
    if (entry.has_bch) {
        r.code = bch_find_by_id(entry.bch_id);
        if (r.code == nullptr) return -1;
    }
    uint64_t inner_len = blob_len;
    if (r.code != nullptr) {
        inner_len = bch_encoded_size(blob_len, *r.code);
        if (inner_len == 0) {
            set_stage(stats, "len");
            return -1;
        }
    }

    ByteBuffer rs_decoded;
    if (rs_level > 0) {
        int nsym = rs_nsym_for_level(rs_level);
        if (inner_len == 0 && stored_len != 0) {
            set_stage(stats, "len");
            return -1;
        }
        // A size of 0 for a non-empty inner stream means it would not fit in 64 bits.
        uint64_t rs_len = inner_len != 0 ? rs_encoded_size(inner_len, nsym) : 0;
        if (inner_len != 0 && (rs_len == 0 || rs_len != stored_len)) {
            set_stage(stats, "len");
            return -1;
        }
        byte_buffer_alloc(rs_decoded, inner_len);
        int rs_count = 0;
        if (rs_decode_blob(stored, stored_len, inner_len, nsym, rs_decoded.data, &rs_count) != 0) {
            set_stage(stats, "rs");
            stats.total_seconds = clock_now(r.clock) - t0;
            return -1;
        }
        stats.rs_corrected = rs_count;
        r.stream = rs_decoded.data;
    } else {
        if (stored_len != inner_len) {
            set_stage(stats, "len");
            return -1;
        }
        r.stream = stored;
    }
    r.stream_len = inner_len;

    if (r.code == nullptr) {
        // Without BCH the blob is judged as it stands; there is nothing to escalate.
        double t1 = clock_now(r.clock);
        int ok = try_candidate(r.stream, blob_len, compressed, expected_sha256, blob_crc16,
                               content_limit, stats, out_data);
        double now = clock_now(r.clock);
        stats.level_seconds[0] = now - t1;
        stats.total_seconds = now - t0;
        if (ok) {
            stats.recovered_level = 0;
            stats.bch_corrected = 0;
            set_stage(stats, "ok");
            return 0;
        }
        set_stage(stats, stats.crc_rejects > 0 ? "crc" : "sha");
        return -1;
    }

    int escalated = escalate(r, limits.level_cap, t0);
    if (escalated == 1) return 0;
    if (escalated == 0) set_failure_stage(stats, r.deadline, r.clock);
    stats.total_seconds = clock_now(r.clock) - t0;
    return -1;
}

} // namespace varnu
