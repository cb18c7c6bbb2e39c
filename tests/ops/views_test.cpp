// The -l, -i and -tr views: exact headings, lines and summaries, the tree drawing, archives
// that end early, and paths deep enough to break any per-component recursion.
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "entry_fixture.h"
#include "ops/views.h"
#include "support/bad_headers.h"

namespace varnu {
namespace {

using test::CliResult;
using test::FixtureEntry;
using test::run_in_child;

// Both headings are spelled out in full because the tests compare whole outputs, so a column that
// moves by one space fails. A heading appears even when the archive is empty, but not when the
// archive header is refused.
const char* const LIST_HEADING = "path                                         original       "
                                 "stored  lvl ecc       crc16\n";
const char* const INSPECT_HEADING =
    "path                                     type       perm symbolic    mtime (UTC)         "
    "     original       stored  lvl ecc       crc16\n";

// googletest builds a new fixture object for each test, so each has its own dir_ and short names
// such as "t.varnu" cannot clash between tests.
class Views : public ::testing::Test {
  protected:
    // Returns the full path, which run_tree prints back as its first line.
    // TreeMergesFilesAndDirectories reuses one name and relies on the second write replacing the
    // first.
    std::string archive(const std::vector<FixtureEntry>& entries, const std::string& name) {
        std::string path = dir_.at(name);
        test::write_file(path, test::archive_image(entries));
        return path;
    }
    test::ScratchDir dir_;
};

// The selectors are taken by value, so the pointer array lives until run_list returns. With none
// given the count is 0 and data() may be null.
int list(const std::string& path, std::vector<const char*> selectors = {},
         const DateFilter* filter = nullptr) {
    return run_list(path.c_str(), selectors.data(), static_cast<int>(selectors.size()), filter);
}

// Two rules show here beyond the drawing: siblings are sorted (a.jpg comes before b.jpg although
// it was stored after it), and photos/ is drawn and counted although only its files have entries.
// Sizes are the original ones, so b.jpg shows 10 B and not its stored 3.
TEST_F(Views, TreeExampleByteForByte) {
    std::string path = archive({test::dir_entry("docs/"), test::header_entry("docs/a.txt", 1536),
                                test::header_entry("photos/b.jpg", 10, 3),
                                test::header_entry("photos/a.jpg", 2097152)},
                               "backup.varnu");
    // The path is printed as given.
    CliResult r = run_in_child([&] { return run_tree(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, path + "\n"
                            "├── docs/\n"
                            "│   └── a.txt (1.5 KiB)\n"
                            "└── photos/\n"
                            "    ├── a.jpg (2.0 MiB)\n"
                            "    └── b.jpg (10 B)\n"
                            "\n"
                            "2 directories, 3 files\n");
}

TEST_F(Views, TreeMergesFilesAndDirectories) {
    struct Case {
        std::vector<FixtureEntry> entries;
        std::string tree;
    };
    // In order: a file that gains a child becomes a directory and loses its size; a directory
    // stays one when a file of the same name follows; missing parents are made; names sort by byte
    // value (B, Z, a) and a repeated file keeps its first size, 1 and not 9; an empty component,
    // as in "p//q", is dropped.
    const Case cases[] = {
        {{test::header_entry("a", 5), test::header_entry("a/b", 7)},
         "└── a/\n    └── b (7 B)\n\n1 directories, 1 files\n"},
        {{test::dir_entry("a/"), test::header_entry("a", 5)}, "└── a/\n\n1 directories, 0 files\n"},
        {{test::header_entry("x/y/z.txt", 1)},
         "└── x/\n    └── y/\n        └── z.txt (1 B)\n\n2 directories, 1 files\n"},
        {{test::header_entry("a", 1), test::header_entry("B", 2), test::dir_entry("Z/"),
          test::header_entry("a", 9)},
         "├── B (2 B)\n├── Z/\n└── a (1 B)\n\n1 directories, 2 files\n"},
        {{test::header_entry("p//q", 4)}, "└── p/\n    └── q (4 B)\n\n1 directories, 1 files\n"},
    };
    for (const Case& c : cases) {
        std::string path = archive(c.entries, "t.varnu");
        CliResult r = run_in_child([&] { return run_tree(path.c_str(), nullptr, 0, nullptr); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, path + "\n" + c.tree) << c.entries[0].info.path;
    }
    // A file entry whose path ends in "/" is a corrupt header, not a directory.
    std::string path = archive({test::header_entry("p//q/", 4)}, "t.varnu");
    CliResult r = run_in_child([&] { return run_tree(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 3);
}

TEST_F(Views, ListAndInspectLines) {
    FixtureEntry file = test::header_entry("docs/a.txt", 1536, 700);
    file.info.level = 6;
    file.info.blob_crc16 = 0x1a2b;
    file.info.mode = 0644;
    file.info.mtime = 1709294400; // 2024-03-01 12:00:00 UTC
    // Copied only after level, CRC, mode and mtime are set, so b.bin shares them except where the
    // lines below override.
    FixtureEntry bch = file;
    bch.info.path = "b.bin";
    bch.info.flags = ENTRY_FLAG_BCH;
    // 58 is 0x3a, which the views print as four hex digits: "BCH 003a".
    bch.info.bch_id_low = 58;
    // The leading 4 is the setuid bit, which turns the owner's x into s in the symbolic column.
    bch.info.mode = 04755;
    FixtureEntry dir = test::dir_entry("docs/", 0755, 0);
    std::string path = archive({dir, file, bch}, "l.varnu");

    CliResult r = run_in_child([&] { return list(path); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Rows keep the order of the archive, unlike the sorted tree: b.bin stays last. 1536 bytes
    // become 1.5 KiB, while 700 is below 1024 and stays in bytes.
    EXPECT_EQ(r.out, std::string(LIST_HEADING) +
                         "docs/                                             0 B          0 B  6   "
                         "-         ffff\n"
                         "docs/a.txt                                    1.5 KiB        700 B  6   "
                         "-         1a2b\n"
                         "b.bin                                         1.5 KiB        700 B  6   "
                         "BCH 003a  1a2b\n"
                         "3 entries\n");

    r = run_in_child([&] { return run_inspect(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 0);
    // Unlike the list, the summary splits the count by type, and the plural is fixed: "1
    // directories".
    EXPECT_EQ(r.out,
              std::string(INSPECT_HEADING) +
                  "docs/                                    directory  0755 drwxr-xr-x  1970-01-01 "
                  "00:00:00 UTC          0 B          0 B    6 -        ffff\n"
                  "docs/a.txt                               file       0644 -rw-r--r--  2024-03-01 "
                  "12:00:00 UTC      1.5 KiB        700 B    6 -        1a2b\n"
                  "b.bin                                    file       4755 -rwsr-xr-x  2024-03-01 "
                  "12:00:00 UTC      1.5 KiB        700 B    6 BCH 003a 1a2b\n"
                  "3 entries (1 directories, 2 files)\n");
}

TEST(ViewsFormat, Permissions) {
    struct Case {
        int is_dir;
        uint32_t mode;
        const char* text;
    };
    // is_dir decides only the first character. Each special bit takes over one x position: 04000
    // the owner's, 02000 the group's, 01000 the others'. The letter is lower case if the x bit is
    // set too and upper case if not: 02644 has no group x and gives "r-S", while 02755 has it and
    // gives "r-s".
    const Case cases[] = {
        {1, 0755, "drwxr-xr-x"},  {0, 04755, "-rwsr-xr-x"}, {1, 01777, "drwxrwxrwt"},
        {0, 02644, "-rw-r-Sr--"}, {0, 04644, "-rwSr--r--"}, {0, 02755, "-rwxr-sr-x"},
        {1, 01776, "drwxrwxrwT"}, {0, 0, "----------"},     {0, 07777, "-rwsrwsrwt"},
    };
    for (const Case& c : cases) {
        // Ten characters and the terminating NUL.
        char out[11];
        format_permissions(c.is_dir, c.mode, out);
        EXPECT_STREQ(out, c.text) << std::oct << c.mode;
    }
}

TEST(ViewsFormat, Mtime) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // The INT64 extremes lie about 292 billion years from 1970, a year that does not fit an int,
    // so "-" is expected in place of a date.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {1709294400, "2024-03-01 12:00:00 UTC"},
        {32535215999, "3000-12-31 23:59:59 UTC"},
        {INT64_MAX, "-"},
        {INT64_MIN, "-"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The returned pointer is compared, not the buffer, so the test does not depend on where
        // the "-" text is kept.
        EXPECT_STREQ(format_mtime(c.seconds, buffer, sizeof buffer), c.text) << c.seconds;
    }
}

TEST_F(Views, EmptyArchiveInAllViews) {
    std::string path = archive({}, "empty.varnu");
    CliResult r = run_in_child([&] { return list(path); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(LIST_HEADING) + "0 entries\n");
    r = run_in_child([&] { return run_inspect(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(INSPECT_HEADING) + "0 entries (0 directories, 0 files)\n");
    r = run_in_child([&] { return run_tree(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 0);
    // The blank line before the summary stays even with nothing drawn, and the root is not counted
    // as a directory.
    EXPECT_EQ(r.out, path + "\n\n0 directories, 0 files\n");
}

TEST_F(Views, NoMatchLines) {
    std::string path = archive({test::header_entry("photos/a.jpg", 1)}, "n.varnu");
    DateFilter year;
    year.year = 2024; // the entry's mtime is 0
    struct Case {
        std::vector<const char*> selectors;
        const DateFilter* filter;
        const char* line;
    };
    // The wording follows what was given, not what excluded the entry: in the third case "photos"
    // does match and only the year rules the entry out, yet the line names both.
    const Case cases[] = {
        {{"photos2"}, nullptr, "no entries match the given selector(s)\n"},
        {{"photos2"}, &year, "no entries match the given selector(s) and date filter(s)\n"},
        {{"photos"}, &year, "no entries match the given selector(s) and date filter(s)\n"},
        {{}, &year, "no entries match the given date filter(s)\n"},
    };
    for (const Case& c : cases) {
        CliResult r = run_in_child([&] { return list(path, c.selectors, c.filter); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(LIST_HEADING) + c.line);
        r = run_in_child([&] {
            return run_tree(path.c_str(), c.selectors.data(), static_cast<int>(c.selectors.size()),
                            c.filter);
        });
        // The tree prints this line alone, without the archive path, whereas the list keeps its
        // heading above it.
        EXPECT_EQ(r.out, c.line);
    }
}

// A walk that stops at damage says so (with the hint where a whole header still fits after
// that place), then gives the summary of what the headers before it showed.
TEST_F(Views, DamageIsReportedBeforeTheSummary) {
    // Each entry has 4 stored bytes, which is what the cut below relies on.
    std::vector<FixtureEntry> entries = {test::header_entry("a", 1, 4),
                                         test::header_entry("b", 1, 4)};
    std::vector<uint8_t> image = test::archive_image(entries);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string hint; // the line after the stop, when a whole header's room is left
        const char* list_summary;
        const char* tree;
    };
    // b's header stays whole, so b is still shown and counted although the walk then fails. No
    // room for another header is left, hence no hint.
    std::vector<uint8_t> cut(image.begin(), image.end() - 4); // inside b's stored bytes
    std::vector<uint8_t> flipped = image;
    // The offset is where b's stored bytes begin, so going back 41 bytes lands in the header
    // before them. The walk stops at b, and only a is shown.
    flipped[test::stored_offset(entries, 1) - 1 - 40] ^= 0x10; // inside b's header
    const std::string hint = "varnu: varnu -r can recover the entries after it\n";
    const Case cases[] = {
        {"cut.varnu", cut, "", "2 entries\n",
         "\u251c\u2500\u2500 a (1 B)\n\u2514\u2500\u2500 b (1 B)\n\n0 directories, 2 files\n"},
        {"flipped.varnu", flipped, hint, "1 entries\n",
         "\u2514\u2500\u2500 a (1 B)\n\n0 directories, 1 files\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.at(c.name);
        test::write_file(path, c.bytes);
        CliResult r = run_in_child([&] { return list(path); });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "varnu: truncated or corrupt entry header\n" + c.hint);
        // The newline in the pattern ties the match to the start of a row below the heading.
        EXPECT_NE(r.out.find("\na "), std::string::npos);
        // The sizes are unsigned: with a shorter output the subtraction below would wrap and
        // substr would throw.
        ASSERT_GE(r.out.size(), std::strlen(c.list_summary));
        EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(c.list_summary)), c.list_summary);
        r = run_in_child([&] { return run_tree(path.c_str(), nullptr, 0, nullptr); });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "varnu: truncated or corrupt entry header\n" + c.hint);
        EXPECT_EQ(r.out, path + "\n" + c.tree);
        r = run_in_child([&] { return run_inspect(path.c_str(), nullptr, 0, nullptr); });
        EXPECT_EQ(r.status, 3);
        // An empty hint marks the cut archive, the one where b's header survived.
        const std::string counts = c.hint.empty() ? "2 entries (0 directories, 2 files)\n"
                                                  : "1 entries (0 directories, 1 files)\n";
        EXPECT_EQ(r.out.substr(r.out.size() - counts.size()), counts);
    }
}

// One byte after the last entry leaves the status at 0 and stderr empty, unlike an archive that
// ends too early, which gives 3.
TEST_F(Views, TrailingBytesAreNotNoticed) {
    std::vector<uint8_t> image = test::archive_image({test::header_entry("a", 1, 2)});
    image.push_back(0x55);
    std::string path = dir_.at("tail.varnu");
    test::write_file(path, image);
    CliResult r = run_in_child([&] { return run_inspect(path.c_str(), nullptr, 0, nullptr); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(INSPECT_HEADING) +
                         "a                                        file       0644 -rw-r--r--  "
                         "1970-01-01 00:00:00 UTC          1 B          2 B    0 -        0000\n"
                         "1 entries (0 directories, 1 files)\n");
}

TEST_F(Views, BadArchiveHeaders) {
    const std::vector<uint8_t> sound = test::archive_image({test::header_entry("a", 1, 2)});
    std::string path = dir_.at("bad.varnu");
    for (const test::BadArchiveHeader& c : test::bad_archive_headers()) {
        SCOPED_TRACE(c.name);
        test::write_file(path, test::with_bad_header(c, sound));
        // 0 is the list, 1 inspect and 2 the tree. Empty output is expected from each, so the
        // archive header has to be checked before a heading or path is printed.
        for (int view = 0; view < 3; ++view) {
            CliResult r = run_in_child([&] {
                return view == 0   ? list(path)
                       : view == 1 ? run_inspect(path.c_str(), nullptr, 0, nullptr)
                                   : run_tree(path.c_str(), nullptr, 0, nullptr);
            });
            EXPECT_EQ(r.status, 3) << view;
            EXPECT_EQ(r.out, "") << view;
            EXPECT_EQ(r.err, "varnu: " + path + c.tail) << view;
        }
    }
    CliResult r = run_in_child([&] { return list(dir_.at("missing.varnu")); });
    // An archive that cannot be opened gives 2, apart from the 3 used for damaged ones.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "varnu: cannot open " + dir_.at("missing.varnu") + ": No such file or directory\n");
}

// The deepest path a header can hold: 32767 components of one letter.
std::string deepest_path() {
    std::string path = "a";
    // The first component is already there, so 32766 rounds of two bytes give 1 + 65532 = 65533
    // bytes.
    for (int i = 1; i < 32767; ++i) path += "/a";
    return path;
}

TEST_F(Views, DeepestPathInTree) {
    std::string deep = deepest_path();
    ASSERT_EQ(deep.size(), 65533u);
    std::string path =
        archive({test::header_entry(deep, 3), test::header_entry("b", 1)}, "d.varnu");
    const std::string drawing = dir_.at("drawing.txt");
    CliResult r = run_in_child([&] {
        // The drawing is about 130 MiB: it goes to a file, whose end is compared.
        int fd = open(drawing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the child's stdout is redirected, so r.out does not have to hold the drawing. 99
        // marks a failed setup, as the test expects 0 from run_tree.
        if (fd < 0 || dup2(fd, 1) < 0) return 99;
        return run_tree(path.c_str(), nullptr, 0, nullptr);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::FILE* f = std::fopen(drawing.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(0, std::fseek(f, 0, SEEK_END));
    // Over 32767 deep lines, 130 MiB is about 4 KiB each. With at least four more bytes of indent
    // per level and no limit, the drawing would pass 2 GB.
    EXPECT_GT(std::ftell(f), 100L * 1024 * 1024) << "every level is drawn";
    ASSERT_EQ(0, std::fseek(f, -64, SEEK_END));
    // The extra zeroed byte ends the string after 64 bytes are read. The expected end takes 46 of
    // them.
    char tail[65] = {};
    ASSERT_EQ(64u, std::fread(tail, 1, 64, f));
    std::fclose(f);
    // The deep path gives 32766 directories and one file; b is the second file and, sorting after
    // a, is drawn last.
    const std::string end = "\u2514\u2500\u2500 b (1 B)\n\n32766 directories, 2 files\n";
    std::string last(tail);
    ASSERT_GE(last.size(), end.size());
    EXPECT_EQ(end, last.substr(last.size() - end.size()));
    std::remove(drawing.c_str());
}

TEST(ViewsTree, DeepTreeCountsPrintsAndFrees) {
    std::string deep = deepest_path();
    // Declared outside the block so that the counts are checked after the tree is destroyed:
    // reaching those checks shows that the destructor coped with the depth.
    unsigned dirs = 0, files = 0;
    {
        TreeNode root;
        root.is_dir = 1;
        TreeNode* node = &root;
        // Each returned node becomes the next parent, giving a chain with one child per level.
        for (int i = 0; i < 32766; ++i) node = tree_add_child(*node, "a", 1, 0);
        tree_add_child(*node, "leaf", 0, 3);
        tree_count(root, dirs, files);
        std::FILE* out = std::tmpfile();
        tree_print(root, "", out);
        // The last line's prefix stops growing at the limit and ends on a whole piece.
        long size = std::ftell(out);
        ASSERT_GT(size, 0);
        std::fseek(out, -200, SEEK_END);
        char tail[201] = {};
        ASSERT_EQ(std::fread(tail, 1, 200, out), 200u);
        std::string last(tail);
        // Each node is a last child, so the prefix is made of spaces. Four of them right before
        // the branch show that the limit did not cut a piece in half.
        const std::string leaf = "    └── leaf (3 B)\n";
        ASSERT_GT(last.size(), leaf.size());
        EXPECT_EQ(last.substr(last.size() - leaf.size()), leaf);
        std::fclose(out);
    } // destroying the root frees 32767 levels
    EXPECT_EQ(dirs, 32766u);
    EXPECT_EQ(files, 1u);
}

TEST(ViewsTree, AddChildRules) {
    TreeNode root;
    root.is_dir = 1;
    TreeNode* file = tree_add_child(root, "a", 0, 5);
    // Adding an existing name returns the same node, and the first size, 5, stays.
    EXPECT_EQ(tree_add_child(root, "a", 0, 9), file);
    EXPECT_EQ(file->size, 5u);
    // A file becomes a directory in place, losing its size. The reverse does not happen: adding
    // "a" as a file again leaves it a directory.
    EXPECT_EQ(tree_add_child(root, "a", 1, 0), file);
    EXPECT_EQ(file->is_dir, 1);
    EXPECT_EQ(file->size, 0u);
    EXPECT_EQ(tree_add_child(root, "a", 0, 7)->is_dir, 1);
    // Many siblings: lookups still find the existing node.
    for (int i = 0; i < 1000; ++i) tree_add_child(root, std::to_string(i), 0, 1);
    for (int i = 0; i < 1000; i += 97) {
        // Still 1 and not 2, so the lookup found the node made in the loop above.
        EXPECT_EQ(tree_add_child(root, std::to_string(i), 0, 2)->size, 1u);
    }
    // The 1000 numbered names and "a": the repeated adds made no new nodes.
    EXPECT_EQ(root.children.size(), 1001u);
    // The pointer from the first add still holds after 1000 siblings, so nodes must not move in
    // memory as the list of children grows.
    EXPECT_EQ(tree_add_child(root, "a", 0, 7), file);
}

} // namespace
} // namespace varnu
