// The one writer of an output tree (extraction and repair): every directory below the chosen
// root is reached through open directory descriptors that never follow a symbolic link, every
// file is written under a temporary name in its final directory and renamed into place (so an
// existing file, hard link or symbolic link at that name is replaced, never written through),
// a file that fails is removed, and directory modes and times are applied after their contents.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/signals.h"

namespace varnu {

// Mode given to directories that are only parents of something (not entries themselves), and
// to a directory entry that stores no bits.
constexpr uint32_t DEFAULT_DIR_MODE = 0755;
// Mode given to a file entry that stores no bits.
constexpr uint32_t DEFAULT_FILE_MODE = 0644;
// Owner read, write and search: added to a directory while its contents are written.
constexpr uint32_t OWNER_ALL = 0700;
// Set-user-id and set-group-id bits.
constexpr uint32_t SET_ID_BITS = 06000;

// How stored permission bits become the bits a written file or directory gets.
struct ModePolicy {
    bool same_permissions = false; // keep the set-user-id and set-group-id bits
    bool apply_umask = true;       // mask with umask (every user but root)
    uint32_t umask = 022;
};

// The policy of this process: its umask (read once here; call before any thread starts) and
// whether it runs as root; same_permissions as given.
ModePolicy mode_policy_of_process(bool same_permissions);
// The permission bits to apply for the stored bits: stored & 07777, set-id bits dropped unless
// same_permissions, the umask applied unless the policy says otherwise. The sticky bit stays.
uint32_t mode_apply_policy(const ModePolicy& policy, uint32_t stored);

// The one rule for the bits an entry's output starts from: the low twelve bits of its stored mode
// when it gives one, else fallback (DEFAULT_FILE_MODE, DEFAULT_DIR_MODE). The tree's policy is
// applied to the result when the file or directory is made.
inline uint32_t output_stored_bits(bool given, uint32_t stored_mode, uint32_t fallback) {
    return given ? stored_mode & 07777u : fallback;
}

// What a written file gets beside its content: these stored bits through the tree's policy and,
// when set_mtime, its modification time; with sync, its content is forced to disk before the
// rename and the rename after it (a crash then leaves the old file or the whole new one).
struct OutputAttributes {
    uint32_t stored_bits = DEFAULT_FILE_MODE;
    bool set_mtime = true;
    int64_t mtime = 0;
    bool sync = false;
};

// Creates path and every missing parent with mode (trailing and doubled "/" allowed). An
// existing directory counts as created; an existing non-directory on the way fails with
// ENOTDIR. 0, or -1 with errno of the failing call.
[[nodiscard]] int dir_create_all(const char* path, uint32_t mode);

// One output tree being written. Move-only; closes its descriptors when destroyed (without
// applying pending modes: call output_tree_finish).
struct OutputTree {
    OutputTree() = default;
    ~OutputTree();
    OutputTree(OutputTree&& other) noexcept;
    OutputTree& operator=(OutputTree&& other) noexcept;
    OutputTree(const OutputTree&) = delete;
    OutputTree& operator=(const OutputTree&) = delete;

    // A directory this run created as an entry: its mode and time are applied at the end.
    struct PendingDir {
        std::string relative; // without the trailing "/"
        uint32_t mode = 0;
        bool set_mtime = false;
        int64_t mtime = 0;
    };

    // A parent directory opened for a file, kept for the next files in the same place.
    struct CachedDir {
        std::string relative;
        int fd = -1;
    };

    std::string root;
    ModePolicy policy;
    int root_fd = -1;
    // The files this run committed, by device and inode: the only ones a hard link may name.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    struct FileIdentityHash {
        size_t operator()(const FileIdentity& id) const {
            return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15u ^ id.device);
        }
    };
    std::unordered_set<FileIdentity, FileIdentityHash> written;
    // The names entries of this run have their output at (file, link or directory put there,
    // or an existing one the user chose to keep), each as output_name_key gives it: a second
    // entry of one name is refused, so that no entry replaces what another of the run wrote.
    std::unordered_set<std::string> taken;
    // The parents of the latest files, most recent last (at most OUTPUT_CACHED_DIRS): a walk
    // through a sorted tree comes back to a parent after each of its subdirectories.
    std::vector<CachedDir> cached;
    std::vector<PendingDir> pending;
    uint64_t temp_counter = 0;
    long pid = 0;               // names the temporary files
    TempNames* temps = nullptr; // where the temporary names are kept for a signal handler
    bool open_on_use = false;   // root_fd is opened (the root made) by the first write below it
};

// Parent directories an OutputTree keeps open.
constexpr size_t OUTPUT_CACHED_DIRS = 16;

// The name `relative` as the tree reaches it: its components without the empty and "." ones,
// joined by "/" ("a/", "./a" and "a//" are all "a").
std::string output_name_key(const std::string& relative);
// Takes the name `relative` for an entry of this run whose output goes elsewhere (standard
// output): true, or false when an entry of this run already took it.
[[nodiscard]] bool output_name_claim(OutputTree& tree, const std::string& relative);

// Opens root (creating it and its parents with DEFAULT_DIR_MODE when create is set; a link
// named as the root itself is the user's choice and is followed): 0, or -1 with errno.
[[nodiscard]] int output_tree_open(OutputTree& tree, const char* root, const ModePolicy& policy,
                                   bool create);

// As output_tree_open with create, but nothing is made or opened before the first directory or
// file is written below root (a run that writes nothing creates nothing). That first call then
// fails with -1 and errno ENOTDIR when something on the way to root is no directory, or -2 with
// errno when root could not be created or opened.
void output_tree_open_on_use(OutputTree& tree, const char* root, const ModePolicy& policy);
// Whether the root is open (always after output_tree_open succeeded).
inline bool output_tree_is_open(const OutputTree& tree) {
    return tree.root_fd >= 0;
}

// From now on the temporary files of tree are kept in names (set up here) for a signal handler:
// the staged names not yet settled, and the file being written in turn. names must outlive
// the tree and its files; they are changed only on the tree's thread.
void output_tree_watch(OutputTree& tree, TempNames& names);

// Creates the directory `relative` below the root (a trailing "/" allowed) and every missing
// parent; when this call creates the last component, its mode (stored bits through the policy)
// and, when set_mtime, its mtime are applied by output_tree_finish. 0, or -1 with errno
// (ELOOP: a component is a symbolic link; ENOTDIR: a component is not a directory;
// ENAMETOOLONG: the joined path is beyond the system's path limit), or -2 with errno when the
// root of a tree opened on use could not be made, or OUTPUT_DUPLICATE (nothing done) when an
// entry of this run already took the name.
[[nodiscard]] int output_make_directory(OutputTree& tree, const std::string& relative,
                                        uint32_t stored_mode, bool set_mtime, int64_t mtime);

// Applies the modes and times of the directories created as entries, deepest first, and
// closes the cached descriptor. Failures are ignored (the contents are already written).
void output_tree_finish(OutputTree& tree);

// One file being written fresh below an output tree. Destroying it before a commit removes
// the temporary file: nothing of a failed file is left. Move-only.
struct OutputFile {
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether something (of any type, a link included) already exists at the final name.
    bool exists = false;
    // Set by output_file_prepare and output_file_begin.
    const ModePolicy* policy = nullptr;
    OutputTree* tree = nullptr; // notes the committed file
    int dir_fd = -1;            // the final directory, owned
    int fd = -1;                // the temporary file, owned
    std::string name;
    std::string temp;
    TempNames* temps = nullptr; // the watched names, while the temporary file is there
    // Where the next byte goes, how long the file is as written (shorter while it ends in
    // zeros left as a hole), and the file system's block size (0: not asked yet).
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t block = 0;
    // Set by output_file_start: what preparing it gave (0, -1 or -2, as output_file_prepare)
    // and the errno of the first step that failed since (0 while none has).
    bool started = false;
    int start_result = 0;
    int error = 0;
};

// Reaches the parent of the file `relative` (creating missing directories with
// DEFAULT_DIR_MODE, following no link) and notes whether its name exists. 0; -1 with errno
// when something is in the way (ELOOP: a link; ENOTDIR: another non-directory; ENAMETOOLONG:
// beyond the system's path limit; EISDIR: the path names no file); -2 with errno when a
// missing directory could not be created.
[[nodiscard]] int output_file_prepare(OutputTree& tree, const std::string& relative,
                                      OutputFile& file);
// Prepares and begins the file `relative` for content its caller writes through output_file_sink
// before the file is finished by output_write_file. Never fails: what went wrong is kept in file
// and reported by output_write_file (a file that could not be begun takes no content).
void output_file_start(OutputTree& tree, const std::string& relative, OutputFile& file);
// Appends n bytes to a started file; the first failing write is kept in it and the content after
// it dropped. A file never started takes nothing: the sink of content that goes nowhere.
void output_file_sink(OutputFile& file, const uint8_t* data, uint64_t n);
// Creates the temporary file beside the final name (owner-only until committed): 0 or -1.
[[nodiscard]] int output_file_begin(OutputTree& tree, OutputFile& file);
// Appends n bytes: 0, or -1 with errno. Every block of the file system's block size (at an
// offset that is a multiple of it) that holds only zeros is left as a hole, across calls too.
[[nodiscard]] int output_file_write(OutputFile& file, const void* data, uint64_t n);
// Appends a hole of n bytes (they read as zeros and take no space where the file system keeps
// sparse files): 0, or -1 with errno (EFBIG past the largest file).
[[nodiscard]] int output_file_skip(OutputFile& file, uint64_t n);
// Writes n bytes at offset `at` of what the file already holds (at + n no further than the next
// byte's place, as in a hole output_file_skip left): 0, or -1 with errno.
[[nodiscard]] int output_file_write_at(OutputFile& file, uint64_t at, const void* data, uint64_t n);
// Closes and removes the temporary file of a begun file, which can then be begun again.
void output_file_abort(OutputFile& file);
// Gives the file its mode (the stored bits through the policy) and, when set, its mtime, then
// renames it over the final name (replacing a file or link there, never following it): 0; -1
// with errno, and the temporary file is removed.
[[nodiscard]] int output_file_commit(OutputFile& file, const OutputAttributes& attributes);
// As output_file_commit, but the file is only ever put where nothing exists: when the final
// name is taken (by anything, a link included) the result is -1 with errno EEXIST, the
// temporary file is removed and what was there stays.
[[nodiscard]] int output_file_commit_new(OutputFile& file, const OutputAttributes& attributes);

struct StagedFile;

// How output_write_file writes one file in its turn.
struct OutputWrite {
    // The content, written unless the file was started (and filled) by its caller or a staged
    // file is put in place; the ranges [first, second) of it in holes (ascending, null: none)
    // are left as holes.
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    const std::vector<std::pair<uint64_t, uint64_t>>* holes = nullptr;
    // A file written ahead of its turn (see output_stage_write), put in place instead of data
    // when it holds one; should that fail, data is written.
    StagedFile* staged = nullptr;
    OutputAttributes attributes;
    // Asked when something exists at the final name: false leaves it as it is. Null replaces.
    std::function<bool()> replace;
    // The file is put only where nothing is, whatever replace says: else -1 with EEXIST. It
    // takes no name (a later entry of its name replaces it).
    bool only_new = false;
    // A link instead of a file (see output_link_commit): a symbolic link holding *link_target,
    // or a second name of the file it names (hard_link). Null: a file.
    const std::string* link_target = nullptr;
    bool hard_link = false;
    // Called when a step fails (after the staged file, if any, was removed): true when what
    // was in the way may be gone, and that step is tried once more. Null: no second try.
    std::function<bool()> retry;
};

// The outcomes of output_write_file.
enum : int {
    OUTPUT_WRITTEN = 0,     // the file is in place, complete, with its mode and time
    OUTPUT_KEPT = 1,        // something exists at the name, and replace said to leave it
    OUTPUT_FAILED = -1,     // a step failed (error holds its errno); nothing of the file is left
    OUTPUT_NO_PARENT = -2,  // as OUTPUT_FAILED, and the step was making a missing directory
    OUTPUT_NOT_LINKED = -3, // as OUTPUT_FAILED, and the step was making the link
    OUTPUT_DUPLICATE = 2,   // an entry of this run took the name before: nothing is done
};

// The line of every mode for OUTPUT_DUPLICATE (program name, printable stored path).
constexpr const char* OUTPUT_DUPLICATE_LINE = "%s: duplicate stored path %s\n";

// The one way a file reaches an output tree: its parent is reached (made where missing, no
// link followed), the question is asked where a name exists, the content goes into a temporary
// file beside it, which gets its mode and time and is renamed over the name. A name that an
// entry of this run took before (written or kept there) is never touched again: OUTPUT_DUPLICATE.
// A file written only_new takes no name: a later entry of that name replaces it.
// file is the caller's (started by output_file_start, or empty); it is done with afterwards.
// Returns one of the outcomes above, with error the errno of a failure.
[[nodiscard]] int output_write_file(OutputTree& tree, const std::string& relative, OutputFile& file,
                                    const OutputWrite& how, int& error);

// Puts a link at the final name of file (prepared, not begun) instead of a file, replacing a
// file or link there, never following it: a symbolic link holding target (not hard), given
// mtime when set_mtime; or (hard) a second name of the file `target`, a path below the root
// that this tree committed in this run, reached without following a link. 0; -1 with errno
// (EINVAL: an empty target, one holding a NUL, or a hard link's target with a ".." component;
// ENOENT: the target is no file this run wrote; ELOOP: a link on the target's way).
[[nodiscard]] int output_link_commit(OutputTree& tree, OutputFile& file, bool hard,
                                     const std::string& target, bool set_mtime, int64_t mtime);

// A file written ahead of its turn, on any thread: complete under a temporary name in the
// directory stage_fd (owner-only until its mode is given, as a begun file), then put in place
// in turn by output_file_adopt. Destroying it unadopted removes it. Move-only.
struct StagedFile {
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int dir_fd = -1;  // the directory it was written in, not owned
    std::string temp; // empty when nothing is staged
};

// The next temporary name for a file staged for tree in its root directory, and its index (on
// the tree's thread only). A watched tree's signal handler removes it from now on.
std::string output_stage_name(OutputTree& tree, uint64_t& index);
// Every staged name with an index below end has been renamed or removed (or will never be
// created): the signal handler of a watched tree no longer looks for them.
void output_stage_settled(OutputTree& tree, uint64_t end);
// As output_stage_settled, for every staged name handed out so far.
void output_stage_settled_all(OutputTree& tree);
// Writes n bytes as the file temp in the directory stage_fd, with the mode and time a commit
// gives (the stored bits through policy; mtime when set_mtime), and closes it. 0; -1 with errno,
// and nothing is left. Safe from any thread while stage_fd stays open; with temps (the tree's
// watched names, or null) the file is created only while no fatal signal is being handled
// (else EINTR), and the thread must hold those signals blocked.
[[nodiscard]] int output_stage_write(int stage_fd, const std::string& temp, TempNames* temps,
                                     const ModePolicy& policy, const void* data, uint64_t n,
                                     const OutputAttributes& attributes, StagedFile& staged);
// Renames the staged file over the final name of file (prepared, not begun), replacing a file
// or link there, never following it: 0 (staged is then empty), or -1 with errno (staged keeps
// the file, for its owner to remove).
[[nodiscard]] int output_file_adopt(OutputFile& file, StagedFile& staged);
// Removes the staged file now, if there is one.
void output_stage_discard(StagedFile& staged);

// The largest file this process may write (RLIMIT_FSIZE), UINT64_MAX when unlimited.
uint64_t output_file_size_limit();

} // namespace varnu
