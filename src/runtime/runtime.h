// Process-wide services every module uses: the program name that prefixes each message,
// allocation that cannot fail, the growable ByteBuffer, little-endian access for the file
// formats, size rendering and the parent-directory rule. Single-threaded; nothing locks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace varnu {

// Exit statuses of the whole program.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_IO = 2;
constexpr int EXIT_CORRUPT = 3;

// The name every diagnostic starts with ("varnu" until set_program_name is called).
const char* program_name();
// Replaces the program name (the text is copied).
void set_program_name(const char* name);

// The one out-of-memory policy: an allocation that fails throws std::bad_alloc (as the standard
// containers do); searches that can give up catch it and return their failure result, anything
// else lets it travel up to the mode layer, which calls fail_out_of_memory.
// Prints "<name>: out of memory" to the error stream and exits with status 2 at once.
[[noreturn]] void fail_out_of_memory();
// Never return null: a size of 0 asks for 1 byte; failure throws std::bad_alloc. Blocks are
// released with std::free.
void* alloc_or_die(size_t size);
void* realloc_or_die(void* block, size_t size);

constexpr uint64_t BYTE_BUFFER_FIRST_CAPACITY = 4096;

// A growable byte array. Capacity starts at 4096 and doubles; owns `data` (move-only).
struct ByteBuffer {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;

    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
};

// A byte range [begin, end).
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Empties the buffer without freeing (use only on a buffer that owns nothing).
void byte_buffer_init(ByteBuffer& buffer);
// Frees the array; the buffer is empty afterwards.
void byte_buffer_free(ByteBuffer& buffer);
// Appends n bytes, growing only when capacity < length + n (4096 first, then doubling).
void byte_buffer_append(ByteBuffer& buffer, const void* bytes, uint64_t n);
// Replaces the content by n zero bytes in an array of exactly max(n, 1) bytes.
void byte_buffer_alloc(ByteBuffer& buffer, uint64_t n);
// Grows the array to hold at least n bytes (the content stays; nothing is zeroed), so that a
// writer may fill data + length .. data + capacity and then set length.
void byte_buffer_reserve(ByteBuffer& buffer, uint64_t n);

// Little-endian stores and loads; byte-wise, no alignment needed, no range checks.
void put_le16(uint8_t* p, uint16_t v);
void put_le32(uint8_t* p, uint32_t v);
void put_le64(uint8_t* p, uint64_t v);
uint16_t get_le16(const uint8_t* p);
uint32_t get_le32(const uint8_t* p);
uint64_t get_le64(const uint8_t* p);

// Renders a byte count for people ("1023 B", "1.5 KiB", ... "1024.0 TiB"), cut to buffer_size.
char* format_size(uint64_t bytes, char* buffer, size_t buffer_size);
// The directory part of a "/"-separated path: "." without a slash, "/" for "/x".
std::string parent_directory(const std::string& path);
// A path as it is printed: each control byte (below 0x20, and 0x7F) becomes "\n", "\t" or
// "\xHH" (two lower-case hex digits); every other byte, a backslash too, stays as it is. So one
// path never prints as more than one line, nor moves the terminal's cursor.
std::string printable(const std::string& path);
// printf-style formatting into a string: the messages libraries hand to the mode layer to print.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints a diagnostic (printf format, whole lines) on the error stream. Standard output is
// flushed first, so that a log taking both streams keeps the lines in the order they were
// printed, and the text goes out in one write, so that no other line cuts into it. Every line
// for the error stream goes through here.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_error_v(const char* format, std::va_list args);
// Prints text (printf format) on out: through print_error_v when out is the error stream, as it
// is on any other stream.
void print_to(std::FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_to_v(std::FILE* out, const char* format, std::va_list args);

// A progress line owned by the mode layer, as the layers below see it: a counter of the bytes
// done and a pause that erases the line and keeps it away while they print. Inactive when done
// is null (no terminal).
struct ProgressHook {
    std::atomic<uint64_t>* done = nullptr;
    std::function<void(bool paused)> pause;
    std::function<void(uint64_t size)> begin_entry; // a large one shows the line now
    // A second stage of the work over total bytes, named by label on the line: the count
    // starts again from 0 (done is then set within the stage).
    std::function<void(const char* label, uint64_t total)> restart;
};

// An entry of size bytes is about to be worked on (nothing for an inactive hook).
inline void progress_begin_entry(const ProgressHook* hook, uint64_t size) {
    if (hook && hook->done && hook->begin_entry) hook->begin_entry(size);
}

// The work goes on as a new stage of total bytes, named by label (nothing for an inactive hook).
inline void progress_restart(const ProgressHook* hook, const char* label, uint64_t total) {
    if (hook && hook->done && hook->restart) hook->restart(label, total);
}

// Keeps hook's line erased for its lifetime, so that lines printed meanwhile stand alone
// (pauses nest; nothing at all for an inactive hook).
class ProgressPause {
  public:
    explicit ProgressPause(const ProgressHook* hook)
        : hook_(hook && hook->done && hook->pause ? hook : nullptr) {
        if (hook_) hook_->pause(true);
    }
    ~ProgressPause() {
        if (hook_) hook_->pause(false);
    }
    ProgressPause(const ProgressPause&) = delete;
    ProgressPause& operator=(const ProgressPause&) = delete;

  private:
    const ProgressHook* hook_;
};

// Erases hook's line for good, before a run's last lines (nothing for an inactive hook).
inline void progress_stop(const ProgressHook* hook) {
    if (hook && hook->done && hook->pause) hook->pause(true);
}

} // namespace varnu
