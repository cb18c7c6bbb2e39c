// The program entry: sets how large blocks are allocated and hands the argument vector to the
// command-line front end.
#include "cli/cli.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(M_MMAP_THRESHOLD)
    // Blocks of a MiB or more (slices, members, decoded content) are mapped on their own and go
    // back to the system when freed; glibc's moving threshold would instead keep them in the
    // workers' arenas, where they add to the peak long after they were used.
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return varnu::cli_main(argc, argv);
}
