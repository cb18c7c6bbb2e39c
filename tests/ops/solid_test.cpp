// Which inputs -c and -a pack into solid groups: small files in list order, as many as fit the
// group size (a group exactly full, one byte over), larger files, directories, links and the
// group directory's names left alone, and the groups numbered on from the first number given;
// and -t and -d, which decode a group's data entry whole whatever the size entries stream from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/entry_fixture.h"
#include "ops/extract.h"
#include "ops/solid.h"
#include "support/test_support.h"

namespace varnu {
namespace {

// An item per letter of kinds: 'f' a file of the next size, 'd' a directory, 'l' a link, 'r' a
// file of the next size in the group directory.
InputList list_of(const std::string& kinds, const std::vector<uint64_t>& sizes) {
    InputList list;
    size_t next = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        InputItem item;
        item.stored_path = "t/" + std::to_string(i);
        if (kinds[i] == 'd') {
            item.is_dir = 1;
            item.stored_path += "/";
        }
        if (kinds[i] == 'l') item.link = ENTRY_FLAG_SYMLINK;
        if (kinds[i] == 'r') item.stored_path = "varnu-groups/x" + std::to_string(i);
        if (kinds[i] == 'f' || kinds[i] == 'r') item.size = sizes[next++];
        list.items.push_back(item);
    }
    list.count = list.items.size();
    return list;
}

// The plan as text: "i" for item i alone, "[i j]#n" for group n of items i and j.
std::string plan_text(const std::vector<SolidUnit>& units) {
    std::string out;
    for (const SolidUnit& unit : units) {
        if (!out.empty()) out += ' ';
        if (unit.members.empty()) {
            EXPECT_EQ(unit.group, 0u);
            out += std::to_string(unit.item);
            continue;
        }
        EXPECT_EQ(unit.item, unit.members.front());
        out += '[';
        for (size_t k = 0; k < unit.members.size(); ++k) {
            if (k > 0) out += ' ';
            out += std::to_string(unit.members[k]);
        }
        out += "]#" + std::to_string(unit.group);
    }
    return out;
}

TEST(SolidPlan, PacksSmallFilesInListOrder) {
    struct Case {
        const char* name;
        std::string kinds;
        std::vector<uint64_t> sizes;
        uint64_t group_bytes;
        const char* plan;
        uint64_t entries;
    };
    const Case cases[] = {
        {"one member", "f", {3}, 10, "[0]#1", 2},
        {"exactly full", "ff", {4, 6}, 10, "[0 1]#1", 2},
        {"one byte over", "ff", {4, 7}, 10, "[0]#1 [1]#2", 4},
        {"as large as a group", "ff", {10, 2}, 10, "0 [1]#1", 3},
        {"larger than a group", "fff", {2, 11, 3}, 10, "[0 2]#1 1", 3},
        {"empty files", "fff", {0, 0, 10}, 10, "[0 1]#1 2", 3},
        {"directories and links stay", "dflf", {3, 4}, 10, "0 [1 3]#1 2", 4},
        {"the group directory stays", "frf", {1, 1, 1}, 10, "[0 2]#1 1", 3},
        {"without groups", "fdf", {1, 2}, 0, "0 1 2", 3},
    };
    for (const Case& c : cases) {
        const std::vector<SolidUnit> units =
            solid_plan(list_of(c.kinds, c.sizes), SolidSettings{c.group_bytes, 1});
        EXPECT_EQ(plan_text(units), c.plan) << c.name;
        EXPECT_EQ(solid_entry_count(units), c.entries) << c.name;
    }
}

TEST(SolidPlan, NumbersGroupsFromTheFirstGiven) {
    const std::vector<SolidUnit> units =
        solid_plan(list_of("fff", {6, 6, 6}), SolidSettings{10, 41});
    EXPECT_EQ(plan_text(units), "[0]#41 [1]#42 [2]#43");
}

TEST(SolidPlan, DefaultGroupIsHalfTheDictionary) {
    EXPECT_EQ(solid_default_group_bytes(6), uint64_t{4} << 20);
    EXPECT_EQ(solid_default_group_bytes(9), uint64_t{16} << 20);
    EXPECT_EQ(solid_default_group_bytes(1), uint64_t{512} << 10);
    EXPECT_LE(solid_default_group_bytes(9), SOLID_MAX_GROUP_BYTES);
}

// A data entry is split into its members: streaming it into one file, as a large entry is,
// would give none of them.
TEST(SolidExtract, DataIsDecodedWholeWhateverItsSize) {
    test::ScratchDir dir;
    test::write_file(dir.at("t/a"), std::string(3000, 'a'));
    test::write_file(dir.at("t/b"), std::string(2000, 'b'));
    ASSERT_EQ(test::run_varnu({"-c", "--solid", "t", "t.varnu"}, dir.path()).status, 0);
    const std::string path = dir.at("t.varnu");
    const std::string out = dir.at("out");
    const test::CliResult r = test::run_in_child([&] {
        return extract_or_test(path.c_str(), ReadMode::Extract,
                               ExtractSettings{.out_dir = out.c_str(),
                                               .overwrite = OVERWRITE_FORCE,
                                               .stream_min_bytes = 1});
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  t// (dir)\n  t/a OK\n  t/b OK\n");
    EXPECT_EQ(test::read_file(dir.at("out/t/a")), std::string(3000, 'a'));
    EXPECT_EQ(test::read_file(dir.at("out/t/b")), std::string(2000, 'b'));
}

} // namespace
} // namespace varnu
