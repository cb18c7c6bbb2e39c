// -t and -d walk a damaged archive as -r walks it, end to end: archives written by -c, each with
// one kind of damage at a place found from the documented layout (an entry header is the 80
// bytes before its stored path), read by -t, -d and -l on one thread and on eight. Each case
// gives the exact lines, the status and the files -d writes (each the original's bytes);
// nothing differs between the thread counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

#include <sys/wait.h>

namespace varnu {
namespace {

using test::CliResult;
using test::ScratchDir;

constexpr size_t HEADER = 80;

// The archived tree, in the order -c stores it (sorted stored paths).
const std::vector<std::pair<std::string, std::string>>& tree_files() {
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        std::vector<std::pair<std::string, std::string>> f;
        for (int i = 0; i < 6; ++i) {
            std::string text;
            for (int n = 0; n < 200 * (i + 1); ++n) text += "line " + std::to_string(n * i) + "\n";
            f.emplace_back("t/f" + std::to_string(i) + ".txt", text);
        }
        return f;
    }();
    return files;
}

struct DamagedWalk : ::testing::Test {
    ScratchDir dir;

    void SetUp() override {
        for (const auto& [path, text] : tree_files()) test::write_file(dir.at(path), text);
        ASSERT_EQ(0, run({"-c", "-q", "t", "plain.varnu"}).status);
        ASSERT_EQ(0, run({"-c", "-q", "--recovery", "5", "t", "record.varnu"}).status);
    }
    CliResult run(const std::vector<std::string>& args) {
        return test::run_varnu(args, dir.path());
    }
    // Where the entry of path starts in bytes (its header), and where the next one does.
    static size_t header_of(const std::vector<uint8_t>& bytes, const std::string& path) {
        const std::string all(bytes.begin(), bytes.end());
        const size_t at = all.find(path);
        EXPECT_NE(std::string::npos, at) << path;
        return at - HEADER;
    }
};

// The -t / -d lines of every file entry, each path as given (a renamed one in its place).
std::string ok_lines(const std::map<std::string, std::string>& renamed = {},
                     const std::string& missing = "") {
    std::string out = "  t// (dir)\n";
    for (const auto& [path, text] : tree_files()) {
        if (path == missing) continue;
        const auto it = renamed.find(path);
        out += "  " + (it != renamed.end() ? it->second : path) + " OK\n";
    }
    return out;
}

TEST_F(DamagedWalk, TestAndExtractBringBackWhatIsThere) {
    const std::vector<uint8_t> plain = test::read_bytes(dir.at("plain.varnu"));
    const std::vector<uint8_t> record = test::read_bytes(dir.at("record.varnu"));
    const size_t h2 = header_of(plain, "t/f2.txt");
    const size_t h3 = header_of(plain, "t/f3.txt");
    const size_t h5 = header_of(plain, "t/f5.txt");
    const std::string at2 = std::to_string(h2);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string out;   // of -t and -d
        std::string err;   // of -t and -d, "%p" for the archive's name
        std::string lost;  // the file -d does not write ("" none)
        std::string moved; // the name -d writes t/f2.txt's content under ("" its own)
        std::string list_err;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = plain;
        b[h2 + 66] ^= 0x08; // a bit of the mtime
        cases.push_back({"one header bit", b, ok_lines(),
                         "varnu: entry header at offset " + at2 + " mended (1 bit flipped)\n", "",
                         "",
                         "varnu: truncated or corrupt entry header\n"
                         "varnu: varnu -r can recover the entries after it\n"});
    }
    {
        std::vector<uint8_t> b = plain;
        b[h2 + HEADER + 2] ^= 0x01; // "t/f2.txt" reads "t/g3.txt": two bits, not mended
        b[h2 + HEADER + 3] ^= 0x01;
        const std::string name = "damaged-path-at-" + at2;
        cases.push_back({"two bits in a path", b, ok_lines({{"t/f2.txt", name}}),
                         "varnu: stored path of the entry at offset " + at2 +
                             " is damaged (read as t/g3.txt); its content is recovered as " + name +
                             "\n",
                         "", name,
                         "varnu: truncated or corrupt entry header\n"
                         "varnu: varnu -r can recover the entries after it\n"});
    }
    {
        // The header and path of t/f2.txt zeroed: the walk steps over the entry to the next
        // header, the only stretch that can have held the entry the archive header counts. (The
        // views take its path length of 0 for the end marker, and do not look past it.)
        std::vector<uint8_t> b = plain;
        std::fill(b.begin() + h2, b.begin() + h2 + HEADER + 8, 0);
        cases.push_back({"a zeroed run across a header", b, ok_lines({}, "t/f2.txt"),
                         "varnu: skipped " + std::to_string(h3 - h2) +
                             " unreadable bytes at offset " + at2 + " (1 entry lost)\n",
                         "t/f2.txt", "", ""});
    }
    {
        std::vector<uint8_t> b(plain.begin(), plain.begin() + h5 + HEADER + 8 + 100);
        cases.push_back({"a cut inside an entry", b, ok_lines({}, "t/f5.txt"),
                         "varnu: entry t/f5.txt claims more data than the file holds\n"
                         "varnu: t/f5.txt: corrupt or unrecoverable data\n",
                         "t/f5.txt", "", "varnu: truncated or corrupt entry header\n"});
    }
    {
        std::vector<uint8_t> b = plain;
        b.insert(b.end(), {'t', 'a', 'i', 'l'});
        cases.push_back({"trailing bytes", b, ok_lines(),
                         "varnu: %p has trailing bytes after the end marker\n", "", "", ""});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "damaged.varnu";
        test::write_file(dir.at(name), c.bytes);
        auto with_path = [&](std::string text) {
            for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, name);
            return text;
        };
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            CliResult t = run({"-t", "--threads", threads, name});
            EXPECT_EQ(3, t.status);
            EXPECT_EQ(c.out, t.out);
            EXPECT_EQ(with_path(c.err), t.err);
            std::filesystem::remove_all(dir.at("out"));
            CliResult d = run({"-d", "--threads", threads, name, "out"});
            EXPECT_EQ(3, d.status);
            EXPECT_EQ(c.out, d.out);
            EXPECT_EQ(with_path(c.err), d.err);
            for (const auto& [path, text] : tree_files()) {
                const bool moved = path == "t/f2.txt" && !c.moved.empty();
                if (path == c.lost || moved) {
                    EXPECT_FALSE(test::file_exists(dir.at("out/" + path))) << path;
                } else {
                    EXPECT_TRUE(text == test::read_file(dir.at("out/" + path))) << path;
                }
                if (moved) {
                    EXPECT_TRUE(text == test::read_file(dir.at("out/" + c.moved)));
                }
            }
        }
        // The views show what the headers say, up to the damage.
        CliResult l = run({"-l", name});
        EXPECT_EQ(c.list_err.empty() ? 0 : 3, l.status);
        EXPECT_EQ(with_path(c.list_err), l.err);
    }

    // With a recovery record, a zeroed run across a header is healed first: every file comes
    // back from -d, and the lines say what the record did.
    std::vector<uint8_t> b = record;
    const size_t h1 = header_of(record, "t/f1.txt");
    std::fill(b.begin() + h1, b.begin() + h1 + 100, 0);
    test::write_file(dir.at("healed.varnu"), b);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("record, threads ") + threads);
        std::filesystem::remove_all(dir.at("out"));
        CliResult d = run({"-d", "--threads", threads, "healed.varnu", "out"});
        EXPECT_EQ(3, d.status);
        EXPECT_EQ("", d.err);
        const std::string heal = d.out.substr(0, d.out.find('\n') + 1);
        EXPECT_EQ(0u, heal.find("recovery record: ")) << d.out;
        EXPECT_NE(std::string::npos, heal.find(" rebuilt from parity, 0 left\n")) << d.out;
        EXPECT_EQ(heal + ok_lines(), d.out);
        for (const auto& [path, text] : tree_files())
            EXPECT_TRUE(text == test::read_file(dir.at("out/" + path))) << path;
        CliResult t = run({"-t", "--threads", threads, "healed.varnu"});
        EXPECT_EQ(3, t.status);
        EXPECT_EQ("", t.err);
        // Then the test of the record itself, block by block.
        EXPECT_EQ(0u, t.out.find(heal + ok_lines() + "  recovery record: ")) << t.out;
        EXPECT_NE(std::string::npos, t.out.find(", all repairable with -r\n")) << t.out;
    }
}

// The entries of the other kinds (a symbolic link, a solid group's index and data) are walked
// as any entry: a header a bit off its CRC-32 is mended, and the search past a damaged stretch
// stops at the next one of them.
TEST_F(DamagedWalk, LinksAndGroupsAreMendedAndFound) {
    test::write_file(dir.at("k/a.txt"), std::string(300, 'a'));
    test::write_file(dir.at("k/big.bin"), std::string(5000, 'b'));
    test::write_file(dir.at("k/c.txt"), std::string(300, 'c'));
    std::filesystem::create_symlink("a.txt", dir.at("k/link"));
    // Stored in order: k/, group 1 (k/a.txt), k/big.bin, group 2 (k/c.txt), k/link.
    ASSERT_EQ(0, run({"-c", "-q", "--links", "--solid=400", "k", "kinds.varnu"}).status);
    const std::vector<uint8_t> clean = test::read_bytes(dir.at("kinds.varnu"));
    const std::string all = "  k// (dir)\n  k/a.txt OK\n  k/big.bin OK\n  k/c.txt OK\n"
                            "  k/link -> a.txt OK\n";
    auto mended = [](size_t at) {
        return "varnu: entry header at offset " + std::to_string(at) + " mended (1 bit flipped)\n";
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string out, err;
        bool big_lost = false;
        int repair_status = 0; // 3 where a path stays damaged or an entry is lost
    };
    std::vector<Case> cases;
    for (const char* path : {"k/link", "varnu-groups/000002.data", "varnu-groups/000001.index"}) {
        std::vector<uint8_t> b = clean;
        const size_t at = header_of(clean, path);
        b[at + 66] ^= 0x08; // a bit of the mtime
        cases.push_back({path, b, all, mended(at)});
    }
    {
        // Two bits of the data entry's path: not mended, but the index before it names its size
        // and SHA-256, and the members come back under their own names.
        std::vector<uint8_t> b = clean;
        std::string path = "varnu-groups/000002.data";
        const size_t at = header_of(clean, path);
        for (size_t i : {13u, 14u}) {
            b[at + HEADER + i] ^= 0x01;
            path[i] ^= 0x01;
        }
        const std::string offset = std::to_string(at);
        cases.push_back({"two bits in a group's data path", b, all,
                         "varnu: stored path of the entry at offset " + offset +
                             " is damaged (read as " + path +
                             "); its content is recovered as damaged-path-at-" + offset + "\n",
                         false, 3});
    }
    {
        std::vector<uint8_t> b = clean;
        const size_t at = header_of(clean, "k/big.bin");
        const size_t next = header_of(clean, "varnu-groups/000002.index");
        std::fill(b.begin() + at, b.begin() + at + HEADER + 8, 0);
        cases.push_back({"a zeroed run up to a group", b,
                         "  k// (dir)\n  k/a.txt OK\n  k/c.txt OK\n  k/link -> a.txt OK\n",
                         "varnu: skipped " + std::to_string(next - at) +
                             " unreadable bytes at offset " + std::to_string(at) +
                             " (1 entry lost)\n",
                         true, 3});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir.at("damaged.varnu"), c.bytes);
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            CliResult t = run({"-t", "--threads", threads, "damaged.varnu"});
            EXPECT_EQ(3, t.status);
            EXPECT_EQ(c.out, t.out);
            EXPECT_EQ(c.err, t.err);
            std::filesystem::remove_all(dir.at("out"));
            CliResult d = run({"-d", "--threads", threads, "damaged.varnu", "out"});
            EXPECT_EQ(3, d.status);
            EXPECT_EQ(c.out, d.out);
            EXPECT_EQ(c.err, d.err);
            EXPECT_EQ(std::string(300, 'a'), test::read_file(dir.at("out/k/a.txt")));
            EXPECT_EQ(std::string(300, 'c'), test::read_file(dir.at("out/k/c.txt")));
            EXPECT_EQ(!c.big_lost, test::file_exists(dir.at("out/k/big.bin")));
            EXPECT_EQ("a.txt", std::filesystem::read_symlink(dir.at("out/k/link")).string());
            std::filesystem::remove_all(dir.at("rep"));
            CliResult r = run({"-r", "--threads", threads, "damaged.varnu", "rep"});
            EXPECT_EQ(c.repair_status, r.status) << r.err;
            EXPECT_EQ(std::string(300, 'a'), test::read_file(dir.at("rep/k/a.txt")));
            EXPECT_EQ(std::string(300, 'c'), test::read_file(dir.at("rep/k/c.txt")));
        }
    }
}

// A pipe is walked strictly, front to back: the walk stops at the first damaged header.
TEST_F(DamagedWalk, APipeIsWalkedStrictly) {
    std::vector<uint8_t> b = test::read_bytes(dir.at("plain.varnu"));
    b[header_of(b, "t/f2.txt") + 66] ^= 0x08;
    test::write_file(dir.at("damaged.varnu"), b);
    const std::string command = "cd '" + dir.path() + "' && cat damaged.varnu | '" +
                                test::varnu_binary() + "' -t - >out.txt 2>err.txt";
    CliResult r;
    r.status = WEXITSTATUS(std::system(command.c_str()));
    r.out = test::read_file(dir.at("out.txt"));
    r.err = test::read_file(dir.at("err.txt"));
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("  t// (dir)\n  t/f0.txt OK\n  t/f1.txt OK\n", r.out);
    EXPECT_EQ("varnu: truncated or corrupt entry header\n", r.err);
}

} // namespace
} // namespace varnu
