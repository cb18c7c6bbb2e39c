// Chase-1 and Chase-2 on single codewords of small codes (m 10..13): what they reach, how many
// trials they make, the candidate limit and the deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_syndrome.h"
#include "repair/chase_search.h"
#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::code_for;
using test::random_bytes;
using test::seeded_positions;

// One encoded codeword and its data.
struct Word {
    const BchPoly* code = nullptr;
    std::vector<uint8_t> data;
    std::vector<uint8_t> cw;
    uint64_t bits = 0;
};

Word make_word(int m, int t, uint64_t d, uint64_t seed) {
    Word w;
    w.code = code_for(m, t);
    EXPECT_NE(nullptr, w.code);
    w.data = random_bytes(d, seed);
    w.cw.resize(d + bch_parity_bytes(*w.code));
    EXPECT_EQ(0, bch_encode_codeword(w.data.data(), d, *w.code, w.cw.data()));
    w.bits = 8 * d + w.code->parity_bits;
    return w;
}

void flip(Word& w, const std::vector<uint64_t>& positions) {
    for (uint64_t p : positions) bch_flip_bit(w.cw.data(), p);
}

bool standard_decode_fails(const Word& w) {
    std::vector<uint8_t> out(w.data.size() + 1);
    return bch_decode_codeword(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(),
                               nullptr) != 0;
}

// Damages w with `count` errors (the `first` among them) from the first seed that defeats
// standard decoding.
void damage(Word& w, int count, uint64_t seed, std::vector<uint64_t> first = {}) {
    std::vector<uint8_t> clean = w.cw;
    for (uint64_t s = seed; s < seed + 100; ++s) {
        w.cw = clean;
        flip(w, seeded_positions(s, count, w.bits, first));
        if (standard_decode_fails(w)) return;
    }
    FAIL() << "no seed from " << seed << " defeats standard decoding";
}

bool holds(const std::vector<uint8_t>& out, int count, const std::vector<uint8_t>& data) {
    for (int c = 0; c < count; ++c) {
        if (std::equal(data.begin(), data.end(), out.begin() + c * data.size())) return true;
    }
    return false;
}

using Search = int (*)(const uint8_t*, uint64_t, uint64_t, const BchPoly*, uint8_t*, int,
                       const uint64_t*, int, ChaseStats*, double, const Clock*);

TEST(ChaseSearch, NothingToSearchOrBadArguments) {
    Word w = make_word(10, 8, 50, 1);
    flip(w, {3, 77, 300}); // within t: standard decoding succeeds
    std::vector<uint8_t> out(64 * w.data.size());
    for (Search search : {&chase1_search, &chase2_search}) {
        ChaseStats stats;
        stats.trials = 99;
        EXPECT_EQ(0, search(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(), 64,
                            nullptr, 0, &stats, -1, nullptr));
        EXPECT_EQ(0, stats.trials);
        EXPECT_EQ(0, stats.split);
        EXPECT_EQ(0, stats.codewords);
        EXPECT_EQ(0, stats.candidates);
        EXPECT_EQ(0, stats.budget_hit);
        EXPECT_EQ(0, search(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(), 0, nullptr,
                            0, &stats, -1, nullptr));
        EXPECT_EQ(-1, search(nullptr, w.cw.size(), w.data.size(), w.code, out.data(), 64, nullptr,
                             0, &stats, -1, nullptr));
        EXPECT_EQ(-1, search(w.cw.data(), w.cw.size(), w.data.size(), nullptr, out.data(), 64,
                             nullptr, 0, &stats, -1, nullptr));
        EXPECT_EQ(-1, search(w.cw.data(), w.cw.size(), w.data.size(), w.code, nullptr, 64, nullptr,
                             0, nullptr, -1, nullptr));
        EXPECT_EQ(-1, search(w.cw.data(), w.cw.size() + 1, w.data.size(), w.code, out.data(), 64,
                             nullptr, 0, &stats, -1, nullptr));
    }
}

struct ReachCase {
    int m;
    int t;
    uint64_t d;
    uint64_t seed;
};

class ChaseReach : public ::testing::TestWithParam<ReachCase> {};

// t + 1 errors: Chase-1 meets the true word at the first wrong bit it flips; the suspect
// positions are not tried twice and positions beyond the word are never tried.
TEST_P(ChaseReach, ChaseOneRecoversTPlusOneErrors) {
    const ReachCase& c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Word w = make_word(c.m, c.t, c.d, c.seed);
    damage(w, c.t + 1, c.seed);
    std::vector<uint64_t> positions(32);
    int npos = bch_suspect_positions(w.cw.data(), w.cw.size(), c.d, w.code, positions.data(), 32);
    ASSERT_GE(npos, 0);
    positions.resize(npos);
    positions.push_back(w.bits);     // ignored: not a position of the word
    positions.push_back(w.bits + 9); // ignored
    std::vector<uint8_t> out(64 * c.d);
    ChaseStats stats;
    int n = chase1_search(w.cw.data(), w.cw.size(), c.d, w.code, out.data(), 64, positions.data(),
                          static_cast<int>(positions.size()), &stats, -1);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, 64) << "the search stopped at the candidate limit";
    EXPECT_TRUE(holds(out, n, w.data));
    EXPECT_EQ(n, stats.candidates);
    EXPECT_GE(stats.codewords, 1);
    EXPECT_GE(stats.split, stats.codewords);
    EXPECT_EQ(static_cast<int64_t>(w.bits), stats.trials) << "each position exactly once";
    EXPECT_EQ(0, stats.budget_hit);
}

// t + 2 errors, one of them at position 3 (an anchor): Chase-1 cannot reach it, Chase-2 does.
TEST_P(ChaseReach, ChaseTwoRecoversTPlusTwoErrorsWithAnAnchor) {
    const ReachCase& c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Word w = make_word(c.m, c.t, c.d, c.seed + 1000);
    damage(w, c.t + 2, c.seed, {3});
    std::vector<uint8_t> out(64 * c.d);
    ChaseStats stats;
    int n = chase1_search(w.cw.data(), w.cw.size(), c.d, w.code, out.data(), 64, nullptr, 0, &stats,
                          -1);
    EXPECT_FALSE(n > 0 && holds(out, n, w.data));
    n = chase2_search(w.cw.data(), w.cw.size(), c.d, w.code, out.data(), 64, nullptr, 0, &stats,
                      -1);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(holds(out, n, w.data));
    EXPECT_EQ(n, stats.candidates);
    if (n < 64) {
        // Anchors 0..127, each paired once with every position from the smaller one.
        int64_t N = static_cast<int64_t>(w.bits);
        EXPECT_EQ(128 * (N - 128) + 127 * 128 / 2, stats.trials);
    }
}

INSTANTIATE_TEST_SUITE_P(SmallCodes, ChaseReach,
                         ::testing::Values(ReachCase{10, 8, 117, 11}, ReachCase{11, 4, 40, 12},
                                           ReachCase{13, 8, 30, 13}));

TEST(ChaseSearch, PastDeadlineStopsAfterTheFirstTrial) {
    Word w = make_word(12, 8, 60, 21);
    damage(w, 10, 21);
    std::vector<uint8_t> out(64 * w.data.size());
    const uint64_t beyond = w.bits + 1;
    struct Case {
        Search search;
        std::vector<uint64_t> positions;
        int trials;
    };
    // Chase-2 without a list starts with the anchor 0 paired with position 0, which is no
    // trial, and reads the clock right there.
    std::vector<Case> cases = {{&chase1_search, {beyond, 7, 8}, 1},
                               {&chase1_search, {}, 1},
                               {&chase2_search, {beyond, 7, 9, 11}, 1},
                               {&chase2_search, {}, 0}};
    for (const Case& c : cases) {
        ChaseStats stats;
        (void)c.search(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(), 64,
                       c.positions.data(), static_cast<int>(c.positions.size()), &stats, 0.0,
                       nullptr);
        EXPECT_EQ(c.trials, stats.trials);
        EXPECT_EQ(1, stats.budget_hit);
    }
}

// A Hamming-like code (t = 1) decodes nearly every flipped word: the limit of 64 holds.
TEST(ChaseSearch, CandidateLimitIsSixtyFour) {
    Word w = make_word(10, 1, bch_data_bytes(*code_for(10, 1)), 31);
    damage(w, 2, 31);
    std::vector<uint8_t> out(100 * w.data.size());
    for (Search search : {&chase1_search, &chase2_search}) {
        ChaseStats stats;
        int n = search(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(), 100, nullptr, 0,
                       &stats, -1, nullptr);
        ASSERT_EQ(64, n);
        EXPECT_EQ(64, stats.candidates);
        for (int a = 0; a < n; ++a) {
            for (int b = a + 1; b < n; ++b) {
                EXPECT_FALSE(std::equal(out.begin() + a * w.data.size(),
                                        out.begin() + (a + 1) * w.data.size(),
                                        out.begin() + b * w.data.size()));
            }
        }
    }
}

// A word that is itself a codeword, searched as a decoded one: one or t flips always decode back
// to it, so only Chase-2 of a t = 1 code searches, and it reaches an error pattern that is a
// codeword of weight 3 with a wrong bit among the anchors.
TEST(ChaseSearch, DecodedCodewordIsSearchedOnlyBeyondT) {
    struct Take {
        const std::vector<uint8_t>* data;
        bool met = false;
        static int take(void* self, const uint8_t* cand) {
            Take& t = *static_cast<Take*>(self);
            t.met = std::equal(t.data->begin(), t.data->end(), cand);
            return t.met ? 1 : 0;
        }
    };
    for (int t : {1, 2}) {
        SCOPED_TRACE("t " + std::to_string(t));
        Word w = make_word(10, t, 60, 40);
        if (t == 1) {
            // The weight-3 codeword 5 + 300 + q, q where the decoder puts the error of 5 + 300.
            flip(w, {5, 300});
            std::vector<uint64_t> q(32);
            ASSERT_EQ(1,
                      bch_locate_errors(w.cw.data(), w.cw.size(), w.data.size(), w.code, q.data()));
            flip(w, {q[0]});
        }
        Take take{&w.data};
        ChaseSink sink{[&take](const uint8_t* c) { return Take::take(&take, c) != 0; }};
        sink.decoded_word = true;
        std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * w.data.size());
        ChaseStats stats;
        EXPECT_EQ(0, chase1_search_each(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(),
                                        CHASE_MAX_CANDIDATES, nullptr, 0, &stats, -1, nullptr,
                                        nullptr, &sink));
        EXPECT_EQ(0, stats.trials);
        const int n =
            chase2_search_each(w.cw.data(), w.cw.size(), w.data.size(), w.code, out.data(),
                               CHASE_MAX_CANDIDATES, nullptr, 0, &stats, -1, nullptr, &sink);
        EXPECT_EQ(t == 1, n > 0);
        EXPECT_EQ(t == 1, take.met);
        EXPECT_EQ(t == 1, stats.trials > 0);
    }
}

} // namespace
} // namespace varnu
