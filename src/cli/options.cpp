// Command-line scanning: one table holds every option (its spellings, how it takes its value,
// the texts that refuse it, and where the value lands); each argument is tried against the rows
// in order and the first that fits takes it, which decides between overlapping forms such as
// "-e5" and "-e", "-year" and "-y", or a positional argument beginning with "poly=". Adding an
// option is adding a row.
// Numbers are read by small hand-written readers so that each option's reading rule holds
// exactly (leading integer, leading decimal fraction, whole-text year, hex-or-decimal id).
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// The usage text; every "%s" is the program name.
const char USAGE_TEXT[] =
    R"USAGE(Usage: %s -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]

  -c            compress a file or directory into one .varnu archive
                (with -o, every input named: -c -o <arc> <in> [...])
  -a            append files/dirs to an archive (creates it if
                missing): -a <archive.varnu> <file|dir> [...]
                New entries use the same -e / poly=
                options as -c. A stored path that already exists
                is replaced (exactly one entry per path remains).
                Without duplicates the append is incremental
                (no rewrite of the existing archive).
  -d            decompress an archive (extracts into [output] dir, default .)
                With selectors after the dest dir, extracts only
                matching entries: -d <arc> <dest> <selector> [...]
  -l            list an archive's contents (selectors filter it)
  -t            test an archive (decode and verify, write nothing)
                Selectors go right after the archive: -t <arc> <selector> [...]
  -i            inspect an archive: path, type, permissions,
                mtime, sizes, level, and error correction for every
                entry, from the headers only — no data is read,
                nothing is decompressed. Selectors filter it.
  -tr           print an archive as a tree, like the Linux
                `tree` command, with a directory/file count.
                Selectors filter it.
  -r            repair an archive: recover entries whose bit
                errors exceed the BCH limit t, in escalating
                levels L0-L3 (standard decode, Chase-1,
                Chase-2, cross-block). Recovered files go to
                [output] dir (default ./repaired). --level N
                caps the level (default 3), --time-budget S
                the seconds per entry (default 120). When
                more than one codeword of an entry fails,
                cross-block (L3: one candidate for every failed
                codeword at once) runs right after Chase-1, and
                again after Chase-2. On a CUDA build the L1
                Chase-1 scan runs on the GPU when a device is
                present, else CPU.
  -datestart <date>  only entries with mtime on or after this date
  -dateend <date>    only entries with mtime on or before this date
                Dates are YYYY-MM-DD (whole day, inclusive) or
                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr
                (and -t, -l); they AND with each other and with
                any path selector.
  -year <YYYY>  only entries whose mtime falls in that year
                (same as that year's Jan 1 - Dec 31). Combines
                with -datestart / -dateend; both must match.
  -0 .. -9      compression level, like lzip (default -6). -0
                stores entries uncompressed; BCH still applies.
                Without -0, an entry whose compressed blob would
                be no smaller than the original is stored
                uncompressed automatically (level 0).
  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,
                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,
                6 -> t=32, 7 -> t=32 (default -e 4, t=8).
                -e 0 writes no error correction.
  poly=NN       pin one BCH polynomial by id, hex (poly=003a)
                or decimal (poly=58); overrides -e. The id must
                be one of the 82 embedded polys (0001..0052).
                Without poly=, the most efficient poly for each
                file's blob length is picked automatically.
  -y            overwrite without asking
  -n            never overwrite (skip existing files)
  --ask         ask before overwriting (default). -a used to mean
                this; it is now the append mode.
  -h, --help    this help
  --threads N   run on N threads (default: the number of online
                cores). The archive, the extracted files and
                every printed line are the same for any N.
  --same-permissions  -d, -r: keep the set-user-id and set-group-id
                bits of stored modes (dropped by default; the
                sticky bit is kept). Users other than root get
                the umask applied to every mode.
  --recovery P  -c, -a: add a recovery record of about P percent
                (0.1 to 50) of the archive after its end marker.
                -r heals lost or damaged blocks with it, -t checks
                it, -a keeps it (at its size unless P is given).
  --rebuild F   -r: also write the healed archive, its recovery
                record included, to F (never over the input).
  --links       -c, -a: keep symbolic links below the inputs as
                links and store a file with several names once,
                its other names as hard links to the first; -d
                and -r make them again (without it, links are
                followed)
  --solid[=S]   -c, -a: compress files smaller than S bytes (1 to
                67108864; default half the level's dictionary,
                4194304 at -6) together in groups of at most S
                bytes of content; larger files, directories and
                links stay entries of their own
  -V, --version print the program version and the archive format
                version
  -q, --quiet   no per-entry lines from -c, -a, -d and -t (errors
                and the final summary stay)
  -o <path>     -c, -a: the archive to write (every positional is
                then an input); -d and -r: the output directory
                (with -o, -d takes selectors right after the
                archive). Other modes refuse it.
  --exclude P   -c, -a, -d, -t, -l, -i, -tr: leave out every path
                that the shell pattern P matches, whole or in one
                of its components (an excluded directory is not
                walked); may be given several times
  -v, --verbose -r: print each entry's repair statistics too
  --entry <path>  -r: repair only the entry with that stored path
  --partial     -r: an entry that still fails is written as
                PATH.partial with what decoded of it (a stored
                entry: lost codewords as zeros; a compressed one:
                each lzip member that checks out, a damaged one
                up to its first lost codeword), and a line names
                the missing byte ranges
  -             as the archive: standard output for -c (its lines
                then go to the error stream), standard input for
                -d, -t, -l, -i and -tr (read front to back); as
                the directory of -d: the selected files' content,
                in archive order, to standard output (the lines
                go to the error stream)
  --            every later argument is positional (archive,
                inputs, output, selectors), even one beginning
                with "-"
  Long forms: --compress --append --decompress --list --test
                --inspect --tree --repair --output --force
                --no-clobber --ecc N (also --rs N, -eN) --poly=NN
                (also -poly=NN) --datestart --dateend --year; a
                value may also follow "=" (--level=2, --year=2024),
                except that of -o, --output, -e, --ecc and --rs.

Selectors: a selector matches an entry if it equals the entry's
stored path exactly, or is a prefix of it and the next character
is '/' (so 'photos' matches 'photos/a.jpg' but not 'photos2/a.jpg').
A selector ending in '/' matches everything under it. For -d the
dest dir must be given explicitly when selectors are used.
A selector matching nothing prints a message and exits 0.

Examples:
  %s -c photos/                 photos/ -> photos.varnu
  %s -c -9 -e 5 docs/ backup.varnu
  %s -c poly=003a src/          pin BCH poly 0x003a (m=18, t=32)
  %s -c -e 0 docs/ no-ecc.varnu
  %s -c -0 raw/                 store raw data uncompressed
  %s -a backup.varnu more/       append a directory to backup.varnu
  %s -a backup.varnu a.txt b.txt append two files
  %s -d backup.varnu             extract into .
  %s -d -y backup.varnu out/
  %s -d backup.varnu out/ photos/   extract only photos/ from backup.varnu
  %s -t backup.varnu photos/a.jpg   test only that one file
  %s -i backup.varnu            inspect: headers only, no decompress
  %s -tr backup.varnu           print the archive as a tree
  %s -d backup.varnu out/ -year 2024   extract only 2024 files
  %s -i backup.varnu -datestart 2024-01-01 -dateend 2024-06-30
                               inspect only Jan-Jun 2024 entries
  %s -tr backup.varnu photos/ -year 2025   tree of 2025 photos only
  %s -r backup.varnu            repair into ./repaired
  %s -r -o fixed/ backup.varnu   repair into fixed/

Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.
)USAGE";

// Leading decimal integer (blanks, an optional sign, digits; rest ignored; no digits gives 0).
// Values beyond the range of long saturate, so they fail every range check.
long read_leading_int(const char* text) {
    // Callers see no difference between "0" and a text without digits: "5x" reads as 5 and "x" as
    // 0. An option that must refuse such text needs one of the whole-text readers below.
    return std::strtol(text, nullptr, 10);
}

// Leading decimal fraction: blanks, sign, digits with an optional point and fraction, and an
// optional exponent. Anything else (including "inf", "nan" and hexadecimal) reads as 0.
double read_leading_double(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Just the accepted characters are copied here, so strtod sees a plain decimal number and
    // nothing it would read in its own way. For "0x10" the copy stops after "0" and the result is
    // 0.
    std::string number;
    if (*p == '+' || *p == '-') number += *p++;
    // Counts the digits on both sides of the point together, so ".5" and "5." are numbers while
    // "." and "-" alone read as 0.
    size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) number += *p++, ++digits;
    if (*p == '.') {
        number += *p++;
        while (std::isdigit(static_cast<unsigned char>(*p))) number += *p++, ++digits;
    }
    if (digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        // The exponent is looked at through q first and copied only when a digit follows the "e"
        // and its optional sign. "1.5e2s" gives 150, while "3e" and "3e+" give 3 with the rest
        // ignored.
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (std::isdigit(static_cast<unsigned char>(*q))) {
            for (const char* c = p; c < q; ++c) number += *c;
            while (std::isdigit(static_cast<unsigned char>(*q))) number += *q++;
        }
    }
    return std::strtod(number.c_str(), nullptr);
}

// The whole text is one decimal integer (leading blanks and a sign allowed) in 1970..9999.
bool read_year(const char* text, int& year) {
    char* end = nullptr;
    // strtol sets errno on overflow but leaves it alone on success, so without this reset an
    // ERANGE from an earlier call would refuse a good year.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // end == text means no digits were found, as with an empty text, and a character left at end
    // refuses "2024x".
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    // The range is checked while the value is still a long, so the narrowing below cannot change
    // it. year is written only on success and keeps its old value otherwise.
    if (value < 1970 || value > 9999) return false;
    year = static_cast<int>(value);
    return true;
}

// The whole text is one decimal integer (leading blanks allowed, no sign) in 1..MAX_THREADS.
bool read_thread_count(const char* text, int& threads) {
    // The blanks are skipped by hand because strtol would also accept a sign after them. Once p
    // stands on a digit, strtol converts at least that digit, so no test for an empty conversion
    // is needed afterwards.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(p, &end, 10);
    // Refusing 0 matters beyond this reader: parse_options takes a thread count of 0 to mean that
    // --threads was not given.
    if (*end != '\0' || errno == ERANGE || value < 1 || value > MAX_THREADS) return false;
    threads = static_cast<int>(value);
    return true;
}

// Gives 0..15, or -1 for any other character. The -1 is below 10, so the base scan in read_code_id
// passes over such a character and the digit loop after it does the refusing.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A code id: "0x"/"0X" and hex digits; else all hex when any letter A-F appears; else decimal.
// Every character must be a digit of the base and the value at most 65535.
const BchPoly* read_code_id(const char* text) {
    // Each failure in this reader is reported as null, which the poly row turns into its refusal
    // text.
    if (*text == '\0') return nullptr;
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
        if (*digits == '\0') return nullptr;
    } else {
        // Without a prefix a single letter decides for the whole text, so it has to be scanned
        // before the first digit is converted. "003a" is hexadecimal and gives 58, "58" gives the
        // same id in decimal, and "0052" is decimal 52, whereas "0x52" is 82.
        for (const char* p = text; *p; ++p) {
            if (hex_digit(*p) >= 10) base = 16;
        }
    }
    uint32_t value = 0;
    for (const char* p = digits; *p; ++p) {
        int d = hex_digit(*p);
        if (d < 0 || d >= base) return nullptr;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        // Testing after every digit keeps the arithmetic in range: value is at most 65535 before a
        // step, and 65535 * 16 + 15 = 1048575 fits easily in 32 bits. A long run of digits is
        // therefore refused, not wrapped.
        if (value > 65535) return nullptr;
    }
    // A null from the lookup ends in the same refusal as an unreadable text.
    return bch_find_by_id(value);
}

// A recovery size: the whole text is a decimal number with at most two decimals, from 0.1 to
// 50; hundredths gets it in hundredths of a percent.
bool read_recovery_percent(const char* text, uint32_t& hundredths) {
    // The number is read as two integers, not through floating point, so the limits hold exactly:
    // 50 is accepted and 50.01 is refused.
    uint64_t whole = 0;
    const char* p = text;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        whole = whole * 10 + static_cast<uint64_t>(*p++ - '0');
        // Stops long digit strings before they can overflow. The bound is looser than the real
        // limit, so 51 to 100 pass here and fail the final range check.
        if (whole > 100) return false;
    }
    uint64_t fraction = 0;
    if (*p == '.') {
        ++p;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // A third decimal is refused, not rounded: "12.345" is an error.
            if (++digits > 2) return false;
            fraction = fraction * 10 + static_cast<uint64_t>(*p++ - '0');
        }
        // A point must be followed by a digit, so "5." is refused.
        if (digits == 0) return false;
        // Scales a single decimal to hundredths: ".5" means 50 and ".05" means 5. Without this
        // step "0.5" and "0.05" would give the same value.
        if (digits == 1) fraction *= 10;
    }
    if (*p != '\0') return false;
    const uint64_t value = whole * 100 + fraction;
    // The limits are 0.1 and 50 percent in hundredths. "12.5" gives 12 * 100 + 50 = 1250 and
    // passes, while "0.05" gives 5 and is refused.
    if (value < 10 || value > 5000) return false;
    hundredths = static_cast<uint32_t>(value);
    return true;
}

// A group size: the whole text is a decimal number of bytes from 1 to SOLID_MAX_GROUP_BYTES.
bool read_group_size(const char* text, uint64_t& bytes) {
    uint64_t value = 0;
    // Refuses the empty text that "--solid=" hands over, and a sign or blank in front of the
    // number.
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    for (const char* p = text; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so a number that is far too long is refused early instead of
        // wrapping round to a small size.
        if (value > SOLID_MAX_GROUP_BYTES) return false;
    }
    // Zero must not get through, because the mode dispatch reads a solid value of 0 as grouping
    // switched off. "0" and "000" both end here.
    if (value == 0) return false;
    bytes = value;
    return true;
}

// How an option takes its value.
enum class Takes {
    NOTHING,        // the spelling alone
    NEXT,           // the next argument
    NEXT_OR_EQUALS, // the next argument, or what follows "spelling=" in the same one
    EQUALS,         // only what follows "spelling=" (possibly nothing)
    NEXT_OR_JOINED, // the next argument, or what follows the spelling directly ("-e5")
    DIGIT,          // exactly one digit right after the spelling ("-6")
};

// What an option's action made of its value.
enum class Outcome {
    TAKEN,   // stored; the scan goes on
    REFUSED, // the value is out of its range: the row's refusal text, status 1
    MISSING, // the value is empty where one is needed: the row's "needs" text, status 1
    HELP,    // the usage on standard output, status 0
    VERSION, // the version on standard output, status 0
};

// One option: its spellings (unused places null), how it takes its value, the texts that
// refuse it (after "<program>: "; the refusal is a format given the value and MAX_THREADS),
// and the action that puts the value where it lands in Options (value is null for NOTHING).
struct OptionRow {
    // A row with fewer than three spellings leaves the remaining places null through aggregate
    // initialization, and find_row skips them.
    const char* spellings[3];
    Takes takes;
    // Printed when no value follows the option, or when the action returns MISSING. It may be null
    // only in rows where neither can happen.
    const char* needs;
    // Used directly as a printf format with the value first and MAX_THREADS second. A row may use
    // none, one or both, but in that order, and a literal percent sign has to be doubled. A row
    // whose action can return REFUSED must have this text.
    const char* refused;
    // A plain function pointer, so the lambdas in the table cannot capture anything. All they know
    // comes in through the two arguments.
    Outcome (*apply)(Options& o, const char* value);
};

// Field is a pointer to a member of Options and Value the constant to put there. With both as
// template arguments, each use in the table becomes an ordinary function that fits
// OptionRow::apply. When an option is repeated, or two rows set the same field as the modes do,
// the last one on the command line wins.
template <auto Field, auto Value> Outcome set(Options& o, const char*) {
    o.*Field = Value;
    return Outcome::TAKEN;
}

// Accepts any text, the empty one included. An option that needs a non-empty value must have its
// own action, as --rebuild does.
template <auto Field> Outcome store(Options& o, const char* value) {
    o.*Field = value;
    return Outcome::TAKEN;
}

// Shared by the two date rows, which pass is_end as 0 for the start and 1 for the end. The parsed
// time goes through a local, so a refused date leaves the bound untouched.
Outcome set_date(int64_t& bound, const char* value, int is_end) {
    int64_t seconds = 0;
    if (parse_date(value, is_end, seconds) != 0) return Outcome::REFUSED;
    bound = seconds;
    return Outcome::TAKEN;
}

// Serves both the -e row and the --rs/--ecc row. Only the level is stored here; build_ecc_choice
// turns it into t once all arguments are scanned. The range test runs on the long, so a saturated
// value is refused before it is narrowed.
Outcome set_ecc_level(Options& o, const char* value) {
    const long level = read_leading_int(value);
    if (level < 0 || level > 7) return Outcome::REFUSED;
    o.ecc_level = static_cast<int>(level);
    return Outcome::TAKEN;
}

// Shared by two rows so that the spellings of this option report the same texts.
constexpr const char* ECC_NEEDS = "-e needs a level 0..7";
constexpr const char* ECC_REFUSED = "BCH level must be 0..7";

// Every option, in the order an argument is tried against them: the first row one of whose
// spellings fits the argument takes it.
const OptionRow OPTION_ROWS[] = {
    {{"-h", "--help"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     [](Options&, const char*) { return Outcome::HELP; }},
    {{"-V", "--version"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     [](Options&, const char*) { return Outcome::VERSION; }},
    {{"-c", "--compress"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_COMPRESS>},
    {{"-a", "--append"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_APPEND>},
    {{"-d", "--decompress"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     set<&Options::mode, MODE_DECOMPRESS>},
    {{"-l", "--list"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_LIST>},
    {{"-t", "--test"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_TEST>},
    {{"-i", "--inspect"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_INSPECT>},
    {{"-tr", "--tree"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_TREE>},
    {{"-r", "--repair"}, Takes::NOTHING, nullptr, nullptr, set<&Options::mode, MODE_REPAIR>},
    {{"-o", "--output"},
     Takes::NEXT,
     "-o needs a directory",
     nullptr,
     [](Options& o, const char* value) {
         // The same field serves every mode that accepts -o: plan_mode_call later reads it as the
         // archive for -c and -a and as the directory for -d and -r. The separate flag is needed
         // because -r also reads repair_output when the option was not given.
         o.repair_output = value;
         o.output_given = true;
         return Outcome::TAKEN;
     }},
    {{"-v", "--verbose"}, Takes::NOTHING, nullptr, nullptr, set<&Options::verbose, 1>},
    {{"-q", "--quiet"}, Takes::NOTHING, nullptr, nullptr, set<&Options::quiet, 1>},
    {{"--level"},
     Takes::NEXT_OR_EQUALS,
     "--level needs 0..3",
     "--level must be 0..3",
     [](Options& o, const char* value) {
         const long level = read_leading_int(value);
         // Compared as a long, so an overlong number that saturated is refused here and not cut
         // down to an int that might look valid.
         if (level < 0 || level > 3) return Outcome::REFUSED;
         o.repair_level = static_cast<int>(level);
         return Outcome::TAKEN;
     }},
    {{"--time-budget"},
     Takes::NEXT_OR_EQUALS,
     "--time-budget needs seconds",
     "--time-budget must be > 0",
     [](Options& o, const char* value) {
         const double seconds = read_leading_double(value);
         // A text without a number reads as 0 and is refused here, together with zero and negative
         // budgets. Fractions pass, so "0.5" is half a second.
         if (!(seconds > 0.0)) return Outcome::REFUSED;
         o.time_budget = seconds;
         return Outcome::TAKEN;
     }},
    {{"--threads"},
     Takes::NEXT_OR_EQUALS,
     "--threads needs a number of threads",
     "bad --threads '%s' (want a whole number from 1 to %d)",
     [](Options& o, const char* value) {
         // The reader writes o.threads only on success, so a refusal leaves the field as it was.
         return read_thread_count(value, o.threads) ? Outcome::TAKEN : Outcome::REFUSED;
     }},
    {{"--same-permissions"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     set<&Options::same_permissions, true>},
    {{"--partial"}, Takes::NOTHING, nullptr, nullptr, set<&Options::partial, true>},
    {{"--links"}, Takes::NOTHING, nullptr, nullptr, set<&Options::links, true>},
    {{"--solid"}, Takes::NOTHING, nullptr, nullptr, set<&Options::solid, SOLID_BY_LEVEL>},
    {{"--solid"},
     Takes::EQUALS,
     nullptr,
     "bad --solid '%s' (want a group size in bytes from 1 to 67108864)",
     [](Options& o, const char* value) {
         // The bare --solid has its own row above because it must not take the next argument: in
         // "--solid docs" the word docs stays an input. Only the form with "=" carries a size,
         // which replaces SOLID_BY_LEVEL in the same field.
         return read_group_size(value, o.solid) ? Outcome::TAKEN : Outcome::REFUSED;
     }},
    {{"--exclude"},
     Takes::NEXT_OR_EQUALS,
     "--exclude needs a pattern",
     nullptr,
     [](Options& o, const char* value) {
         // Patterns add up, whereas a repeated single-value option keeps its last value. They are
         // kept with the date filter, and the mode dispatch also copies them into the rules for
         // walking inputs, so one list serves reading and writing modes.
         o.date_filter.excludes.push_back(value);
         return Outcome::TAKEN;
     }},
    {{"--entry"},
     Takes::NEXT_OR_EQUALS,
     "--entry needs a stored path",
     nullptr,
     store<&Options::repair_entry>},
    {{"-datestart", "--datestart"},
     Takes::NEXT_OR_EQUALS,
     "-datestart needs a date (YYYY-MM-DD)",
     "bad -datestart '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
     [](Options& o, const char* value) { return set_date(o.date_filter.start, value, 0); }},
    {{"-dateend", "--dateend"},
     Takes::NEXT_OR_EQUALS,
     "-dateend needs a date (YYYY-MM-DD)",
     "bad -dateend '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
     [](Options& o, const char* value) { return set_date(o.date_filter.end, value, 1); }},
    {{"-year", "--year"},
     Takes::NEXT_OR_EQUALS,
     "-year needs a year (YYYY)",
     "bad -year '%s' (want a year, e.g. 2024)",
     [](Options& o, const char* value) {
         return read_year(value, o.date_filter.year) ? Outcome::TAKEN : Outcome::REFUSED;
     }},
    {{"--recovery"},
     Takes::NEXT_OR_EQUALS,
     "--recovery needs a percentage",
     "bad --recovery '%s' (want a percentage from 0.1 to 50)",
     [](Options& o, const char* value) {
         return read_recovery_percent(value, o.recovery) ? Outcome::TAKEN : Outcome::REFUSED;
     }},
    {{"--rebuild"},
     Takes::NEXT_OR_EQUALS,
     "--rebuild needs a file name",
     nullptr,
     [](Options& o, const char* value) {
         // "--rebuild=" arrives here as an empty but non-null value. The row has no refusal text,
         // so the action must answer MISSING, which prints the "needs" text.
         if (*value == '\0') return Outcome::MISSING;
         o.rebuild = value;
         return Outcome::TAKEN;
     }},
    {{"-y", "--force"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     set<&Options::overwrite, OVERWRITE_FORCE>},
    {{"-n", "--no-clobber"},
     Takes::NOTHING,
     nullptr,
     nullptr,
     set<&Options::overwrite, OVERWRITE_NEVER>},
    {{"--ask"}, Takes::NOTHING, nullptr, nullptr, set<&Options::overwrite, OVERWRITE_ASK>},
    {{"-"},
     Takes::DIGIT,
     nullptr,
     nullptr,
     [](Options& o, const char* value) {
         // fits has already made sure that value is exactly one digit, so the result is 0..9
         // without a range check. For "-6" the spelling is "-" and the value is "6"; "-12" does
         // not fit this row.
         o.level = value[0] - '0';
         return Outcome::TAKEN;
     }},
    {{"-e"}, Takes::NEXT_OR_JOINED, ECC_NEEDS, ECC_REFUSED, set_ecc_level},
    {{"--rs", "--ecc"}, Takes::NEXT, ECC_NEEDS, ECC_REFUSED, set_ecc_level},
    {{"poly", "-poly", "--poly"},
     Takes::EQUALS,
     nullptr,
     "unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)",
     [](Options& o, const char* value) {
         // One of the spellings has no dash, so an input whose name begins with "poly=" is taken
         // as this option unless it comes after "--" or is written with a path such as "./poly=x".
         const BchPoly* code = read_code_id(value);
         if (!code) return Outcome::REFUSED;
         o.pinned = code;
         return Outcome::TAKEN;
     }},
};

// Whether argument fits spelling under takes; value gets what follows the spelling in the same
// argument, or null when the value (if any) is the next argument.
bool fits(const char* argument, const char* spelling, Takes takes, const char*& value) {
    // Cleared on every try because find_row passes the same variable for row after row, and a try
    // that fails may leave a pointer in it. The value means something only when this function
    // returns true.
    value = nullptr;
    const size_t n = std::strlen(spelling);
    // strncmp stops at the end of a shorter argument, so a match guarantees that rest points into
    // the argument, at the latest at its terminator.
    if (std::strncmp(argument, spelling, n) != 0) return false;
    const char* rest = argument + n;
    switch (takes) {
    case Takes::NOTHING:
    case Takes::NEXT:
        // Nothing may follow the spelling. "-tr" therefore does not fit "-t", and these two rows
        // may stand in either order.
        return *rest == '\0';
    case Takes::NEXT_OR_EQUALS:
        // "--level=2" gives "2", "--level=" gives an empty text, and "--level" gives null. Only
        // null makes the scan take the next argument, so an empty value after "=" does not swallow
        // what follows it.
        if (*rest == '=') value = rest + 1;
        return *rest == '\0' || *rest == '=';
    case Takes::EQUALS:
        // Set before the "=" has been checked, so for a bare spelling it points past the
        // terminator. It must not be read unless the result is true.
        value = rest + 1;
        return *rest == '=';
    case Takes::NEXT_OR_JOINED:
        // "-e5" gives "5", and "-e" alone leaves null so that the next argument is used.
        // Everything that begins with the spelling fits, so a new option starting with "-e" would
        // need a row above this one.
        if (*rest != '\0') value = rest;
        return true;
    case Takes::DIGIT:
        value = rest;
        // The order of the tests matters: rest[1] is read only once rest[0] is known to be a digit
        // and not the terminator. A lone "-" fails here and can become a positional argument.
        return std::isdigit(static_cast<unsigned char>(rest[0])) && rest[1] == '\0';
    }
    return false;
}

// The first row that takes argument (value as fits gives it), or null.
const OptionRow* find_row(const char* argument, const char*& value) {
    // The table order is the priority. Returning at the first fit also keeps value as that row's
    // call to fits set it.
    for (const OptionRow& row : OPTION_ROWS) {
        for (const char* spelling : row.spellings) {
            if (spelling && fits(argument, spelling, row.takes, value)) return &row;
        }
    }
    return nullptr;
}

// Scans the arguments; returns PARSE_CONTINUE or the exit status after its message.
int scan_arguments(int argc, const char* const* argv, Options& o, std::FILE* out, std::FILE* err) {
    const char* name = program_name();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Tested before the table, since no row takes "--" and it would be reported as unknown.
        // The inner loop moves the same index, so even "-c" after it becomes positional and the
        // scan is finished.
        if (std::strcmp(a, "--") == 0) {
            for (++i; i < argc; ++i) o.positional.push_back(argv[i]);
            break;
        }
        const char* value = nullptr;
        const OptionRow* row = find_row(a, value);
        if (!row) {
            // A lone "-" is positional because it stands for standard input or output, and so is
            // an empty argument. The pointers from argv are stored as they are, so argv must
            // outlive the options.
            if (a[0] != '-' || a[1] == '\0') {
                o.positional.push_back(a);
                continue;
            }
            std::fprintf(err, "%s: unknown option %s\n", name, a);
            print_usage(err);
            return EXIT_USAGE;
        }
        const bool wants_next = row->takes == Takes::NEXT || row->takes == Takes::NEXT_OR_EQUALS ||
                                row->takes == Takes::NEXT_OR_JOINED;
        // The next argument is taken whatever it looks like: in "-o -y" the text "-y" becomes the
        // output name and is not scanned as an option. Advancing i here is what keeps it from
        // being read twice.
        if (!value && wants_next && i + 1 < argc) value = argv[++i];
        if (!value && wants_next)
            return std::fprintf(err, "%s: %s\n", name, row->needs), EXIT_USAGE;
        // Options take effect one by one as they are met, so at the first error o already holds
        // the values before it. Callers must not use it unless PARSE_CONTINUE is returned.
        switch (row->apply(o, value)) {
        case Outcome::TAKEN:
            break;
        case Outcome::REFUSED:
            std::fprintf(err, "%s: ", name);
            // value is not null here: the rows that can answer REFUSED all take a value, and a
            // missing one has been reported above.
            std::fprintf(err, row->refused, value, MAX_THREADS);
            std::fputc('\n', err);
            return EXIT_USAGE;
        case Outcome::MISSING:
            return std::fprintf(err, "%s: %s\n", name, row->needs), EXIT_USAGE;
        case Outcome::HELP:
            // Ends the scan at once, so a wrong option after -h is not reported, while one before
            // it has already ended the run with its own message.
            print_usage(out);
            return EXIT_OK;
        case Outcome::VERSION:
            print_version(out);
            return EXIT_OK;
        }
    }
    return PARSE_CONTINUE;
}

} // namespace

// Cuts the text at each "%s" and writes the pieces with the program name between them. The text is
// not used as a printf format, so the number of places can change freely, without a matching
// argument list.
void print_usage(std::FILE* stream) {
    const char* name = program_name();
    const char* text = USAGE_TEXT;
    while (const char* place = std::strstr(text, "%s")) {
        std::fwrite(text, 1, static_cast<size_t>(place - text), stream);
        std::fputs(name, stream);
        text = place + 2;
    }
    // Writes what follows the last place, or the whole text if there is none.
    std::fputs(text, stream);
}

void print_version(std::FILE* stream) {
    std::fprintf(stream, "%s %s\narchive format %d (also reads the legacy format)\n",
                 program_name(), VARNU_VERSION, ARCHIVE_VERSION);
}

// Runs after the scan because -e and poly= may come in either order. Both the level's t and the
// pinned code are handed on, starting from a fresh EccChoice so that nothing remains from an
// earlier call.
void build_ecc_choice(Options& options) {
    options.ecc = EccChoice{};
    options.ecc.t = bch_level_to_t(options.ecc_level);
    options.ecc.pinned = options.pinned;
}

// Resets the options, scans the arguments, then checks that there is a mode and at least one
// positional argument, and fills in the derived values last. PARSE_CONTINUE means the options are
// complete; any other result is the exit status, with its output already written.
int parse_options(int argc, const char* const* argv, Options& options, std::FILE* out,
                  std::FILE* err) {
    options = Options{};
    int status = scan_arguments(argc, argv, options, out, err);
    if (status != PARSE_CONTINUE) return status;
    if (options.mode == MODE_NONE || options.positional.empty()) {
        print_usage(err);
        return EXIT_USAGE;
    }
    build_ecc_choice(options);
    // 0 can only mean that --threads was not given, since its reader refuses 0.
    if (options.threads == 0) options.threads = online_cores();
    return PARSE_CONTINUE;
}

// Sorts the positional arguments into archive, target and the rest according to the mode.
// call.rest points into options.positional, so the options must outlive the call and that list
// must not change while the call is in use.
int plan_mode_call(const Options& options, ModeCall& call, std::FILE* err) {
    call = ModeCall{};
    const int n = static_cast<int>(options.positional.size());
    const char* const* p = options.positional.data();
    // Checked again although parse_options does so too, because p[0] is read below and this
    // function may be called with options from elsewhere.
    if (options.mode == MODE_NONE || n == 0) {
        print_usage(err);
        return EXIT_USAGE;
    }
    // The modes that write nothing refuse -o instead of ignoring it.
    if (options.output_given && options.mode != MODE_COMPRESS && options.mode != MODE_APPEND &&
        options.mode != MODE_DECOMPRESS && options.mode != MODE_REPAIR) {
        std::fprintf(err,
                     "%s: -o names the archive of -c and -a or the output directory of -d and -r\n",
                     program_name());
        return EXIT_USAGE;
    }
    const char* arity_message = nullptr;
    // Without -o, -c takes one input and an optional archive name. -d has no upper limit here,
    // since its further arguments are selectors.
    if (options.mode == MODE_COMPRESS && n > 2 && !options.output_given)
        arity_message = "too many arguments";
    // With -o the archive is already named, so a single positional argument is enough.
    if (options.mode == MODE_APPEND && n < 2 && !options.output_given)
        arity_message = "-a needs an archive and at least one file or directory";
    // This limit holds with and without -o, as -r takes no selectors.
    if (options.mode == MODE_REPAIR && n > 2)
        arity_message = "-r needs an archive and an optional output directory";
    if (arity_message) {
        std::fprintf(err, "%s: %s\n", program_name(), arity_message);
        print_usage(err);
        return EXIT_USAGE;
    }
    // Right for the modes that read an archive. For -c it is merely the first input, and -a with
    // -o replaces it below.
    call.archive = p[0];
    switch (options.mode) {
    case MODE_COMPRESS:
        // With -o every positional argument is an input.
        call.target = options.output_given ? options.repair_output : n == 2 ? p[1] : nullptr;
        // nrest keeps the archive name out of the inputs: "-c docs b.varnu" has rest starting at
        // docs with a count of 1 and b.varnu as the target. With a single positional argument the
        // target stays null.
        call.rest = p;
        call.nrest = options.output_given ? n : 1;
        break;
    case MODE_APPEND:
        // "-a -o x.varnu a b" and "-a x.varnu a b" give the same call: archive x.varnu, two
        // inputs, starting at a.
        if (options.output_given) {
            call.archive = options.repair_output;
            call.rest = p;
            call.nrest = n;
            break;
        }
        call.rest = p + 1;
        call.nrest = n - 1;
        break;
    case MODE_DECOMPRESS:
        // The directory comes from -o, so selectors start right after the archive: "-d -o out
        // x.varnu a" gives target out and the one selector a.
        if (options.output_given) {
            call.target = options.repair_output;
            call.rest = n > 1 ? p + 1 : nullptr;
            call.nrest = n - 1;
            break;
        }
        // Without -o the second argument is the directory, even if it was meant as a selector, and
        // selectors start at the third.
        call.target = n >= 2 ? p[1] : nullptr;
        call.rest = n > 2 ? p + 2 : nullptr;
        // Raising n to at least 2 first keeps the count from going negative: one argument gives 2
        // - 2 = 0, and "x.varnu out a b" gives 4 - 2 = 2.
        call.nrest = (n > 2 ? n : 2) - 2;
        break;
    case MODE_REPAIR:
        // A directory given as the second argument wins over -o. Otherwise repair_output is used,
        // whether it was set by -o or still has its initial value.
        call.target = n == 2 ? p[1] : options.repair_output;
        break;
    default: // list, test, append, inspect, tree
        // Everything after the archive is a selector: "-t x.varnu a b" gives two of them, and an
        // archive alone gives null with a count of 0.
        call.rest = n > 1 ? p + 1 : nullptr;
        call.nrest = n - 1;
        break;
    }
    return PARSE_CONTINUE;
}

} // namespace varnu
