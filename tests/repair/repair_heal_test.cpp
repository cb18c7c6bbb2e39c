// -r on archives with a recovery record: a table of damage, each case with the files expected
// back byte for byte, --rebuild writing the original archive again, and, beyond what the record
// holds, never a file written or reported recovered whose bytes differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_format.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using Bytes = std::vector<uint8_t>;
using test::CliResult;
using test::file_exists;
using test::random_bytes;
using test::read_bytes;
using test::read_file;
using test::run_varnu;
using test::ScratchDir;
using test::write_file;

// The tree: small text files before and after one large incompressible file, so that runs of
// damage fall across many entries or inside one entry of many codewords.
struct TreeFile {
    std::string path;
    std::string content;
};

std::vector<TreeFile> tree_files() {
    std::vector<TreeFile> files;
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int line = 0; line < 20 + i * 7; ++line)
            text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        files.push_back({"t/a/f" + std::to_string(100 + i) + ".txt", text});
    }
    const Bytes big = random_bytes(400000, 1501);
    files.push_back({"t/b/big.bin", std::string(big.begin(), big.end())});
    for (int i = 0; i < 40; ++i) {
        const Bytes noise = random_bytes(700 + 37 * i, 1600 + i);
        files.push_back(
            {"t/c/g" + std::to_string(100 + i) + ".bin", std::string(noise.begin(), noise.end())});
    }
    return files;
}

// Offsets of the first entry's path and of the big entry's stored bytes in the archive.
struct Landmarks {
    uint64_t first_path = 0;
    uint64_t big_data = 0;
    uint64_t big_size = 0;
    uint64_t end_marker = 0;
};

uint64_t get_le16v(const uint8_t* p) {
    return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8);
}

Landmarks find_landmarks(const Bytes& a) {
    Landmarks m;
    uint64_t pos = ARCHIVE_HEADER_SIZE;
    m.first_path = pos + ENTRY_HEADER_SIZE;
    for (;;) {
        const uint64_t length = get_le16v(a.data() + pos);
        if (length == 0) break;
        const uint64_t stored = get_le64(a.data() + pos + ENTRY_OFF_STORED_SIZE);
        const std::string path(reinterpret_cast<const char*>(a.data() + pos + ENTRY_HEADER_SIZE),
                               length);
        if (path == "t/b/big.bin") {
            m.big_data = pos + ENTRY_HEADER_SIZE + length;
            m.big_size = stored;
        }
        pos += ENTRY_HEADER_SIZE + length + stored;
    }
    m.end_marker = pos;
    return m;
}

enum class Expect { All, Some };

struct HealCase {
    const char* name;
    void (*damage)(Bytes& a, const Landmarks& m);
    Expect expect;
};

void zero(Bytes& a, uint64_t at, uint64_t n) {
    std::fill(a.begin() + static_cast<std::ptrdiff_t>(at),
              a.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at + n, a.size())), 0);
}

const HealCase CASES[] = {
    {"PathBit", [](Bytes& a, const Landmarks& m) { a[m.first_path + 2] ^= 0x04; }, Expect::All},
    {"HeaderBitsBeyondMending",
     [](Bytes& a, const Landmarks& m) {
         // Five bits of the second entry header's sizes and digest: no CRC-32 mend reaches it.
         uint64_t second = ARCHIVE_HEADER_SIZE + ENTRY_HEADER_SIZE +
                           get_le16v(a.data() + ARCHIVE_HEADER_SIZE) +
                           get_le64(a.data() + ARCHIVE_HEADER_SIZE + ENTRY_OFF_STORED_SIZE);
         (void)m;
         for (int bit : {3, 50, 117, 260, 401}) a[second + bit / 8] ^= 1 << (bit % 8);
     },
     Expect::All},
    {"ArchiveHeader", [](Bytes& a, const Landmarks&) { zero(a, 0, 16); }, Expect::All},
    {"SectorInLargeEntry",
     [](Bytes& a, const Landmarks& m) { zero(a, (m.big_data + 100000) / 4096 * 4096, 4096); },
     Expect::All},
    {"RunAcrossEntries",
     [](Bytes& a, const Landmarks& m) { zero(a, m.end_marker * 85 / 100, m.end_marker * 3 / 100); },
     Expect::All},
    {"Truncation", [](Bytes& a, const Landmarks&) { a.resize(a.size() - a.size() / 100); },
     Expect::All},
    {"RecordDescriptorsDamaged",
     [](Bytes& a, const Landmarks& m) {
         zero(a, m.end_marker + 2, 64); // header copy 0
         zero(a, a.size() - 64, 64);    // header copy 3
         a[m.first_path + 1] ^= 0x10;   // and damage to heal
     },
     Expect::All},
    {"RecordParityDamaged",
     [](Bytes& a, const Landmarks& m) {
         const uint64_t record = a.size() - (m.end_marker + 2);
         zero(a, m.end_marker + 2 + record / 3, record / 10);
         zero(a, (m.big_data + 50000) / 4096 * 4096, 4096);
     },
     Expect::All},
    {"DamageBeyondTheRecord",
     [](Bytes& a, const Landmarks& m) { zero(a, m.end_marker / 4, m.end_marker / 5); },
     Expect::Some},
};

class RepairHeal : public ::testing::TestWithParam<HealCase> {
  protected:
    void SetUp() override {
        for (const TreeFile& f : tree_files()) write_file(dir.at(f.path), f.content);
        CliResult c = run_varnu({"-c", "--recovery", "5", "t", "a.varnu"}, dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        original = read_bytes(dir.at("a.varnu"));
    }
    ScratchDir dir;
    Bytes original;
};

TEST_P(RepairHeal, FilesComeBackExactlyOrNotAtAll) {
    const HealCase c = GetParam();
    Bytes damaged = original;
    c.damage(damaged, find_landmarks(original));
    write_file(dir.at("d.varnu"), damaged);
    // A short budget: the case beyond the record must not wait for the searches.
    CliResult r = run_varnu(
        {"-r", "--time-budget", "1", "d.varnu", "out", "--rebuild", "fixed.varnu"}, dir.path());
    size_t back = 0;
    for (const TreeFile& f : tree_files()) {
        const std::string out = dir.at("out/" + f.path);
        const bool reported = r.out.find(f.path + ": RECOVERED") != std::string::npos;
        if (!file_exists(out)) {
            EXPECT_FALSE(reported) << f.path;
            continue;
        }
        EXPECT_EQ(read_file(out), f.content) << f.path << " written with other bytes";
        ++back;
    }
    EXPECT_EQ(read_bytes(dir.at("d.varnu")), damaged) << "the archive was written";
    if (c.expect == Expect::All) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(back, tree_files().size()) << r.out << r.err;
        EXPECT_NE(r.out.find(", 0 left\n"), std::string::npos) << r.out;
        EXPECT_TRUE(read_bytes(dir.at("fixed.varnu")) == original) << "rebuilt archive differs";
    } else {
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_LT(back, tree_files().size());
        EXPECT_NE(r.out.find("recovery record: "), std::string::npos) << r.out;
    }
    std::printf("%s: %zu of %zu files back, status %d\n", c.name, back, tree_files().size(),
                r.status);
}

INSTANTIATE_TEST_SUITE_P(Damage, RepairHeal, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HealCase>& info) {
                             return info.param.name;
                         });

TEST(RepairHealRebuild, RefusesToOverwriteTheInputAndNeedsARecord) {
    ScratchDir dir;
    write_file(dir.at("t/x.txt"), std::string("some text\n"));
    ASSERT_EQ(run_varnu({"-c", "--recovery", "5", "t", "a.varnu"}, dir.path()).status, 0);
    const Bytes before = read_bytes(dir.at("a.varnu"));
    // The archive under another name of its own: a path, a symbolic link, a hard link.
    ASSERT_EQ(symlink("a.varnu", dir.at("soft.varnu").c_str()), 0);
    ASSERT_EQ(link(dir.at("a.varnu").c_str(), dir.at("hard.varnu").c_str()), 0);
    for (const char* name : {"./a.varnu", "soft.varnu", "hard.varnu"}) {
        SCOPED_TRACE(name);
        CliResult same = run_varnu({"-r", "a.varnu", "out", "--rebuild", name}, dir.path());
        EXPECT_EQ(same.status, 1);
        EXPECT_NE(same.err.find("output would overwrite the input"), std::string::npos) << same.err;
        EXPECT_EQ(read_bytes(dir.at("a.varnu")), before);
        EXPECT_FALSE(file_exists(dir.at("out")));
    }
    EXPECT_TRUE(test::temp_files(dir.path()).empty());

    ASSERT_EQ(run_varnu({"-c", "t", "plain.varnu"}, dir.path()).status, 0);
    CliResult none = run_varnu({"-r", "plain.varnu", "out2", "--rebuild", "f.varnu"}, dir.path());
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.err.find("has no recovery record; nothing rebuilt"), std::string::npos);
    EXPECT_FALSE(file_exists(dir.at("f.varnu")));
    EXPECT_EQ(read_file(dir.at("out2/t/x.txt")), "some text\n");
}

// --rebuild of an archive whose record is built in several groups of stripes: healed, it gets a
// fresh record and is the original byte for byte; beyond its record it keeps the record as found
// (the damaged file's bytes after the protected ones, zeros where the file was cut), for 1, 2
// and 8 threads alike.
TEST(RepairHealRebuild, FreshRecordInGroupsOrTheRecordAsFound) {
    ScratchDir dir;
    write_file(dir.at("t/noise.bin"), random_bytes(size_t{12} << 20, 3101));
    write_file(dir.at("t/z.txt"), std::string("after the large file\n"));
    ASSERT_EQ(run_varnu({"-c", "-0", "--recovery", "5", "t", "a.varnu"}, dir.path()).status, 0);
    const Bytes original = read_bytes(dir.at("a.varnu"));
    ASSERT_GT(original.size(), size_t{RECOVERY_HEADER_SIZE});
    const uint64_t record_size = get_le64(original.data() + original.size() - RECOVERY_HEADER_SIZE +
                                          RECOVERY_OFF_RECORD_SIZE);
    const uint64_t D = original.size() - record_size;
    struct Case {
        const char* name;
        uint64_t from, length; // zeroed, in the protected bytes
        uint64_t cut;          // bytes cut off the end of the file
        bool fresh;
    };
    const Case cases[] = {
        // Runs at the start, the middle and the end of the protected bytes.
        {"healed", 20000, 9000, 0, true},
        {"healed late", D - 70000, 60000, 0, true},
        {"beyond the record", 1 << 20, 4 << 20, 0, false},
        {"beyond the record, cut", 1 << 20, 4 << 20, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = original;
        std::fill(damaged.begin() + static_cast<long>(c.from),
                  damaged.begin() + static_cast<long>(c.from + c.length), uint8_t{0});
        if (c.name == std::string("healed")) // and a second run far from the first
            std::fill(damaged.begin() + (6 << 20), damaged.begin() + (6 << 20) + 5000, uint8_t{0});
        damaged.resize(damaged.size() - c.cut);
        write_file(dir.at("d.varnu"), damaged);
        Bytes first;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(threads);
            std::filesystem::remove_all(dir.at("out"));
            std::filesystem::remove(dir.at("h.varnu"));
            CliResult r = run_varnu({"-r", "--threads", threads, "--time-budget", "1", "d.varnu",
                                     "out", "--rebuild", "h.varnu"},
                                    dir.path());
            EXPECT_EQ(r.status, c.fresh ? 0 : 3) << r.out << r.err;
            const Bytes rebuilt = read_bytes(dir.at("h.varnu"));
            ASSERT_EQ(rebuilt.size(), original.size());
            if (c.fresh) {
                EXPECT_TRUE(rebuilt == original) << "rebuilt archive differs";
            } else {
                Bytes found(damaged.begin() + static_cast<long>(D), damaged.end());
                found.resize(record_size, 0);
                EXPECT_TRUE(Bytes(rebuilt.begin() + static_cast<long>(D), rebuilt.end()) == found)
                    << "the record as found differs";
            }
            if (first.empty()) first = rebuilt;
            EXPECT_TRUE(rebuilt == first) << "differs from one thread's";
        }
    }
    EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

// Runs varnu in cwd with its files limited to limit bytes (SIGXFSZ ignored, so that writes
// past it fail with EFBIG, or left to end the process) and its output dropped; the exit
// status, or 128 + the signal that ended it.
int run_with_file_limit(const std::vector<std::string>& args, const std::string& cwd,
                        uint64_t limit, bool ignore_signal) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        const rlimit cap{limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
        if (ignore_signal) signal(SIGXFSZ, SIG_IGN);
        test::exec_varnu(args);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A healed archive that cannot be written whole (the file size limit is below it) leaves the
// file that was there as it was and no temporary file, whether the write fails or the limit's
// signal ends the run; the files are still recovered when the write fails.
TEST(RepairHealRebuild, AFailedWriteLeavesTheOldFileAndNothingElse) {
    ScratchDir dir;
    for (int i = 0; i < 12; ++i) {
        const Bytes noise = random_bytes(3000, 1700 + i);
        write_file(dir.at("t/f" + std::to_string(i) + ".bin"), noise);
    }
    ASSERT_EQ(run_varnu({"-c", "--recovery", "5", "t", "a.varnu"}, dir.path()).status, 0);
    Bytes damaged = read_bytes(dir.at("a.varnu"));
    damaged[ARCHIVE_HEADER_SIZE + ENTRY_HEADER_SIZE + 1] ^= 0x02; // a bit of the first path
    write_file(dir.at("a.varnu"), damaged);
    // Named like an archive, so that -y may replace it.
    write_file(dir.at("old.varnu"), std::string("what was there\n"));
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "write fails" : "signal ends the run");
        std::filesystem::remove_all(dir.at("out"));
        const int status = run_with_file_limit(
            {"-r", "-y", "a.varnu", "out", "--rebuild", "old.varnu"}, dir.path(), 16384, ignore);
        EXPECT_EQ(status, ignore ? 2 : 128 + SIGXFSZ);
        EXPECT_EQ(read_file(dir.at("old.varnu")), "what was there\n");
        EXPECT_TRUE(test::temp_files(dir.path()).empty());
        EXPECT_EQ(read_bytes(dir.at("a.varnu")), damaged);
        if (ignore) {
            EXPECT_EQ(read_bytes(dir.at("out/t/f0.bin")), random_bytes(3000, 1700));
        }
    }
    // Without the limit the healed archive replaces the file, which keeps its permissions.
    ASSERT_EQ(chmod(dir.at("old.varnu").c_str(), 0640), 0);
    std::filesystem::remove_all(dir.at("out"));
    CliResult r = run_varnu({"-r", "-y", "a.varnu", "out", "--rebuild", "old.varnu"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("recovery record: wrote the healed archive to old.varnu\n"),
              std::string::npos)
        << r.out;
    damaged[ARCHIVE_HEADER_SIZE + ENTRY_HEADER_SIZE + 1] ^= 0x02;
    EXPECT_EQ(read_bytes(dir.at("old.varnu")), damaged);
    struct stat st {};
    ASSERT_EQ(stat(dir.at("old.varnu").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

// The record's geometry, read from its last header copy as the format lays it out.
struct RecordGeometry {
    uint64_t B = 0, D = 0, S = 0, k = 0, m = 0;
    uint64_t data_blocks = 0, table_chunks = 0;
    uint64_t table_a = 0, table_b = 0; // file offsets of the two table copies
    uint64_t all_blocks = 0;           // data, parity, both tables' chunks, four header copies
};

RecordGeometry record_geometry(const Bytes& a) {
    RecordGeometry g;
    const uint8_t* h = a.data() + a.size() - 64;
    g.B = get_le32(h + 12);
    g.D = get_le64(h + 16);
    g.S = get_le64(h + 24);
    g.k = get_le16v(h + 32);
    g.m = get_le16v(h + 34);
    g.data_blocks = (g.D + g.B - 1) / g.B;
    const uint64_t values = g.data_blocks + g.S * g.m;
    const uint64_t per_chunk = g.B / 4 - 1;
    g.table_chunks = (values + per_chunk - 1) / per_chunk;
    g.table_a = g.D + 64;
    g.table_b = g.D + 192 + g.table_chunks * g.B + g.S * g.m * g.B;
    g.all_blocks = values + 2 * g.table_chunks + 4;
    return g;
}

class RepairHealRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const TreeFile& f : tree_files()) write_file(dir.at(f.path), f.content);
        ASSERT_EQ(run_varnu({"-c", "--recovery", "5", "t", "a.varnu"}, dir.path()).status, 0);
        original = read_bytes(dir.at("a.varnu"));
        geometry = record_geometry(original);
        marks = find_landmarks(original);
    }
    ScratchDir dir;
    Bytes original;
    RecordGeometry geometry;
    Landmarks marks;
};

// The line of -r counts every block as the layout has them: damaged data blocks rebuilt from
// the parity, bit errors in a codeword corrected by the BCH code, a damaged table chunk that
// costs the archive nothing.
TEST_F(RepairHealRecord, TheRecordLineCountsEachBlockOnce) {
    const RecordGeometry& g = geometry;
    const uint64_t first = (marks.big_data + 100000) / g.B + 1; // whole blocks inside big.bin
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        uint64_t found, in_archive, by_bch, by_parity;
    };
    const Case cases[] = {
        {"three zeroed data blocks", [&](Bytes& a) { zero(a, first * g.B, 3 * g.B); }, 3, 3, 0, 3},
        {"one bit in a data block", [&](Bytes& a) { a[first * g.B + 10] ^= 0x20; }, 1, 1, 1, 0},
        {"one copy of a table chunk", [&](Bytes& a) { a[g.table_a + 7] ^= 0x01; }, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = original;
        c.damage(damaged);
        write_file(dir.at("d.varnu"), damaged);
        std::filesystem::remove_all(dir.at("out"));
        CliResult r = run_varnu({"-r", "d.varnu", "out"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string line =
            "recovery record: " + std::to_string(c.found) + " of " + std::to_string(g.all_blocks) +
            " blocks damaged, " + std::to_string(c.in_archive) + " of " +
            std::to_string(g.data_blocks) + " in the archive: " + std::to_string(c.by_bch) +
            " corrected by BCH, 0 by bit flips, " + std::to_string(c.by_parity) +
            " rebuilt from parity, 0 left\n";
        EXPECT_EQ(r.out.substr(0, line.size()), line) << r.out;
    }
}

// Both copies of a table chunk damaged alike: the blocks it describes check against a wrong
// value, yet every entry checks out. The rebuilt archive gets a fresh record and passes -t,
// and -a over the damaged archive writes a new record instead of refusing.
TEST_F(RepairHealRecord, ATableLostInBothCopiesIsWrittenAfresh) {
    Bytes damaged = original;
    const uint64_t value = 5; // the checksum of data block 5, wrong in both copies
    damaged[geometry.table_a + 4 * value] ^= 0x01;
    damaged[geometry.table_b + 4 * value] ^= 0x01;
    write_file(dir.at("d.varnu"), damaged);
    CliResult r = run_varnu({"-r", "d.varnu", "out", "--rebuild", "fixed.varnu"}, dir.path());
    EXPECT_NE(r.out.find("recovery record: wrote the healed archive to fixed.varnu\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(read_bytes(dir.at("fixed.varnu")) == original) << "rebuilt archive differs";
    CliResult t = run_varnu({"-t", "fixed.varnu"}, dir.path());
    EXPECT_EQ(t.status, 0) << t.out << t.err;

    write_file(dir.at("more/new.txt"), std::string("added\n"));
    CliResult a = run_varnu({"-a", "d.varnu", "more"}, dir.path());
    EXPECT_EQ(a.status, 0) << a.err;
    CliResult after = run_varnu({"-t", "d.varnu"}, dir.path());
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("nothing to repair"), std::string::npos) << after.out;

    // A bit error in an entry's stored bytes where the block's value is lost too: the entry
    // decodes only by correcting it, so nothing vouches for its block and -a still refuses.
    Bytes bit_hit = original;
    const uint64_t block = marks.big_data / geometry.B + 2;
    bit_hit[block * geometry.B + 1] ^= 0x10;
    bit_hit[geometry.table_a + 4 * block] ^= 0x01;
    bit_hit[geometry.table_b + 4 * block] ^= 0x01;
    write_file(dir.at("p.varnu"), bit_hit);
    CliResult refused = run_varnu({"-a", "p.varnu", "more"}, dir.path());
    EXPECT_EQ(refused.status, 3) << refused.err;
}

// An existing FILE: never a file that is no archive, never the archive itself; otherwise -y,
// -n and the answer decide, and the healed archive takes the name's place by a rename (a hard
// link to the old file keeps the old bytes).
TEST_F(RepairHealRecord, RebuildAsksBeforeReplacingAFile) {
    Bytes damaged = original;
    damaged[marks.first_path + 1] ^= 0x10;
    write_file(dir.at("d.varnu"), damaged);
    const std::string old_archive = "VARN old bytes\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string answer;
        int status;
        bool replaced;
        std::string err;
    };
    const Case cases[] = {
        {"no answer", {}, "", 0, false, "varnu: h.varnu exists. Overwrite? [y/N] "},
        {"answer no", {}, "n\n", 0, false, "varnu: h.varnu exists. Overwrite? [y/N] "},
        {"answer yes", {}, "y\n", 0, true, "varnu: h.varnu exists. Overwrite? [y/N] "},
        {"-n", {"-n"}, "", 0, false, "varnu: h.varnu exists, skipping (--no-clobber)\n"},
        {"-y", {"-y"}, "", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.at("out"));
        std::filesystem::remove(dir.at("h.varnu"));
        std::filesystem::remove(dir.at("h.link"));
        write_file(dir.at("h.varnu"), old_archive);
        ASSERT_EQ(link(dir.at("h.varnu").c_str(), dir.at("h.link").c_str()), 0);
        std::vector<std::string> args = {"-r", "d.varnu", "out", "--rebuild", "h.varnu"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = run_varnu(args, dir.path(), c.answer);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir.at("out/t/b/big.bin")).size(), 400000u);
        if (c.replaced) {
            EXPECT_TRUE(read_bytes(dir.at("h.varnu")) == original);
        } else {
            EXPECT_EQ(read_file(dir.at("h.varnu")), old_archive);
        }
        EXPECT_EQ(read_file(dir.at("h.link")), old_archive) << "written in place";
    }
    // A file that is no archive is refused before anything is done, whatever the policy.
    write_file(dir.at("notes.txt"), std::string("my notes\n"));
    std::filesystem::remove_all(dir.at("out"));
    CliResult r = run_varnu({"-r", "-y", "d.varnu", "out", "--rebuild", "notes.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnu: notes.txt exists and is not a varnu archive; not overwriting it\n");
    EXPECT_EQ(read_file(dir.at("notes.txt")), "my notes\n");
    EXPECT_FALSE(file_exists(dir.at("out")));
}

// Through a symbolic link the file it names is written and the link stays: a link to an
// archive, and a dangling link into another directory (its target is created).
TEST_F(RepairHealRecord, RebuildWritesThroughALink) {
    Bytes damaged = original;
    damaged[marks.first_path + 1] ^= 0x10;
    write_file(dir.at("d.varnu"), damaged);
    write_file(dir.at("keep/old.varnu"), std::string("VARN old\n"));
    ASSERT_EQ(symlink("keep/old.varnu", dir.at("to-old").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere/new.varnu", dir.at("keep/to-new").c_str()), 0);
    std::filesystem::create_directories(dir.at("elsewhere"));
    for (const char* name : {"to-old", "keep/to-new"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(dir.at("out"));
        CliResult r = run_varnu({"-r", "-y", "d.varnu", "out", "--rebuild", name}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.at(name)));
    }
    EXPECT_TRUE(read_bytes(dir.at("keep/old.varnu")) == original);
    EXPECT_TRUE(read_bytes(dir.at("elsewhere/new.varnu")) == original);
    // The file made where the link dangled has the bits of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(dir.at("elsewhere/new.varnu").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_TRUE(test::temp_files(dir.path()).empty());
    EXPECT_TRUE(test::temp_files(dir.at("keep")).empty());
}

} // namespace
} // namespace varnu
