// -r on archives with a recovery record: a table of damage, each case with the files expected
// back byte for byte, --rebuild writing the original archive again, and, beyond what the record
// holds, never a file written or reported recovered whose bytes differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_format.h"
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
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>("varnu")};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(test::varnu_binary(), argv.data());
        _exit(127);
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
    write_file(dir.at("old.varnu"), std::string("what was there\n"));
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "write fails" : "signal ends the run");
        std::filesystem::remove_all(dir.at("out"));
        const int status = run_with_file_limit({"-r", "a.varnu", "out", "--rebuild", "old.varnu"},
                                               dir.path(), 16384, ignore);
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
    CliResult r = run_varnu({"-r", "a.varnu", "out", "--rebuild", "old.varnu"}, dir.path());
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

} // namespace
} // namespace varnu
