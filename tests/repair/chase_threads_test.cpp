// Chase-1 shared among workers: on a table of damaged codewords long enough for several pieces
// of the sweep (t + 1 and t + 2 errors, at the start or the end of the word, several m and t),
// 1, 2 and 8 threads give the same candidates in the same order with the same counters, with and
// without a sink that ends the search at a chosen candidate, and so does a search stopped at
// every candidate and resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "bch/bch_syndrome.h"
#include "repair/chase_search.h"
#include "repair/repair_fixture.h"
#include "runtime/work_pool.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::code_for;
using test::random_bytes;
using test::seeded_positions;

struct DamagedWord {
    const char* name;
    int m;
    int t;
    uint64_t data_len;
    int extra;       // errors beyond t: 1 or 2
    double from, to; // where the errors lie, as fractions of the code bits
    int stop_at;     // the sink ends the search at this candidate (1-based); 0: never
};

// Bit positions of the sweep: above 16384 several pieces, above 49152 more than three.
const DamagedWord WORDS[] = {
    {"m15 t1 plus one at the start", 15, 1, 3000, 1, 0.0, 0.1, 0},
    {"m15 t1 plus two", 15, 1, 3000, 2, 0.0, 1.0, 0},
    {"m16 t4 plus one at the end", 16, 4, 7000, 1, 0.9, 1.0, 0},
    {"m16 t4 plus two", 16, 4, 7000, 2, 0.0, 1.0, 0},
    {"m17 t8 plus one at the end", 17, 8, 9000, 1, 0.95, 1.0, 0},
    {"m16 t2 plus two, stop at the third", 16, 2, 7000, 2, 0.0, 1.0, 3},
    {"m16 t2 plus one, stop at the first", 16, 2, 7000, 1, 0.5, 1.0, 1},
};

struct Sweep {
    int result = 0;
    std::vector<uint8_t> out;
    ChaseStats stats;
    int taken = 0;
};

struct StopAt {
    int stop_at;
    int taken = 0;
    static int take(void* self, const uint8_t*) {
        StopAt& s = *static_cast<StopAt*>(self);
        ++s.taken;
        return s.stop_at > 0 && s.taken == s.stop_at ? 1 : 0;
    }
};

Sweep sweep(const std::vector<uint8_t>& cw, uint64_t d, const BchPoly* code,
            const std::vector<uint64_t>& suspects, int threads, int stop_at, double deadline = -1,
            const Clock* clock = nullptr) {
    Sweep s;
    s.out.assign(CHASE_MAX_CANDIDATES * d, 0);
    WorkPool pool(pool_workers_for(threads));
    StopAt stop{stop_at};
    const ChaseSink sink{[&stop](const uint8_t* c) { return StopAt::take(&stop, c) != 0; }};
    s.result = chase1_search_each(cw.data(), cw.size(), d, code, s.out.data(), CHASE_MAX_CANDIDATES,
                                  suspects.data(), static_cast<int>(suspects.size()), &s.stats,
                                  deadline, clock, &pool, &sink);
    s.taken = stop.taken;
    return s;
}

// The codeword of one table row with its errors, which standard decoding rejects, and two
// suspects: one wrong bit and one right one, both skipped by the sweep.
struct Word {
    std::vector<uint8_t> data, cw;
    std::vector<uint64_t> suspects;
};

Word damaged_word(const DamagedWord& w, const BchPoly* code) {
    const uint64_t seed = 1000 + static_cast<uint64_t>(w.m) * 10 + static_cast<uint64_t>(w.t);
    std::cout << "seed " << seed << "\n";
    Word word;
    word.data = random_bytes(w.data_len, seed);
    word.cw.resize(w.data_len + bch_parity_bytes(*code));
    EXPECT_EQ(0, bch_encode_codeword(word.data.data(), w.data_len, *code, word.cw.data()));
    const uint64_t bits = 8 * w.data_len + code->parity_bits;
    const uint64_t lo = static_cast<uint64_t>(w.from * static_cast<double>(bits));
    const uint64_t hi = static_cast<uint64_t>(w.to * static_cast<double>(bits));
    // The first error pattern from the seed on that standard decoding rejects.
    const std::vector<uint8_t> clean = word.cw;
    std::vector<uint64_t> errors;
    std::vector<uint8_t> scratch(w.data_len);
    for (uint64_t s = seed; s < seed + 100; ++s) {
        word.cw = clean;
        errors.clear();
        for (uint64_t p : seeded_positions(s, code->t + w.extra, hi - lo)) errors.push_back(lo + p);
        for (uint64_t p : errors) bch_flip_bit(word.cw.data(), p);
        if (bch_decode_codeword(word.cw.data(), word.cw.size(), w.data_len, code, scratch.data(),
                                nullptr) != 0) {
            break;
        }
    }
    std::sort(errors.begin(), errors.end());
    word.suspects = {errors.back() == 0 ? 1 : errors.back() - 1, errors.front()};
    return word;
}

// The row's code and damaged word.
class ChaseThreads : public ::testing::TestWithParam<DamagedWord> {
  protected:
    void SetUp() override {
        code = code_for(GetParam().m, GetParam().t);
        ASSERT_NE(code, nullptr);
        word = damaged_word(GetParam(), code);
    }
    const BchPoly* code = nullptr;
    Word word;
};

TEST_P(ChaseThreads, SameCandidatesOrderAndCountersForAnyThreadCount) {
    const DamagedWord& w = GetParam();
    const std::vector<uint8_t>& data = word.data;
    const std::vector<uint8_t>& cw = word.cw;
    const std::vector<uint64_t>& suspects = word.suspects;

    const Sweep one = sweep(cw, w.data_len, code, suspects, 1, w.stop_at);
    ASSERT_GT(one.result, 0);
    EXPECT_GT(one.stats.trials, 0);
    if (w.extra == 1 && w.stop_at == 0) {
        bool holds = false;
        for (int c = 0; c < one.result; ++c) {
            holds = holds || std::equal(data.begin(), data.end(), one.out.begin() + c * w.data_len);
        }
        EXPECT_TRUE(holds) << "t + 1 errors: the true data is a candidate";
    }
    if (w.stop_at > 0) {
        EXPECT_EQ(one.result, w.stop_at);
        EXPECT_EQ(one.taken, w.stop_at);
    }
    for (int threads : {2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Sweep many = sweep(cw, w.data_len, code, suspects, threads, w.stop_at);
        EXPECT_EQ(many.result, one.result);
        EXPECT_EQ(many.taken, one.taken);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.stats.trials, one.stats.trials);
        EXPECT_EQ(many.stats.split, one.stats.split);
        EXPECT_EQ(many.stats.codewords, one.stats.codewords);
        EXPECT_EQ(many.stats.candidates, one.stats.candidates);
        EXPECT_EQ(many.stats.budget_hit, 0);
    }
}

// A search stopped at every candidate it finds and resumed through its cursor, in the suspect
// phase and in the sweep, on 1, 2 and 8 threads: the candidates, their order and the counters
// summed over the calls are those of one search that never stopped, and on one thread it reads
// the clock for its deadline as often. A search asked to end after a stop makes no more trials.
TEST_P(ChaseThreads, SearchResumedAtEveryCandidateIsOneSearch) {
    const DamagedWord& w = GetParam();
    const std::vector<uint8_t>& cw = word.cw;
    const std::vector<uint64_t>& suspects = word.suspects;
    long reads = 0;
    const Clock counting{[&reads] {
        ++reads;
        return 0.0;
    }};
    constexpr double FAR = 1e9; // a deadline never reached, so that every check reads the clock
    const Sweep whole = sweep(cw, w.data_len, code, suspects, 1, 0, FAR, &counting);
    ASSERT_GT(whole.result, 0);
    const long whole_reads = reads;

    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        WorkPool pool(pool_workers_for(threads));
        std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * w.data_len, 0);
        std::vector<std::vector<uint8_t>> taken;
        const ChaseSink sink{[&](const uint8_t* c) {
            taken.emplace_back(c, c + w.data_len);
            return true;
        }};
        ChaseCursor cursor;
        ChaseStats sum;
        int calls = 0, result = 0;
        reads = 0;
        while (!cursor.done && calls <= CHASE_MAX_CANDIDATES + 1) {
            ChaseStats stats;
            result = chase1_search_each(cw.data(), cw.size(), w.data_len, code, out.data(),
                                        CHASE_MAX_CANDIDATES, suspects.data(),
                                        static_cast<int>(suspects.size()), &stats, FAR, &counting,
                                        &pool, &sink, &cursor);
            ASSERT_GE(result, 0);
            ++calls;
            chase_count(sum.trials, stats.trials);
            chase_count(sum.split, stats.split);
            chase_count(sum.codewords, stats.codewords);
            EXPECT_EQ(result, static_cast<int>(taken.size()));
            EXPECT_EQ(result, cursor.found);
        }
        EXPECT_TRUE(cursor.done);
        EXPECT_EQ(result, whole.result);
        EXPECT_EQ(out, whole.out);
        for (size_t c = 0; c < taken.size(); ++c) {
            EXPECT_TRUE(std::equal(taken[c].begin(), taken[c].end(),
                                   whole.out.begin() + static_cast<long>(c * w.data_len)))
                << "candidate " << c;
        }
        // One call per candidate, and one that sweeps to the end unless out filled up.
        EXPECT_EQ(calls, result + (result < CHASE_MAX_CANDIDATES ? 1 : 0));
        EXPECT_EQ(sum.trials, whole.stats.trials);
        EXPECT_EQ(sum.split, whole.stats.split);
        EXPECT_EQ(sum.codewords, whole.stats.codewords);
        if (threads == 1) {
            EXPECT_EQ(reads, whole_reads);
        }
    }

    std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * w.data_len, 0);
    const ChaseSink stop{[](const uint8_t*) { return true; }};
    ChaseCursor cursor;
    ChaseStats stats;
    ASSERT_EQ(1, chase1_search_each(cw.data(), cw.size(), w.data_len, code, out.data(),
                                    CHASE_MAX_CANDIDATES, suspects.data(),
                                    static_cast<int>(suspects.size()), &stats, FAR, &counting,
                                    nullptr, &stop, &cursor));
    ASSERT_FALSE(cursor.done);
    cursor.end = true;
    EXPECT_EQ(1, chase1_search_each(cw.data(), cw.size(), w.data_len, code, out.data(),
                                    CHASE_MAX_CANDIDATES, suspects.data(),
                                    static_cast<int>(suspects.size()), &stats, FAR, &counting,
                                    nullptr, &stop, &cursor));
    EXPECT_TRUE(cursor.done);
    EXPECT_EQ(0, stats.trials);
}

INSTANTIATE_TEST_SUITE_P(DamagedWords, ChaseThreads, ::testing::ValuesIn(WORDS),
                         [](const ::testing::TestParamInfo<DamagedWord>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The sink's stop is early stopping: a t + 1 word stopped at its true data has made fewer trials
// than the whole sweep, and exactly the trials up to the first wrong bit the sweep flips; resumed
// from there, it makes the rest.
TEST(ChaseThreads, StoppingAtTheTrueDataEndsTheSweepThere) {
    const BchPoly* code = code_for(17, 8);
    const uint64_t d = 9000;
    const std::vector<uint8_t> data = random_bytes(d, 77);
    std::vector<uint8_t> cw(d + bch_parity_bytes(*code));
    ASSERT_EQ(0, bch_encode_codeword(data.data(), d, *code, cw.data()));
    const std::vector<uint64_t> errors = {30000, 31000, 40000, 41000, 50000,
                                          51000, 60000, 61000, 70000};
    for (uint64_t p : errors) bch_flip_bit(cw.data(), p);
    struct Match {
        const std::vector<uint8_t>* data;
        static int take(void* self, const uint8_t* cand) {
            const Match& m = *static_cast<Match*>(self);
            return std::equal(m.data->begin(), m.data->end(), cand) ? 1 : 0;
        }
    } match{&data};
    const ChaseSink sink{[&match](const uint8_t* c) { return Match::take(&match, c) != 0; }};
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        WorkPool pool(pool_workers_for(threads));
        std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * d);
        ChaseStats stats;
        const int n =
            chase1_search_each(cw.data(), cw.size(), d, code, out.data(), CHASE_MAX_CANDIDATES,
                               nullptr, 0, &stats, -1, nullptr, &pool, &sink);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + (n - 1) * d));
        EXPECT_EQ(stats.trials, 30001) << "positions 0..30000, the first wrong bit";

        // Stopped at its one candidate and resumed: the sweep goes on from the next position,
        // with what the workers swept ahead, and tries every position once in all.
        const ChaseSink pause{[](const uint8_t*) { return true; }};
        ChaseCursor cursor;
        ChaseStats sum;
        for (int calls = 0; !cursor.done && calls < 4; ++calls) {
            ASSERT_EQ(1, chase1_search_each(cw.data(), cw.size(), d, code, out.data(),
                                            CHASE_MAX_CANDIDATES, nullptr, 0, &stats, -1, nullptr,
                                            &pool, &pause, &cursor));
            chase_count(sum.trials, stats.trials);
            chase_count(sum.codewords, stats.codewords);
        }
        EXPECT_TRUE(cursor.done);
        EXPECT_EQ(sum.trials, static_cast<int32_t>(8 * d + code->parity_bits));
        EXPECT_EQ(sum.codewords, static_cast<int32_t>(errors.size())) << "one per wrong bit";
    }
}

// A miscorrected word (t = 1, two wrong bits far into it) searched as decoded: its candidates,
// many more than 64, reach the sink alone, each once, in the same order with the same counters
// for any thread count, and the true data is among them.
TEST(ChaseThreads, DecodedWordSearchIsTheSameForAnyThreadCount) {
    const BchPoly* code = code_for(15, 1);
    const uint64_t d = 3000;
    const std::vector<uint8_t> data = random_bytes(d, 78);
    std::vector<uint8_t> cw(d + bch_parity_bytes(*code));
    ASSERT_EQ(0, bch_encode_codeword(data.data(), d, *code, cw.data()));
    std::vector<uint8_t> scratch(d);
    uint64_t p = 20000;
    for (; p < 24000; ++p) { // the first pair of adjacent bits from 20000 on that miscorrects
        bch_flip_bit(cw.data(), p);
        bch_flip_bit(cw.data(), p + 1);
        if (bch_decode_codeword(cw.data(), cw.size(), d, code, scratch.data(), nullptr) == 0 &&
            scratch != data) {
            break;
        }
        bch_flip_bit(cw.data(), p);
        bch_flip_bit(cw.data(), p + 1);
    }
    std::cout << "miscorrected at bits " << p << ", " << p + 1 << "\n";
    ASSERT_LT(p, 24000u);
    struct Collect {
        uint64_t d;
        std::vector<std::string> seen;
        static int take(void* self, const uint8_t* cand) {
            Collect& c = *static_cast<Collect*>(self);
            c.seen.emplace_back(reinterpret_cast<const char*>(cand), c.d);
            return 0;
        }
    };
    const std::string truth(data.begin(), data.end());
    std::vector<std::string> first;
    ChaseStats first_stats;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        WorkPool pool(pool_workers_for(threads));
        Collect collect{d, {}};
        ChaseSink sink{[&collect](const uint8_t* c) { return Collect::take(&collect, c) != 0; }};
        sink.decoded_word = true;
        std::vector<uint8_t> out(CHASE_MAX_CANDIDATES * d);
        ChaseStats stats;
        const int n =
            chase1_search_each(cw.data(), cw.size(), d, code, out.data(), CHASE_MAX_CANDIDATES,
                               nullptr, 0, &stats, -1, nullptr, &pool, &sink);
        EXPECT_EQ(n, static_cast<int>(collect.seen.size()));
        EXPECT_GT(n, 4 * CHASE_MAX_CANDIDATES);
        EXPECT_EQ(stats.trials, static_cast<int32_t>(8 * d + code->parity_bits));
        std::vector<std::string> sorted = collect.seen;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
        EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), truth));
        if (threads == 1) {
            first = collect.seen;
            first_stats = stats;
            continue;
        }
        EXPECT_EQ(first, collect.seen);
        EXPECT_EQ(first_stats.split, stats.split);
        EXPECT_EQ(first_stats.codewords, stats.codewords);
        EXPECT_EQ(first_stats.candidates, stats.candidates);
    }
}

} // namespace
} // namespace varnu
