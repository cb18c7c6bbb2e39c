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

// Turns one pass over an archive's entry headers into a short listing, a detailed listing or a
// directory tree. The three public run functions differ just in the mode they hand to run_view,
// which opens the archive, filters the entries and skips stored bytes to reach the next header.
// Listing lines go out during the walk, while the tree grows under a local root through
// tree_add_path and tree_add_child, and is printed and counted after the end marker. An error on
// the way therefore leaves listing lines already printed but no tree.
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
    target.assign(1, '?'); // not operator=: gcc 12 warns falsely where it is inlined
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

// What a view shows of each entry it selects, and the filters that select them.
struct ViewSettings {
    ViewMode mode = VIEW_LIST;
    const char* archive_path = nullptr;
    const char* const* selectors = nullptr;
    int nselectors = 0;
    const DateFilter* date_filter = nullptr;
};

void print_view_heading(ViewMode mode) {
    if (mode == VIEW_LIST) {
        std::printf("%-40s %12s %12s  lvl ecc       crc16\n", "path", "original", "stored");
    } else if (mode == VIEW_INSPECT) {
        std::printf("%-40s %-10s %-4s %-11s %-20s %12s %12s  %3s %-8s %6s\n", "path", "type",
                    "perm", "symbolic", "mtime (UTC)", "original", "stored", "lvl", "ecc", "crc16");
    }
}

// One view of an open archive: the strict walk goes through the entry headers in file order,
// each selected entry (or group member) is shown as it is met, and where the walk stopped
// short of the end marker is said before the summary of what was shown.
class ViewRun {
  public:
    ViewRun(const ViewSettings& settings, std::FILE* archive, uint64_t file_size)
        : settings_(settings), archive_(archive), file_size_(file_size) {
        root_.is_dir = 1;
        archive_walk_strict(walker_, archive, file_size, V5_FORMAT, ARCHIVE_HEADER_SIZE);
    }

    // Walks and shows every entry, then prints what stopped the walk and the summary: the
    // status.
    int run() {
        print_view_heading(settings_.mode);
        SalvageStep step;
        while (!stop_ && archive_walk_next(walker_, step)) {
            if (!take_step(step)) break;
        }
        if (pending_) report_lone_index();
        // What the walk met is said before the summary of what it showed.
        if (stop_) {
            print_error(stop_, program_name());
            if (room_for_more_)
                print_error("%s: varnu -r can recover the entries after it\n", program_name());
            status_ = EXIT_CORRUPT;
        }
        print_summary();
        return status_;
    }

  private:
    // Takes one step of the walk: false where the view reads no further without a stop to say
    // (the bytes after the end marker).
    bool take_step(const SalvageStep& step) {
        if (step.kind == SalvageKind::TrailingBytes) return false;
        if (step.kind == SalvageKind::NoEndMarker) {
            stop_ = TRUNCATED;
            return true;
        }
        if (step.kind == SalvageKind::Skipped) {
            stop_ = CORRUPT_HEADER;
            room_for_more_ =
                step.offset <= file_size_ && file_size_ - step.offset >= ENTRY_HEADER_SIZE;
            return true;
        }
        // A group's index is read and held until its data entry's header shows up; the
        // members are shown then, each filtered as an entry of its own.
        const uint8_t group = entry_group_kind(step.entry);
        if (pending_ && group != ENTRY_FLAG_GROUP_DATA) report_lone_index();
        if (group == ENTRY_FLAG_GROUP_INDEX) {
            take_group_index(step);
        } else if (group == ENTRY_FLAG_GROUP_DATA) {
            take_group_data(step);
        } else {
            take_entry(step);
        }
        return true;
    }

    void take_group_index(const SalvageStep& step) {
        if (step.data_present < step.entry.stored_size ||
            !read_group_index(walker_, step, pending_)) {
            stop_ = TRUNCATED;
            return;
        }
        if (!pending_) {
            print_error("%s: %s: corrupt or unrecoverable data\n", program_name(),
                        printable(step.entry.path).c_str());
            status_ = EXIT_CORRUPT;
        }
    }

    // Shows the members of the group index held, each with the level and code of its data
    // entry.
    void take_group_data(const SalvageStep& step) {
        const EntryInfo& entry = step.entry;
        if (pending_ && group_data_matches(*pending_, entry)) {
            for (GroupMember& member : pending_->members) {
                EntryInfo& shown = member.entry;
                if (!selected(shown)) continue;
                shown.level = entry.level;
                shown.flags = static_cast<uint8_t>(shown.flags | (entry.flags & ENTRY_FLAG_BCH));
                entry_set_bch_id(shown, entry_bch_id(entry));
                show(shown, {}, true);
            }
        } else {
            print_error("%s: %s: solid group data without its index\n", program_name(),
                        printable(entry.path).c_str());
            status_ = EXIT_CORRUPT;
        }
        pending_.reset();
        if (step.data_present < entry.stored_size) stop_ = CORRUPT_HEADER;
    }

    void take_entry(const SalvageStep& step) {
        const EntryInfo& entry = step.entry;
        // Only a link's stored bytes are read: they hold its target.
        std::string target;
        const bool chosen = selected(entry);
        if (chosen && entry_link_kind(entry) != 0 && !read_link_target(walker_, step, target)) {
            stop_ = TRUNCATED;
            return;
        }
        if (chosen) show(entry, target, false);
        // Stored bytes cut short by the end of the file leave no header after them.
        if (step.data_present < entry.stored_size) stop_ = CORRUPT_HEADER;
    }

    bool selected(const EntryInfo& entry) const {
        return selector_matches(entry.path.c_str(), settings_.selectors, settings_.nselectors) &&
               date_filter_matches(settings_.date_filter, entry.mtime) &&
               !filter_excludes(settings_.date_filter, entry.path.c_str());
    }

    // Shows a selected entry (a member: one of a group) and counts it.
    void show(const EntryInfo& entry, const std::string& target, bool member) {
        if (settings_.mode == VIEW_LIST) print_list_line(entry, target, member);
        if (settings_.mode == VIEW_INSPECT) print_inspect_line(entry, target, member);
        if (settings_.mode == VIEW_TREE) tree_add_path(root_, entry, target);
        ++matched_;
        if (entry.flags & ENTRY_FLAG_DIRECTORY) {
            ++directories_;
        } else {
            ++files_;
        }
    }

    void report_lone_index() {
        print_error("%s: %s: solid group index without its data\n", program_name(),
                    printable(group_entry_path(pending_->number, false)).c_str());
        status_ = EXIT_CORRUPT;
        pending_.reset();
    }

    // The last lines: the count of what was shown (or that nothing matched), -i's recovery
    // record, -tr's tree.
    void print_summary() {
        if (matched_ == 0) {
            const char* line = selector_no_match_line(settings_.nselectors, settings_.date_filter);
            if (line != nullptr) {
                std::printf("%s\n", line);
                return;
            }
        }
        if (settings_.mode == VIEW_LIST) {
            std::printf("%u entries\n", matched_);
        } else if (settings_.mode == VIEW_INSPECT) {
            std::printf("%u entries (%u directories, %u files)\n", matched_, directories_, files_);
            const uint64_t end_of_entries =
                walker_.end_marker != WALK_SIZE_UNKNOWN ? walker_.end_marker + END_MARKER_SIZE : 0;
            if (end_of_entries > 0 && file_size_ != ARCHIVE_SIZE_UNKNOWN)
                inspect_recovery_record(archive_, end_of_entries, file_size_);
        } else {
            std::printf("%s\n", settings_.archive_path);
            tree_print(root_, "", stdout);
            unsigned tree_dirs = 0, tree_files = 0;
            tree_count(root_, tree_dirs, tree_files);
            std::printf("\n%u directories, %u files\n", tree_dirs, tree_files);
        }
    }

    static constexpr const char* TRUNCATED = "%s: truncated archive\n";
    static constexpr const char* CORRUPT_HEADER = "%s: truncated or corrupt entry header\n";

    const ViewSettings& settings_;
    std::FILE* archive_;
    uint64_t file_size_;
    ArchiveWalker walker_;
    TreeNode root_;
    unsigned matched_ = 0, directories_ = 0, files_ = 0;
    int status_ = EXIT_OK;
    // Where the walk stopped short of the end marker: the message, and whether a whole entry
    // header still fits after that place (entries may lie beyond it, for -r to recover).
    const char* stop_ = nullptr;
    bool room_for_more_ = false;
    std::unique_ptr<GroupIndex> pending_; // a group index read, waiting for its data entry
};

int run_view(const ViewSettings& settings) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    ArchiveStatus archive_status;
    const int status =
        open_archive(settings.archive_path, archive, entry_count, file_size, archive_status);
    if (status != 0) {
        print_error("%s", archive_status_message(settings.archive_path, archive_status).c_str());
        return status;
    }
    return ViewRun(settings, archive.get(), file_size).run();
}

bool name_less(const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    return a->name < b->name;
}

// Appends piece to prefix when the result stays within the limit; a deeper prefix that would
// not fit keeps the last one that did, so it never ends inside a character.
void prefix_extend(std::string& prefix, const char* piece) {
    // The length is in bytes, and the box-drawing piece takes 6 of them for 4 columns. A piece is
    // added whole or not at all.
    size_t n = std::strlen(piece);
    if (prefix.size() + n <= TREE_PREFIX_LIMIT) prefix.append(piece, n);
}

} // namespace

int run_list(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter) {
    return run_view({VIEW_LIST, archive_path, selectors, nselectors, date_filter});
}

int run_inspect(const char* archive_path, const char* const* selectors, int nselectors,
                const DateFilter* date_filter) {
    return run_view({VIEW_INSPECT, archive_path, selectors, nselectors, date_filter});
}

int run_tree(const char* archive_path, const char* const* selectors, int nselectors,
             const DateFilter* date_filter) {
    return run_view({VIEW_TREE, archive_path, selectors, nselectors, date_filter});
}

// Returns buffer so that the call can stand among printf arguments. With size 0 nothing is
// written, not even a terminator.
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
    // Bit 8 - i belongs to letter i, from 0400 for the owner's r down to 0001 for the last x; 0640
    // gives rw-r-----.
    for (int i = 0; i < 9; ++i) out[1 + i] = (mode & (1u << (8 - i))) ? LETTERS[i] : '-';
    // The special bits share the places of the three x letters, so this must follow the loop. A
    // capital letter shows that the execute bit beneath is off: 04755 gives rwsr-xr-x and 04644
    // gives rwSr--r--.
    if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = '\0';
}

// Takes the whole subtree apart with a heap-held list, so that a path with very many components
// cannot exhaust the call stack.
TreeNode::~TreeNode() {
    // Children are detached before they die, so no destructor below runs deeper than one level.
    std::vector<std::unique_ptr<TreeNode>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<TreeNode> node = std::move(pending.back());
        pending.pop_back();
        // Grandchildren move to the list before node goes out of scope, so its own destructor
        // finds no children left.
        for (std::unique_ptr<TreeNode>& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

// Returns the child called name, creating it when needed, so shared parents of different entries
// become one node. The pointer stays valid while the tree grows, because the vector moves the
// owning pointers and not the nodes.
TreeNode* tree_add_child(TreeNode& parent, std::string_view name, int is_dir, uint64_t size) {
    TreeNode* found = nullptr;
    // An empty index means the directory is still small enough for a linear scan; once filled, it
    // has to list every child, or a lookup would miss one and add a duplicate.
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
        // A name first seen as a file and later as a directory or parent becomes a directory and
        // loses its size. The reverse is not done, and a repeated file entry keeps the size of the
        // first.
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
        // The 17th child triggers the build, which enters all 17 at once; from then on each new
        // child is entered here.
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

// Both counters are reset first, so earlier values are not added to. The starting node is not
// counted itself, just what lies below it.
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
            // Files are pushed as well; having no children, they add nothing when popped.
            stack.push_back(child.get());
        }
    }
}

} // namespace varnu
