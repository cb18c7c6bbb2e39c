// The program among other processes and users: outputs that are links to files elsewhere,
// stored modes with set-id bits, and times restored on what extraction and repair write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ops/extract.h"
#include "payload/compress.h"
#include "platform/fs.h"
#include "repair/repair_driver.h"
#include "robust_fixture.h"

namespace varnu::test {
namespace {

constexpr double LIMIT_SECONDS = 120;

LimitedResult run(const ScratchDir& dir, const std::vector<std::string>& args) {
    LimitedResult r = run_varnu_limited(args, dir.path(), LIMIT_SECONDS);
    EXPECT_FALSE(r.timed_out) << args[0];
    return r;
}

struct stat lstat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The output directory already holds a hard link and a symbolic link to a file elsewhere:
// extraction with -y and repair replace both names with the archived file, and the file
// they pointed to keeps its content and mode.
TEST(HostileWorld, LinksInTheOutputAreReplacedNotWrittenThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"extract", {"-d", "a.varnu", "out", "-y"}, "out"},
        {"repair", {"-r", "a.varnu", "rep"}, "rep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_raw_archive(dir.at("a.varnu"), {raw_file_entry("hard", {'n', 'e', 'w', '1'}),
                                              raw_file_entry("soft", {'n', 'e', 'w', '2'})});
        write_file(dir.at("victim"), "victim");
        ASSERT_EQ(chmod(dir.at("victim").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(dir.at(c.out).c_str(), 0755), 0);
        ASSERT_EQ(link(dir.at("victim").c_str(), dir.at(c.out + "/hard").c_str()), 0);
        ASSERT_EQ(symlink(dir.at("victim").c_str(), dir.at(c.out + "/soft").c_str()), 0);
        LimitedResult r = run(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.at("victim")), "victim");
        struct stat victim = lstat_of(dir.at("victim"));
        EXPECT_EQ(victim.st_mode & 07777u, 0600u);
        EXPECT_EQ(victim.st_nlink, 1u);
        for (const char* name : {"hard", "soft"}) {
            struct stat st = lstat_of(dir.at(c.out + "/" + name));
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(st.st_mode & 07777u, 0644u) << name;
        }
        EXPECT_EQ(read_file(dir.at(c.out + "/hard")), "new1");
        EXPECT_EQ(read_file(dir.at(c.out + "/soft")), "new2");
    }
}

// Under -n, and when the question is refused, an existing link is skipped like a file.
// A directory entry that cannot be made (a file in its way, a read-only parent for an ordinary
// user) is reported and ends -d and -r with status 2, while the entries after it are still
// written, on one thread and on several.
TEST(HostileWorld, DirectoryThatCannotBeMadeIsStatusTwo) {
    enum class Mode { Extract, Repair };
    struct Case {
        const char* name;
        Mode mode;
        std::string out;
    };
    const Case cases[] = {{"extract", Mode::Extract, "out"}, {"repair", Mode::Repair, "rep"}};
    for (const Case& c : cases) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            ScratchDir dir;
            write_raw_archive(dir.at("a.varnu"),
                              {raw_dir_entry("blocked/"), raw_dir_entry("ro/inner/"),
                               raw_file_entry("z.txt", {'z'})});
            const std::string archive = dir.at("a.varnu");
            const std::string out = dir.at(c.out);
            ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
            ASSERT_EQ(mkdir((out + "/ro").c_str(), 0555), 0);
            write_file(out + "/blocked", "a file in the way");
            ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
            ASSERT_EQ(chmod(out.c_str(), 0777), 0);
            ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
            // As an ordinary user, for whom the read-only directory is one.
            CliResult r = run_as_user([&] {
                if (c.mode == Mode::Repair)
                    return repair_archive(archive.c_str(), RepairSettings{.out_dir = out.c_str(),
                                                                          .threads = threads});
                return extract_or_test(archive.c_str(), ReadMode::Extract,
                                       ExtractSettings{.out_dir = out.c_str(),
                                                       .overwrite = OVERWRITE_FORCE,
                                                       .threads = threads});
            });
            if (r.status == CANNOT_SWITCH_USER)
                SKIP_OR_FAIL_IN_CI("cannot switch to an ordinary user");
            const std::string prefix = "varnu: cannot create directory " + out + "/";
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, prefix + "blocked/: Not a directory\n" + prefix +
                                 "ro/inner/: Permission denied\n");
            EXPECT_EQ(read_file(out + "/z.txt"), "z");
            EXPECT_EQ(read_file(out + "/blocked"), "a file in the way");
            EXPECT_FALSE(file_exists(out + "/ro/inner"));
        }
    }
}

TEST(HostileWorld, ExistingLinkIsSkippedUnderNoClobber) {
    ScratchDir dir;
    write_raw_archive(dir.at("a.varnu"), {raw_file_entry("soft", {'x'})});
    ASSERT_EQ(mkdir(dir.at("out").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", dir.at("out/soft").c_str()), 0);
    LimitedResult r = run(dir, {"-d", "a.varnu", "out", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "varnu: out/soft exists, skipping (--no-clobber)\n");
    EXPECT_EQ(r.out, "  soft skipped\n");
    EXPECT_TRUE(S_ISLNK(lstat_of(dir.at("out/soft")).st_mode));
}

// Files and directories written by -d and -r carry the entry's mtime; a directory gets it
// after the files below it were written.
TEST(HostileWorld, ModificationTimesAreRestored) {
    ScratchDir dir;
    RawEntry top = raw_dir_entry("top/");
    top.info.mtime = 1500000000;
    RawEntry sub = raw_dir_entry("top/sub/");
    sub.info.mtime = 1500000100;
    RawEntry file = raw_file_entry("top/sub/f", {'f'});
    file.info.mtime = 1400000000;
    RawEntry old = raw_file_entry("old", {'o'});
    old.info.mtime = -86400; // before 1970
    write_raw_archive(dir.at("a.varnu"), {top, sub, file, old});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "a.varnu", "out"}, {"-r", "a.varnu", "rep"}}) {
        SCOPED_TRACE(args[0]);
        LimitedResult r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string out = dir.at(args[2]);
        EXPECT_EQ(lstat_of(out + "/top").st_mtime, 1500000000);
        EXPECT_EQ(lstat_of(out + "/top/sub").st_mtime, 1500000100);
        EXPECT_EQ(lstat_of(out + "/top/sub/f").st_mtime, 1400000000);
        EXPECT_EQ(lstat_of(out + "/old").st_mtime, -86400);
    }
}

// Stored modes 06777 and 01777 with and without --same-permissions, by root and by another
// user, under umask 027: set-id bits only on request, the sticky bit always, the umask for
// everyone but root.
TEST(HostileWorld, SetIdBitsAndUmaskPolicy) {
    struct Case {
        bool as_other_user;
        bool same_permissions;
        uint32_t file_setid, file_sticky, dir_sticky;
    };
    const bool root = geteuid() == 0;
    const uint32_t mask = root ? 07777 : 07750; // the current user: root or not
    const std::vector<Case> cases = {
        {false, false, 0777 & mask, 01777 & mask, 01777 & mask},
        {false, true, 06777 & mask, 01777 & mask, 01777 & mask},
        {true, false, 0750, 01750, 01750},
        {true, true, 06750, 01750, 01750},
    };
    const mode_t saved_umask = umask(027);
    for (const Case& c : cases) {
        if (c.as_other_user && (!root || access("/usr/bin/setpriv", X_OK) != 0)) {
            if (running_in_ci()) ADD_FAILURE() << "missing under CI: root and setpriv";
            continue;
        }
        for (const char* mode : {"-d", "-r"}) {
            SCOPED_TRACE(std::string(mode) + (c.as_other_user ? " other user" : " this user") +
                         (c.same_permissions ? " --same-permissions" : ""));
            ScratchDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
            RawEntry setid = raw_file_entry("setid", {'s'});
            setid.info.mode = 06777;
            RawEntry sticky = raw_file_entry("sticky", {'t'});
            sticky.info.mode = 01777;
            RawEntry shared = raw_dir_entry("shared/");
            shared.info.mode = 01777;
            write_raw_archive(dir.at("a.varnu"), {setid, sticky, shared});
            ASSERT_EQ(chmod(dir.at("a.varnu").c_str(), 0644), 0);
            std::vector<std::string> argv;
            if (c.as_other_user) {
                argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            }
            argv.insert(argv.end(), {varnu_binary(), mode, "a.varnu", "out"});
            if (c.same_permissions) argv.push_back("--same-permissions");
            LimitedResult r = run_command_limited(argv, "varnu", dir.path(), LIMIT_SECONDS);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(lstat_of(dir.at("out/setid")).st_mode & 07777u, c.file_setid);
            EXPECT_EQ(lstat_of(dir.at("out/sticky")).st_mode & 07777u, c.file_sticky);
            EXPECT_EQ(lstat_of(dir.at("out/shared")).st_mode & 07777u, c.dir_sticky);
        }
    }
    umask(saved_umask);
}

// Two appends started together on one archive, on each pair of paths (in place: a new stored
// path; rewrite: a stored path that is replaced): one writer waits for the other, and both
// entries are in the archive afterwards with their own contents.
TEST(HostileWorld, ConcurrentAppendsKeepBothEntries) {
    struct Case {
        const char* name;
        bool first_rewrites, second_rewrites;
    };
    const Case cases[] = {{"in place, in place", false, false},
                          {"rewrite, in place", true, false},
                          {"rewrite, rewrite", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.at("a.bin"), "old a");
        write_file(dir.at("b.bin"), "old b");
        ASSERT_EQ(run(dir, {"-c", "a.bin", "arc.varnu"}).status, 0);
        ASSERT_EQ(run(dir, {"-a", "arc.varnu", "b.bin"}).status, 0);
        // Inputs large enough that the two runs overlap (seeds 41 and 42).
        const std::string first = c.first_rewrites ? "a.bin" : "new1.bin";
        const std::string second = c.second_rewrites ? "b.bin" : "new2.bin";
        write_file(dir.at(first), random_bytes(1u << 20, 41));
        write_file(dir.at(second), random_bytes(1u << 20, 42));
        LimitedResult r1, r2;
        std::thread one([&] {
            r1 = run_varnu_limited({"-a", "arc.varnu", first}, dir.path(), 120);
        });
        std::thread two([&] {
            r2 = run_varnu_limited({"-a", "arc.varnu", second}, dir.path(), 120);
        });
        one.join();
        two.join();
        EXPECT_EQ(r1.status, 0) << r1.err;
        EXPECT_EQ(r2.status, 0) << r2.err;
        for (const LimitedResult* r : {&r1, &r2}) {
            EXPECT_TRUE(r->err.empty() ||
                        r->err == "varnu: arc.varnu is being written by another process; waiting\n")
                << r->err;
        }
        LimitedResult d = run(dir, {"-d", "arc.varnu", "out"});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(read_bytes(dir.at("out/" + first)), random_bytes(1u << 20, 41));
        EXPECT_EQ(read_bytes(dir.at("out/" + second)), random_bytes(1u << 20, 42));
        EXPECT_EQ(read_file(dir.at("out/a.bin")).size() > 5, c.first_rewrites);
        EXPECT_TRUE(file_exists(dir.at("out/b.bin")));
    }
}

// Something other than a regular file where an archive is read: a FIFO (which would block an
// open for reading forever) or a directory. Every mode refuses it at once with status 2.
TEST(HostileWorld, ArchiveThatIsNoRegularFileIsRefusedInEveryMode) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.at("dir").c_str(), 0755), 0);
    write_file(dir.at("x.txt"), "x");
    struct Case {
        const char* object;
        const char* text;
    };
    const Case objects[] = {{"fifo", "Not a regular file"}, {"dir", "Is a directory"}};
    const std::vector<std::vector<std::string>> modes = {{"-t"},
                                                         {"-l"},
                                                         {"-i"},
                                                         {"-tr"},
                                                         {"-d", "@", "out"},
                                                         {"-r", "@", "rep"},
                                                         {"-a", "@", "x.txt"}};
    for (const Case& c : objects) {
        for (const std::vector<std::string>& mode : modes) {
            std::vector<std::string> args = mode;
            if (args.size() == 1) args.push_back("@");
            std::replace(args.begin(), args.end(), std::string("@"), std::string(c.object));
            SCOPED_TRACE(args[0] + " " + c.object);
            LimitedResult r = run_varnu_limited(args, dir.path(), 20);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "varnu: cannot open " + std::string(c.object) + ": " + c.text + "\n");
        }
    }
}

// A FIFO as an input of -c and -a, named or inside a directory: never opened, the run ends.
TEST(HostileWorld, FifoInputNeverBlocks) {
    ScratchDir dir;
    write_file(dir.at("tree/a.txt"), "a");
    ASSERT_EQ(mkfifo(dir.at("tree/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-c", "pipe", "p.varnu"}, 2, "varnu: pipe is not a regular file or directory\n"},
        {{"-c", "tree", "t.varnu"},
         0,
         "varnu: skipping special file " + dir.at("tree/pipe") + "\n"},
        {{"-a", "t.varnu", "pipe"}, 2, "varnu: pipe is not a regular file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        LimitedResult r = run_varnu_limited(c.args, dir.path(), 20);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// A user who may not write the archive cannot append to it by either path: the in-place one
// would write it, and the rewrite one would replace it by rename.
TEST(HostileWorld, AppendRefusesAnArchiveTheUserMayNotWrite) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    write_file(dir.at("a.txt"), "old");
    ASSERT_EQ(run(dir, {"-c", "a.txt", "a.varnu"}).status, 0);
    write_file(dir.at("new.txt"), "new");
    write_file(dir.at("a.txt"), "changed");
    ASSERT_EQ(chown(dir.at("a.varnu").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.at("a.varnu").c_str(), 0444), 0);
    for (const char* f : {"a.txt", "new.txt"}) ASSERT_EQ(chmod(dir.at(f).c_str(), 0644), 0);
    const std::vector<uint8_t> before = read_bytes(dir.at("a.varnu"));
    for (const char* input : {"new.txt", "a.txt"}) {
        SCOPED_TRACE(input);
        LimitedResult r =
            run_command_limited({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 varnu_binary(), "-a", "a.varnu", input},
                                "varnu", dir.path(), LIMIT_SECONDS);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "varnu: cannot open a.varnu: Permission denied\n");
        EXPECT_EQ(read_bytes(dir.at("a.varnu")), before);
    }
}

// The traces an interrupted in-place append leaves, built from the archive before and after
// a real append: the next append completes what is whole and verified and cuts back the
// rest, says which, and adds its own entry.
TEST(HostileWorld, InterruptedAppendIsCompletedOrCutBack) {
    ScratchDir ref;
    write_file(ref.at("a.txt"), random_bytes(5000, 51));
    ASSERT_EQ(run(ref, {"-c", "a.txt", "a.varnu"}).status, 0);
    const std::vector<uint8_t> old_bytes = read_bytes(ref.at("a.varnu"));
    write_file(ref.at("n1.bin"), random_bytes(20000, 52));
    write_file(ref.at("n2.bin"), random_bytes(7000, 53));
    ASSERT_EQ(run(ref, {"-a", "a.varnu", "n1.bin", "n2.bin"}).status, 0);
    const std::vector<uint8_t> new_bytes = read_bytes(ref.at("a.varnu"));
    const size_t marker = old_bytes.size() - 2;
    // The new bytes without the two that replace the old end marker, and the old count.
    auto torn = [&](size_t cut_at_end) {
        std::vector<uint8_t> bytes = new_bytes;
        bytes[marker] = 0;
        bytes[marker + 1] = 0;
        std::copy(old_bytes.begin() + 6, old_bytes.begin() + 10, bytes.begin() + 6);
        bytes.resize(bytes.size() - cut_at_end);
        return bytes;
    };
    std::vector<uint8_t> stale_count = new_bytes;
    std::copy(old_bytes.begin() + 6, old_bytes.begin() + 10, stale_count.begin() + 6);
    std::vector<uint8_t> damaged = torn(0);
    for (size_t i = 0; i < 64; ++i) damaged[damaged.size() - 40 - i] ^= 0xFF;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool completed;
    };
    const std::vector<Case> cases = {
        {"all new bytes but the first two", torn(0), true},
        {"new bytes cut short", torn(3000), false},
        {"new end marker missing", torn(1), false},
        {"a new entry that does not decode", damaged, false},
        {"only the count is old", stale_count, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.at("a.varnu"), c.bytes);
        write_file(dir.at("n3.txt"), "next");
        LimitedResult a = run(dir, {"-a", "a.varnu", "n3.txt"});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.err,
                  c.completed
                      ? "varnu: completed an interrupted append to a.varnu (3 entries total)\n"
                      : "varnu: cut a.varnu back to its last end marker: an earlier append "
                        "was interrupted\n");
        LimitedResult l = run(dir, {"-l", "a.varnu"});
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(l.out.find("n1.bin") != std::string::npos, c.completed) << l.out;
        EXPECT_NE(l.out.find("n3.txt"), std::string::npos);
        LimitedResult t = run(dir, {"-t", "a.varnu"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
    }
}

// A stored path holding a newline, a tab, an escape and a DEL prints as one line in every mode,
// its control bytes escaped; a backslash stays as it is.
TEST(HostileWorld, ControlCharactersInPathsAreEscaped) {
    ScratchDir dir;
    const std::string raw = "a\n  x OK\t\x1b[2J\x7f\\z";
    const std::string shown = "a\\n  x OK\\t\\x1b[2J\\x7f\\z";
    write_raw_archive(dir.at("a.varnu"), {raw_file_entry(raw, {'x'})});
    write_file(dir.at(raw), "x");
    struct Case {
        std::vector<std::string> args;
        std::string line; // the line that names the entry
    };
    const std::vector<Case> cases = {
        {{"-t", "a.varnu"}, "  " + shown + " OK"},
        {{"-d", "a.varnu", "out"}, "  " + shown + " OK"},
        {{"-l", "a.varnu"}, shown},
        {{"-i", "a.varnu"}, shown},
        {{"-tr", "a.varnu"}, shown},
        {{"-r", "a.varnu", "rep"}, shown + ": RECOVERED"},
        {{"-c", raw, "c.varnu"}, "  " + shown + "  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        LimitedResult r = run(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(raw), std::string::npos);
        for (char ch : r.out) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20);
        EXPECT_EQ(r.out.find("\n  x OK"), std::string::npos) << "no forged OK line";
    }
    EXPECT_EQ(read_file(dir.at("out/" + raw)), "x") << "the file itself keeps its name";
}

// A file entry whose path only a directory can have is a corrupt header in every reading mode:
// extraction never asks about overwriting the directory it has just made, and steps over the
// whole entry (from its header, after the directory's 16 + 80 + 2 bytes, to the end of the
// file: no sound entry header follows).
TEST(HostileWorld, FileEntryWithADirectoryPathIsACorruptHeader) {
    for (const char* path : {"a/", ".", "a/."}) {
        SCOPED_TRACE(path);
        ScratchDir dir;
        write_raw_archive(dir.at("a.varnu"), {raw_dir_entry("a/"), raw_file_entry(path, {'x'})});
        const size_t stretch = read_file(dir.at("a.varnu")).size() - 98;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-d", "a.varnu", "out"},
              {"-d", "a.varnu", "out", "-y"},
              {"-t", "a.varnu"}}) {
            LimitedResult r = run(dir, args);
            EXPECT_EQ(r.status, 3) << args.size();
            EXPECT_EQ(r.err, "varnu: skipped " + std::to_string(stretch) +
                                 " unreadable bytes at offset 98\n");
        }
        EXPECT_EQ(run(dir, {"-l", "a.varnu"}).status, 3);
    }
}

// Entries whose original size lies, read in every mode under an address-space limit well below
// what believing them would cost: a member that truly expands to 64 MiB under a header that
// claims 2^40 bytes, or all ones, and stored entries whose claimed size differs from the
// stored blob. No mode runs out of memory; the entries are damaged (status 3), the views only
// show the headers (status 0), and an append keeps the archive as it was. The content of each
// checks out under its true size: the size mismatch is named.
TEST(HostileWorld, LyingOriginalSizesUnderAMemoryLimit) {
    const std::vector<uint8_t> zeros(64u << 20, 0);
    ByteBuffer member;
    ASSERT_EQ(compress_buffer(zeros.data(), zeros.size(), 0, member), 0);
    const std::vector<uint8_t> blob(member.data, member.data + member.length);
    auto expanding = [&](const std::string& path, uint64_t claimed) {
        RawEntry e = raw_file_entry(path, blob, 0, EccChoice{0, nullptr});
        e.info.level = 1;
        e.info.original_size = claimed;
        sha256(zeros.data(), zeros.size(), e.info.content_sha256);
        return e;
    };
    RawEntry stored_long = raw_file_entry("stored-long", {'a', 'b'}, 0, EccChoice{0, nullptr});
    stored_long.info.original_size = uint64_t{1} << 40;
    RawEntry stored_short = raw_file_entry("stored-short", {'a', 'b'}, 0);
    stored_short.info.original_size = 1;
    ScratchDir dir;
    write_raw_archive(dir.at("lie.varnu"),
                      {expanding("huge", uint64_t{1} << 40), expanding("ones", UINT64_MAX),
                       stored_long, stored_short, raw_file_entry("sound", {'o', 'k'})});
    write_file(dir.at("new.txt"), "new");
    const uint64_t cap = robust_sanitized() ? 0 : 48u << 20;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"-t", "lie.varnu"}, 3},
        {{"-d", "lie.varnu", "out"}, 3},
        {{"-r", "lie.varnu", "rep"}, 3},
        {{"-l", "lie.varnu"}, 0},
        {{"-i", "lie.varnu"}, 0},
        {{"-tr", "lie.varnu"}, 0},
        {{"-a", "lie.varnu", "new.txt"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        LimitedResult r = run_varnu_limited(c.args, dir.path(), LIMIT_SECONDS, cap);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        // Each lying entry's content checks out under another size: the documented line.
        if (c.status == 3) {
            const std::string line = c.args[0] == "-r" ? ": size mismatch after repair (got "
                                                       : ": size mismatch after decode\n";
            for (const char* name : {"huge", "ones", "stored-long", "stored-short"})
                EXPECT_NE(r.err.find(std::string("varnu: ") + name + line), std::string::npos)
                    << name << "\n"
                    << r.err;
        }
    }
    for (const char* name : {"huge", "ones", "stored-long", "stored-short"}) {
        EXPECT_FALSE(file_exists(dir.at(std::string("out/") + name))) << name;
        EXPECT_FALSE(file_exists(dir.at(std::string("rep/") + name))) << name;
    }
    EXPECT_EQ(read_file(dir.at("out/sound")), "ok");

    // Sizes that tell the truth about 64 MiB of content: beyond the limit the run ends with
    // "out of memory" (status 2) or reads the entry, on the main thread or a worker, never by
    // a signal.
    ScratchDir honest;
    write_raw_archive(honest.at("big.varnu"), {expanding("big", zeros.size())});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "big.varnu"},
                                                 {"-d", "big.varnu", "out"},
                                                 {"-r", "big.varnu", "rep"},
                                                 {"-r", "big.varnu", "rep1", "--threads", "1"}}) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        LimitedResult r = run_varnu_limited(args, honest.path(), LIMIT_SECONDS, cap);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.status == 0 ||
                    (r.status == 2 && r.err.find("out of memory") != std::string::npos))
            << r.status << " " << r.err;
    }
}

// Starts the built varnu in cwd with standard error into err_path (and standard output into
// out_path, when given); the child's pid.
pid_t start_varnu(const std::string& cwd, const std::vector<std::string>& args,
                  const std::string& err_path, const std::string& out_path = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::FILE* err = std::fopen(err_path.c_str(), "wb");
        std::FILE* null = std::fopen("/dev/null", "r+b");
        std::FILE* out = std::fopen(out_path.c_str(), "wb");
        if (err == nullptr || null == nullptr || out == nullptr) _exit(126);
        dup2(fileno(null), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        exec_varnu(args);
    }
    return pid;
}

// A writer that finds the archive locked by another says that it waits, leaves the archive
// alone while the lock is held, and does its work once the lock is released.
TEST(HostileWorld, SecondWriterWaitsForTheLock) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* added; // a stored path the run adds or replaces
    };
    const std::vector<Case> cases = {
        {"append in place", {"-a", "a.varnu", "new.txt"}, "new.txt"},
        {"append by rewrite", {"-a", "a.varnu", "a.txt"}, "a.txt"},
        {"create over it", {"-c", "-y", "new.txt", "a.varnu"}, "new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.at("a.txt"), "old");
        ASSERT_EQ(run(dir, {"-c", "a.txt", "a.varnu"}).status, 0);
        write_file(dir.at("a.txt"), "changed");
        write_file(dir.at("new.txt"), "new");
        const std::vector<uint8_t> before = read_bytes(dir.at("a.varnu"));
        File holder = file_open(dir.at("a.varnu").c_str(), "rb");
        ASSERT_TRUE(holder);
        ASSERT_EQ(file_lock(holder.get(), true, false), 0);
        const pid_t pid = start_varnu(dir.path(), c.args, dir.at("err.txt"));
        ASSERT_GT(pid, 0);
        const std::string waiting = "varnu: a.varnu is being written by another process; waiting\n";
        for (int i = 0; i < 60000 && read_file(dir.at("err.txt")) != waiting; ++i) usleep(1000);
        EXPECT_EQ(read_file(dir.at("err.txt")), waiting);
        EXPECT_EQ(read_bytes(dir.at("a.varnu")), before) << "nothing written under the lock";
        (void)holder.close();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir.at("err.txt"));
        LimitedResult d = run(dir, {"-d", "a.varnu", "out"});
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(read_file(dir.at(std::string("out/") + c.added)),
                  std::string(c.added) == "a.txt" ? "changed" : "new");
    }
}

// A reading mode that finds a writer holding the archive says that it waits with the writer's
// line, reads nothing while the lock is held, and then prints what it prints without a writer.
TEST(HostileWorld, ReadersWaitForTheWriter) {
    const std::vector<std::vector<std::string>> readers = {
        {"-t", "a.varnu"},  {"-d", "-y", "a.varnu", "out"}, {"-l", "a.varnu"}, {"-i", "a.varnu"},
        {"-tr", "a.varnu"},
    };
    ScratchDir dir;
    write_file(dir.at("a.txt"), "content");
    ASSERT_EQ(run(dir, {"-c", "a.txt", "a.varnu"}).status, 0);
    const std::string waiting = "varnu: a.varnu is being written by another process; waiting\n";
    for (const std::vector<std::string>& args : readers) {
        SCOPED_TRACE(args[0]);
        const LimitedResult alone = run(dir, args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        ASSERT_EQ(alone.err, "");
        File holder = file_open(dir.at("a.varnu").c_str(), "rb");
        ASSERT_TRUE(holder);
        ASSERT_EQ(file_lock(holder.get(), true, false), 0);
        (void)unlink(dir.at("err.txt").c_str()); // the last reader's lines
        const pid_t pid = start_varnu(dir.path(), args, dir.at("err.txt"), dir.at("out.txt"));
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 60000 && read_file(dir.at("err.txt")) != waiting; ++i) usleep(1000);
        EXPECT_EQ(read_file(dir.at("err.txt")), waiting);
        EXPECT_EQ(read_file(dir.at("out.txt")), "") << "nothing read under the lock";
        (void)holder.close();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(dir.at("err.txt")), waiting);
        EXPECT_EQ(read_file(dir.at("out.txt")), alone.out);
        // Beside another reader it reads at once.
        File reader = file_open(dir.at("a.varnu").c_str(), "rb");
        ASSERT_TRUE(reader);
        ASSERT_EQ(file_lock(reader.get(), false, false), 0);
        const LimitedResult beside = run_varnu_limited(args, dir.path(), 30);
        EXPECT_FALSE(beside.timed_out) << "waited for a reader";
        EXPECT_EQ(beside.status, 0);
        EXPECT_EQ(beside.err, "");
        EXPECT_EQ(beside.out, alone.out);
    }
}

// Readers run over and over beside a loop of appends (in place, and by rewrite when a stored
// path comes back) always find a healthy archive: whole, never half-appended.
TEST(HostileWorld, ReadersBesideAnAppenderSeeAHealthyArchive) {
    ScratchDir dir;
    write_file(dir.at("first.bin"), random_bytes(1u << 16, 50));
    ASSERT_EQ(run(dir, {"-c", "first.bin", "a.varnu"}).status, 0);
    constexpr int APPENDS = 40;
    for (int i = 0; i < APPENDS; ++i)
        write_file(dir.at("in" + std::to_string(i % 30) + "_" + std::to_string(i) + ".bin"),
                   random_bytes(1u << 18, 60 + i));
    std::vector<LimitedResult> appends;
    std::thread appender([&] {
        for (int i = 0; i < APPENDS; ++i) {
            const std::string name =
                "in" + std::to_string(i % 30) + "_" + std::to_string(i) + ".bin";
            // Every fifth append replaces the first file: the archive is then rewritten.
            std::vector<std::string> args = {"-a", "-0", "a.varnu", name};
            if (i % 5 == 4) args.push_back("first.bin");
            appends.push_back(run_varnu_limited(args, dir.path(), LIMIT_SECONDS));
        }
    });
    const std::vector<std::vector<std::string>> readers = {
        {"-t", "a.varnu"},
        {"-l", "a.varnu"},
        {"-i", "a.varnu"},
        {"-tr", "a.varnu"},
        {"-d", "-y", "a.varnu", "out"},
    };
    // A reader waits again when the archive it waited for was replaced meanwhile.
    const std::string waiting = "varnu: a.varnu is being written by another process; waiting\n";
    const auto only_waits = [&](const std::string& err) {
        for (size_t at = 0; at < err.size(); at += waiting.size()) {
            if (err.compare(at, waiting.size(), waiting) != 0) return false;
        }
        return true;
    };
    int runs = 0;
    for (bool done = false; !done;) {
        done = appends.size() == APPENDS; // one more round after the last append
        for (const std::vector<std::string>& args : readers) {
            const LimitedResult r = run_varnu_limited(args, dir.path(), LIMIT_SECONDS);
            ++runs;
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
            EXPECT_TRUE(only_waits(r.err)) << args[0] << ": " << r.err;
        }
    }
    appender.join();
    for (const LimitedResult& r : appends) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(only_waits(r.err)) << r.err;
    }
    EXPECT_GT(runs, 5);
}

// Inputs that cannot be examined (here a dangling link and a link loop) are skipped: -c and -a
// say so in their summary and end with status 2, having stored everything else.
TEST(HostileWorld, InputsThatCannotBeExaminedAreSkipped) {
    ScratchDir dir;
    write_file(dir.at("d/ok.txt"), "ok");
    ASSERT_EQ(symlink("nowhere", dir.at("d/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", dir.at("d/loop").c_str()), 0);
    write_file(dir.at("e/ok2.txt"), "ok");
    ASSERT_EQ(symlink("nowhere", dir.at("e/dangling").c_str()), 0);
    LimitedResult c = run(dir, {"-c", "d", "a.varnu"});
    EXPECT_EQ(c.status, 2);
    EXPECT_NE(c.out.find("varnu: wrote a.varnu (2 entries, 2 B -> "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(") [some files skipped]\n"), std::string::npos) << c.out;
    EXPECT_NE(c.err.find("/d/dangling: No such file or directory\n"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("/d/loop: Too many levels of symbolic links\n"), std::string::npos)
        << c.err;
    LimitedResult a = run(dir, {"-a", "a.varnu", "e"});
    EXPECT_EQ(a.status, 2);
    EXPECT_NE(a.out.find("varnu: added 2 entries to a.varnu (4 entries total) [some files "
                         "skipped]\n"),
              std::string::npos)
        << a.out;
    LimitedResult t = run(dir, {"-t", "a.varnu"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("e/ok2.txt OK"), std::string::npos) << t.out;
}

// Temporary files an interrupted -c or -a left for an archive carry its name; the next writer
// that holds the archive's lock removes them, and only them.
TEST(HostileWorld, StaleTemporaryFilesOfTheArchiveAreRemoved) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", "a.varnu", "new.txt"},
          {"-c", "-y", "new.txt", "a.varnu"}}) {
        SCOPED_TRACE(args[0]);
        ScratchDir dir;
        write_file(dir.at("a.txt"), "a");
        write_file(dir.at("new.txt"), "new");
        ASSERT_EQ(run(dir, {"-c", "a.txt", "a.varnu"}).status, 0);
        const std::vector<std::string> stale = {".varnu-tmp-a.varnu-Ab12Cd",
                                                ".varnu-tmp-a.varnu-zzzzzz"};
        const std::vector<std::string> kept = {".varnu-tmp-b.varnu-Ab12Cd",
                                               ".varnu-tmp-a.varnu-Ab12Cd7", ".varnu-tmp-Ab12Cd",
                                               "a.varnu-Ab12Cd"};
        for (const std::string& name : stale) write_file(dir.at(name), "left by a kill");
        for (const std::string& name : kept) write_file(dir.at(name), "not ours");
        LimitedResult r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& name : stale) EXPECT_FALSE(file_exists(dir.at(name))) << name;
        for (const std::string& name : kept) EXPECT_TRUE(file_exists(dir.at(name))) << name;
    }
}

} // namespace
} // namespace varnu::test
