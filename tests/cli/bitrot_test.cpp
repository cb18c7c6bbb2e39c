// Bit rot with no false "OK": damaged copies of a sample archive (several codes, raw and
// compressed blobs) go through -t, -d and -r; each run must end with 0, 2 or 3 within its
// time limit, every file called OK or RECOVERED must be byte-identical to its original, and
// every other file must be reported as failed. Seeds are fixed and printed with each case.
// BitrotLong is the sweep behind bench/bitrot.sh (label "long"): it prints a table of files
// intact after -d and -r per damage rate, with the time taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bitrot_fixture.h"

namespace varnu::test {
namespace {

std::string damage_name(const BitrotDamage& d) {
    char text[64];
    if (d.rate > 0)
        std::snprintf(text, sizeof text, "rate %.0e", d.rate);
    else
        std::snprintf(text, sizeof text, "%d bits anywhere", d.anywhere);
    return text;
}

TEST(Bitrot, DamagedCopiesAreNeverReportedGood) {
    ScratchDir dir;
    const BitrotSample sample = bitrot_make_sample(dir, 0.25);
    ASSERT_FALSE(sample.stored.empty());
    // The files that come back from each seeded copy are fixed: -r is capped at L1 with a
    // budget that never binds, so that its result does not depend on the machine's speed.
    struct Row {
        BitrotDamage damage;
        size_t extract_good;
        size_t repair_good;
    };
    const Row rows[] = {
        {{1e-6, 0, 101}, 8, 8}, // within what the codes correct: every file comes back
        {{3e-4, 0, 102}, 3, 3}, // beyond t in many codewords
        {{0, 2, 103}, 8, 8},    // headers, paths and end marker may be hit
        {{0, 25, 104}, 7, 7},
    };
    for (const Row& row : rows) {
        const BitrotDamage& d = row.damage;
        SCOPED_TRACE(damage_name(d) + ", seed " + std::to_string(d.seed));
        ScratchDir work;
        BitrotModeResult extract, repair;
        bitrot_check_copy(sample, work, bitrot_damage(sample, d), 300,
                          {"--level", "1", "--time-budget", "1000"}, extract, repair);
        std::printf("bitrot %s seed %llu: -d %zu/%zu intact, -r %zu/%zu intact\n",
                    damage_name(d).c_str(), static_cast<unsigned long long>(d.seed), extract.good,
                    sample.files.size(), repair.good, sample.files.size());
        EXPECT_EQ(row.extract_good, extract.good);
        EXPECT_EQ(row.repair_good, repair.good);
    }
}

TEST(BitrotLong, SweepOfRatesAndSeeds) {
    ScratchDir dir;
    const BitrotSample sample = bitrot_make_sample(dir, 3.0);
    ASSERT_FALSE(sample.stored.empty());
    struct Row {
        BitrotDamage damage;
        size_t copies = 0, extract_good = 0, repair_good = 0, renamed = 0;
        double extract_seconds = 0, repair_seconds = 0;
    };
    std::vector<Row> rows;
    for (double rate : {1e-7, 1e-6, 1e-5, 1e-4, 1e-3}) rows.push_back({{rate, 0, 0}});
    for (int bits : {1, 8, 64}) rows.push_back({{0, bits, 0}});
    const int seeds = 5;
    for (Row& row : rows) {
        for (int seed = 1; seed <= seeds; ++seed) {
            BitrotDamage d = row.damage;
            d.seed = 1000 * static_cast<uint64_t>(&row - rows.data()) + static_cast<uint64_t>(seed);
            SCOPED_TRACE(damage_name(d) + ", seed " + std::to_string(d.seed));
            ScratchDir work;
            BitrotModeResult extract, repair;
            bitrot_check_copy(sample, work, bitrot_damage(sample, d), 1800, {"--time-budget", "5"},
                              extract, repair);
            row.copies++;
            row.extract_good += extract.good;
            row.repair_good += repair.good;
            row.renamed += extract.renamed + repair.renamed;
            row.extract_seconds += extract.seconds;
            row.repair_seconds += repair.seconds;
        }
    }
    const size_t files = sample.files.size();
    std::printf("\nsample: %zu files, archive %llu bytes; %d seeds per row; -r --time-budget 5\n",
                files, static_cast<unsigned long long>(sample.size), seeds);
    std::printf("| damage | copies | intact after -d | intact after -r | -d s/copy | -r s/copy |"
                " renamed |\n|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %zu | %zu/%zu | %zu/%zu | %.2f | %.2f | %zu |\n",
                    damage_name(row.damage).c_str(), row.copies, row.extract_good,
                    row.copies * files, row.repair_good, row.copies * files,
                    row.extract_seconds / row.copies, row.repair_seconds / row.copies, row.renamed);
    }
}

} // namespace
} // namespace varnu::test
