// Everyday use through the built binary: -q, --version, pipes, the guard against overwriting
// a file that is no archive, the progress line on a terminal, and modification times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

// Runs the built varnu in cwd on a new pseudo-terminal (standard input, output and error all
// on it); returns what the terminal showed, and the exit status in status.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            int& status) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return "";
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        exec_varnu(args);
    }
    std::string shown;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            shown.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break; // EIO once the child has closed the terminal
    }
    close(master);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return shown;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

class Everyday : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.at("docs/a.txt"), std::string(3000, 'a'));
        write_file(dir.at("docs/sub/b.bin"), random_bytes(5000, 21)); // seed 21
    }
    ScratchDir dir;
};

TEST_F(Everyday, QuietKeepsOnlySummariesAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    ASSERT_EQ(run_varnu({"-c", "docs"}, dir.path()).status, 0);
    write_file(dir.at("more.txt"), "more");
    write_file(dir.at("out/docs/a.txt"), "old");
    const Case cases[] = {
        {{"-q", "-c", "docs", "q.varnu"},
         0,
         "varnu: wrote q.varnu (4 entries, 7.8 KiB -> 5.0 KiB)\n",
         ""},
        // -t and -d have no summary line: nothing at all when every entry is sound.
        {{"-t", "-q", "docs.varnu"}, 0, "", ""},
        {{"-q", "-d", "docs.varnu", "quiet"}, 0, "", ""},
        {{"-t", "-q", "docs.varnu", "nothing"}, 0, "no entries match the given selector(s)\n", ""},
        {{"-q", "-n", "-d", "docs.varnu", "out"},
         0,
         "",
         "varnu: out/docs/a.txt exists, skipping (--no-clobber)\n"},
        {{"-q", "-a", "docs.varnu", "more.txt"},
         0,
         "varnu: added 1 entries to docs.varnu (5 entries total)\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const CliResult r = run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(dir.at("out/docs/sub/b.bin")).size(), 5000u);
    EXPECT_EQ(read_file(dir.at("quiet/docs/sub/b.bin")).size(), 5000u);
}

TEST_F(Everyday, CreateNeverOverwritesAFileThatIsNoArchive) {
    ASSERT_EQ(run_varnu({"-c", "docs", "real.bin"}, dir.path()).status, 0);
    const std::string archive = read_file(dir.at("real.bin"));
    write_file(dir.at("notes.txt"), "my notes\n");
    write_file(dir.at("backup.varnu"), "not an archive yet\n");
    write_file(dir.at("empty"), "");
    const std::string refused = " exists and is not a varnu archive; not overwriting it (the "
                                "order is varnu -c INPUT [ARCHIVE])\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string file;     // the output afterwards
        std::string contents; // its bytes then, or "" for "a new archive of docs"
    };
    const Case cases[] = {
        // The tar order: the archive named first, the input second.
        {{"-c", "-y", "backup.varnu", "notes.txt"},
         1,
         "varnu: notes.txt" + refused,
         "notes.txt",
         "my notes\n"},
        {{"-c", "docs", "empty"}, 1, "varnu: empty" + refused, "empty", ""},
        // A name ending in .varnu, or an archive under any name, follows the overwrite policy.
        {{"-c", "-y", "docs", "backup.varnu"}, 0, "", "backup.varnu", ""},
        // An archive left unwritten is a failure a script sees.
        {{"-c", "-n", "docs", "real.bin"},
         1,
         "varnu: real.bin exists, skipping (--no-clobber)\n",
         "real.bin",
         archive},
        {{"-c", "-y", "docs", "real.bin"}, 0, "", "real.bin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const CliResult r = run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string now = read_file(dir.at(c.file));
        if (c.status == 1 || !c.contents.empty()) {
            EXPECT_EQ(now, c.contents);
        } else {
            EXPECT_EQ(now.substr(0, 4), "VARN");
            EXPECT_EQ(run_varnu({"-t", c.file}, dir.path()).status, 0);
        }
    }
    EXPECT_FALSE(file_exists(dir.at("notes.txt.varnu")));
}

TEST_F(Everyday, ExtractRestoresModificationTimes) {
    // Files and directories, the directories set after their contents were written.
    const timeval file_time[2] = {{1500000000, 0}, {1500000000, 0}};
    const timeval dir_time[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimes(dir.at("docs/a.txt").c_str(), file_time), 0);
    ASSERT_EQ(utimes(dir.at("docs/sub/b.bin").c_str(), file_time), 0);
    ASSERT_EQ(utimes(dir.at("docs/sub").c_str(), dir_time), 0);
    ASSERT_EQ(utimes(dir.at("docs").c_str(), dir_time), 0);
    ASSERT_EQ(run_varnu({"-c", "docs"}, dir.path()).status, 0);
    const CliResult d = run_varnu({"-d", "docs.varnu", "out"}, dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    const CliResult r = run_varnu({"-r", "docs.varnu", "rep"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* root : {"out", "rep"}) {
        SCOPED_TRACE(root);
        const std::string base = dir.at(root);
        for (const char* f : {"/docs/a.txt", "/docs/sub/b.bin"}) {
            struct stat st;
            ASSERT_EQ(stat((base + f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mtime, 1500000000) << f;
        }
        for (const char* f : {"/docs/sub", "/docs"}) {
            struct stat st;
            ASSERT_EQ(stat((base + f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mtime, 1400000000) << f;
        }
    }
}

// Runs a shell command line in cwd; standard output and error go to files read back.
CliResult run_shell(const std::string& command, const std::string& cwd) {
    CliResult r;
    const std::string full = "cd '" + cwd + "' && (" + command + ") >.out 2>.err";
    const int rc = std::system(("sh -c \"" + full + "\"").c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    r.out = read_file(cwd + "/.out");
    r.err = read_file(cwd + "/.err");
    return r;
}

TEST_F(Everyday, PipesGiveWhatFilesGive) {
    const std::string bin = std::string("'") + varnu_binary() + "'";
    const CliResult by_file = run_varnu({"-c", "docs", "file.varnu"}, dir.path());
    ASSERT_EQ(by_file.status, 0) << by_file.err;
    // -c to standard output: the archive bytes alone there, every line on standard error.
    const CliResult piped = run_shell(bin + " -c docs - | cat >piped.varnu", dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "");
    std::string lines = by_file.out;
    lines.replace(lines.find("wrote file.varnu"), 16, "wrote -");
    EXPECT_EQ(piped.err, lines);
    EXPECT_EQ(read_bytes(dir.at("piped.varnu")), read_bytes(dir.at("file.varnu")));
    // The reading modes on standard input print what they print for the file, and -d writes
    // the same tree; selectors skip entries by reading past them.
    struct Case {
        std::vector<std::string> args; // "-" stands for the archive
    };
    const Case cases[] = {
        {{"-t", "-"}}, {{"-t", "-", "docs/sub"}},   {{"-l", "-"}},
        {{"-i", "-"}}, {{"-tr", "-", "docs/sub/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> on_file = c.args;
        for (std::string& a : on_file)
            if (a == "-") a = "file.varnu";
        const CliResult want = run_varnu(on_file, dir.path());
        const CliResult got =
            run_shell(bin + " -c docs - 2>/dev/null | " + bin + " " + joined(c.args), dir.path());
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        std::string expected = want.out;
        if (c.args[0] == "-tr") expected.replace(0, std::string("file.varnu").size(), "-");
        EXPECT_EQ(got.out, expected);
    }
    const CliResult d = run_shell("cat piped.varnu | " + bin + " -d - out", dir.path());
    EXPECT_EQ(d.status, 0) << d.err;
    for (const char* f : {"docs/a.txt", "docs/sub/b.bin"})
        EXPECT_EQ(read_file(dir.at(std::string("out/") + f)), read_file(dir.at(f))) << f;
    // A cut stream is damage, as a cut file is.
    const CliResult cut = run_shell("head -c 3000 piped.varnu | " + bin + " -t -", dir.path());
    EXPECT_EQ(cut.status, 3);
    // Modes that seek refuse standard input.
    for (const char* mode : {"-a", "-r"}) {
        const CliResult r =
            run_shell("cat piped.varnu | " + bin + " " + mode + " - docs/a.txt", dir.path());
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, std::string("varnu: ") + mode +
                             " needs an archive file it can seek in, not standard input\n");
    }
}

// The lines of a text, split after each line break (a last piece without one is kept too).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

// Both streams into one file (">log 2>&1"): the lines stand in the order they were printed,
// whole. An archive of many small entries whose 251st header is damaged: the message of the
// damage comes after the lines of the 250 entries before it (several KiB of standard output,
// more than one buffer), on one thread and on eight, and no line is cut by another.
TEST_F(Everyday, OneLogForBothStreamsKeepsTheOrderOfTheLines) {
    constexpr int FILES = 300, DAMAGED = 250;
    auto name = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "many/file-%03d.txt", i);
        return std::string(text);
    };
    for (int i = 0; i < FILES; ++i) write_file(dir.at(name(i)), "content " + std::to_string(i));
    ASSERT_EQ(run_varnu({"-c", "many"}, dir.path()).status, 0);
    std::string bytes = read_file(dir.at("many.varnu"));
    // The header's CRC-32 (bytes 76..79 of the 80 before the stored path) inverted: no mending.
    const size_t path_at = bytes.find(name(DAMAGED));
    ASSERT_NE(path_at, std::string::npos);
    for (size_t i = path_at - 4; i < path_at; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    write_file(dir.at("bad.varnu"), bytes);
    struct Case {
        std::vector<std::string> args;
        std::string first;     // the line of the first entry
        std::string each_file; // the line of a sound file, "%s" its stored path
    };
    const std::string recovered = "%s: RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) "
                                  "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 0\n";
    const Case cases[] = {
        {{"-t", "bad.varnu"}, "  many// (dir)\n", "  %s OK\n"},
        {{"-d", "-y", "bad.varnu", "out"}, "  many// (dir)\n", "  %s OK\n"},
        {{"-r", "bad.varnu", "rout"}, "", recovered},
    };
    const std::string bin = std::string("'") + varnu_binary() + "'";
    for (const Case& c : cases) {
        std::string before = c.first;
        for (int i = 0; i < DAMAGED; ++i) {
            char line[256];
            std::snprintf(line, sizeof line, c.each_file.c_str(), name(i).c_str());
            before += line;
        }
        std::string first_log;
        for (const char* threads : {"1", "8"}) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), {"--threads", threads});
            SCOPED_TRACE(joined(args));
            const CliResult apart = run_shell(bin + " " + joined(args), dir.path());
            EXPECT_EQ(apart.status, 3);
            const CliResult both = run_shell(bin + " " + joined(args) + " 2>&1", dir.path());
            EXPECT_EQ(both.status, 3);
            EXPECT_EQ(both.err, "");
            const std::string log = mask_numbers(both.out);
            // Up to the first message: the lines of the entries before the damage, then it.
            const size_t message = log.find("varnu: ");
            ASSERT_NE(message, std::string::npos) << log;
            EXPECT_TRUE(log.compare(0, message, before) == 0) << log.substr(0, message);
            // Every line of either stream stands whole in the log.
            std::vector<std::string> want = lines_of(mask_numbers(apart.out + apart.err));
            std::vector<std::string> got = lines_of(log);
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            if (first_log.empty())
                first_log = log;
            else
                EXPECT_EQ(log, first_log);
        }
    }
}

TEST_F(Everyday, ArchiveIsNeverWrittenToATerminal) {
    int status = -1;
    const std::string shown = run_on_terminal({"-c", "docs", "-"}, dir.path(), status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(shown, "varnu: refusing to write an archive to a terminal\r\n");
}

TEST_F(Everyday, VersionNamesProgramAndFormat) {
    for (const char* option : {"-V", "--version"}) {
        const CliResult r = run_varnu({option}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("varnu ") + VARNU_TEST_VERSION +
                             "\narchive format 5 (also reads the legacy format)\n");
        EXPECT_EQ(r.err, "");
    }
}

// What a terminal showed with every drawing of the progress line ("\r" text "\x1b[K") and
// every erasure ("\r\x1b[K") taken out, and its "\r\n" read back as "\n".
std::string without_progress(const std::string& shown) {
    std::string text;
    for (size_t at = 0; at < shown.size();) {
        if (shown[at] == '\r') {
            const size_t erase_end = shown.find("\x1b[K", at);
            const size_t next_cr = shown.find('\r', at + 1);
            if (erase_end != std::string::npos &&
                (next_cr == std::string::npos || erase_end < next_cr)) {
                at = erase_end + 3;
                continue;
            }
            if (shown.compare(at, 2, "\r\n") == 0) {
                ++at;
                continue;
            }
        }
        text += shown[at++];
    }
    return text;
}

TEST_F(Everyday, ProgressLineOnlyOnATerminalAndErasedBeforeOtherLines) {
    // An entry above the large-entry threshold shows the line at once, however fast it goes.
    const std::vector<uint8_t> large = random_bytes(5 << 20, 22); // seed 22
    write_file(dir.at("big/large.bin"), large);
    const std::string erase = "\r\x1b[K";
    struct Case {
        std::vector<std::string> args;
        std::string last_line; // the normal line printed after the progress line is erased
        std::string made;      // the archive or the file the run makes, compared off a terminal
    };
    const Case cases[] = {
        {{"-c", "-0", "-e", "0", "big"},
         "varnu: wrote big.varnu (2 entries, 5.0 MiB -> 5.0 MiB)",
         "big.varnu"},
        {{"-t", "big.varnu"}, "  big/large.bin OK", ""},
        {{"-c", "-0", "big", "bch.varnu"},
         "varnu: wrote bch.varnu (2 entries, 5.0 MiB -> 5.0 MiB)",
         "bch.varnu"},
        // Decoding the codewords of the large entry moves the line.
        {{"-t", "bch.varnu"}, "  big/large.bin OK", ""},
        {{"-d", "bch.varnu", "dout"}, "  big/large.bin OK", "dout/big/large.bin"},
        // -r counts the archive bytes it walks, and erases the line before its summary.
        {{"-r", "bch.varnu", "rout"},
         "deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 0 failed, 1 directories, {T} total",
         "rout/big/large.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        int status = -1;
        const std::string shown = run_on_terminal(c.args, dir.path(), status);
        EXPECT_EQ(status, 0) << shown;
        EXPECT_NE(shown.find("/ 5.0 MiB ("), std::string::npos) << shown;
        // Every drawing is followed by a redraw or its erasure, never by other text, and the
        // run ends with its last normal line (the terminal shows "\n" as "\r\n").
        const std::string drawn_end = " left\x1b[K";
        for (size_t at = shown.find(drawn_end); at != std::string::npos;
             at = shown.find(drawn_end, at + 1))
            EXPECT_EQ(shown.compare(at + drawn_end.size(), 1, "\r"), 0) << shown;
        EXPECT_NE(shown.find(erase), std::string::npos) << shown;
        const std::string tail = c.last_line + "\r\n";
        const std::string masked = mask_numbers(shown);
        ASSERT_GE(masked.size(), tail.size());
        EXPECT_EQ(masked.substr(masked.size() - tail.size()), tail) << shown;
        const std::string made = c.made.empty() ? "" : read_file(dir.at(c.made));
        if (c.made.find('/') != std::string::npos) {
            EXPECT_EQ(made, std::string(large.begin(), large.end()));
        }
        // The same run off a terminal: no progress line, no control bytes anywhere, the same
        // lines as the terminal showed around the line, and the same archive or file.
        if (!c.made.empty()) {
            std::remove(dir.at(c.made).c_str());
        }
        const CliResult r = run_varnu(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find_first_of("\r\x1b"), std::string::npos) << r.out;
        EXPECT_EQ(mask_numbers(r.out), mask_numbers(without_progress(shown)));
        if (!c.made.empty()) {
            EXPECT_EQ(read_file(dir.at(c.made)), made);
        }
    }
}

// Bytes of a size as the line shows it ("512 B", "5.0 MiB").
double shown_size(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    const size_t space = text.find(' ');
    const std::string unit = space == std::string::npos ? "" : text.substr(space + 1);
    const std::string units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double scale = 1;
    for (const std::string& u : units) {
        if (unit == u) return value * scale;
        scale *= 1024;
    }
    ADD_FAILURE() << "no size: " << text;
    return 0;
}

// -r walks the archive a second time when an entry needs the searches: the line never goes
// back, the second walk's line says so ("searching: " and its own count of the bytes it walks
// again), and the lines around it are those of a run off a terminal, for 1 and 4 threads.
TEST_F(Everyday, RepairProgressLineNeverGoesBack) {
    // A large entry that checks out, then one whose codeword 40 has t + 1 errors (found by the
    // searches), then another that checks out: the first pass decodes all three, the second
    // starts again at the damaged one (past 8 MiB) and takes the last two again (10 MiB).
    const std::vector<uint8_t> first = random_bytes(8 << 20, 31);
    const std::vector<uint8_t> second = random_bytes(5 << 20, 32);
    EntryFixture damaged = make_entry(second, 0, code_for(16, 8));
    damage_beyond_t(damaged, 40, 9, 51);
    write_test_archive(dir.at("arc.varnu"),
                       {file_item("first.bin", make_entry(first, 0, code_for(16, 8))),
                        file_item("second.bin", damaged),
                        file_item("third.bin", make_entry(second, 0, code_for(16, 8)))});
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::vector<std::string> args = {"-r", "--threads", threads, "arc.varnu",
                                               std::string("out") + threads};
        int status = -1;
        const std::string shown = run_on_terminal(args, dir.path(), status);
        EXPECT_EQ(status, 0) << shown;
        EXPECT_EQ(read_bytes(dir.at(std::string("out") + threads + "/second.bin")), second);
        // Every drawing: "\r" [label ": "] done " / " total " (" ...
        double last = -1;
        bool searching = false;
        int drawn_searching = 0;
        for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
            const size_t end = shown.find("\x1b[K", at);
            if (end == std::string::npos) break;
            const std::string text = shown.substr(at + 1, end - at - 1);
            const size_t slash = text.find(" / ");
            if (text.find_first_of("\r\n") != std::string::npos || slash == std::string::npos)
                continue;
            std::string done = text.substr(0, slash);
            const size_t open = text.find(" (", slash);
            ASSERT_NE(open, std::string::npos) << text;
            const double total = shown_size(text.substr(slash + 3, open - slash - 3));
            const bool labelled = done.rfind("searching: ", 0) == 0;
            if (labelled) done = done.substr(11);
            if (labelled && !searching) last = -1; // the second walk's count begins
            EXPECT_FALSE(searching && !labelled) << "the first walk's line after the second's";
            searching = searching || labelled;
            drawn_searching += labelled ? 1 : 0;
            const double bytes = shown_size(done);
            EXPECT_GE(bytes, last) << text;
            EXPECT_LE(bytes, total) << text;
            last = bytes;
        }
        EXPECT_GT(drawn_searching, 0) << shown;
        const CliResult r = run_varnu(
            {"-r", "--threads", threads, "arc.varnu", std::string("plain") + threads}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mask_numbers(r.out), mask_numbers(without_progress(shown)));
        EXPECT_NE(r.out.find("second.bin: RECOVERED at L1"), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace varnu::test
