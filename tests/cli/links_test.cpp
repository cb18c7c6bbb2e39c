// Links through the built binary. With --links, -c stores symbolic links as links (to files, to
// directories, dangling, loops, absolute and ".." targets) and a file with several names once,
// its other names as hard links to the first; -d and -r make them again, on one thread and on
// several, never write through a link the archive made, and link only to a file the run wrote.
// Without --links, links are followed as before. The views show "-> target", and a reader that
// knows only the documented layout sees each link as a small file holding its target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/layout_writer.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

constexpr uint8_t FLAG_DIRECTORY = 0x02;
constexpr uint8_t FLAG_BCH = 0x04;
constexpr uint8_t FLAG_SYMLINK = 0x10;
constexpr uint8_t FLAG_HARDLINK = 0x20;

struct stat lstat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string link_text(const std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("(no link)") : std::string(buffer, static_cast<size_t>(n));
}

// True when any object below root is a symbolic link.
bool any_link_below(const std::string& root) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        if (std::filesystem::is_symlink(item.symlink_status())) return true;
    return false;
}

class Links : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.at("outside/o.txt"), "outside");
        write_file(dir.at("t/a/file.txt"), "hello");
        write_file(dir.at("t/b/g.txt"), "one file, three names");
        mkdir(dir.at("t/c").c_str(), 0755);
        // Each link an old time of its own, which -d and -r must give back.
        int64_t when = 1000000000;
        for (const auto& [name, target] : symlinks()) {
            ASSERT_EQ(symlink(target.c_str(), dir.at(name).c_str()), 0) << name;
            const struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
            when += 86400;
        }
        // Hard links across directories; the first name in stored-path order is t/b/g.txt.
        ASSERT_EQ(link(dir.at("t/b/g.txt").c_str(), dir.at("t/c/h.txt").c_str()), 0);
        ASSERT_EQ(link(dir.at("t/b/g.txt").c_str(), dir.at("t/b/z.txt").c_str()), 0);
    }
    // Each symbolic link of the tree and its target text.
    std::map<std::string, std::string> symlinks() const {
        return {{"t/a/to_file", "file.txt"},         {"t/a/to_dir", "../b"},
                {"t/a/dangling", "missing/nothing"}, {"t/a/self", "self"},
                {"t/a/abs", dir.at("outside")},      {"t/a/up", "../../outside/o.txt"}};
    }
    CliResult run(const std::vector<std::string>& args) const {
        return run_varnu(args, dir.path());
    }
    // The tree as -d or -r must have made it below out.
    void expect_tree(const std::string& out) const {
        for (const auto& [name, target] : symlinks()) {
            EXPECT_TRUE(S_ISLNK(lstat_of(dir.at(out + "/" + name)).st_mode)) << out << " " << name;
            EXPECT_EQ(link_text(dir.at(out + "/" + name)), target) << out << " " << name;
            EXPECT_EQ(lstat_of(dir.at(out + "/" + name)).st_mtime, lstat_of(dir.at(name)).st_mtime)
                << out << " " << name;
        }
        EXPECT_EQ(read_file(dir.at(out + "/t/a/file.txt")), "hello");
        const struct stat first = lstat_of(dir.at(out + "/t/b/g.txt"));
        EXPECT_TRUE(S_ISREG(first.st_mode));
        EXPECT_EQ(first.st_nlink, 3u) << out;
        for (const char* other : {"/t/b/z.txt", "/t/c/h.txt"}) {
            EXPECT_EQ(lstat_of(dir.at(out + other)).st_ino, first.st_ino) << out << other;
        }
        EXPECT_EQ(read_file(dir.at(out + "/t/c/h.txt")), "one file, three names");
        EXPECT_EQ(tree_snapshot(dir.at("outside")).size(), 1u) << "nothing written outside";
    }

    ScratchDir dir;
};

TEST_F(Links, KeptAsLinksAndMadeAgainByExtractAndRepair) {
    const CliResult made = run({"-c", "--links", "t", "t.varnu"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_NE(made.out.find("  t/a/to_dir -> ../b (symbolic link)\n"), std::string::npos);
    EXPECT_NE(made.out.find("  t/c/h.txt -> t/b/g.txt (hard link)\n"), std::string::npos);
    const std::vector<std::vector<std::string>> runs = {
        {"-d", "--threads", "1", "t.varnu", "one"},
        {"-d", "--threads", "4", "t.varnu", "four"},
        {"-r", "--threads", "2", "t.varnu", "repaired"},
    };
    for (const std::vector<std::string>& args : runs) {
        const CliResult r = run(args);
        ASSERT_EQ(r.status, 0) << args.back() << "\n" << r.err;
        EXPECT_EQ(r.err, "") << args.back();
        expect_tree(args.back());
    }
    const CliResult extracted = run({"-d", "-y", "t.varnu", "one"});
    EXPECT_NE(extracted.out.find("  t/a/up -> ../../outside/o.txt OK\n"), std::string::npos);
    // Again over the tree it made (-y): links replaced, never followed.
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    expect_tree("one");
    // -a keeps links too.
    write_file(dir.at("more/m.txt"), "m");
    ASSERT_EQ(symlink("m.txt", dir.at("more/to_m").c_str()), 0);
    const CliResult appended = run({"-a", "--links", "t.varnu", "more"});
    ASSERT_EQ(appended.status, 0) << appended.err;
    ASSERT_EQ(run({"-d", "t.varnu", "appended"}).status, 0);
    EXPECT_EQ(link_text(dir.at("appended/more/to_m")), "m.txt");
}

TEST_F(Links, WithoutTheOptionLinksAreFollowed) {
    const CliResult made = run({"-c", "t", "t.varnu"});
    // The dangling link and the loop cannot be examined; everything else is read through.
    EXPECT_NE(made.err.find("cannot stat " + dir.at("t/a/dangling")), std::string::npos);
    EXPECT_NE(made.err.find("cannot stat " + dir.at("t/a/self")), std::string::npos);
    ASSERT_EQ(run({"-d", "t.varnu", "out"}).status, 0);
    EXPECT_FALSE(any_link_below(dir.at("out")));
    EXPECT_EQ(read_file(dir.at("out/t/a/to_file")), "hello");
    EXPECT_EQ(read_file(dir.at("out/t/a/to_dir/g.txt")), "one file, three names");
    EXPECT_EQ(read_file(dir.at("out/t/a/up")), "outside");
    EXPECT_EQ(lstat_of(dir.at("out/t/c/h.txt")).st_nlink, 1u);
    EXPECT_EQ(lstat_of(dir.at("out/t/b/g.txt")).st_nlink, 1u);
}

TEST_F(Links, ViewsShowTheTargets) {
    ASSERT_EQ(run({"-c", "--links", "t", "t.varnu"}).status, 0);
    const CliResult list = run({"-l", "t.varnu", "t/a/to_dir"});
    EXPECT_EQ(list.out.substr(list.out.find('\n') + 1, 20), "t/a/to_dir -> ../b  ");
    const CliResult inspect = run({"-i", "t.varnu", "t/a/to_dir", "t/c"});
    EXPECT_NE(
        inspect.out.find("t/a/to_dir -> ../b                       symlink    0777 lrwxrwxrwx"),
        std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("t/c/h.txt -> t/b/g.txt                   hardlink   "),
              std::string::npos)
        << inspect.out;
    const CliResult tree = run({"-tr", "t.varnu", "t/a/self", "t/a/up", "t/c"});
    EXPECT_EQ(tree.out, "t.varnu\n"
                        "\u2514\u2500\u2500 t/\n"
                        "    \u251c\u2500\u2500 a/\n"
                        "    \u2502   \u251c\u2500\u2500 self -> self\n"
                        "    \u2502   \u2514\u2500\u2500 up -> ../../outside/o.txt\n"
                        "    \u2514\u2500\u2500 c/\n"
                        "        \u2514\u2500\u2500 h.txt -> t/b/g.txt\n"
                        "\n3 directories, 3 files\n");
}

// A reader that knows only the documented layout ignores the link bits: each link is a file
// entry whose stored bytes (raw at -0 -e 0) are its target text.
TEST_F(Links, ReaderOfTheLayoutSeesSmallFilesHoldingTargets) {
    for (const char* options : {"plain", "default"}) {
        std::vector<std::string> args = {"-c", "-y", "--links"};
        if (std::string(options) == "plain") args.insert(args.end(), {"-0", "-e", "0"});
        args.insert(args.end(), {"t", "t.varnu"});
        ASSERT_EQ(run(args).status, 0);
        const LayoutArchive layout = read_layout(read_bytes(dir.at("t.varnu")));
        ASSERT_EQ(layout.error, "");
        std::map<std::string, std::string> expected = symlinks();
        size_t links = 0;
        for (const LayoutEntry& e : layout.entries) {
            EXPECT_TRUE(e.header_crc_ok) << e.path;
            const bool hard = e.path == "t/b/z.txt" || e.path == "t/c/h.txt";
            const bool soft = expected.count(e.path) != 0;
            EXPECT_EQ(e.flags & (FLAG_SYMLINK | FLAG_HARDLINK), soft   ? FLAG_SYMLINK
                                                                : hard ? FLAG_HARDLINK
                                                                       : 0)
                << e.path;
            if (!soft && !hard) continue;
            ++links;
            EXPECT_EQ(e.flags & FLAG_DIRECTORY, 0) << e.path;
            const std::string target = soft ? expected[e.path] : "t/b/g.txt";
            EXPECT_EQ(e.original_size, target.size()) << e.path;
            if (std::string(options) == "plain") {
                EXPECT_EQ(e.flags & FLAG_BCH, 0);
                EXPECT_EQ(e.level, 0);
                EXPECT_EQ(std::string(e.stored.begin(), e.stored.end()), target) << e.path;
                EXPECT_EQ(e.blob_crc16, layout_crc16(e.stored.data(), e.stored.size()));
            }
        }
        EXPECT_EQ(links, 8u);
    }
}

// A stored link is never followed: a later directory or file below it is refused, and the
// place it names is left as it was. (-a replaces the link "p/d" by a directory "p/d/": the
// archive is laid out by the tests' own writer.)
TEST_F(Links, NothingIsWrittenThroughAStoredLink) {
    ASSERT_EQ(mkdir(dir.at("p").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.at("outside").c_str(), dir.at("p/d").c_str()), 0);
    write_file(dir.at("q/p/d/o.txt"), "would overwrite");
    ASSERT_EQ(mkdir(dir.at("q/p/d/e").c_str(), 0755), 0);
    ASSERT_EQ(run({"-c", "--links", "p", "p.varnu"}).status, 0);
    ASSERT_EQ(run({"-c", "q/p", "q.varnu"}).status, 0);
    // After the link: "p/d/", "p/d/e/" and "p/d/o.txt", real ones this time.
    std::vector<LayoutEntry> entries = read_layout(read_bytes(dir.at("p.varnu"))).entries;
    for (const LayoutEntry& e : read_layout(read_bytes(dir.at("q.varnu"))).entries)
        if (e.path != "p/") entries.push_back(e);
    ASSERT_EQ(entries.size(), 5u);
    write_file(dir.at("p.varnu"), write_layout(entries));
    const CliResult r = run({"-d", "p.varnu", "out"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "varnu: duplicate stored path p/d/\n"
                     "varnu: cannot create directory out/p/d/e/: Too many levels of symbolic "
                     "links\n"
                     "varnu: cannot write out/p/d/o.txt: Too many levels of symbolic links\n");
    EXPECT_EQ(link_text(dir.at("out/p/d")), dir.at("outside"));
    EXPECT_EQ(read_file(dir.at("outside/o.txt")), "outside");
    EXPECT_EQ(tree_snapshot(dir.at("outside")).size(), 1u);
}

// A hard link is made only to a file this run wrote: not to one it left out (a selector), nor
// to one that was already there.
TEST_F(Links, HardLinkOnlyToAFileThisRunWrote) {
    ASSERT_EQ(run({"-c", "--links", "t", "t.varnu"}).status, 0);
    const std::string refused = "varnu: cannot link out/t/c/h.txt to out/t/b/g.txt: no file of "
                                "that name was extracted by this run\n";
    CliResult r = run({"-d", "t.varnu", "out", "t/c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, refused);
    EXPECT_FALSE(file_exists(dir.at("out/t/c/h.txt")));
    write_file(dir.at("out/t/b/g.txt"), "already there");
    r = run({"-d", "-y", "t.varnu", "out", "t/c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(lstat_of(dir.at("out/t/b/g.txt")).st_nlink, 1u);
    // With its target selected too, the link is made.
    r = run({"-d", "-y", "t.varnu", "out", "t/b/g.txt", "t/c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of(dir.at("out/t/c/h.txt")).st_ino, lstat_of(dir.at("out/t/b/g.txt")).st_ino);
}

} // namespace
} // namespace varnu::test
