// Two entries of one stored path (an archive -c and -a refuse to write, laid out here by the
// tests' own writer from entries the program wrote): -d and -r put the first entry's output in
// place and leave every later one out with "duplicate stored path P" and status 3, whatever kind
// each is (file, directory, link), however the name is spelt, over an existing tree, with
// selectors, on one thread and on eight alike; -d - writes the first file's content only, and
// --partial never replaces the partial file of an earlier entry of the same path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli/layout_writer.h"
#include "support/test_support.h"

namespace varnu {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::LayoutEntry;

// 32 MiB: a file entry of this content or more is decoded as a stream.
constexpr size_t BIG = size_t{32} << 20;

// What is below root, sorted: "path/" for a directory, "path -> target" for a link, "path = "
// and the content for a file (a big one as its size and first byte).
std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> items;
    if (!fs::exists(root)) return items;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string path = item.path().string().substr(root.size() + 1);
        const fs::file_status st = fs::symlink_status(item.path());
        if (fs::is_symlink(st)) {
            items.push_back(path + " -> " + fs::read_symlink(item.path()).string());
        } else if (fs::is_directory(st)) {
            items.push_back(path + "/");
        } else {
            const std::string content = test::read_file(item.path().string());
            items.push_back(content.size() < BIG ? path + " = " + content
                                                 : path + " = " + std::to_string(content.size()) +
                                                       " bytes of " + content.substr(0, 1));
        }
    }
    std::sort(items.begin(), items.end());
    return items;
}

// The line -r prints for an entry recovered at L0 without corrections, seconds and the count
// of candidates (1 for an entry decoded whole, 0 for one streamed) masked.
std::string recovered_line(const std::string& path) {
    return path + ": RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands {N} crc-rejects 0 "
                  "sha-rejects 0 bch-corrected 0\n";
}

std::string totals_line(int recovered, int directories) {
    const std::string n = std::to_string(recovered);
    return "deep repair: " + n + " recovered (L0 " + n + ", L1 0, L2 0, L3 0), 0 failed, " +
           std::to_string(directories) + " directories, {T} total\n";
}

// Entries written by -c of a small tree (s/ with a, b, c, the link l -> target, and two big
// files), taken apart by the tests' layout reader so that a case can lay them out again under
// other names.
struct DuplicatePaths : ::testing::Test {
    test::ScratchDir dir;
    std::vector<LayoutEntry> made;

    void SetUp() override {
        test::write_file(dir.at("s/a"), std::string("first\n"));
        test::write_file(dir.at("s/b"), std::string("second\n"));
        test::write_file(dir.at("s/c"), std::string("third\n"));
        test::write_file(dir.at("s/big1"), std::string(BIG, 'P'));
        test::write_file(dir.at("s/big2"), std::string(BIG, 'Q'));
        ASSERT_EQ(0, symlink("target", dir.at("s/l").c_str()));
        ASSERT_EQ(
            0,
            test::run_varnu({"-c", "-q", "-1", "--links", "s", "base.varnu"}, dir.path()).status);
        const test::LayoutArchive base = test::read_layout(test::read_bytes(dir.at("base.varnu")));
        ASSERT_EQ("", base.error);
        made = base.entries;
    }

    // An archive of the entries made under the paths given: {stored path made, path written}.
    void write_archive(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<LayoutEntry> laid;
        for (const auto& [from, as] : entries) {
            const std::string& wanted = from;
            auto it = std::find_if(made.begin(), made.end(),
                                   [&](const LayoutEntry& e) { return e.path == wanted; });
            ASSERT_NE(made.end(), it) << from;
            laid.push_back(*it);
            laid.back().path = as;
        }
        test::write_file(dir.at(name), test::write_layout(laid));
    }

    CliResult run(const std::vector<std::string>& args) {
        return test::run_varnu(args, dir.path());
    }
};

TEST_F(DuplicatePaths, TheFirstEntryStaysAndEveryLaterOneIsReported) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> existing; // files in the output before the run: "path = content"
        std::vector<std::string> extract_options; // -d only (-r replaces without asking)
        std::vector<std::string> extract_selectors;
        std::vector<std::string> repair_selectors;
        std::string extract_out;
        std::string err; // of -d and -r, but for extract_err_before
        std::string extract_err_before;
        std::vector<std::string> recovered; // by -r, in order
        int directories;                    // counted by -r
        std::vector<std::string> files;     // what -d leaves (and -r, but for repair_files)
        std::vector<std::string> repair_files;
    };
    const std::string dup = "varnu: duplicate stored path ";
    const Case cases[] = {
        {"two files",
         {{"s/a", "x"}, {"s/b", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = first\n"},
         {}},
        {"three of one name",
         {{"s/a", "x"}, {"s/b", "x"}, {"s/c", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n" + dup + "x\n",
         "",
         {"x"},
         0,
         {"x = first\n"},
         {}},
        {"a file, then a directory",
         {{"s/a", "x"}, {"s/", "x/"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x/\n",
         "",
         {"x"},
         1,
         {"x = first\n"},
         {}},
        {"a directory, then a file",
         {{"s/", "x/"}, {"s/a", "x"}},
         {},
         {},
         {},
         {},
         "  x// (dir)\n",
         dup + "x\n",
         "",
         {},
         1,
         {"x/"},
         {}},
        {"a link, then a file",
         {{"s/l", "x"}, {"s/a", "x"}},
         {},
         {},
         {},
         {},
         "  x -> target OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x -> target"},
         {}},
        {"a file, then a link",
         {{"s/a", "x"}, {"s/l", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = first\n"},
         {}},
        {"one name spelt two ways",
         {{"s/a", "p/x"}, {"s/b", "p/./x"}, {"s/c", "p//x"}},
         {},
         {},
         {},
         {},
         "  p/x OK\n",
         dup + "p/./x\n" + dup + "p//x\n",
         "",
         {"p/x"},
         0,
         {"p/", "p/x = first\n"},
         {}},
        {"two streamed files",
         {{"s/big1", "x"}, {"s/big2", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = 33554432 bytes of P"},
         {}},
        {"a streamed file, then a file",
         {{"s/big1", "x"}, {"s/a", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = 33554432 bytes of P"},
         {}},
        {"a file, then a streamed file",
         {{"s/a", "x"}, {"s/big1", "x"}},
         {},
         {},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = first\n"},
         {}},
        {"-y over an existing tree",
         {{"s/a", "x"}, {"s/b", "x"}},
         {"x = old\n"},
         {"-y"},
         {},
         {},
         "  x OK\n",
         dup + "x\n",
         "",
         {"x"},
         0,
         {"x = first\n"},
         {}},
        {"-n over an existing tree",
         {{"s/a", "x"}, {"s/b", "x"}},
         {"x = old\n"},
         {"-n"},
         {},
         {},
         "  x skipped\n",
         dup + "x\n",
         "varnu: out/x exists, skipping (--no-clobber)\n",
         {"x"},
         0,
         {"x = old\n"},
         {"x = first\n"}},
        {"with selectors",
         {{"s/a", "p/x"}, {"s/b", "q/x"}, {"s/c", "p/x"}},
         {},
         {},
         {"p/"},
         {"--entry", "p/x"},
         "  p/x OK\n",
         dup + "p/x\n",
         "",
         {"p/x"},
         0,
         {"p/", "p/x = first\n"},
         {}},
        {"a selector that picks one of them",
         {{"s/a", "p/x"}, {"s/b", "q/x"}, {"s/c", "p/x"}},
         {},
         {},
         {"q/x"},
         {"--entry", "q/x"},
         "  q/x OK\n",
         "",
         "",
         {"q/x"},
         0,
         {"q/", "q/x = second\n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_archive("dup.varnu", c.entries);
        const int status = c.err.empty() ? 0 : 3;
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            for (const char* out : {"out", "rep"}) {
                fs::remove_all(dir.at(out));
                for (const std::string& item : c.existing) {
                    const size_t eq = item.find(" = ");
                    test::write_file(dir.at(std::string(out) + "/" + item.substr(0, eq)),
                                     item.substr(eq + 3));
                }
            }
            std::vector<std::string> d = {"-d", "--threads", threads};
            d.insert(d.end(), c.extract_options.begin(), c.extract_options.end());
            d.insert(d.end(), {"dup.varnu", "out"});
            d.insert(d.end(), c.extract_selectors.begin(), c.extract_selectors.end());
            const CliResult extracted = run(d);
            EXPECT_EQ(status, extracted.status);
            EXPECT_EQ(c.extract_out, extracted.out);
            EXPECT_EQ(c.extract_err_before + c.err, extracted.err);
            EXPECT_EQ(c.files, listing(dir.at("out")));

            std::vector<std::string> r = {"-r", "--threads", threads, "dup.varnu", "rep"};
            r.insert(r.end(), c.repair_selectors.begin(), c.repair_selectors.end());
            const CliResult repaired = run(r);
            std::string lines;
            for (const std::string& path : c.recovered) lines += recovered_line(path);
            lines += totals_line(static_cast<int>(c.recovered.size()), c.directories);
            EXPECT_EQ(status, repaired.status);
            EXPECT_EQ(lines, test::mask_numbers(repaired.out, {"cands "}));
            EXPECT_EQ(c.err, repaired.err);
            EXPECT_EQ(c.repair_files.empty() ? c.files : c.repair_files, listing(dir.at("rep")));
        }
    }
}

// -d ARCHIVE - writes the content of the first file of a name, and nothing of a later one.
TEST_F(DuplicatePaths, StandardOutputTakesTheFirstFileOnly) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"two files",
         {{"s/a", "x"}, {"s/b", "x"}, {"s/c", "y"}},
         "first\nthird\n",
         "  x OK\nvarnu: duplicate stored path x\n  y OK\n"},
        {"a streamed file, then a file",
         {{"s/big1", "x"}, {"s/a", "x"}},
         std::string(BIG, 'P'),
         "  x OK\nvarnu: duplicate stored path x\n"},
        {"a file, then a streamed file",
         {{"s/a", "x"}, {"s/big1", "x"}},
         "first\n",
         "  x OK\nvarnu: duplicate stored path x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_archive("dup.varnu", c.entries);
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const CliResult r = run({"-d", "--threads", threads, "dup.varnu", "-"});
            EXPECT_EQ(3, r.status);
            EXPECT_TRUE(c.out == r.out) << r.out.size() << " bytes";
            EXPECT_EQ(c.err, r.err);
        }
    }
}

} // namespace
} // namespace varnu
