// The -r mode through the built binary: archives written in-process, damaged by flipping chosen
// bits, then repaired; per-entry lines, verbose blocks, totals, selection, output directories,
// statuses and the format messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "repair/repair_driver.h"
#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

// Patterns are literal text with three placeholders: {T} a time ("1.234s"), {N} a count,
// {P} a count above 0.
const std::string TIME = "{T}";

// Length of the run of decimal digits in s from index i. It is 0 both when another character
// stands there and when i is at or past the end, so the matcher can use 0 as "no number here"
// without a bounds check of its own.
size_t digits_at(const std::string& s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j - i;
}

// Walks line (index i) and pattern (index p) together in one pass without going back. A
// placeholder takes the whole run of digits it meets, so a pattern with a literal digit right
// after {N} could not match: in "{N}5" against "125" the placeholder takes all of "125" and
// nothing is left for the 5.
bool line_matches(const std::string& line, const std::string& pattern) {
    size_t i = 0;
    for (size_t p = 0; p < pattern.size();) {
        // Near the end of the pattern compare() sees fewer than three characters and reports a
        // difference, so a short remainder falls through to the literal branch.
        if (pattern.compare(p, 3, "{T}") == 0) {
            size_t whole = digits_at(line, i);
            // With whole above 0, i + whole is at most line.size(), which compare() accepts: a
            // line that ends after the digits compares unequal instead of throwing.
            if (whole == 0 || line.compare(i + whole, 1, ".") != 0) return false;
            i += whole + 1;
            // Exactly three decimals and then "s". For "1.234s" from i = 0: whole is 1, i moves to
            // 2, the digits 234 follow, "s" is at 5, and i ends at 6. "1.23s" and "1.2345s" are
            // refused.
            if (digits_at(line, i) != 3 || line.compare(i + 3, 1, "s") != 0) return false;
            i += 4;
            p += 3;
        } else if (pattern.compare(p, 3, "{N}") == 0 || pattern.compare(p, 3, "{P}") == 0) {
            size_t n = digits_at(line, i);
            // {P} looks at the first digit only: "10" passes, "0" does not, and neither would a
            // count with a leading zero.
            if (n == 0 || (pattern[p + 1] == 'P' && line[i] == '0')) return false;
            i += n;
            p += 3;
        } else {
            if (i >= line.size() || line[i] != pattern[p]) return false;
            ++i;
            ++p;
        }
    }
    // The loop ends when the pattern is used up; text left over in the line is a mismatch too.
    return i == line.size();
}

// Empty text gives no lines, and a final newline adds no empty line at the end. A last line
// without a newline is kept, so cut-off output still shows up in the comparison.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares the number of lines first, which keeps patterns[i] in range below. The fatal assertion
// leaves only this helper; the calling test goes on after it.
void expect_lines(const std::string& text, const std::vector<std::string>& patterns) {
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(patterns.size(), lines.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(line_matches(lines[i], patterns[i]))
            << "line " << i << ": " << lines[i] << "\n  pattern: " << patterns[i];
    }
}

// Builds a pattern for line_matches, not literal text: the five times are {T} placeholders, and
// counts may hold {N} or {P} where a test does not fix the number.
std::string recovered_line(const std::string& path, int level, const std::string& counts) {
    return path + ": RECOVERED at L" + std::to_string(level) + " in " + TIME + " (L0 " + TIME +
           ", L1 " + TIME + ", L2 " + TIME + ", L3 " + TIME + ") " + counts;
}

std::string totals_line(const std::string& counts) {
    return "deep repair: " + counts + ", " + TIME + " total";
}

// Compressible content of exactly n bytes; the last line is cut wherever n falls. The numbers
// start again after 97 lines, which is 2027 bytes, so 3000 bytes hold the cycle about one and a
// half times.
std::vector<uint8_t> text_bytes(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i % 97) + " of the tree\n";
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Nothing is damaged here, so both files must come out at L0 with one candidate each and no bit
// corrected. The run names no output directory, and the files are looked for under repaired/.
TEST(RepairDriver, IntactArchiveIsRecoveredAtLevelZero) {
    ScratchDir dir;
    ArchiveItem text = file_item("docs/a.txt", make_entry(text_bytes(3000), 6, code_for(12, 8)));
    text.mode = 0640;
    // An entry without content still has to be reported as recovered and to leave an empty file
    // behind.
    ArchiveItem empty = file_item("docs/empty", make_entry({}, 6, code_for(10, 8)));
    empty.mode = 0;
    write_test_archive(dir.at("arc.varnu"), {dir_item("docs/", 0750), text, empty});
    // Kept to show at the end that the run left the archive's bytes as they were.
    std::vector<uint8_t> before = read_bytes(dir.at("arc.varnu"));

    CliResult r = run_varnu({"-r", "arc.varnu"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    std::string zero = "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 0";
    expect_lines(r.out,
                 {recovered_line("docs/a.txt", 0, zero), recovered_line("docs/empty", 0, zero),
                  totals_line("2 recovered (L0 2, L1 0, L2 0, L3 0), 0 failed, 1 directories")});
    EXPECT_EQ(text.entry.content, read_bytes(dir.at("repaired/docs/a.txt")));
    EXPECT_TRUE(file_exists(dir.at("repaired/docs/empty")));
    EXPECT_TRUE(read_bytes(dir.at("repaired/docs/empty")).empty());
    struct stat st;
    ASSERT_EQ(0, stat(dir.at("repaired/docs/a.txt").c_str(), &st));
    // The mask drops the file type bits of st_mode, leaving the permission bits to compare with
    // the stored mode.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.at("repaired/docs").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ(before, read_bytes(dir.at("arc.varnu"))) << "the archive is only read";
}

// One codeword of an m = 22 code with t + 1 errors (recovered by Chase-1), and an entry without
// BCH whose blob is damaged (no escalation); -v adds the level lines and the blocks line.
TEST(RepairDriver, DamagedEntriesPrintRecoveredFailedAndVerboseLines) {
    ScratchDir dir;
    const BchPoly* big = code_for(22, 8);
    ArchiveItem deep = file_item("deep.bin", make_entry(random_bytes(3000, 5), 0, big));
    // Nine errors is t + 1 for this code of t = 8; the same nine come back as "bch-corrected 9" in
    // the expected line.
    damage_beyond_t(deep.entry, 0, 9, 77);
    ArchiveItem plain = file_item("plain.bin", make_entry(random_bytes(500, 6), 0, nullptr));
    plain.entry.stored[10] ^= 0x01;
    // One flipped bit with no parity to mend it: the single candidate fails its CRC, which gives
    // "cands 1 crc-rejects 1" and stage crc.
    write_test_archive(dir.at("arc.varnu"), {deep, plain});

    CliResult r = run_varnu({"-r", "-v", "arc.varnu", "out"}, dir.path());
    // One failed entry is enough for status 3, although the other one was recovered and written.
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("", r.err);
    // Fits the line of any level with any counts. It stands in for the four level lines of
    // plain.bin, whose numbers this test leaves open.
    std::string level = "  L{N}: " + TIME + " trials {N} split {N} codewords {N}";
    expect_lines(
        r.out,
        {recovered_line("deep.bin", 1, "cands {P} crc-rejects {N} sha-rejects 0 bch-corrected 9"),
         "  L0: " + TIME + " trials 0 split 0 codewords 0",
         "  L1: " + TIME + " trials {P} split {P} codewords {P}",
         "  L2: " + TIME + " trials 0 split 0 codewords 0",
         "  L3: " + TIME + " trials 0 split 0 codewords 0", "  blocks 1/1 failed",
         "plain.bin: FAILED (stage crc) after " + TIME + ", cands 1 crc-rejects 1 sha-rejects 0",
         level, level, level, level, "  blocks 0/0 failed",
         totals_line("1 recovered (L0 0, L1 1, L2 0, L3 0), 1 failed, 0 directories")});
    EXPECT_EQ(deep.entry.content, read_bytes(dir.at("out/deep.bin")));
    EXPECT_FALSE(file_exists(dir.at("out/plain.bin"))) << "a failed entry leaves no file";
}

// In a child (stdout and stderr to files in dir): gives up root first when as_user (root ignores
// permission bits), then runs repair_archive on dir/arc.varnu with clock. The exit status, or
// 97 when the user cannot be switched.
struct ChildRun {
    // Stays -1 when the fork or the wait fails or the child is ended by a signal, so such a run
    // cannot pass for a real exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// Calls repair_archive directly rather than the built binary, because a test clock and a changed
// user have to be set inside the process. The fork keeps the lost privileges and the redirected
// streams away from the test process.
ChildRun repair_in_child(ScratchDir& dir, const char* out_dir, int verbose, double budget,
                         const Clock* clock, bool as_user) {
    ChildRun run;
    // Text still buffered at the fork would be copied into the child, and the child's own flush
    // would then write it into out.txt.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (as_user && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(97);
        // Opened after the change of user, so the scratch directory must be writable for that
        // user; the test that passes as_user sets its mode for this.
        int out = open(dir.at("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(dir.at("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(98);
        // Named rather than a temporary because the settings hold only its c_str() pointer, which
        // must stay valid through the whole call.
        const std::string out_path = out_dir != nullptr ? dir.at(out_dir) : std::string();
        int status = repair_archive(
            dir.at("arc.varnu").c_str(),
            RepairSettings{.out_dir = out_dir != nullptr ? out_path.c_str() : nullptr,
                           .time_budget = budget,
                           .verbose = verbose,
                           .clock = clock});
        // _exit does not flush stdio, so without this line buffered output would never reach
        // out.txt. _exit itself keeps the child from running the exit handlers inherited from the
        // test program.
        std::fflush(nullptr);
        _exit(status);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return run;
    run.status = WEXITSTATUS(wstatus);
    run.out = read_file(dir.at("out.txt"));
    run.err = read_file(dir.at("err.txt"));
    return run;
}

// The budget runs out on a clock that steps a second per reading: half a second is used up at
// the first deadline check, whatever the machine's speed.
TEST(RepairDriver, BudgetHitIsShownInTheBlocksLine) {
    ScratchDir dir;
    // These 351 bytes fill three codewords. Two of them get nine errors each, one more than t,
    // which is the "2/3" of the blocks line.
    ArchiveItem item = file_item("x.bin", make_entry(random_bytes(351, 7), 0, code_for(10, 8)));
    damage_beyond_t(item.entry, 0, 9, 10);
    damage_beyond_t(item.entry, 1, 9, 20);
    write_test_archive(dir.at("arc.varnu"), {item});
    StepClock steps;
    Clock clock = steps.clock();
    ChildRun r = repair_in_child(dir, "rep", 1, 0.5, &clock, false);
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("", r.err);
    // The L1 count can be fixed at 1 because the stepping clock decides when time is up. L2 and L3
    // show no trials since the budget is gone before them.
    expect_lines(
        r.out,
        {"x.bin: FAILED (stage budget) after " + TIME + ", cands 0 crc-rejects 0 sha-rejects 0",
         "  L0: " + TIME + " trials 0 split 0 codewords 0",
         "  L1: " + TIME + " trials 1 split {N} codewords {N}",
         "  L2: " + TIME + " trials 0 split 0 codewords 0",
         "  L3: " + TIME + " trials 0 split 0 codewords 0",
         "  blocks 2/3 failed (partial: budget hit)",
         totals_line("0 recovered (L0 0, L1 0, L2 0, L3 0), 1 failed, 0 directories")});
    EXPECT_FALSE(file_exists(dir.at("rep/x.bin")));
}

// Gives 0 when the path cannot be read with stat. The expected modes below are all nonzero, so a
// missing file or directory fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Directory entries without owner rwx (0555, 0500) are created writable, filled, and get their
// stored modes after the pass. Run as an ordinary user (root ignores the permission bits): the
// repair runs in a child that gives up root first; its output goes to files.
TEST(RepairDriver, ReadOnlyDirectoriesGetTheirModeAfterThePass) {
    ScratchDir dir;
    ArchiveItem x = file_item("ro/x", make_entry(text_bytes(200), 6, code_for(10, 8)));
    x.mode = 0444;
    ArchiveItem y = file_item("ro/sub/y", make_entry(text_bytes(90), 0, nullptr));
    // Each directory comes before its contents, as 0555 on ro/ before ro/x. Setting that mode at
    // once would keep an ordinary user from creating x or sub inside it.
    write_test_archive(dir.at("arc.varnu"), {dir_item("ro/", 0555), x, dir_item("ro/sub/", 0500), y,
                                             dir_item("open/", 0750)});
    // The child may run as a user who does not own the scratch directory, yet it has to create
    // out.txt, err.txt and rep there and read the archive.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    ASSERT_EQ(0, chmod(dir.at("arc.varnu").c_str(), 0644));
    ChildRun r = repair_in_child(dir, "rep", 0, 120, nullptr, true);
    // 97 comes from the child's failed switch of user, not from the repair, so it says nothing
    // about directory modes.
    if (r.status == 97) SKIP_OR_FAIL_IN_CI("cannot switch to an ordinary user");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    expect_lines(
        r.out,
        {recovered_line("ro/x", 0, "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 0"),
         recovered_line("ro/sub/y", 0, "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 0"),
         totals_line("2 recovered (L0 2, L1 0, L2 0, L3 0), 0 failed, 3 directories")});
    EXPECT_EQ(x.entry.content, read_bytes(dir.at("rep/ro/x")));
    EXPECT_EQ(y.entry.content, read_bytes(dir.at("rep/ro/sub/y")));
    // Files are checked as well as directories: x keeps its stored 0444 although its content had
    // to be written first.
    EXPECT_EQ(0444u, mode_of(dir.at("rep/ro/x")));
    EXPECT_EQ(0500u, mode_of(dir.at("rep/ro/sub")));
    EXPECT_EQ(0555u, mode_of(dir.at("rep/ro")));
    EXPECT_EQ(0750u, mode_of(dir.at("rep/open")));
    // Let the scratch directory be removed by any user.
    chmod(dir.at("rep/ro").c_str(), 0755);
    chmod(dir.at("rep/ro/sub").c_str(), 0755);
}

TEST(RepairDriver, EntrySelection) {
    ScratchDir dir;
    write_test_archive(dir.at("arc.varnu"),
                       {dir_item("d/"),
                        file_item("d/f", make_entry(random_bytes(50, 8), 0, nullptr)),
                        dir_item("e/")});
    std::string none = totals_line("0 recovered (L0 0, L1 0, L2 0, L3 0), 0 failed, 0 directories");

    // A name that matches no entry is not an error: the status is 0 and only a totals line of
    // zeros is printed.
    CliResult missing = run_varnu({"-r", "--entry", "d/nothing", "arc.varnu"}, dir.path());
    EXPECT_EQ(0, missing.status);
    expect_lines(missing.out, {none});

    // Covers the --entry=NAME spelling, where the run above passes the name as a separate
    // argument. Selecting e/ must not create its neighbour d/.
    CliResult only_dir = run_varnu({"-r", "--entry=e/", "arc.varnu", "o"}, dir.path());
    EXPECT_EQ(0, only_dir.status);
    expect_lines(only_dir.out,
                 {totals_line("0 recovered (L0 0, L1 0, L2 0, L3 0), 0 failed, 1 directories")});
    EXPECT_TRUE(file_exists(dir.at("o/e")));
    EXPECT_FALSE(file_exists(dir.at("o/d")));
}

TEST(RepairDriver, PositionalDirectoryWinsOverOption) {
    ScratchDir dir;
    write_test_archive(dir.at("arc.varnu"),
                       {file_item("f", make_entry(random_bytes(20, 9), 0, nullptr))});
    // The -o comes last on the command line and still loses; out1 is not even created.
    CliResult r = run_varnu({"-r", "arc.varnu", "out2", "-o", "out1"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(file_exists(dir.at("out2/f")));
    EXPECT_FALSE(file_exists(dir.at("out1")));
    // Without a positional directory the option is used, and both missing levels of out3/deeper
    // are created.
    r = run_varnu({"-r", "-o", "out3/deeper", "arc.varnu"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(file_exists(dir.at("out3/deeper/f")));
}

TEST(RepairDriver, OutputDirectoryThatCannotBeCreated) {
    ScratchDir dir;
    write_test_archive(dir.at("arc.varnu"),
                       {file_item("f", make_entry(random_bytes(20, 10), 0, nullptr))});
    // A regular file where a parent directory is needed makes creating plainfile/sub fail with
    // "Not a directory".
    write_file(dir.at("plainfile"), "x");
    CliResult r = run_varnu({"-r", "arc.varnu", "plainfile/sub"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out) << "nothing is read before the output directory exists";
    EXPECT_EQ("varnu: cannot create output directory plainfile/sub: Not a directory\n", r.err);
}

// A file whose output path is taken by a directory cannot be written (status 2); a later or
// earlier entry that cannot be recovered makes it 3.
TEST(RepairDriver, WriteFailureAndRecoveryFailure) {
    auto blocked = [] { return file_item("a", make_entry(random_bytes(30, 11), 0, nullptr)); };
    auto broken = [] {
        ArchiveItem item = file_item("z", make_entry(random_bytes(30, 12), 0, nullptr));
        // One flipped bit in an entry without BCH cannot be corrected, so this item fails in
        // recovery and not in writing.
        item.entry.stored[0] ^= 0x80;
        return item;
    };
    struct Case {
        std::vector<ArchiveItem> items;
        int status;
    };
    // The file "a" meets a directory that was there before the run.
    std::vector<Case> cases = {
        {{blocked()}, 2}, {{blocked(), broken()}, 3}, {{broken(), blocked()}, 3}};
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(std::filesystem::create_directories(dir.at("out/a")));
        write_test_archive(dir.at("arc.varnu"), c.items);
        CliResult r = run_varnu({"-r", "arc.varnu", "out"}, dir.path());
        // The mixed cases run in both orders to show that status 3 wins over 2 whichever failure
        // comes first.
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find("varnu: cannot write out/a: Is a directory\n"))
            << r.err;
        EXPECT_NE(std::string::npos, r.out.find("0 recovered"))
            << "the unwritten entry is not counted";
    }
}

TEST(RepairDriver, SizeMismatchWritesNothing) {
    ScratchDir dir;
    ArchiveItem item = file_item("s", make_entry(random_bytes(10, 13), 0, nullptr));
    // The stored content stays 10 bytes while the header claims 11, which are the two numbers in
    // the message.
    item.original_size_delta = 1;
    write_test_archive(dir.at("arc.varnu"), {item});
    CliResult r = run_varnu({"-r", "arc.varnu"}, dir.path());
    EXPECT_EQ(3, r.status);
    // The content checks out under its own size, the header claims one byte more: the entry
    // counts as failed, with the mismatch named and no file.
    EXPECT_EQ("varnu: s: size mismatch after repair (got 10, expected 11)\n", r.err);
    EXPECT_EQ("deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 1 failed, 0 directories, {T} "
              "total\n",
              mask_numbers(r.out));
    EXPECT_FALSE(file_exists(dir.at("repaired/s")));
}

// Each input here is refused before any output: stdout stays empty and no repaired/ directory
// appears. Files that open but are not usable archives give status 3, a file that cannot be opened
// gives 2.
TEST(RepairDriver, ArchivesThatAreNotRepaired) {
    struct Case {
        std::string bytes;
        int status;
        std::string err;
    };
    // The v4 header is built with an explicit length of 18 because it holds zero bytes; taken as a
    // plain C string it would end after the version byte, at 5 bytes, and test something else.
    std::vector<Case> cases = {
        {"", 3, "varnu: arc is too short to be an archive\n"},
        {"VAR", 3, "varnu: arc is too short to be an archive\n"},
        {"ZIPX and more", 3, "varnu: arc is not an VARN or KELD archive\n"},
        {std::string("VARN\x04\0\0\0\0\0\0\0\0\0\0\0\0\0", 18), 3,
         "varnu: arc is an VARN v4 archive, which predates the CRC16 migration (v5); re-create it "
         "with varnu -c -- it cannot be read by this version\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir.at("arc"), c.bytes);
        CliResult r = run_varnu({"-r", "arc"}, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_FALSE(file_exists(dir.at("repaired"))) << "nothing is created";
    }
    ScratchDir dir;
    CliResult r = run_varnu({"-r", "missing.varnu"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("varnu: cannot open missing.varnu: No such file or directory\n", r.err);
}

// Recovered files stay below the output directory: a link already inside it is not followed,
// and an empty directory name is the current directory, not the file-system root.
TEST(RepairDriver, WritesStayBelowTheOutputDirectory) {
    ScratchDir dir;
    write_test_archive(dir.at("arc.varnu"),
                       {dir_item("link/"),
                        file_item("link/x.txt", make_entry(random_bytes(20, 11), 0, nullptr)),
                        file_item("y.txt", make_entry(random_bytes(20, 12), 0, nullptr))});
    std::filesystem::create_directories(dir.at("rep"));
    std::filesystem::create_directories(dir.at("outside"));
    // A relative link target is resolved from the directory that holds the link, so ../outside
    // seen from rep/ is the directory created just above.
    std::filesystem::create_directory_symlink("../outside", dir.at("rep/link"));
    CliResult r = run_varnu({"-r", "arc.varnu", "rep"}, dir.path());
    // Both entries at the link fail as write errors, hence 2 and not 3. The run goes on after
    // them, and y.txt is still written.
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("varnu: cannot create directory rep/link/: Too many levels of symbolic links\n"
              "varnu: cannot write rep/link/x.txt: Too many levels of symbolic links\n",
              r.err);
    EXPECT_FALSE(file_exists(dir.at("outside/x.txt")));
    EXPECT_TRUE(file_exists(dir.at("rep/y.txt")));

    std::filesystem::create_directories(dir.at("cwd"));
    // The program starts inside cwd/, so the archive is one level up. Selecting y.txt leaves the
    // link entries out of this run.
    CliResult e = run_varnu({"-r", "../arc.varnu", "", "--entry", "y.txt"}, dir.at("cwd"));
    EXPECT_EQ(0, e.status) << e.err;
    EXPECT_TRUE(file_exists(dir.at("cwd/y.txt")));
}

} // namespace
} // namespace varnu::test
