// The -l, -i and -tr views. All three share one strict walk over the entry headers (stored bytes
// are skipped with a forward seek, never read, but for a link's, which hold its target); where it
// stops at damage, what it met is said and the summary of the entries before follows. The tree
// keeps its children in insertion order with a name index for large directories, and is printed,
// counted and freed with explicit stacks instead of recursion.
#include "ops/views.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "archive/archive_format.h"
#include "archive/archive_read.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "ops/extract.h"
#include "ops/record_ops.h"
#include "ops/solid.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr size_t SIZE_TEXT = 32;
constexpr size_t ECC_TEXT = 16;
// Children at which a node starts keeping its name index.
constexpr size_t TREE_INDEX_THRESHOLD = 16;

enum ViewMode { VIEW_LIST, VIEW_INSPECT, VIEW_TREE };

void format_ecc(const EntryInfo& entry, char* buffer, size_t size) {
    if (entry.flags & ENTRY_FLAG_BCH) {
        std::snprintf(buffer, size, "BCH %04x", static_cast<unsigned>(entry_bch_id(entry)));
    } else {
        std::snprintf(buffer, size, "-");
    }
}

// The path as the views show it: a link's followed by " -> " and its target.
std::string shown_path(const EntryInfo& entry, const std::string& target) {
    if (entry_link_kind(entry) == 0) return printable(entry.path);
    return printable(entry.path) + " -> " + printable(target);
}

// A member of a solid group (member set) is shown with its group's level and code, and with no
// stored size or CRC16 of its own.
void print_list_line(const EntryInfo& entry, const std::string& target, bool member) {
    char original[SIZE_TEXT], stored[SIZE_TEXT], ecc[ECC_TEXT], crc[8];
    format_ecc(entry, ecc, sizeof ecc);
    std::snprintf(crc, sizeof crc, "%04x", static_cast<unsigned>(entry.blob_crc16));
    std::printf("%-40s %12s %12s  %d   %-8s  %s\n", shown_path(entry, target).c_str(),
                format_size(entry.original_size, original, sizeof original),
                member ? "-" : format_size(entry.stored_size, stored, sizeof stored), entry.level,
                ecc, member ? "-" : crc);
}

void print_inspect_line(const EntryInfo& entry, const std::string& target, bool member) {
    char original[SIZE_TEXT], stored[SIZE_TEXT], ecc[ECC_TEXT], when[SIZE_TEXT], perm[11], crc[8];
    int is_dir = (entry.flags & ENTRY_FLAG_DIRECTORY) ? 1 : 0;
    format_ecc(entry, ecc, sizeof ecc);
    format_permissions(is_dir, entry.mode, perm);
    const uint8_t link = entry_link_kind(entry);
    if (link == ENTRY_FLAG_SYMLINK) perm[0] = 'l';
    const char* type = is_dir                        ? "directory"
                       : link == ENTRY_FLAG_SYMLINK  ? "symlink"
                       : link == ENTRY_FLAG_HARDLINK ? "hardlink"
                                                     : "file";
    std::snprintf(crc, sizeof crc, "%04x", static_cast<unsigned>(entry.blob_crc16));
    std::printf("%-40s %-10s %04o %-11s %-20s %12s %12s  %3u %-8s %s\n",
                shown_path(entry, target).c_str(), member ? "member" : type,
                static_cast<unsigned>(entry.mode & 0xFFF), perm,
                format_mtime(entry.mtime, when, sizeof when),
                format_size(entry.original_size, original, sizeof original),
                member ? "-" : format_size(entry.stored_size, stored, sizeof stored),
                static_cast<unsigned>(entry.level), ecc, member ? "-" : crc);
}

// Adds the entry's path to the tree: every component but the last as a directory; a link
// keeps its target.
void tree_add_path(TreeNode& root, const EntryInfo& entry, const std::string& target) {
    int is_dir = (entry.flags & ENTRY_FLAG_DIRECTORY) ? 1 : 0;
    uint64_t size = is_dir ? 0 : entry.original_size;
    std::string_view path = entry.path;
    TreeNode* node = &root;
    std::string_view pending; // the component seen last, added once the next one shows up
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos) {
            if (!pending.empty()) node = tree_add_child(*node, pending, 1, 0);
            pending = path.substr(pos, slash - pos);
        }
        pos = slash + 1;
    }
    if (pending.empty()) return;
    TreeNode* leaf = tree_add_child(*node, pending, is_dir, size);
    if (!leaf->is_dir && entry_link_kind(entry) != 0) leaf->link_target = target;
}

// Link targets longer than this are not read for showing (a link's target is a path).
constexpr uint64_t LINK_TARGET_LIMIT = uint64_t{1} << 20;

// Reads and decodes the stored bytes of the link entry of step through the walk: its target, or
// "?" when it does not decode or is too long to be one. False when the archive ends first.
bool read_link_target(ArchiveWalker& walker, const SalvageStep& step, std::string& target) {
    const EntryInfo& entry = step.entry;
    target = "?";
    if (entry.stored_size > LINK_TARGET_LIMIT) return true;
    std::vector<uint8_t> stored(static_cast<size_t>(entry.stored_size));
    if (!walk_read_at(walker.in, step.data_offset, stored.data(), stored.size())) return false;
    const EntryDecodeInput in =
        entry_decode_input(entry, stored.data(), entry_content_limit(entry.original_size), nullptr);
    DecodedEntry decoded;
    if (decode_entry(in, decoded) == 0 && decoded.content.length == entry.original_size)
        target.assign(reinterpret_cast<const char*>(decoded.content.data), decoded.content.length);
    return true;
}

// Reads and decodes the stored bytes of the group index entry of step through the walk: index
// set, or reset when they do not decode to an index. False when the archive ends first.
bool read_group_index(ArchiveWalker& walker, const SalvageStep& step,
                      std::unique_ptr<GroupIndex>& index) {
    index.reset();
    std::vector<uint8_t> stored(static_cast<size_t>(step.entry.stored_size));
    if (!walk_read_at(walker.in, step.data_offset, stored.data(), stored.size())) return false;
    auto read = std::make_unique<GroupIndex>();
    if (solid_read_index(step.entry, stored.data(), *read) == 0) index = std::move(read);
    return true;
}

void report_lone_index(const GroupIndex& index) {
    print_error("%s: %s: solid group index without its data\n", program_name(),
                printable(group_entry_path(index.number, false)).c_str());
}

int run_view(ViewMode mode, const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    ArchiveStatus archive_status;
    int status = open_archive(archive_path, archive, entry_count, file_size, archive_status);
    if (status != 0) {
        print_error("%s", archive_status_message(archive_path, archive_status).c_str());
        return status;
    }

    if (mode == VIEW_LIST) {
        std::printf("%-40s %12s %12s  lvl ecc       crc16\n", "path", "original", "stored");
    } else if (mode == VIEW_INSPECT) {
        std::printf("%-40s %-10s %-4s %-11s %-20s %12s %12s  %3s %-8s %6s\n", "path", "type",
                    "perm", "symbolic", "mtime (UTC)", "original", "stored", "lvl", "ecc", "crc16");
    }
    TreeNode root;
    root.is_dir = 1;
    unsigned matched = 0, directories = 0, files = 0;
    ArchiveWalker walker;
    archive_walk_strict(walker, archive.get(), file_size, V5_FORMAT, ARCHIVE_HEADER_SIZE);
    SalvageStep step;
    // Where the walk stopped short of the end marker: the message, and whether a whole entry
    // header still fits after that place (entries may lie beyond it, for -r to recover).
    const char* stop = nullptr;
    bool room_for_more = false;
    std::unique_ptr<GroupIndex> pending; // a group index read, waiting for its data entry
    while (!stop && archive_walk_next(walker, step)) {
        if (step.kind == SalvageKind::TrailingBytes) break; // the views read up to the marker
        if (step.kind == SalvageKind::NoEndMarker) {
            stop = "%s: truncated archive\n";
            break;
        }
        if (step.kind == SalvageKind::Skipped) {
            stop = "%s: truncated or corrupt entry header\n";
            room_for_more =
                step.offset <= file_size && file_size - step.offset >= ENTRY_HEADER_SIZE;
            break;
        }
        const EntryInfo& entry = step.entry;
        // A group's index is read and held until its data entry's header shows up; the
        // members are shown then, each filtered as an entry of its own.
        const uint8_t group = entry_group_kind(entry);
        if (pending && group != ENTRY_FLAG_GROUP_DATA) {
            report_lone_index(*pending);
            status = EXIT_CORRUPT;
            pending.reset();
        }
        if (group == ENTRY_FLAG_GROUP_INDEX) {
            if (step.data_present < entry.stored_size || !read_group_index(walker, step, pending)) {
                stop = "%s: truncated archive\n";
                break;
            }
            if (!pending) {
                print_error("%s: %s: corrupt or unrecoverable data\n", program_name(),
                            printable(entry.path).c_str());
                status = EXIT_CORRUPT;
            }
            continue;
        }
        if (group == ENTRY_FLAG_GROUP_DATA) {
            if (pending && group_data_matches(*pending, entry)) {
                for (GroupMember& member : pending->members) {
                    EntryInfo& shown = member.entry;
                    if (!selector_matches(shown.path.c_str(), selectors, nselectors) ||
                        !date_filter_matches(date_filter, shown.mtime) ||
                        filter_excludes(date_filter, shown.path.c_str()))
                        continue;
                    shown.level = entry.level;
                    shown.flags =
                        static_cast<uint8_t>(shown.flags | (entry.flags & ENTRY_FLAG_BCH));
                    entry_set_bch_id(shown, entry_bch_id(entry));
                    if (mode == VIEW_LIST) print_list_line(shown, {}, true);
                    if (mode == VIEW_INSPECT) print_inspect_line(shown, {}, true);
                    if (mode == VIEW_TREE) tree_add_path(root, shown, {});
                    ++matched;
                    ++files;
                }
            } else {
                print_error("%s: %s: solid group data without its index\n", program_name(),
                            printable(entry.path).c_str());
                status = EXIT_CORRUPT;
            }
            pending.reset();
            if (step.data_present < entry.stored_size)
                stop = "%s: truncated or corrupt entry header\n";
            continue;
        }
        bool selected = selector_matches(entry.path.c_str(), selectors, nselectors) &&
                        date_filter_matches(date_filter, entry.mtime) &&
                        !filter_excludes(date_filter, entry.path.c_str());
        // Only a link's stored bytes are read: they hold its target.
        std::string target;
        const bool link = selected && entry_link_kind(entry) != 0;
        if (link && !read_link_target(walker, step, target)) {
            stop = "%s: truncated archive\n";
            break;
        }
        if (selected) {
            if (mode == VIEW_LIST) print_list_line(entry, target, false);
            if (mode == VIEW_INSPECT) print_inspect_line(entry, target, false);
            if (mode == VIEW_TREE) tree_add_path(root, entry, target);
            ++matched;
            if (entry.flags & ENTRY_FLAG_DIRECTORY) {
                ++directories;
            } else {
                ++files;
            }
        }
        // Stored bytes cut short by the end of the file leave no header after them.
        if (step.data_present < entry.stored_size) stop = "%s: truncated or corrupt entry header\n";
    }
    if (pending) {
        report_lone_index(*pending);
        status = EXIT_CORRUPT;
    }
    // What the walk met is said before the summary of what it showed.
    if (stop) {
        print_error(stop, program_name());
        if (room_for_more)
            print_error("%s: varnu -r can recover the entries after it\n", program_name());
        status = EXIT_CORRUPT;
    }
    const uint64_t end_of_entries =
        walker.end_marker != WALK_SIZE_UNKNOWN ? walker.end_marker + END_MARKER_SIZE : 0;
    if (matched == 0) {
        const char* line = selector_no_match_line(nselectors, date_filter);
        if (line != nullptr) {
            std::printf("%s\n", line);
            return status;
        }
    }
    if (mode == VIEW_LIST) {
        std::printf("%u entries\n", matched);
    } else if (mode == VIEW_INSPECT) {
        std::printf("%u entries (%u directories, %u files)\n", matched, directories, files);
        if (end_of_entries > 0 && file_size != ARCHIVE_SIZE_UNKNOWN)
            inspect_recovery_record(archive.get(), end_of_entries, file_size);
    } else {
        std::printf("%s\n", archive_path);
        tree_print(root, "", stdout);
        unsigned tree_dirs = 0, tree_files = 0;
        tree_count(root, tree_dirs, tree_files);
        std::printf("\n%u directories, %u files\n", tree_dirs, tree_files);
    }
    return status;
}

bool name_less(const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    return a->name < b->name;
}

// Appends piece to prefix when the result stays within the limit; a deeper prefix that would
// not fit keeps the last one that did, so it never ends inside a character.
void prefix_extend(std::string& prefix, const char* piece) {
    size_t n = std::strlen(piece);
    if (prefix.size() + n <= TREE_PREFIX_LIMIT) prefix.append(piece, n);
}

} // namespace

int run_list(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter) {
    return run_view(VIEW_LIST, archive_path, selectors, nselectors, date_filter);
}

int run_inspect(const char* archive_path, const char* const* selectors, int nselectors,
                const DateFilter* date_filter) {
    return run_view(VIEW_INSPECT, archive_path, selectors, nselectors, date_filter);
}

int run_tree(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter) {
    return run_view(VIEW_TREE, archive_path, selectors, nselectors, date_filter);
}

char* format_mtime(int64_t seconds, char* buffer, size_t size) {
    if (size == 0) return buffer;
    if (format_utc(seconds, "%Y-%m-%d %H:%M:%S UTC", buffer, size) == 0) {
        std::snprintf(buffer, size, "-");
    }
    return buffer;
}

void format_permissions(int is_dir, uint32_t mode, char out[11]) {
    static const char LETTERS[] = "rwxrwxrwx";
    out[0] = is_dir ? 'd' : '-';
    for (int i = 0; i < 9; ++i) out[1 + i] = (mode & (1u << (8 - i))) ? LETTERS[i] : '-';
    if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = '\0';
}

TreeNode::~TreeNode() {
    // Children are detached before they die, so no destructor below runs deeper than one level.
    std::vector<std::unique_ptr<TreeNode>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<TreeNode> node = std::move(pending.back());
        pending.pop_back();
        for (std::unique_ptr<TreeNode>& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

TreeNode* tree_add_child(TreeNode& parent, std::string_view name, int is_dir, uint64_t size) {
    TreeNode* found = nullptr;
    if (!parent.by_name.empty()) {
        auto it = parent.by_name.find(name);
        if (it != parent.by_name.end()) found = it->second;
    } else {
        for (const std::unique_ptr<TreeNode>& child : parent.children) {
            if (child->name == name) {
                found = child.get();
                break;
            }
        }
    }
    if (found != nullptr) {
        if (is_dir && !found->is_dir) {
            found->is_dir = 1;
            found->size = 0;
        }
        return found;
    }
    if (parent.children.size() == parent.children.capacity()) {
        parent.children.reserve(parent.children.empty() ? TREE_FIRST_CAPACITY
                                                        : 2 * parent.children.capacity());
    }
    auto child = std::make_unique<TreeNode>();
    child->name.assign(name);
    child->is_dir = is_dir ? 1 : 0;
    child->size = is_dir ? 0 : size;
    TreeNode* added = child.get();
    parent.children.push_back(std::move(child));
    // Keys view the children's own names, which live as long as the nodes.
    if (!parent.by_name.empty()) {
        parent.by_name.emplace(added->name, added);
    } else if (parent.children.size() > TREE_INDEX_THRESHOLD) {
        for (const std::unique_ptr<TreeNode>& c : parent.children) {
            parent.by_name.emplace(c->name, c.get());
        }
    }
    return added;
}

void tree_print(TreeNode& node, const char* prefix, std::FILE* out) {
    struct Frame {
        TreeNode* node;
        size_t next;          // index of the next child to print
        size_t prefix_length; // length of the prefix for this node's children
    };
    std::string line_prefix = prefix;
    if (line_prefix.size() > TREE_PREFIX_LIMIT) line_prefix.resize(TREE_PREFIX_LIMIT);
    auto sorted = [](TreeNode* n) {
        if (n->children.size() > 1) {
            std::sort(n->children.begin(), n->children.end(), name_less);
        }
    };
    std::vector<Frame> stack;
    sorted(&node);
    stack.push_back({&node, 0, line_prefix.size()});
    char size_text[SIZE_TEXT];
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->children.size()) {
            stack.pop_back();
            continue;
        }
        line_prefix.resize(frame.prefix_length);
        TreeNode* child = frame.node->children[frame.next].get();
        bool last = ++frame.next == frame.node->children.size();
        const char* connector = last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ";
        if (child->is_dir) {
            std::fprintf(out, "%s%s%s/\n", line_prefix.c_str(), connector,
                         printable(child->name).c_str());
            prefix_extend(line_prefix, last ? "    " : "\u2502   ");
            sorted(child);
            stack.push_back({child, 0, line_prefix.size()}); // invalidates frame
        } else if (!child->link_target.empty()) {
            std::fprintf(out, "%s%s%s -> %s\n", line_prefix.c_str(), connector,
                         printable(child->name).c_str(), printable(child->link_target).c_str());
        } else {
            std::fprintf(out, "%s%s%s (%s)\n", line_prefix.c_str(), connector,
                         printable(child->name).c_str(),
                         format_size(child->size, size_text, sizeof size_text));
        }
    }
}

void tree_count(const TreeNode& node, unsigned& directories, unsigned& files) {
    directories = 0;
    files = 0;
    std::vector<const TreeNode*> stack{&node};
    while (!stack.empty()) {
        const TreeNode* current = stack.back();
        stack.pop_back();
        for (const std::unique_ptr<TreeNode>& child : current->children) {
            if (child->is_dir) {
                ++directories;
            } else {
                ++files;
            }
            stack.push_back(child.get());
        }
    }
}

} // namespace varnu
