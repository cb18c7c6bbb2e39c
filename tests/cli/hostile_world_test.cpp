// The program among other processes and users: outputs that are links to files elsewhere,
// stored modes with set-id bits, and times restored on what extraction and repair write.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

} // namespace
} // namespace varnu::test
