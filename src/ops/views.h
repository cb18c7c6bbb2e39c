// The read-only views -l, -i and -tr: a walk over the entry headers that seeks past the stored
// bytes and prints a table, a wider table with types, permissions and times, or a directory
// tree. The tree is built, printed, counted and freed without recursion, so that a path of any
// depth cannot exhaust the stack.
// Results: run_list, run_inspect and run_tree are mode functions and return the exit status (0, 2
// or 3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ops/selectors.h"

namespace varnu {

// Each view returns the exit status: 0, 2 (archive cannot be opened) or 3 (bad archive
// header, damaged entry header, or seek failure; the summary is then not printed).
int run_list(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter);
int run_inspect(const char* archive_path, const char* const* selectors, int nselectors,
                const DateFilter* date_filter);
int run_tree(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter);

// Renders seconds since 1970 as "YYYY-MM-DD HH:MM:SS UTC" into buffer (cut to size), or "-"
// when the time has no calendar date. Returns buffer.
char* format_mtime(int64_t seconds, char* buffer, size_t size);
// Writes the 10-character permission string ("drwxr-xr-x", with s/S/t/T for the set-id and
// sticky bits) and its terminator into out.
void format_permissions(int is_dir, uint32_t mode, char out[11]);

constexpr size_t TREE_FIRST_CAPACITY = 8;
constexpr size_t TREE_PREFIX_LIMIT = 4095;

// One node of the -tr tree. The root is a directory with an empty name. Destroying a node
// frees its whole subtree iteratively.
struct TreeNode {
    std::string name;
    int is_dir = 0;
    uint64_t size = 0;       // original_size of a file, 0 for a directory
    std::string link_target; // a link's target (shown after " -> "), empty for anything else
    std::vector<std::unique_ptr<TreeNode>> children;
    // Children by name, kept once a node has many children so that adding stays fast.
    std::unordered_map<std::string_view, TreeNode*> by_name;

    TreeNode() = default;
    ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
};

// Returns parent's child called name, adding it when missing. An existing node is never
// changed by a file (is_dir 0); a directory turns an existing file node into a directory
// of size 0.
TreeNode* tree_add_child(TreeNode& parent, std::string_view name, int is_dir, uint64_t size);
// Prints the children of node below it, sorted by name, each line starting with prefix and
// the box-drawing connectors; the prefix is kept within TREE_PREFIX_LIMIT bytes.
void tree_print(TreeNode& node, const char* prefix, std::FILE* out = stdout);
// Counts the directory and file nodes below node (node itself not counted).
void tree_count(const TreeNode& node, unsigned& directories, unsigned& files);

} // namespace varnu
