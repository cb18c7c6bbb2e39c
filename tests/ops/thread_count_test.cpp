// The thread count changes nothing a user can see: for --threads 1, 2 and 8 every run of a
// table of trees and options leaves the same archive bytes, the same standard output and error
// and the same status, including runs that fail part way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace varnu {
namespace {

namespace fs = std::filesystem;

const int THREAD_COUNTS[] = {1, 2, 8};

std::string text_of(size_t lines, const char* word) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += std::string(word) + " line " + std::to_string(i) + "\n";
    return s;
}

// Empty files and directories, text, files that do not compress (one of them longer than one
// codeword of the largest code, so it spans several), many small files, a backslash name.
void mixed_tree(const std::string& root) {
    test::write_file(root + "/t/empty.txt", "");
    test::write_file(root + "/t/d/empty2", "");
    fs::create_directories(root + "/t/empty_dir/inner");
    test::write_file(root + "/t/text.txt", text_of(3000, "alpha"));
    test::write_file(root + "/t/noise.bin", test::random_bytes(70000, 11));       // seed 11
    test::write_file(root + "/t/big/noise.bin", test::random_bytes(1200000, 12)); // seed 12
    test::write_file(root + "/t/big/text.txt", text_of(60000, "beta"));
    for (int i = 0; i < 40; ++i)
        test::write_file(root + "/t/many/f" + std::to_string(i), text_of(i * 7 + 1, "gamma"));
    test::write_file(root + "/t/back\\slash", "x");
}

struct ThreadCase {
    const char* name;
    std::function<void(const std::string&)> build;
    // Commands run one after another in the scratch directory; the last one's result and the
    // archive a.varnu (when it exists) are compared.
    std::vector<std::vector<std::string>> commands;
};

struct Observed {
    std::vector<test::CliResult> results;
    bool archive_exists = false;
    std::vector<uint8_t> archive;
};

// Every object below root gets one fixed mtime, so that trees built at different moments give
// the same archive (links are left alone: they are followed to what they name).
void fix_mtimes(const std::string& root) {
    static const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_symlink()) fs::last_write_time(item.path(), when);
    }
}

// text with every occurrence of from replaced by to.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Observed observe(const ThreadCase& c, int threads) {
    test::ScratchDir dir;
    c.build(dir.path());
    fix_mtimes(dir.path());
    Observed seen;
    for (std::vector<std::string> args : c.commands) {
        args.insert(args.begin() + 1, {"--threads", std::to_string(threads)});
        test::CliResult r = test::run_varnu(args, dir.path());
        r.out = replace_all(r.out, dir.path(), "<scratch>");
        r.err = replace_all(r.err, dir.path(), "<scratch>");
        seen.results.push_back(r);
    }
    seen.archive_exists = test::file_exists(dir.at("a.varnu"));
    if (seen.archive_exists) seen.archive = test::read_bytes(dir.at("a.varnu"));
    return seen;
}

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, SameBytesLinesAndStatus) {
    const ThreadCase& c = GetParam();
    const Observed one = observe(c, 1);
    ASSERT_FALSE(one.results.empty());
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE("--threads " + std::to_string(threads));
        const Observed many = observe(c, threads);
        ASSERT_EQ(many.results.size(), one.results.size());
        for (size_t i = 0; i < one.results.size(); ++i) {
            SCOPED_TRACE("command " + std::to_string(i));
            EXPECT_EQ(many.results[i].status, one.results[i].status);
            EXPECT_EQ(many.results[i].out, one.results[i].out);
            EXPECT_EQ(many.results[i].err, one.results[i].err);
        }
        EXPECT_EQ(many.archive_exists, one.archive_exists);
        EXPECT_TRUE(many.archive == one.archive);
    }
}

// A link into the tree that opens but fails on the first read.
void tree_with_read_error(const std::string& root) {
    mixed_tree(root);
    fs::create_symlink("/proc/self/mem", root + "/t/many/g_unreadable");
}

void tree_and_extra(const std::string& root) {
    mixed_tree(root);
    test::write_file(root + "/extra/new.txt", text_of(500, "delta"));
    test::write_file(root + "/extra/noise.bin", test::random_bytes(9000, 13)); // seed 13
    test::write_file(root + "/t2/t/text.txt", text_of(10, "replaced"));
}

const ThreadCase CASES[] = {
    {"DefaultLevelAndCode", mixed_tree, {{"-c", "t", "a.varnu"}}},
    {"StoredWithStrongestCode", mixed_tree, {{"-c", "-0", "-e", "6", "t", "a.varnu"}}},
    {"LevelNineWithoutCode", mixed_tree, {{"-c", "-9", "-e", "0", "t", "a.varnu"}}},
    {"LevelOnePinnedCode", mixed_tree, {{"-c", "-1", "poly=0x0030", "t", "a.varnu"}}},
    {"ReadErrorPartWay", tree_with_read_error, {{"-c", "t", "a.varnu"}}},
    {"AppendInPlace", tree_and_extra, {{"-c", "t", "a.varnu"}, {"-a", "a.varnu", "extra"}}},
    {"AppendReplacingAStoredPath",
     tree_and_extra,
     {{"-c", "t", "a.varnu"}, {"-a", "a.varnu", "extra", "t2/t"}}},
    {"AppendCreatesTheArchive", tree_and_extra, {{"-a", "a.varnu", "t", "extra"}}},
};

INSTANTIATE_TEST_SUITE_P(Create, ThreadCount, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace varnu
