// The solid group index: what the writer lays out is what the documented table says (read back
// by the tests' own reader), the one check refuses every damaged or unsafe field, and the
// members a damaged data content still holds intact are told apart by their own SHA-256.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_group.h"
#include "cli/layout_reader.h"
#include "payload/checksum.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LayoutMember;

// The vector gets its 32 bytes before the call, because sha256 writes the digest straight into the
// buffer it is handed.
Bytes digest_of(const std::string& text) {
    Bytes d(32);
    sha256(text.data(), text.size(), d.data());
    return d;
}

// Three members, their contents back to back: "alpha", "" and "gamma!".
const std::vector<std::string> CONTENTS = {"alpha", "", "gamma!"};
// Paired with CONTENTS by position, so both lists must keep the same length and order. The literal
// 11, the offsets 0, 5, 5 and the text "alphagamma!" in the tests below follow from these contents
// and have to change with them.
const std::vector<std::string> PATHS = {"d/a.txt", "d/empty", "e/g.txt"};

// Builds the index as the encoder's caller does: member offsets stay unset and the modes carry no
// path check. The decoder derives the offsets from the sizes, and the encoder has to add the
// checks for its bytes to equal those of sample_members.
GroupIndex sample_index() {
    GroupIndex index;
    index.number = 7;
    std::string data;
    for (size_t k = 0; k < PATHS.size(); ++k) {
        GroupMember m;
        m.entry.path = PATHS[k];
        // The empty member also has mode 0, which must come back as real permission bits 0000 and
        // not as a mode that was never given.
        m.entry.mode = k == 1 ? 0 : 0640;
        // Gives -5, 999999995 and 1999999995, so a time before 1970 is covered as well as large
        // ones. sample_members repeats the formula and must stay in step.
        m.entry.mtime = -5 + static_cast<int64_t>(k) * 1000000000;
        m.entry.original_size = CONTENTS[k].size();
        sha256(CONTENTS[k].data(), CONTENTS[k].size(), m.entry.content_sha256);
        data += CONTENTS[k];
        index.members.push_back(m);
    }
    index.data_size = data.size();
    sha256(data.data(), data.size(), index.data_sha256);
    return index;
}

// The members of sample_index as the table's writer takes them, each path with its check.
std::vector<LayoutMember> sample_members() {
    std::vector<LayoutMember> members;
    for (size_t k = 0; k < PATHS.size(); ++k) {
        LayoutMember m;
        m.path = PATHS[k];
        // The path's CRC16 goes in bits 16..31, above the permission bits, as in an entry header.
        m.mode = (k == 1 ? 0u : 0640u) | (uint32_t{test::layout_crc16(m.path)} << 16);
        m.mtime = -5 + static_cast<int64_t>(k) * 1000000000;
        m.size = CONTENTS[k].size();
        m.sha256 = digest_of(CONTENTS[k]);
        members.push_back(m);
    }
    return members;
}

// data_size can be set apart from the members so that a case can contradict their sizes, which add
// up to 5 + 0 + 6 = 11. The group number and the digest stay those of sample_index.
Bytes sample_bytes(const std::vector<LayoutMember>& members, uint64_t data_size = 11) {
    return test::layout_group_index_bytes(7, data_size, digest_of("alphagamma!"), members);
}

TEST(GroupIndex, WrittenAsTheTableSaysAndReadBack) {
    const GroupIndex index = sample_index();
    const Bytes bytes = group_index_encode(index);
    // Comparing with bytes from the tests' own writer catches a layout mistake that encoder and
    // decoder share, which a round trip alone would let through.
    EXPECT_EQ(bytes, sample_bytes(sample_members()));
    const test::LayoutGroupIndex read = test::read_layout_group_index(bytes);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.number, 7u);
    ASSERT_EQ(read.members.size(), 3u);
    EXPECT_TRUE(read.members[2].path_check_ok);

    GroupIndex back;
    ASSERT_EQ(group_index_decode(bytes.data(), bytes.size(), back), 0);
    EXPECT_EQ(back.number, 7u);
    EXPECT_EQ(back.data_size, 11u);
    EXPECT_EQ(std::memcmp(back.data_sha256, index.data_sha256, 32), 0);
    ASSERT_EQ(back.members.size(), 3u);
    // Each offset is the sum of the sizes before it: 0, then 0 + 5, then 5 + 0, so the empty
    // member and the one after it share an offset.
    const uint64_t offsets[] = {0, 5, 5};
    for (size_t k = 0; k < 3; ++k) {
        const EntryInfo& e = back.members[k].entry;
        EXPECT_EQ(e.path, PATHS[k]);
        // The mask leaves out the path check that the decoded mode still holds in its high bits.
        EXPECT_EQ(e.mode & 0xFFF, k == 1 ? 0u : 0640u);
        EXPECT_EQ(e.mtime, index.members[k].entry.mtime);
        EXPECT_EQ(e.original_size, CONTENTS[k].size());
        EXPECT_EQ(back.members[k].offset, offsets[k]);
        // A member's mode follows the entries' rule under the path check: 0 is 0000.
        EXPECT_TRUE(entry_has_path_check(e));
        EXPECT_TRUE(entry_mode_given(e));
    }
}

// Every field the check covers, one defect at a time.
TEST(GroupIndex, RefusesEveryDamagedOrUnsafeField) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Starts from a new set of sound members on each call, so that no case inherits another's
    // defect.
    auto with_member = [](size_t k, auto change) {
        std::vector<LayoutMember> members = sample_members();
        change(members[k]);
        return sample_bytes(members);
    };
    auto with_path = [&](const std::string& path, bool keep_check) {
        return with_member(0, [&](LayoutMember& m) {
            m.path = path;
            // Computes the check anew for the new path, so the refusal has to come from the path
            // itself and not from a stale CRC16.
            if (!keep_check) m.mode = 0640u | (uint32_t{test::layout_crc16(path)} << 16);
        });
    };
    // Takes the bytes by value and leaves the sound copy alone. Flipping the lowest bit turns the
    // count 3 at byte 16 into 2, hence "count one less".
    auto flipped = [](Bytes b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    const Bytes good = sample_bytes(sample_members());
    std::vector<Case> cases = {
        {"magic", flipped(good, 3)},
        {"version", flipped(good, 8)},
        {"reserved", flipped(good, 10)},
        {"count zero", test::layout_group_index_bytes(7, 0, digest_of(""), {})},
        {"count one less", flipped(good, 16)},
        {"sizes short of the data size", sample_bytes(sample_members(), 12)},
        {"sizes past the data size", sample_bytes(sample_members(), 10)},
        {"a byte left over",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"cut in the last path", Bytes(good.begin(), good.end() - 1)},
        {"cut in the header", Bytes(good.begin(), good.begin() + 59)},
        {"path length zero", with_member(1,
                                         [](LayoutMember& m) {
                                             m.path.clear();
                                             m.mode = 0;
                                         })},
        {"path check off by one bit", with_member(2, [](LayoutMember& m) { m.mode ^= 1u << 20; })},
        {"path with a flipped bit", with_member(2, [](LayoutMember& m) { m.path[0] ^= 0x20; })},
        {"absolute path", with_path("/etc/passwd", false)},
        {"dot-dot path", with_path("d/../../x", false)},
        {"directory path", with_path("d/", false)},
        {"embedded NUL", with_path(std::string("d/a\0b", 5), false)},
        {"group directory", with_path("varnu-groups/000001.data", false)},
    };
    for (const Case& c : cases) {
        // Starts out filled, so that finding no members afterwards shows that a failed decode
        // empties its output and leaves no old members behind.
        GroupIndex index = sample_index();
        EXPECT_EQ(group_index_decode(c.bytes.data(), c.bytes.size(), index), -1) << c.name;
        EXPECT_TRUE(index.members.empty()) << c.name;
    }
    // Near the group directory, but outside it.
    const Bytes near = with_path("varnu-groupsx/a", false);
    GroupIndex index;
    EXPECT_EQ(group_index_decode(near.data(), near.size(), index), 0);
}

TEST(GroupIndex, IntactMembersOfADamagedOrShortContent) {
    GroupIndex index;
    const Bytes bytes = group_index_encode(sample_index());
    // Decoding fills in the member offsets, which sample_index leaves unset and the intact test
    // depends on.
    ASSERT_EQ(group_index_decode(bytes.data(), bytes.size(), index), 0);
    std::string data = "alphagamma!";
    // Gives one character per member, 1 for intact and 0 for not, with n as the number of content
    // bytes present. The expected strings pass their length 3 because they can hold NUL
    // characters.
    const auto intact = [&](const std::string& d, uint64_t n) {
        std::vector<char> got =
            group_members_intact(index, reinterpret_cast<const uint8_t*>(d.data()), n);
        return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(intact(data, 11), std::string("\1\1\1", 3));
    // Cut after the first member: the empty one at offset 5 is still whole.
    EXPECT_EQ(intact(data, 5), std::string("\1\1\0", 3));
    // With 4 bytes "alpha" lacks its last one, and the empty member fails too: its offset 5 lies
    // past the end, although it has no bytes to lose.
    EXPECT_EQ(intact(data, 4), std::string("\0\0\0", 3));
    // Byte 7 is the first "m" of "gamma!", which spans bytes 5 to 10, so only the third member's
    // digest stops matching.
    data[7] = 'X';
    EXPECT_EQ(intact(data, 11), std::string("\1\1\0", 3));
}

TEST(GroupIndex, EntryPathsAndKinds) {
    // The number is padded with zeros to six digits, and a longer one is written in full, not cut.
    EXPECT_EQ(group_entry_path(1, false), "varnu-groups/000001.index");
    EXPECT_EQ(group_entry_path(1234567, true), "varnu-groups/1234567.data");
    // The bare directory name is reserved as well as what lies under it, but only as the whole
    // first component of the path.
    EXPECT_TRUE(group_path_reserved("varnu-groups"));
    EXPECT_TRUE(group_path_reserved("varnu-groups/x"));
    EXPECT_FALSE(group_path_reserved("varnu-groups2/x"));
    EXPECT_FALSE(group_path_reserved("a/varnu-groups/x"));
    EntryInfo e;
    e.flags = ENTRY_FLAG_GROUP_INDEX;
    EXPECT_EQ(entry_group_kind(e), ENTRY_FLAG_GROUP_INDEX);
    // The BCH flag says nothing about the kind and must not show up in the result, whereas the
    // directory flag below rules out a group entry altogether.
    e.flags = ENTRY_FLAG_GROUP_DATA | ENTRY_FLAG_BCH;
    EXPECT_EQ(entry_group_kind(e), ENTRY_FLAG_GROUP_DATA);
    e.flags = ENTRY_FLAG_GROUP_DATA | ENTRY_FLAG_DIRECTORY;
    EXPECT_EQ(entry_group_kind(e), 0);
    e.flags = ENTRY_FLAG_GROUP_INDEX;
    // Once the legacy fields are set, the same flag bit no longer marks a group index.
    e.legacy = LegacyFields{};
    EXPECT_EQ(entry_group_kind(e), 0);
}

} // namespace
} // namespace varnu
