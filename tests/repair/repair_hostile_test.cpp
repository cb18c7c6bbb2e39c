// Recovery on header values no writer produces: a blob size whose Reed-Solomon size passes
// 2^64 must fail as a length mismatch before anything is allocated, in recover_entry and
// through -r on a legacy archive that holds such an entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../legacy/legacy_fixture.h"
#include "repair/repair_recover.h"
#include "support/test_support.h"

namespace varnu {
namespace {

struct OversizeCase {
    const char* name;
    uint64_t blob_len;
    int rs_level;
    int has_bch;
    uint32_t bch_id;
};

// Each blob length makes the outer layer's size wrap past 2^64 (reported as 0), which must
// never be taken for an empty stored length.
const OversizeCase OVERSIZE_CASES[] = {
    {"AllOnesUnderRsLevel1", UINT64_MAX, 1, 0, 0},
    {"AllOnesUnderRsLevel4", UINT64_MAX, 4, 0, 0},
    {"JustBelowAllOnesUnderRs", UINT64_MAX - 300, 3, 0, 0},
    {"PastSignedRangeUnderRsAndBch", uint64_t{1} << 63, 2, 1, 80},
};

class RecoverOversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(RecoverOversize, FailsAsLengthMismatchWithoutAllocating) {
    const OversizeCase& c = GetParam();
    const uint8_t sha[32] = {};
    for (uint64_t stored_len : {uint64_t{0}, uint64_t{16}}) {
        std::vector<uint8_t> stored(stored_len + 1, 0);
        ByteBuffer out;
        RepairStats stats;
        EXPECT_EQ(recover_entry(EntryToRecover{.stored = stored.data(),
                                               .stored_len = stored_len,
                                               .compressed = 0,
                                               .has_bch = c.has_bch,
                                               .bch_id = c.bch_id,
                                               .rs_level = c.rs_level,
                                               .expected_sha256 = sha,
                                               .blob_len = c.blob_len,
                                               .blob_crc16 = 0xFFFF,
                                               .content_limit = 0},
                                RecoverLimits{.level_cap = 3, .time_budget = 0.1}, out, &stats),
                  -1);
        EXPECT_STREQ(stats.stage, "len");
        EXPECT_EQ(out.length, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(RepairHostile, RecoverOversize, ::testing::ValuesIn(OVERSIZE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepairHostile, LegacyEntryWithWrappingSizeIsReportedFailed) {
    test::ScratchDir dir;
    std::vector<test::LegacyFixtureEntry> entries(2);
    entries[0].path = "sound.txt";
    entries[0].content = {'o', 'k'};
    entries[1].path = "huge.bin";
    entries[1].content = {'x'};
    ASSERT_TRUE(test::legacy_fixture_encode(entries[0]));
    ASSERT_TRUE(test::legacy_fixture_encode(entries[1]));
    entries[1].info.legacy->rs_level = 3;
    entries[1].info.blob_size = UINT64_MAX;
    entries[1].info.stored_size = 0;
    entries[1].stored.clear();
    test::write_file(dir.at("old.keld"), test::legacy_fixture_build(entries, 1, false));
    test::CliResult r = test::run_varnu({"-r", "old.keld", "rep"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("sound.txt: RECOVERED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("huge.bin: FAILED (stage len)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
    EXPECT_FALSE(test::file_exists(dir.at("rep/huge.bin")));
}

} // namespace
} // namespace varnu
