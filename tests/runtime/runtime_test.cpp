// Runtime services: size rendering, parent directories, the ByteBuffer growth rule,
// little-endian access and the allocation wrappers.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace varnu {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through macros, Clang through __has_feature. The inner test needs
// its own #if because a compiler without __has_feature could not parse the call. The constant is
// also true under ThreadSanitizer.
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

struct SizeCase {
    uint64_t bytes;
    const char* text;
};

TEST(FormatSize, RendersEachUnitBoundary) {
    // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB
    // and rounds up to "1024.0 KiB". TiB is the last unit, so larger values just grow in front of
    // it: 2^50 gives 1024.0, and UINT64_MAX, nearly 2^64, gives 2^24 = 16777216.0.
    const SizeCase cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {uint64_t(1) << 30, "1.0 GiB"},
        {uint64_t(1) << 40, "1.0 TiB"},
        {(uint64_t(1) << 40) * 3 / 2, "1.5 TiB"},
        {uint64_t(1) << 50, "1024.0 TiB"},
        {UINT64_MAX, "16777216.0 TiB"},
    };
    for (const SizeCase& c : cases) {
        char buffer[32];
        // With no zero byte in the buffer beforehand, the terminator has to come from format_size.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(format_size(c.bytes, buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, c.text) << "bytes " << c.bytes;
    }
}

TEST(FormatSize, CutsTheTextToTheBuffer) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // The size includes the terminator, so 4 leaves room for three characters of "1.5 KiB".
    format_size(1536, buffer, 4);
    EXPECT_STREQ(buffer, "1.5");
    EXPECT_EQ(buffer[4], 'x'); // nothing written past the given size
    format_size(123456, buffer, 1);
    EXPECT_STREQ(buffer, "");
}

TEST(ParentDirectory, TakesTheTextBeforeTheLastSlash) {
    // Exactly one slash is dropped, with whatever follows it: "a//b" keeps "a/" and "dir/" gives
    // "dir". An empty text before the slash means the root, so "/file" gives "/". No slash at all
    // gives ".", also for "a\\b\\c", since a backslash does not separate.
    const std::pair<const char*, const char*> cases[] = {
        {"file", "."},    {"/file", "/"},   {"/a/file", "/a"}, {"dir/", "dir"},
        {"a/b/c", "a/b"}, {"a/b/", "a/b"},  {"a//b", "a/"},    {"", "."},
        {"/", "/"},       {"a\\b\\c", "."}, {"x/a\\b", "x"},   {"//", "/"},
    };
    for (const auto& [path, parent] : cases) {
        EXPECT_EQ(parent_directory(path), parent) << "path '" << path << "'";
    }
}

TEST(ByteBuffer, GrowsFromFirstCapacityByDoubling) {
    struct GrowthCase {
        uint64_t first;  // bytes appended to an empty buffer
        uint64_t second; // then appended once more
        uint64_t capacity_after_first;
        uint64_t capacity_after_second;
    };
    // Capacity starts at 4096 and doubles until the total length fits. Filling it exactly does not
    // grow it: 4095 + 1 stays at 4096, while 4096 + 1 goes to 8192. One append may double more
    // than once: 100 + 9000 = 9100 passes 8192 and ends at 16384. In the last case 16385 bytes
    // need 32768.
    const GrowthCase cases[] = {
        {10, 0, 4096, 4096},
        {5000, 0, 8192, 8192},
        {4096, 1, 4096, 8192},
        {4095, 1, 4096, 4096},
        {4096 * 3, 0, 16384, 16384},
        {100, 9000, 4096, 16384},
        {8193, 8192, 16384, 16384 * 2},
    };
    for (const GrowthCase& c : cases) {
        std::vector<uint8_t> bytes(c.first + c.second);
        // The step 7 is odd, so the pattern repeats only after 256 bytes, and bytes lost or
        // shifted during growth show up in the memcmp below.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        ByteBuffer buffer;
        byte_buffer_append(buffer, bytes.data(), c.first);
        EXPECT_EQ(buffer.length, c.first);
        EXPECT_EQ(buffer.capacity, c.capacity_after_first) << "first " << c.first;
        // When second is 0 the source points one past the end of the vector, which is valid as
        // long as nothing is read. Length and capacity must then stay as they were.
        byte_buffer_append(buffer, bytes.data() + c.first, c.second);
        EXPECT_EQ(buffer.length, c.first + c.second);
        EXPECT_EQ(buffer.capacity, c.capacity_after_second)
            << "first " << c.first << " second " << c.second;
        ASSERT_NE(buffer.data, nullptr);
        EXPECT_EQ(std::memcmp(buffer.data, bytes.data(), bytes.size()), 0);
    }
}

TEST(ByteBuffer, AppendingNothingToEmptyAllocatesNothing) {
    ByteBuffer buffer;
    byte_buffer_append(buffer, nullptr, 0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.capacity, 0u);
}

TEST(ByteBuffer, FreeAndMoveLeaveEmptyBuffers) {
    ByteBuffer a;
    const char text[] = "abc";
    byte_buffer_append(a, text, 3);
    ByteBuffer b(std::move(a));
    // Reading a after the move is deliberate: ByteBuffer promises an empty source, not merely an
    // unspecified one.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(b.length, 3u);
    EXPECT_EQ(std::memcmp(b.data, "abc", 3), 0);
    ByteBuffer c;
    // Gives c a block of its own, so that the move assignment meets a target that already holds
    // bytes.
    byte_buffer_append(c, text, 1);
    c = std::move(b);
    EXPECT_EQ(c.length, 3u);
    byte_buffer_free(c);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.capacity, 0u);
    byte_buffer_append(c, text, 2); // usable again after free
    // Freeing also resets the capacity, so growth starts over from the first step.
    EXPECT_EQ(c.capacity, BYTE_BUFFER_FIRST_CAPACITY);
}

TEST(ByteBuffer, AllocGivesZeroedBytesOfExactLength) {
    ByteBuffer buffer;
    // Earlier contents make the zero check meaningful: "xyz" must not survive in the first three
    // of the five bytes.
    byte_buffer_append(buffer, "xyz", 3);
    byte_buffer_alloc(buffer, 5);
    EXPECT_EQ(buffer.length, 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer.data[i], 0);
    byte_buffer_alloc(buffer, 0);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_NE(buffer.data, nullptr);
}

TEST(LittleEndian, StoresLowByteFirst) {
    uint8_t p[8];
    put_le16(p, 0x1234);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(p[1], 0x12);
    const uint8_t le32[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(get_le32(le32), 0x12345678u);
    // Every byte has its top bit set, so a sign extension while combining would spoil the upper
    // bits. The last byte, 0x80, lands in bits 56 to 63 and must be widened to 64 bits before the
    // shift.
    const uint8_t high[8] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0x80};
    EXPECT_EQ(get_le16(high), 0xfeffu);
    EXPECT_EQ(get_le32(high), 0xfcfdfeffu);
    EXPECT_EQ(get_le64(high), 0x80f9fafbfcfdfeffull);
    put_le32(p, 0xa1b2c3d4u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
    put_le64(p, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(get_le64(p), 0x0102030405060708ull);
}

TEST(LittleEndian, NeedsNoAlignment) {
    uint8_t raw[16] = {};
    // The two values lie back to back at odd offsets: bytes 3 to 10, then 11 to 14. Bytes 2 and 15
    // are their neighbours and must stay zero.
    put_le64(raw + 3, 0xdeadbeefcafef00dull);
    put_le32(raw + 11, 0x11223344u);
    EXPECT_EQ(get_le64(raw + 3), 0xdeadbeefcafef00dull);
    EXPECT_EQ(get_le32(raw + 11), 0x11223344u);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[15], 0);
}

TEST(Allocation, ZeroBytesGivesUsableBlock) {
    void* block = alloc_or_die(0);
    ASSERT_NE(block, nullptr);
    *static_cast<char*>(block) = 'x';
    // Plain realloc with size 0 may free the block and return null. The wrapper has to return a
    // block that can still be freed.
    block = realloc_or_die(block, 0);
    ASSERT_NE(block, nullptr);
    std::free(block);
}

// A failed allocation throws std::bad_alloc, so that it travels up to the mode layer, which
// ends the run with the message and status 2; byte buffers fail the same way, and one that
// cannot grow keeps its bytes.
TEST(AllocationDeathTest, FailureEndsWithStatusTwo) {
    if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer allocator aborts instead of returning null";
    // The size exceeds what an allocator can provide. The free runs only if the call unexpectedly
    // succeeds.
    EXPECT_THROW(std::free(alloc_or_die(SIZE_MAX - 64)), std::bad_alloc);
    void* block = alloc_or_die(16);
    // The throw comes before the assignment, so block still holds the old pointer, which a failed
    // realloc leaves allocated and which is freed next.
    EXPECT_THROW(block = realloc_or_die(block, SIZE_MAX - 64), std::bad_alloc);
    std::free(block);
    ByteBuffer buffer;
    byte_buffer_append(buffer, "abc", 3);
    EXPECT_THROW(byte_buffer_alloc(buffer, UINT64_MAX - 64), std::bad_alloc);
    ByteBuffer grown;
    byte_buffer_append(grown, "abc", 3);
    // The new length would wrap: 3 + (2^64 - 2) is 1 modulo 2^64, which seems to fit the present
    // capacity. The overflow must be noticed before copying, as the source has only a few bytes.
    EXPECT_THROW(byte_buffer_append(grown, "x", UINT64_MAX - 1), std::bad_alloc);
    EXPECT_EQ(grown.length, 3u);
    EXPECT_EQ(std::memcmp(grown.data, "abc", 3), 0);
    set_program_name("varnu");
    // The exit happens in a child process, so this one goes on. The pattern is anchored at both
    // ends: the message must be all that reaches standard error.
    EXPECT_EXIT(fail_out_of_memory(), testing::ExitedWithCode(EXIT_IO), "^varnu: out of memory\n$");
}

// A fresh process (the threadsafe style starts the test binary anew) has the name "varnu".
TEST(ProgramNameDeathTest, StartsAsVarnu) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The name goes to standard error because that is the stream a death test matches.
    EXPECT_EXIT(
        {
            std::fprintf(stderr, "[%s]", program_name());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^\\[varnu\\]$");
}

// The name is copied: the caller's buffer may change or go away afterwards.
TEST(ProgramName, KeepsItsOwnCopy) {
    std::string name = "keeper";
    set_program_name(name.c_str());
    name.assign("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    EXPECT_STREQ("keeper", program_name());
    // The name belongs to the whole process, so it is put back for tests that run later in it.
    set_program_name("varnu");
}

} // namespace
} // namespace varnu
