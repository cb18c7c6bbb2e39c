// Crash safety of -a: the append is killed (SIGKILL, injected by strace at the N-th call of a
// chosen system call, for N = 1, 2, ... until a run completes) on both the in-place and the
// rewrite path. Afterwards the archive must hold either its old bytes or the new entry set
// (scanning cleanly), except for the one window the in-place path cannot close: a kill while
// the new entries are being copied over the old end marker leaves the old entries followed
// by part of the new bytes and no end marker. That state is checked exactly, and so is what
// -t and -r make of it. After every kill the next -a must put the archive right (the old or
// the new entry set), remove the temporary files the kill left and add its own entry.
// Temporary files are never read by the program. Skipped when strace is missing or cannot
// trace here.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "archive/archive_scan.h"
#include "robust_fixture.h"

namespace varnu::test {
namespace {

void set_fixed_mtime(const std::string& path) {
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Fills dir with the base archive "a.varnu" (a.txt, b.bin; with a recovery record when
// record is set) and the inputs of the append.
void prepare(const std::string& dir, bool rewrite, bool record = false) {
    write_file(dir + "/a.txt", random_bytes(20000, 1));
    write_file(dir + "/b.bin", random_bytes(30000, 2));
    for (const char* f : {"a.txt", "b.bin"}) set_fixed_mtime(dir + "/" + f);
    std::vector<std::string> create{"-c", "a.txt", "a.varnu"};
    if (record) create.insert(create.end(), {"--recovery", "5"});
    LimitedResult c = run_varnu_limited(create, dir, 300);
    ASSERT_EQ(c.status, 0) << c.err;
    LimitedResult a = run_varnu_limited({"-a", "a.varnu", "b.bin"}, dir, 300);
    ASSERT_EQ(a.status, 0) << a.err;
    // The inputs of the append under test: three new files (several copy chunks), and for the
    // rewrite path a changed a.txt that replaces the stored one.
    write_file(dir + "/n1.bin", random_bytes(150000, 3));
    write_file(dir + "/n2.bin", random_bytes(90000, 4));
    write_file(dir + "/n3.txt", std::string(5000, 'z'));
    if (rewrite) write_file(dir + "/a.txt", random_bytes(25000, 5));
    for (const char* f : {"a.txt", "n1.bin", "n2.bin", "n3.txt"}) set_fixed_mtime(dir + "/" + f);
}

std::vector<std::string> append_args(bool rewrite) {
    std::vector<std::string> args{"-a", "a.varnu", "n1.bin", "n2.bin", "n3.txt"};
    if (rewrite) args.push_back("a.txt");
    return args;
}

bool scans(const std::string& path, std::vector<std::string>& paths, int64_t& end_marker) {
    int version = 0;
    uint32_t count = 0;
    uint64_t size = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    if (scan_archive(path.c_str(), version, count, size, index, end_marker, status) != 0)
        return false;
    paths.clear();
    for (const ArchiveIndexEntry& e : index.entries) paths.push_back(e.path);
    return true;
}

struct KillTally {
    int points = 0; // kills injected
    int old_state = 0, new_state = 0, torn = 0;
    int temp_left = 0;
    int torn_completed = 0, torn_cut = 0; // what the next append made of a torn archive
    bool torn_modes_checked = false;
};

void check_torn(const std::string& dir, const std::vector<uint8_t>& old_bytes,
                const std::vector<uint8_t>& new_bytes, int64_t old_end, KillTally& tally) {
    const std::vector<uint8_t> now = read_bytes(dir + "/a.varnu");
    // The old archive unchanged up to and including its end marker (the header still names
    // the old count), then a prefix of the new entries' bytes after their first two, as the
    // new entries are put in behind the old marker before it is replaced.
    const size_t kept = static_cast<size_t>(old_end) + 2;
    ASSERT_GE(now.size(), kept);
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + kept, old_bytes.begin()));
    ASSERT_LE(now.size(), new_bytes.size());
    EXPECT_TRUE(std::equal(now.begin() + kept, now.end(), new_bytes.begin() + kept));
    if (tally.torn_modes_checked) return;
    tally.torn_modes_checked = true;
    // -t and -r read the old entries and report what they made of the torn rest (walked as far
    // as it goes).
    LimitedResult t = run_varnu_limited({"-t", "a.varnu"}, dir, 300);
    EXPECT_EQ(t.status, 3) << t.err;
    EXPECT_NE(t.out.find("  a.txt OK"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("  b.bin OK"), std::string::npos) << t.out;
    EXPECT_NE(t.err, "") << "the torn rest is reported";
    LimitedResult r = run_varnu_limited({"-r", "a.varnu", "rep"}, dir, 300);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("a.txt: RECOVERED at L0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.bin: RECOVERED at L0"), std::string::npos) << r.out;
    EXPECT_NE(r.err, "") << "the torn rest is reported";
    std::printf("torn archive: %zu bytes = %lld old + %zu of %zu new; -t %d, -r %d (%s)\n",
                now.size(), static_cast<long long>(old_end), now.size() - old_end,
                new_bytes.size() - old_end, t.status, r.status,
                r.err.substr(0, r.err.find('\n')).c_str());
}

// The next append after a kill: it puts the archive right (completing or cutting back an
// interrupted in-place append, removing the temporary files), adds its entry and leaves the
// old or the new entry set plus that entry, every entry intact.
void check_next_append(const std::string& dir, const std::vector<std::string>& old_paths,
                       const std::vector<std::string>& new_paths, bool torn, KillTally& tally) {
    write_file(dir + "/n4.txt", "the next append");
    LimitedResult a = run_varnu_limited({"-a", "a.varnu", "n4.txt"}, dir, 300);
    EXPECT_EQ(a.status, 0) << a.err;
    if (torn) {
        const bool completed =
            a.err.find("completed an interrupted append to a.varnu") != std::string::npos;
        const bool cut = a.err.find("cut a.varnu back to its last end marker") != std::string::npos;
        EXPECT_TRUE(completed || cut) << a.err;
        (completed ? tally.torn_completed : tally.torn_cut)++;
    }
    EXPECT_TRUE(temp_files(dir).empty());
    std::vector<std::string> paths;
    int64_t end = 0;
    ASSERT_TRUE(scans(dir + "/a.varnu", paths, end));
    std::vector<std::string> from_old = old_paths, from_new = new_paths;
    from_old.push_back("n4.txt");
    from_new.push_back("n4.txt");
    EXPECT_TRUE(paths == from_old || paths == from_new);
    LimitedResult t = run_varnu_limited({"-t", "a.varnu"}, dir, 300);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
}

void run_kill_sweep(bool rewrite, KillTally& tally, bool record = false) {
    // The reference: the same append run to its end.
    ScratchDir ref;
    prepare(ref.path(), rewrite, record);
    const std::vector<uint8_t> old_bytes = read_bytes(ref.at("a.varnu"));
    std::vector<std::string> old_paths, new_paths;
    int64_t old_end = 0, new_end = 0;
    ASSERT_TRUE(scans(ref.at("a.varnu"), old_paths, old_end));
    LimitedResult done = run_varnu_limited(append_args(rewrite), ref.path(), 300);
    ASSERT_EQ(done.status, 0) << done.err;
    const std::vector<uint8_t> new_bytes = read_bytes(ref.at("a.varnu"));
    ASSERT_TRUE(scans(ref.at("a.varnu"), new_paths, new_end));

    const char* calls[] = {"write",     "fsync,fdatasync", "rename,renameat,renameat2",
                           "ftruncate", "unlink,unlinkat", "openat"};
    for (const char* call : calls) {
        bool completed_seen = false;
        for (int n = 1; n <= 500 && !completed_seen; ++n) {
            SCOPED_TRACE(std::string(rewrite ? "rewrite" : "in place") + ", kill at " + call +
                         " #" + std::to_string(n));
            ScratchDir dir;
            prepare(dir.path(), rewrite, record);
            // LeakSanitizer cannot run under ptrace: sanitizer builds run without it here.
            std::vector<std::string> argv{
                "strace",
                "-f",
                "-o",
                "/dev/null",
                "-E",
                "ASAN_OPTIONS=detect_leaks=0",
                "-e",
                std::string("trace=") + call,
                "-e",
                std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n),
                varnu_binary()};
            const std::vector<std::string> args = append_args(rewrite);
            argv.insert(argv.end(), args.begin(), args.end());
            LimitedResult r = run_command_limited(argv, "strace", dir.path(), 300);
            ASSERT_FALSE(r.timed_out);
            const bool completed = r.status == 0;
            if (!completed) {
                ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
                tally.points++;
            }
            const std::vector<uint8_t> now = read_bytes(dir.at("a.varnu"));
            std::vector<std::string> paths;
            int64_t end = 0;
            const std::vector<std::string> temps = temp_files(dir.path());
            tally.temp_left += static_cast<int>(temps.size());
            // One run makes one temporary file at a time; a kill can only leave that one.
            EXPECT_LE(temps.size(), 1u);
            if (completed) {
                EXPECT_EQ(now, new_bytes);
                EXPECT_TRUE(temps.empty());
                completed_seen = true;
                continue;
            }
            bool torn = false;
            if (now == old_bytes) {
                tally.old_state++;
            } else if (scans(dir.at("a.varnu"), paths, end)) {
                EXPECT_EQ(paths, new_paths);
                EXPECT_EQ(end, new_end);
                LimitedResult t = run_varnu_limited({"-t", "a.varnu"}, dir.path(), 300);
                EXPECT_EQ(t.status, 0) << t.err;
                if (record) {
                    EXPECT_NE(t.out.find("  recovery record: 0 of "), std::string::npos) << t.out;
                }
                tally.new_state++;
            } else {
                ASSERT_FALSE(rewrite || record) << "the rewrite path left a torn archive";
                check_torn(dir.path(), old_bytes, new_bytes, old_end, tally);
                tally.torn++;
                torn = true;
            }
            // A temporary file that survived is never picked up by the program. The in-place
            // path's holds entries without an archive header, which -l refuses; the rewrite
            // path's is a prefix of the new archive: refused while incomplete, and exactly the
            // new archive when the kill came after it was written.
            for (const std::string& t : temps) {
                LimitedResult l = run_varnu_limited({"-l", t}, dir.path(), 60);
                if (!rewrite && !record) {
                    EXPECT_EQ(l.status, 3) << t;
                } else {
                    const std::vector<uint8_t> held = read_bytes(dir.at(t));
                    // The archive part is written in order; the record is built a group of
                    // stripes at a time into its place, so past the end marker a byte not yet
                    // written still reads as zero.
                    const size_t archive_end = static_cast<size_t>(new_end) + 2;
                    bool own_bytes = held.size() <= new_bytes.size();
                    for (size_t i = 0; own_bytes && i < held.size(); ++i)
                        own_bytes = held[i] == new_bytes[i] || (i >= archive_end && held[i] == 0);
                    EXPECT_TRUE(own_bytes) << t << " holds bytes that are not the new archive's";
                    // With a record, -l (which stops at the end marker) reads the new entries
                    // as soon as they and their end marker are in, record or not.
                    const bool readable =
                        held == new_bytes ||
                        (record && held.size() >= static_cast<size_t>(new_end) + 2);
                    EXPECT_EQ(l.status, readable ? 0 : 3) << t << "\n" << l.err;
                }
            }
            check_next_append(dir.path(), old_paths, new_paths, torn, tally);
        }
        EXPECT_TRUE(completed_seen) << call << ": no run completed within 500 kill points";
    }
}

TEST(AppendKill, InPlaceAppendLeavesOldNewOrTheDocumentedTornState) {
    if (!strace_usable()) SKIP_OR_FAIL_IN_CI("strace is missing or cannot trace here");
    KillTally tally;
    run_kill_sweep(false, tally);
    std::printf("in place: %d kill points: %d old, %d new, %d torn (next append: %d completed, "
                "%d cut back); %d temporary files left\n",
                tally.points, tally.old_state, tally.new_state, tally.torn, tally.torn_completed,
                tally.torn_cut, tally.temp_left);
    EXPECT_GT(tally.points, 10);
}

TEST(AppendKill, RewriteAppendLeavesOldOrNew) {
    if (!strace_usable()) SKIP_OR_FAIL_IN_CI("strace is missing or cannot trace here");
    KillTally tally;
    run_kill_sweep(true, tally);
    std::printf("rewrite: %d kill points: %d old, %d new; %d temporary files left\n", tally.points,
                tally.old_state, tally.new_state, tally.temp_left);
    EXPECT_EQ(tally.torn, 0);
    EXPECT_GT(tally.points, 10);
}

// An archive with a recovery record is always rewritten: a kill leaves the old archive with
// its old record or the new one with a record that covers it.
TEST(AppendKill, ArchiveWithRecordLeavesOldOrNewEachWithItsRecord) {
    if (!strace_usable()) GTEST_SKIP() << "strace is missing or cannot trace here";
    KillTally tally;
    run_kill_sweep(false, tally, true);
    std::printf("with record: %d kill points: %d old, %d new; %d temporary files left\n",
                tally.points, tally.old_state, tally.new_state, tally.temp_left);
    EXPECT_EQ(tally.torn, 0);
    EXPECT_GT(tally.points, 10);
}

} // namespace
} // namespace varnu::test
