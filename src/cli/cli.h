// The command-line front end: parses the arguments into Options, picks one mode, checks its
// positional arguments and returns the mode handler's result as the exit status.
#pragma once

namespace varnu {

// Runs the whole program for one argument vector and returns the exit status.
int cli_main(int argc, char** argv);

} // namespace varnu
