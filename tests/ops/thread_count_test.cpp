// The thread count changes nothing a user can see: for --threads 1, 2 and 8 every run of a
// table of trees and options leaves the same archive bytes, the same extracted files, the same
// standard output and error and the same status, including runs that fail part way and reads
// of damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_format.h"
#include "platform/fs.h"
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
// codeword of the largest code, so it spans several), many small files (more than one batch
// of the decoding jobs of -t and -d), a backslash name.
void mixed_tree(const std::string& root) {
    test::write_file(root + "/t/empty.txt", "");
    test::write_file(root + "/t/d/empty2", "");
    fs::create_directories(root + "/t/empty_dir/inner");
    test::write_file(root + "/t/text.txt", text_of(3000, "alpha"));
    test::write_file(root + "/t/noise.bin", test::random_bytes(70000, 11));       // seed 11
    test::write_file(root + "/t/big/noise.bin", test::random_bytes(1200000, 12)); // seed 12
    test::write_file(root + "/t/big/text.txt", text_of(60000, "beta"));
    for (int i = 0; i < 150; ++i)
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
    std::vector<std::string> extracted; // every object below out/: path, kind, mode, bytes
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
    seen.extracted = test::tree_snapshot(dir.at("out"));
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
        EXPECT_TRUE(many.extracted == one.extracted);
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

// The stored bytes of each entry of the archive at path: their offset and size, in file order.
struct StoredSpan {
    uint64_t header = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool coded = false;
};

std::vector<StoredSpan> stored_spans(const std::string& path) {
    std::vector<StoredSpan> spans;
    File f = file_open(path.c_str(), "rb");
    int version = 0;
    uint32_t count = 0;
    if (!f || read_archive_header(f.get(), version, count) != 0) return spans;
    for (;;) {
        StoredSpan span;
        span.header = static_cast<uint64_t>(file_tell(f.get()));
        EntryInfo e;
        if (read_entry_header(f.get(), e) != 0) break;
        span.offset = static_cast<uint64_t>(file_tell(f.get()));
        span.size = e.stored_size;
        span.coded = (e.flags & ENTRY_FLAG_BCH) != 0;
        spans.push_back(span);
        if (file_seek(f.get(), static_cast<int64_t>(e.stored_size), SEEK_CUR) != 0) break;
    }
    return spans;
}

void flip_bit(std::vector<uint8_t>& bytes, uint64_t bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

// The mixed tree archived with --threads 1 into a.varnu, which damage then changes.
std::function<void(const std::string&)>
damaged_archive(std::vector<std::string> create_options,
                std::function<void(std::vector<uint8_t>&, const std::vector<StoredSpan>&)> damage) {
    return [=](const std::string& root) {
        mixed_tree(root);
        fix_mtimes(root);
        std::vector<std::string> args = {"-c", "--threads", "1"};
        args.insert(args.end(), create_options.begin(), create_options.end());
        args.insert(args.end(), {"t", "a.varnu"});
        ASSERT_EQ(test::run_varnu(args, root).status, 0);
        std::vector<uint8_t> bytes = test::read_bytes(root + "/a.varnu");
        damage(bytes, stored_spans(root + "/a.varnu"));
        test::write_file(root + "/a.varnu", bytes);
    };
}

// A few bits in every coded entry: within t = 8 of each codeword.
void bits_within_t(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    for (const StoredSpan& s : spans) {
        if (!s.coded || s.size < 4) continue;
        for (uint64_t k = 0; k < 3; ++k) flip_bit(bytes, s.offset * 8 + (k * 977) % (s.size * 8));
    }
}

// Every third stored entry gets 40 bits near its start (beyond t in its first codeword), the
// others a single bit.
void bits_beyond_t(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const StoredSpan& s = spans[i];
        if (s.size < 8) continue;
        const uint64_t n = i % 3 == 0 ? 40 : 1;
        for (uint64_t k = 0; k < n; ++k) flip_bit(bytes, s.offset * 8 + (k * 13) % (s.size * 8));
    }
}

// One header in the middle no longer matches its CRC-32.
void corrupt_middle_header(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    bits_within_t(bytes, spans);
    bytes[spans[spans.size() / 2].header + ENTRY_OFF_MODE] ^= 0x10;
}

// The archive ends inside the stored bytes of its largest entry.
void cut_inside_largest(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    const StoredSpan* largest = &spans[0];
    for (const StoredSpan& s : spans) {
        if (s.size > largest->size) largest = &s;
    }
    bytes.resize(largest->offset + largest->size / 2);
}

// Entries large enough to be decoded as a stream, codeword by codeword: text and, when asked,
// random bytes (which a level above 0 would spend long compressing), beside the mixed tree.
void big_tree(const std::string& root, bool with_random) {
    mixed_tree(root);
    if (with_random)
        test::write_file(root + "/t/big/huge.bin", test::random_bytes(36u << 20, 14)); // seed 14
    std::string text;
    for (int i = 0; text.size() < (36u << 20); ++i)
        text += "row " + std::to_string(i % 5000) + " of a long and dull table\n";
    test::write_file(root + "/t/big/huge.txt", text);
}

// big_tree archived with --threads 1 into a.varnu, which damage then changes.
std::function<void(const std::string&)> damaged_big_archive(
    bool with_random, std::vector<std::string> create_options,
    std::function<void(std::vector<uint8_t>&, const std::vector<StoredSpan>&)> damage) {
    return [=](const std::string& root) {
        big_tree(root, with_random);
        fix_mtimes(root);
        std::vector<std::string> args = {"-c", "--threads", "1"};
        args.insert(args.end(), create_options.begin(), create_options.end());
        args.insert(args.end(), {"t", "a.varnu"});
        ASSERT_EQ(test::run_varnu(args, root).status, 0);
        std::vector<uint8_t> bytes = test::read_bytes(root + "/a.varnu");
        damage(bytes, stored_spans(root + "/a.varnu"));
        test::write_file(root + "/a.varnu", bytes);
    };
}

// One bit every 300,000 bytes of every entry larger than a MiB: within t in every codeword.
void bits_across_large(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    for (const StoredSpan& s : spans) {
        if (s.size < (1u << 20)) continue;
        for (uint64_t at = 1000; at < s.size; at += 300000)
            flip_bit(bytes, (s.offset + at) * 8 + 3);
    }
}

// 40 bits in the middle of every entry larger than a MiB: beyond t in one of its codewords.
void bits_beyond_t_in_large(std::vector<uint8_t>& bytes, const std::vector<StoredSpan>& spans) {
    for (const StoredSpan& s : spans) {
        if (s.size < (1u << 20)) continue;
        for (uint64_t k = 0; k < 40; ++k) flip_bit(bytes, (s.offset + s.size / 2) * 8 + k * 11);
    }
}

const std::vector<std::vector<std::string>> READ_BACK = {
    {"-t", "a.varnu"},
    {"-d", "a.varnu", "out"},
    {"-d", "-y", "a.varnu", "out", "t/big/", "t/many/f3"},
};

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
    // The same stored path twice: the second meets the first (the question, -y, -n).
    {"ReadDuplicatePaths",
     tree_and_extra,
     {{"-c", "t", "a.varnu"},
      {"-a", "a.varnu", "extra", "t2/t"},
      {"-d", "a.varnu", "out"},
      {"-d", "a.varnu", "out"},
      {"-d", "-y", "a.varnu", "out"},
      {"-d", "-n", "a.varnu", "out"}}},
    {"ReadSound", damaged_archive({}, [](auto&, const auto&) {}), READ_BACK},
    {"ReadBitsWithinT", damaged_archive({}, bits_within_t), READ_BACK},
    {"ReadBitsBeyondT", damaged_archive({}, bits_beyond_t), READ_BACK},
    {"ReadBitsBeyondTWithoutCode", damaged_archive({"-e", "0"}, bits_beyond_t), READ_BACK},
    {"ReadStoredStrongCode", damaged_archive({"-0", "-e", "6"}, bits_beyond_t), READ_BACK},
    {"ReadCorruptHeader", damaged_archive({}, corrupt_middle_header), READ_BACK},
    {"ReadTruncated", damaged_archive({}, cut_inside_largest), READ_BACK},
    {"StreamedSound", damaged_big_archive(true, {"-0"}, [](auto&, const auto&) {}), READ_BACK},
    {"StreamedCompressedBitsWithinT", damaged_big_archive(false, {"-1"}, bits_across_large),
     READ_BACK},
    {"StreamedBitsBeyondT", damaged_big_archive(true, {"-0"}, bits_beyond_t_in_large), READ_BACK},
    {"StreamedWithoutCode", damaged_big_archive(true, {"-0", "-e", "0"}, bits_across_large),
     READ_BACK},
};

// Extraction into a tmpfs that the archive does not fit in (mounted when the tests run as
// root), out of bytes or out of inodes: the same files fail with the same messages, the same
// files are left, and no temporary file stays, whether files were written in turn or ahead on
// the workers.
TEST(ThreadCountFullFileSystem, SameFilesFailAndStay) {
    if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to mount a small tmpfs");
    test::ScratchDir dir;
    const std::string root = dir.path();
    fs::create_directory(dir.at("probe"));
    if (mount("tmpfs", dir.at("probe").c_str(), "tmpfs", 0, "size=1m") != 0)
        SKIP_OR_FAIL_IN_CI("cannot mount tmpfs here");
    umount(dir.at("probe").c_str());
    // Incompressible files of 40 KiB in several directories (seeds 100..), beside small text:
    // about 2.4 MiB and 130 objects in all.
    for (int i = 0; i < 60; ++i) {
        const std::string sub = "/t/d" + std::to_string(i % 6) + "/";
        test::write_file(root + sub + "n" + std::to_string(i), test::random_bytes(40000, 100 + i));
        test::write_file(root + sub + "s" + std::to_string(i), text_of(3, "small"));
    }
    fix_mtimes(root);
    ASSERT_EQ(test::run_varnu({"-c", "--threads", "1", "t", "a.varnu"}, root).status, 0);

    struct Seen {
        test::CliResult result;
        std::vector<std::string> files;
    };
    int mounts = 0;
    auto extract_into = [&](const char* options, int threads) {
        Seen seen;
        const std::string out = dir.at("out" + std::to_string(mounts++));
        fs::create_directory(out);
        if (mount("tmpfs", out.c_str(), "tmpfs", 0, options) != 0) {
            ADD_FAILURE() << "cannot mount tmpfs on " << out;
            return seen;
        }
        seen.result = test::run_varnu(
            {"-d", "-y", "--threads", std::to_string(threads), "a.varnu", out}, root);
        seen.result.err = replace_all(seen.result.err, out, "<out>");
        seen.files = test::tree_snapshot(out);
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            EXPECT_EQ(item.path().filename().string().rfind(".varnu-out-", 0), std::string::npos)
                << item.path();
        }
        umount(out.c_str());
        return seen;
    };
    for (const char* options : {"size=1m", "nr_inodes=40"}) {
        SCOPED_TRACE(options);
        const Seen one = extract_into(options, 1);
        EXPECT_EQ(one.result.status, 2);
        EXPECT_NE(one.result.err.find("No space left on device"), std::string::npos)
            << one.result.err;
        for (int threads : {2, 8}) {
            SCOPED_TRACE("--threads " + std::to_string(threads));
            const Seen many = extract_into(options, threads);
            EXPECT_EQ(many.result.status, one.result.status);
            EXPECT_EQ(many.result.out, one.result.out);
            EXPECT_EQ(many.result.err, one.result.err);
            EXPECT_TRUE(many.files == one.files);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Create, ThreadCount, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace varnu
