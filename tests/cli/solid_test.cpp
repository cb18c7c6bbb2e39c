// --solid through the built binary: which files share a group at a given size (one member,
// exactly full, one byte over, files as large as a group), what a reader that knows only the
// documented layout sees (two files per group: the index by its table, the data the members'
// contents back to back, plain or as lzip members), the views of the members with selectors
// and dates, and the same bytes for any thread count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "cli/layout_reader.h"
#include "payload/checksum.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

constexpr uint8_t FLAG_GROUP_INDEX = 0x40;
constexpr uint8_t FLAG_GROUP_DATA = 0x80;

std::vector<uint8_t> digest_of(const std::string& bytes) {
    std::vector<uint8_t> d(32);
    sha256(bytes.data(), bytes.size(), d.data());
    return d;
}

class Solid : public testing::Test {
  protected:
    void SetUp() override {
        // lzip reads what a reader of the documented layout gets from a compressed entry.
        if (std::system("command -v lzip >/dev/null 2>&1") != 0)
            SKIP_OR_FAIL_IN_CI("lzip is missing");
        // In list order: t/a/ (dir), t/a/one.txt, t/a/two.txt, t/b/ (dir), t/b/big.bin,
        // t/b/three.txt, t/empty.
        put("t/a/one.txt", std::string(100, 'a'), 0640, 978307200);    // 2001-01-01
        put("t/a/two.txt", std::string(200, 'b'), 0600, 1009843200);   // 2002-01-01
        put("t/b/three.txt", std::string(300, 'c'), 0644, 1041379200); // 2003-01-01
        put("t/b/big.bin", std::string(5000, 'd'), 0644, 1041379200);
        put("t/empty", "", 0, 1041379200);
    }
    void put(const std::string& name, const std::string& bytes, mode_t mode, int64_t when) {
        write_file(dir.at(name), bytes);
        ASSERT_EQ(chmod(dir.at(name).c_str(), mode), 0);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.at(name).c_str(), times, 0), 0);
        contents[name] = bytes;
        modes[name] = mode;
        mtimes[name] = when;
    }
    CliResult run(const std::vector<std::string>& args) const {
        return run_varnu(args, dir.path());
    }
    LayoutArchive layout(const std::string& name) const {
        return read_layout(read_bytes(dir.at(name)));
    }
    // Runs -c with args into name, which then holds a directory and one group: its data entry.
    void make_one_group(const std::vector<std::string>& args, const std::string& name,
                        LayoutEntry& data) const {
        std::vector<std::string> all = {"-c", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(name);
        ASSERT_EQ(run(all).status, 0);
        const LayoutArchive a = layout(name);
        ASSERT_EQ(a.error, "");
        ASSERT_EQ(a.entries.size(), 3u);
        data = a.entries[2];
        ASSERT_EQ(data.flags & FLAG_GROUP_DATA, FLAG_GROUP_DATA);
    }
    // The content of an entry written without a code: its stored bytes, or what lzip makes of
    // them.
    std::vector<uint8_t> content_of(const LayoutEntry& e) const {
        if (e.level == 0) return e.stored;
        write_file(dir.at("entry.lz"), e.stored);
        EXPECT_EQ(std::system(("lzip -dc " + dir.at("entry.lz") + " > " + dir.at("entry")).c_str()),
                  0);
        return read_bytes(dir.at("entry"));
    }
    // The stored paths of the groups' members, one string per group ("a b c").
    std::vector<std::string> groups_of(const LayoutArchive& a) const {
        std::vector<std::string> groups;
        for (const LayoutEntry& e : a.entries) {
            if (!(e.flags & FLAG_GROUP_INDEX)) continue;
            const LayoutGroupIndex index = read_layout_group_index(content_of(e));
            EXPECT_EQ(index.error, "") << e.path;
            std::string members;
            for (const LayoutMember& m : index.members)
                members += (members.empty() ? "" : " ") + m.path;
            groups.push_back(members);
        }
        return groups;
    }

    ScratchDir dir;
    std::map<std::string, std::string> contents;
    std::map<std::string, mode_t> modes;
    std::map<std::string, int64_t> mtimes;
};

// Read with the tests' own reader from an archive with no compression and no code: every group
// is an index entry and a data entry, each a well-formed file entry with the bits cleared.
TEST_F(Solid, ReaderOfTheLayoutSeesTwoFilesPerGroup) {
    const CliResult made = run({"-c", "-y", "-0", "-e", "0", "--solid=400", "t", "t.varnu"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const LayoutArchive a = layout("t.varnu");
    ASSERT_EQ(a.error, "");
    std::vector<std::string> paths;
    for (const LayoutEntry& e : a.entries) paths.push_back(e.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"t/", "t/a/", "varnu-groups/000001.index",
                                        "varnu-groups/000001.data", "t/b/", "t/b/big.bin",
                                        "varnu-groups/000002.index", "varnu-groups/000002.data"}));
    EXPECT_EQ(a.entry_count, a.entries.size());
    EXPECT_EQ(groups_of(a),
              (std::vector<std::string>{"t/a/one.txt t/a/two.txt", "t/b/three.txt t/empty"}));
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const LayoutEntry& e = a.entries[i];
        EXPECT_TRUE(e.header_crc_ok && e.path_check_ok) << e.path;
        if (!(e.flags & FLAG_GROUP_INDEX)) continue;
        const LayoutEntry& data = a.entries[i + 1];
        EXPECT_EQ(e.flags, FLAG_GROUP_INDEX) << "no directory, BCH or link bit";
        EXPECT_EQ(data.flags, FLAG_GROUP_DATA);
        const LayoutGroupIndex index = read_layout_group_index(e.stored);
        ASSERT_EQ(index.error, "");
        EXPECT_EQ(e.path, "varnu-groups/00000" + std::to_string(index.number) + ".index");
        EXPECT_EQ(e.original_size, e.stored.size());
        EXPECT_EQ(e.sha256, digest_of(std::string(e.stored.begin(), e.stored.end())));
        std::string expected;
        for (const LayoutMember& m : index.members) {
            EXPECT_TRUE(m.path_check_ok) << m.path;
            EXPECT_EQ(m.size, contents[m.path].size()) << m.path;
            EXPECT_EQ(m.sha256, digest_of(contents[m.path])) << m.path;
            EXPECT_EQ(m.mode, modes[m.path]) << m.path;
            EXPECT_EQ(m.mtime, mtimes[m.path]) << m.path;
            EXPECT_EQ(m.offset, expected.size()) << m.path;
            expected += contents[m.path];
        }
        const std::string stored(data.stored.begin(), data.stored.end());
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(index.data_size, expected.size());
        EXPECT_EQ(index.data_sha256, digest_of(expected));
        EXPECT_EQ(data.sha256, digest_of(expected));
        EXPECT_EQ(data.blob_crc16, layout_crc16(data.stored.data(), data.stored.size()));
    }
}

// Compressed without a code, the stored bytes of both entries are lzip members that lzip itself
// turns back into the index and the members' contents.
TEST_F(Solid, DataOfACompressedGroupIsWhatLzipReads) {
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid", "t", "t.varnu"}).status, 0);
    const LayoutArchive a = layout("t.varnu");
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(groups_of(a), (std::vector<std::string>{
                                "t/a/one.txt t/a/two.txt t/b/big.bin t/b/three.txt t/empty"}));
    const LayoutEntry& data = a.entries[3];
    ASSERT_EQ(data.flags, FLAG_GROUP_DATA);
    EXPECT_GT(data.level, 0);
    const std::vector<uint8_t> bytes = content_of(data);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              contents["t/a/one.txt"] + contents["t/a/two.txt"] + contents["t/b/big.bin"] +
                  contents["t/b/three.txt"]);
}

// Which files share a group: list order, as many as fit the size; a file as large as a group
// or larger, and directories, stay entries of their own.
TEST_F(Solid, GroupSizes) {
    struct Case {
        const char* size;
        std::vector<std::string> groups;
        uint32_t entries;
    };
    const Case cases[] = {
        // one.txt, two.txt and three.txt fill 600 bytes exactly; the empty file still fits.
        {"600", {"t/a/one.txt t/a/two.txt t/b/three.txt t/empty"}, 6},
        {"599", {"t/a/one.txt t/a/two.txt", "t/b/three.txt t/empty"}, 8},
        // A file as large as the group stays alone; one byte more takes it.
        {"100", {"t/empty"}, 9},
        {"101", {"t/a/one.txt t/empty"}, 8},
        {"5001", {"t/a/one.txt t/a/two.txt", "t/b/big.bin", "t/b/three.txt t/empty"}, 9},
    };
    for (const Case& c : cases) {
        const CliResult r =
            run({"-c", "-y", "-e", "0", std::string("--solid=") + c.size, "t", "t.varnu"});
        ASSERT_EQ(r.status, 0) << c.size << r.err;
        const LayoutArchive a = layout("t.varnu");
        ASSERT_EQ(a.error, "") << c.size;
        EXPECT_EQ(groups_of(a), c.groups) << c.size;
        EXPECT_EQ(a.entry_count, c.entries) << c.size;
        EXPECT_EQ(a.entries.size(), c.entries) << c.size;
        EXPECT_NE(r.out.find("(" + std::to_string(c.entries) + " entries, "), std::string::npos)
            << r.out;
    }
}

TEST_F(Solid, CreateLinesNameEachMemberAndGroup) {
    const CliResult r = run({"-c", "-y", "-0", "-e", "0", "--solid=400", "t", "t.varnu"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Stored raw, a group takes its index (60 bytes, and 54 and the path per member) and its
    // content: 60 + 65 + 65 + 300 = 490 and 60 + 67 + 61 + 300 = 488 bytes.
    EXPECT_EQ(r.out, "  t// (dir)\n"
                     "  t/a// (dir)\n"
                     "  t/a/one.txt  100 B (group 1)\n"
                     "  t/a/two.txt  200 B (group 1)\n"
                     "  [group 1: 2 files]  300 B -> 490 B (163.3%)\n"
                     "  t/b// (dir)\n"
                     "  t/b/big.bin  4.9 KiB -> 4.9 KiB (100.0%)\n"
                     "  t/b/three.txt  300 B (group 2)\n"
                     "  t/empty  0 B (group 2)\n"
                     "  [group 2: 2 files]  300 B -> 488 B (162.7%)\n"
                     "varnu: wrote t.varnu (8 entries, 5.5 KiB -> 5.8 KiB)\n");
}

// The views show the members from the index alone: the tree is the one of the same files
// without groups, and selectors, dates and exclusions pick members.
TEST_F(Solid, ViewsShowTheMembers) {
    ASSERT_EQ(run({"-c", "-y", "--solid=400", "t", "s.varnu"}).status, 0);
    ASSERT_EQ(run({"-c", "-y", "t", "p.varnu"}).status, 0);
    const CliResult solid_tree = run({"-tr", "s.varnu"});
    const CliResult plain_tree = run({"-tr", "p.varnu"});
    ASSERT_EQ(solid_tree.status, 0) << solid_tree.err;
    EXPECT_EQ(solid_tree.err, "");
    EXPECT_EQ(solid_tree.out.substr(solid_tree.out.find('\n')),
              plain_tree.out.substr(plain_tree.out.find('\n')));

    const CliResult list = run({"-l", "s.varnu"});
    ASSERT_EQ(list.status, 0) << list.err;
    // A member shows its size and its group's level and code, no stored size or CRC16.
    const size_t two = list.out.find("t/a/two.txt ");
    ASSERT_NE(two, std::string::npos) << list.out;
    const std::string line = list.out.substr(two, list.out.find('\n', two) - two);
    EXPECT_EQ(line.substr(0, 76),
              "t/a/two.txt                                     200 B            -  6   BCH ");
    EXPECT_EQ(line.substr(line.size() - 3), "  -") << line;
    EXPECT_NE(list.out.find("\n8 entries\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("varnu-groups"), std::string::npos) << list.out;

    struct Case {
        std::vector<std::string> filter;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"t/a/two.txt"}, {"t/a/two.txt"}},
        {{"t/b"}, {"t/b/", "t/b/big.bin", "t/b/three.txt"}},
        {{"-year", "2002"}, {"t/a/two.txt"}},
        {{"-datestart", "2001-06-01", "-dateend", "2002-06-01"}, {"t/a/two.txt"}},
        {{"--exclude", "*.txt"}, {"t/", "t/a/", "t/b/", "t/b/big.bin", "t/empty"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "s.varnu"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        const CliResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shown;
        size_t at = r.out.find('\n') + 1; // past the column names
        while (at < r.out.size()) {
            const size_t end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            at = end + 1;
            if (line.find(" entries (") != std::string::npos) break;
            shown.push_back(line.substr(0, line.find(' ')));
            const bool member = line.find(".txt") != std::string::npos || shown.back() == "t/empty";
            EXPECT_EQ(line.find(" member "), member ? 40u : std::string::npos) << line;
        }
        EXPECT_EQ(shown, c.shown) << c.filter[0];
    }
    const CliResult inspected = run({"-i", "s.varnu", "t/a/two.txt"});
    EXPECT_NE(
        inspected.out.find("t/a/two.txt                              member     0600 -rw-------  "
                           "2002-01-01 00:00:00 UTC        200 B            -    6 BCH "),
        std::string::npos)
        << inspected.out;
}

TEST_F(Solid, SameArchiveForAnyThreadCount) {
    for (int i = 0; i < 40; ++i)
        put("t/many/f" + std::to_string(i), std::string(static_cast<size_t>(i * 97), 'x'), 0644,
            1041379200 + i);
    std::string first, lines;
    for (const char* threads : {"1", "2", "8"}) {
        const CliResult r = run({"-c", "-y", "--threads", threads, "--solid=1000", "t", "t.varnu"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(dir.at("t.varnu"));
        if (first.empty()) {
            first = bytes;
            lines = r.out;
            continue;
        }
        EXPECT_EQ(bytes, first) << threads;
        EXPECT_EQ(r.out, lines) << threads;
    }
}

// A damaged index entry hides its members and says so; every other entry is still shown.
TEST_F(Solid, DamagedIndexIsNamed) {
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid=400", "t", "t.varnu"}).status, 0);
    const LayoutArchive a = layout("t.varnu");
    ASSERT_EQ(a.error, "");
    std::vector<uint8_t> bytes = read_bytes(dir.at("t.varnu"));
    const LayoutEntry& index = a.entries[2];
    ASSERT_EQ(index.flags, FLAG_GROUP_INDEX);
    bytes[index.offset + ENTRY_HEADER_BYTES + index.path.size() + 10] ^= 0x10;
    write_file(dir.at("t.varnu"), bytes);
    const CliResult r = run({"-l", "t.varnu"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "varnu: varnu-groups/000001.index: corrupt or unrecoverable data\n"
                     "varnu: varnu-groups/000001.data: solid group data without its index\n");
    EXPECT_EQ(r.out.find("t/a/one.txt"), std::string::npos);
    EXPECT_NE(r.out.find("t/b/three.txt"), std::string::npos);
    EXPECT_NE(r.out.find("\n6 entries\n"), std::string::npos) << r.out;
}

// A data entry is taken only as the one its index names: one of another archive, with the same
// path and size but other bytes, is refused whole by every reader.
TEST_F(Solid, DataOfAnotherGroupIsRefused) {
    put("u/a", "aaaa", 0644, 0);
    put("v/a", "bbbb", 0644, 0);
    ASSERT_EQ(run({"-c", "-y", "-0", "-e", "0", "--solid", "u", "u.varnu"}).status, 0);
    ASSERT_EQ(run({"-c", "-y", "-0", "-e", "0", "--solid", "-o", "v.varnu", "v/a"}).status, 0);
    const LayoutArchive u = layout("u.varnu");
    const LayoutArchive v = layout("v.varnu");
    ASSERT_EQ(u.error, "");
    ASSERT_EQ(v.error, "");
    ASSERT_EQ(u.entries.size(), 3u);
    ASSERT_EQ(v.entries.size(), 2u);
    // u's data entry (the last one) in place of v's own, byte for byte as u holds it.
    std::vector<uint8_t> bytes = read_bytes(dir.at("v.varnu"));
    const std::vector<uint8_t> from = read_bytes(dir.at("u.varnu"));
    bytes.resize(v.entries[1].offset);
    bytes.insert(bytes.end(), from.begin() + static_cast<std::ptrdiff_t>(u.entries[2].offset),
                 from.end());
    write_file(dir.at("v.varnu"), bytes);
    ASSERT_EQ(layout("v.varnu").error, "");
    const char* lone = "varnu: varnu-groups/000001.data: solid group data without its index\n";
    const CliResult test = run({"-t", "v.varnu"});
    EXPECT_EQ(test.status, 3);
    EXPECT_EQ(test.err, lone);
    const CliResult list = run({"-l", "v.varnu"});
    EXPECT_EQ(list.status, 3);
    EXPECT_EQ(list.err, lone);
    const CliResult repair = run({"-r", "v.varnu", "rep"});
    EXPECT_EQ(repair.status, 3);
    EXPECT_EQ(repair.err, lone);
    EXPECT_FALSE(file_exists(dir.at("rep/a")));
}

// A group index whose data entry is gone (cut out of the archive: before another entry, or as
// the archive's last one) is named by every reader, its members are not shown, and the status
// is 3.
TEST_F(Solid, IndexWithoutItsDataIsNamed) {
    put("u/a", "aaaa", 0644, 0);
    put("u/b", "bbbb", 0644, 0);
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid=400", "t", "t.varnu"}).status, 0);
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid", "u", "u.varnu"}).status, 0);
    for (const char* name : {"t.varnu", "u.varnu"}) {
        const LayoutArchive a = layout(name);
        ASSERT_EQ(a.error, "");
        size_t data = 0;
        while (data < a.entries.size() && a.entries[data].flags != FLAG_GROUP_DATA) ++data;
        ASSERT_LT(data, a.entries.size()) << name;
        ASSERT_EQ(data + 1 == a.entries.size(), name == std::string("u.varnu"));
        const LayoutEntry& cut = a.entries[data];
        const std::string member =
            read_layout_group_index(content_of(a.entries[data - 1])).members.at(0).path;
        std::vector<uint8_t> bytes = read_bytes(dir.at(name));
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(cut.offset);
        bytes.erase(from, from + static_cast<std::ptrdiff_t>(ENTRY_HEADER_BYTES + cut.path.size() +
                                                             cut.stored_size));
        write_file(dir.at(name), bytes);
        for (const char* mode : {"-l", "-i", "-tr", "-t"}) {
            const CliResult r = run({mode, name});
            EXPECT_EQ(r.status, 3) << mode << " " << name;
            EXPECT_EQ(r.err,
                      "varnu: varnu-groups/000001.index: solid group index without its data\n")
                << mode << " " << name;
            EXPECT_EQ(r.out.find(member), std::string::npos) << mode << " " << r.out;
        }
    }
}

// A group's data entry cut short by the end of the file stops the views as a file entry cut
// there does: no header can follow it.
TEST_F(Solid, DataCutShortStopsTheViewsAsAFileDoes) {
    put("u/a", "aaaa", 0644, 0);
    put("u/b", "bbbb", 0644, 0);
    for (const bool solid : {true, false}) {
        std::vector<std::string> create = {"-c", "-y", "-e", "0", "u", "u.varnu"};
        if (solid) create.push_back("--solid");
        ASSERT_EQ(run(create).status, 0);
        const LayoutArchive a = layout("u.varnu");
        ASSERT_EQ(a.error, "");
        const LayoutEntry& last = a.entries.back();
        ASSERT_EQ(last.flags == FLAG_GROUP_DATA, solid);
        ASSERT_GE(last.stored_size, 2u);
        std::vector<uint8_t> bytes = read_bytes(dir.at("u.varnu"));
        bytes.resize(last.offset + ENTRY_HEADER_BYTES + last.path.size() + last.stored_size - 1);
        write_file(dir.at("u.varnu"), bytes);
        for (const char* mode : {"-l", "-i", "-tr"}) {
            const CliResult r = run({mode, "u.varnu"});
            EXPECT_EQ(r.status, 3) << mode << " " << solid;
            EXPECT_EQ(r.err, "varnu: truncated or corrupt entry header\n") << mode << " " << solid;
        }
    }
}

TEST_F(Solid, GroupSizeOutOfRangeIsRefused) {
    for (const char* size : {"0", "abc", "67108865", "", "-1", "12k"}) {
        const CliResult r = run({"-c", std::string("--solid=") + size, "t", "t.varnu"});
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_EQ(r.err, std::string("varnu: bad --solid '") + size +
                             "' (want a group size in bytes from 1 to 67108864)\n");
        EXPECT_FALSE(file_exists(dir.at("t.varnu")));
    }
}

// -t, -d and -r expand the groups: every member comes back as the files of an archive without
// groups do, and a selector decodes only the group that holds its member.
TEST_F(Solid, TestExtractAndRepairExpandGroups) {
    ASSERT_EQ(run({"-c", "-y", "--solid=400", "t", "t.varnu"}).status, 0);
    const CliResult test = run({"-t", "t.varnu"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.err, "");
    EXPECT_EQ(test.out, "  t// (dir)\n  t/a// (dir)\n  t/a/one.txt OK\n  t/a/two.txt OK\n"
                        "  t/b// (dir)\n  t/b/big.bin OK\n  t/b/three.txt OK\n  t/empty OK\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "t.varnu", "out"},
          std::vector<std::string>{"-r", "t.varnu", "rep"}}) {
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        for (const auto& [name, bytes] : contents) {
            const std::string path = dir.at(args[2] + "/" + name);
            EXPECT_EQ(read_file(path), bytes) << args[0] << " " << name;
            struct stat st = {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, modes[name]) << args[0] << " " << name;
            EXPECT_EQ(st.st_mtime, mtimes[name]) << args[0] << " " << name;
        }
        EXPECT_FALSE(file_exists(dir.at(args[2] + "/varnu-groups"))) << args[0];
    }
    const CliResult one = run({"-d", "t.varnu", "sel", "t/b/three.txt"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "  t/b/three.txt OK\n");
    EXPECT_EQ(tree_snapshot(dir.at("sel")).size(), 3u) << "t/, t/b/ and the file";
    const CliResult piped = run({"-d", "t.varnu", "-", "-year", "2001", "t/b/three.txt"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "");
    const CliResult dated = run({"-d", "t.varnu", "-", "-year", "2002"});
    EXPECT_EQ(dated.out, contents["t/a/two.txt"]);
    EXPECT_EQ(dated.err, "  t/a/two.txt OK\n");
}

// Damage in an index entry or a data entry: -t and -d name what is lost, -r mends it by its
// searches like any entry's, on any thread count with the same lines and files.
TEST_F(Solid, DamageInAGroup) {
    // Stored with t = 1: each entry is one codeword, and two flipped bits are beyond the code
    // but within one round of Chase-1.
    ASSERT_EQ(run({"-c", "-y", "-0", "-e", "1", "--solid=400", "t", "t.varnu"}).status, 0);
    const LayoutArchive a = layout("t.varnu");
    ASSERT_EQ(a.error, "");
    const std::vector<uint8_t> clean = read_bytes(dir.at("t.varnu"));
    struct Case {
        const char* name;
        size_t entry; // 2: the index of group 1; 7: the data of group 2
        const char* test_err;
        std::vector<std::string> lost; // by -t and -d
    };
    const Case cases[] = {
        {"index",
         2,
         "varnu: varnu-groups/000001.index: corrupt or unrecoverable data\n"
         "varnu: varnu-groups/000001.data: solid group data without its index\n",
         {"t/a/one.txt", "t/a/two.txt"}},
        // The empty member's bytes are none: it checks out whatever the damage.
        {"data", 7, "varnu: t/b/three.txt: corrupt or unrecoverable data\n", {"t/b/three.txt"}},
    };
    for (const Case& c : cases) {
        const LayoutEntry& e = a.entries[c.entry];
        std::vector<uint8_t> bytes = clean;
        const size_t at = e.offset + ENTRY_HEADER_BYTES + e.path.size();
        bytes[at + 40] ^= 0x04;
        bytes[at + 90] ^= 0x20;
        write_file(dir.at("d.varnu"), bytes);
        CliResult first_test, first_repair;
        for (const char* threads : {"1", "2", "8"}) {
            const std::string where = std::string(c.name) + " " + threads;
            const CliResult test = run({"-t", "--threads", threads, "d.varnu"});
            EXPECT_EQ(test.status, 3) << where;
            // The CRC16 line of the damaged entry first, then the documented lines.
            EXPECT_EQ(test.err.rfind("varnu: entry CRC16 mismatch (stored ", 0), 0u) << where;
            EXPECT_EQ(test.err.substr(test.err.find('\n') + 1), c.test_err) << where;
            const std::string out = std::string(c.name) + "-out" + threads;
            const CliResult extract = run({"-d", "--threads", threads, "d.varnu", out});
            EXPECT_EQ(extract.status, 3) << where;
            for (const auto& [name, content] : contents) {
                const bool lost = std::find(c.lost.begin(), c.lost.end(), name) != c.lost.end();
                EXPECT_EQ(file_exists(dir.at(out + "/" + name)), !lost) << where << " " << name;
            }
            const std::string rep = std::string(c.name) + "-rep" + threads;
            const CliResult repair = run({"-r", "--threads", threads, "d.varnu", rep});
            EXPECT_EQ(repair.status, 0) << where << repair.err;
            for (const auto& [name, content] : contents)
                EXPECT_EQ(read_file(dir.at(rep + "/" + name)), content) << where << " " << name;
            if (first_test.status < 0) {
                first_test = test;
                first_repair = repair;
                continue;
            }
            EXPECT_EQ(test.out + test.err, first_test.out + first_test.err) << where;
            EXPECT_EQ(mask_numbers(repair.out), mask_numbers(first_repair.out)) << where;
        }
        EXPECT_NE(first_repair.out.find("5 recovered"), std::string::npos) << first_repair.out;
    }
}

// A data entry damaged beyond every search still gives the members whose bytes decoded, with
// or without --partial (each is a whole file that checks out by its own SHA-256); the others
// fail.
TEST_F(Solid, DamagedGroupGivesTheMembersThatDecoded) {
    // Three files of 300 KiB stored with t = 1 make a data entry of two codewords of the
    // largest code (about 512 KiB of data each); a run of zeros in the second one, in the bytes
    // of the third member, spares the first two (the second one's bytes in the lost codeword
    // are as they were written, which its SHA-256 shows).
    for (const char* name : {"c/x1", "c/x2", "c/x3"})
        put(name,
            std::string(reinterpret_cast<const char*>(random_bytes(300 << 10, 7).data()),
                        300 << 10),
            0644, 1041379200);
    LayoutEntry data;
    ASSERT_NO_FATAL_FAILURE(
        make_one_group({"-0", "-e", "1", "--solid=2000000", "c"}, "c.varnu", data));
    std::vector<uint8_t> bytes = read_bytes(dir.at("c.varnu"));
    const size_t at = data.offset + ENTRY_HEADER_BYTES + data.path.size() + 700000;
    std::fill(bytes.begin() + at, bytes.begin() + at + 2000, 0);
    write_file(dir.at("c.varnu"), bytes);
    for (const char* threads : {"1", "8"}) {
        for (const bool partial : {true, false}) {
            const std::string out = std::string(partial ? "partial" : "whole") + threads;
            std::vector<std::string> args = {"-r", "--level", "0", "--threads", threads};
            if (partial) args.push_back("--partial");
            args.insert(args.end(), {"c.varnu", out});
            const CliResult r = run(args);
            EXPECT_EQ(r.status, 3) << threads;
            EXPECT_TRUE(read_file(dir.at(out + "/c/x1")) == contents["c/x1"]) << threads;
            EXPECT_TRUE(read_file(dir.at(out + "/c/x2")) == contents["c/x2"]) << threads;
            EXPECT_FALSE(file_exists(dir.at(out + "/c/x3"))) << threads;
            EXPECT_EQ(
                mask_numbers(r.out, {"cands ", "crc-rejects ", "sha-rejects "}),
                "c/x1: RECOVERED from what decoded of varnu-groups/000001.data\n"
                "c/x2: RECOVERED from what decoded of varnu-groups/000001.data\n"
                "c/x3: FAILED (stage crc) after {T}, cands {N} crc-rejects {N} sha-rejects {N}\n"
                "deep repair: 2 recovered (L0 0, L1 0, L2 0, L3 0), 1 failed, 1 directories, "
                "{T} total\n");
        }
    }
    // -t and -d give the same members, and name the one lost.
    for (const char* threads : {"1", "8"}) {
        const CliResult test = run({"-t", "--threads", threads, "c.varnu"});
        EXPECT_EQ(test.status, 3) << threads;
        // The lost codeword decodes to another one (t = 1 takes almost any word): the bits
        // it "corrected" are told.
        EXPECT_EQ(test.out, "  c// (dir)\n  c/x1 OK (BCH corrected bit errors)\n"
                            "  c/x2 OK (BCH corrected bit errors)\n")
            << threads;
        EXPECT_EQ(test.err.substr(test.err.find('\n') + 1),
                  "varnu: c/x3: corrupt or unrecoverable data\n")
            << threads;
        const std::string out = std::string("d") + threads;
        EXPECT_EQ(run({"-d", "--threads", threads, "c.varnu", out}).status, 3) << threads;
        EXPECT_TRUE(read_file(dir.at(out + "/c/x1")) == contents["c/x1"]) << threads;
        EXPECT_TRUE(read_file(dir.at(out + "/c/x2")) == contents["c/x2"]) << threads;
        EXPECT_FALSE(file_exists(dir.at(out + "/c/x3"))) << threads;
    }
}

// Three members of 3,000 bytes in one group under a pinned code of small codewords (t = 1,
// about 510 data bytes each), so that damage meets a few codewords of one member's bytes.
class SolidCodewords : public Solid {
  protected:
    // Archives c/ at level (compressible text, so that -6 makes one lzip member of it).
    void make(const char* level) {
        for (int i = 1; i <= 3; ++i) {
            std::string text;
            const std::vector<uint8_t> noise = random_bytes(3000, static_cast<uint64_t>(i));
            for (uint8_t b : noise) text += "0123456789abcdef"[b & 15];
            put("c/x" + std::to_string(i), text, 0644, 1041379200);
        }
        ASSERT_NO_FATAL_FAILURE(
            make_one_group({level, "poly=17", "--solid", "c"}, "c.varnu", data));
        const BchPoly* code = bch_find_by_id(17);
        ASSERT_NE(code, nullptr);
        k = bch_data_bytes(*code);
        np = bch_parity_bytes(*code);
        ASSERT_GT(data.blob_size, 4 * k) << "several codewords";
    }
    // Flips bit `bit` of blob byte `at` (in its codeword's data bytes) in c.varnu.
    void flip(std::vector<uint8_t>& bytes, uint64_t at, int bit) const {
        const uint64_t stored = at / k * (k + np) + at % k;
        bytes[data.offset + ENTRY_HEADER_BYTES + data.path.size() + stored] ^=
            static_cast<uint8_t>(1u << bit);
    }
    // Zeros every stored byte of the codewords holding blob bytes [from, to).
    void zero(std::vector<uint8_t>& bytes, uint64_t from, uint64_t to) const {
        const size_t base = data.offset + ENTRY_HEADER_BYTES + data.path.size();
        const uint64_t end = std::min<uint64_t>(((to - 1) / k + 1) * (k + np), data.stored_size);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(base + from / k * (k + np)),
                  bytes.begin() + static_cast<std::ptrdiff_t>(base + end), 0);
    }
    LayoutEntry data;
    uint64_t k = 0, np = 0;
};

// -r --entry names a member: its group is repaired and that member alone written, at the level
// its own bytes needed; a member the damage did not reach comes back at L0 whatever the data
// entry needed, in -r of the whole archive too.
TEST_F(SolidCodewords, RepairOfAMemberAndTheLevelOfEach) {
    ASSERT_NO_FATAL_FAILURE(make("-0"));
    std::vector<uint8_t> bytes = read_bytes(dir.at("c.varnu"));
    // Two flipped bits in one codeword of c/x3 (content bytes 6000..8999): beyond t = 1,
    // within Chase-1.
    flip(bytes, 7000, 2);
    flip(bytes, 7003, 5);
    write_file(dir.at("d.varnu"), bytes);
    struct Case {
        const char* archive;
        std::vector<std::string> entry; // --entry and its path, or nothing
        std::vector<std::string> written;
        std::string out; // numbers masked
    };
    const std::string l0 = "RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands {N} "
                           "crc-rejects {N} sha-rejects {N} bch-corrected {N}\n";
    const std::string l1 = "RECOVERED at L1 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands {N} "
                           "crc-rejects {N} sha-rejects {N} bch-corrected {N}\n";
    const Case cases[] = {
        {"c.varnu",
         {"--entry", "c/x2"},
         {"c/", "c/x2"},
         "c/x2: " + l0 +
             "deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 0 failed, 0 "
             "directories, {T} total\n"},
        {"c.varnu",
         {"--entry", "c/none"},
         {},
         "deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 0 failed, 0 directories, {T} "
         "total\n"},
        {"d.varnu",
         {"--entry", "c/x3"},
         {"c/", "c/x3"},
         "c/x3: " + l1 +
             "deep repair: 1 recovered (L0 0, L1 1, L2 0, L3 0), 0 failed, 0 "
             "directories, {T} total\n"},
        {"d.varnu",
         {"--entry", "c/x1"},
         {"c/", "c/x1"},
         "c/x1: " + l0 +
             "deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 0 failed, 0 "
             "directories, {T} total\n"},
        {"d.varnu",
         {},
         {"c/", "c/x1", "c/x2", "c/x3"},
         "c/x1: " + l0 + "c/x2: " + l0 + "c/x3: " + l1 +
             "deep repair: 3 recovered (L0 2, L1 1, L2 0, L3 0), 0 failed, 1 directories, {T} "
             "total\n"},
    };
    for (const Case& c : cases) {
        const std::string name = c.archive + (c.entry.empty() ? "" : " " + c.entry[1]);
        std::string first;
        for (const char* threads : {"1", "2", "8"}) {
            const std::string out = "rep" + std::to_string(&c - cases) + threads;
            std::vector<std::string> args = {"-r", "--threads", threads};
            args.insert(args.end(), c.entry.begin(), c.entry.end());
            args.insert(args.end(), {c.archive, out});
            const CliResult r = run(args);
            EXPECT_EQ(r.status, 0) << name << " " << threads << r.err;
            EXPECT_EQ(r.err, "") << name;
            EXPECT_EQ(
                mask_numbers(r.out, {"cands ", "crc-rejects ", "sha-rejects ", "bch-corrected "}),
                c.out)
                << name << " " << threads;
            // The figures the masks hide are the same on any thread count.
            if (first.empty()) first = r.out;
            EXPECT_EQ(mask_numbers(r.out), mask_numbers(first)) << name << " " << threads;
            EXPECT_EQ(tree_snapshot(dir.at(out)).size(), c.written.size()) << name;
            for (const std::string& path : c.written) {
                if (path.back() == '/') continue;
                EXPECT_TRUE(read_file(dir.at(out + "/" + path)) == contents[path]) << name;
            }
        }
    }
}

// -t and -d of one member decode the group's codewords only up to that member's end: damage
// after it leaves it whole and the run clean; damage before or in it costs it; the whole group
// gives every member whose bytes decoded (a compressed one those before the damage).
TEST_F(SolidCodewords, ReadingAMemberStopsAtItsEnd) {
    for (const char* level : {"-0", "-6"}) {
        ASSERT_NO_FATAL_FAILURE(make(level));
        std::vector<uint8_t> bytes = read_bytes(dir.at("c.varnu"));
        // Codewords beyond every search in the last quarter of the blob: the bytes of c/x3.
        const uint64_t from = data.blob_size * 3 / 4;
        zero(bytes, from, from + 2 * k);
        write_file(dir.at("d.varnu"), bytes);
        struct Case {
            std::vector<std::string> selectors;
            std::string out;
            std::string err; // after the CRC16 line, when the data entry was decoded whole
            int status;
        };
        const Case cases[] = {
            {{"c/x1"}, "  c/x1 OK\n", "", 0},
            {{"c/x1", "c/x2"}, "  c/x1 OK\n  c/x2 OK\n", "", 0},
            {{"c/x3"}, "", "varnu: c/x3: corrupt or unrecoverable data\n", 3},
            {{},
             "  c// (dir)\n  c/x1 OK\n  c/x2 OK\n",
             "varnu: c/x3: corrupt or unrecoverable data\n",
             3},
        };
        for (const Case& c : cases) {
            const std::string name =
                std::string(level) + " " + (c.selectors.empty() ? "all" : c.selectors.back());
            std::string first;
            for (const char* threads : {"1", "2", "8"}) {
                std::vector<std::string> args = {"-t", "--threads", threads, "d.varnu"};
                args.insert(args.end(), c.selectors.begin(), c.selectors.end());
                const CliResult test = run(args);
                EXPECT_EQ(test.status, c.status) << name << " " << threads;
                EXPECT_EQ(test.out, c.out) << name << " " << threads;
                const std::string err = test.err.rfind("varnu: entry CRC16 mismatch", 0) == 0
                                            ? test.err.substr(test.err.find('\n') + 1)
                                            : test.err;
                EXPECT_EQ(err, c.err) << name << " " << threads;
                if (first.empty()) first = test.out + test.err;
                EXPECT_EQ(test.out + test.err, first) << name << " " << threads;
                const std::string out = std::string("out") + level + threads;
                std::vector<std::string> extract = {"-d",    "-y",      "--threads",
                                                    threads, "d.varnu", out};
                extract.insert(extract.end(), c.selectors.begin(), c.selectors.end());
                EXPECT_EQ(run(extract).status, c.status) << name << " " << threads;
                for (const char* member : {"c/x1", "c/x2"}) {
                    const bool asked = c.selectors.empty() ||
                                       std::find(c.selectors.begin(), c.selectors.end(), member) !=
                                           c.selectors.end();
                    if (!asked) continue;
                    EXPECT_TRUE(read_file(dir.at(out + "/" + member)) == contents[member])
                        << name << " " << member;
                }
                EXPECT_FALSE(file_exists(dir.at(out + "/c/x3"))) << name;
            }
        }
    }
}

// A data entry that does not decode whole (here its blob CRC16, in a header whose own CRC-32
// was written anew) although every member in it checks out: each member comes back, and the
// data entry is named, so that -t of the whole archive never reads as clean; a member alone
// is taken from its own bytes.
TEST_F(Solid, DataThatFailsWholeIsNamedWhenEveryMemberCheckedOut) {
    for (const char* level : {"-0", "-6"}) {
        ASSERT_EQ(run({"-c", "-y", level, "-e", "0", "--solid=400", "t", "t.varnu"}).status, 0);
        const LayoutArchive a = layout("t.varnu");
        ASSERT_EQ(a.error, "");
        const LayoutEntry& data = a.entries[3];
        ASSERT_EQ(data.flags, FLAG_GROUP_DATA);
        std::vector<uint8_t> bytes = read_bytes(dir.at("t.varnu"));
        bytes[data.offset + AT_BLOB_CRC16] ^= 0x01;
        const uint32_t crc = layout_crc32(bytes.data() + data.offset, AT_HEADER_CRC32);
        for (int i = 0; i < 4; ++i)
            bytes[data.offset + AT_HEADER_CRC32 + i] = static_cast<uint8_t>(crc >> (8 * i));
        write_file(dir.at("d.varnu"), bytes);
        ASSERT_EQ(layout("d.varnu").error, "");
        const CliResult test = run({"-t", "d.varnu"});
        EXPECT_EQ(test.status, 3) << level;
        EXPECT_NE(test.out.find("  t/a/one.txt OK\n  t/a/two.txt OK\n"), std::string::npos)
            << level << test.out;
        EXPECT_EQ(test.err.substr(test.err.find('\n') + 1),
                  "varnu: varnu-groups/000001.data: corrupt or unrecoverable data\n")
            << level;
        const CliResult one = run({"-t", "d.varnu", "t/a/one.txt"});
        EXPECT_EQ(one.status, 0) << level << one.err;
        EXPECT_EQ(one.out, "  t/a/one.txt OK\n") << level;
        EXPECT_EQ(one.err, "") << level;
        const std::string out = std::string("out") + level;
        EXPECT_EQ(run({"-d", "d.varnu", out}).status, 3) << level;
        EXPECT_EQ(read_file(dir.at(out + "/t/a/two.txt")), contents["t/a/two.txt"]) << level;
    }
}

// A group larger than the level's slice is several lzip members: damage in one of them costs
// -r only the members whose bytes lie in it, and -d those from it on.
TEST_F(Solid, DamageInOneSliceOfAGroupCostsOnlyItsMembers) {
    // Twelve files of 512 KiB of hex digits at -1 (a slice holds 2 MiB of content: four files),
    // so that the data entry is three lzip members of about 1 MiB, in codewords of 512 KiB.
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        std::string text;
        for (uint8_t b : random_bytes(512 << 10, static_cast<uint64_t>(100 + i)))
            text += "0123456789abcdef"[b & 15];
        names.push_back("s/f" + std::to_string(10 + i));
        put(names.back(), text, 0644, 1041379200);
    }
    LayoutEntry data;
    ASSERT_NO_FATAL_FAILURE(make_one_group({"-1", "--solid=67108864", "s"}, "s.varnu", data));
    // 4 KiB of zeros in the middle of the stored bytes: in the second lzip member.
    std::vector<uint8_t> bytes = read_bytes(dir.at("s.varnu"));
    const size_t at = data.offset + ENTRY_HEADER_BYTES + data.path.size() + data.stored_size / 2;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096), 0);
    write_file(dir.at("d.varnu"), bytes);
    std::string first;
    for (const char* threads : {"1", "8"}) {
        const std::string rep = std::string("rep") + threads;
        const CliResult r = run({"-r", "--level", "0", "--threads", threads, "d.varnu", rep});
        EXPECT_EQ(r.status, 3) << threads;
        for (int i = 0; i < 12; ++i) {
            const std::string& name = names[static_cast<size_t>(i)];
            // The first slice and the last come back; the one hit loses its middle at least.
            if (i < 4 || i >= 8) {
                EXPECT_TRUE(read_file(dir.at(rep + "/" + name)) == contents[name])
                    << threads << " " << name;
                EXPECT_NE(r.out.find(name + ": RECOVERED from what decoded of"), std::string::npos)
                    << name;
            }
            if (i == 5 || i == 6) {
                EXPECT_FALSE(file_exists(dir.at(rep + "/" + name))) << threads << " " << name;
            }
        }
        if (first.empty()) first = r.out;
        EXPECT_EQ(mask_numbers(r.out), mask_numbers(first)) << threads;
        const std::string out = std::string("out") + threads;
        EXPECT_EQ(run({"-d", "--threads", threads, "d.varnu", out}).status, 3) << threads;
        for (int i = 0; i < 12; ++i) {
            const std::string& name = names[static_cast<size_t>(i)];
            if (i < 4) {
                EXPECT_TRUE(read_file(dir.at(out + "/" + name)) == contents[name]) << name;
            } else if (i >= 5) {
                EXPECT_FALSE(file_exists(dir.at(out + "/" + name))) << name;
            }
        }
    }
}

// -a into archives with and without groups: new groups take the numbers after the last one; a
// member whose stored path an input takes leaves its group, which is written anew with the
// others (or dropped with its last member), so that every path stands once.
TEST_F(Solid, AppendAddsGroupsAndReplacesMembers) {
    for (const char* name : {"f1", "f2", "f3"}) put(name, std::string("content ") + name, 0644, 0);
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "-o", "x.varnu", "f1", "f2", "f3"}).status, 0);
    // Into an archive without groups, --solid writes group 1.
    put("g1", "one", 0644, 0);
    CliResult r = run({"-a", "-e", "0", "--solid", "x.varnu", "g1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(groups_of(layout("x.varnu")), std::vector<std::string>{"g1"});
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid", "-o", "x.varnu", "f1", "f2", "f3"}).status, 0);
    // The next group takes number 2.
    r = run({"-a", "-e", "0", "--solid", "x.varnu", "g1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(" -> ")),
              "  g1  3 B (group 2)\n  [group 2: 1 files]  3 B");
    EXPECT_NE(r.out.find("\nvarnu: added 1 entries to x.varnu (4 entries total)\n"),
              std::string::npos);
    LayoutArchive a = layout("x.varnu");
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.entries[2].path, "varnu-groups/000002.index");
    // A member replaced: its group keeps the other two.
    put("f2", "changed", 0644, 0);
    r = run({"-a", "-e", "0", "x.varnu", "f2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  f2  7 B -> 7 B (100.0%)\n"
                     "varnu: added 1 entries to x.varnu (5 entries total, 1 replaced)\n");
    a = layout("x.varnu");
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.entry_count, a.entries.size());
    EXPECT_EQ(groups_of(a), (std::vector<std::string>{"f1 f3", "g1"}));
    EXPECT_EQ(a.entries[0].path, "varnu-groups/000001.index");
    const CliResult test = run({"-t", "x.varnu"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.out, "  f1 OK\n  f3 OK\n  g1 OK\n  f2 OK\n");
    // Every member of group 1 replaced: the group is gone, its two entries with it.
    put("f1", "x", 0644, 0);
    put("f3", "y", 0644, 0);
    r = run({"-a", "-e", "0", "x.varnu", "f1", "f3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(5 entries total, 2 replaced)"), std::string::npos) << r.out;
    a = layout("x.varnu");
    EXPECT_EQ(groups_of(a), std::vector<std::string>{"g1"});
    EXPECT_EQ(a.entry_count, 5u);
    EXPECT_EQ(a.entries.size(), 5u);
    ASSERT_EQ(run({"-d", "x.varnu", "out"}).status, 0);
    for (const char* name : {"f1", "f2", "f3", "g1"})
        EXPECT_EQ(read_file(dir.at(std::string("out/") + name)), contents[name]) << name;
}

// An input stored at a group entry's own path is a file of its own: it never takes the place of
// the group's index (whose members would be lost with it), and a later append replaces it, not
// the group.
TEST_F(Solid, AppendOfAFileAtAGroupEntrysPathKeepsTheGroup) {
    for (const char* name : {"f1", "f2"}) put(name, std::string("content ") + name, 0644, 0);
    ASSERT_EQ(run({"-c", "-y", "-e", "0", "--solid", "-o", "x.varnu", "f1", "f2"}).status, 0);
    ASSERT_EQ(layout("x.varnu").entries[0].path, "varnu-groups/000001.index");
    for (const char* text : {"not an index", "still not one"}) {
        put("varnu-groups/000001.index", text, 0644, 0);
        const CliResult r = run({"-a", "-e", "0", "x.varnu", "varnu-groups"});
        ASSERT_EQ(r.status, 0) << r.err;
        const LayoutArchive a = layout("x.varnu");
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.entries.size(), 4u);
        EXPECT_EQ(groups_of(a), std::vector<std::string>{"f1 f2"});
        const CliResult test = run({"-t", "x.varnu"});
        EXPECT_EQ(test.status, 0) << test.err;
        EXPECT_EQ(test.out, "  f1 OK\n  f2 OK\n  varnu-groups// (dir)\n"
                            "  varnu-groups/000001.index OK\n");
        std::filesystem::remove_all(dir.at("out"));
        ASSERT_EQ(run({"-d", "x.varnu", "out"}).status, 0);
        for (const char* name : {"f1", "f2", "varnu-groups/000001.index"})
            EXPECT_EQ(read_file(dir.at(std::string("out/") + name)), contents[name]) << name;
    }
}

} // namespace
} // namespace varnu::test
