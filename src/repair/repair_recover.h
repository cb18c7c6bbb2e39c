// Recovery of one archive entry beyond what its BCH code corrects: standard decoding of every
// block (L0), then candidate lists and Chase-1 per suspect block (L1), Chase-2 (L2) and pairs of
// kept candidates of two failed blocks (L3), each whole-entry candidate judged by the blob's
// CRC16 and the content's SHA-256. A legacy entry first loses its Reed-Solomon layer.
// Results: recover_entry returns 0 or -1 (stats say why); try_candidate and candidate_set_add 1
// (accepted or added) or 0. Nothing prints: the driver prints the stats.
#pragma once

#include "runtime/runtime.h"
#include "runtime/work_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace varnu {

struct Clock;

constexpr double DEFAULT_TIME_BUDGET = 120.0;        // seconds, when none > 0 is given
constexpr int MAX_SET_CANDIDATES = 64;               // elements per CandidateSet
constexpr uint64_t CANDIDATE_POOL_LIMIT = 0x8000000; // bytes of all sets of one entry
constexpr int LIST_CANDIDATES = 16;                  // list candidates per block at L1
constexpr int SUSPECT_POSITIONS = 32;                // suspect bit positions per block
constexpr int L3_MAX_TRIALS = 256;                   // combinations L3 assembles and verifies
constexpr int L3_BUDGET_STRIDE = 16;                 // L3 reads the clock every 16 of them
constexpr uint64_t L3_MAX_COMBINATIONS = 1u << 24;   // combinations L3 checks by their CRC16
constexpr uint64_t L3_COMBINATION_STRIDE = 1u << 16; // and the clock every so many of them

// Per-entry statistics, filled by recover_entry and printed by the repair driver.
struct RepairStats {
    int32_t recovered_level = -1; // 0..3, -1 when not recovered
    int32_t rs_corrected = 0;     // Reed-Solomon symbols corrected (legacy entries)
    int32_t bch_corrected = -1;   // bits corrected by BCH in the accepted data, -1 unknown
    int32_t candidates = 0;       // whole-entry candidates tested (CRC16 checks made)
    int32_t crc_rejects = 0;
    int32_t sha_rejects = 0;   // passed the CRC16, failed decompression or SHA-256
    int32_t trials[4] = {};    // Chase decode attempts per level
    int32_t splits[4] = {};    // attempts that passed the split test
    int32_t codewords[4] = {}; // attempts that produced a valid codeword
    double level_seconds[4] = {};
    double total_seconds = 0;
    int32_t blocks = 0;        // BCH codewords of the entry
    int32_t failed_blocks = 0; // codewords standard decoding could not decode
    int32_t budget_hit = 0;    // 1 when the deadline stopped a level or a search
    int32_t gpu_used = 0;      // 1 when L1 ran on the accelerator hook
    char stage[8] = "sha";     // "ok", "len", "rs", "crc", "sha", "budget", "nocand", "memory"
    // 1 when the accepted candidate's content checked out as content_size bytes, another size
    // than the header's: nothing is handed out for it.
    int32_t size_mismatch = 0;
    uint64_t content_size = 0;
    // A failed codeword holding an erased run (see ERASED_PIECE), which no search was given:
    // the run's first byte in the protected stream (-1: none), its length and its byte.
    int64_t erased_at = -1;
    uint64_t erased_len = 0;
    uint8_t erased_byte = 0;
    // What standard decoding showed of the archive's bit errors: the bits of the codewords it
    // decoded (as stored) and the bits it corrected in them.
    uint64_t decoded_bits = 0;
    uint64_t corrected_bits = 0;
    // 1 when standard decoding left the entry to the searches and none were asked for.
    int32_t searches_left = 0;
    // A failed codeword no search was given because of the archive's bit error rate (see
    // repair_beyond_searches): its index in the entry (-1: none), the errors expected in it and
    // the rate.
    int64_t beyond_codeword = -1;
    double beyond_expected = 0;
    double beyond_rate = 0;
};

// The bit errors standard decoding saw over the entries of an archive: corrected bits and the
// bits of the codewords they were corrected in (every codeword that decoded, as stored).
struct ArchiveErrors {
    uint64_t corrected_bits = 0;
    uint64_t decoded_bits = 0;
};

// Adds what one entry's standard decoding saw to errors.
void archive_errors_add(ArchiveErrors& errors, const RepairStats& stats);

// The least evidence the decisions below rest on: corrected bits of the whole archive.
constexpr uint64_t BEYOND_MIN_CORRECTED = 64;
// A failed codeword is not searched where the searches find it with a chance below this.
constexpr double BEYOND_CHANCE = 1e-6;
// Chase-2 (128 sweeps of the codeword) is not run on a failed codeword where it finds it with a
// chance below this.
constexpr double L2_MIN_CHANCE = 1e-2;

// The chances that the searches find a failed codeword, which holds more than t errors: L1
// (Chase-1) where it holds t + 1; L2 (Chase-2), which runs once L1 did not find it, where it
// holds t + 2 of more than t + 1 and one of them is an anchor of Chase-2 (its suspects and
// first positions, CHASE_MAX_ANCHORS + SUSPECT_POSITIONS of the word's positions). Either finds
// it with the chance l1 + (1 - l1) l2.
struct SearchChances {
    double l1 = 1;
    double l2 = 1;
};

// The chances for a failed codeword of `bits` bits of a code correcting t, at the bit error
// rate errors shows: with bit errors spread over the archive, a codeword of n bits holds about
// Poisson(n p) of them, p taken low (five standard deviations of the corrected count below what
// was seen; the codewords that failed, which hold the most errors, are not in it). Both are 1
// below BEYOND_MIN_CORRECTED corrected bits.
SearchChances repair_search_chances(const ArchiveErrors& errors, uint64_t bits, int t);

// The searches reach a codeword within t + 2 bits of what was read. Such a codeword keeps most
// of a run of one repeated byte that was read: of a run of ERASED_PIECE (t + 3) + t + 2 bytes,
// t + 2 bytes at most differ, so the codeword holds ERASED_PIECE equal bytes in a row. The
// body of an lzip member does not (its range coder writes no such runs, whatever the input:
// at most 7 for 100 MiB of zeros), so in a compressed entry's failed codeword such a run was
// erased and no search can undo it. A stored entry's content may hold any run: it is searched.
constexpr uint64_t ERASED_PIECE = 16;
// The shortest run of one repeated byte in a failed codeword that is an erased run, for t.
constexpr uint64_t erased_run_min(int t) {
    return ERASED_PIECE * static_cast<uint64_t>(t + 3) + static_cast<uint64_t>(t + 2);
}

// A run through a failed codeword's first or last byte that goes on beyond the codeword (in
// the stored bytes, or in the archive around them) to erased_run_min(t) bytes in all was erased
// as a whole: no lzip member's body holds such a run, and the entry headers and the end marker
// around the stored bytes break it within two bytes. Of its bytes in the codeword, at most
// ERASED_PIECE held that byte before it was erased (the sizes of a member's trailer, 16 bytes,
// hold the most equal bytes close together in a member), so where erased_edge_min(t) of them lie
// in the codeword, more than t + 2 of its bits are wrong and no search can undo it.
constexpr uint64_t erased_edge_min(int t) {
    return ERASED_PIECE + 2 * static_cast<uint64_t>(t + 2);
}
// How far beyond the stored bytes such a run is followed: erased_run_min of the largest t.
constexpr uint64_t ERASED_RUN_REACH = erased_run_min(32);

// A run of one repeated byte: the byte, and how many of it in a row.
struct EdgeRun {
    uint8_t byte = 0;
    uint64_t len = 0;
};

// The worker threads of a repair run, which share the Chase-1 sweeps: started by the first
// sweep that asks for them, so a run that needs no search starts none.
struct RepairWorkers {
    int threads = 1; // the run's thread count; 1: everything on the caller
    std::once_flag started;
    std::unique_ptr<WorkPool> pool;
};
// The pool of workers (started now when it is not yet; safe from any thread), or null when
// threads is 1.
WorkPool* repair_workers_pool(RepairWorkers& workers);

// Distinct candidates for one block's data, laid end to end.
struct CandidateSet {
    std::vector<uint8_t> data; // count elements of elem_len bytes
    int32_t count = 0;
    uint64_t elem_len = 0;
};

// Adds a copy of bytes (elem_len of them) to set; pool is the byte total of all sets of the
// entry. Returns 1 when added; 0 when the set is full, the pool would pass
// CANDIDATE_POOL_LIMIT, the bytes are already in the set or the storage cannot grow.
[[nodiscard]] int candidate_set_add(CandidateSet& set, uint64_t elem_len, const uint8_t* bytes,
                                    uint64_t& pool);
// Releases the set's storage and takes its bytes off pool; count and elem_len become 0.
void candidate_set_clear(CandidateSet& set, uint64_t& pool);

// The acceptance test of one blob image: CRC16, then decompression (or copy, never beyond
// content_limit bytes) and SHA-256. Returns 1 with the content in out_data, or 0; counts the
// candidate and its rejection in stats. Content that checks out under another size than
// content_limit is accepted too, with nothing in out_data and stats.size_mismatch set.
[[nodiscard]] int try_candidate(const uint8_t* image, uint64_t blob_len, int compressed,
                                const uint8_t* expected_sha256, uint16_t blob_crc16,
                                uint64_t content_limit, RepairStats& stats, ByteBuffer& out_data);

// Where the stored bytes of an entry too large to hold are read: n bytes from offset (of the
// stored bytes) into out, true when all n were read. Called from any thread.
using StoredReader = std::function<bool(uint64_t offset, uint8_t* out, uint64_t n)>;

// Takes the next n bytes of a streamed content.
using ContentWriter = std::function<void(const uint8_t* data, uint64_t n)>;

// One file entry as recovery sees it: its stored bytes (the caller keeps them), or where they
// are read, and the header fields that judge them.
struct EntryToRecover {
    const uint8_t* stored = nullptr;
    uint64_t stored_len = 0;
    int compressed = 0;                       // the entry's level is not 0
    int has_bch = 0;                          // the BCH flag
    uint32_t bch_id = 0;                      // counts only with has_bch
    int rs_level = 0;                         // 0 for the current format, 0..4 for legacy entries
    const uint8_t* expected_sha256 = nullptr; // 32 bytes
    uint64_t blob_len = 0;
    uint16_t blob_crc16 = 0;
    uint64_t content_limit = 0; // the original size: no candidate is decompressed beyond it
    int level = 0;              // the entry's level (its members' slice size), for reader
    // With stored null: the stored bytes are read in pieces from here (no Reed-Solomon layer).
    // The searches then hold only the codewords they search, and a candidate's blob is judged
    // as a stream; the content is not handed out but made again by repair_stream_patched.
    StoredReader reader = {};
    // The runs of one repeated byte in the archive that end right before the stored bytes and
    // that begin right after them (up to ERASED_RUN_REACH bytes each; len 0: not known), which
    // show an erased run through the stored bytes' first or last codeword (no Reed-Solomon
    // layer).
    EdgeRun before = {};
    EdgeRun after = {};
};

// How far and how long a recovery goes.
struct RecoverLimits {
    int level_cap = 3;                        // 0..3
    double time_budget = DEFAULT_TIME_BUDGET; // seconds; DEFAULT_TIME_BUDGET when not > 0
    const Clock* clock = nullptr;             // budget and times in stats (null: monotonic)
    RepairWorkers* workers = nullptr;         // share the Chase-1 sweeps (null: this thread)
    // false: stop after standard decoding where a search would come next (searches_left set).
    bool search = true;
    // The archive's bit errors, which decide whether a failed codeword is searched (null: every
    // one is).
    const ArchiveErrors* archive_errors = nullptr;
};

// The statistics recover_entry gives an entry whose standard decoding checked out at once
// (codewords of them in stored_len bytes, corrected_bits bits corrected; seconds spent): what a
// streamed L0 reports.
RepairStats repair_stats_at_l0(uint64_t codewords, uint64_t corrected_bits, uint64_t stored_len,
                               double seconds);

// A codeword laid over an entry's stored bytes: the re-encoded codeword of the data a recovery
// accepted for it (bytes), at offset of the stored bytes.
struct CodewordPatch {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

// Recovers one file entry. stats may be null. Returns 0 with the content in out_data, or -1
// (stats->stage says why; also when stored or expected_sha256 is missing). A compressed entry
// whose failed codeword holds an erased run fails after standard decoding, without a search
// (stage "nocand", stats->erased_at set), and so does an entry with a failed codeword beyond the
// searches at limits.archive_errors (stats->beyond_codeword set). Without limits.search, an
// entry the searches would take next returns -1 with stats->searches_left set. An entry read
// through its reader hands out no content: on 0, patches (which must be given) holds the
// codewords whose streamed decoding gives it (see repair_stream_patched); its content is never
// held whole. Prints nothing.
[[nodiscard]] int recover_entry(const EntryToRecover& entry, const RecoverLimits& limits,
                                ByteBuffer& out_data, RepairStats* stats,
                                std::vector<CodewordPatch>* patches = nullptr);

// Decodes the stored bytes of entry (read through its reader) with patches (in offset order)
// laid over them, as a stream on pool, the content going to write (empty: only judged)
// whatever its size. As unpack_and_verify: 0 when the content's SHA-256 matches and
// it has content_limit bytes, 1 when it matches under another size (found_size, when given,
// receives the size on 0 and 1), -1 otherwise. The blob's CRC16 is the caller's to check
// before. Prints nothing.
[[nodiscard]] int repair_stream_patched(const EntryToRecover& entry,
                                        const std::vector<CodewordPatch>& patches, WorkPool& pool,
                                        const ContentWriter& write, uint64_t* found_size = nullptr);

} // namespace varnu
