// The program entry: hands the argument vector to the command-line front end.
#include "cli/cli.h"

int main(int argc, char** argv) {
    return varnu::cli_main(argc, argv);
}
