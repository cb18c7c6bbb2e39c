// recover_entry through its levels on entries of a small code (m = 10, t = 8, 117 data bytes
// per codeword), damaged codeword by codeword; the candidate sets; the acceptance test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bch/bch_candidates.h"
#include "payload/compress.h"
#include "repair/repair_fixture.h"
#include "repair/repair_recover.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::code_for;
using test::codeword_span;
using test::damage_beyond_t;
using test::EntryFixture;
using test::make_entry;
using test::random_bytes;
using test::seeded_positions;

// The number of wrong bits per codeword that standard decoding corrects. T + 1 errors are the
// fewest that can make a codeword fail.
constexpr int T = 8;

// Three full codewords of the m = 10, t = 8 code, content stored raw.
EntryFixture three_blocks(uint64_t seed) {
    // 3 * 117 = 351 random bytes at level 0, so the blob equals the content and no codeword is
    // shortened.
    const BchPoly* code = code_for(10, T);
    return make_entry(random_bytes(3 * bch_data_bytes(*code), seed), 0, code);
}

// The result starts as a failure, so an outcome that was never filled in cannot pass for a
// recovery.
struct Outcome {
    int result = -1;
    RepairStats stats;
    ByteBuffer content;
};

// Runs recover_entry on the fixture as it stands, damage included, with the true digest and the
// exact content size as limit. The override replaces the expected CRC16 without touching the
// stored bytes. It takes a separate flag because any 16-bit value, 0 included, can be a real
// CRC16.
Outcome recover(const EntryFixture& f, int level_cap = 3, double budget = 120,
                uint16_t crc16_override = 0, bool use_override = false,
                const Clock* clock = nullptr) {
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
                                     .blob_crc16 = use_override ? crc16_override : f.crc16,
                                     .content_limit = f.content.size()},
                      RecoverLimits{.level_cap = level_cap, .time_budget = budget, .clock = clock},
                      o.content, &o.stats);
    return o;
}

// The stage is printed on failure, since it tells where the search ended. The length is asserted
// before memcmp so that the comparison cannot read past a shorter result. A failed ASSERT leaves
// this helper and not the test that called it.
void expect_content(const Outcome& o, const EntryFixture& f) {
    ASSERT_EQ(0, o.result) << "stage " << o.stats.stage;
    EXPECT_STREQ("ok", o.stats.stage);
    ASSERT_EQ(f.content.size(), o.content.length);
    EXPECT_EQ(0, std::memcmp(f.content.data(), o.content.data, f.content.size()));
}

TEST(RecoverEntry, StandardDecodingAcceptsAtLevelZero) {
    EntryFixture f = three_blocks(1);
    Outcome intact = recover(f);
    expect_content(intact, f);
    EXPECT_EQ(0, intact.stats.recovered_level);
    EXPECT_EQ(0, intact.stats.bch_corrected);
    EXPECT_EQ(3, intact.stats.blocks);
    EXPECT_EQ(0, intact.stats.failed_blocks);
    // The blob as decoded counts as a candidate too, so an intact entry is accepted as candidate
    // number one.
    EXPECT_EQ(1, intact.stats.candidates);

    // Puts exactly T errors into each codeword, the most that standard decoding can correct, so no
    // search is needed: 3 * 8 = 24 corrections in total.
    for (uint64_t b = 0; b < 3; ++b) {
        test::flip_codeword_bits(f, b, seeded_positions(40 + b, T, codeword_span(f, b).bits));
    }
    Outcome within = recover(f);
    expect_content(within, f);
    EXPECT_EQ(0, within.stats.recovered_level);
    EXPECT_EQ(3 * T, within.stats.bch_corrected);
}

// t + 1 errors in the parity bits only of codeword `block` (seeds from `seed` on, until
// standard decoding rejects it).
void damage_parity_only(EntryFixture& f, uint64_t block, uint64_t seed) {
    test::CodewordSpan s = codeword_span(f, block);
    // Keeps the codeword as it was, so that every attempt starts from the same bytes and the
    // errors of rejected seeds do not pile up.
    std::vector<uint8_t> clean(f.stored.begin() + s.offset, f.stored.begin() + s.offset + s.size);
    for (;; ++seed) {
        // Ends the search if no seed works. It also means that callers must pass a starting seed
        // below 900.
        ASSERT_LT(seed, 900u);
        std::copy(clean.begin(), clean.end(), f.stored.begin() + s.offset);
        std::vector<uint64_t> parity = seeded_positions(seed, T + 1, f.code->parity_bits);
        // Shifts positions counted within the parity to positions in the whole codeword, whose
        // data bits come first: with 117 data bytes, parity bit 0 is codeword bit 936.
        for (uint64_t& p : parity) p += 8 * s.data_len;
        test::flip_codeword_bits(f, block, parity);
        // More than t errors may still lie within reach of another codeword and decode to it. Such
        // a pattern is not a failed codeword, so the next seed is tried.
        if (test::codeword_fails(f, block)) return;
    }
}

// Damage of one codeword: `count` bit errors (the `first` positions among them) from seed on,
// or t + 1 errors in its parity only.
struct BlockDamage {
    uint64_t block;
    // Ignored, like first, when parity_only is set: that path uses T + 1 errors.
    int count;
    uint64_t seed;
    std::vector<uint64_t> first = {};
    bool parity_only = false;
};

// Entries of three codewords damaged block by block, the level cap and budget (a clock that
// steps a second per reading when step_clock), and what the escalation must end with.
struct EscalationCase {
    // Shown by SCOPED_TRACE, so a failing check names its case.
    const char* name;
    uint64_t content_seed;
    std::vector<BlockDamage> damage;
    int level_cap;
    double budget;
    bool step_clock;
    int result;          // 0 recovered, -1 not
    int recovered_level; // -1 when not recovered
    // Counts the codewords that standard decoding rejected, whether or not a search repaired them
    // later. Cases that end in recovery therefore expect it above 0.
    int failed_blocks;
    const char* stage;
    // A negative value skips the check even for a recovered entry.
    int bch_corrected; // checked when recovered
    // Runs last and for both outcomes, so it can check how the search went as well as how it
    // ended.
    std::function<void(const RepairStats&)> counters = nullptr;
};

// The cases walk the escalation from the received data through Chase-1 and Chase-2 to the
// combination of blocks at L3. The CRC16 and the digest cover the whole blob, so correcting one of
// several blocks with damaged data is not enough: the right candidates must meet in a single blob.
TEST(RecoverEntry, EscalationTable) {
    const EscalationCase cases[] = {
        {"one bit beyond t: Chase-1",
         2,
         {{1, T + 1, 200}},
         3,
         120,
         false,
         0,
         1,
         1,
         "ok",
         T + 1,
         [](const RepairStats& s) {
             // With nine errors, flipping one of the wrong bits leaves eight, which standard
             // decoding corrects. Chase-1 therefore suffices and Chase-2 has no trial.
             EXPECT_GT(s.trials[1], 0);
             EXPECT_EQ(0, s.trials[2]);
             EXPECT_EQ(0, s.gpu_used);
         }},
        {"two bits beyond t with an early error: Chase-2",
         3,
         {{0, T + 2, 300, {3}}},
         3,
         120,
         false,
         0,
         2,
         1,
         "ok",
         T + 2,
         [](const RepairStats& s) { EXPECT_GT(s.trials[2], 0); }},
        {"two failed codewords paired at L3",
         4,
         {{0, T + 1, 400}, {2, T + 1, 500}},
         3,
         120,
         false,
         0,
         3,
         2,
         "ok",
         2 * (T + 1),
         [](const RepairStats& s) {
             // Each block is one bit beyond t, so its right candidate is already known from
             // Chase-1. What is left for L3 is to find the two that belong together, which adds no
             // trials of its own.
             EXPECT_EQ(0, s.trials[3]) << "pairing trials show only in the candidate count";
         }},
        // No trial of one or two blocks covers three failed blocks; L3 combines a candidate of
        // each.
        {"three failed codewords combined at L3",
         5,
         {{0, T + 1, 600}, {1, T + 1, 700}, {2, T + 1, 800}},
         3,
         120,
         false,
         0,
         3,
         3,
         "ok",
         3 * (T + 1)},
        // A failed codeword whose errors all sit in its parity keeps its received data in the
        // base image, so the other failed codeword alone decides: level 1, not level 3.
        {"parity-only damage costs nothing",
         6,
         {{0, T + 1, 700}, {2, T + 1, 800, {}, true}},
         3,
         120,
         false,
         0,
         1,
         2,
         "ok",
         -1},
        // With only parity damage in the one failed codeword the received data is the blob:
        // L0 takes it, as plain extraction does, and counts it as the one candidate.
        {"parity-only damage of the only failed codeword is taken at L0",
         7,
         {{1, T + 1, 100, {}, true}},
         0,
         120,
         false,
         0,
         0,
         1,
         "ok",
         T + 1,
         [](const RepairStats& s) { EXPECT_EQ(1, s.candidates); }},
        {"level cap 0 with a failed block has no candidate",
         7,
         {{1, T + 1, 900}},
         0,
         120,
         false,
         -1,
         -1,
         1,
         "nocand",
         -1,
         [](const RepairStats& s) { EXPECT_EQ(0, s.candidates); }},
        // Half a second on the stepping clock: the first deadline check, after the first
        // Chase-1 trial, finds the budget used up.
        {"used-up budget stops after the first suspect block",
         9,
         {{0, T + 1, 1000}, {1, T + 1, 1100}},
         3,
         0.5,
         true,
         -1,
         -1,
         2,
         "budget",
         -1,
         [](const RepairStats& s) {
             // Both codewords are already counted as failed, because standard decoding goes over
             // the entry before any search begins. The stage names the budget and not a rejected
             // candidate.
             EXPECT_EQ(1, s.budget_hit);
             EXPECT_EQ(1, s.trials[1]) << "Chase-1 of the first block stops after one trial";
             EXPECT_EQ(0, s.trials[2]);
         }},
    };
    for (const EscalationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so damage does not carry over from one to the next.
        EntryFixture f = three_blocks(c.content_seed);
        for (const BlockDamage& d : c.damage) {
            if (d.parity_only) {
                damage_parity_only(f, d.block, d.seed);
            } else {
                damage_beyond_t(f, d.block, d.count, d.seed, d.first);
            }
        }
        // A fresh clock per case, so the readings of one do not use up the time of another. It is
        // declared before the call because recover gets a pointer to it.
        test::StepClock steps;
        Clock clock = steps.clock();
        // Without step_clock a null pointer is passed, and the stepping clock is left unused.
        Outcome o = recover(f, c.level_cap, c.budget, 0, false, c.step_clock ? &clock : nullptr);
        if (c.result == 0) {
            expect_content(o, f);
            if (c.bch_corrected >= 0) {
                EXPECT_EQ(c.bch_corrected, o.stats.bch_corrected);
            }
        } else {
            EXPECT_EQ(-1, o.result);
            // A failed recovery must hand back no content, not even a rejected candidate.
            EXPECT_EQ(0u, o.content.length);
        }
        EXPECT_STREQ(c.stage, o.stats.stage);
        EXPECT_EQ(c.recovered_level, o.stats.recovered_level);
        EXPECT_EQ(c.failed_blocks, o.stats.failed_blocks);
        EXPECT_EQ(3, o.stats.blocks);
        if (c.counters) c.counters(o.stats);
    }
}

TEST(RecoverEntry, EntryWithoutBchIsJudgedOnceWhateverTheCap) {
    // With no code the stored bytes are the blob itself, so there are no codewords to decode or to
    // search.
    EntryFixture f = make_entry(random_bytes(200, 8), 0, nullptr);
    Outcome intact = recover(f);
    expect_content(intact, f);
    EXPECT_EQ(0, intact.stats.blocks);
    EXPECT_EQ(1, intact.stats.candidates);

    // Flips a single bit, which a CRC16 detects without fail, so the stage is "crc" and the digest
    // is not reached.
    f.stored[17] ^= 0x10;
    // Raising the cap changes nothing: each run judges the same single blob and rejects it once.
    for (int cap = 0; cap <= 3; ++cap) {
        Outcome o = recover(f, cap);
        EXPECT_EQ(-1, o.result);
        EXPECT_STREQ("crc", o.stats.stage);
        EXPECT_EQ(1, o.stats.candidates);
        EXPECT_EQ(1, o.stats.crc_rejects);
        EXPECT_EQ(0, o.stats.trials[1] + o.stats.trials[2]);
        EXPECT_EQ(0, o.stats.blocks);
    }
}

// Every block decodes but the blob fails its CRC16: all blocks are searched, L3 does not run.
TEST(RecoverEntry, MiscorrectedBlobSearchesEveryBlock) {
    EntryFixture f = three_blocks(10);
    // The stored bytes are intact. Changing one bit of the expected CRC16 makes the correct blob
    // fail, which looks to the search like a codeword decoded to the wrong data.
    Outcome o = recover(f, 3, 120, static_cast<uint16_t>(f.crc16 ^ 1), true);
    EXPECT_EQ(-1, o.result);
    EXPECT_STREQ("crc", o.stats.stage);
    EXPECT_EQ(0, o.stats.failed_blocks);
    // The decoded blob is the one candidate: the search of the blocks yields none that differs
    // from it.
    EXPECT_EQ(1, o.stats.candidates);
    EXPECT_EQ(0, o.stats.trials[1]) << "clean codewords give Chase nothing to search";
}

// An error pattern that is itself a codeword (t = 1, weight 3) in one of four blocks: every
// block decodes as received, none with a correction, so after the list candidates every block is
// searched; only Chase-2 can leave a codeword, and it meets the data with a wrong bit among its
// anchors.
TEST(RecoverEntry, UndetectedErrorInABlockIsFoundAmongAllBlocks) {
    const BchPoly* code = code_for(10, 1);
    EntryFixture f = make_entry(random_bytes(4 * bch_data_bytes(*code), 41), 0, code);
    const uint64_t block = 2;
    // Two errors are one more than t = 1 corrects. At these positions the decoder sees them as a
    // single error at a third bit, which bch_locate_errors reports below.
    test::flip_codeword_bits(f, block, {9, 400});
    test::CodewordSpan s = codeword_span(f, block);
    std::vector<uint64_t> q(32);
    ASSERT_EQ(1, bch_locate_errors(f.stored.data() + s.offset, s.size, s.data_len, code, q.data()));
    // Flipping the reported bit as well completes the pattern: the block is now a valid codeword
    // with three wrong bits, and decoding finds nothing to correct.
    test::flip_codeword_bits(f, block, {q[0]});
    // Confirms that the block no longer shows any sign of damage, so the CRC16 of the blob is what
    // gives it away.
    ASSERT_FALSE(test::codeword_fails(f, block));

    // Flipping one of the three wrong bits leaves a word one bit from the wrong codeword and two
    // from the right one, so the decoder returns to the wrong one.
    Outcome capped = recover(f, 1);
    EXPECT_EQ(-1, capped.result);
    EXPECT_STREQ("crc", capped.stats.stage);
    EXPECT_EQ(0, capped.stats.trials[1]) << "one flip always decodes back to the codeword";
    EXPECT_EQ(0, capped.stats.trials[2]);

    Outcome o = recover(f);
    expect_content(o, f);
    // Chase-2 can flip two of the three wrong bits. The third is then a single error, which the t
    // = 1 decoder corrects.
    EXPECT_EQ(2, o.stats.recovered_level);
    EXPECT_EQ(0, o.stats.failed_blocks);
    // Counts the bits that differ from the received block: 9, 400 and the one the decoder had
    // named.
    EXPECT_EQ(3, o.stats.bch_corrected);
    EXPECT_GT(o.stats.trials[2], 0);
}

// A miscorrected block (t = 1, two adjacent wrong bits) among blocks that decode, one of them
// with a correction of its own: found at L1 whatever the level cap above 0, not at cap 0.
TEST(RecoverEntry, MiscorrectedBlockIsSearchedAtLevelOne) {
    const BchPoly* code = code_for(10, 1);
    EntryFixture f = make_entry(random_bytes(4 * bch_data_bytes(*code), 42), 0, code);
    // A single error, within t = 1: this block decodes correctly and is not the cause of the CRC16
    // failure.
    test::flip_codeword_bits(f, 0, {77});
    test::miscorrect_adjacent(f, 3, 2, 500);
    // At cap 0 the blob from standard decoding is the one candidate. The wrong block passes as
    // decoded, so the CRC16 is what rejects it.
    Outcome none = recover(f, 0);
    EXPECT_EQ(-1, none.result);
    EXPECT_STREQ("crc", none.stats.stage);
    EXPECT_EQ(1, none.stats.candidates);
    for (int cap : {1, 3}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        Outcome o = recover(f, cap);
        expect_content(o, f);
        EXPECT_EQ(1, o.stats.recovered_level);
        // One correction in block 0 plus the two wrong bits in block 3. The bit that the false
        // correction would have changed is not counted.
        EXPECT_EQ(3, o.stats.bch_corrected);
        EXPECT_GT(o.stats.trials[1], 0);
        // Each candidate ends in exactly one way: rejected by the CRC16, rejected by the digest
        // check or accepted. The one accepted is the + 1.
        EXPECT_EQ(o.stats.candidates, o.stats.crc_rejects + o.stats.sha_rejects + 1);
    }
}

TEST(RecoverEntry, CompressedEntryIsBoundedByItsOriginalSize) {
    std::string text;
    for (int i = 0; text.size() < 4000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    EntryFixture f = make_entry(std::vector<uint8_t>(text.begin(), text.end()), 6, code_for(10, T));
    ASSERT_NE(0, f.level);
    damage_beyond_t(f, 0, T + 1, 1200);
    Outcome o = recover(f);
    expect_content(o, f);
    EXPECT_EQ(1, o.stats.recovered_level);

    // Under a limit one byte short the same candidate is accepted as content of another size:
    // its size is named, nothing is handed out, and the search ends there.
    RepairStats stats;
    ByteBuffer out;
    EXPECT_EQ(0, recover_entry(EntryToRecover{.stored = f.stored.data(),
                                              .stored_len = f.stored.size(),
                                              .compressed = 1,
                                              .has_bch = 1,
                                              .bch_id = f.code_id,
                                              .rs_level = 0,
                                              .expected_sha256 = f.sha256,
                                              .blob_len = f.blob_len,
                                              .blob_crc16 = f.crc16,
                                              .content_limit = f.content.size() - 1},
                               RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats));
    EXPECT_EQ(1, stats.size_mismatch);
    EXPECT_EQ(f.content.size(), stats.content_size);
    EXPECT_EQ(0u, out.length);
    EXPECT_EQ(1, stats.recovered_level);
    EXPECT_EQ(o.stats.candidates, stats.candidates);
}

// Each call breaks one set-up condition of an otherwise intact entry, so a return of -1 comes from
// that condition and not from damage. Lengths that do not match end in stage "len", unusable
// parameters in stage "sha".
TEST(RecoverEntry, SetUpFailures) {
    EntryFixture f = three_blocks(11);
    RepairStats stats;
    ByteBuffer out;
    // A legacy length that does not fit its Reed-Solomon level.
    EXPECT_EQ(-1, recover_entry(EntryToRecover{.stored = f.stored.data(),
                                               .stored_len = f.stored.size(),
                                               .compressed = 0,
                                               .has_bch = 1,
                                               .bch_id = f.code_id,
                                               .rs_level = 1,
                                               .expected_sha256 = f.sha256,
                                               .blob_len = f.blob_len,
                                               .blob_crc16 = f.crc16,
                                               .content_limit = f.content.size()},
                                RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats));
    EXPECT_STREQ("len", stats.stage);
    // The call returns before any time is added to the total.
    EXPECT_EQ(0.0, stats.total_seconds);
    // A legacy blob length whose Reed-Solomon size would not fit in 64 bits (with BCH, the
    // BCH size still fits): the stored length cannot match it, nothing is allocated for it.
    const uint64_t huge[2] = {UINT64_MAX - 5, UINT64_MAX / 10 * 9};
    // The flag also picks the length. Without BCH, UINT64_MAX - 5 leaves almost no room for
    // parity. With it, nine tenths of the range grows by 127 / 117 to about 0.98 of the range, so
    // the BCH size fits and the Reed-Solomon size on top does not.
    for (int has_bch : {0, 1}) {
        EXPECT_EQ(-1,
                  recover_entry(EntryToRecover{.stored = f.stored.data(),
                                               .stored_len = 0,
                                               .compressed = 0,
                                               .has_bch = has_bch,
                                               .bch_id = f.code_id,
                                               .rs_level = 1,
                                               .expected_sha256 = f.sha256,
                                               .blob_len = huge[has_bch],
                                               .blob_crc16 = f.crc16,
                                               .content_limit = f.content.size()},
                                RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats));
        EXPECT_STREQ("len", stats.stage) << has_bch;
    }
    // A current-format length one byte short of or past what the code gives.
    std::vector<uint8_t> longer = f.stored;
    // Gives the call with one byte too many a real byte to point at, so stored_len does not exceed
    // the buffer.
    longer.push_back(0);
    // With rs_level 0 the stored length must match the computed size exactly, so a surplus byte is
    // refused just like a missing one.
    for (uint64_t len : {f.stored.size() - 1, f.stored.size() + 1}) {
        EXPECT_EQ(-1, recover_entry(EntryToRecover{.stored = longer.data(),
                                                   .stored_len = len,
                                                   .compressed = 0,
                                                   .has_bch = 1,
                                                   .bch_id = f.code_id,
                                                   .rs_level = 0,
                                                   .expected_sha256 = f.sha256,
                                                   .blob_len = f.blob_len,
                                                   .blob_crc16 = f.crc16,
                                                   .content_limit = f.content.size()},
                                    RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats))
            << len;
        EXPECT_STREQ("len", stats.stage) << len;
    }
    // Unknown code, Reed-Solomon level above 4, missing digest.
    EXPECT_EQ(-1, recover_entry(EntryToRecover{.stored = f.stored.data(),
                                               .stored_len = f.stored.size(),
                                               .compressed = 0,
                                               .has_bch = 1,
                                               .bch_id = 0,
                                               .rs_level = 0,
                                               .expected_sha256 = f.sha256,
                                               .blob_len = f.blob_len,
                                               .blob_crc16 = f.crc16,
                                               .content_limit = f.content.size()},
                                RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats));
    // An unknown code is refused as a bad parameter, with the same stage as a missing digest,
    // although the digest passed here is the right one.
    EXPECT_STREQ("sha", stats.stage);
    EXPECT_EQ(-1, recover_entry(EntryToRecover{.stored = f.stored.data(),
                                               .stored_len = f.stored.size(),
                                               .compressed = 0,
                                               .has_bch = 1,
                                               .bch_id = f.code_id,
                                               .rs_level = 5,
                                               .expected_sha256 = f.sha256,
                                               .blob_len = f.blob_len,
                                               .blob_crc16 = f.crc16,
                                               .content_limit = f.content.size()},
                                RecoverLimits{.level_cap = 3, .time_budget = 120}, out, &stats));
    EXPECT_STREQ("sha", stats.stage);
    // Passes null for both the digest and the stats. The stats are optional, so the refusal must
    // not write to them; the return value is all there is to check.
    EXPECT_EQ(-1, recover_entry(EntryToRecover{.stored = f.stored.data(),
                                               .stored_len = f.stored.size(),
                                               .compressed = 0,
                                               .has_bch = 1,
                                               .bch_id = f.code_id,
                                               .rs_level = 0,
                                               .expected_sha256 = nullptr,
                                               .blob_len = f.blob_len,
                                               .blob_crc16 = f.crc16,
                                               .content_limit = f.content.size()},
                                RecoverLimits{.level_cap = 3, .time_budget = 120}, out, nullptr));
}

// The pool counter belongs to the caller and is passed to every call, so that several sets can
// share one limit. An accepted candidate adds its length to it, and clearing the set takes the
// lengths off again.
TEST(CandidateSet, LimitsDuplicatesAndPool) {
    CandidateSet set;
    uint64_t pool = 0;
    // Room for 64 candidates of 5 bytes. They must all differ, since a duplicate in the loop would
    // return 0.
    std::vector<uint8_t> bytes = random_bytes(64 * 5, 12);
    for (int i = 0; i < MAX_SET_CANDIDATES; ++i) {
        EXPECT_EQ(1, candidate_set_add(set, 5, bytes.data() + 5 * i, pool));
    }
    // Uses new bytes from another seed, so it is the full set that refuses them and not the
    // duplicate check.
    EXPECT_EQ(0, candidate_set_add(set, 5, random_bytes(5, 13).data(), pool)) << "full";
    // 320 bytes for 64 candidates; the refused one was not charged.
    EXPECT_EQ(64 * 5u, pool);
    // Candidates lie one after another in the order they were added, so candidate i starts at i *
    // elem_len.
    EXPECT_EQ(0, std::memcmp(set.data.data(), bytes.data(), bytes.size()));
    // Clearing also resets the element length, so the set holds nothing of its former use.
    candidate_set_clear(set, pool);
    EXPECT_EQ(0u, pool);
    EXPECT_EQ(0, set.count);
    EXPECT_EQ(0u, set.elem_len);

    EXPECT_EQ(1, candidate_set_add(set, 5, bytes.data(), pool));
    EXPECT_EQ(0, candidate_set_add(set, 5, bytes.data(), pool)) << "duplicate";
    // The counter is set by hand, which tests the limit without filling the memory. From 4 bytes
    // below it, adding 5 would pass it by one.
    pool = CANDIDATE_POOL_LIMIT - 4;
    EXPECT_EQ(0, candidate_set_add(set, 5, bytes.data() + 5, pool)) << "pool passed";
    pool = CANDIDATE_POOL_LIMIT - 5;
    // The bytes refused just above are accepted now, so the refusal left no trace of them in the
    // set. Reaching the limit exactly is allowed.
    EXPECT_EQ(1, candidate_set_add(set, 5, bytes.data() + 5, pool)) << "pool reached exactly";
    EXPECT_EQ(CANDIDATE_POOL_LIMIT, pool);

    CandidateSet empty;
    uint64_t pool2 = 0;
    // A candidate of length 0 is valid and counts as one. Any second one equals it, so it is
    // refused as a duplicate.
    EXPECT_EQ(1, candidate_set_add(empty, 0, bytes.data(), pool2));
    EXPECT_EQ(0, candidate_set_add(empty, 0, bytes.data(), pool2));
    EXPECT_EQ(1, empty.count);
}

TEST(TryCandidate, CountsEachRejection) {
    EntryFixture f = make_entry(random_bytes(100, 14), 0, nullptr);
    RepairStats stats;
    ByteBuffer out;
    // Without a code the stored bytes are the blob, and at level 0 the blob is the content, so 100
    // is both its length and the limit.
    EXPECT_EQ(1, try_candidate(f.stored.data(), f.blob_len, 0, f.sha256, f.crc16, 100, stats, out));
    EXPECT_EQ(100u, out.length);
    // The digest is right and the CRC16 is off by one, so this counts as a CRC16 rejection alone.
    // The cast wraps 65535 to 0, which still differs from the true value.
    EXPECT_EQ(0, try_candidate(f.stored.data(), f.blob_len, 0, f.sha256,
                               static_cast<uint16_t>(f.crc16 + 1), 100, stats, out));
    // Paired with the right CRC16, so the blob passes that check and the digest decides.
    uint8_t wrong_sha[32] = {};
    EXPECT_EQ(0,
              try_candidate(f.stored.data(), f.blob_len, 0, wrong_sha, f.crc16, 100, stats, out));
    // The counters add up over the three calls: one accepted, one rejected by the CRC16 and one by
    // the digest. sha_rejects is 1 and not 2 because a blob that fails its CRC16 is not counted
    // under the digest as well.
    EXPECT_EQ(3, stats.candidates);
    EXPECT_EQ(1, stats.crc_rejects);
    EXPECT_EQ(1, stats.sha_rejects);
}

// A candidate in one member of an entry of many (each decompressed alone when a trial changes
// it): the entry is recovered with its content, a codeword beyond t in a middle member at L1,
// two in two members at L3, with the same counters on one thread and on eight.
TEST(RecoverEntry, CandidatesInMembersOfALargeEntry) {
    const BchPoly* code = code_for(12, T);
    const uint64_t slice = compress_slice_bytes(1);
    std::vector<uint8_t> content(4 * slice + 999);
    const std::vector<uint8_t> noise = random_bytes(content.size() / 16 + 1, 91); // seed 91
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>("members of a large entry "[i % 25] ^
                                          (i % 16 == 0 ? noise[i / 16] & 7 : 0));
    const EntryFixture clean = make_entry(content, 1, code);
    ASSERT_EQ(1, clean.level);
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t blocks = (clean.blob_len + k - 1) / k;
    struct Case {
        const char* name;
        std::vector<uint64_t> damaged; // codewords with t + 1 errors
        int level;
    };
    const std::vector<Case> cases = {
        {"one codeword in a middle member", {blocks / 2}, 1},
        {"codewords of two members", {blocks / 4, 3 * blocks / 4}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryFixture f = clean;
        for (uint64_t b : c.damaged) damage_beyond_t(f, b, T + 1, 100 + b);
        std::vector<int32_t> first;
        for (int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            RepairWorkers workers;
            workers.threads = threads;
            Outcome o;
            o.result = recover_entry(EntryToRecover{.stored = f.stored.data(),
                                                    .stored_len = f.stored.size(),
                                                    .compressed = 1,
                                                    .has_bch = 1,
                                                    .bch_id = f.code_id,
                                                    .expected_sha256 = f.sha256,
                                                    .blob_len = f.blob_len,
                                                    .blob_crc16 = f.crc16,
                                                    .content_limit = content.size()},
                                     RecoverLimits{.workers = &workers}, o.content, &o.stats);
            expect_content(o, f);
            EXPECT_EQ(c.level, o.stats.recovered_level);
            const std::vector<int32_t> counters = {o.stats.candidates, o.stats.crc_rejects,
                                                   o.stats.sha_rejects, o.stats.bch_corrected};
            if (first.empty()) first = counters;
            EXPECT_EQ(first, counters);
        }
    }
}

} // namespace
} // namespace varnu
