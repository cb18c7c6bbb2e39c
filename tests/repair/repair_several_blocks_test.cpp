// Entries with several damaged codewords: the CRC16 of a changed image from the change alone,
// L3 right after L1 when more than one block failed (within a budget that L2 would use up),
// L3 again after L2 with L2's candidates, and the level cap keeping L3 out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_syndrome.h"
#include "payload/checksum.h"
#include "repair/chase_search.h"
#include "repair/repair_fixture.h"
#include "repair/repair_internal.h"
#include "repair/repair_recover.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::code_for;
using test::codeword_span;
using test::CodewordSpan;
using test::damage_beyond_t;
using test::EntryFixture;
using test::make_entry;
using test::random_bytes;

constexpr int T = 8;

TEST(RepairCrc16Change, ChangedImageCrcIsTheOldOnePlusEachChange) {
    const std::vector<uint8_t> image = random_bytes(1000, 31);
    const uint16_t old_crc = crc16(image.data(), image.size());
    struct Change {
        uint64_t offset, len;
    };
    const std::vector<std::vector<Change>> cases = {
        {{0, 1}},   {{999, 1}}, {{0, 1000}}, {{10, 7}, {500, 300}}, {{0, 9}, {9, 9}, {990, 10}},
        {{100, 0}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        std::vector<uint8_t> changed = image;
        uint16_t sum = 0;
        for (const Change& ch : cases[c]) {
            const std::vector<uint8_t> delta = random_bytes(ch.len, 40 + c);
            for (uint64_t i = 0; i < ch.len; ++i) changed[ch.offset + i] ^= delta[i];
            sum ^= repair_crc16_change(delta.data(), ch.len, image.size() - ch.offset - ch.len);
        }
        EXPECT_EQ(crc16(changed.data(), changed.size()), old_crc ^ sum);
    }
}

// Four full codewords of the m = 10, t = 8 code, content stored raw.
EntryFixture four_blocks(uint64_t seed) {
    const BchPoly* code = code_for(10, T);
    return make_entry(random_bytes(4 * bch_data_bytes(*code), seed), 0, code);
}

struct Outcome {
    int result = -1;
    RepairStats stats;
    ByteBuffer content;
};

Outcome recover(const EntryFixture& f, int level_cap, double budget, const Clock* clock) {
    Outcome o;
    o.result =
        recover_entry(EntryToRecover{.stored = f.stored.data(),
                                     .stored_len = f.stored.size(),
                                     .compressed = f.level != 0,
                                     .has_bch = f.code_used,
                                     .bch_id = f.code_id,
                                     .rs_level = 0,
                                     .expected_sha256 = f.sha256,
                                     .blob_len = f.blob_len,
                                     .blob_crc16 = f.crc16,
                                     .content_limit = f.content.size()},
                      RecoverLimits{.level_cap = level_cap, .time_budget = budget, .clock = clock},
                      o.content, &o.stats);
    return o;
}

struct Damage {
    const char* name;
    std::vector<uint64_t> blocks; // each with t + 1 errors
    uint64_t two_beyond = 99;     // this block gets t + 2 errors, one of them at position 5
};

// A clock that steps a second per reading with a budget of 200 s: L1 and L3 fit (they read the
// clock a few dozen times), the anchor sweeps of L2 do not (hundreds of readings per block).
TEST(RepairSeveralBlocks, DamagedCodewordsAreCombinedWithinTheBudget) {
    const std::vector<Damage> cases = {
        {"two", {0, 3}},
        {"three", {0, 1, 2}},
        {"four", {0, 1, 2, 3}},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        EntryFixture f = four_blocks(70 + d.blocks.size());
        for (uint64_t b : d.blocks) damage_beyond_t(f, b, T + 1, 2000 + 100 * b);
        test::StepClock steps;
        Clock clock = steps.clock();
        Outcome o = recover(f, 3, 200, &clock);
        ASSERT_EQ(0, o.result) << o.stats.stage;
        EXPECT_EQ(0, std::memcmp(f.content.data(), o.content.data, f.content.size()));
        EXPECT_EQ(3, o.stats.recovered_level);
        EXPECT_EQ(static_cast<int>(d.blocks.size()), o.stats.failed_blocks);
        EXPECT_EQ(0, o.stats.trials[2]) << "L2 never ran";
        EXPECT_EQ(0, o.stats.budget_hit);
        EXPECT_EQ(static_cast<int>(d.blocks.size()) * (T + 1), o.stats.bch_corrected);
    }
}

// One block beyond Chase-1 (t + 2 errors): L3 after L1 finds nothing, L2 finds that block's data
// and the second L3 combines it with the other block's L1 candidate.
TEST(RepairSeveralBlocks, SecondCombinationTakesTheCandidatesOfLevelTwo) {
    EntryFixture f = four_blocks(90);
    damage_beyond_t(f, 1, T + 1, 3000);
    damage_beyond_t(f, 2, T + 2, 3100, {5});
    Outcome o = recover(f, 3, 120, nullptr);
    ASSERT_EQ(0, o.result) << o.stats.stage;
    EXPECT_EQ(0, std::memcmp(f.content.data(), o.content.data, f.content.size()));
    EXPECT_EQ(3, o.stats.recovered_level);
    EXPECT_GT(o.stats.trials[2], 0);
    EXPECT_EQ(2 * T + 3, o.stats.bch_corrected);
}

// The last failed block's Chase-1 candidates are combined with the other blocks' kept ones as
// they are found, so its sweep ends at the combination that checks out: fewer L1 trials than
// with the level cap at 1, where both sweeps run to their end.
TEST(RepairSeveralBlocks, LastBlockSweepStopsAtTheCombinationThatChecksOut) {
    EntryFixture f = four_blocks(97);
    damage_beyond_t(f, 0, T + 1, 3500);
    damage_beyond_t(f, 3, T + 1, 3600);
    Outcome crossed = recover(f, 3, 120, nullptr);
    ASSERT_EQ(0, crossed.result) << crossed.stats.stage;
    EXPECT_EQ(0, std::memcmp(f.content.data(), crossed.content.data, f.content.size()));
    EXPECT_EQ(3, crossed.stats.recovered_level);
    Outcome capped = recover(f, 1, 120, nullptr);
    EXPECT_EQ(-1, capped.result);
    EXPECT_LT(crossed.stats.trials[1], capped.stats.trials[1]);
}

// The Chase-1 counters of one codeword of f searched on its own (suspect positions first, then
// the sweep), up to the candidate equal to `stop` (null: the whole search).
ChaseStats lone_chase1(const EntryFixture& f, uint64_t block, const uint8_t* stop) {
    const CodewordSpan span = codeword_span(f, block);
    const uint8_t* cw = f.stored.data() + span.offset;
    std::vector<uint64_t> positions(SUSPECT_POSITIONS);
    const int npos = std::max(0, bch_suspect_positions(cw, span.size, span.data_len, f.code,
                                                       positions.data(), SUSPECT_POSITIONS));
    std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * span.data_len);
    const ChaseSink sink{[&](const uint8_t* c) {
        return stop != nullptr && std::memcmp(c, stop, span.data_len) == 0;
    }};
    ChaseStats stats;
    EXPECT_GT(chase1_search_each(cw, span.size, span.data_len, f.code, out.data(),
                                 CHASE_MAX_CANDIDATES, positions.data(), npos, &stats, -1, nullptr,
                                 nullptr, &sink),
              0);
    return stats;
}

// Two failed codewords of t + 1 errors, the entry searched on 1 and 8 threads (the m = 15 sweep
// is shared in pieces): L1 sweeps the first one whole, then the last one only up to its
// true data (after other candidates, each paired as it is found), where the pairing with the
// first one's kept candidates checks out. Its counters are those of the two searches made on
// their own, the first whole and the second up to that candidate.
TEST(RepairSeveralBlocks, PairingStopsTheLastSweepWithTheCountersOfBothSearches) {
    struct Case {
        const char* name;
        int m, t;
        int threads;
        uint64_t seed; // of the last codeword's errors
    };
    const std::vector<Case> cases = {{"m10 t4 one thread", 10, 4, 1, 3900},
                                     {"m15 t8 one thread", 15, 8, 1, 4000},
                                     {"m15 t8 eight threads", 15, 8, 8, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BchPoly* code = code_for(c.m, c.t);
        EntryFixture f = make_entry(random_bytes(4 * bch_data_bytes(*code), 98), 0, code);
        damage_beyond_t(f, 0, c.t + 1, 3700);
        damage_beyond_t(f, 3, c.t + 1, c.seed);
        const uint8_t* truth = f.content.data() + 3 * bch_data_bytes(*code);
        const ChaseStats first = lone_chase1(f, 0, nullptr);
        const ChaseStats last = lone_chase1(f, 3, truth);
        // Candidates before the true data: the last sweep stops and goes on before it.
        ASSERT_GE(last.candidates, 2);
        RepairWorkers workers;
        workers.threads = c.threads;
        Outcome o;
        o.result =
            recover_entry(EntryToRecover{.stored = f.stored.data(),
                                         .stored_len = f.stored.size(),
                                         .compressed = 0,
                                         .has_bch = f.code_used,
                                         .bch_id = f.code_id,
                                         .expected_sha256 = f.sha256,
                                         .blob_len = f.blob_len,
                                         .blob_crc16 = f.crc16,
                                         .content_limit = f.content.size()},
                          RecoverLimits{.level_cap = 3, .time_budget = 600, .workers = &workers},
                          o.content, &o.stats);
        ASSERT_EQ(0, o.result) << o.stats.stage;
        EXPECT_EQ(0, std::memcmp(f.content.data(), o.content.data, f.content.size()));
        EXPECT_EQ(3, o.stats.recovered_level);
        EXPECT_EQ(first.trials + last.trials, o.stats.trials[1]);
        EXPECT_EQ(first.split + last.split, o.stats.splits[1]);
        EXPECT_EQ(first.codewords + last.codewords, o.stats.codewords[1]);
        EXPECT_EQ(0, o.stats.trials[2]);
        EXPECT_EQ(0, o.stats.budget_hit);
    }
}

// With the level cap at 2, L3 runs neither early nor late: two failed blocks stay failed.
TEST(RepairSeveralBlocks, LevelCapTwoKeepsLevelThreeOut) {
    EntryFixture f = four_blocks(95);
    damage_beyond_t(f, 0, T + 1, 3300);
    damage_beyond_t(f, 3, T + 1, 3400);
    Outcome o = recover(f, 2, 120, nullptr);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ(-1, o.stats.recovered_level);
    EXPECT_GT(o.stats.trials[2], 0);
    EXPECT_STREQ("crc", o.stats.stage);
}

} // namespace
} // namespace varnu
