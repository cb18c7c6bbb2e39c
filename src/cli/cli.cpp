// Placeholder front end until the option scanner lands.
#include "cli/cli.h"

#include "cli/runtime.h"

#include <cstdio>

namespace varnu {

int cli_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "%s: this mode is not built yet\n", program_name());
    return EXIT_USAGE;
}

} // namespace varnu
