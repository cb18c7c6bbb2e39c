// Input collection: each command-line path is examined and resolved, directories are walked
// depth first (links followed; a directory that is its own ancestor through a link is not
// entered again; with --links, links are kept as links instead), the list is sorted byte-wise
// by stored path, and then files that are the output or cannot be opened are dropped.
#include "ops/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "archive/archive_layout.h"
#include "ops/selectors.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

// One directory on the current walk path, by identity.
struct DirIdentity {
    // Inode numbers are unique only within one device, so both fields must match before two paths
    // count as the same directory.
    uint64_t device;
    uint64_t inode;
};

// Compares what the paths lead to and not their spelling, so it holds across links and relative
// forms. Both arguments must come from a path_stat that succeeded.
bool same_object(const FileStat& a, const FileStat& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Adds what is below dir; unexamined counts the objects that could not be examined (a
// directory that cannot be opened or read to its end, a name that cannot be stat'ed, a link
// that cannot be read).
void walk_below(const std::string& dir, const std::string& prefix, InputList& list,
                std::vector<DirIdentity>& ancestors, const InputRules& rules, size_t& unexamined) {
    DirReader reader;
    if (reader.open(dir.c_str()) != 0) {
        print_error("%s: cannot open directory %s: %s\n", program_name(), dir.c_str(),
                    error_text(errno));
        ++unexamined;
        return;
    }
    std::string name;
    for (;;) {
        const int r = reader.next(name);
        if (r == 0) break;
        if (r < 0) {
            print_error("%s: cannot read directory %s: %s\n", program_name(), dir.c_str(),
                        error_text(errno));
            ++unexamined;
            break;
        }
        if (name == "." || name == "..") continue;
        const std::string child = dir + "/" + name;
        const std::string stored = prefix + "/" + name;
        if (path_excluded(stored.c_str(), rules.excludes)) continue;
        FileStat st;
        if ((rules.links ? path_lstat(child.c_str(), st) : path_stat(child.c_str(), st)) != 0) {
            print_error("%s: cannot stat %s: %s\n", program_name(), child.c_str(),
                        error_text(errno));
            ++unexamined;
            continue;
        }
        if (st.is_symlink) {
            std::string target;
            if (path_read_link(child.c_str(), target) != 0) {
                print_error("%s: cannot read link %s: %s\n", program_name(), child.c_str(),
                            error_text(errno));
                ++unexamined;
                continue;
            }
            add_input_item(list, child.c_str(), stored.c_str(), 0, st.mode, st.mtime);
            list.items.back().link = ENTRY_FLAG_SYMLINK;
            list.items.back().link_target = std::move(target);
        } else if (st.is_dir) {
            const bool loop =
                std::any_of(ancestors.begin(), ancestors.end(), [&](const DirIdentity& a) {
                    return a.device == st.device && a.inode == st.inode;
                });
            if (loop) {
                print_error("%s: skipping %s (directory loop)\n", program_name(), child.c_str());
                continue;
            }
            add_input_item(list, child.c_str(), (stored + "/").c_str(), 1, st.mode, st.mtime);
            ancestors.push_back({st.device, st.inode});
            walk_below(child, stored, list, ancestors, rules, unexamined);
            ancestors.pop_back();
        } else if (st.is_regular) {
            add_input_item(list, child.c_str(), stored.c_str(), 0, st.mode, st.mtime, st.size,
                           st.mtime_nsec);
        } else {
            print_error("%s: skipping special file %s\n", program_name(), child.c_str());
        }
    }
}

// Drops the file items that are the output or cannot be opened; returns how many were dropped.
size_t drop_unusable(InputList& list, const char* output_abs_path, const char* output_role) {
    // The output is also recognised by identity, so that another spelling of its path (or a
    // hard link to it) is never read while it is being written.
    FileStat output_st;
    const bool output_exists = output_abs_path && path_stat(output_abs_path, output_st) == 0;
    size_t skipped = 0;
    size_t kept = 0;
    for (size_t i = 0; i < list.items.size(); ++i) {
        InputItem& item = list.items[i];
        bool keep = true;
        // A link kept as a link is never read.
        if (!item.is_dir && item.link == 0) {
            FileStat st;
            const bool is_output = (output_abs_path && item.source_path == output_abs_path) ||
                                   (output_exists && path_stat(item.source_path.c_str(), st) == 0 &&
                                    same_object(st, output_st));
            if (is_output) {
                print_error("%s: skipping %s (it is %s)\n", program_name(),
                            item.source_path.c_str(), output_role);
                keep = false;
            } else {
                File probe = file_open(item.source_path.c_str(), "rb");
                if (!probe) {
                    print_error("%s: skipping unreadable %s: %s\n", program_name(),
                                item.source_path.c_str(), error_text(errno));
                    keep = false;
                }
            }
        }
        if (!keep) {
            ++skipped;
            continue;
        }
        if (kept != i) list.items[kept] = std::move(item);
        ++kept;
    }
    list.items.resize(kept);
    list.count = kept;
    return skipped;
}

// Every file item after the first of the same file (device and inode) becomes a hard link to it.
void mark_hard_links(InputList& list) {
    std::map<std::pair<uint64_t, uint64_t>, const std::string*> first;
    for (InputItem& item : list.items) {
        FileStat st;
        if (item.is_dir || item.link != 0 || path_lstat(item.source_path.c_str(), st) != 0 ||
            st.names < 2)
            continue;
        const auto [at, added] = first.emplace(std::pair{st.device, st.inode}, &item.stored_path);
        if (added) continue;
        item.link = ENTRY_FLAG_HARDLINK;
        item.link_target = *at->second;
    }
}

} // namespace

void add_input_item(InputList& list, const char* source_path, const char* stored_path, int is_dir,
                    uint32_t mode, int64_t mtime, uint64_t size, int64_t mtime_nsec) {
    if (list.count == list.capacity) {
        list.capacity = list.capacity == 0 ? INPUT_LIST_FIRST_CAPACITY : list.capacity * 2;
        list.items.reserve(list.capacity);
    }
    list.items.push_back(
        InputItem{source_path, stored_path, is_dir, mode, mtime, size, mtime_nsec, 0, {}});
    list.count = list.items.size();
}

size_t walk_directory(const char* dir_source_path, const char* stored_prefix, InputList& list,
                      const InputRules& rules) {
    std::vector<DirIdentity> ancestors;
    FileStat st;
    if (path_stat(dir_source_path, st) == 0) ancestors.push_back({st.device, st.inode});
    size_t unexamined = 0;
    walk_below(dir_source_path, stored_prefix, list, ancestors, rules, unexamined);
    return unexamined;
}

int collect_inputs(const char* const* args, int nargs, const char* output_abs_path,
                   const char* output_role, InputList& list, size_t& skipped,
                   const InputRules& rules) {
    skipped = 0;
    size_t unexamined = 0;
    std::map<std::string, const char*> names; // the stored name of each argument so far
    for (int i = 0; i < nargs; ++i) {
        const char* arg = args[i];
        FileStat st;
        if (path_stat(arg, st) != 0) {
            print_error("%s: cannot stat %s: %s\n", program_name(), arg, error_text(errno));
            return -1;
        }
        std::string resolved;
        if (path_resolve(arg, resolved) != 0) {
            print_error("%s: cannot resolve %s: %s\n", program_name(), arg, error_text(errno));
            return -1;
        }
        while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
        const size_t slash = resolved.rfind('/');
        const std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
        if (name.empty()) {
            // A file-system root has no last component to store it under.
            print_error("%s: cannot resolve %s: %s\n", program_name(), arg, error_text(EINVAL));
            return -1;
        }
        const auto [earlier, first] = names.emplace(name, arg);
        if (!first) {
            print_error("%s: %s and %s would both be stored as %s\n", program_name(),
                        earlier->second, arg, printable(name).c_str());
            return -2;
        }
        if (path_excluded(name.c_str(), rules.excludes)) continue;
        if (st.is_dir) {
            add_input_item(list, resolved.c_str(), (name + "/").c_str(), 1, st.mode, st.mtime);
            unexamined += walk_directory(resolved.c_str(), name.c_str(), list, rules);
        } else if (st.is_regular) {
            add_input_item(list, resolved.c_str(), name.c_str(), 0, st.mode, st.mtime, st.size,
                           st.mtime_nsec);
        } else {
            print_error("%s: %s is not a regular file or directory\n", program_name(), arg);
            return -1;
        }
    }
    // Byte-wise order (std::string compares as unsigned bytes): a directory precedes its children.
    std::sort(list.items.begin(), list.items.end(),
              [](const InputItem& a, const InputItem& b) { return a.stored_path < b.stored_path; });
    skipped = unexamined + drop_unusable(list, output_abs_path, output_role);
    // Only files that are kept can be linked to.
    if (rules.links) mark_hard_links(list);
    return 0;
}

// Joins text only: "out" in "/data" becomes "/data/out", while "../out" keeps its dots. The slash
// test prevents a double slash when the current directory is "/".
std::string absolute_path(const char* path) {
    if (path[0] == '/') return path;
    std::string cwd;
    if (current_directory(cwd) != 0) return path;
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    return cwd + path;
}

} // namespace varnu
