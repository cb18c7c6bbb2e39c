// The command line: scans the argument vector into one Options record and one RunMode, owns
// the usage text, checks each mode's positional arguments and works out the handler's
// arguments. Nothing here exits or does archive work: every function returns what cli_main
// turns into the exit status, so the rules can be exercised in-process.
#pragma once

#include <cstdio>
#include <vector>

#include "ops/create.h"
#include "ops/selectors.h"
#include "payload/entry.h"

namespace varnu {

struct BchPoly;

// The eight modes, numbered in the order of the dispatch table; MODE_NONE until one is given.
enum RunMode {
    MODE_NONE = 0,
    MODE_COMPRESS = 1,
    MODE_DECOMPRESS = 2,
    MODE_LIST = 3,
    MODE_TEST = 4,
    MODE_APPEND = 5,
    MODE_INSPECT = 6,
    MODE_TREE = 7,
    MODE_REPAIR = 8,
};

// One run's parsed command line. Strings are borrowed from the argument vector.
struct Options {
    RunMode mode = MODE_NONE;
    int level = 6;                   // -0 .. -9
    int ecc_level = 4;               // -e 0..7
    const BchPoly* pinned = nullptr; // poly=
    OverwritePolicy overwrite = OVERWRITE_ASK;
    int repair_level = 3;                     // --level 0..3
    double time_budget = 120.0;               // --time-budget, seconds per entry, > 0
    const char* repair_entry = nullptr;       // --entry
    int verbose = 0;                          // -v
    const char* repair_output = "./repaired"; // -o
    bool output_given = false;                // -o was given (-c: archive, -d: destination)
    int quiet = 0;                            // -q
    DateFilter date_filter;                   // -datestart, -dateend, -year
    int threads = 0;               // --threads 1..MAX_THREADS; the online cores when not given
    bool same_permissions = false; // --same-permissions: keep set-id bits on -d and -r
    uint32_t recovery = 0;         // --recovery, in 1/100 percent (10..5000); 0 without
    const char* rebuild = nullptr; // --rebuild: -r also writes the healed archive there
    bool partial = false;          // --partial: -r writes what decodes of a failed entry
    bool links = false;            // --links: -c and -a keep links as links
    // --solid: -c and -a pack small files into groups of this many content bytes at most;
    // 0 without, SOLID_BY_LEVEL for the level's default size.
    uint64_t solid = 0;
    std::vector<const char*> positional; // every non-option argument, in order
    EccChoice ecc;                       // built after scanning (build_ecc_choice)
};

// --solid without a size: the group size follows the level (solid_default_group_bytes).
constexpr uint64_t SOLID_BY_LEVEL = UINT64_MAX;

// The largest --threads accepted.
constexpr int MAX_THREADS = 4096;

// Returned by parse_options and plan_mode_call when the run goes on to the handler.
constexpr int PARSE_CONTINUE = -1;

// Prints the usage text to stream with program_name() in each of its 19 "%s" places.
void print_usage(std::FILE* stream);
// Prints the program's version and the version of the archive format it writes.
void print_version(std::FILE* stream);

// Scans argv[1..argc) into options (fresh defaults first), then requires a mode and at least
// one positional argument, builds options.ecc and sets options.threads to the online cores
// when --threads was not given. Returns PARSE_CONTINUE, or the exit status
// after printing what the run ends with: 0 after the usage on out (-h), 1 after one message
// (and for an unknown option, a missing mode or positional, the usage) on err.
[[nodiscard]] int parse_options(int argc, const char* const* argv, Options& options, std::FILE* out,
                                std::FILE* err);

// Fills options.ecc: t from the -e level and the pinned code.
void build_ecc_choice(Options& options);

// The positional arguments as one mode's handler receives them.
struct ModeCall {
    const char* archive = nullptr; // P[0], or -o's for -a: the archive (for -c the first input)
    const char* target = nullptr;  // -c output name, -d destination, -r output directory
    const char* const* rest =
        nullptr; // selectors (-d, -l, -t, -i, -tr) or inputs (-c, -a); null if none
    int nrest = 0;
};

// Applies the mode's arity rule and splits the positional arguments. Returns PARSE_CONTINUE,
// or 1 after the mode's message and the usage on err (-c with more than 2 and no -o; -a with
// fewer than 2 and no -o; -r with more than 2 positional arguments), or 1 after one message
// when -o is given to a mode that takes no output. With -o, -c and -a write the archive it
// names and every positional argument is an input, and -d extracts into it (every positional
// after the archive is then a selector).
// Requires a mode and one positional.
[[nodiscard]] int plan_mode_call(const Options& options, ModeCall& call, std::FILE* err);

} // namespace varnu
