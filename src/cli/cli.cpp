// The program entry behind main(): sets the program name from argv[0], builds the CRC-32
// table, parses the command line and calls exactly one mode handler, whose result is the
// exit status. Nothing else runs before or after the handler.
#include "cli/cli.h"

#include <cstdio>
#include <cstring>

#include "cli/options.h"
#include "cli/runtime.h"
#include "payload/checksum.h"

// Mode handlers linked into this build so far; a mode whose handler is not wired in yet
// reports so and ends with status 1.
#define VARNU_HAVE_CREATE 1
#define VARNU_HAVE_EXTRACT 1
#define VARNU_HAVE_VIEWS 1
#define VARNU_HAVE_APPEND 1
#define VARNU_HAVE_REPAIR 1

#if VARNU_HAVE_CREATE
#include "ops/create.h"
#endif
#if VARNU_HAVE_EXTRACT
#include "ops/extract.h"
#endif
#if VARNU_HAVE_VIEWS
#include "ops/views.h"
#endif
#if VARNU_HAVE_APPEND
#include "ops/append.h"
#endif
#if VARNU_HAVE_REPAIR
#include "repair/repair_driver.h"
#endif

namespace varnu {

namespace {

[[maybe_unused]] int not_built_yet() {
    std::fprintf(stderr, "%s: this mode is not built yet\n", program_name());
    return EXIT_USAGE;
}

// Calls the chosen mode's handler with its arguments; returns the handler's exit status.
int dispatch(const Options& o, const ModeCall& call) {
    [[maybe_unused]] const DateFilter* filter = &o.date_filter;
    (void)call;
    switch (o.mode) {
    case MODE_COMPRESS:
#if VARNU_HAVE_CREATE
        return create_archive(call.rest, call.nrest, call.target, o.level, o.ecc, o.overwrite);
#else
        return not_built_yet();
#endif
    case MODE_DECOMPRESS:
    case MODE_TEST:
#if VARNU_HAVE_EXTRACT
        return extract_or_test(call.archive, call.target, o.overwrite,
                               o.mode == MODE_DECOMPRESS ? 1 : 0, call.rest, call.nrest, filter);
#else
        return not_built_yet();
#endif
    case MODE_LIST:
    case MODE_INSPECT:
    case MODE_TREE:
#if VARNU_HAVE_VIEWS
        if (o.mode == MODE_LIST) return run_list(call.archive, call.rest, call.nrest, filter);
        if (o.mode == MODE_INSPECT) return run_inspect(call.archive, call.rest, call.nrest, filter);
        return run_tree(call.archive, call.rest, call.nrest, filter);
#else
        return not_built_yet();
#endif
    case MODE_APPEND:
#if VARNU_HAVE_APPEND
        return run_append(call.archive, call.rest, call.nrest, o.level, o.ecc);
#else
        return not_built_yet();
#endif
    case MODE_REPAIR:
#if VARNU_HAVE_REPAIR
        return repair_archive(program_name(), call.archive, call.target, o.repair_level,
                              o.time_budget, o.repair_entry, o.verbose);
#else
        return not_built_yet();
#endif
    case MODE_NONE:
        break;
    }
    return EXIT_USAGE;
}

} // namespace

int cli_main(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        set_program_name(slash ? slash + 1 : argv[0]);
    }
    crc32_table_init();
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    Options options;
    int status = parse_options(argc, argv, options, stdout, stderr);
    if (status != PARSE_CONTINUE) return status;
    ModeCall call;
    status = plan_mode_call(options, call, stderr);
    if (status != PARSE_CONTINUE) return status;
    return dispatch(options, call);
}

} // namespace varnu
