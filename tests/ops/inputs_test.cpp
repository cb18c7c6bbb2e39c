// Input collection: stored names, byte order, what is walked and what is dropped or refused,
// link cycles and long working directories.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ops/inputs.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu {
namespace {

namespace fs = std::filesystem;

// Tests lay out files in a scratch directory, call collect, and then look at what it left in the
// members: the items, their stored paths alone, the skip count and the captured messages. Each
// collect replaces the results of the one before, so expectations must be checked before the next
// call. Tests that need an ordinary user or exclusion rules call collect_inputs directly.
class CollectInputs : public testing::Test {
  protected:
    // Collects args; returns the result, and the stored paths, skip count and messages.
    int collect(const std::vector<std::string>& args, const char* output_abs = nullptr) {
        // Holds pointers into the caller's strings, which live until the call ends; nothing is
        // copied here.
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        // Starts from an empty list so that repeated calls in one test do not add up. The skip
        // count is not reset here: OutputInsideTheInputIsSkipped expects 1 after each of two
        // calls, so collect_inputs has to start it from zero itself.
        list_ = InputList{};
        testing::internal::CaptureStderr();
        const int rc = collect_inputs(argv.data(), static_cast<int>(argv.size()), output_abs,
                                      "the output file", list_, skipped_);
        err_ = testing::internal::GetCapturedStderr();
        // Filled whatever the result, so after a failed call this shows whatever the list held at
        // that point. Tests that expect a failure look at the return value and the message
        // instead.
        stored_.clear();
        for (const InputItem& item : list_.items) stored_.push_back(item.stored_path);
        return rc;
    }

    std::string at(const std::string& rel) const { return dir_.at(rel); }
    void file(const std::string& rel, const std::string& text = "x") {
        test::write_file(at(rel), text);
    }
    // Creates missing parents too, and hides the system call of the same name inside the fixture's
    // tests.
    void mkdir(const std::string& rel) { fs::create_directories(at(rel)); }

    test::ScratchDir dir_;
    InputList list_;
    size_t skipped_ = 0;
    std::string err_;
    std::vector<std::string> stored_;
};

TEST_F(CollectInputs, SingleFileIsStoredUnderItsName) {
    file("a/b.txt");
    ASSERT_EQ(collect({at("a/b.txt")}), 0);
    EXPECT_EQ(stored_, std::vector<std::string>{"b.txt"});
    EXPECT_EQ(list_.items[0].is_dir, 0);
    std::string resolved;
    // The source path is compared in its resolved form, because the scratch directory may itself
    // be reached through a link.
    ASSERT_EQ(path_resolve(at("a/b.txt").c_str(), resolved), 0);
    EXPECT_EQ(list_.items[0].source_path, resolved);
    EXPECT_EQ(err_, "");
}

TEST_F(CollectInputs, DirectoryWithAndWithoutSlash) {
    file("photos/a.jpg");
    file("photos/sub/c.jpg");
    mkdir("photos/empty");
    const std::vector<std::string> expected = {"photos/", "photos/a.jpg", "photos/empty/",
                                               "photos/sub/", "photos/sub/c.jpg"};
    // Any number of trailing slashes on the argument gives the same stored names, with exactly one
    // slash after each directory. The items at 0 and 2 are photos/ and photos/empty/, so an empty
    // directory is kept as an item of its own.
    for (const std::string& arg : {at("photos"), at("photos/"), at("photos//")}) {
        ASSERT_EQ(collect({arg}), 0) << arg;
        EXPECT_EQ(stored_, expected) << arg;
        EXPECT_EQ(list_.items[0].is_dir, 1);
        EXPECT_EQ(list_.items[2].is_dir, 1);
        EXPECT_EQ(err_, "");
    }
}

TEST_F(CollectInputs, EmptyDirectoryGivesOneItem) {
    mkdir("empty");
    ASSERT_EQ(collect({at("empty")}), 0);
    EXPECT_EQ(stored_, std::vector<std::string>{"empty/"});
}

TEST_F(CollectInputs, SortsByUnsignedBytes) {
    file("top/d-x");
    file("top/d/y");
    file("top/z");
    file("top/\xc3\xa9"); // a byte above 0x7F sorts after every ASCII name
    file("top/D");
    ASSERT_EQ(collect({at("top")}), 0);
    // The order is that of the full stored path, byte by byte. "D" (0x44) comes before "d" (0x64),
    // and "d-x" before "d/" because "-" is 0x2D and "/" is 0x2F. Compared as signed characters,
    // 0xC3 would be negative and its name would come first.
    const std::vector<std::string> expected = {"top/",    "top/D", "top/d-x",     "top/d/",
                                               "top/d/y", "top/z", "top/\xc3\xa9"};
    EXPECT_EQ(stored_, expected);
}

TEST_F(CollectInputs, SeveralArgumentsAreMergedAndOneStoredNameTwiceIsRefused) {
    file("one/same.txt", "1");
    file("two/same.txt", "2");
    file("b");
    mkdir("d/same.txt");
    ASSERT_EQ(collect({at("b"), at("one/same.txt")}), 0);
    EXPECT_EQ(stored_, (std::vector<std::string>{"b", "same.txt"}));
    // Two files, or a file and a directory, under one name.
    for (const char* other : {"two/same.txt", "d/same.txt"}) {
        // A clash has its own result, -2, apart from the -1 of an argument that cannot be used.
        // The directory would be stored as "same.txt/", so names have to be compared without the
        // final slash to find the second clash.
        EXPECT_EQ(collect({at("b"), at("one/same.txt"), at(other)}), -2);
        EXPECT_EQ(err_, "varnu: " + at("one/same.txt") + " and " + at(other) +
                            " would both be stored as same.txt\n");
    }
}

// An excluded input, or an excluded object below one, is left out without a word and not
// counted; an excluded directory is not walked (what is below it, readable or not, is not
// looked at).
TEST_F(CollectInputs, ExcludedPathsAreLeftOutAndNotWalked) {
    file("top/keep.txt");
    file("top/x.o");
    file("top/sub/y.o");
    file("top/sub/z.txt");
    file("top/.cache/blob");
    // Walking .cache would report this link as something that cannot be examined. The empty error
    // stream and the zero skip count below therefore show that the directory was never entered.
    fs::create_symlink(at("nowhere"), at("top/.cache/dangling"));
    file("alone.o");
    InputRules rules;
    // The patterns apply at every depth and to the arguments themselves: "*.o" removes top/x.o,
    // top/sub/y.o and the argument alone.o, while top/sub/ stays because it is not excluded.
    rules.excludes = {"*.o", ".cache"};
    const std::string top = at("top"), alone = at("alone.o");
    // Calls collect_inputs directly, since collect has no parameter for the rules.
    std::vector<const char*> argv = {top.c_str(), alone.c_str()};
    list_ = InputList{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(collect_inputs(argv.data(), 2, nullptr, "the output file", list_, skipped_, rules),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> stored;
    for (const InputItem& item : list_.items) stored.push_back(item.stored_path);
    EXPECT_EQ(stored,
              (std::vector<std::string>{"top/", "top/keep.txt", "top/sub/", "top/sub/z.txt"}));
    EXPECT_EQ(skipped_, 0u);
}

TEST_F(CollectInputs, BackslashIsAnOrdinaryCharacter) {
    file("photos/a\\b.txt");
    ASSERT_EQ(collect({at("photos")}), 0);
    EXPECT_EQ(stored_, (std::vector<std::string>{"photos/", "photos/a\\b.txt"}));
    // The source path must keep the backslash too; 7 is the length of the name a\b.txt.
    EXPECT_EQ(list_.items[1].source_path.substr(list_.items[1].source_path.size() - 7), "a\\b.txt");
}

TEST_F(CollectInputs, OutputInsideTheInputIsSkipped) {
    file("photos/a.jpg");
    file("photos/out.varnu");
    // Spelled as the caller spells it, and by another spelling of the same file.
    for (const std::string& output : {at("photos/out.varnu"), at("photos/./out.varnu")}) {
        // The second spelling contains "/./", so comparing strings would miss it. The output has
        // to be recognised as the same file, or the archive would take itself in.
        ASSERT_EQ(collect({at("photos")}, output.c_str()), 0);
        EXPECT_EQ(stored_, (std::vector<std::string>{"photos/", "photos/a.jpg"}));
        EXPECT_EQ(skipped_, 1u);
        std::string real;
        // The message names the resolved path, whichever spelling the caller used for the output.
        ASSERT_EQ(path_resolve(at("photos/out.varnu").c_str(), real), 0);
        EXPECT_EQ(err_, "varnu: skipping " + real + " (it is the output file)\n");
    }
}

TEST_F(CollectInputs, OutputNotYetExistingSkipsNothing) {
    file("photos/a.jpg");
    // The output lies beside the input and does not exist. That must neither count as an error nor
    // match any input, so the directory and its file are both collected.
    ASSERT_EQ(collect({at("photos")}, at("photos.varnu").c_str()), 0);
    EXPECT_EQ(skipped_, 0u);
    EXPECT_EQ(stored_.size(), 2u);
}

// Run as an ordinary user (root reads every file): the collection prints its stored paths and
// skip count on standard output, its message goes to standard error.
TEST_F(CollectInputs, UnreadableFileIsDroppedAndCounted) {
    file("d/ok");
    file("d/secret");
    // The ordinary user needs to pass through the scratch directory; the mode of 0 on the next
    // line then denies it just the one file.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(at("d/secret").c_str(), 0), 0);
    const std::string d = at("d");
    // The list lives in the child process, so its content reaches the test as printed text and the
    // result of collect_inputs as the exit status. An unreadable file below a directory does not
    // turn that status into a failure.
    test::CliResult r = test::run_as_user([&] {
        const char* argv[] = {d.c_str()};
        InputList list;
        size_t skipped = 0;
        int rc = collect_inputs(argv, 1, nullptr, "the output file", list, skipped);
        for (const InputItem& item : list.items) std::printf("%s\n", item.stored_path.c_str());
        std::printf("skipped %zu\n", skipped);
        return rc;
    });
    if (r.status == test::CANNOT_SWITCH_USER)
        SKIP_OR_FAIL_IN_CI("cannot switch to an ordinary user");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "d/\nd/ok\nskipped 1\n");
    std::string real;
    ASSERT_EQ(path_resolve(at("d/secret").c_str(), real), 0);
    EXPECT_EQ(r.err, "varnu: skipping unreadable " + real + ": Permission denied\n");
}

TEST_F(CollectInputs, SpecialFiles) {
    file("d/ok");
    ASSERT_EQ(mkfifo(at("d/pipe").c_str(), 0600), 0);
    // Met during a walk, the pipe is mentioned and left out, and the skip count stays 0 because it
    // was left out on purpose.
    ASSERT_EQ(collect({at("d")}), 0);
    EXPECT_EQ(stored_, (std::vector<std::string>{"d/", "d/ok"}));
    EXPECT_EQ(skipped_, 0u);
    std::string real_dir;
    ASSERT_EQ(path_resolve(at("d").c_str(), real_dir), 0);
    EXPECT_EQ(err_, "varnu: skipping special file " + real_dir + "/pipe\n");

    // Named as an argument, the same pipe fails the whole call, even though a usable argument
    // precedes it.
    EXPECT_EQ(collect({at("d/ok"), at("d/pipe")}), -1);
    EXPECT_EQ(err_, "varnu: " + at("d/pipe") + " is not a regular file or directory\n");
}

TEST_F(CollectInputs, ArgumentFailures) {
    EXPECT_EQ(collect({at("missing")}), -1);
    EXPECT_EQ(err_, "varnu: cannot stat " + at("missing") + ": No such file or directory\n");
    // The root has no last component to store it under, so it is refused as an argument.
    EXPECT_EQ(collect({"/"}), -1);
    EXPECT_EQ(err_, "varnu: cannot resolve /: Invalid argument\n");
}

TEST_F(CollectInputs, LinkCycleIsNotEnteredAgain) {
    file("top/a/f");
    fs::create_directory_symlink("..", at("top/a/up"));    // back to top: a loop
    fs::create_directory_symlink("a", at("top/again"));    // a second way into a: no loop
    fs::create_symlink(at("nowhere"), at("top/dangling")); // cannot be examined
    ASSERT_EQ(collect({at("top")}), 0);
    // The directory a is entered twice, once by its own name and once through the link again,
    // since neither is an ancestor of the other. Only "up" leads back to a directory that is still
    // being walked.
    const std::vector<std::string> expected = {"top/", "top/a/", "top/a/f", "top/again/",
                                               "top/again/f"};
    EXPECT_EQ(stored_, expected);
    std::string real;
    ASSERT_EQ(path_resolve(at("top").c_str(), real), 0);
    // The loop is reported once for each way into a. The messages are searched for one by one, so
    // the test does not depend on the order in which they are printed.
    EXPECT_NE(err_.find("varnu: skipping " + real + "/a/up (directory loop)\n"), std::string::npos)
        << err_;
    EXPECT_NE(err_.find("varnu: skipping " + real + "/again/up (directory loop)\n"),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("varnu: cannot stat " + real + "/dangling: No such file or directory\n"),
              std::string::npos)
        << err_;
}

TEST_F(CollectInputs, LinkToItselfIsNotEnteredAgain) {
    mkdir("top");
    // The shortest possible loop: the link leads to the directory that holds it, so nothing below
    // it is stored.
    fs::create_directory_symlink(".", at("top/self"));
    ASSERT_EQ(collect({at("top")}), 0);
    EXPECT_EQ(stored_, std::vector<std::string>{"top/"});
    EXPECT_NE(err_.find("(directory loop)"), std::string::npos);
}

TEST_F(CollectInputs, ListCapacityGrowsFrom64ByDoubling) {
    InputList list;
    EXPECT_EQ(list.capacity, 0u);
    for (int i = 0; i < 65; ++i) {
        add_input_item(list, "/s", "s", 0, 0644, i);
        // The 64th item still fits the first allocation; the 65th, added in the next round, makes
        // the capacity double to 128.
        if (i == 63) {
            EXPECT_EQ(list.capacity, 64u);
        }
    }
    EXPECT_EQ(list.count, 65u);
    EXPECT_EQ(list.capacity, 128u);
    // The time was set from the loop counter, so the last item, the one that caused the growth,
    // must carry 64.
    EXPECT_EQ(list.items[64].mtime, 64);
}

// Restores the working directory when it goes out of scope.
struct CwdGuard {
    // Read when the guard is constructed, so the guard has to be declared before the directory is
    // changed.
    std::string saved = fs::current_path().string();
    ~CwdGuard() { fs::current_path(saved); }
};

TEST_F(CollectInputs, LongWorkingDirectory) {
    // Well beyond a 260-byte buffer: about 1 KiB of working directory.
    std::string deep = dir_.path();
    // Ten components of 100 letters and a slash add 1010 bytes to the scratch path, which is what
    // the check for more than 1000 below relies on.
    for (int i = 0; i < 10; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i));
    fs::create_directories(deep + "/photos");
    test::write_file(deep + "/photos/a.txt", "a");
    // Being local, it restores the old directory before the fixture removes the scratch directory,
    // so the process is not left inside a directory that is going away.
    CwdGuard guard;
    fs::current_path(deep);
    std::string cwd;
    // The expectations are built on the directory the system reports and not on deep, which may
    // differ if the scratch path contains a link.
    ASSERT_EQ(current_directory(cwd), 0);
    ASSERT_GT(cwd.size(), 1000u);
    EXPECT_EQ(absolute_path("x.varnu"), cwd + "/x.varnu");
    EXPECT_EQ(absolute_path("/abs/x.varnu"), "/abs/x.varnu");
    // A relative argument is combined with an absolute output path. The output is the only file
    // inside photos, so just the directory is stored and one skip is counted.
    ASSERT_EQ(collect({"photos"}, absolute_path("photos/a.txt").c_str()), 0);
    EXPECT_EQ(stored_, std::vector<std::string>{"photos/"});
    EXPECT_EQ(list_.items[0].source_path, cwd + "/photos");
    EXPECT_EQ(skipped_, 1u);
}

// Directories below base, each name 250 bytes long, deep enough that the path of what is at the
// bottom is longer than the system takes (made and removed a step at a time, by relative
// names); the bottom holds a file.
class LongChain {
  public:
    // Enters each directory as soon as it is made, so that every call sees only a short relative
    // name. The base must already exist. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit LongChain(const std::string& base) : base_(base) {
        CwdGuard guard;
        fs::current_path(base_);
        for (int i = 0; i < DEPTH; ++i) {
            EXPECT_EQ(::mkdir(name(i).c_str(), 0755), 0);
            fs::current_path(name(i));
        }
        test::write_file("bottom", "x");
    }
    // Goes down to the bottom by the same short names, removes the file, then steps up and removes
    // the directory just left. A directory can be removed only when empty, so this has to run from
    // the deepest level to the first. It must also happen before the scratch directory is removed.
    ~LongChain() {
        CwdGuard guard;
        fs::current_path(base_);
        for (int i = 0; i < DEPTH; ++i) fs::current_path(name(i));
        (void)::unlink("bottom");
        for (int i = DEPTH - 1; i >= 0; --i) {
            fs::current_path("..");
            (void)::rmdir(name(i).c_str());
        }
    }
    // Each object removes its chain when destroyed, so a copy would try to remove the same
    // directories a second time.
    LongChain(const LongChain&) = delete;
    LongChain& operator=(const LongChain&) = delete;

  private:
    static constexpr int DEPTH = 18; // 18 * 251 bytes: beyond 4096
    // Each level has its own letter, from "a" for 0 to "r" for 17.
    static std::string name(int i) { return std::string(250, static_cast<char>('a' + i)); }
    std::string base_;
};

// What cannot be examined below a directory is reported and counted as skipped; what is
// examined and left out on purpose (a special file, a way back into an ancestor) is not.
TEST_F(CollectInputs, WhatCannotBeExaminedIsCountedAsSkipped) {
    // One obstacle placed beside a readable file d/ok. The errors are parts of the messages, but
    // their number is exact: a message beyond those listed fails the case.
    struct Case {
        const char* name;
        std::function<void(const std::string& d)> make; // under d, beside d/ok; null: a LongChain
        std::vector<std::string> errors;                // parts of the messages, {R} is d
        size_t skipped;
        bool all_stored = true; // else only the first stored paths are checked
        std::vector<std::string> stored = {};
    };
    const std::vector<Case> cases = {
        {"danglingLink",
         [](const std::string& d) { fs::create_symlink(d + "/nowhere", d + "/bad"); },
         {"varnu: cannot stat {R}/bad: No such file or directory\n"},
         1,
         true,
         {"d/", "d/ok"}},
        {"linkLoop",
         [](const std::string& d) {
             fs::create_symlink("l2", d + "/l1");
             fs::create_symlink("l1", d + "/l2");
         },
         {"varnu: cannot stat {R}/l1: Too many levels of symbolic links\n",
          "varnu: cannot stat {R}/l2: Too many levels of symbolic links\n"},
         2,
         true,
         {"d/", "d/ok"}},
        {"directoryNotSearchable",
         [](const std::string& d) {
             test::write_file(d + "/closed/f", "x");
             // The ordinary user may list this directory but not search it: the name f is seen and
             // examining it fails. The directory itself is still stored.
             ASSERT_EQ(chmod((d + "/closed").c_str(), 0644), 0);
         },
         {"varnu: cannot stat {R}/closed/f: Permission denied\n"},
         1,
         true,
         {"d/", "d/closed/", "d/ok"}},
        {"directoryNotReadable",
         [](const std::string& d) {
             test::write_file(d + "/sealed/f", "x");
             // The reverse of the case above: the directory may be searched but not listed, so
             // opening it fails and f is never seen. It too is stored as a directory.
             ASSERT_EQ(chmod((d + "/sealed").c_str(), 0711), 0);
         },
         {"varnu: cannot open directory {R}/sealed: Permission denied\n"},
         1,
         true,
         {"d/", "d/ok", "d/sealed/"}},
        {"pathTooLong", nullptr, {": File name too long\n"}, 1, false, {"d/"}},
        {"specialFileAndLoopAreNotFailures",
         [](const std::string& d) {
             ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0600), 0);
             fs::create_directory_symlink(".", d + "/self");
         },
         {"varnu: skipping special file {R}/pipe\n", "varnu: skipping {R}/self (directory loop)\n"},
         0,
         true,
         {"d/", "d/ok"}},
    };
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = at(c.name) + "/d";
        file(std::string(c.name) + "/d/ok");
        // Declared inside the loop so that it outlasts the collection below and is taken down at
        // the end of the round, also when the test leaves the loop early.
        std::unique_ptr<LongChain> chain;
        if (c.make) {
            c.make(d);
        } else {
            chain = std::make_unique<LongChain>(d);
        }
        std::string real;
        ASSERT_EQ(path_resolve(d.c_str(), real), 0);
        // The two permission cases need a user whom the modes really stop; root would pass both
        // and nothing would be skipped.
        test::CliResult r = test::run_as_user([&] {
            const char* argv[] = {d.c_str()};
            InputList list;
            size_t skipped = 0;
            const int rc = collect_inputs(argv, 1, nullptr, "the output file", list, skipped);
            // Printed ahead of the paths, so that the count is still covered when only the
            // beginning of the output is compared.
            std::printf("skipped %zu\n", skipped);
            for (const InputItem& item : list.items) std::printf("%s\n", item.stored_path.c_str());
            return rc;
        });
        if (r.status == test::CANNOT_SWITCH_USER)
            SKIP_OR_FAIL_IN_CI("cannot switch to an ordinary user");
        EXPECT_EQ(r.status, 0);
        std::string want = "skipped " + std::to_string(c.skipped) + "\n";
        for (const std::string& path : c.stored) want += path + "\n";
        // For the long chain the number of directories stored before the path gets too long
        // depends on the length of the scratch path. Only the beginning, "skipped 1" and "d/", is
        // compared there; the other cases must match in full.
        EXPECT_EQ(c.all_stored ? r.out : r.out.substr(0, want.size()), want);
        for (std::string error : c.errors) {
            if (size_t at = error.find("{R}"); at != std::string::npos) error.replace(at, 3, real);
            EXPECT_NE(r.err.find(error), std::string::npos) << error << " in\n" << r.err;
        }
        // Each message ends in one newline, so counting newlines counts messages. Together with
        // the searches above this rules out extra ones.
        EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')),
                  c.errors.size());
    }
}

} // namespace
} // namespace varnu
