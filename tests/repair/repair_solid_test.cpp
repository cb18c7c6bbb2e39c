// -r of a solid group: its data entry is recovered whole and split into its members, whatever
// the size from which entries are decoded as a stream.
#include <gtest/gtest.h>

#include <string>

#include "ops/entry_fixture.h"
#include "repair/repair_driver.h"
#include "support/test_support.h"

namespace varnu {
namespace {

TEST(RepairSolid, DataIsRecoveredWholeWhateverItsSize) {
    test::ScratchDir dir;
    test::write_file(dir.at("t/a"), std::string(3000, 'a'));
    test::write_file(dir.at("t/b"), std::string(2000, 'b'));
    ASSERT_EQ(test::run_varnu({"-c", "--solid", "t", "t.varnu"}, dir.path()).status, 0);
    const std::string path = dir.at("t.varnu");
    const std::string out = dir.at("out");
    const test::CliResult r = test::run_in_child([&] {
        return repair_archive(path.c_str(),
                              RepairSettings{.out_dir = out.c_str(), .stream_min_bytes = 1});
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(dir.at("out/t/a")), std::string(3000, 'a'));
    EXPECT_EQ(test::read_file(dir.at("out/t/b")), std::string(2000, 'b'));
    EXPECT_FALSE(test::file_exists(dir.at("out/varnu-groups")));
}

} // namespace
} // namespace varnu
