// POSIX implementation of the output-tree writer: openat/mkdirat with O_NOFOLLOW for every
// component below the root, a temporary file created with O_EXCL beside the final name, fchmod
// and futimens on the open descriptor, renameat into place. A name is only ever reached through
// a directory descriptor that was itself opened without following a link.
#include "platform/output_tree.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace varnu {

namespace {

constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Resetting fd to -1 makes a second call do nothing, which the destructors and error paths rely
// on.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes fd keeping errno as it was.
void close_keep_errno(int& fd) {
    int saved = errno;
    close_fd(fd);
    errno = saved;
}

// Opens the component `name` of the directory dir_fd as a directory, never following a link.
// Creates it with create_mode first when it is missing and create is set (created tells).
// The descriptor; -1 with errno (ELOOP for a link, ENOTDIR for another non-directory); -2
// with errno when the creation failed.
int open_component(int dir_fd, const std::string& name, bool create, uint32_t create_mode,
                   bool& created) {
    created = false;
    int fd = ::openat(dir_fd, name.c_str(), DIR_OPEN_FLAGS);
    // EEXIST from mkdirat means that someone else made the name after the first openat. The second
    // openat then decides whether it is a usable directory, and created stays false.
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(create_mode)) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return -2;
        }
        fd = ::openat(dir_fd, name.c_str(), DIR_OPEN_FLAGS);
    }
    // The open can fail with ENOTDIR for a link as well as for a plain file, so the object itself
    // is examined to tell the two apart. If that fails too, errno is the one from fstatat.
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        }
    }
    return fd;
}

// Splits relative at "/" (empty components dropped).
std::vector<std::string> split_components(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes size() so that the last component is handled like the others. "a//b/"
    // gives "a" and "b": the empty pieces at positions 2 and 5 have slash equal to start and are
    // skipped.
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > start) parts.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Opens the directory `relative` below root_fd, creating missing components (the last with
// last_mode, the others with DEFAULT_DIR_MODE) when create is set. created_last tells whether
// the last component was created here. The descriptor, or -1 / -2 with errno as
// open_component.
int open_below(int root_fd, const std::string& relative, bool create, uint32_t last_mode,
               bool& created_last) {
    created_last = false;
    // Works on a duplicate, so the loop can close each descriptor as it descends without closing
    // the caller's root_fd. An empty relative runs no step and returns the duplicate of the root
    // itself.
    int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::vector<std::string> parts = split_components(relative);
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        bool created = false;
        int next =
            open_component(fd, parts[i], create, last ? last_mode : DEFAULT_DIR_MODE, created);
        // The parent is closed before next is checked, so errno from a failed open_component has
        // to survive the close.
        close_keep_errno(fd);
        if (next < 0) return next;
        fd = next;
        if (last) created_last = created;
    }
    return fd;
}

// The joined path must stay nameable by the user afterwards.
bool too_long(const OutputTree& tree, const std::string& relative) {
    // PATH_MAX counts the terminating null, hence >=. With PATH_MAX 4096 and root "out", a
    // relative path of 4092 characters gives 3 + 1 + 4092 = 4096 and is refused, while 4091
    // passes.
    return tree.root.size() + 1 + relative.size() >= PATH_MAX;
}

size_t depth_of(const std::string& relative) {
    return static_cast<size_t>(std::count(relative.begin(), relative.end(), '/'));
}

// Sets the modification time of the open file fd, or (fd -1) of the link `name` in dir_fd
// itself; the access time becomes now.
void set_times(int fd, int64_t mtime, int dir_fd = -1, const std::string& name = {}) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    if (fd >= 0)
        (void)::futimens(fd, times);
    else
        (void)::utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

ModePolicy mode_policy_of_process(bool same_permissions) {
    ModePolicy policy;
    policy.same_permissions = same_permissions;
    // The mask can only be read by setting it, so it is put back at once. Call this before other
    // threads create files, since the whole process has mask 0 between the two calls.
    mode_t mask = ::umask(0);
    ::umask(mask);
    policy.umask = static_cast<uint32_t>(mask) & 0777u;
    policy.apply_umask = ::geteuid() != 0;
    return policy;
}

// Keeps the twelve permission bits and then removes what the policy forbids. With same_permissions
// set and a umask of 022 applied, 0100664 becomes 0664 and then 0644.
uint32_t mode_apply_policy(const ModePolicy& policy, uint32_t stored) {
    uint32_t mode = stored & 07777u;
    if (!policy.same_permissions) mode &= ~SET_ID_BITS;
    if (policy.apply_umask) mode &= ~policy.umask;
    return mode;
}

int dir_create_all(const char* path, uint32_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string copy = path;
    if (copy.empty()) return 0;
    while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
    // Each prefix that ends before a slash or at the end is checked in turn: "a/b/c" gives "a",
    // "a/b" and "a/b/c". Starting at 1 keeps the leading slash of an absolute path from giving an
    // empty prefix. Links are followed here, unlike below the root.
    for (size_t i = 1; i <= copy.size(); ++i) {
        if (i < copy.size() && copy[i] != '/') continue;
        std::string prefix = copy.substr(0, i);
        FileStat st;
        if (path_stat(prefix.c_str(), st) == 0) {
            if (!st.is_dir) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the directory between the check
        // and this call.
        if (dir_create(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

namespace {

void close_cached(std::vector<OutputTree::CachedDir>& cached) {
    for (OutputTree::CachedDir& dir : cached) close_fd(dir.fd);
    cached.clear();
}

} // namespace

OutputTree::~OutputTree() {
    // The record is cleared before root_fd is closed, or the handler could use a descriptor number
    // that is closed or already reused.
    if (temps) temps->dir_fd.store(-1);
    close_cached(cached);
    close_fd(root_fd);
}

OutputTree::OutputTree(OutputTree&& other) noexcept
    : root(std::move(other.root)), policy(other.policy), root_fd(std::exchange(other.root_fd, -1)),
      written(std::move(other.written)), taken(std::move(other.taken)),
      cached(std::exchange(other.cached, {})), pending(std::move(other.pending)),
      temp_counter(other.temp_counter), pid(other.pid), temps(std::exchange(other.temps, nullptr)) {
}

OutputTree& OutputTree::operator=(OutputTree&& other) noexcept {
    if (this != &other) {
        if (temps) temps->dir_fd.store(-1);
        close_cached(cached);
        close_fd(root_fd);
        root = std::move(other.root);
        policy = other.policy;
        root_fd = std::exchange(other.root_fd, -1);
        written = std::move(other.written);
        taken = std::move(other.taken);
        cached = std::exchange(other.cached, {});
        pending = std::move(other.pending);
        temp_counter = other.temp_counter;
        pid = other.pid;
        temps = std::exchange(other.temps, nullptr);
    }
    return *this;
}

std::string output_name_key(const std::string& relative) {
    std::string key;
    for (const std::string& part : split_components(relative)) {
        if (part == ".") continue;
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

bool output_name_claim(OutputTree& tree, const std::string& relative) {
    return tree.taken.insert(output_name_key(relative)).second;
}

int output_tree_open(OutputTree& tree, const char* root, const ModePolicy& policy, bool create) {
    // Assigning a fresh tree closes whatever the old one held and drops its pending directories.
    tree = OutputTree();
    tree.root = root && root[0] ? root : ".";
    tree.policy = policy;
    tree.pid = static_cast<long>(::getpid());
    if (create && dir_create_all(tree.root.c_str(), DEFAULT_DIR_MODE) != 0) return -1;
    // O_NOFOLLOW is left out on purpose of the contrast with DIR_OPEN_FLAGS: the root may itself
    // be a link, and only components below it are held to the stricter rule.
    tree.root_fd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return tree.root_fd < 0 ? -1 : 0;
}

void output_tree_open_on_use(OutputTree& tree, const char* root, const ModePolicy& policy) {
    tree = OutputTree();
    tree.root = root && root[0] ? root : ".";
    tree.policy = policy;
    tree.pid = static_cast<long>(::getpid());
    tree.open_on_use = true;
}

namespace {

// Opens the root of a tree opened on use, the first time something is written below it: 0; -1
// with ENOTDIR when something on the way is no directory; -2 with errno when it could not be
// made or opened.
int tree_reach_root(OutputTree& tree) {
    if (tree.root_fd >= 0) return 0;
    if (!tree.open_on_use) {
        errno = EBADF;
        return -1;
    }
    if (dir_create_all(tree.root.c_str(), DEFAULT_DIR_MODE) != 0) return errno == ENOTDIR ? -1 : -2;
    tree.root_fd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tree.root_fd < 0) return errno == ENOTDIR ? -1 : -2;
    tree.open_on_use = false;
    if (tree.temps) tree.temps->dir_fd.store(tree.root_fd);
    return 0;
}

} // namespace

namespace {

std::string temp_prefix(OutputTree& tree) {
    // 0 marks a tree whose process number has not been taken yet. It is kept afterwards, so the
    // prefix given to output_tree_watch matches later names.
    if (tree.pid == 0) tree.pid = static_cast<long>(::getpid());
    return ".varnu-out-" + std::to_string(tree.pid) + "-";
}

// The next temporary name of tree (its index is the counter before the call).
std::string next_temp_name(OutputTree& tree) {
    return temp_prefix(tree) + std::to_string(tree.temp_counter++);
}

// The temporary file of file is gone (or was never made): the handler stops looking for it.
void forget_temp(OutputFile& file) {
    if (file.temps) file.temps->current_dir_fd.store(-1);
    file.temps = nullptr;
}

// As forget_temp, keeping errno as it was.
void forget_temp_keep_errno(OutputFile& file) {
    const int saved = errno;
    forget_temp(file);
    errno = saved;
}

// The next temporary name of tree for file, watched before the file exists (when the tree is
// watched), so that a signal cannot fall between the two.
std::string watched_temp_name(OutputTree& tree, OutputFile& file) {
    if (tree.temps) {
        file.temps = tree.temps;
        file.temps->current_index.store(tree.temp_counter);
        file.temps->current_dir_fd.store(file.dir_fd);
    }
    return next_temp_name(tree);
}

} // namespace

// Call this after output_tree_open, as it publishes root_fd. dir_fd is set to -1 first and to the
// real descriptor last, so a handler never sees a live directory beside a half-filled prefix or
// range. Equal low and high mean that no staged name is outstanding.
void output_tree_watch(OutputTree& tree, TempNames& names) {
    const std::string prefix = temp_prefix(tree);
    names.dir_fd.store(-1);
    names.current_dir_fd.store(-1);
    const size_t n = std::min(prefix.size(), sizeof names.prefix - 1);
    std::copy_n(prefix.begin(), n, names.prefix);
    names.prefix[n] = '\0';
    names.low.store(tree.temp_counter);
    names.high.store(tree.temp_counter);
    tree.temps = &names;
    names.dir_fd.store(tree.root_fd);
}

int output_make_directory(OutputTree& tree, const std::string& relative, uint32_t stored_mode,
                          bool set_mtime, int64_t mtime) {
    std::string key = output_name_key(relative);
    if (tree.taken.count(key) != 0) return OUTPUT_DUPLICATE;
    if (const int reached = tree_reach_root(tree); reached != 0) return reached;
    if (too_long(tree, relative)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    uint32_t mode = mode_apply_policy(tree.policy, stored_mode);
    bool created = false;
    int fd = open_below(tree.root_fd, relative, true, mode | OWNER_ALL, created);
    if (fd < 0) return -1;
    close_fd(fd);
    tree.taken.insert(std::move(key));
    if (created) {
        std::string trimmed = relative;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        tree.pending.push_back({trimmed, mode, set_mtime, mtime});
    }
    return 0;
}

void output_tree_finish(OutputTree& tree) {
    close_cached(tree.cached);
    // Deepest first, so that a parent's restricted mode never blocks a child's change and a
    // parent's time is set after everything below it.
    std::stable_sort(tree.pending.begin(), tree.pending.end(),
                     [](const OutputTree::PendingDir& a, const OutputTree::PendingDir& b) {
                         // The depth is the number of slashes: "a/b/c" has 2 and comes before "a"
                         // with 0. This is why output_make_directory trims trailing slashes.
                         return depth_of(a.relative) > depth_of(b.relative);
                     });
    for (const OutputTree::PendingDir& dir : tree.pending) {
        bool created = false;
        int fd = open_below(tree.root_fd, dir.relative, false, 0, created);
        // A directory that has gone or been replaced since is skipped, and the rest are still
        // finished.
        if (fd < 0) continue;
        (void)::fchmod(fd, static_cast<mode_t>(dir.mode));
        if (dir.set_mtime) set_times(fd, dir.mtime);
        close_fd(fd);
    }
    tree.pending.clear();
}

// An open fd means an uncommitted temporary file, which is removed; commit and abort set fd to -1
// first. dir_fd is closed last, because both the unlink and the watching record use it.
OutputFile::~OutputFile() {
    if (fd >= 0) {
        close_fd(fd);
        (void)::unlinkat(dir_fd, temp.c_str(), 0);
    }
    forget_temp(*this);
    close_fd(dir_fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : exists(other.exists), policy(other.policy), tree(other.tree),
      dir_fd(std::exchange(other.dir_fd, -1)), fd(std::exchange(other.fd, -1)),
      name(std::move(other.name)), temp(std::move(other.temp)),
      temps(std::exchange(other.temps, nullptr)), offset(other.offset), length(other.length),
      block(other.block), started(other.started), start_result(other.start_result),
      error(other.error) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // Releases what this file holds (as the destructor does) but keeps the members alive:
        // running the destructor here would end the strings that are assigned below.
        if (fd >= 0) {
            close_fd(fd);
            (void)::unlinkat(dir_fd, temp.c_str(), 0);
        }
        forget_temp(*this);
        close_fd(dir_fd);
        exists = other.exists;
        policy = other.policy;
        tree = other.tree;
        dir_fd = std::exchange(other.dir_fd, -1);
        fd = std::exchange(other.fd, -1);
        name = std::move(other.name);
        temp = std::move(other.temp);
        temps = std::exchange(other.temps, nullptr);
        offset = other.offset;
        length = other.length;
        block = other.block;
        started = other.started;
        start_result = other.start_result;
        error = other.error;
    }
    return *this;
}

int output_file_prepare(OutputTree& tree, const std::string& relative, OutputFile& file) {
    // A file is prepared before it is begun or started (again after a failed preparing).
    assert(file.fd < 0 && !file.started);
    file = OutputFile();
    if (const int reached = tree_reach_root(tree); reached != 0) return reached;
    if (too_long(tree, relative)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t slash = relative.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    file.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (file.name.empty() || file.name == "." || file.name == "..") {
        errno = EISDIR;
        return -1;
    }
    auto hit =
        std::find_if(tree.cached.begin(), tree.cached.end(),
                     [&parent](const OutputTree::CachedDir& d) { return d.relative == parent; });
    if (hit == tree.cached.end()) {
        bool created = false;
        int fd = open_below(tree.root_fd, parent, true, DEFAULT_DIR_MODE, created);
        if (fd < 0) return fd;
        if (tree.cached.size() >= OUTPUT_CACHED_DIRS) {
            close_fd(tree.cached.front().fd);
            tree.cached.erase(tree.cached.begin());
        }
        tree.cached.push_back({parent, fd});
        hit = tree.cached.end() - 1;
    } else if (hit + 1 != tree.cached.end()) {
        std::rotate(hit, hit + 1, tree.cached.end()); // the most recent goes last
        hit = tree.cached.end() - 1;
    }
    file.dir_fd = ::fcntl(hit->fd, F_DUPFD_CLOEXEC, 0);
    if (file.dir_fd < 0) return -1;
    file.policy = &tree.policy;
    file.tree = &tree;
    struct stat st;
    file.exists = ::fstatat(file.dir_fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return 0;
}

int output_file_begin(OutputTree& tree, OutputFile& file) {
    assert(file.fd < 0 && "a file is begun once, again only after an abort");
    if (file.dir_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return create_unique([&] { return watched_temp_name(tree, file); },
                         [&file](const std::string& name) {
                             file.temp = name;
                             file.offset = 0;
                             file.length = 0;
                             file.block = 0;
                             file.fd = ::openat(
                                 file.dir_fd, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                             if (file.fd >= 0) return 0;
                             forget_temp_keep_errno(file);
                             return -1;
                         });
}

namespace {

// Writes n bytes at offset: 0, or -1 with errno.
int write_all_at(int fd, const uint8_t* p, uint64_t n, uint64_t offset) {
    while (n > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
        ssize_t put = ::pwrite(fd, p, want, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) {
            errno = EIO;
            return -1;
        }
        p += put;
        n -= static_cast<uint64_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return 0;
}

bool all_zero(const uint8_t* p, uint64_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(n - 1)) == 0);
}

// Gives a file whose last bytes were zeros left unwritten its full size: 0, or -1 with errno.
int settle_holes(OutputFile& file) {
    if (file.length >= file.offset) return 0;
    if (::ftruncate(file.fd, static_cast<off_t>(file.offset)) != 0) return -1;
    file.length = file.offset;
    return 0;
}

} // namespace

int output_file_write(OutputFile& file, const void* data, uint64_t n) {
    assert(file.fd >= 0 && "content goes into a begun file");
    assert(data != nullptr || n == 0);
    if (file.block == 0) {
        struct stat st;
        file.block = ::fstat(file.fd, &st) == 0 && st.st_blksize > 0
                         ? static_cast<uint64_t>(st.st_blksize)
                         : UINT64_MAX; // no holes
    }
    // The bytes are cut where blocks begin; the pieces holding only zeros are never written, so
    // a block that no call gives anything else stays a hole (the file is new: what was never
    // written reads as zeros). The other pieces are written in runs.
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* run = p;
    uint64_t run_at = file.offset;
    auto flush = [&]() {
        const uint64_t len = static_cast<uint64_t>(p - run);
        if (len == 0) return 0;
        if (write_all_at(file.fd, run, len, run_at) != 0) return -1;
        file.length = std::max(file.length, run_at + len);
        return 0;
    };
    while (n > 0) {
        const uint64_t piece = std::min(n, file.block - file.offset % file.block);
        if (all_zero(p, piece)) {
            if (flush() != 0) return -1;
            run = p + piece;
            run_at = file.offset + piece;
        }
        p += piece;
        n -= piece;
        file.offset += piece;
    }
    return flush();
}

int output_file_skip(OutputFile& file, uint64_t n) {
    assert(file.fd >= 0 && "content goes into a begun file");
    const uint64_t at = file.offset;
    if (n > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - at) {
        errno = EFBIG;
        return -1;
    }
    // The length is set at once, so that a hole at the end counts too.
    if (::ftruncate(file.fd, static_cast<off_t>(at + n)) != 0) return -1;
    file.offset = at + n;
    file.length = file.offset;
    return 0;
}

int output_file_write_at(OutputFile& file, uint64_t at, const void* data, uint64_t n) {
    assert(at <= file.offset && n <= file.offset - at);
    if (write_all_at(file.fd, static_cast<const uint8_t*>(data), n, at) != 0) return -1;
    file.length = std::max(file.length, at + n);
    return 0;
}

// Does nothing once the file is committed or aborted. dir_fd stays open, so output_file_begin can
// be called again.
void output_file_abort(OutputFile& file) {
    if (file.fd < 0) return;
    close_fd(file.fd);
    (void)::unlinkat(file.dir_fd, file.temp.c_str(), 0);
    forget_temp(file);
}

namespace {

// Puts the temporary file at the final name without replacing anything there: renameat2 with
// RENAME_NOREPLACE, or a hard link and an unlink where the file system has no such rename.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these errors mean that the flag or call is not supported. Others, such as EEXIST for a
    // taken name, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
    // linkat also fails with EEXIST when the name is taken, so the fallback keeps the same
    // promise.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return -1;
    (void)::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

// Notes the file (by its status) as one this run wrote.
void note_written(OutputFile& file, const struct stat& st) {
    if (file.tree)
        file.tree->written.insert(
            {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

int commit_file(OutputFile& file, const OutputAttributes& attributes, bool replace) {
    assert(file.fd >= 0 && file.policy != nullptr && "a begun file is committed once");
    if (file.fd < 0) {
        errno = EBADF;
        return -1;
    }
    const uint32_t mode = mode_apply_policy(*file.policy, attributes.stored_bits);
    if (settle_holes(file) != 0 || ::fchmod(file.fd, static_cast<mode_t>(mode)) != 0)
        return -1; // the destructor cleans up
    if (attributes.set_mtime) set_times(file.fd, attributes.mtime);
    if (attributes.sync && ::fsync(file.fd) != 0) return -1;
    struct stat st;
    const bool known = ::fstat(file.fd, &st) == 0;
    int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0 ||
        (replace ? ::renameat(file.dir_fd, file.temp.c_str(), file.dir_fd, file.name.c_str())
                 : rename_no_replace(file.dir_fd, file.temp, file.name)) != 0) {
        int saved = errno;
        (void)::unlinkat(file.dir_fd, file.temp.c_str(), 0);
        forget_temp(file);
        errno = saved;
        return -1;
    }
    forget_temp(file);
    if (attributes.sync) (void)::fsync(file.dir_fd);
    if (known) note_written(file, st);
    return 0;
}

} // namespace

int output_file_commit(OutputFile& file, const OutputAttributes& attributes) {
    return commit_file(file, attributes, true);
}

int output_file_commit_new(OutputFile& file, const OutputAttributes& attributes) {
    return commit_file(file, attributes, false);
}

void output_file_start(OutputTree& tree, const std::string& relative, OutputFile& file) {
    assert(!file.started && file.fd < 0 && "a file is started once");
    const int prepared = output_file_prepare(tree, relative, file);
    file.started = true;
    file.start_result = prepared;
    if (prepared != 0 || output_file_begin(tree, file) != 0) file.error = errno != 0 ? errno : EIO;
}

void output_file_sink(OutputFile& file, const uint8_t* data, uint64_t n) {
    if (file.fd >= 0 && file.error == 0 && output_file_write(file, data, n) != 0)
        file.error = errno != 0 ? errno : EIO;
}

namespace {

// Writes content into the begun file, each hole range inside it left as a hole: 0 or -1.
int write_content(OutputFile& file, const OutputWrite& how) {
    uint64_t at = 0;
    if (how.holes) {
        for (const auto& [begin, end_of_hole] : *how.holes) {
            if (begin >= how.length) break;
            assert(begin >= at && end_of_hole > begin);
            const uint64_t end = std::min(end_of_hole, how.length);
            if (output_file_write(file, how.data + at, begin - at) != 0 ||
                output_file_skip(file, end - begin) != 0)
                return -1;
            at = end;
        }
    }
    return at < how.length ? output_file_write(file, how.data + at, how.length - at) : 0;
}

// Begins, fills and commits a prepared file: 0, or -1 with errno (nothing of it is left).
int fill_and_commit(OutputTree& tree, OutputFile& file, const OutputWrite& how) {
    if (output_file_begin(tree, file) != 0 || write_content(file, how) != 0 ||
        (how.only_new ? output_file_commit_new(file, how.attributes)
                      : output_file_commit(file, how.attributes)) != 0) {
        const int saved = errno != 0 ? errno : EIO;
        output_file_abort(file);
        errno = saved;
        return -1;
    }
    return 0;
}

int error_of_errno() {
    return errno != 0 ? errno : EIO;
}

// output_write_file for a name no entry of this run took yet.
int write_file_in_turn(OutputTree& tree, const std::string& relative, OutputFile& file,
                       const OutputWrite& how, int& error) {
    assert(!(how.staged && (file.started || how.only_new)));
    error = 0;
    // A step failed: the staged file goes, and the caller says whether to try it again.
    auto try_again = [&how]() {
        const bool own = how.staged != nullptr && !how.staged->temp.empty();
        if (how.staged) output_stage_discard(*how.staged);
        const bool retry = how.retry && how.retry();
        return retry || own;
    };
    auto drop_staged = [&how]() {
        if (how.staged) output_stage_discard(*how.staged);
    };
    int prepared = 0;
    if (file.started) {
        prepared = file.start_result;
        if (prepared != 0) error = file.error;
    } else {
        prepared = output_file_prepare(tree, relative, file);
        if (prepared != 0) {
            error = error_of_errno();
            if (try_again()) {
                prepared = output_file_prepare(tree, relative, file);
                if (prepared != 0) error = error_of_errno();
            }
        }
    }
    if (prepared == 0) error = 0;
    if (prepared != 0) {
        assert(prepared == OUTPUT_FAILED || prepared == OUTPUT_NO_PARENT);
        drop_staged();
        return prepared;
    }
    if (file.exists && how.only_new) {
        error = EEXIST;
        return OUTPUT_FAILED;
    }
    if (file.exists && how.replace && !how.replace()) {
        drop_staged();
        return OUTPUT_KEPT;
    }
    if (how.link_target) {
        assert(!file.started && how.staged == nullptr);
        if (output_link_commit(tree, file, how.hard_link, *how.link_target,
                               how.attributes.set_mtime, how.attributes.mtime) == 0)
            return OUTPUT_WRITTEN;
        error = error_of_errno();
        return OUTPUT_NOT_LINKED;
    }
    if (file.started) {
        // The content went in through the sink: only the commit is left.
        if (file.error == 0 && (how.only_new ? output_file_commit_new(file, how.attributes)
                                             : output_file_commit(file, how.attributes)) != 0)
            file.error = error_of_errno();
        error = file.error;
        return error == 0 ? OUTPUT_WRITTEN : OUTPUT_FAILED;
    }
    if (how.staged && !how.staged->temp.empty()) {
        if (output_file_adopt(file, *how.staged) == 0) return OUTPUT_WRITTEN;
        (void)try_again();
    } else if (fill_and_commit(tree, file, how) == 0) {
        return OUTPUT_WRITTEN;
    } else {
        error = error_of_errno();
        if (!try_again()) return OUTPUT_FAILED;
    }
    if (fill_and_commit(tree, file, how) == 0) return OUTPUT_WRITTEN;
    error = error_of_errno();
    return OUTPUT_FAILED;
}

} // namespace

int output_write_file(OutputTree& tree, const std::string& relative, OutputFile& file,
                      const OutputWrite& how, int& error) {
    std::string key = output_name_key(relative);
    if (tree.taken.count(key) != 0) {
        error = 0;
        if (how.staged) output_stage_discard(*how.staged);
        output_file_abort(file);
        return OUTPUT_DUPLICATE;
    }
    const int outcome = write_file_in_turn(tree, relative, file, how, error);
    // A file put only where nothing was (a failed entry's partial file) takes no name: the
    // archive's own entry of that name, later in the run, replaces it.
    if ((outcome == OUTPUT_WRITTEN || outcome == OUTPUT_KEPT) && !how.only_new)
        tree.taken.insert(std::move(key));
    return outcome;
}

namespace {

// Makes the link as the temporary name `temp` in file's directory: 0, or -1 with errno.
int make_link(OutputTree& tree, OutputFile& file, bool hard, const std::string& target) {
    if (!hard) return ::symlinkat(target.c_str(), file.dir_fd, file.temp.c_str());
    size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    bool created = false;
    int parent_fd = open_below(tree.root_fd, parent, false, 0, created);
    if (parent_fd < 0) return -1;
    struct stat st;
    int rc = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 &&
        (!S_ISREG(st.st_mode) || tree.written.count({static_cast<uint64_t>(st.st_dev),
                                                     static_cast<uint64_t>(st.st_ino)}) == 0)) {
        errno = ENOENT;
        rc = -1;
    }
    // Without AT_SYMLINK_FOLLOW: should the name have become a link since, the new name is
    // that link itself, which leads nowhere the output did not already.
    if (rc == 0) rc = ::linkat(parent_fd, name.c_str(), file.dir_fd, file.temp.c_str(), 0);
    close_keep_errno(parent_fd);
    return rc;
}

} // namespace

int output_link_commit(OutputTree& tree, OutputFile& file, bool hard, const std::string& target,
                       bool set_mtime, int64_t mtime) {
    assert(file.fd < 0 && "a link takes the place of a file not begun");
    if (file.dir_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const std::vector<std::string> parts = split_components(target);
    if (target.empty() || target.find('\0') != std::string::npos ||
        (hard && (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()))) {
        errno = EINVAL;
        return -1;
    }
    int rc = create_unique([&] { return watched_temp_name(tree, file); },
                           [&](const std::string& name) {
                               file.temp = name;
                               if (make_link(tree, file, hard, target) == 0) return 0;
                               forget_temp_keep_errno(file);
                               return -1;
                           });
    if (rc != 0) return -1;
    if (!hard && set_mtime) set_times(-1, mtime, file.dir_fd, file.temp);
    rc = ::renameat(file.dir_fd, file.temp.c_str(), file.dir_fd, file.name.c_str());
    const int saved = errno;
    // A rename onto another name of the same file does nothing: the temporary name goes too.
    (void)::unlinkat(file.dir_fd, file.temp.c_str(), 0);
    forget_temp(file);
    errno = saved;
    return rc;
}

StagedFile::~StagedFile() {
    output_stage_discard(*this);
}

// A moved-from string need not be empty, and a non-empty temp is what marks ownership here, so it
// is exchanged with an empty one.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd(std::exchange(other.dir_fd, -1)), temp(std::exchange(other.temp, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        output_stage_discard(*this);
        dir_fd = std::exchange(other.dir_fd, -1);
        temp = std::exchange(other.temp, {});
    }
    return *this;
}

// Raises high past the new name before the caller can create the file, so the watched range covers
// it from the start.
std::string output_stage_name(OutputTree& tree, uint64_t& index) {
    index = tree.temp_counter;
    std::string name = next_temp_name(tree);
    if (tree.temps) tree.temps->high.store(tree.temp_counter);
    return name;
}

void output_stage_settled(OutputTree& tree, uint64_t end) {
    // low only moves forward and never passes high. With low 2 and high 6, an end of 4 gives 4, an
    // end of 9 gives 6, and an end of 1 changes nothing.
    if (tree.temps && end > tree.temps->low.load())
        tree.temps->low.store(std::min(end, tree.temps->high.load()));
}

void output_stage_settled_all(OutputTree& tree) {
    if (tree.temps) tree.temps->low.store(tree.temps->high.load());
}

int output_stage_write(int stage_fd, const std::string& temp, TempNames* temps,
                       const ModePolicy& policy, const void* data, uint64_t n,
                       const OutputAttributes& attributes, StagedFile& staged) {
    output_stage_discard(staged);
    OutputFile file;
    file.dir_fd = stage_fd; // borrowed: released below before the file is destroyed
    file.temp = temp;
    if (temps && !temp_creation_begin(*temps)) {
        file.dir_fd = -1;
        errno = EINTR;
        return -1;
    }
    file.fd = ::openat(stage_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
    if (temps) temp_creation_end(*temps);
    int rc = file.fd < 0 ? -1 : 0;
    if (rc == 0 && n > 0) rc = output_file_write(file, data, n);
    if (rc == 0) rc = settle_holes(file);
    if (rc == 0 && ::fchmod(file.fd, static_cast<mode_t>(
                                         mode_apply_policy(policy, attributes.stored_bits))) != 0)
        rc = -1;
    if (rc == 0) {
        if (attributes.set_mtime) set_times(file.fd, attributes.mtime);
        if (::close(std::exchange(file.fd, -1)) != 0) {
            rc = -1;
            int saved = errno;
            (void)::unlinkat(stage_fd, temp.c_str(), 0);
            errno = saved;
        }
    } else {
        int saved = errno;
        output_file_abort(file);
        errno = saved;
    }
    file.dir_fd = -1;
    if (rc != 0) return -1;
    staged.dir_fd = stage_fd;
    staged.temp = temp;
    return 0;
}

int output_file_adopt(OutputFile& file, StagedFile& staged) {
    assert(file.fd < 0 && "a staged file takes the place of a file not begun");
    if (file.dir_fd < 0 || staged.temp.empty()) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    const bool known = ::fstatat(staged.dir_fd, staged.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(staged.dir_fd, staged.temp.c_str(), file.dir_fd, file.name.c_str()) != 0)
        return -1;
    if (known) note_written(file, st);
    staged.temp.clear();
    staged.dir_fd = -1;
    return 0;
}

void output_stage_discard(StagedFile& staged) {
    if (!staged.temp.empty()) {
        // errno is kept because this runs on error paths and in the destructor, where the caller
        // still needs the first error.
        int saved = errno;
        (void)::unlinkat(staged.dir_fd, staged.temp.c_str(), 0);
        errno = saved;
    }
    staged.temp.clear();
    staged.dir_fd = -1;
}

// Reports the soft limit on file size, with UINT64_MAX both for no limit and for a failed query,
// so callers can compare sizes without a special case.
uint64_t output_file_size_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

} // namespace varnu
