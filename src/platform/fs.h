// The POSIX file layer: buffered binary streams owned by a move-only File, examination,
// path resolution, directory listing and creation, renames, temporary files and forcing
// data to disk. Results are 0 / -1 with errno left for error_text(); sizes are 64-bit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace varnu {

// Owns one FILE*; closes it when destroyed. Move-only.
class File {
  public:
    File() = default;
    explicit File(std::FILE* stream) : stream_(stream) {}
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // Closes now; 0, or -1 with errno when flushing or closing failed. Safe when empty.
    int close();
    // Gives up ownership without closing.
    std::FILE* release();

  private:
    std::FILE* stream_ = nullptr;
};

// An error number of this layer, beside the system's: the object is not a regular file.
constexpr int ERROR_NOT_REGULAR = 0x10000;

// Opens path with an fopen mode ("rb", "wb", "r+b"); an empty File with errno on failure.
// The reading modes never block in the open and take only a regular file: EISDIR for a
// directory, ERROR_NOT_REGULAR for a FIFO, a device or a socket.
File file_open(const char* path, const char* mode);
// A read-only stream of size bytes that come from read (n bytes at an offset; false when they
// cannot be had, which the stream reports as an error): something that is no file, read as
// one. Seeks work; the stream has no descriptor. Empty, with errno, when it cannot be made.
File file_open_reader(std::function<bool(uint64_t offset, uint8_t* out, uint64_t n)> read,
                      uint64_t size);
// Reads up to n bytes at offset of the open stream's file, leaving its position alone
// (pread): the count read (short at the end of the file or on an error; failed, when given, is
// set when an error ended it, with errno).
uint64_t file_read_at(std::FILE* stream, uint64_t offset, void* data, uint64_t n,
                      bool* failed = nullptr);
// 64-bit seek (whence as fseek) and tell; -1 on failure.
int file_seek(std::FILE* stream, int64_t offset, int whence);
int64_t file_tell(std::FILE* stream);
// Reads or writes exactly n bytes; returns the count actually moved.
uint64_t file_read(std::FILE* stream, void* data, uint64_t n);
uint64_t file_write(std::FILE* stream, const void* data, uint64_t n);
// Flushes the stream and forces the file's data to disk: 0 or -1.
int file_sync(std::FILE* stream);
// Cuts the open file to size bytes (flushes first): 0 or -1.
int file_truncate(std::FILE* stream, uint64_t size);

// Takes an advisory lock (flock) on the open file, exclusive or shared, released when it is
// closed. 0 when held; 1 when a holder of a lock that conflicts has it and wait is false; -1
// with errno (ENOLCK or EOPNOTSUPP where the file system has no such locks).
[[nodiscard]] int file_lock(std::FILE* stream, bool exclusive, bool wait);
// True when path (links followed) still names the file open as stream.
bool file_is_at(std::FILE* stream, const char* path);

// What examination reports of one object.
struct FileStat {
    bool is_dir = false;
    bool is_regular = false;
    uint64_t size = 0;
    uint32_t mode = 0;      // permission bits: st_mode & 0xFFF
    int64_t mtime = 0;      // seconds since 1970-01-01 UTC
    int64_t mtime_nsec = 0; // nanoseconds within that second (0 where the system keeps none)
    uint64_t device = 0;
    uint64_t inode = 0;
    bool is_symlink = false; // only path_lstat reports a link itself
    uint64_t names = 1;      // hard links to the object (st_nlink)
};

// stat() following links: 0 or -1.
int path_stat(const char* path, FileStat& out);
// lstat(): a symbolic link is reported as itself (is_symlink): 0 or -1.
int path_lstat(const char* path, FileStat& out);
// The target text of the symbolic link at path, whatever its length: 0 or -1.
int path_read_link(const char* path, std::string& out);
// fstat() of an open stream: 0 or -1.
int file_stat(std::FILE* stream, FileStat& out);
// True when something exists at path (links followed).
bool path_exists(const char* path);
// True when path itself is a symbolic link (lstat, the link is not followed).
bool path_is_symlink(const char* path);
// Full path resolution (links, ".", ".."), no length limit: 0 or -1.
int path_resolve(const char* path, std::string& out);
// The name a write to path reaches: path itself, or, where path is a symbolic link, the name
// at the end of its chain of links (each read relative to the link's own directory), which
// need not exist. 0, or -1 with errno (ELOOP past 40 links).
int path_follow_links(const char* path, std::string& out);
// The current working directory, no length limit: 0 or -1.
int current_directory(std::string& out);

// A directory listing, closed when destroyed.
class DirReader {
  public:
    DirReader() = default;
    ~DirReader();
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    // 0 or -1.
    int open(const char* path);
    // 1 with the next name (including "." and ".."), 0 at the end, -1 on error.
    int next(std::string& name);

  private:
    void* handle_ = nullptr;
};

// True when a component of base + "/" + relative past base (the last one too when
// with_last) is a symbolic link; errno is ELOOP then. Writers of archive content use it so
// that a link already present below their output directory cannot lead them out of it.
bool path_links_below(const std::string& base, const std::string& relative, bool with_last);

// mkdir(path, mode): 0, or -1 with errno (EEXIST when something is already there).
int dir_create(const char* path, uint32_t mode);
// Forces a directory's entries (a rename inside it) to disk: 0 or -1.
int dir_sync(const char* path);
int path_chmod(const char* path, uint32_t mode);
// Replaces `to` by `from` in one step: 0 or -1.
int path_rename(const char* from, const char* to);
int path_unlink(const char* path);

// Creates path exclusively (never opens an existing name) with the given permission bits and
// opens it for binary reading and writing: 0; -1 with errno when it cannot be created (EEXIST
// when the name is taken); -2 when it was created but no stream could be had (it is removed).
int file_create_exclusive(const char* path, uint32_t mode, File& out);
// The one way a temporary file gets a name no other file has: create is tried on names from
// next while it fails with -1 and errno EEXIST (up to UNIQUE_NAME_ATTEMPTS names). create's
// first other result (0: made), or -1 with errno EEXIST when every name was taken.
constexpr int UNIQUE_NAME_ATTEMPTS = 100;
int create_unique(const std::function<std::string()>& next,
                  const std::function<int(const std::string&)>& create);
// file_create_exclusive of prefix followed by suffix_length random letters and digits, through
// create_unique; name gets the last name tried. The same results as file_create_exclusive.
int file_create_unique(const std::string& prefix, size_t suffix_length, uint32_t mode, File& out,
                       std::string& name);

// True when the stream reads or writes a regular file (which it can seek in), false for a
// pipe, a terminal or a device.
bool file_is_seekable(std::FILE* stream);
// True when bytes written to the stream land where it stands: a regular file, open for
// writing without O_APPEND, whose position can be told (a writer may come back to fill in).
bool file_writes_in_place(std::FILE* stream);
// Moves n bytes forward: by seeking in a regular file, else by reading and dropping them.
// 0, or -1 when the stream ends first or fails.
int file_skip(std::FILE* stream, uint64_t n);
// A new stream on a duplicate of standard input (mode "rb") or output ("wb"), closed without
// closing the original: a File, empty with errno on failure.
File file_standard(bool output);
// True when the stream is a terminal.
bool file_is_terminal(std::FILE* stream);

// The system's message for an error number (and this layer's for ERROR_NOT_REGULAR).
const char* error_text(int errnum);

} // namespace varnu
