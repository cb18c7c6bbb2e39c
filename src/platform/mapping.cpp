// POSIX implementation of file mappings (mmap of the stream's descriptor, private and
// read-only, with sequential read-ahead advised) and of nameless files (memfd_create).
#include "platform/mapping.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace varnu {

// Two owning handles share one scheme: file_map fills a private read-only mapping,
// file_map_writable a shared one whose writes change the file. A null addr_ means nothing is
// owned, so moves and destruction unmap only when it is set, with the size that was given to mmap.
// Both functions empty their output first, then flush the stream, and set address and size only
// after mmap has succeeded, so a failure leaves an empty handle. anonymous_file supplies a stream
// that either can map.
FileMapping::~FileMapping() {
    if (addr_) munmap(addr_, size_);
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        if (addr_) munmap(addr_, size_);
        addr_ = std::exchange(other.addr_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

WritableMapping::~WritableMapping() {
    if (addr_) munmap(addr_, size_);
}

WritableMapping::WritableMapping(WritableMapping&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WritableMapping& WritableMapping::operator=(WritableMapping&& other) noexcept {
    if (this != &other) {
        if (addr_) munmap(addr_, size_);
        addr_ = std::exchange(other.addr_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

int anonymous_file(File& out, std::string& path) {
    out = File();
    int fd = memfd_create("varnu-healed", MFD_CLOEXEC);
    if (fd < 0) {
        std::FILE* temp = std::tmpfile();
        if (temp == nullptr) return -1;
        out = File(temp);
        path = "/proc/self/fd/" + std::to_string(fileno(temp));
        return 0;
    }
    std::FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr) {
        // close may change errno, so the fdopen error is kept across it. The descriptor still has
        // to be closed here, because fdopen takes it over only on success.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    out = File(stream);
    path = "/proc/self/fd/" + std::to_string(fd);
    return 0;
}

int file_map(std::FILE* stream, uint64_t size, FileMapping& out) {
    out = FileMapping();
    // Bytes still in the stdio buffer are not in the file yet, and the mapping would miss them.
    if (std::fflush(stream) != 0) return -1;
    // mmap rejects a length of zero, so this case ends with the empty mapping set above.
    if (size == 0) return 0;
    if (size > static_cast<uint64_t>(SIZE_MAX)) {
        errno = EFBIG;
        return -1;
    }
    void* addr =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fileno(stream), 0);
    if (addr == MAP_FAILED) return -1;
    (void)madvise(addr, static_cast<size_t>(size), MADV_SEQUENTIAL);
    out.addr_ = addr;
    out.size_ = size;
    return 0;
}

int file_map_writable(std::FILE* stream, uint64_t size, WritableMapping& out) {
    out = WritableMapping();
    if (std::fflush(stream) != 0) return -1;
    // The size must fit the signed off_t used below as well as size_t.
    if (size > static_cast<uint64_t>(SIZE_MAX) || size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    if (size == 0) return ftruncate(fileno(stream), 0);
    // The pages are claimed now, so that running out of memory or space is an error here and
    // not a signal when a byte is written.
    const int rc = posix_fallocate(fileno(stream), 0, static_cast<off_t>(size));
    // posix_fallocate returns its error number instead of setting errno, so it is copied for the
    // caller.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    void* addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fileno(stream), 0);
    if (addr == MAP_FAILED) return -1;
    out.addr_ = addr;
    out.size_ = size;
    return 0;
}

} // namespace varnu
