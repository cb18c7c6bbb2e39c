// Input collection for -c and -a: command-line paths become one flat list of regular files
// and directories (walked depth first, links followed, link cycles cut; or with --links, links
// kept as links), sorted byte-wise by stored path; the output file, unreadable files and what
// cannot be examined are dropped with a message and counted.
// Results: collect_inputs returns 0 or -1 after printing its message (it runs for the modes); the
// other helpers cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnu {

constexpr size_t INPUT_LIST_FIRST_CAPACITY = 64;

// One collected input.
struct InputItem {
    std::string source_path; // where it is read from (absolute)
    std::string stored_path; // relative, "/"-separated; a directory's ends in "/"
    int is_dir = 0;
    uint32_t mode = 0;      // permission bits (mode & 0xFFF)
    int64_t mtime = 0;      // seconds since 1970-01-01 UTC
    uint64_t size = 0;      // a file's size and modification time's nanoseconds when it was
    int64_t mtime_nsec = 0; // collected, to tell whether it changed before it was read
    // A link kept as a link (--links): ENTRY_FLAG_SYMLINK with the link's own target text, or
    // ENTRY_FLAG_HARDLINK with the stored path of the item that is the same file; 0 otherwise.
    uint8_t link = 0;
    std::string link_target;
};

// How inputs are collected.
struct InputRules {
    // Symbolic links below the command-line paths are kept as links, not followed, and a file
    // met under several names is kept once, its later names (in stored-path order) as hard
    // links to the first. The command-line paths themselves are followed either way.
    bool links = false;
    // --exclude patterns (path_excluded): an input or an object below one whose stored path
    // they exclude is left out without a word, and an excluded directory is not walked.
    std::vector<const char*> excludes;
};

// count always equals items.size(); capacity is 0 when empty, then 64, doubling when full.
struct InputList {
    std::vector<InputItem> items;
    size_t count = 0;
    size_t capacity = 0;
};

// Appends one item (both strings copied), growing the capacity by the rule above.
void add_input_item(InputList& list, const char* source_path, const char* stored_path, int is_dir,
                    uint32_t mode, int64_t mtime, uint64_t size = 0, int64_t mtime_nsec = 0);

// Adds every object below the directory dir_source_path, stored under stored_prefix + "/",
// recursively; reports problems (unopenable directory, stat failure, unreadable link, special
// file, directory loop) on the error stream and goes on. Returns how many objects could not be
// examined (a directory that cannot be opened or read to its end, a name that cannot be stat'ed:
// a dangling link, a link loop, a directory that may not be searched, a path too long; a link
// that cannot be read).
size_t walk_directory(const char* dir_source_path, const char* stored_prefix, InputList& list,
                      const InputRules& rules = {});

// Collects args[0..nargs) into list, sorted by stored path. output_abs_path (may be null) is
// dropped as output_role ("the output file" / "the archive"); unreadable files are dropped;
// skipped gets the number dropped plus the objects below the directories that could not be
// examined. 0; -1 after a message when an argument cannot be examined or resolved, is a
// file-system root, or is neither a regular file nor a directory; -2 after a message when two
// arguments would be stored under one name.
[[nodiscard]] int collect_inputs(const char* const* args, int nargs, const char* output_abs_path,
                                 const char* output_role, InputList& list, size_t& skipped,
                                 const InputRules& rules = {});

// path itself when it begins with "/", else the current directory + "/" + path; path
// unchanged when the current directory cannot be had.
std::string absolute_path(const char* path);

} // namespace varnu
