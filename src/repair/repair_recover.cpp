// Per-entry escalation L0..L3. One base image holds the standard decoding of every block (the
// received data bytes where a block failed); a trial overwrites one or two block ranges of it
// in place and restores them afterwards, so an entry costs one blob-sized image however many
// candidates are tried. Candidate sets keep refused candidates per block for the pairing of L3.
#include "repair/repair_recover.h"
#include "repair/repair_internal.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_gpu.h"
#include "bch/bch_syndrome.h"
#include "legacy/legacy_format.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "platform/clock.h"
#include "repair/chase_search.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

void set_stage(RepairStats& stats, const char* stage) {
    std::strncpy(stats.stage, stage, sizeof stats.stage - 1);
    stats.stage[sizeof stats.stage - 1] = '\0';
}

// A trial image and how it differs from the base image: the blob ranges its candidates replace,
// in order, and the members of the base image decoded so far (null: the image is checked whole).
struct TrialChange {
    std::vector<ByteRange> ranges;
    MemberCache* members = nullptr;
};

// Decompression (or copy) and SHA-256 of a blob that passed its CRC16: true with the content
// in out_data, or with nothing there and stats.size_mismatch set when the content checks out
// under another size than content_limit. With change, a compressed blob's members that its
// ranges do not touch come from change->members.
bool content_checks_out(const uint8_t* blob, uint64_t blob_len, int compressed,
                        const uint8_t* expected_sha256, uint64_t content_limit, RepairStats& stats,
                        ByteBuffer& out_data, const TrialChange* change = nullptr) {
    ByteBuffer content;
    uint64_t size = 0;
    const int verdict =
        compressed && change != nullptr && change->members != nullptr
            ? unpack_and_verify_changed(blob, blob_len, change->ranges, *change->members,
                                        expected_sha256, content, content_limit, &size)
            : unpack_and_verify(blob, blob_len, compressed, expected_sha256, content, content_limit,
                                &size);
    if (verdict < 0) return false;
    stats.size_mismatch = verdict == 1 ? 1 : 0;
    stats.content_size = size;
    out_data = std::move(content);
    return true;
}

// try_candidate, the content checked through change when given (see content_checks_out).
int test_candidate(const uint8_t* image, uint64_t blob_len, int compressed,
                   const uint8_t* expected_sha256, uint16_t blob_crc16, uint64_t content_limit,
                   RepairStats& stats, ByteBuffer& out_data, const TrialChange* change) {
    stats.candidates++;
    if (crc16(image, blob_len) != blob_crc16) {
        stats.crc_rejects++;
        return 0;
    }
    if (!content_checks_out(image, blob_len, compressed, expected_sha256, content_limit, stats,
                            out_data, change)) {
        stats.sha_rejects++;
        return 0;
    }
    return 1;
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

// What judges one entry and how far its recovery may go: fixed when the recovery starts.
struct EntryInputs {
    const uint8_t* stream = nullptr; // protected stream (stored bytes, or the RS-decoded ones)
    uint64_t stream_len = 0;
    const BchPoly* code = nullptr;
    int compressed = 0;
    const uint8_t* sha256 = nullptr;
    uint64_t blob_len = 0;
    uint16_t crc16 = 0;
    uint64_t content_limit = 0;
    int level_cap = 3;
    double deadline = 0;
    const Clock* clock = nullptr;     // deadline and level times are readings of it
    RepairWorkers* workers = nullptr; // share the Chase-1 sweeps (null: this thread alone)
    bool search = true;               // false: stop where a search would come next
    const ArchiveErrors* archive_errors = nullptr; // decide which failed blocks are searched
    EdgeRun before, after; // in the archive around the stored bytes (stream is the stored bytes)
    // Read through the entry's reader (stream is then null): codewords are read as needed and
    // a candidate's blob is judged as a stream on verify_pool.
    const EntryToRecover* entry = nullptr;
    WorkPool* verify_pool = nullptr;

    bool through_reader = false;

    bool read_through() const { return through_reader; }
    const uint8_t* codeword(const BlockPlan& b) const { return stream + b.cw_offset; }
    bool past_deadline() const { return clock_now(clock) > deadline; }
};

// Where the recovery of an entry stands. The level steps run in one of the searching phases;
// escalate moves the entry from phase to phase (see entry_enter for the allowed moves).
enum class EntryPhase {
    Decoding,     // standard decoding of every block into the base image
    FailedBlocks, // the blocks standard decoding failed are the suspects, searched as received
    WholeFailure, // every block decoded, the blob refused: all blocks are suspects (lists first)
    DecodedWords, // whole failure after the lists: searches start from the decoded words
    Accepted,     // the base image is the blob and the content is out
    Exhausted,    // nothing more to try (levels done, budget spent or memory refused)
};

// Candidates kept per suspect for the pairing of L3, and what L3 combined of them already.
struct PairingState {
    std::vector<CandidateSet> sets; // one per suspect, same order as the suspects
    uint64_t pool = 0;              // bytes of all sets (CANDIDATE_POOL_LIMIT)
    // Per suspect, the CRC16 contribution of each kept candidate (see repair_crc16_change),
    // and how many of the set's candidates an earlier pass combined already.
    std::vector<std::vector<uint16_t>> contributions;
    std::vector<int> combined;
    // The last suspect's candidates that were paired as L1 found them (see l3_cross), and the
    // other sets' counts then.
    std::vector<char> crossed;
    std::vector<int> crossed_counts;
    uint64_t combinations = 0; // combinations checked by their CRC16 so far
    int trials = 0;            // combinations assembled and verified so far
};

// Working memory of one search level, reused from block to block.
struct SearchAreas {
    std::vector<uint8_t> list;
    std::vector<uint8_t> chase;
    std::vector<uint64_t> positions = std::vector<uint64_t>(SUSPECT_POSITIONS);
};

// Where a search level stands: the suspect in hand and how far its search went. A level that
// keeps a candidate of the entry's last suspect for the table's pairing step stops there
// (paused), and the table calls it again to go on from here once the pairing is done. The
// level's working memory lives here until the level ends.
struct LevelSweep {
    bool paused = false;
    size_t suspect = 0; // the suspect in hand, by its index in the suspects
    int kept = -1;      // the candidate handed to the pairing step, by its index in the set
    int list_from = 0;  // the suspect's list candidates in its set: [list_from, list_to)
    int list_to = 0;
    int npositions = 0;     // suspect positions in areas.positions
    bool searching = false; // the search's candidate area could be had
    ChaseCursor cursor;     // the Chase-1 trials made and candidates found; done: search over
    int gpu_count = -1;     // the accelerator's candidates in areas.chase (-1: it did not run)
    int gpu_next = 0;       // and the next one to test
    SearchAreas areas;
};

// The per-entry state handed from level step to level step.
struct EntryState {
    EntryPhase phase = EntryPhase::Decoding;
    std::vector<BlockPlan> blocks;
    ByteBuffer base;                // the image; trials overwrite block ranges and restore them
    std::vector<uint8_t> saved;     // the base bytes of a decoded block under trial
    std::vector<uint32_t> suspects; // indices of the blocks the searches take, in order
    std::vector<char> no_chase2;    // per suspect (when not empty): Chase-2 does not take it
    PairingState pairing;
    LevelSweep sweep;    // the search level in hand
    MemberCache members; // the base image's members, decoded as trials meet them
    TrialChange change;  // the ranges the trial in hand replaces
    // DecodedWords: the CRC16 change that makes the base image's CRC16 the blob's, against
    // which a candidate's changed bytes are checked before any image is tested.
    uint16_t crc_target = 0;
    uint16_t base_crc16 = 0; // of the base image as L0 left it
    RepairStats* stats = nullptr;
    ByteBuffer* out_data = nullptr; // the content, once accepted
    // Read through a reader, in place of the image: the codewords held (every failed block's,
    // and the one searched), the base bytes of the decoded block last asked for, and on
    // acceptance the codewords that make the accepted blob.
    std::unordered_map<uint32_t, std::vector<uint8_t>> held;
    uint32_t cached = UINT32_MAX;
    std::vector<uint8_t> cached_base;
    std::vector<CodewordPatch>* patches = nullptr;
};

uint32_t block_index(const EntryState& st, const BlockPlan& b) {
    assert(&b >= st.blocks.data() && &b < st.blocks.data() + st.blocks.size());
    return static_cast<uint32_t>(&b - st.blocks.data());
}

// n stored bytes from offset through the entry's reader; zeros where they cannot be read.
void read_stored(const EntryInputs& in, uint64_t offset, uint8_t* out, uint64_t n) {
    if (!in.entry->reader(offset, out, n)) std::memset(out, 0, n);
}

// The codeword of block b: in the stream, or read through the reader and held from then on
// (until release_codeword). Throws std::bad_alloc when it cannot be held.
const uint8_t* block_codeword(const EntryInputs& in, EntryState& st, const BlockPlan& b) {
    if (!in.read_through()) return in.codeword(b);
    auto [it, fresh] = st.held.try_emplace(block_index(st, b));
    if (fresh) {
        it->second.resize(std::max<uint64_t>(b.cw_size, 1));
        read_stored(in, b.cw_offset, it->second.data(), b.cw_size);
    }
    return it->second.data();
}

// Lets go of a decoded block's codeword once its search is done (a failed block's is kept).
void release_codeword(const EntryInputs& in, EntryState& st, const BlockPlan& b) {
    if (in.read_through() && b.decoded) st.held.erase(block_index(st, b));
}

// The base image's bytes of block b: in the image, or (read through the reader) a failed
// block's received data bytes and a decoded block's decoding, made again.
const uint8_t* block_base(const EntryInputs& in, EntryState& st, const BlockPlan& b) {
    if (!in.read_through()) return st.base.data + b.data_offset;
    if (!b.decoded) return block_codeword(in, st, b);
    const uint32_t i = block_index(st, b);
    if (st.cached != i) {
        st.cached = UINT32_MAX;
        st.cached_base.resize(std::max<uint64_t>(b.data_len, 1));
        const auto held = st.held.find(i);
        std::vector<uint8_t> read;
        const uint8_t* cw = held != st.held.end() ? held->second.data() : nullptr;
        if (cw == nullptr) {
            read.resize(std::max<uint64_t>(b.cw_size, 1));
            read_stored(in, b.cw_offset, read.data(), b.cw_size);
            cw = read.data();
        }
        [[maybe_unused]] const int decoded =
            bch_decode_codeword(cw, b.cw_size, b.data_len, in.code, st.cached_base.data(), nullptr);
        assert(decoded == 0);
        st.cached = i;
    }
    return st.cached_base.data();
}

// Moves the entry to phase `next`; only the moves of the escalation are allowed.
void entry_enter(EntryState& st, EntryPhase next) {
    using P = EntryPhase;
    [[maybe_unused]] const P from = st.phase;
    assert((from == P::Decoding && (next == P::FailedBlocks || next == P::WholeFailure ||
                                    next == P::Accepted || next == P::Exhausted)) ||
           (from == P::WholeFailure && next == P::DecodedWords) ||
           ((from == P::FailedBlocks || from == P::WholeFailure || from == P::DecodedWords) &&
            (next == P::Accepted || next == P::Exhausted)));
    st.phase = next;
}

[[maybe_unused]] bool entry_searching(const EntryState& st) {
    return st.phase == EntryPhase::FailedBlocks || st.phase == EntryPhase::WholeFailure ||
           st.phase == EntryPhase::DecodedWords;
}

// Builds the block plan; false when its memory cannot be had.
bool build_block_plan(const EntryInputs& in, EntryState& st) {
    uint64_t k = bch_data_bytes(*in.code);
    if (k == 0) return false;
    uint64_t count = in.blob_len == 0 ? 1 : in.blob_len / k + (in.blob_len % k != 0 ? 1 : 0);
    if (count > UINT32_MAX || !repair_try_resize(st.blocks, count)) return false;
    uint64_t cw_offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        BlockPlan& b = st.blocks[i];
        b.data_offset = i * k;
        b.data_len = in.blob_len == 0 ? 0 : std::min(k, in.blob_len - b.data_offset);
        b.cw_offset = cw_offset;
        b.cw_size = bch_codeword_size(b.data_len, *in.code);
        cw_offset += b.cw_size;
    }
    return true;
}

// Standard decoding of every block into the base image; returns the corrected bits. Read
// through a reader, there is no image: each codeword is read and decoded in turn, the base
// image's CRC16 taken as it goes, and the failed blocks' codewords are held.
int64_t decode_blocks(const EntryInputs& in, EntryState& st) {
    assert(st.phase == EntryPhase::Decoding &&
           (in.read_through() || st.base.length == in.blob_len));
    int64_t corrected_sum = 0;
    const BchContext* ctx = bch_context_get(*in.code);
    std::vector<uint8_t> read, data; // read through: the codeword, and its data bytes
    uint16_t crc = 0xFFFF;
    for (BlockPlan& b : st.blocks) {
        bool fits = b.cw_offset <= in.stream_len && b.cw_size <= in.stream_len - b.cw_offset;
        const uint8_t* cw = nullptr;
        uint8_t* target = nullptr;
        if (in.read_through()) {
            read.resize(std::max<uint64_t>(b.cw_size, 1));
            data.resize(std::max<uint64_t>(b.data_len, 1));
            if (fits) read_stored(in, b.cw_offset, read.data(), b.cw_size);
            cw = read.data();
            target = data.data();
        } else {
            cw = fits ? in.codeword(b) : nullptr;
            target = st.base.data + b.data_offset;
        }
        int corrected = 0;
        int result = -1;
        if (fits) {
            result =
                ctx != nullptr
                    ? bch_decode_codeword_with(cw, b.cw_size, b.data_len, *ctx, target, &corrected)
                    : bch_decode_codeword(cw, b.cw_size, b.data_len, in.code, target, &corrected);
        }
        b.decoded = result == 0;
        if (b.decoded) {
            b.corrected = corrected;
            corrected_sum += corrected;
            st.stats->decoded_bits += 8 * b.cw_size;
        } else if (fits && b.data_len > 0) {
            // The received data bytes: damage confined to the parity then costs nothing.
            std::memcpy(target, cw, b.data_len);
        }
        if (in.read_through()) {
            crc = crc16_update(crc, target, b.data_len);
            if (!b.decoded) {
                st.held.emplace(block_index(st, b), std::move(read));
                read = std::vector<uint8_t>();
            }
        }
    }
    st.base_crc16 = in.read_through() ? crc : crc16(st.base.data, in.blob_len);
    return corrected_sum;
}

// Read through a reader: the codewords that make the base image with blocks[i] replaced by
// cands[i] (every failed block not replaced keeps its received data), each re-encoded, in
// offset order.
std::vector<CodewordPatch> trial_patches(const EntryInputs& in, EntryState& st,
                                         const BlockPlan* const* blocks,
                                         const uint8_t* const* cands, int n) {
    const BchCodec* codec = bch_codec_get(*in.code);
    assert(codec != nullptr);
    std::vector<CodewordPatch> patches;
    for (const BlockPlan& b : st.blocks) {
        const uint8_t* data = nullptr;
        for (int i = 0; i < n; ++i) {
            if (blocks[i] == &b) data = cands[i];
        }
        if (data == nullptr && !b.decoded) data = block_codeword(in, st, b);
        if (data == nullptr) continue;
        CodewordPatch patch;
        patch.offset = b.cw_offset;
        patch.bytes.resize(std::max<uint64_t>(b.cw_size, 1));
        bch_encode_codeword_with(data, b.data_len, *codec, patch.bytes.data());
        patch.bytes.resize(b.cw_size);
        patches.push_back(std::move(patch));
    }
    return patches;
}

// Read through a reader: whether the blob the patches make passes the SHA-256 (its CRC16
// already did); when it does, the patches are what the recovery hands out.
bool patched_blob_checks_out(const EntryInputs& in, EntryState& st,
                             std::vector<CodewordPatch>& patches) {
    uint64_t size = 0;
    const int verdict =
        repair_stream_patched(*in.entry, patches, *in.verify_pool, ContentWriter(), &size);
    if (verdict < 0) return false;
    st.stats->size_mismatch = verdict == 1 ? 1 : 0;
    st.stats->content_size = size;
    if (st.patches != nullptr) *st.patches = std::move(patches);
    return true;
}

uint16_t block_crc16_change(const EntryInputs& in, EntryState& st, const BlockPlan& b,
                            const uint8_t* cand, bool& same);

// try_blocks read through a reader: the trial's CRC16 from the base image's and the changed
// blocks' bytes, then (when it matches) its blob judged as a stream, counted as try_candidate
// counts.
int try_blocks_read(const EntryInputs& in, EntryState& st, const BlockPlan* const* blocks,
                    const uint8_t* const* cands, int n) {
    RepairStats& stats = *st.stats;
    stats.candidates++;
    uint16_t crc = st.base_crc16;
    for (int i = 0; i < n; ++i) {
        bool same = false;
        crc ^= block_crc16_change(in, st, *blocks[i], cands[i], same);
    }
    if (crc != in.crc16) {
        stats.crc_rejects++;
        return 0;
    }
    std::vector<CodewordPatch> patches = trial_patches(in, st, blocks, cands, n);
    if (!patched_blob_checks_out(in, st, patches)) {
        stats.sha_rejects++;
        return 0;
    }
    return 1;
}

// The one trial of every level: the base image with n blocks replaced by their candidates
// (blocks[i] by cands[i]), tested, and put back unless accepted (the base then keeps the
// accepted image). A block standard decoding failed gets its received data back; the bytes of
// a decoded one (whole-failure mode, one block per trial) are saved first.
int try_blocks(const EntryInputs& in, EntryState& st, const BlockPlan* const* blocks,
               const uint8_t* const* cands, int n) {
    assert(entry_searching(st));
    assert(n >= 1 && (n == 1 || st.phase == EntryPhase::FailedBlocks));
    if (in.read_through()) return try_blocks_read(in, st, blocks, cands, n);
    st.change.ranges.clear();
    st.change.members = &st.members;
    for (int i = 0; i < n; ++i) {
        const BlockPlan& b = *blocks[i];
        if (b.data_len > 0) st.change.ranges.push_back({b.data_offset, b.data_offset + b.data_len});
    }
    std::sort(st.change.ranges.begin(), st.change.ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    for (int i = 0; i < n; ++i) {
        const BlockPlan& b = *blocks[i];
        if (b.data_len == 0) continue;
        assert(b.data_offset + b.data_len <= in.blob_len && b.data_len <= st.saved.size());
        uint8_t* range = st.base.data + b.data_offset;
        if (b.decoded) std::memcpy(st.saved.data(), range, b.data_len);
        std::memcpy(range, cands[i], b.data_len);
    }
    int ok = test_candidate(st.base.data, in.blob_len, in.compressed, in.sha256, in.crc16,
                            in.content_limit, *st.stats, *st.out_data, &st.change);
    if (ok) return 1;
    for (int i = 0; i < n; ++i) {
        const BlockPlan& b = *blocks[i];
        if (b.data_len == 0) continue;
        uint8_t* range = st.base.data + b.data_offset;
        std::memcpy(range, b.decoded ? st.saved.data() : in.codeword(b), b.data_len);
    }
    return 0;
}

int try_block(const EntryInputs& in, EntryState& st, const BlockPlan& b, const uint8_t* cand) {
    const BlockPlan* blocks[1] = {&b};
    return try_blocks(in, st, blocks, &cand, 1);
}

// How a level step ended: a candidate accepted, the budget spent, the level done, or (Kept)
// the level stopped at a candidate it kept for the table's pairing step (st.sweep says which).
enum class LevelEnd { Accepted, Budget, Done, Kept };

// How a level step ended, and at which level an accepted candidate was found (0: the step's).
struct LevelOutcome {
    LevelEnd end = LevelEnd::Done;
    int accepted_level = 0;
};

// A level step: one search level over the suspects, from where st.sweep stands when it is
// paused. With `pair`, it stops (Kept) at each candidate it keeps for the entry's last suspect.
using LevelRun = LevelOutcome (*)(const EntryInputs& in, EntryState& st, bool pair);

// The step the level table runs on the candidate a paused level kept (sweep.kept of the
// suspect sweep.suspect), before the level goes on: Accepted, Budget (the level's search of
// that suspect then ends) or Done.
using PairStep = LevelEnd (*)(const EntryInputs& in, EntryState& st, const LevelSweep& sweep);

// The candidate test of a search: each candidate replaces the block at once; a refused one is
// kept in the block's set for L3, and with pause_on_kept the search stops at it (kept).
struct BlockTrial {
    const EntryInputs& in;
    EntryState& st;
    const BlockPlan& b;
    CandidateSet& set;
    bool pause_on_kept = false; // the block is the last suspect and the table pairs
    LevelOutcome outcome;       // Accepted when a candidate was accepted
    int kept = -1;              // the set's index of the candidate the search stopped at

    bool accepted() const { return outcome.end == LevelEnd::Accepted; }
};

// The CRC16 change of replacing block b's bytes in the base image by cand; `same` tells whether
// they are the base's own bytes.
uint16_t block_crc16_change(const EntryInputs& in, EntryState& st, const BlockPlan& b,
                            const uint8_t* cand, bool& same) {
    const uint8_t* base = block_base(in, st, b);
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
            change ^= repair_crc16_change(&x, 1, in.blob_len - b.data_offset - j - 1);
        }
    }
    return change;
}

// Tests one candidate of a search; true when the search is to stop (a candidate was accepted,
// or one was kept for the pairing step).
bool take_block_candidate(BlockTrial& trial, const uint8_t* cand) {
    const EntryInputs& in = trial.in;
    EntryState& st = trial.st;
    if (st.phase == EntryPhase::DecodedWords) {
        // Many candidates, few bytes changed each: the CRC16 comes from those bytes, and the
        // image is tested only when it matches. The block's own decoding was refused already.
        bool same = false;
        const uint16_t change = block_crc16_change(in, st, trial.b, cand, same);
        if (same) return false;
        if (change != st.crc_target) {
            st.stats->candidates++;
            st.stats->crc_rejects++;
            return false;
        }
        if (try_block(in, st, trial.b, cand)) {
            trial.outcome.end = LevelEnd::Accepted;
            return true;
        }
        return false;
    }
    if (try_block(in, st, trial.b, cand)) {
        trial.outcome.end = LevelEnd::Accepted;
        return true;
    }
    if (candidate_set_add(trial.set, trial.b.data_len, cand, st.pairing.pool) == 1 &&
        trial.pause_on_kept) {
        trial.kept = trial.set.count - 1;
        return true;
    }
    return false;
}

// The accelerator's Chase-1 candidates of one block (in sw.areas.chase), tested in order from
// sw.gpu_next on until one stops the search.
void run_chase1_listed(BlockTrial& trial, LevelSweep& sw) {
    const uint64_t elem = trial.b.data_len;
    while (!sw.cursor.end && sw.gpu_next < sw.gpu_count) {
        const uint8_t* cand = sw.areas.chase.data() + static_cast<uint64_t>(sw.gpu_next++) * elem;
        if (take_block_candidate(trial, cand)) return;
    }
    sw.cursor.done = true;
}

// Chase-1 for one block from where sw stands, each candidate tested as it is found: the
// accelerator hook when it is there (its candidates tested when it returns), else the CPU
// search. sw.cursor is done once nothing of the search is left.
void run_chase1(BlockTrial& trial, LevelSweep& sw) {
    const EntryInputs& in = trial.in;
    EntryState& st = trial.st;
    const BlockPlan& b = trial.b;
    RepairStats& stats = *st.stats;
    uint8_t* out = sw.areas.chase.data();
    const uint64_t* positions = sw.areas.positions.data();
    const int npositions = sw.npositions;
    if (sw.cursor.done) return;
    if (sw.gpu_count >= 0) {
        run_chase1_listed(trial, sw);
        return;
    }
    const bool decoded_words = st.phase == EntryPhase::DecodedWords;
    const bool fresh = sw.cursor.next_listed == 0 && sw.cursor.next_position == 0;
    if (fresh && !decoded_words && gpu_chase_available() != 0 &&
        clock_now(in.clock) <= in.deadline) {
        std::vector<uint32_t> narrow;
        if (repair_try_resize(narrow, static_cast<size_t>(npositions))) {
            for (int i = 0; i < npositions; ++i) {
                narrow[i] = static_cast<uint32_t>(std::min<uint64_t>(positions[i], UINT32_MAX));
            }
            int64_t trials = 0, split = 0, codewords = 0;
            int count = gpu_chase1(block_codeword(in, st, b), b.cw_size, b.data_len, in.code, out,
                                   CHASE_MAX_CANDIDATES, narrow.data(), npositions, &trials, &split,
                                   &codewords);
            if (count >= 0) {
                stats.gpu_used = 1;
                chase_count(stats.trials[1], trials);
                chase_count(stats.splits[1], split);
                chase_count(stats.codewords[1], codewords);
                sw.gpu_count = std::min(count, CHASE_MAX_CANDIDATES);
                sw.gpu_next = 0;
                run_chase1_listed(trial, sw);
                return;
            }
        }
    }
    ChaseStats chase;
    const ChaseSink sink{
        [&trial](const uint8_t* cand) { return take_block_candidate(trial, cand); }, decoded_words};
    // A decoded word's search is never paused (its candidates are not kept): it runs once.
    const int found = chase1_search_each(
        block_codeword(in, st, b), b.cw_size, b.data_len, in.code, out, CHASE_MAX_CANDIDATES,
        positions, npositions, &chase, in.deadline, in.clock,
        in.workers != nullptr ? repair_workers_pool(*in.workers) : nullptr, &sink,
        decoded_words ? nullptr : &sw.cursor);
    if (decoded_words || found < 0) sw.cursor.done = true;
    chase_count(stats.trials[1], chase.trials);
    chase_count(stats.splits[1], chase.split);
    chase_count(stats.codewords[1], chase.codewords);
    if (chase.budget_hit) stats.budget_hit = 1;
}

// Chase-2 for one block, each candidate tested as it is found.
void run_chase2(BlockTrial& trial, uint8_t* out, const uint64_t* positions, int npositions) {
    const EntryInputs& in = trial.in;
    RepairStats& stats = *trial.st.stats;
    const BlockPlan& b = trial.b;
    const ChaseSink sink{
        [&trial](const uint8_t* cand) { return take_block_candidate(trial, cand); },
        trial.st.phase == EntryPhase::DecodedWords};
    ChaseStats chase;
    (void)chase2_search_each(block_codeword(in, trial.st, b), b.cw_size, b.data_len, in.code, out,
                             CHASE_MAX_CANDIDATES, positions, npositions, &chase, in.deadline,
                             in.clock, &sink);
    chase_count(stats.trials[2], chase.trials);
    chase_count(stats.splits[2], chase.split);
    chase_count(stats.codewords[2], chase.codewords);
    if (chase.budget_hit) stats.budget_hit = 1;
}

// Room for `count` candidates of a block's data length, or false (the search is skipped).
bool candidate_area(std::vector<uint8_t>& area, uint64_t data_len, int count) {
    uint64_t elem = std::max<uint64_t>(data_len, 1);
    return repair_try_resize(area, static_cast<size_t>(elem * static_cast<uint64_t>(count)));
}

// The start of the search of suspect sw.suspect: L1 keeps the decoder's list candidates (tested
// after the search), then the suspect positions and the search's candidate area.
void search_block_start(const EntryInputs& in, EntryState& st, int level) {
    LevelSweep& sw = st.sweep;
    const BlockPlan& b = st.blocks[st.suspects[sw.suspect]];
    CandidateSet& set = st.pairing.sets[sw.suspect];
    SearchAreas& areas = sw.areas;
    sw.cursor = ChaseCursor();
    sw.gpu_count = -1;
    sw.gpu_next = 0;
    const uint8_t* cw = block_codeword(in, st, b);
    sw.list_from = set.count;
    if (level == 1 && st.phase != EntryPhase::DecodedWords &&
        candidate_area(areas.list, b.data_len, LIST_CANDIDATES)) {
        int n = bch_codeword_candidates(cw, b.cw_size, b.data_len, in.code, areas.list.data(),
                                        LIST_CANDIDATES);
        for (int c = 0; c < n; ++c) {
            (void)candidate_set_add(set, b.data_len, areas.list.data() + c * b.data_len,
                                    st.pairing.pool);
        }
    }
    sw.list_to = set.count;
    int npos = bch_suspect_positions(cw, b.cw_size, b.data_len, in.code, areas.positions.data(),
                                     SUSPECT_POSITIONS);
    sw.npositions = std::max(npos, 0);
    sw.searching = candidate_area(areas.chase, b.data_len, CHASE_MAX_CANDIDATES);
}

// L1 and L2 for the suspect block sw.suspect, from where st.sweep stands: its Chase search (L1
// also the decoder's list candidates, kept before the search and tested after it), each
// candidate tested as it is found. With `pair` and the last suspect, the search stops (Kept) at
// each candidate it keeps.
LevelOutcome search_block(const EntryInputs& in, EntryState& st, int level, bool pair) {
    LevelSweep& sw = st.sweep;
    const size_t suspect = sw.suspect;
    assert(suspect < st.suspects.size() && st.suspects[suspect] < st.blocks.size());
    const BlockPlan& b = st.blocks[st.suspects[suspect]];
    CandidateSet& set = st.pairing.sets[suspect];
    if (!sw.paused) search_block_start(in, st, level);
    sw.paused = false;
    if (sw.searching) {
        // Only the last suspect's candidates are paired as they are found: with several failed
        // blocks they are combined with the others' kept ones, so its sweep can stop at the
        // right one.
        BlockTrial trial{in, st, b, set, pair && suspect + 1 == st.suspects.size(), {}, -1};
        if (level == 1) {
            run_chase1(trial, sw);
        } else if (st.no_chase2.empty() || st.no_chase2[suspect] == 0) {
            run_chase2(trial, sw.areas.chase.data(), sw.areas.positions.data(), sw.npositions);
        }
        if (trial.kept >= 0) {
            sw.paused = true;
            sw.kept = trial.kept;
            return LevelOutcome{LevelEnd::Kept, 0};
        }
        if (trial.accepted()) return trial.outcome;
    }
    for (int c = sw.list_from; c < sw.list_to; ++c) {
        if (try_block(in, st, b, set.data.data() + c * set.elem_len)) {
            return LevelOutcome{LevelEnd::Accepted, 0};
        }
    }
    return LevelOutcome{};
}

// L1 (level 1) or L2 (level 2): every suspect block in turn from where st.sweep stands, the
// clock read after each. Only L1 pairs (pair): its search alone stops and goes on.
LevelOutcome run_chase_level(const EntryInputs& in, EntryState& st, int level, bool pair) {
    assert(entry_searching(st) && st.pairing.sets.size() == st.suspects.size());
    assert(!pair || level == 1);
    LevelSweep& sw = st.sweep;
    if (!sw.paused) sw = LevelSweep();
    for (; sw.suspect < st.suspects.size(); ++sw.suspect) {
        const size_t s = sw.suspect;
        const LevelOutcome outcome = search_block(in, st, level, pair);
        if (outcome.end == LevelEnd::Kept) return outcome;
        if (outcome.end == LevelEnd::Accepted) return outcome;
        if (st.phase != EntryPhase::FailedBlocks) {
            candidate_set_clear(st.pairing.sets[s], st.pairing.pool);
            release_codeword(in, st, st.blocks[st.suspects[s]]);
        }
        if (in.past_deadline()) {
            st.stats->budget_hit = 1;
            return LevelOutcome{LevelEnd::Budget, 0};
        }
    }
    return LevelOutcome{};
}

LevelOutcome run_level1(const EntryInputs& in, EntryState& st, bool pair) {
    return run_chase_level(in, st, 1, pair);
}

LevelOutcome run_level2(const EntryInputs& in, EntryState& st, bool pair) {
    return run_chase_level(in, st, 2, pair);
}

// The CRC16 contributions of the candidates of suspect s not yet known; false when the working
// memory cannot be had.
bool l3_contributions(const EntryInputs& in, EntryState& st, size_t s,
                      std::vector<uint8_t>& change) {
    const CandidateSet& set = st.pairing.sets[s];
    const BlockPlan& b = st.blocks[st.suspects[s]];
    std::vector<uint16_t>& out = st.pairing.contributions[s];
    if (!repair_try_resize(change, std::max<uint64_t>(b.data_len, 1))) return false;
    const uint8_t* base = block_base(in, st, b);
    const uint64_t after = in.blob_len - b.data_offset - b.data_len;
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

// The suspects whose sets hold candidates, their contributions known; false when there are
// fewer than two of them or the working memory cannot be had.
bool l3_prepare(const EntryInputs& in, EntryState& st, std::vector<size_t>& used) {
    PairingState& p = st.pairing;
    used.clear();
    for (size_t s = 0; s < st.suspects.size(); ++s) {
        if (p.sets[s].count > 0) used.push_back(s);
    }
    if (used.size() < 2) return false;
    if (p.contributions.size() != p.sets.size()) {
        p.contributions.resize(p.sets.size());
        p.combined.assign(p.sets.size(), 0);
    }
    std::vector<uint8_t> change;
    for (size_t s : used) {
        if (!l3_contributions(in, st, s, change)) return false;
    }
    return true;
}

// Checks the combinations of one candidate of every suspect in `used`, in odometer order (the
// last suspect's candidate fastest), the suspect at position `fixed` (or none, -1) held at its
// candidate fixed_index; skip(index) names those checked before. A combination whose CRC16
// matches is assembled and verified.
template <class Skip>
LevelEnd l3_combine(const EntryInputs& in, EntryState& st, const std::vector<size_t>& used,
                    int fixed, int fixed_index, Skip skip) {
    PairingState& p = st.pairing;
    const uint16_t target = static_cast<uint16_t>(st.base_crc16 ^ in.crc16);
    const size_t k = used.size();
    std::vector<int> index(k, 0);
    if (fixed >= 0) index[static_cast<size_t>(fixed)] = fixed_index;
    std::vector<const BlockPlan*> blocks(k);
    std::vector<const uint8_t*> cands(k);
    for (size_t i = 0; i < k; ++i) blocks[i] = &st.blocks[st.suspects[used[i]]];
    for (;;) {
        uint16_t sum = 0;
        for (size_t i = 0; i < k; ++i) {
            assert(static_cast<size_t>(index[i]) < p.contributions[used[i]].size());
            sum ^= p.contributions[used[i]][static_cast<size_t>(index[i])];
        }
        if (!skip(index)) {
            if (p.combinations >= L3_MAX_COMBINATIONS || p.trials >= L3_MAX_TRIALS) break;
            ++p.combinations;
            if (sum != target) {
                st.stats->candidates++;
                st.stats->crc_rejects++;
            } else {
                for (size_t i = 0; i < k; ++i) {
                    const CandidateSet& set = p.sets[used[i]];
                    cands[i] = set.data.data() + static_cast<uint64_t>(index[i]) * set.elem_len;
                }
                ++p.trials;
                if (try_blocks(in, st, blocks.data(), cands.data(), static_cast<int>(k))) {
                    return LevelEnd::Accepted;
                }
            }
            const bool stride = sum == target ? p.trials % L3_BUDGET_STRIDE == 0
                                              : p.combinations % L3_COMBINATION_STRIDE == 0;
            if (stride && in.past_deadline()) {
                st.stats->budget_hit = 1;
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
            if (++index[i - 1] < p.sets[used[i - 1]].count) break;
            index[--i] = 0;
        }
        if (i == 0) break;
    }
    return LevelEnd::Done;
}

// L3 while L1 goes (the pairing step of L1 with several failed blocks): the candidate L1 just
// kept for the last suspect, with every combination of the other suspects' kept candidates.
LevelEnd l3_cross(const EntryInputs& in, EntryState& st, const LevelSweep& sweep) {
    const size_t last = sweep.suspect;
    const int j = sweep.kept;
    assert(st.phase == EntryPhase::FailedBlocks && last + 1 == st.suspects.size());
    assert(j >= 0 && j < st.pairing.sets[last].count);
    PairingState& p = st.pairing;
    std::vector<size_t> used;
    if (!l3_prepare(in, st, used) || used.back() != last) return LevelEnd::Done;
    if (p.crossed.empty()) {
        p.crossed_counts.assign(p.sets.size(), 0);
        for (size_t s : used) p.crossed_counts[s] = p.sets[s].count;
    }
    if (p.crossed.size() <= static_cast<size_t>(j)) p.crossed.resize(static_cast<size_t>(j) + 1, 0);
    p.crossed[static_cast<size_t>(j)] = 1;
    return l3_combine(in, st, used, static_cast<int>(used.size() - 1), j,
                      [](const std::vector<int>&) { return false; });
}

// L3, cross-block: one kept candidate for every failed block that has any, all at once. The
// CRC16 of each combination is the base image's plus its candidates' contributions, so no image
// is built for a combination whose CRC16 does not match; one that matches is assembled and
// verified. A pass takes only the combinations not checked before: those holding a candidate
// added since the last pass, and not those paired as L1 found the last block's candidates.
LevelOutcome run_level3(const EntryInputs& in, EntryState& st, bool) {
    if (st.phase != EntryPhase::FailedBlocks || st.suspects.size() < 2) return LevelOutcome{};
    PairingState& p = st.pairing;
    std::vector<size_t> used;
    if (!l3_prepare(in, st, used)) return LevelOutcome{};
    const size_t k = used.size();
    const size_t last = st.suspects.size() - 1;
    auto skip = [&](const std::vector<int>& index) {
        bool fresh = false;
        for (size_t i = 0; i < k; ++i) fresh = fresh || index[i] >= p.combined[used[i]];
        if (!fresh) return true;
        if (used.back() != last || p.crossed.empty()) return false;
        const size_t j = static_cast<size_t>(index[k - 1]);
        if (j >= p.crossed.size() || p.crossed[j] == 0) return false;
        for (size_t i = 0; i + 1 < k; ++i) {
            if (index[i] >= p.crossed_counts[used[i]]) return false;
        }
        return true;
    };
    const LevelEnd end = l3_combine(in, st, used, -1, 0, skip);
    for (size_t s : used) p.combined[s] = p.sets[s].count;
    return LevelOutcome{end, 0};
}

// Bits in which the re-encoded image differs from the protected stream; -1 when the encoding
// cannot be made or its size is not the stream's.
int32_t recount_corrected(const EntryInputs& in, EntryState& st) {
    if (bch_encoded_size(in.blob_len, *in.code) != in.stream_len) return -1;
    if (in.read_through()) {
        // The accepted codewords against those read; every other block is as L0 decoded it.
        assert(st.patches != nullptr);
        int64_t bits = 0;
        size_t next = 0;
        for (const BlockPlan& b : st.blocks) {
            const std::vector<CodewordPatch>& patches = *st.patches;
            if (next < patches.size() && patches[next].offset == b.cw_offset) {
                const uint8_t* stored = block_codeword(in, st, b);
                const uint8_t* encoded = patches[next++].bytes.data();
                for (uint64_t i = 0; i < b.cw_size; ++i) {
                    bits += std::popcount(static_cast<unsigned>(encoded[i] ^ stored[i]));
                }
            } else {
                bits += b.corrected;
            }
        }
        return static_cast<int32_t>(std::min<int64_t>(bits, INT32_MAX));
    }
    const BchCodec* codec = bch_codec_get(*in.code);
    if (codec == nullptr) return -1;
    std::vector<uint8_t> encoded;
    uint64_t widest = 0;
    for (const BlockPlan& b : st.blocks) widest = std::max(widest, b.cw_size);
    if (!repair_try_resize(encoded, widest)) return -1;
    int64_t bits = 0;
    for (const BlockPlan& b : st.blocks) {
        bch_encode_codeword_with(st.base.data + b.data_offset, b.data_len, *codec, encoded.data());
        const uint8_t* stored = in.codeword(b);
        for (uint64_t i = 0; i < b.cw_size; ++i) {
            bits += std::popcount(static_cast<unsigned>(encoded[i] ^ stored[i]));
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(bits, INT32_MAX));
}

// True when the base image as it stands passes the CRC16 and the SHA-256; the content is
// then in out_data. Nothing is counted.
bool received_data_is_blob(const EntryInputs& in, EntryState& st) {
    if (st.base_crc16 != in.crc16) return false;
    if (in.read_through()) {
        std::vector<CodewordPatch> patches = trial_patches(in, st, nullptr, nullptr, 0);
        return patched_blob_checks_out(in, st, patches);
    }
    return content_checks_out(st.base.data, in.blob_len, in.compressed, in.sha256, in.content_limit,
                              *st.stats, *st.out_data);
}

// The entry accepted at `level`: its stats finished and the phase moved on.
void entry_accept(const EntryInputs& in, EntryState& st, int level, double t0, double now) {
    RepairStats& stats = *st.stats;
    stats.recovered_level = level;
    set_stage(stats, "ok");
    stats.total_seconds = now - t0;
    entry_enter(st, EntryPhase::Accepted);
    stats.bch_corrected = recount_corrected(in, st);
}

// One row of the level table: the level whose counters and time it adds to, its step, and the
// pairing step of L3 run on each candidate the step keeps for the last suspect (null: none).
struct LevelStep {
    int level;
    LevelRun run;
    PairStep pair;
};

// The level at which a candidate the pairing step accepts is counted.
constexpr int PAIRING_LEVEL = 3;

// Runs one row: its step, and each time the step stops at a kept candidate, the pairing step on
// it (what the step left in st.sweep) and the step again from where it stopped. The pairing
// runs only where L3 may, and its time counts with the row's.
LevelOutcome run_level_row(const EntryInputs& in, EntryState& st, const LevelStep& row) {
    const PairStep pair = in.level_cap >= PAIRING_LEVEL ? row.pair : nullptr;
    LevelOutcome outcome = row.run(in, st, pair != nullptr);
    while (outcome.end == LevelEnd::Kept) {
        assert(pair != nullptr && st.sweep.paused);
        const LevelEnd paired = pair(in, st, st.sweep);
        if (paired == LevelEnd::Accepted) {
            outcome = LevelOutcome{LevelEnd::Accepted, PAIRING_LEVEL};
            break;
        }
        // Out of time: the search of that suspect ends where it stopped (after the deadline
        // check that follows its last trial).
        if (paired == LevelEnd::Budget) st.sweep.cursor.end = true;
        outcome = row.run(in, st, true);
    }
    st.sweep = LevelSweep(); // the level is over: its working memory goes
    return outcome;
}

// Runs the rows of a level table up to the level cap, each row's time added to its level's.
// Returns the end of the last row run: Accepted (the stats finished), Budget, or Done.
LevelEnd run_level_table(const EntryInputs& in, EntryState& st, const LevelStep* rows, size_t n,
                         int level_cap, double t0) {
    for (size_t i = 0; i < n; ++i) {
        const LevelStep& row = rows[i];
        if (row.level > level_cap) continue;
        const double tL = clock_now(in.clock);
        const LevelOutcome outcome = run_level_row(in, st, row);
        const double now = clock_now(in.clock);
        st.stats->level_seconds[row.level] += now - tL;
        if (outcome.end == LevelEnd::Accepted) {
            entry_accept(in, st, outcome.accepted_level != 0 ? outcome.accepted_level : row.level,
                         t0, now);
        }
        if (outcome.end != LevelEnd::Done) return outcome.end;
    }
    return LevelEnd::Done;
}

// The level tables. One failed block (or whole failure): L1, L2, L3. Several failed blocks
// (no single replacement can make the entry whole): L1 pairing the last block's candidates as
// they are found, L3 on L1's candidates, L2, and L3 on the combinations that hold a candidate
// of L2. Whole failure after the list candidates: L1 and L2 from the decoded words.
constexpr LevelStep LEVELS_ONE_BLOCK[] = {
    {1, run_level1, nullptr}, {2, run_level2, nullptr}, {3, run_level3, nullptr}};
constexpr LevelStep LEVELS_SEVERAL_BLOCKS[] = {{1, run_level1, l3_cross},
                                               {3, run_level3, nullptr},
                                               {2, run_level2, nullptr},
                                               {3, run_level3, nullptr}};
constexpr LevelStep LEVELS_DECODED_WORDS[] = {{1, run_level1, nullptr}, {2, run_level2, nullptr}};

// Whole-failure mode once the list candidates are refused: every block decoded, so one at least
// was miscorrected. The blocks the decoder changed are searched first, L1 then L2, and then the
// others (a codeword as received: only a search with more flips than t can leave it).
LevelEnd search_decoded_blocks(const EntryInputs& in, EntryState& st, double t0) {
    std::vector<uint32_t> corrected, clean;
    for (uint32_t i = 0; i < st.blocks.size(); ++i) {
        (st.blocks[i].corrected > 0 ? corrected : clean).push_back(i);
    }
    entry_enter(st, EntryPhase::DecodedWords);
    st.crc_target = static_cast<uint16_t>(st.base_crc16 ^ in.crc16);
    for (std::vector<uint32_t>* suspects : {&corrected, &clean}) {
        if (suspects->empty()) continue;
        st.suspects = *suspects;
        st.pairing.sets.assign(st.suspects.size(), CandidateSet());
        const LevelEnd end =
            run_level_table(in, st, LEVELS_DECODED_WORDS, std::size(LEVELS_DECODED_WORDS),
                            std::min(in.level_cap, 2), t0);
        if (end != LevelEnd::Done) return end;
    }
    return LevelEnd::Done;
}

// L0: standard decoding of every block into the base image, then the image tested when every
// block decoded (or, when some failed, tested only if it is the blob as it stands). Leaves the
// entry Accepted, FailedBlocks or WholeFailure with its suspects; false when memory runs out.
bool run_level0(const EntryInputs& in, EntryState& st, double t0) {
    RepairStats& stats = *st.stats;
    if (!build_block_plan(in, st)) return false;
    stats.blocks = static_cast<int32_t>(std::min<uint64_t>(st.blocks.size(), INT32_MAX));
    if (!in.read_through()) byte_buffer_alloc(st.base, in.blob_len);
    int64_t corrected_sum = decode_blocks(in, st);
    stats.corrected_bits = static_cast<uint64_t>(corrected_sum);

    uint64_t widest = 0;
    for (uint32_t i = 0; i < st.blocks.size(); ++i) {
        widest = std::max(widest, st.blocks[i].data_len);
        if (!st.blocks[i].decoded) {
            st.suspects.push_back(i);
            stats.failed_blocks++;
        }
    }
    if (!repair_try_resize(st.saved, std::max<uint64_t>(widest, 1))) return false;

    double tL = clock_now(in.clock);
    if (st.suspects.empty()) {
        const int whole = in.read_through()
                              ? try_blocks_read(in, st, nullptr, nullptr, 0)
                              : try_candidate(st.base.data, in.blob_len, in.compressed, in.sha256,
                                              in.crc16, in.content_limit, stats, *st.out_data);
        if (whole) {
            stats.recovered_level = 0;
            stats.bch_corrected = static_cast<int32_t>(std::min<int64_t>(corrected_sum, INT32_MAX));
            set_stage(stats, "ok");
            double now = clock_now(in.clock);
            stats.level_seconds[0] = now - tL;
            stats.total_seconds = now - t0;
            entry_enter(st, EntryPhase::Accepted);
            return true;
        }
        entry_enter(st, EntryPhase::WholeFailure);
        for (uint32_t i = 0; i < st.blocks.size(); ++i) st.suspects.push_back(i);
    } else if (received_data_is_blob(in, st)) {
        // The failed blocks kept their received data bytes: when only their parity was hit,
        // that is the blob, as plain extraction finds too. Counted only when it is accepted,
        // so a failure reads as it did without this test.
        stats.candidates++;
        double now = clock_now(in.clock);
        stats.level_seconds[0] = now - tL;
        entry_accept(in, st, 0, t0, now);
        return true;
    } else {
        entry_enter(st, EntryPhase::FailedBlocks);
    }
    st.pairing.sets.resize(st.suspects.size());
    stats.level_seconds[0] = clock_now(in.clock) - tL;
    return true;
}

// The longest run of one repeated byte in bytes[0, n): its start, length and byte.
struct ByteRun {
    uint64_t at = 0;
    uint64_t len = 0;
    uint8_t byte = 0;
};

ByteRun longest_run(const uint8_t* bytes, uint64_t n) {
    ByteRun best;
    uint64_t start = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        if (i < n && bytes[i] == bytes[start]) continue;
        if (i - start > best.len) best = ByteRun{start, i - start, bytes[start]};
        start = i;
    }
    return best;
}

// The run of one repeated byte through the first byte (at_end false) or the last of block b's
// codeword (its n bytes at bytes), up to `reach` bytes in all: its part in the codeword (at
// cw_offset + at of the stream), and its length as it goes on beyond the codeword, through the
// stream where it is held and, past the stream's ends, in the archive (see erased_edge_min).
struct EdgeSpan {
    uint64_t at = 0;
    uint64_t inside = 0;
    uint64_t total = 0;
    uint8_t byte = 0;
};

EdgeSpan edge_span(const EntryInputs& in, const BlockPlan& b, const uint8_t* bytes, uint64_t n,
                   bool at_end, uint64_t reach) {
    EdgeSpan e;
    if (n == 0) return e;
    e.byte = at_end ? bytes[n - 1] : bytes[0];
    while (e.inside < n && bytes[at_end ? n - 1 - e.inside : e.inside] == e.byte) ++e.inside;
    e.at = at_end ? n - e.inside : 0;
    e.total = e.inside;
    // Beyond the codeword, in the stream (held) up to its end, then in the archive.
    uint64_t pos = at_end ? b.cw_offset + n : b.cw_offset; // next byte out: pos, or pos - 1
    while (e.total < reach) {
        const bool out_of_stream = at_end ? pos >= in.stream_len : pos == 0;
        if (out_of_stream) {
            const EdgeRun& around = at_end ? in.after : in.before;
            if (around.byte == e.byte) e.total += around.len;
            break;
        }
        if (in.stream == nullptr || in.stream[at_end ? pos : pos - 1] != e.byte) break;
        ++e.total;
        pos = at_end ? pos + 1 : pos - 1;
    }
    return e;
}

// The decision before any search: true when a compressed entry's failed block holds an erased
// run (see ERASED_PIECE), or an erased run through its first or last byte (see
// erased_edge_min), the first such run then in the stats. A trial must replace every failed
// block at once, so one such block puts the entry beyond every level.
bool erased_block_found(const EntryInputs& in, EntryState& st) {
    assert(st.phase == EntryPhase::FailedBlocks);
    if (in.compressed == 0) return false;
    const uint64_t shortest = erased_run_min(in.code->t);
    for (uint32_t index : st.suspects) {
        const BlockPlan& b = st.blocks[index];
        if (b.cw_offset > in.stream_len) continue;
        const uint64_t n = std::min(b.cw_size, in.stream_len - b.cw_offset);
        const uint8_t* bytes = block_codeword(in, st, b);
        ByteRun run = longest_run(bytes, n);
        bool erased = run.len >= shortest;
        for (bool at_end : {false, true}) {
            if (erased) break;
            const EdgeSpan e = edge_span(in, b, bytes, n, at_end, shortest);
            erased = e.inside >= erased_edge_min(in.code->t) && e.total >= shortest;
            if (erased) run = ByteRun{e.at, e.inside, e.byte};
        }
        if (!erased) continue;
        st.stats->erased_at = static_cast<int64_t>(b.cw_offset + run.at);
        st.stats->erased_len = run.len;
        st.stats->erased_byte = run.byte;
        return true;
    }
    return false;
}

// The decisions before any search by the archive's bit error rate (repair_search_chances): true
// when a failed block is beyond every search, the first such block then in the stats; else the
// blocks Chase-2 is not to take are marked.
bool beyond_block_found(const EntryInputs& in, EntryState& st) {
    assert(st.phase == EntryPhase::FailedBlocks);
    if (in.archive_errors == nullptr) return false;
    const ArchiveErrors& errors = *in.archive_errors;
    st.no_chase2.assign(st.suspects.size(), 0);
    for (size_t s = 0; s < st.suspects.size(); ++s) {
        const uint32_t index = st.suspects[s];
        const uint64_t bits = 8 * st.blocks[index].cw_size;
        const SearchChances chances = repair_search_chances(errors, bits, in.code->t);
        st.no_chase2[s] = chances.l2 < L2_MIN_CHANCE;
        if (chances.l1 + (1 - chances.l1) * chances.l2 >= BEYOND_CHANCE) continue;
        RepairStats& stats = *st.stats;
        stats.beyond_codeword = index;
        stats.beyond_rate =
            static_cast<double>(errors.corrected_bits) / static_cast<double>(errors.decoded_bits);
        stats.beyond_expected = stats.beyond_rate * static_cast<double>(bits);
        return true;
    }
    return false;
}

// The escalation of a BCH entry from L0 on: L0, the decisions whether a failed block is beyond
// every search (by its bytes, then by the archive's bit error rate), then the level table for
// what L0 left, then (whole failure) the searches from the decoded words. Returns 1 when a
// candidate was accepted, 0 when none was (also where the searches were not asked for), -1 when
// the block plan or the searches' working memory cannot be had.
int escalate(const EntryInputs& in, EntryState& st, double t0) {
    if (!run_level0(in, st, t0)) {
        entry_enter(st, EntryPhase::Exhausted);
        return -1;
    }
    if (st.phase == EntryPhase::Accepted) return 1;
    if (in.level_cap >= 1 && st.phase == EntryPhase::FailedBlocks &&
        (erased_block_found(in, st) || beyond_block_found(in, st))) {
        entry_enter(st, EntryPhase::Exhausted);
        return 0;
    }
    if (in.level_cap >= 1 && !in.search) {
        st.stats->searches_left = 1;
        entry_enter(st, EntryPhase::Exhausted);
        return 0;
    }
    const bool several = st.phase == EntryPhase::FailedBlocks && st.suspects.size() >= 2;
    const LevelStep* rows = several ? LEVELS_SEVERAL_BLOCKS : LEVELS_ONE_BLOCK;
    const size_t nrows = several ? std::size(LEVELS_SEVERAL_BLOCKS) : std::size(LEVELS_ONE_BLOCK);
    LevelEnd end = run_level_table(in, st, rows, nrows, in.level_cap, t0);
    if (end == LevelEnd::Done && st.phase == EntryPhase::WholeFailure) {
        end = search_decoded_blocks(in, st, t0);
    }
    if (end == LevelEnd::Accepted) return 1;
    entry_enter(st, EntryPhase::Exhausted);
    return 0;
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

void archive_errors_add(ArchiveErrors& errors, const RepairStats& stats) {
    errors.corrected_bits += stats.corrected_bits;
    errors.decoded_bits += stats.decoded_bits;
}

namespace {

// ln P(X = k) for X ~ Poisson(lambda), lambda > 0.
double poisson_log(double lambda, int k) {
    double log_factorial = 0;
    for (int i = 2; i <= k; ++i) log_factorial += std::log(static_cast<double>(i));
    return -lambda + k * std::log(lambda) - log_factorial;
}

} // namespace

SearchChances repair_search_chances(const ArchiveErrors& errors, uint64_t bits, int t) {
    if (errors.corrected_bits < BEYOND_MIN_CORRECTED || errors.decoded_bits == 0 || bits == 0)
        return SearchChances{};
    // The rate taken low: the corrected count five of its standard deviations (the square root
    // of a Poisson count) below what was seen.
    const double seen = static_cast<double>(errors.corrected_bits);
    const double low = seen - 5 * std::sqrt(seen);
    if (low <= 0) return SearchChances{};
    const double lambda =
        low / static_cast<double>(errors.decoded_bits) * static_cast<double>(bits);
    // P(X > t): term by term where few errors are expected (1 - P(X <= t) would lose the
    // tail), else 1 - P(X <= t), which is then below one half.
    double more_than_t = 0;
    if (lambda <= t + 2) {
        for (int k = t + 1; k <= t + 400; ++k) more_than_t += std::exp(poisson_log(lambda, k));
    } else {
        double at_most_t = 0;
        for (int k = 0; k <= t; ++k) at_most_t += std::exp(poisson_log(lambda, k));
        more_than_t = 1 - at_most_t;
    }
    if (!(more_than_t > 0)) return SearchChances{};
    const double anchors = static_cast<double>(CHASE_MAX_ANCHORS + SUSPECT_POSITIONS);
    const double anchor_hit = std::min(1.0, (t + 2) * anchors / static_cast<double>(bits));
    // L1 finds t + 1 errors; L2 runs once L1 did not, so it takes a codeword of more than t + 1.
    const double exactly_t1 = std::exp(poisson_log(lambda, t + 1));
    const double more_than_t1 = more_than_t - exactly_t1;
    SearchChances chances;
    chances.l1 = std::min(1.0, exactly_t1 / more_than_t);
    chances.l2 =
        more_than_t1 > 0
            ? std::min(1.0, std::exp(poisson_log(lambda, t + 2)) / more_than_t1) * anchor_hit
            : anchor_hit;
    return chances;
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
    return test_candidate(image, blob_len, compressed, expected_sha256, blob_crc16, content_limit,
                          stats, out_data, nullptr);
}

RepairStats repair_stats_at_l0(uint64_t codewords, uint64_t corrected_bits, uint64_t stored_len,
                               double seconds) {
    RepairStats stats;
    stats.corrected_bits = corrected_bits;
    stats.decoded_bits = codewords > 0 ? 8 * stored_len : 0;
    stats.recovered_level = 0;
    stats.bch_corrected = static_cast<int32_t>(std::min<uint64_t>(corrected_bits, INT32_MAX));
    stats.candidates = 1;
    stats.blocks = static_cast<int32_t>(std::min<uint64_t>(codewords, INT32_MAX));
    stats.level_seconds[0] = seconds;
    stats.total_seconds = seconds;
    set_stage(stats, "ok");
    return stats;
}

namespace {

// The CRC16 of an entry's first len stored bytes, read through its reader in pieces.
uint16_t stored_crc16_read(const EntryInputs& in, uint64_t len) {
    constexpr uint64_t PIECE = uint64_t{1} << 20;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(len, PIECE)));
    uint16_t crc = 0xFFFF;
    for (uint64_t at = 0; at < len; at += PIECE) {
        const uint64_t n = std::min(PIECE, len - at);
        read_stored(in, at, piece.data(), n);
        crc = crc16_update(crc, piece.data(), n);
    }
    return crc;
}

// The stored bytes of an entry read in order through its reader, patches laid over them.
struct PatchedRead {
    const EntryToRecover* entry = nullptr;
    const std::vector<CodewordPatch>* patches = nullptr;
    uint64_t at = 0; // the next stored byte
    size_t next = 0; // the first patch not wholly behind at
};

bool patched_read(PatchedRead& r, uint8_t* out, uint64_t n) {
    if (!r.entry->reader(r.at, out, n)) return false;
    const std::vector<CodewordPatch>& patches = *r.patches;
    const uint64_t end = r.at + n;
    while (r.next < patches.size() && patches[r.next].offset + patches[r.next].bytes.size() <= r.at)
        ++r.next;
    for (size_t i = r.next; i < patches.size() && patches[i].offset < end; ++i) {
        const CodewordPatch& p = patches[i];
        const uint64_t from = std::max(p.offset, r.at);
        const uint64_t to = std::min(p.offset + p.bytes.size(), end);
        if (from < to)
            std::memcpy(out + (from - r.at), p.bytes.data() + (from - p.offset), to - from);
    }
    r.at = end;
    return true;
}

// The content of a streamed check: digested and counted here, whatever its size, and handed on.
struct PatchedContent {
    Sha256Context sha;
    uint64_t total = 0;
    const ContentWriter* write = nullptr; // null or empty: only judged
};

void take_patched_content(PatchedContent& content, const uint8_t* data, uint64_t n) {
    sha256_update(content.sha, data, n);
    content.total += n;
    if (content.write != nullptr && *content.write) (*content.write)(data, n);
}

} // namespace

int repair_stream_patched(const EntryToRecover& entry, const std::vector<CodewordPatch>& patches,
                          WorkPool& pool, const ContentWriter& write, uint64_t* found_size) {
    if (!entry.reader || entry.expected_sha256 == nullptr) return -1;
    EntryDecodeInput in;
    in.stored_len = entry.stored_len;
    in.level = entry.compressed != 0 ? std::max(entry.level, 1) : 0;
    in.code_used = entry.has_bch;
    in.code_id = entry.bch_id;
    in.expected_sha256 = entry.expected_sha256;
    in.blob_len = entry.blob_len;
    in.stored_crc16 = entry.blob_crc16;
    // No bound on the content: its size is judged here, as unpack_and_verify judges it.
    in.max_content = ENTRY_NO_SIZE_LIMIT - 1;
    PatchedRead read{&entry, &patches, 0, 0};
    PatchedContent content;
    sha256_init(content.sha);
    content.write = &write;
    const EntryStreamIo io{
        [&read](uint8_t* data, uint64_t n) { return patched_read(read, data, n); },
        [&content](const uint8_t* data, uint64_t n) { take_patched_content(content, data, n); }};
    EntryStreamResult result;
    (void)decode_entry_stream(in, io, pool, result);
    // The SHA-256 of what came out decides, the CRC16 having been matched before: a stream cut
    // short or damaged on the way does not give the whole content's digest.
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(content.sha, digest);
    if (std::memcmp(digest, entry.expected_sha256, SHA256_DIGEST_SIZE) != 0) return -1;
    if (found_size != nullptr) *found_size = content.total;
    return content.total == entry.content_limit ? 0 : 1;
}

namespace {

// The inputs of a recovery from entry and limits, started at t0: false when the entry names a
// code the catalogue does not hold. An entry read through its reader has its streamed checks
// run on the run's workers, or on own_pool when there are none.
bool entry_inputs(const EntryToRecover& entry, const RecoverLimits& limits, double t0,
                  std::optional<WorkPool>& own_pool, EntryInputs& r) {
    const double budget = limits.time_budget > 0 ? limits.time_budget : DEFAULT_TIME_BUDGET;
    r.level_cap = limits.level_cap;
    r.clock = limits.clock;
    r.workers = limits.workers;
    r.compressed = entry.compressed;
    r.sha256 = entry.expected_sha256;
    r.blob_len = entry.blob_len;
    r.crc16 = entry.blob_crc16;
    r.content_limit = entry.content_limit;
    r.deadline = t0 + budget;
    r.search = limits.search;
    r.archive_errors = limits.archive_errors;
    if (entry.rs_level == 0) {
        r.before = entry.before;
        r.after = entry.after;
    }
    if (entry.stored == nullptr && entry.reader) {
        r.through_reader = true;
        r.entry = &entry;
        r.verify_pool = limits.workers != nullptr ? repair_workers_pool(*limits.workers) : nullptr;
        if (r.verify_pool == nullptr) r.verify_pool = &own_pool.emplace(0);
    }
    if (entry.has_bch) {
        r.code = bch_find_by_id(entry.bch_id);
        if (r.code == nullptr) return false;
    }
    return true;
}

// The protected stream of the entry into r: its stored bytes, or what a legacy entry's
// Reed-Solomon layer gives back (held in rs_decoded). 0, or -1 with the stage in stats.
int protected_stream(const EntryToRecover& entry, EntryInputs& r, ByteBuffer& rs_decoded,
                     RepairStats& stats, double t0) {
    uint64_t inner_len = entry.blob_len;
    if (r.code != nullptr) {
        inner_len = bch_encoded_size(entry.blob_len, *r.code);
        if (inner_len == 0) {
            set_stage(stats, "len");
            return -1;
        }
    }
    r.stream_len = inner_len;
    if (entry.rs_level == 0) {
        if (entry.stored_len != inner_len) {
            set_stage(stats, "len");
            return -1;
        }
        r.stream = entry.stored;
        return 0;
    }
    int rs_count = 0;
    const int unwrapped = legacy_rs_unwrap(entry.stored, entry.stored_len, inner_len,
                                           entry.rs_level, rs_decoded, rs_count);
    if (unwrapped == -1) {
        set_stage(stats, "len");
        return -1;
    }
    if (unwrapped != 0) {
        set_stage(stats, "rs");
        stats.total_seconds = clock_now(r.clock) - t0;
        return -1;
    }
    stats.rs_corrected = rs_count;
    r.stream = rs_decoded.data;
    return 0;
}

// An entry without BCH, judged as it stands: there is nothing to escalate. 0 (accepted) or -1.
int judge_without_bch(const EntryInputs& r, EntryState& st, double t0) {
    RepairStats& stats = *st.stats;
    const double t1 = clock_now(r.clock);
    int ok = 0;
    if (r.read_through()) {
        stats.candidates++;
        std::vector<CodewordPatch> none;
        if (stored_crc16_read(r, r.blob_len) != r.crc16) {
            stats.crc_rejects++;
        } else if (patched_blob_checks_out(r, st, none)) {
            ok = 1;
        } else {
            stats.sha_rejects++;
        }
    } else {
        ok = try_candidate(r.stream, r.blob_len, r.compressed, r.sha256, r.crc16, r.content_limit,
                           stats, *st.out_data);
    }
    const double now = clock_now(r.clock);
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

} // namespace

int recover_entry(const EntryToRecover& entry, const RecoverLimits& limits, ByteBuffer& out_data,
                  RepairStats* stats_out, std::vector<CodewordPatch>* patches) {
    RepairStats own;
    RepairStats& stats = stats_out != nullptr ? *stats_out : own;
    stats = RepairStats();
    const bool through_reader = entry.stored == nullptr && static_cast<bool>(entry.reader);
    if (entry.stored == nullptr && entry.stored_len > 0 && !through_reader) return -1;
    if (through_reader && (patches == nullptr || entry.rs_level != 0)) return -1;
    if (entry.expected_sha256 == nullptr) return -1;
    byte_buffer_free(out_data);
    if (patches != nullptr) patches->clear();
    if (entry.rs_level < 0 || entry.rs_level > LEGACY_MAX_RS_LEVEL) return -1;
    const double t0 = clock_now(limits.clock);

    EntryInputs r;
    std::optional<WorkPool> own_pool; // a streamed check's pool without workers of the run
    if (!entry_inputs(entry, limits, t0, own_pool, r)) return -1;
    ByteBuffer rs_decoded;
    if (protected_stream(entry, r, rs_decoded, stats, t0) != 0) return -1;

    EntryState st;
    st.stats = &stats;
    st.out_data = &out_data;
    st.patches = patches;
    if (r.code == nullptr) return judge_without_bch(r, st, t0);
    const int escalated = escalate(r, st, t0);
    if (escalated == 1) return 0;
    if (escalated == 0) set_failure_stage(stats, r.deadline, r.clock);
    stats.total_seconds = clock_now(r.clock) - t0;
    return -1;
}

} // namespace varnu
