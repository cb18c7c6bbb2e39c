// The streaming entry encoder against the whole-entry one: the same stored bytes and header
// fields for every level, code request and worker count, around the size where the code
// choice is settled; and read and write failures in the middle, which end it without a hang.
#include "payload/encode_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"
#include "runtime/work_pool.h"
#include "support/test_support.h"

namespace varnu {
namespace {

// Content read from memory in the piece sizes asked for, stored bytes written to memory;
// a read fails once it would pass fail_read_at bytes, a write once the bytes written in all
// (over both passes) would pass fail_write_at.
struct MemoryIo {
    std::vector<uint8_t> content;
    std::vector<uint8_t> stored;
    uint64_t pos = 0;
    uint64_t fail_read_at = UINT64_MAX;
    uint64_t fail_write_at = UINT64_MAX;
    int output_rewinds = 0;
    uint64_t written = 0;

    EncodeStreamIo io() {
        EncodeStreamIo io;
        io.read = [this](uint8_t* data, uint64_t n) -> int64_t {
            const uint64_t got = std::min<uint64_t>(n, content.size() - pos);
            if (pos + got > fail_read_at) return -1;
            if (got > 0) std::memcpy(data, content.data() + pos, got);
            pos += got;
            return static_cast<int64_t>(got);
        };
        io.rewind_input = [this] {
            pos = 0;
            return 0;
        };
        io.write = [this](const uint8_t* data, uint64_t n) {
            if (written + n > fail_write_at) return -1;
            written += n;
            stored.insert(stored.end(), data, data + n);
            return 0;
        };
        io.rewind_output = [this] {
            stored.clear();
            ++output_rewinds;
            return 0;
        };
        return io;
    }
};

// Compressible text with stretches of noise (seeded), n bytes.
std::vector<uint8_t> mixed_content(size_t n, uint64_t seed) {
    std::vector<uint8_t> noise = test::random_bytes(n, seed);
    std::vector<uint8_t> out(n);
    static const char TEXT[] = "the quick brown fox jumps over the lazy dog; ";
    for (size_t i = 0; i < n; ++i)
        out[i] = (i / 4096) % 3 == 0 ? noise[i] : static_cast<uint8_t>(TEXT[i % (sizeof TEXT - 1)]);
    return out;
}

struct Streamed {
    int rc = -1;
    StreamedEntry entry;
    std::vector<uint8_t> stored;
    int output_rewinds = 0;
};

Streamed stream(const std::vector<uint8_t>& content, int level, const EccChoice& ecc, int workers,
                uint64_t fail_read_at = UINT64_MAX, uint64_t fail_write_at = UINT64_MAX) {
    MemoryIo memory;
    memory.content = content;
    memory.fail_read_at = fail_read_at;
    memory.fail_write_at = fail_write_at;
    WorkPool pool(workers);
    CompressorShelf compressors;
    EncodeStreamInput in;
    in.level = level;
    in.ecc = ecc;
    in.compressors = &compressors;
    in.pool = &pool;
    Streamed s;
    s.rc = encode_entry_stream(in, memory.io(), s.entry);
    s.stored = std::move(memory.stored);
    s.output_rewinds = memory.output_rewinds;
    return s;
}

EccChoice ecc_t(int t) {
    EccChoice ecc;
    ecc.t = t;
    return ecc;
}

// Every field and byte equals what encode_entry makes of the same content, with the code
// settled on either side of the hold limit, for 0, 2 and 8 workers.
TEST(EncodeStream, MatchesTheWholeEntryEncoder) {
    const uint64_t hold8 = bch_data_bytes(*bch_fallback_for_t(8));
    const uint64_t hold1 = bch_data_bytes(*bch_fallback_for_t(1));
    EccChoice pinned = ecc_t(0);
    pinned.pinned = bch_find_by_id(3); // a small code: many codewords
    struct Case {
        const char* what;
        std::vector<uint8_t> content;
        int level;
        EccChoice ecc;
    } cases[] = {
        {"empty stored t=8", {}, 0, ecc_t(8)},
        {"empty level 6 t=8", {}, 6, ecc_t(8)},
        {"empty pinned", {}, 0, pinned},
        {"tiny level 6 (member larger)", test::random_bytes(20, 1), 6, ecc_t(8)},
        {"stored at the hold limit", test::random_bytes(hold8, 2), 0, ecc_t(8)},
        {"stored one past the hold limit", test::random_bytes(hold8 + 1, 3), 0, ecc_t(8)},
        {"stored several m=22 codewords t=1", test::random_bytes(3 * hold1 + 17, 4), 0, ecc_t(1)},
        {"stored without a code", test::random_bytes(2500000, 5), 0, ecc_t(0)},
        {"stored pinned", test::random_bytes(300000, 6), 0, pinned},
        {"noise level 6 falls back to stored", test::random_bytes(700000, 7), 6, ecc_t(8)},
        {"mixed level 1 one codeword", mixed_content(900000, 8), 1, ecc_t(8)},
        {"mixed level 6 several codewords", mixed_content(2200000, 9), 6, ecc_t(4)},
        {"mixed level 9 t=32", mixed_content(1200000, 10), 9, ecc_t(32)},
        {"mixed level 6 without a code", mixed_content(1500000, 11), 6, ecc_t(0)},
        {"mixed level 6 pinned", mixed_content(1000000, 12), 6, pinned},
        // Level 1 cuts 2 MiB slices, each its own member, compressed side by side.
        {"level 1 one slice exactly", mixed_content(2 << 20, 13), 1, ecc_t(8)},
        {"level 1 one byte past a slice", mixed_content((2 << 20) + 1, 14), 1, ecc_t(8)},
        {"level 1 many slices", mixed_content(5 * (2 << 20) + 12345, 15), 1, ecc_t(2)},
        {"level 1 many slices without a code", mixed_content(3 * (2 << 20) + 7, 16), 1, ecc_t(0)},
    };
    for (const Case& c : cases) {
        ByteBuffer stored;
        uint64_t blob_len = 0;
        uint16_t code_id = 0, crc = 0;
        int code_used = 0, level = 0;
        uint8_t sha[SHA256_DIGEST_SIZE];
        ASSERT_EQ(encode_entry(c.content.data(), c.content.size(), c.level, c.ecc, stored, blob_len,
                               code_id, code_used, level, sha, &crc),
                  0)
            << c.what;
        const std::vector<uint8_t> want(stored.data, stored.data + stored.length);
        for (int workers : {0, 2, 8}) {
            const Streamed s = stream(c.content, c.level, c.ecc, workers);
            ASSERT_EQ(s.rc, STREAM_DONE) << c.what << " workers " << workers;
            EXPECT_TRUE(s.stored == want) << c.what << " workers " << workers;
            EXPECT_EQ(s.entry.content_len, c.content.size()) << c.what;
            EXPECT_EQ(s.entry.stored_len, want.size()) << c.what;
            EXPECT_EQ(s.entry.blob_len, blob_len) << c.what;
            EXPECT_EQ(s.entry.code_id, code_id) << c.what;
            EXPECT_EQ(s.entry.code_used, code_used) << c.what;
            EXPECT_EQ(s.entry.level, level) << c.what;
            EXPECT_EQ(s.entry.crc16, crc) << c.what;
            EXPECT_EQ(std::memcmp(s.entry.sha256, sha, SHA256_DIGEST_SIZE), 0) << c.what;
            // Only a member that lost to the content is given up and the output rewound.
            EXPECT_EQ(s.output_rewinds, c.level > 0 && level == 0 ? 1 : 0) << c.what;
        }
    }
}

// A read or write failing in the middle ends the stream with its own status for every worker
// count, on either pass (the second pass of a member that lost reads and writes again).
TEST(EncodeStream, FailuresInTheMiddleEndIt) {
    const std::vector<uint8_t> mixed = mixed_content(3000000, 21);
    const std::vector<uint8_t> noise = test::random_bytes(2000000, 22);
    struct Case {
        const char* what;
        const std::vector<uint8_t>* content;
        int level;
        uint64_t fail_read_at, fail_write_at;
        int want;
    } cases[] = {
        {"read, stored", &noise, 0, 1200000, UINT64_MAX, STREAM_READ_FAILED},
        {"read, first piece", &mixed, 6, 10, UINT64_MAX, STREAM_READ_FAILED},
        {"read, compressed", &mixed, 6, 2500000, UINT64_MAX, STREAM_READ_FAILED},
        {"write, stored", &noise, 0, UINT64_MAX, 1500000, STREAM_WRITE_FAILED},
        {"write, compressed", &mixed, 6, UINT64_MAX, 300000, STREAM_WRITE_FAILED},
        {"write, second pass", &noise, 1, UINT64_MAX, 3000000, STREAM_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        for (int workers : {0, 2, 8}) {
            const Streamed s =
                stream(*c.content, c.level, ecc_t(8), workers, c.fail_read_at, c.fail_write_at);
            EXPECT_EQ(s.rc, c.want) << c.what << " workers " << workers;
            EXPECT_LE(s.stored.size(), c.fail_write_at) << c.what;
        }
    }
    // A t with no code fails as the whole-entry encoder does.
    EXPECT_EQ(stream(noise, 0, ecc_t(3), 2).rc, STREAM_ENCODE_FAILED);
}

} // namespace
} // namespace varnu
