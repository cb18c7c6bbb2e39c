// POSIX implementation of the file layer: stdio streams with fseeko/ftello, stat, realpath,
// getcwd with a growing buffer, opendir/readdir, mkdir, rename, mkstemp, fsync.
#include "platform/fs.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace varnu {

// Wraps POSIX and stdio calls behind small functions that mostly return 0 or -1 and leave the
// reason in errno, which is why several save it around a cleanup call. A File owns one stdio
// stream and closes it once; the file_ functions borrow the raw stream, and the path_ and dir_
// functions work on names. Streams come from real descriptors or, through file_open_reader, from a
// callback behind a cookie. Functions that act on the descriptor bypass the stdio buffer, so those
// that sync or truncate flush it first.
File::~File() {
    if (stream_) std::fclose(stream_);
}

File::File(File&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (stream_) std::fclose(stream_);
        stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
}

int File::close() {
    if (!stream_) return 0;
    // The member is cleared before fclose because the stream is gone even when fclose fails; the
    // destructor must not close it again. The result matters after writing, as the last buffered
    // bytes may only fail here, and the destructor drops that error.
    std::FILE* s = std::exchange(stream_, nullptr);
    return std::fclose(s) == 0 ? 0 : -1;
}

std::FILE* File::release() {
    return std::exchange(stream_, nullptr);
}

File file_open(const char* path, const char* mode) {
    const std::string m = mode;
    // Other modes, the creating ones among them, go straight to fopen without the regular-file
    // check.
    if (m != "rb" && m != "r+b") return File(std::fopen(path, mode));
    // Readers open without blocking (a FIFO would wait for a writer forever), then take only
    // a regular file: a directory, a FIFO, a device or a socket is refused before any read.
    const int access = m == "rb" ? O_RDONLY : O_RDWR;
    int fd = ::open(path, access | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return File();
    struct stat st;
    int failure = 0;
    // The check is made on the open descriptor, not on the path, so what was examined is what will
    // be read even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        failure = errno;
    } else if (S_ISDIR(st.st_mode)) {
        failure = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        // A code of this layer's own travels through errno here; error_text knows it, plain
        // strerror does not.
        failure = ERROR_NOT_REGULAR;
    } else {
        // O_NONBLOCK was wanted only for the open itself, so it is taken off again and the caller
        // gets an ordinary blocking descriptor.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) failure = errno;
    }
    std::FILE* stream = failure == 0 ? fdopen(fd, mode) : nullptr;
    if (stream == nullptr) {
        if (failure == 0) failure = errno;
        ::close(fd);
        // close may overwrite errno, so the first failure is put back for the caller.
        errno = failure;
        return File();
    }
    return File(stream);
}

int file_seek(std::FILE* stream, int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int64_t file_tell(std::FILE* stream) {
    return static_cast<int64_t>(ftello(stream));
}

namespace {

// Moves n bytes in pieces of at most 1 GiB (what one stdio call is given): step(at, want)
// moves want bytes from offset at and says how many it moved; a short piece ends it. The
// bytes moved.
template <typename Step> uint64_t in_pieces(uint64_t n, Step step) {
    // With n at 2.5 GiB the steps get 1 GiB, 1 GiB and 0.5 GiB. A step that moves less than it was
    // asked for ends the loop, so a result below n means end of file or an error.
    uint64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
        const size_t moved = step(done, want);
        done += moved;
        if (moved < want) break;
    }
    return done;
}

} // namespace

uint64_t file_read(std::FILE* stream, void* data, uint64_t n) {
    auto* p = static_cast<uint8_t*>(data);
    return in_pieces(n,
                     [&](uint64_t at, size_t want) { return std::fread(p + at, 1, want, stream); });
}

// Reads with pread, which leaves the file position alone and does not see bytes still waiting in
// the stream's write buffer. End of file and an error both give a short count; only failed tells
// them apart.
uint64_t file_read_at(std::FILE* stream, uint64_t offset, void* data, uint64_t n, bool* failed) {
    const int fd = fileno(stream);
    uint64_t done = 0;
    auto* p = static_cast<uint8_t*>(data);
    if (failed) *failed = false;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
        const ssize_t got = ::pread(fd, p + done, want, static_cast<off_t>(offset + done));
        // A signal before any byte arrived is no failure: the same piece is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && failed) *failed = true;
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

namespace {

// Where a reader stream stands and where its bytes come from.
struct ReaderCookie {
    std::function<bool(uint64_t offset, uint8_t* out, uint64_t n)> read;
    uint64_t size = 0;
    uint64_t pos = 0;
};

ssize_t reader_read(void* cookie, char* buffer, size_t n) {
    ReaderCookie& c = *static_cast<ReaderCookie*>(cookie);
    // Clips the request to what is left: with size 10 and pos 8, a request for 4096 takes 2 bytes.
    // At or past the end it takes 0, which stdio reads as end of file.
    const uint64_t take = c.pos < c.size ? std::min<uint64_t>(n, c.size - c.pos) : 0;
    if (take == 0) return 0;
    // On failure pos stays where it was, and the callback's false becomes EIO for the stream's
    // user.
    if (!c.read(c.pos, reinterpret_cast<uint8_t*>(buffer), take)) {
        errno = EIO;
        return -1;
    }
    c.pos += take;
    return static_cast<ssize_t>(take);
}

int reader_seek(void* cookie, off64_t* offset, int whence) {
    ReaderCookie& c = *static_cast<ReaderCookie*>(cookie);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(c.pos)
                                              : static_cast<int64_t>(c.size);
    const int64_t to = base + *offset;
    // Only positions before the start are refused. One past size is accepted, and reads from there
    // report end of file.
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    c.pos = static_cast<uint64_t>(to);
    *offset = to;
    return 0;
}

int reader_close(void* cookie) {
    // Takes the cookie back into a unique_ptr, so that it and the callback it holds are destroyed
    // on return.
    std::unique_ptr<ReaderCookie> owned(static_cast<ReaderCookie*>(cookie));
    return 0;
}

} // namespace

File file_open_reader(std::function<bool(uint64_t offset, uint8_t* out, uint64_t n)> read,
                      uint64_t size) {
    assert(read);
    auto cookie = std::make_unique<ReaderCookie>();
    cookie->read = std::move(read);
    cookie->size = size;
    // The null entry is the write function: these streams can only be read.
    const cookie_io_functions_t io{reader_read, nullptr, reader_seek, reader_close};
    // The unique_ptr keeps the cookie until the stream exists, so a failed fopencookie frees it on
    // return.
    std::FILE* stream = fopencookie(cookie.get(), "rb", io);
    if (stream == nullptr) return File();
    (void)cookie.release(); // closing the stream frees it
    return File(stream);
}

uint64_t file_write(std::FILE* stream, const void* data, uint64_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    return in_pieces(
        n, [&](uint64_t at, size_t want) { return std::fwrite(p + at, 1, want, stream); });
}

int file_sync(std::FILE* stream) {
    // fsync covers only what the kernel already has, so the stdio buffer must be flushed first.
    if (std::fflush(stream) != 0) return -1;
    return fsync(fileno(stream)) == 0 ? 0 : -1;
}

int file_truncate(std::FILE* stream, uint64_t size) {
    // Bytes still buffered would otherwise be written after the cut and could make the file longer
    // again.
    if (std::fflush(stream) != 0) return -1;
    return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int file_lock(std::FILE* stream, bool exclusive, bool wait) {
    const int fd = fileno(stream);
    for (;;) {
        if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0) return 0;
        if (errno == EINTR) continue;
        // 1 means that another holder has the lock and the caller chose not to wait; -1 is a real
        // error.
        return errno == EWOULDBLOCK && !wait ? 1 : -1;
    }
}

// Compares device and inode, so it turns false once path has been renamed away or replaced by
// another file, even one with equal content. A path that cannot be examined also gives false.
bool file_is_at(std::FILE* stream, const char* path) {
    struct stat open_st, path_st;
    return fstat(fileno(stream), &open_st) == 0 && stat(path, &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

static void fill_stat(const struct stat& st, FileStat& out) {
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = static_cast<uint64_t>(st.st_size);
    // Keeps the low 12 bits: the permissions with setuid, setgid and sticky, without the file
    // type.
    out.mode = static_cast<uint32_t>(st.st_mode) & 0xFFFu;
    out.mtime = static_cast<int64_t>(st.st_mtime);
    out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.is_symlink = S_ISLNK(st.st_mode);
    out.names = static_cast<uint64_t>(st.st_nlink);
}

int path_stat(const char* path, FileStat& out) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    fill_stat(st, out);
    return 0;
}

int path_lstat(const char* path, FileStat& out) {
    // lstat describes a link itself, whereas path_stat follows it and so never reports is_symlink.
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    fill_stat(st, out);
    return 0;
}

int path_read_link(const char* path, std::string& out) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(path, buffer.data(), buffer.size());
        if (n < 0) return -1;
        // readlink cuts silently, so a full buffer proves nothing: a target of exactly 256 bytes
        // is read again with 512.
        if (static_cast<size_t>(n) < buffer.size()) {
            out.assign(buffer.data(), static_cast<size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2); // it may have been cut: ask again with more room
    }
}

int file_stat(std::FILE* stream, FileStat& out) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) return -1;
    fill_stat(st, out);
    return 0;
}

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool path_is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int path_resolve(const char* path, std::string& out) {
    // Given a null buffer, realpath allocates the result, which is freed below. The path must
    // exist, unlike in path_follow_links.
    char* resolved = realpath(path, nullptr);
    if (!resolved) return -1;
    out = resolved;
    std::free(resolved);
    return 0;
}

// Follows only links in the last position, one per round, and ends at the first name that is not a
// link. That name need not exist, so the target of a dangling link can be found too.
int path_follow_links(const char* path, std::string& out) {
    constexpr int MAX_LINKS = 40; // as the kernel allows in one lookup
    out = path;
    for (int links = 0; path_is_symlink(out.c_str()); ++links) {
        if (links == MAX_LINKS) {
            errno = ELOOP;
            return -1;
        }
        std::vector<char> buffer(256);
        for (;;) {
            const ssize_t n = readlink(out.c_str(), buffer.data(), buffer.size());
            if (n < 0) return -1;
            if (static_cast<size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<size_t>(n));
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
        std::string next(buffer.begin(), buffer.end());
        if (next.empty()) {
            errno = ENOENT;
            return -1;
        }
        const size_t slash = out.rfind('/');
        // A relative target counts from the link's own directory: for a/b/link pointing to ../x
        // the next name is a/b/../x. Without a slash in out, the target is used as it is.
        if (next[0] != '/' && slash != std::string::npos) next = out.substr(0, slash + 1) + next;
        out = std::move(next);
    }
    return 0;
}

int current_directory(std::string& out) {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            out = buffer.data();
            return 0;
        }
        // ERANGE alone means that the buffer was too small; any other error would not go away with
        // more room.
        if (errno != ERANGE) return -1;
        buffer.resize(buffer.size() * 2);
    }
}

DirReader::~DirReader() {
    if (handle_) closedir(static_cast<DIR*>(handle_));
}

int DirReader::open(const char* path) {
    if (handle_) closedir(static_cast<DIR*>(handle_));
    handle_ = opendir(path);
    return handle_ ? 0 : -1;
}

int DirReader::next(std::string& name) {
    if (!handle_) return -1;
    // readdir returns null both at the end and on failure, and only errno tells which, so it is
    // cleared first. The names . and .. are passed on like the others.
    errno = 0;
    struct dirent* entry = readdir(static_cast<DIR*>(handle_));
    if (!entry) return errno == 0 ? 0 : -1;
    name = entry->d_name;
    return 1;
}

// Tests each leading part of relative, but not base itself. For base /d and relative a/b/c it
// looks at /d/a and /d/a/b, and at /d/a/b/c only when with_last is set. A part that does not exist
// counts as no link.
bool path_links_below(const std::string& base, const std::string& relative, bool with_last) {
    std::string probe = base + "/";
    size_t start = probe.size();
    probe += relative;
    for (size_t i = 1; i < relative.size(); ++i) {
        if (relative[i] != '/') continue;
        // Ends the string at this slash for one lookup, which saves building a new string for each
        // part; the slash is put back at once.
        probe[start + i] = '\0';
        bool link = path_is_symlink(probe.c_str());
        probe[start + i] = '/';
        if (link) {
            errno = ELOOP;
            return true;
        }
    }
    if (with_last && path_is_symlink(probe.c_str())) {
        errno = ELOOP;
        return true;
    }
    return false;
}

int dir_create(const char* path, uint32_t mode) {
    return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

// Flushes the directory itself, which is what makes a new or renamed entry in it survive a crash;
// syncing the file does not cover its name.
int dir_sync(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

int path_chmod(const char* path, uint32_t mode) {
    return chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int path_rename(const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : -1;
}

int path_unlink(const char* path) {
    return unlink(path) == 0 ? 0 : -1;
}

int file_create_exclusive(const char* path, uint32_t mode, File& out) {
    // O_EXCL makes the check and the creation one step: an existing name, even a dangling link,
    // fails with EEXIST. The process umask still applies to mode.
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    std::FILE* stream = fdopen(fd, "r+b");
    if (!stream) {
        int saved = errno;
        ::close(fd);
        // The file was created by this call, so it is removed again. The result -2 sets this case
        // apart from -1, where nothing was created.
        unlink(path);
        errno = saved;
        return -2;
    }
    out = File(stream);
    return 0;
}

int create_unique(const std::function<std::string()>& next,
                  const std::function<int(const std::string&)>& create) {
    for (int attempt = 0; attempt < UNIQUE_NAME_ATTEMPTS; ++attempt) {
        const int rc = create(next());
        // Only a taken name is worth another try. Success, other errors and the -2 of
        // file_create_exclusive are returned at once.
        if (rc != -1 || errno != EEXIST) return rc;
    }
    errno = EEXIST;
    return -1;
}

int file_create_unique(const std::string& prefix, size_t suffix_length, uint32_t mode, File& out,
                       std::string& name) {
    static constexpr char ALPHABET[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    // Two draws of the random device fill the high and low halves of the 64-bit seed.
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    auto next = [&] {
        std::string candidate = prefix;
        for (size_t i = 0; i < suffix_length; ++i) candidate += ALPHABET[random() % 62];
        return candidate;
    };
    return create_unique(next, [&](const std::string& candidate) {
        // name is set before each try, so after a failure it holds the last candidate, not a file
        // that was created.
        name = candidate;
        return file_create_exclusive(name.c_str(), mode, out);
    });
}

const char* error_text(int errnum) {
    if (errnum == ERROR_NOT_REGULAR) return "Not a regular file";
    return std::strerror(errnum);
}

bool file_is_seekable(std::FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_writes_in_place(std::FILE* stream) {
    if (!file_is_seekable(stream)) return false;
    // Append mode is ruled out because its writes go to the end of the file whatever the position
    // is.
    const int flags = fcntl(fileno(stream), F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && (flags & O_ACCMODE) != O_RDONLY &&
           file_tell(stream) >= 0;
}

int file_skip(std::FILE* stream, uint64_t n) {
    if (n == 0) return 0;
    if (file_is_seekable(stream)) {
        if (n > static_cast<uint64_t>(INT64_MAX)) return -1;
        // Seeking past the end succeeds, so a regular file that is too short shows up only at the
        // next read.
        return file_seek(stream, static_cast<int64_t>(n), SEEK_CUR);
    }
    uint8_t chunk[65536];
    // Pipes and the like are skipped by reading and dropping: 150000 bytes go as 65536, 65536 and
    // 18928. Here an early end gives -1.
    while (n > 0) {
        const uint64_t want = std::min<uint64_t>(n, sizeof chunk);
        if (file_read(stream, chunk, want) != want) return -1;
        n -= want;
    }
    return 0;
}

File file_standard(bool output) {
    // Works on a duplicate, so closing the returned File leaves the process's own standard
    // descriptor open.
    const int fd = dup(output ? STDOUT_FILENO : STDIN_FILENO);
    if (fd < 0) return File();
    std::FILE* stream = fdopen(fd, output ? "wb" : "rb");
    if (!stream) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return File(stream);
}

bool file_is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

} // namespace varnu
