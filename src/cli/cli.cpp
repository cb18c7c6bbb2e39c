// The program entry behind main(): sets the program name from argv[0], builds the CRC-32
// table, parses the command line and calls exactly one mode handler, whose result is the
// exit status. Nothing else runs before or after the handler.
#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/options.h"
#include "ops/append.h"
#include "ops/create.h"
#include "ops/extract.h"
#include "ops/mode_common.h"
#include "ops/progress.h"
#include "ops/views.h"
#include "payload/checksum.h"
#include "platform/fs.h"
#include "repair/repair_driver.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

// Calls the chosen mode's handler with its arguments; returns the handler's exit status.
int dispatch(const Options& o, const ModeCall& call) {
    const DateFilter* filter = &o.date_filter;
    Report report;
    report.quiet = o.quiet != 0;
    // The progress line only ever goes to a terminal: on a pipe or file, stderr stays as is.
    if (file_is_terminal(stderr)) report.progress_tty = stderr;
    // With the archive on standard output, every line goes to the error stream.
    // So it is with -d ARCHIVE -, where the content of the files goes there.
    if ((o.mode == MODE_COMPRESS || o.mode == MODE_DECOMPRESS) && call.target &&
        std::strcmp(call.target, "-") == 0)
        report.out = stderr;
    // Appending and repairing go back and forth in the archive: a pipe cannot be read so.
    if ((o.mode == MODE_APPEND || o.mode == MODE_REPAIR) && std::strcmp(call.archive, "-") == 0) {
        std::fprintf(stderr, "%s: %s needs an archive file it can seek in, not standard input\n",
                     program_name(), o.mode == MODE_APPEND ? "-a" : "-r");
        return EXIT_USAGE;
    }
    SolidSettings solid;
    if (o.solid != 0)
        solid.group_bytes =
            o.solid == SOLID_BY_LEVEL ? solid_default_group_bytes(o.level) : o.solid;
    InputRules rules;
    rules.links = o.links;
    rules.excludes = o.date_filter.excludes;
    // The reading modes hold the readers' lock on the archive: an append under way is waited
    // for, and no writer changes the archive until they are done.
    File held;
    const bool reads = o.mode == MODE_DECOMPRESS || o.mode == MODE_TEST || o.mode == MODE_LIST ||
                       o.mode == MODE_INSPECT || o.mode == MODE_TREE;
    if (reads && hold_archive_for_reading(call.archive, held) != 0) {
        print_error("%s: cannot lock %s: %s\n", program_name(), call.archive, error_text(errno));
        return EXIT_IO;
    }
    switch (o.mode) {
    case MODE_COMPRESS:
        return create_archive(call.rest, call.nrest, call.target, o.level, o.ecc, o.overwrite,
                              o.threads, o.recovery, report, default_stream_settings(), rules,
                              solid);
    case MODE_DECOMPRESS:
    case MODE_TEST:
        return extract_or_test(call.archive,
                               o.mode == MODE_DECOMPRESS ? ReadMode::Extract : ReadMode::Test,
                               ExtractSettings{.out_dir = call.target,
                                               .overwrite = o.overwrite,
                                               .selectors = call.rest,
                                               .nselectors = call.nrest,
                                               .date_filter = filter,
                                               .threads = o.threads,
                                               .same_permissions = o.same_permissions,
                                               .report = report});
    case MODE_LIST:
        return run_list(call.archive, call.rest, call.nrest, filter);
    case MODE_INSPECT:
        return run_inspect(call.archive, call.rest, call.nrest, filter);
    case MODE_TREE:
        return run_tree(call.archive, call.rest, call.nrest, filter);
    case MODE_APPEND:
        return run_append(call.archive, call.rest, call.nrest, o.level, o.ecc, o.threads,
                          o.recovery, report, default_stream_settings(), rules, solid);
    case MODE_REPAIR: {
        const char* rebuild = o.rebuild;
        if (rebuild != nullptr) {
            bool write = false;
            const int refused = confirm_rebuild_output(call.archive, rebuild, o.overwrite, write);
            if (refused != EXIT_OK) return refused;
            if (!write) rebuild = nullptr;
        }
        // The line counts the archive bytes walked, of the archive's size.
        FileStat st;
        const bool sized = report.progress_tty && path_stat(call.archive, st) == 0;
        Progress progress(sized ? report.progress_tty : nullptr, sized ? st.size : 0);
        const ProgressHook hook = progress.hook();
        return repair_archive(call.archive, RepairSettings{.out_dir = call.target,
                                                           .level_cap = o.repair_level,
                                                           .time_budget = o.time_budget,
                                                           .entry_path = o.repair_entry,
                                                           .verbose = o.verbose,
                                                           .threads = o.threads,
                                                           .same_permissions = o.same_permissions,
                                                           .rebuild = rebuild,
                                                           .progress = &hook,
                                                           .partial = o.partial});
    }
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
    // The standard containers report exhausted memory by throwing; it ends the run the same
    // way as a failed allocation anywhere else ("out of memory", status 2).
    try {
        return dispatch(options, call);
    } catch (const std::bad_alloc&) {
        fail_out_of_memory();
    }
}

} // namespace varnu
