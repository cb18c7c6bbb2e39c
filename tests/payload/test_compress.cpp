// Round trips through lzlib at every level, rejection of truncated and altered members, the
// output limit that keeps a small hostile member from expanding without bound, and content cut
// into one member per slice, read back by lzlib and by the lzip tool, with the trailers' walk;
// the shelf of compressors and its limit.
#include "payload/compress.h"

#include <gtest/gtest.h>
#include <lzlib.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace varnu {
namespace {

// Packs buffers into lzip members and unpacks them again, comparing contents, return codes and the
// state of the output buffer after a failure. Most inputs come from a repeated 14-byte phrase
// whose low two bits are disturbed by seeded noise, which packs well without being trivial; plain
// random bytes stand for data that does not shrink. One helper packs through the code under test,
// another drives lzlib directly and serves as the reference for an encoder reused between calls.
std::vector<uint8_t> compressible(size_t n, uint64_t seed) {
    // One noise byte serves eight output bytes, and the extra one covers the remainder: n = 777
    // uses indexes 0 to 97, and 777 / 8 + 1 is 98.
    std::vector<uint8_t> noise = test::random_bytes(n / 8 + 1, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>("varnu archive "[i % 14] ^ (noise[i / 8] & 3));
    return v;
}

// Copies only the length in use, which may be less than the capacity.
std::vector<uint8_t> to_vector(const ByteBuffer& b) {
    return {b.data, b.data + b.length};
}

std::vector<uint8_t> member_of(const std::vector<uint8_t>& data, int level) {
    ByteBuffer out;
    // ASSERT macros return void and cannot be used in a function with a result, so a failure is
    // recorded here and the caller carries on.
    EXPECT_EQ(compress_buffer(data.data(), data.size(), level, out), 0);
    return to_vector(out);
}

TEST(Compress, RoundTripEveryLevel) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, test::random_bytes(100, 5), compressible(1 << 20, 6), test::random_bytes(100000, 7)};
    for (int level = 0; level <= 9; ++level) {
        for (const auto& input : inputs) {
            ByteBuffer packed, unpacked;
            ASSERT_EQ(compress_buffer(input.data(), input.size(), level, packed), 0);
            // Holds for the empty input too, since a member has a header and trailer even without
            // data.
            ASSERT_GT(packed.length, 0u);
            ASSERT_EQ(decompress_buffer(packed.data, packed.length, unpacked), 0)
                << "level " << level << " size " << input.size();
            EXPECT_EQ(to_vector(unpacked), input) << "level " << level << " size " << input.size();
            // The size picks out the compressible input; the random ones cannot be expected to
            // shrink. The bound is 262144 bytes.
            if (input.size() == (1u << 20)) {
                EXPECT_LT(packed.length, input.size() / 4);
            }
        }
    }
}

// The member a newly opened encoder makes of data at level, straight through lzlib.
std::vector<uint8_t> fresh_member(const std::vector<uint8_t>& data, int level) {
    std::vector<uint8_t> member;
    // The member size limit is set to its maximum so that lzlib does not split the data over
    // several members.
    LZ_Encoder* e =
        LZ_compress_open(LEVEL_DICTIONARY_SIZE[level], LEVEL_MATCH_LEN_LIMIT[level], ULLONG_MAX);
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return member;
    uint8_t chunk[COMPRESS_CHUNK];
    size_t taken = 0;
    bool finishing = false;
    // Each round offers input if any is left, then reads output. Reading every time drains the
    // encoder and makes room for more input, so neither side can wait on the other.
    while (LZ_compress_finished(e) == 0) {
        if (taken < data.size()) {
            // With no room, n is 0 and the write is skipped; the read below then frees space.
            const int room = LZ_compress_write_size(e);
            const size_t n = std::min<size_t>(room > 0 ? room : 0, data.size() - taken);
            const int wrote =
                n > 0 ? LZ_compress_write(e, data.data() + taken, static_cast<int>(n)) : 0;
            EXPECT_GE(wrote, 0);
            if (wrote < 0) break;
            taken += static_cast<size_t>(wrote);
        } else if (!finishing) {
            // Called once, after all the input is taken. Empty data gets here in the first round
            // and still yields a member.
            EXPECT_GE(LZ_compress_finish(e), 0);
            finishing = true;
        }
        // A result of 0 is not an error, only a round without output yet.
        const int got = LZ_compress_read(e, chunk, COMPRESS_CHUNK);
        EXPECT_GE(got, 0);
        if (got < 0) break;
        member.insert(member.end(), chunk, chunk + got);
    }
    LZ_compress_close(e);
    return member;
}

// A Compressor keeps its encoder between calls: every member must still be byte for byte what a
// fresh encoder makes, whatever came before it (other sizes, contents, levels, empty).
TEST(Compress, KeptEncoderGivesTheBytesOfAFreshOne) {
    // Declared outside both loops, so one encoder state passes through every input and every level
    // change.
    Compressor compressor;
    const std::vector<std::vector<uint8_t>> inputs = {compressible(300000, 21),
                                                      {},
                                                      {0x41},
                                                      test::random_bytes(100, 22),
                                                      compressible(4096, 23),
                                                      std::vector<uint8_t>(70000, 0),
                                                      compressible(1100000, 24),
                                                      test::random_bytes(100000, 25),
                                                      compressible(777, 26),
                                                      {}};
    // Level 6 comes back after a lower and a higher level, so settings left over from either would
    // change its bytes.
    for (int level : {6, 1, 6, 9, 6}) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            ByteBuffer out;
            ASSERT_EQ(compress_buffer(inputs[i].data(), inputs[i].size(), level, out, compressor),
                      0);
            ASSERT_NE(compressor.state, nullptr);
            ASSERT_EQ(std::vector<uint8_t>(out.data, out.data + out.length),
                      fresh_member(inputs[i], level))
                << "level " << level << ", input " << i << " (" << inputs[i].size() << " bytes)";
        }
    }
}

// The shelf makes no more compressors than its limit: with its one compressor out, a take()
// waits until it is put back, and then hands over that same compressor (its encoder kept).
TEST(CompressorShelf, MakesNoMoreThanItsLimit) {
    CompressorShelf shelf(1);
    Compressor first = shelf.take();
    const std::vector<uint8_t> input = compressible(5000, 27);
    ByteBuffer out;
    ASSERT_EQ(compress_buffer(input.data(), input.size(), 6, out, first), 0);
    ASSERT_NE(first.state, nullptr);
    const CompressorState* kept = first.state.get();
    std::atomic<bool> taken{false};
    const CompressorState* second = nullptr;
    std::thread waiter([&] {
        Compressor c = shelf.take();
        second = c.state.get();
        taken.store(true);
        shelf.put_back(std::move(c));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load()) << "a second compressor was made beyond the limit";
    shelf.put_back(std::move(first));
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(second, kept);
}

// How many encoders fit in a memory bound: an encoder holds about 11.25 times its dictionary
// and 2 MiB (8 MiB at -6, 32 MiB at -9); never fewer than one.
TEST(CompressorShelf, EncodersWithinMemory) {
    EXPECT_EQ(compress_encoders_within(6, uint64_t{1536} << 20), 16u); // 92 MiB each
    EXPECT_EQ(compress_encoders_within(9, uint64_t{1536} << 20), 4u);  // 362 MiB each
    EXPECT_EQ(compress_encoders_within(6, (uint64_t{92} << 20) - 1), 1u);
    EXPECT_EQ(compress_encoders_within(6, uint64_t{184} << 20), 2u);
    EXPECT_EQ(compress_encoders_within(9, 1), 1u);
}

TEST(Compress, EmptyInputMakesOneMemberLargerThanInput) {
    std::vector<uint8_t> m = member_of({}, 6);
    // The lzip trailer alone takes 20 bytes.
    ASSERT_GE(m.size(), 20u);
    EXPECT_EQ(std::memcmp(m.data(), "LZIP", 4), 0);
}

TEST(Compress, TruncatedMemberFails) {
    std::vector<uint8_t> m = member_of(compressible(200000, 11), 6);
    // The cuts leave nothing at all, part of the 6-byte header, half the member, everything but
    // the 20-byte trailer, and all but the last byte. Empty input must fail too, not decode to an
    // empty result.
    for (size_t cut : {size_t{0}, size_t{5}, m.size() / 2, m.size() - 20, m.size() - 1}) {
        ByteBuffer out;
        EXPECT_EQ(decompress_buffer(m.data(), cut, out), -1) << "cut at " << cut;
        EXPECT_EQ(out.length, 0u);
        EXPECT_EQ(out.data, nullptr);
    }
}

TEST(Compress, AlteredMemberFails) {
    const std::vector<uint8_t> input = compressible(100000, 12);
    const std::vector<uint8_t> m = member_of(input, 6);
    // magic, dictionary byte, the data stream, the CRC of the trailer, the size fields
    for (size_t at : {size_t{0}, size_t{5}, size_t{7}, m.size() / 2, m.size() - 20, m.size() - 8,
                      m.size() - 1}) {
        std::vector<uint8_t> bad = m;
        // Flipping one bit guarantees that the byte differs from the original, whatever its value.
        bad[at] ^= 0x10;
        ByteBuffer out;
        EXPECT_EQ(decompress_buffer(bad.data(), bad.size(), out), -1) << "byte " << at;
        EXPECT_EQ(out.length, 0u);
    }
}

TEST(Compress, OutputLimit) {
    const std::vector<uint8_t> input = compressible(300000, 13);
    const std::vector<uint8_t> m = member_of(input, 6);
    ByteBuffer out;
    // The limit is inclusive: 300000 bytes pass with a limit of 300000 and fail further down with
    // 299999.
    EXPECT_EQ(decompress_buffer(m.data(), m.size(), out, input.size()), 0);
    EXPECT_EQ(out.length, input.size());
    EXPECT_EQ(to_vector(out), input);
    EXPECT_LE(out.capacity, input.size()); // decoded in place: no room beyond what is stated
    const std::vector<uint8_t> empty = member_of({}, 6);
    // The same buffer still holds the previous result, so its length must be reset even when
    // nothing is decoded.
    EXPECT_EQ(decompress_buffer(empty.data(), empty.size(), out, 0), 0);
    EXPECT_EQ(out.length, 0u);
    EXPECT_EQ(decompress_buffer(m.data(), m.size(), out, input.size() - 1), -1);
    EXPECT_EQ(out.length, 0u);
    // A limit of 0 means no output is allowed, not that the limit is off.
    EXPECT_EQ(decompress_buffer(m.data(), m.size(), out, 0), -1);

    // 16 MiB of zeros packs into a few KiB; a 1 MiB limit stops it early.
    std::vector<uint8_t> zeros(16u << 20);
    const std::vector<uint8_t> bomb = member_of(zeros, 1);
    zeros = {};
    ASSERT_LT(bomb.size(), 64u * 1024);
    EXPECT_EQ(decompress_buffer(bomb.data(), bomb.size(), out, 1u << 20), -1);
    // Output produced before the limit was hit must not be left in the buffer.
    EXPECT_EQ(out.data, nullptr);
}

// The members of a blob, walked from its end by their trailers as the lzip format lays them
// out (data size at 16 bytes from a member's end, member size at 8): each member's data size.
std::vector<uint64_t> member_data_sizes(const std::vector<uint8_t>& blob) {
    std::vector<uint64_t> sizes;
    for (uint64_t end = blob.size(); end >= 26;) {
        uint64_t member = 0, data = 0;
        for (int i = 7; i >= 0; --i) member = member << 8 | blob[end - 8 + i];
        for (int i = 7; i >= 0; --i) data = data << 8 | blob[end - 16 + i];
        if (member < 26 || member > end) return {};
        sizes.insert(sizes.begin(), data);
        end -= member;
        if (end == 0) return sizes;
    }
    return {};
}

// Runs a shell command: its exit status.
int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Content longer than one slice (twice the level's dictionary) becomes one member per slice,
// the last one shorter, and content of one slice exactly stays one member: the members state
// the slices' sizes, the lzip tool tests the blob and gives the content back, and lzlib reads
// the members back to back.
TEST(Compress, SlicesBecomeMembersThatTheLzipToolReads) {
    if (shell("lzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "lzip is not installed";
    test::ScratchDir dir;
    for (int level : {1, 2, 3}) {
        const uint64_t slice = 2 * static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]);
        ASSERT_EQ(compress_slice_bytes(level), slice);
        for (uint64_t len : {slice, slice + 1, 3 * slice + 4321}) {
            const std::vector<uint8_t> data = compressible(len, 60 + len % 7); // seeds 60..66
            const std::vector<uint8_t> blob = member_of(data, level);
            std::vector<uint64_t> want(len / slice, slice);
            if (len % slice) want.push_back(len % slice);
            EXPECT_EQ(member_data_sizes(blob), want) << "level " << level << " len " << len;
            uint64_t total = 0;
            EXPECT_TRUE(lzip_members_data_size(blob.data(), blob.size(), total));
            EXPECT_EQ(total, len);
            test::write_file(dir.at("blob.lz"), blob);
            EXPECT_EQ(shell("lzip -t " + dir.at("blob.lz")), 0) << "level " << level;
            EXPECT_EQ(shell("lzip -cd " + dir.at("blob.lz") + " > " + dir.at("back")), 0);
            EXPECT_TRUE(test::read_bytes(dir.at("back")) == data) << "level " << level;
            ByteBuffer back;
            ASSERT_EQ(decompress_buffer(blob.data(), blob.size(), back, len), 0);
            EXPECT_TRUE(to_vector(back) == data) << "level " << level << " len " << len;
        }
    }
}

// The walk over the members' trailers refuses a chain that does not end exactly at the first
// byte, whichever trailer lies, and a blob with bytes before or after its members.
TEST(Compress, MemberWalkRefusesTrailersThatDoNotChain) {
    const uint64_t slice = compress_slice_bytes(1);
    const std::vector<uint8_t> data = compressible(2 * slice + 999, 67); // seed 67
    const std::vector<uint8_t> blob = member_of(data, 1);
    const std::vector<uint64_t> sizes = member_data_sizes(blob);
    ASSERT_EQ(sizes.size(), 3u);
    // Where the second member's trailer ends: the last member's size back from the end.
    uint64_t last = 0;
    for (int i = 7; i >= 0; --i) last = last << 8 | blob[blob.size() - 8 + i];
    const uint64_t second_end = blob.size() - last;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool walks; // the walk still succeeds (the sizes add up otherwise)
    } cases[] = {
        {"as made", [](std::vector<uint8_t>&) {}, true},
        {"last member size one more", [](std::vector<uint8_t>& b) { b[b.size() - 8] += 1; }, false},
        {"last member size one less", [](std::vector<uint8_t>& b) { b[b.size() - 8] -= 1; }, false},
        {"middle member size one more", [&](std::vector<uint8_t>& b) { b[second_end - 8] += 1; },
         false},
        {"last member size past the start", [](std::vector<uint8_t>& b) { b[b.size() - 2] = 0x7F; },
         false},
        {"first magic damaged", [](std::vector<uint8_t>& b) { b[1] ^= 0x01; }, false},
        {"a byte before the members", [](std::vector<uint8_t>& b) { b.insert(b.begin(), 0); },
         false},
        {"a byte after the members", [](std::vector<uint8_t>& b) { b.push_back(0); }, false},
        {"middle data size one more", [&](std::vector<uint8_t>& b) { b[second_end - 16] += 1; },
         true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = blob;
        c.damage(damaged);
        uint64_t total = 0;
        EXPECT_EQ(lzip_members_data_size(damaged.data(), damaged.size(), total), c.walks) << c.what;
        ByteBuffer out;
        const int rc = decompress_buffer(damaged.data(), damaged.size(), out, total);
        if (std::string(c.what) == "as made") {
            EXPECT_EQ(total, data.size());
            EXPECT_EQ(rc, 0);
        } else if (c.walks) {
            EXPECT_EQ(total, data.size() + 1) << c.what;
            EXPECT_EQ(rc, -1) << c.what; // lzlib checks every member against its trailer
        }
    }
}

// A member header is "LZIP", version 1 and a coded dictionary size (2^(bits 0-4) less bits 5-7
// sixteenths of it) of 4 KiB to 512 MiB; each header lzlib writes at every level is one.
TEST(Compress, HeaderCheckFollowsTheFormat) {
    struct HeaderCase {
        std::vector<uint8_t> bytes;
        bool valid;
    };
    const auto header = [](uint8_t version, uint8_t dictionary) {
        return std::vector<uint8_t>{'L', 'Z', 'I', 'P', version, dictionary};
    };
    const std::vector<HeaderCase> cases = {
        {header(1, 0x0C), true},  // 4 KiB
        {header(1, 0x1D), true},  // 512 MiB
        {header(1, 0x17), true},  // 8 MiB
        {header(1, 0xF7), true},  // 8 MiB less 7/16
        {header(1, 0x0B), false}, // 2 KiB
        {header(1, 0x1E), false}, // 1 GiB
        {header(1, 0x2C), false}, // 4 KiB less 1/16
        {header(1, 0x3D), true},  // 512 MiB less 1/16
        {header(0, 0x17), false}, // version 0
        {header(2, 0x17), false}, // version 2
        {{'L', 'Z', 'I', 'Q', 1, 0x17}, false},
        {{'L', 'Z', 'I', 'P', 1}, false}, // short
    };
    for (const HeaderCase& c : cases) {
        EXPECT_EQ(c.valid, lzip_header_valid(c.bytes.data(), c.bytes.size()))
            << std::hex << int(c.bytes.size() > 5 ? c.bytes[5] : 0) << " v" << int(c.bytes[4]);
    }
    for (int level = 1; level < COMPRESS_LEVEL_COUNT; ++level) {
        const std::vector<uint8_t> m = member_of(compressible(1000, 70), level); // seed 70
        EXPECT_TRUE(lzip_header_valid(m.data(), m.size())) << "level " << level;
    }
}

} // namespace
} // namespace varnu
