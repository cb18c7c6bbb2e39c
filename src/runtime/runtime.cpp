// Runtime services: program name, allocation wrappers, ByteBuffer, little-endian access,
// size formatting and parent directories. See runtime.h for the contracts.
#include "runtime/runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace varnu {

namespace {
// program_name() hands out a pointer into this string, so a pointer kept across set_program_name()
// may dangle.
std::string g_program_name = "varnu";
const char* const SIZE_UNITS[5] = {"B", "KiB", "MiB", "GiB", "TiB"};
} // namespace

const char* program_name() {
    return g_program_name.c_str();
}

void set_program_name(const char* name) {
    // A null name becomes an empty one, because a std::string must not be assigned a null pointer.
    g_program_name = name ? name : "";
}

void fail_out_of_memory() {
    print_error("%s: out of memory\n", program_name());
    // std::exit unwinds no stack frames, so destructors of the callers' local objects do not run.
    std::exit(EXIT_IO);
}

void* alloc_or_die(size_t size) {
    // malloc(0) may return null, which the next line would take for a failure.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    return block;
}

void* realloc_or_die(void* block, size_t size) {
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    // A failed realloc leaves the old block allocated, so the caller still owns it when this
    // throws.
    if (!moved) throw std::bad_alloc();
    return moved;
}

ByteBuffer::~ByteBuffer() {
    byte_buffer_free(*this);
}

// The source is left empty, so its destructor later frees a null pointer, which does nothing.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    // Without this test, a self-move would free the array and lose the content.
    if (this != &other) {
        byte_buffer_free(*this);
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

void byte_buffer_init(ByteBuffer& buffer) {
    buffer.data = nullptr;
    buffer.length = 0;
    buffer.capacity = 0;
}

void byte_buffer_free(ByteBuffer& buffer) {
    std::free(buffer.data);
    // Clearing the fields makes a second free harmless, as the destructor runs one after any
    // explicit call.
    byte_buffer_init(buffer);
}

// The bytes must not lie inside this buffer, since growing may move the array before they are
// copied.
void byte_buffer_append(ByteBuffer& buffer, const void* bytes, uint64_t n) {
    if (n == 0) return;
    uint64_t need = buffer.length + n;
    // An unsigned sum that wraps comes out smaller than length.
    if (need < buffer.length || need > SIZE_MAX) throw std::bad_alloc();
    if (buffer.capacity < need) {
        uint64_t capacity = buffer.capacity == 0 ? BYTE_BUFFER_FIRST_CAPACITY : buffer.capacity;
        // Doubles until the need fits: with capacity 4096 and need 10000 it goes to 8192, then
        // 16384.
        while (capacity < need) {
            // Doubling past this point would wrap, and the loop might never reach need.
            if (capacity > UINT64_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
        }
        if (capacity > SIZE_MAX) throw std::bad_alloc();
        // If this throws, data, length and capacity are unchanged and the buffer stays usable.
        buffer.data = static_cast<uint8_t*>(realloc_or_die(buffer.data, capacity));
        buffer.capacity = capacity;
    }
    std::memcpy(buffer.data + buffer.length, bytes, n);
    buffer.length = need;
}

void byte_buffer_reserve(ByteBuffer& buffer, uint64_t n) {
    if (n <= buffer.capacity) return;
    if (n > SIZE_MAX) throw std::bad_alloc();
    // Grows to exactly n, without the doubling append uses, and never shrinks.
    buffer.data = static_cast<uint8_t*>(realloc_or_die(buffer.data, n));
    buffer.capacity = n;
}

void byte_buffer_alloc(ByteBuffer& buffer, uint64_t n) {
    // The old content goes first, so the buffer is empty if the allocation then throws.
    byte_buffer_free(buffer);
    if (n > SIZE_MAX) throw std::bad_alloc();
    buffer.data = static_cast<uint8_t*>(alloc_or_die(n));
    std::memset(buffer.data, 0, n == 0 ? 1 : n);
    buffer.length = n;
    buffer.capacity = n == 0 ? 1 : n;
}

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const uint8_t* p) {
    uint32_t v = 0;
    // Starts from the highest byte: 78 56 34 12 in memory gives 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

char* format_size(uint64_t bytes, char* buffer, size_t buffer_size) {
    double x = static_cast<double>(bytes);
    if (x < 1024.0) {
        std::snprintf(buffer, buffer_size, "%llu B", static_cast<unsigned long long>(bytes));
        return buffer;
    }
    x /= 1024.0;
    int unit = 1;
    // Stops at TiB, the last unit in the table. 1536 bytes gives "1.5 KiB"; 1048575 stays below
    // 1024 KiB here but rounds to "1024.0 KiB" when printed.
    while (unit < 4 && x >= 1024.0) {
        x /= 1024.0;
        ++unit;
    }
    std::snprintf(buffer, buffer_size, "%.1f %s", x, SIZE_UNITS[unit]);
    return buffer;
}

std::string parent_directory(const std::string& path) {
    // Only the text after the last slash is cut, so "a/b" gives "a" and "a/b/" gives "a/b".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string printable(const std::string& path) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below;
        // unsigned, they pass through, which keeps UTF-8 names readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            // High digit first: byte 0x1B becomes "\x1b".
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

std::string format_message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        // The extra byte holds the terminator vsnprintf writes; the last resize drops it. A
        // formatting error (negative n) leaves the text empty.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

void print_error_v(const char* format, std::va_list args) {
    // Most lines fit the buffer on the stack, so that running out of memory can still be said.
    char line[1024];
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    std::fflush(stdout);
    // vsnprintf returns the full length even when it cuts the text, so 1023 characters fit beside
    // the terminator and 1024 take the branch below. A negative n prints nothing.
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
        std::fwrite(line, 1, static_cast<size_t>(n), stderr);
    } else if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        std::fwrite(text.data(), 1, static_cast<size_t>(n), stderr);
    }
    va_end(again);
    std::fflush(stderr);
}

void print_to_v(std::FILE* out, const char* format, std::va_list args) {
    // Sends error-stream text through print_error_v, so it gets the same flushing and single
    // write.
    if (out == stderr)
        print_error_v(format, args);
    else
        std::vfprintf(out, format, args);
}

void print_to(std::FILE* out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_to_v(out, format, args);
    va_end(args);
}

void print_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    print_error_v(format, args);
    va_end(args);
}

} // namespace varnu
