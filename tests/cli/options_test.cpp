// The option scanner and the per-mode argument split, run in-process over one table of
// command lines: status, the exact error message, which stream gets the usage text, and the
// fields a case is about.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "cli/usage_golden.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {
namespace {

using test::USAGE_GOLDEN;

// Everything written to one stream while a case runs.
class Capture {
  public:
    // open_memstream keeps the addresses of data_ and size_ and writes through them for as long as
    // the stream is open. Both members are declared before stream_, so they are already null and
    // zero when this call runs. If stream_ came first, their initializers would run afterwards and
    // wipe what the call had stored there.
    Capture() : stream_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        // open_memstream returns null when it fails, and fclose must not be given null. Closing
        // has to come before the free: it flushes what is pending, which can move the buffer and
        // update data_, and the buffer belongs to the caller once the stream is closed.
        if (stream_) std::fclose(stream_);
        std::free(data_);
    }
    // The open stream points at this object's own data_ and size_. A copy would share the stream
    // and the buffer, and the two destructors would close and free them twice.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // The stream is only lent out. The destructor closes it, so a caller must not close it and
    // must not use it after the Capture is gone.
    std::FILE* stream() { return stream_; }
    // Returns a copy of everything written so far, so the result outlives the Capture. The stream
    // stays open, and more can be written and read back later.
    std::string text() {
        // data_ and size_ are only brought up to date by a flush or a close. Without this line the
        // text could be missing its tail or be empty.
        std::fflush(stream_);
        // The length comes from size_, not from a search for the terminating zero, so a stray zero
        // byte in the output would show up in a comparison instead of hiding what follows it.
        return std::string(data_ ? data_ : "", size_);
    }

  private:
    // Allocated and regrown by the stream, released with free in the destructor. The pointer may
    // change on each flush, so it is read again in every call of text().
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

// Where the full usage text is expected. In the table, USAGE_ON_OUT goes with status 0, for a user
// who asked for help, and USAGE_ON_ERR goes with status 1. Cases that reach the handler use
// NO_USAGE, and so do errors whose one-line message is enough.
enum Usage { NO_USAGE, USAGE_ON_OUT, USAGE_ON_ERR };

// What one run leaves behind. The status comes from the scanner if it stopped there, otherwise
// from the argument split. The call is only filled in by the split, so its fields mean something
// only when the status is PARSE_CONTINUE.
struct Outcome {
    int status;
    Options options;
    ModeCall call;
    std::string out;
    std::string err;
};

// Runs the scanner and, when it goes on, the argument split, as cli_main does.
Outcome scan(const std::vector<const char*>& args) {
    // Slot 0 is the program name, as in main, so argc is one more than the number of words in the
    // case. Only the pointers are copied; the words are string literals, so an option field
    // pointing at one can still be compared after this vector is gone.
    std::vector<const char*> argv = {"varnu"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Separate captures let a case prove not only that a text was printed but also that the other
    // stream stayed empty.
    Capture out, err;
    Outcome o;
    // argv has exactly argc entries and no null entry after the last one. An option that takes a
    // value must therefore check the count before reading the next word; the cases that end in a
    // bare -o, -e or --level depend on that.
    o.status = parse_options(static_cast<int>(argv.size()), argv.data(), o.options, out.stream(),
                             err.stream());
    // The split runs only if the scan neither failed nor ended early on help or version. Its
    // result replaces the status, so PARSE_CONTINUE at the end means that both steps accepted the
    // command line. It receives only the error stream and so has no way to print through out.
    if (o.status == PARSE_CONTINUE) o.status = plan_mode_call(o.options, o.call, err.stream());
    // The text is copied while both captures are alive; their destructors free the buffers when
    // this function returns.
    o.out = out.text();
    o.err = err.text();
    return o;
}

// Turns the counted array of C strings into a vector of strings, so that a comparison looks at the
// text and not at pointers. With nrest 0 the loop never touches call.rest, which mode_call expects
// to be null in that case for the modes other than compress.
std::vector<std::string> rest_of(const ModeCall& call) {
    std::vector<std::string> rest;
    for (int i = 0; i < call.nrest; ++i) rest.push_back(call.rest[i]);
    return rest;
}

using Check = std::function<void(const Options&, const ModeCall&)>;

// One row of the table, filled in by position, so the order of the fields matters to every row. A
// row with status 1, an empty message and NO_USAGE stands for a refused poly= id; the test then
// builds the expected message from the argument itself.
struct ScanCase {
    // Shown through SCOPED_TRACE when an expectation fails, which is how a failure in the shared
    // loop is traced back to its row.
    const char* name;
    // The words after the program name, which scan() puts in front.
    std::vector<const char*> args;
    int status;          // PARSE_CONTINUE when the run reaches the handler
    const char* message; // the one diagnostic line (without the program name), or ""
    Usage usage;
    // Extra expectations on the parsed fields, or null when status and output say enough. It is
    // called only if the run really ended in PARSE_CONTINUE, so a check on a row with another
    // status would never be run.
    Check check;
};

// A printf format whose %s takes the id exactly as typed. The range in the text is hexadecimal:
// 0052 there is 82 in decimal, which is why poly=0x52 gives id 82 while poly=83 is refused. Digits
// alone are read as decimal, so poly=0052 is id 52, and a letter makes the id hexadecimal, so
// poly=003a is 58.
const char* POLY_FAIL = "unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)";

// Builds the expected line for one refused id, without program name or newline. For poly=58z the
// argument is 58z and the line starts with: unknown BCH polynomial '58z'. The buffer has ample
// room for the short ids of the table; snprintf would cut a very long one instead of overrunning.
std::string poly_fail(const char* v) {
    char line[256];
    std::snprintf(line, sizeof line, POLY_FAIL, v);
    return line;
}

// Makes a check that the polynomial with this id was chosen. The refused ids matter as much as the
// accepted ones: 65594 is 65536 + 58, so a value cut down to 16 bits would wrongly be taken for id
// 58.
Check pinned(uint32_t id) {
    // The id is captured by value because the check runs long after this function has returned.
    // The catalogue lookup also happens then, not while the table is being built.
    return [id](const Options& o, const ModeCall&) {
        // Must come first. If the lookup below returned null for an id, two null pointers would
        // compare equal and the check would pass with nothing pinned.
        ASSERT_NE(o.pinned, nullptr);
        // Compares addresses, so the option has to refer to the catalogue's own entry and not to a
        // copy with equal contents.
        EXPECT_EQ(o.pinned, bch_find_by_id(id));
        // The choice is held in two places, the option itself and the error correction settings
        // built from it. This catches a scan that sets one and leaves the other behind.
        EXPECT_EQ(o.ecc.pinned, o.pinned);
    };
}

// Makes a check of the level as given and of the t derived from it. In the rows here level 0 gives
// t 0 and a higher level n gives 2 to the power n - 1: 2 gives 2, 3 gives 4, 5 gives 16 and 7
// gives 32.
Check ecc(int level, int t) {
    return [level, t](const Options& o, const ModeCall&) {
        EXPECT_EQ(o.ecc_level, level);
        EXPECT_EQ(o.ecc.t, t);
    };
}

// Makes a check of how the positional words were shared out. The meaning of the fields depends on
// the mode: for compress, archive holds the first input and target the file to write, so -c docs/
// backup.varnu expects archive docs/, target backup.varnu and rest docs/. For append with -o,
// archive is the -o value and every positional word lands in rest.
Check mode_call(RunMode mode, const char* archive, const char* target,
                std::vector<std::string> rest) {
    // Everything is captured by value. For archive and target that copies only the pointer, so
    // callers must pass strings that live as long as the table, as the literals in it do.
    return [=](const Options& o, const ModeCall& c) {
        EXPECT_EQ(o.mode, mode);
        EXPECT_STREQ(c.archive, archive);
        // A null target says that the mode must get none, not that the field is ignored. Repair
        // always expects one in these rows: the positional directory if given, otherwise the -o
        // value, otherwise ./repaired. A positional directory beats -o whichever comes first on
        // the command line.
        if (target)
            EXPECT_STREQ(c.target, target);
        else
            EXPECT_EQ(c.target, nullptr);
        // Compares number, order and text of the remaining words in one step.
        EXPECT_EQ(rest_of(c), rest);
        // With no words left over, the pointer itself has to be null, not just the count zero, so
        // code that tests the pointer works too. Compress is left out of this rule; its rest holds
        // the inputs, starting with the one also found in archive.
        if (rest.empty() && mode != MODE_COMPRESS) {
            EXPECT_EQ(c.rest, nullptr);
        }
    };
}

// Short name for the rows. The test also uses it to decide whether a row's check may run.
const int GO = PARSE_CONTINUE;

// The rows show two styles of reading numbers. The levels and the time budget stop at the first
// character that does not fit: -e 2abc is 2, --level=abc is 0 and --time-budget=1e1s is 10.
// Threads, recovery, year and poly= refuse trailing text, so --threads=2x is an error. Recovery is
// stored in hundredths of a percent: 12.25 becomes 1225, and 0 means it was not given.
const std::vector<ScanCase>& scan_cases() {
    // Built once, on the first call, and kept until the program ends. The loop can hold references
    // to the rows, and pointers from parsed options into the words stay valid.
    static const std::vector<ScanCase> cases = {
        // Usage text and the stream it goes to.
        {"no arguments", {}, 1, "", USAGE_ON_ERR, nullptr},
        {"mode without archive", {"-l"}, 1, "", USAGE_ON_ERR, nullptr},
        {"archive without mode", {"a.varnu"}, 1, "", USAGE_ON_ERR, nullptr},
        {"help", {"-h"}, 0, "", USAGE_ON_OUT, nullptr},
        {"long help", {"--help"}, 0, "", USAGE_ON_OUT, nullptr},
        {"help after valid options", {"-l", "a.varnu", "-y", "-h"}, 0, "", USAGE_ON_OUT, nullptr},
        {"help stops scanning", {"-h", "--bogus", "-e", "9"}, 0, "", USAGE_ON_OUT, nullptr},
        {"help after invalid option",
         {"-e", "9", "-h"},
         1,
         "BCH level must be 0..7",
         NO_USAGE,
         nullptr},
        {"unknown option",
         {"-l", "a", "--bogus"},
         1,
         "unknown option --bogus",
         USAGE_ON_ERR,
         nullptr},
        {"minus ten is no level",
         {"-c", "-10", "a"},
         1,
         "unknown option -10",
         USAGE_ON_ERR,
         nullptr},
        {"single dash word", {"-x", "a"}, 1, "unknown option -x", USAGE_ON_ERR, nullptr},
        {"error stops scanning", {"-o"}, 1, "-o needs a directory", NO_USAGE, nullptr},

        // Modes and positional arguments.
        {"last mode wins",
         {"-c", "-l", "x.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_LIST, "x.varnu", nullptr, {})},
        {"long mode names",
         {"--compress", "--tree", "x.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_TREE, "x.varnu", nullptr, {})},
        {"double dash ends options",
         {"-l", "--", "-odd.varnu", "-h", "-e"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_LIST, "-odd.varnu", nullptr, {"-h", "-e"})},
        {"lone dash is positional",
         {"-t", "-", "-"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_TEST, "-", nullptr, {"-"})},
        {"empty argument is positional",
         {"-i", "", "sel"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_INSPECT, "", nullptr, {"sel"})},
        {"options after positionals",
         {"-d", "backup.varnu", "out/", "-year", "2024"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall& c) {
             // Checks can be nested by calling the result at once. Here the date option follows
             // both positional words, so the row proves that options are still recognised there
             // and that neither -year nor its value is taken for a selector.
             mode_call(MODE_DECOMPRESS, "backup.varnu", "out/", {})(o, c);
             EXPECT_EQ(o.date_filter.year, 2024);
         }},
        {"foreign options ignored",
         {"-l", "-y", "--level", "2", "-9", "-v", "a.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_LIST, "a.varnu", nullptr, {})},

        // Arity and the handler's arguments per mode.
        {"compress too many",
         {"-c", "a", "b", "c"},
         1,
         "too many arguments",
         USAGE_ON_ERR,
         nullptr},
        {"compress with output",
         {"-c", "docs/", "backup.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_COMPRESS, "docs/", "backup.varnu", {"docs/"})},
        {"compress alone",
         {"-c", "docs/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_COMPRESS, "docs/", nullptr, {"docs/"})},
        {"decompress alone",
         {"-d", "a.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_DECOMPRESS, "a.varnu", nullptr, {})},
        {"decompress with selectors",
         {"-d", "a.varnu", "out", "s1", "s2/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_DECOMPRESS, "a.varnu", "out", {"s1", "s2/"})},
        // -o names the output of -c and -d too; a mode without an output refuses it.
        {"decompress into -o",
         {"-d", "arc.varnu", "-o", "out/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_DECOMPRESS, "arc.varnu", "out/", {})},
        {"decompress into -o takes selectors after the archive",
         {"-d", "-o", "out/", "arc.varnu", "s1", "s2/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_DECOMPRESS, "arc.varnu", "out/", {"s1", "s2/"})},
        {"compress into -o",
         {"-c", "-o", "b.varnu", "docs/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_COMPRESS, "docs/", "b.varnu", {"docs/"})},
        // With -o every positional argument of -c and -a is an input.
        {"compress with -o takes every argument as an input",
         {"-c", "docs/", "a.varnu", "-o", "b.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_COMPRESS, "docs/", "b.varnu", {"docs/", "a.varnu"})},
        {"compress without -o takes at most an input and an archive",
         {"-c", "docs/", "photos/", "b.varnu"},
         1,
         "too many arguments",
         USAGE_ON_ERR,
         nullptr},
        {"list refuses -o",
         {"-l", "a.varnu", "-o", "x"},
         1,
         "-o names the archive of -c and -a or the output directory of -d and -r",
         NO_USAGE,
         nullptr},
        {"append with -o takes every argument as an input",
         {"-a", "-o", "x", "a.varnu", "f"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_APPEND, "x", nullptr, {"a.varnu", "f"})},
        {"append with -o and one input",
         {"-a", "-o", "x", "f"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_APPEND, "x", nullptr, {"f"})},
        {"exclude patterns in order, both forms",
         {"-c", "--exclude", "*.o", "--exclude=.cache", "d"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             // Stops this check if the count is wrong, since the two lines below would otherwise
             // read past the end of the list.
             ASSERT_EQ(o.date_filter.excludes.size(), 2u);
             // The separate form comes first and the joined form second, as typed, so the two
             // spellings must feed one list in command line order.
             EXPECT_STREQ(o.date_filter.excludes[0], "*.o");
             EXPECT_STREQ(o.date_filter.excludes[1], ".cache");
         }},
        {"exclude needs a pattern",
         {"-c", "d", "--exclude"},
         1,
         "--exclude needs a pattern",
         NO_USAGE,
         nullptr},
        {"quiet",
         {"-q", "-t", "a.varnu"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.quiet, 1); }},
        {"long quiet",
         {"-t", "a.varnu", "--quiet"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.quiet, 1); }},
        {"test selectors follow archive",
         {"-t", "a.varnu", "p/a.jpg"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_TEST, "a.varnu", nullptr, {"p/a.jpg"})},
        {"list selectors",
         {"-l", "a.varnu", "x", "y"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_LIST, "a.varnu", nullptr, {"x", "y"})},
        {"tree selectors",
         {"-tr", "a.varnu", "x"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_TREE, "a.varnu", nullptr, {"x"})},
        {"append needs inputs",
         {"-a", "a.varnu"},
         1,
         "-a needs an archive and at least one file or directory",
         USAGE_ON_ERR,
         nullptr},
        {"append inputs",
         {"--append", "a.varnu", "x", "y/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_APPEND, "a.varnu", nullptr, {"x", "y/"})},
        {"repair too many",
         {"-r", "a", "b", "c"},
         1,
         "-r needs an archive and an optional output directory",
         USAGE_ON_ERR,
         nullptr},
        {"repair default output",
         {"-r", "arc.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_REPAIR, "arc.varnu", "./repaired", {})},
        {"repair into -o",
         {"-r", "-o", "fixed/", "arc.varnu"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_REPAIR, "arc.varnu", "fixed/", {})},
        {"repair positional beats -o",
         {"-r", "arc.varnu", "out2/", "-o", "out1/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_REPAIR, "arc.varnu", "out2/", {})},
        {"repair -o before positional",
         {"--output", "out1/", "--repair", "arc.varnu", "out2/"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_REPAIR, "arc.varnu", "out2/", {})},
        {"-o consumes a dash value",
         {"-r", "a", "-o", "-h"},
         GO,
         "",
         NO_USAGE,
         mode_call(MODE_REPAIR, "a", "-h", {})},
        {"-o needs a value", {"-r", "a", "-o"}, 1, "-o needs a directory", NO_USAGE, nullptr},

        // Compression level and error correction.
        {"defaults",
         {"-c", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             // The values a run gets when nothing but mode and input is given. A change of default
             // has to be made here as well.
             EXPECT_EQ(o.level, 6);
             EXPECT_EQ(o.ecc.t, 8);
             EXPECT_EQ(o.ecc.pinned, nullptr);
             EXPECT_EQ(o.overwrite, OVERWRITE_ASK);
             EXPECT_EQ(o.repair_level, 3);
             EXPECT_EQ(o.time_budget, 120.0);
             // Null means that no entry was named. An empty name is a different state, see the row
             // for --entry= with nothing after it.
             EXPECT_EQ(o.repair_entry, nullptr);
             EXPECT_EQ(o.verbose, 0);
             // An unset date bound reads as -1, also when only the other bound was given, as the
             // datestart row shows.
             EXPECT_EQ(o.date_filter.start, -1);
             EXPECT_EQ(o.date_filter.end, -1);
             // Zero cannot be confused with a real year, because -year accepts 1970 and 9999 but
             // refuses 1969 and 10000.
             EXPECT_EQ(o.date_filter.year, 0);
         }},
        {"digit level",
         {"-c", "-0", "-9", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.level, 9); }},
        {"-e separate", {"-c", "-e", "3", "a"}, GO, "", NO_USAGE, ecc(3, 4)},
        {"-e joined", {"-c", "-e5", "a"}, GO, "", NO_USAGE, ecc(5, 16)},
        {"-e seven", {"-c", "--ecc", "7", "a"}, GO, "", NO_USAGE, ecc(7, 32)},
        {"-e zero via rs", {"-c", "--rs", "0", "a"}, GO, "", NO_USAGE, ecc(0, 0)},
        {"-e letters read as zero", {"-c", "-ex", "a"}, GO, "", NO_USAGE, ecc(0, 0)},
        {"-e leading digits", {"-c", "-e", "2abc", "a"}, GO, "", NO_USAGE, ecc(2, 2)},
        {"-e consumes a dash value", {"-c", "a", "-e", "-h"}, GO, "", NO_USAGE, ecc(0, 0)},
        {"-e eight", {"-c", "-e", "8", "a"}, 1, "BCH level must be 0..7", NO_USAGE, nullptr},
        {"-e joined eight", {"-c", "-e8", "a"}, 1, "BCH level must be 0..7", NO_USAGE, nullptr},
        {"-e negative", {"-c", "-e", "-1", "a"}, 1, "BCH level must be 0..7", NO_USAGE, nullptr},
        {"-e huge",
         {"-c", "-e", "99999999999999999999", "a"},
         1,
         "BCH level must be 0..7",
         NO_USAGE,
         nullptr},
        {"-e last", {"-c", "a", "-e"}, 1, "-e needs a level 0..7", NO_USAGE, nullptr},
        {"ecc built for reading modes",
         {"-l", "-e", "2", "poly=5", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall& c) {
             // Error correction settings are built even for a mode that only reads. Level and
             // polynomial come from separate options, and giving one must not reset the other.
             ecc(2, 2)(o, c);
             pinned(5)(o, c);
         }},

        // poly= ids.
        {"poly hex by letters", {"-c", "poly=003a", "a"}, GO, "", NO_USAGE, pinned(58)},
        {"poly decimal", {"-c", "poly=58", "a"}, GO, "", NO_USAGE, pinned(58)},
        {"poly leading zeros decimal", {"-c", "poly=0052", "a"}, GO, "", NO_USAGE, pinned(52)},
        {"poly 0x prefix", {"-c", "poly=0x52", "a"}, GO, "", NO_USAGE, pinned(82)},
        {"poly 0X prefix dashed", {"-c", "--poly=0X1", "a"}, GO, "", NO_USAGE, pinned(1)},
        {"poly one dash", {"-c", "-poly=3A", "a"}, GO, "", NO_USAGE, pinned(58)},
        {"poly later replaces", {"-c", "poly=1", "poly=2", "a"}, GO, "", NO_USAGE, pinned(2)},
        {"poly is not positional",
         {"-l", "poly=5", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall& c) {
             // First the poly= word has to take effect as an option, although it has no leading
             // dash.
             pinned(5)(o, c);
             // Then it must be gone from the positional words. If it were counted as one, the
             // archive would be poly=5 and a would turn up in rest.
             mode_call(MODE_LIST, "a", nullptr, {})(o, c);
         }},
        {"poly 83", {"-c", "poly=83", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly 0x alone", {"-c", "poly=0x", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly empty", {"-c", "poly=", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly zero", {"-c", "poly=0", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly above 16 bits", {"-c", "poly=65594", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly sign", {"-c", "poly=+58", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly blank", {"-c", "poly= 58", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly trailing text", {"-c", "poly=58z", "a"}, 1, "", NO_USAGE, nullptr},
        {"poly unknown hex", {"-l", "poly=abc", "a"}, 1, "", NO_USAGE, nullptr},

        // Repair options.
        {"--level",
         {"-r", "--level", "2", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.repair_level, 2); }},
        {"--level= letters give zero",
         {"-r", "--level=abc", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.repair_level, 0); }},
        {"--level= joined",
         {"-r", "--level=1x", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.repair_level, 1); }},
        {"--level=4", {"-r", "--level=4", "a"}, 1, "--level must be 0..3", NO_USAGE, nullptr},
        {"--level 4", {"-r", "--level", "4", "a"}, 1, "--level must be 0..3", NO_USAGE, nullptr},
        {"--level negative",
         {"-r", "--level", "-1", "a"},
         1,
         "--level must be 0..3",
         NO_USAGE,
         nullptr},
        {"--level last", {"-r", "a", "--level"}, 1, "--level needs 0..3", NO_USAGE, nullptr},
        {"--time-budget",
         {"-r", "--time-budget", "2.5", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.time_budget, 2.5); }},
        {"--time-budget= exponent",
         {"-r", "--time-budget=1e1s", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.time_budget, 10.0); }},
        {"--time-budget zero",
         {"-r", "--time-budget", "0", "a"},
         1,
         "--time-budget must be > 0",
         NO_USAGE,
         nullptr},
        {"--time-budget= letters",
         {"-r", "--time-budget=abc", "a"},
         1,
         "--time-budget must be > 0",
         NO_USAGE,
         nullptr},
        {"--time-budget negative",
         {"-r", "--time-budget=-3", "a"},
         1,
         "--time-budget must be > 0",
         NO_USAGE,
         nullptr},
        {"--time-budget nan",
         {"-r", "--time-budget", "nan", "a"},
         1,
         "--time-budget must be > 0",
         NO_USAGE,
         nullptr},
        {"--time-budget last",
         {"-r", "a", "--time-budget"},
         1,
         "--time-budget needs seconds",
         NO_USAGE,
         nullptr},
        {"--entry",
         {"-r", "--entry", "d/f.txt", "-v", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             EXPECT_STREQ(o.repair_entry, "d/f.txt");
             // The -v directly after the value shows that --entry takes exactly one word and that
             // scanning goes on behind it.
             EXPECT_EQ(o.verbose, 1);
         }},
        {"--entry= empty",
         {"-r", "--entry=", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             // An empty value after the equals sign is kept as an empty string, not turned into
             // the null that stands for an absent option. The --rebuild option differs: there an
             // empty value is an error.
             ASSERT_NE(o.repair_entry, nullptr);
             EXPECT_STREQ(o.repair_entry, "");
         }},
        {"--entry last",
         {"-r", "a", "--entry"},
         1,
         "--entry needs a stored path",
         NO_USAGE,
         nullptr},

        // Thread count.
        {"--threads",
         {"-c", "--threads", "3", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.threads, 3); }},
        {"--threads= joined, largest",
         {"-t", "--threads=4096", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.threads, MAX_THREADS); }},
        {"--threads default is the online cores",
         {"-d", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.threads, online_cores()); }},
        {"--threads last one wins",
         {"-r", "--threads", "9", "--threads", "1", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.threads, 1); }},
        {"--threads 0",
         {"-c", "--threads", "0", "a"},
         1,
         "bad --threads '0' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads x",
         {"-c", "--threads", "x", "a"},
         1,
         "bad --threads 'x' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads= trailing text",
         {"-c", "--threads=2x", "a"},
         1,
         "bad --threads '2x' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads= empty",
         {"-c", "--threads=", "a"},
         1,
         "bad --threads '' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads negative",
         {"-c", "--threads", "-2", "a"},
         1,
         "bad --threads '-2' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads above the largest",
         {"-c", "--threads", "4097", "a"},
         1,
         "bad --threads '4097' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads huge",
         {"-c", "--threads", "99999999999999999999", "a"},
         1,
         "bad --threads '99999999999999999999' (want a whole number from 1 to 4096)",
         NO_USAGE,
         nullptr},
        {"--threads last",
         {"-c", "a", "--threads"},
         1,
         "--threads needs a number of threads",
         NO_USAGE,
         nullptr},

        // Recovery record size and the rebuilt archive.
        {"--recovery whole",
         {"-c", "--recovery", "5", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.recovery, 500u); }},
        {"--recovery= smallest",
         {"-a", "--recovery=0.1", "a", "b"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.recovery, 10u); }},
        {"--recovery largest",
         {"-c", "--recovery", "50", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.recovery, 5000u); }},
        {"--recovery two decimals",
         {"-c", "--recovery", "12.25", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.recovery, 1225u); }},
        {"--recovery absent",
         {"-c", "a"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.recovery, 0u); }},
        {"--recovery 0",
         {"-c", "--recovery=0", "a"},
         1,
         "bad --recovery '0' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery 0.09",
         {"-c", "--recovery=0.09", "a"},
         1,
         "bad --recovery '0.09' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery 50.01",
         {"-c", "--recovery=50.01", "a"},
         1,
         "bad --recovery '50.01' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery 5.",
         {"-c", "--recovery=5.", "a"},
         1,
         "bad --recovery '5.' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery abc",
         {"-c", "--recovery=abc", "a"},
         1,
         "bad --recovery 'abc' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery 5%",
         {"-c", "--recovery=5%", "a"},
         1,
         "bad --recovery '5%' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery 1.234",
         {"-c", "--recovery=1.234", "a"},
         1,
         "bad --recovery '1.234' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery .5",
         {"-c", "--recovery=.5", "a"},
         1,
         "bad --recovery '.5' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery -1",
         {"-c", "--recovery=-1", "a"},
         1,
         "bad --recovery '-1' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery empty",
         {"-c", "--recovery=", "a"},
         1,
         "bad --recovery '' (want a percentage from 0.1 to 50)",
         NO_USAGE,
         nullptr},
        {"--recovery last",
         {"-c", "a", "--recovery"},
         1,
         "--recovery needs a percentage",
         NO_USAGE,
         nullptr},
        {"--rebuild",
         {"-r", "a", "--rebuild", "b.varnu"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             // Ends the check with a clear message if the option was not stored at all, before its
             // text is compared.
             ASSERT_NE(o.rebuild, nullptr);
             EXPECT_STREQ(o.rebuild, "b.varnu");
         }},
        {"--rebuild= empty",
         {"-r", "--rebuild=", "a"},
         1,
         "--rebuild needs a file name",
         NO_USAGE,
         nullptr},
        {"--rebuild last",
         {"-r", "a", "--rebuild"},
         1,
         "--rebuild needs a file name",
         NO_USAGE,
         nullptr},

        // Date filters.
        {"datestart",
         {"-l", "a", "-datestart", "2024-01-01"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             // Midnight at the start of 2024-01-01 in UTC, as seconds since 1970: 19723 days times
             // 86400. Dates are read as UTC, so the expected numbers do not depend on the time
             // zone of the machine running the test.
             EXPECT_EQ(o.date_filter.start, 1704067200);
             // Giving a start must leave the end unset.
             EXPECT_EQ(o.date_filter.end, -1);
         }},
        {"dateend whole day",
         {"-l", "a", "--dateend", "2024-06-30"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.date_filter.end, 1719791999); }},
        {"datestart= with time",
         {"-l", "a", "--datestart=2024-01-01T10:00:00"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.date_filter.start, 1704103200); }},
        {"dateend= in value",
         {"-l", "a", "-datestart=2024-01-01", "-dateend=2024-06-30"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             EXPECT_EQ(o.date_filter.start, 1704067200);
             // A bare end date includes the whole day. 2024-06-30 begins at 1719705600, and adding
             // 86399 gives 23:59:59, the value expected here. A bare start date means the first
             // second of its day.
             EXPECT_EQ(o.date_filter.end, 1719791999);
         }},
        {"datestart last",
         {"-l", "a", "-datestart"},
         1,
         "-datestart needs a date (YYYY-MM-DD)",
         NO_USAGE,
         nullptr},
        {"dateend last",
         {"-l", "a", "--dateend"},
         1,
         "-dateend needs a date (YYYY-MM-DD)",
         NO_USAGE,
         nullptr},
        {"datestart bad",
         {"-l", "a", "-datestart", "2024-13-01"},
         1,
         "bad -datestart '2024-13-01' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
         NO_USAGE,
         nullptr},
        {"dateend= bad day",
         {"-l", "a", "--dateend=2023-02-29"},
         1,
         "bad -dateend '2023-02-29' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
         NO_USAGE,
         nullptr},
        {"datestart= empty",
         {"-l", "a", "-datestart="},
         1,
         "bad -datestart '' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
         NO_USAGE,
         nullptr},
        {"dateend consumes a dash value",
         {"-l", "a", "-dateend", "-h"},
         1,
         "bad -dateend '-h' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
         NO_USAGE,
         nullptr},
        {"year 9999",
         {"-l", "a", "-year", "9999"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.date_filter.year, 9999); }},
        {"year 1970 with blank and sign",
         {"-l", "a", "--year", " +1970"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.date_filter.year, 1970); }},
        {"year= joined",
         {"-l", "a", "--year=2024"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) {
             EXPECT_EQ(o.date_filter.year, 2024);
             EXPECT_EQ(o.overwrite, OVERWRITE_ASK); // "-year" is not "-y"
         }},
        {"year 1969",
         {"-l", "a", "-year", "1969"},
         1,
         "bad -year '1969' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year trailing text",
         {"-l", "a", "-year", "2024x"},
         1,
         "bad -year '2024x' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year trailing blank",
         {"-l", "a", "-year", "2024 "},
         1,
         "bad -year '2024 ' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year= 10000",
         {"-l", "a", "-year=10000"},
         1,
         "bad -year '10000' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year= empty",
         {"-l", "a", "-year="},
         1,
         "bad -year '' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year huge",
         {"-l", "a", "-year", "99999999999999999999"},
         1,
         "bad -year '99999999999999999999' (want a year, e.g. 2024)",
         NO_USAGE,
         nullptr},
        {"year last", {"-l", "a", "-year"}, 1, "-year needs a year (YYYY)", NO_USAGE, nullptr},

        // Overwrite policy: the last one given wins.
        {"force",
         {"-d", "a", "-n", "-y"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.overwrite, OVERWRITE_FORCE); }},
        {"never",
         {"-d", "a", "--force", "--no-clobber"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.overwrite, OVERWRITE_NEVER); }},
        {"ask",
         {"-d", "a", "-y", "--ask"},
         GO,
         "",
         NO_USAGE,
         [](const Options& o, const ModeCall&) { EXPECT_EQ(o.overwrite, OVERWRITE_ASK); }},
    };
    return cases;
}

// Runs each row through scan() and compares status, both streams in full and then the parsed
// fields. Failures are non-fatal in the loop, so one broken row does not hide the rows after it.
TEST(OptionScanner, FollowsTheRulesInOrder) {
    // Diagnostics begin with the program name, which stays set for the whole process. Setting it
    // here keeps the result independent of tests that ran before.
    set_program_name("varnu");
    for (const ScanCase& c : scan_cases()) {
        SCOPED_TRACE(c.name);
        Outcome o = scan(c.args);
        EXPECT_EQ(o.status, c.status);
        // Starts as the row's own text and is replaced below only for a refused poly= id. If no
        // such argument is found it stays empty, and the run is then expected to print nothing.
        std::string message = c.message;
        // The poly= failures quote the id text after the first "=".
        if (message.empty() && c.status == 1 && c.usage == NO_USAGE) {
            // Looks for the offending word instead of repeating its message in every row. If a row
            // held several poly= words, the last would be quoted; the refused rows have one each.
            for (const char* a : c.args) {
                std::string arg = a;
                // Searches anywhere in the word, so the dashed spellings match too. The offset of
                // the first equals sign is then applied to the original C string: for poly=0x the
                // quoted text is 0x, and for poly= it is empty.
                if (arg.find("poly=") != std::string::npos)
                    message = poly_fail(a + arg.find('=') + 1);
            }
        }
        // A row without a message gets no line at all, not a bare program name, as when the
        // program is started without arguments.
        std::string want_err = message.empty() ? "" : "varnu: " + message + "\n";
        // Appended after the message, so the order on the stream is fixed as well: first the line
        // that says what is wrong, then the usage text.
        if (c.usage == USAGE_ON_ERR) want_err += USAGE_GOLDEN;
        EXPECT_EQ(o.err, want_err);
        // Apart from a request for help, nothing may reach standard output in this table, not even
        // when the run fails.
        EXPECT_EQ(o.out, c.usage == USAGE_ON_OUT ? USAGE_GOLDEN : "");
        // Tests the status that was obtained, not the one expected. If a row fails by surprise,
        // the mismatch has already been reported and the call was never completed, so its fields
        // are not looked at. The null test is needed because calling an empty std::function
        // throws.
        if (c.check && o.status == GO) c.check(o.options, o.call);
    }
}

// Asking for the version ends the scan at once: it works without a mode, after a valid mode and
// archive, and ahead of words that would be errors if they were read.
TEST(Version, EndsTheScanWithStatusZero) {
    set_program_name("varnu");
    // The whole output is compared, including the archive format line, so a change of that text
    // has to be repeated here.
    const std::string want = std::string("varnu ") + VARNU_TEST_VERSION +
                             "\narchive format 5 (also reads the legacy format)\n";
    const std::vector<std::vector<const char*>> cases = {
        {"-V"}, {"--version"}, {"-l", "a.varnu", "-V"}, {"-V", "--bogus", "-e", "9"}};
    for (const auto& args : cases) {
        // Only a label for failures, taken from the last word. The row with invalid words behind
        // -V is therefore reported as 9.
        SCOPED_TRACE(args.back());
        Outcome o = scan(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, want);
        EXPECT_EQ(o.err, "");
    }
}

// Prints the usage text under two names. The first run pins the exact wording; the second shows
// that the name is filled in at each place instead of being written into the text.
TEST(Usage, NamesTheProgramInNineteenPlaces) {
    Capture golden, renamed;
    set_program_name("varnu");
    print_usage(golden.stream());
    EXPECT_EQ(golden.text(), USAGE_GOLDEN);
    // A short name that the rest of the usage text must not contain, since every occurrence is
    // counted below as a place where the name was filled in.
    set_program_name("QQ");
    print_usage(renamed.stream());
    // Put back as soon as the text has been printed, because the name is shared by the whole
    // process and later output would otherwise carry the wrong one.
    set_program_name("varnu");
    std::string text = renamed.text();
    int places = 0;
    // Each search resumes two characters on, the length of the name, so that no occurrence is
    // counted twice.
    for (size_t at = text.find("QQ"); at != std::string::npos; at = text.find("QQ", at + 2))
        ++places;
    // Changes whenever a usage line that shows the program name is added or removed; the number
    // here and in the test name then have to follow.
    EXPECT_EQ(places, 19);
    // The escaped bytes form a single non-ASCII character, which has to come through the
    // formatting unharmed. The space after the last escape matters: a hex escape runs on for as
    // long as hex digits follow.
    EXPECT_NE(text.find("headers only \xe2\x80\x94 no data"), std::string::npos);
    // A placeholder left in the output would mean that part of the text was printed without being
    // formatted.
    EXPECT_EQ(text.find("%s"), std::string::npos);
}

} // namespace
} // namespace varnu
