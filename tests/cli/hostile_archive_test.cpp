// Archives made to hurt the reader: lzip members that expand far beyond the entry's size,
// size fields near 2^64, paths of 32767 components or 65535 bytes, and stored paths that try
// to leave the output directory. Every mode must end with a documented status (no signal, no
// huge allocation) and write nothing outside its output directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bch/bch_catalogue.h"
#include "payload/compress.h"
#include "robust_fixture.h"

namespace varnu::test {
namespace {

constexpr double LIMIT_SECONDS = 120;

LimitedResult run(const ScratchDir& dir, const std::vector<std::string>& args,
                  uint64_t address_space = 0) {
    LimitedResult r = run_varnu_limited(args, dir.path(), LIMIT_SECONDS, address_space);
    EXPECT_FALSE(r.timed_out) << args[0];
    return r;
}

// Every path below root (relative, directories with a trailing "/"), without following links.
void list_tree(const std::string& root, const std::string& rel, std::set<std::string>& out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.insert(child + "/");
            if (child.size() < 3000) list_tree(root, child, out);
        } else {
            out.insert(child);
        }
    }
    closedir(d);
}

// An entry of 64 MiB of zeros in one small lzip member whose header says original_size is
// 1000; the digest and CRC16 are those of the whole 64 MiB: the content checks out, the size
// in the header does not.
RawEntry expanding_entry(const std::string& path, bool with_code) {
    const std::vector<uint8_t> zeros(64u << 20, 0);
    ByteBuffer member;
    EXPECT_EQ(compress_buffer(zeros.data(), zeros.size(), 0, member), 0);
    const std::vector<uint8_t> blob(member.data, member.data + member.length);
    RawEntry e = raw_file_entry(path, blob, 0, with_code ? EccChoice{} : EccChoice{0, nullptr});
    e.info.level = 1;
    e.info.original_size = 1000;
    sha256(zeros.data(), zeros.size(), e.info.content_sha256);
    return e;
}

TEST(HostileArchive, ExpandingMemberIsASizeMismatchWithinItsSize) {
    ScratchDir dir;
    write_raw_archive(dir.at("bomb.varnu"),
                      {expanding_entry("plain.bin", false), expanding_entry("coded.bin", true),
                       raw_file_entry("sound.txt", {'o', 'k'})});
    // Outside sanitizer builds the process gets far less address space than the 64 MiB
    // holding the content would need for each entry: it is digested, never held.
    const uint64_t cap = robust_sanitized() ? 0 : 48u << 20;
    for (const char* mode : {"-t", "-d", "-r"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{mode, "bomb.varnu"};
        if (std::string(mode) != "-t") args.push_back(std::string("out") + mode);
        if (std::string(mode) == "-d") args.push_back("-y");
        // The cap also counts each thread's stack and allocation arena: -r, which digests
        // both lying entries at once, runs on two threads.
        if (std::string(mode) == "-r") args.insert(args.end(), {"--threads", "2"});
        LimitedResult r = run(dir, args, cap);
        EXPECT_EQ(r.status, 3) << r.err;
        if (std::string(mode) == "-r") {
            EXPECT_EQ(r.err, "varnu: plain.bin: size mismatch after repair (got 67108864, "
                             "expected 1000)\n"
                             "varnu: coded.bin: size mismatch after repair (got 67108864, "
                             "expected 1000)\n");
            EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("sound.txt: RECOVERED"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" 1 recovered (L0 1, L1 0, L2 0, L3 0), 2 failed"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.err, "varnu: plain.bin: size mismatch after decode\n"
                             "varnu: coded.bin: size mismatch after decode\n");
            EXPECT_EQ(r.out, "  sound.txt OK\n");
        }
    }
    EXPECT_FALSE(file_exists(dir.at("out-d/plain.bin")));
    EXPECT_FALSE(file_exists(dir.at("out-r/coded.bin")));
}

// One entry with size fields near 2^64, and the status each family of modes must end with.
struct HugeSizeCase {
    const char* name;
    uint64_t stored; // 0 keeps the real stored size
    uint64_t blob;   // 0 keeps the real blob size
    uint64_t original;
    bool with_code;
    int views; // -l, -i, -tr
    int reads; // -t, -d, -r
    int append;
};

constexpr uint64_t U64_MAX = UINT64_MAX;
constexpr uint64_t I64_PAST = uint64_t{1} << 63;

const HugeSizeCase HUGE_SIZE_CASES[] = {
    {"StoredAllOnes", U64_MAX, 0, 0, true, 3, 3, 3},
    {"StoredPastSignedRange", I64_PAST, 0, 0, true, 3, 3, 3},
    {"StoredPastSignedRangeNoCode", I64_PAST + 5, 0, 0, false, 3, 3, 3},
    {"BlobAllOnesWithCode", 0, U64_MAX, 0, true, 0, 3, 0},
    {"BlobWhoseEncodedSizeWraps", 0, U64_MAX - 40, 0, true, 0, 3, 0},
    {"BlobPastSignedRangeWithCode", 0, I64_PAST + 1, 0, true, 0, 3, 0},
    {"BlobAllOnesNoCode", 0, U64_MAX, 0, false, 0, 3, 0},
    {"OriginalAllOnes", 0, 0, U64_MAX, true, 0, 3, 0},
    {"OriginalAllOnesNoCode", 0, 0, U64_MAX, false, 0, 3, 0},
    {"EverySizeAllOnes", U64_MAX, U64_MAX, U64_MAX, true, 3, 3, 3},
};

class HugeSizes : public ::testing::TestWithParam<HugeSizeCase> {};

TEST_P(HugeSizes, FailAsTheSizeChecksSayInEveryMode) {
    const HugeSizeCase& c = GetParam();
    ScratchDir dir;
    std::vector<uint8_t> content(3000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 13);
    RawEntry e =
        raw_file_entry("big.bin", content, 6, c.with_code ? EccChoice{} : EccChoice{0, nullptr});
    if (c.stored) e.info.stored_size = c.stored;
    if (c.blob) e.info.blob_size = c.blob;
    if (c.original) e.info.original_size = c.original;
    write_raw_archive(dir.at("a.varnu"), {raw_file_entry("first.txt", {'h', 'i'}), e});
    write_file(dir.at("new.txt"), "new");

    for (const char* view : {"-l", "-i", "-tr"}) {
        LimitedResult r = run(dir, {view, "a.varnu"});
        EXPECT_EQ(r.status, c.views) << view << ": " << r.err;
    }
    LimitedResult t = run(dir, {"-t", "a.varnu"});
    EXPECT_EQ(t.status, c.reads) << t.err;
    EXPECT_NE(t.out.find("  first.txt OK"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("big.bin OK"), std::string::npos) << t.out;
    LimitedResult d = run(dir, {"-d", "a.varnu", "out", "-y"});
    EXPECT_EQ(d.status, c.reads) << d.err;
    EXPECT_FALSE(file_exists(dir.at("out/big.bin")));
    EXPECT_EQ(read_file(dir.at("out/first.txt")), "hi");
    LimitedResult r = run(dir, {"-r", "a.varnu", "rep"});
    EXPECT_EQ(r.status, c.reads) << r.err;
    EXPECT_EQ(r.out.find("big.bin: RECOVERED"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir.at("rep/big.bin")));
    for (const LimitedResult* any : {&t, &d, &r}) {
        EXPECT_EQ(any->err.find("out of memory"), std::string::npos) << any->err;
    }
    const std::vector<uint8_t> before = read_bytes(dir.at("a.varnu"));
    LimitedResult a = run(dir, {"-a", "a.varnu", "new.txt"});
    EXPECT_EQ(a.status, c.append) << a.err;
    if (c.append != 0) {
        EXPECT_EQ(read_bytes(dir.at("a.varnu")), before);
    }
}

INSTANTIATE_TEST_SUITE_P(HostileArchive, HugeSizes, ::testing::ValuesIn(HUGE_SIZE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Paths at the format's limits: 32767 components, one 65535-byte component, a deep directory,
// and a deep path that still fits the system's limit and must come out right.
TEST(HostileArchive, DeepAndLongPathsInEveryMode) {
    ScratchDir dir;
    std::string deep_file;
    for (int i = 0; i < 32766; ++i) deep_file += "d/";
    deep_file += "f"; // 32767 components, 65533 bytes
    const std::string deep_dir = deep_file.substr(0, deep_file.size() - 1) + "e/"; // 65534 bytes
    const std::string long_name(65535, 'x');
    std::string fits;
    for (int i = 0; i < 1500; ++i) fits += "p/";
    fits += "leaf.txt"; // 3008 bytes: below the system's path limit with the output directory
    ASSERT_LT(dir.path().size() + 8 + fits.size(), 4000u);
    const std::vector<uint8_t> leaf{'l', 'e', 'a', 'f'};
    write_raw_archive(dir.at("deep.varnu"),
                      {raw_file_entry(deep_file, {'a'}), raw_dir_entry(deep_dir),
                       raw_file_entry(long_name, {'b'}), raw_file_entry(fits, leaf)});
    write_file(dir.at("new.txt"), "new");

    for (const char* view : {"-l", "-i", "-tr"}) {
        LimitedResult r = run(dir, {view, "deep.varnu"});
        EXPECT_EQ(r.status, 0) << view << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.out.find("leaf.txt"), std::string::npos) << view;
    }
    LimitedResult t = run(dir, {"-t", "deep.varnu"});
    EXPECT_EQ(t.status, 0) << t.err.substr(0, 300);
    EXPECT_NE(t.out.find(fits + " OK"), std::string::npos);

    // Extraction and repair: the paths beyond the system's limit fail with a message (status
    // 2), the one that fits comes out byte for byte.
    LimitedResult d = run(dir, {"-d", "deep.varnu", "out", "-y"});
    EXPECT_EQ(d.status, 2) << d.err.substr(0, 300);
    EXPECT_NE(d.err.find("cannot write"), std::string::npos);
    EXPECT_EQ(read_bytes(dir.at("out/" + fits)), leaf);
    LimitedResult r = run(dir, {"-r", "deep.varnu", "rep"});
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
    EXPECT_EQ(read_bytes(dir.at("rep/" + fits)), leaf);

    LimitedResult a = run(dir, {"-a", "deep.varnu", "new.txt"});
    EXPECT_EQ(a.status, 0) << a.err.substr(0, 300);
    LimitedResult l = run(dir, {"-l", "deep.varnu"});
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find("new.txt"), std::string::npos);
}

// Stored paths that would lead out of the output directory, each in an archive of its own
// behind a sound entry: extraction and repair refuse the header, and nothing appears outside
// the output directory.
TEST(HostileArchive, StoredPathsNeverLeaveTheOutputDirectory) {
    ScratchDir dir;
    const std::string absolute = dir.at("abs-target.txt");
    const std::vector<std::string> escapes = {
        "../escape.txt",
        "..",
        "a/../../escape.txt",
        "a/..",
        absolute,
        "./../escape.txt",
        "ok/../../escape.txt",
        "/escape.txt",
        std::string("a\0/../../escape.txt", 19),
    };
    for (size_t i = 0; i < escapes.size(); ++i) {
        SCOPED_TRACE(i);
        ScratchDir work;
        std::string nested = "in/side";
        ASSERT_EQ(mkdir(work.at("in").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.at(nested).c_str(), 0755), 0);
        write_raw_archive(work.at(nested + "/e.varnu"),
                          {raw_file_entry("sound.txt", {'s'}), raw_file_entry(escapes[i], {'x'})});
        std::set<std::string> before;
        list_tree(work.path(), "", before);
        LimitedResult d =
            run_varnu_limited({"-d", "e.varnu", "out", "-y"}, work.at(nested), LIMIT_SECONDS);
        LimitedResult r =
            run_varnu_limited({"-r", "e.varnu", "rep"}, work.at(nested), LIMIT_SECONDS);
        const bool nul_inside = escapes[i].find('\0') != std::string::npos;
        // A path cut at a NUL byte is refused like any other damaged header.
        EXPECT_EQ(d.status, 3) << d.err;
        EXPECT_EQ(r.status, 3) << r.err;
        std::set<std::string> after;
        list_tree(work.path(), "", after);
        for (const std::string& p : after) {
            if (before.count(p)) continue;
            const bool below =
                p.rfind(nested + "/out/", 0) == 0 || p.rfind(nested + "/rep/", 0) == 0;
            EXPECT_TRUE(below) << "written outside the output directory: " << p
                               << (nul_inside ? " (NUL path)" : "");
        }
        EXPECT_FALSE(file_exists(absolute));
        EXPECT_FALSE(file_exists(work.at("escape.txt")));
        EXPECT_FALSE(file_exists(work.at("in/escape.txt")));
    }
}

} // namespace
} // namespace varnu::test
