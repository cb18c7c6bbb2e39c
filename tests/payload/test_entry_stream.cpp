// Streamed decoding against decoding whole: for a table of entries (stored and compressed, with
// a code of many small codewords, the m = 22 code, no code) and damage, on pools of 0, 2 and 8
// workers, the stream checks out exactly when decode_entry accepts its standard decoding, with
// the same content and corrected bits; a reader that fails or ends early, a wrong size, CRC16
// or digest, or members whose trailers lie end it with -1; an entry of one member longer than
// any slice decodes as well as one of a member per slice.
#include "payload/entry_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "payload/compress.h"
#include "payload/entry.h"
#include "runtime/work_pool.h"
#include "support/test_support.h"

namespace varnu {
namespace {

struct Encoded {
    std::vector<uint8_t> stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0;
    int code_used = 0;
    int level = 0;
    uint8_t sha[SHA256_DIGEST_SIZE] = {};
    uint16_t crc = 0;
};

Encoded encode(const std::vector<uint8_t>& content, int level, EccChoice ecc) {
    Encoded e;
    ByteBuffer stored;
    EXPECT_EQ(encode_entry(content.data(), content.size(), level, ecc, stored, e.blob_len,
                           e.code_id, e.code_used, e.level, e.sha, &e.crc),
              0);
    e.stored.assign(stored.data, stored.data + stored.length);
    return e;
}

// Reads the stored bytes from memory; fails once fail_at bytes have been handed out.
struct MemoryReader {
    const std::vector<uint8_t>* bytes = nullptr;
    uint64_t at = 0;
    uint64_t fail_at = UINT64_MAX;
    bool read(uint8_t* data, uint64_t n) {
        if (at + n > bytes->size() || at + n > fail_at) return false;
        std::memcpy(data, bytes->data() + at, n);
        at += n;
        return true;
    }
};

struct StreamRun {
    int rc = -1;
    EntryStreamResult result;
    std::vector<uint8_t> written;
    uint64_t progress = 0;
};

StreamRun stream(const Encoded& e, uint64_t max_content, int workers, uint64_t fail_at) {
    StreamRun run;
    std::atomic<uint64_t> progress{0};
    const EntryDecodeInput in{nullptr, e.stored.size(), e.level, e.code_used, e.code_id,
                              e.sha,   e.blob_len,      e.crc,   max_content, &progress};
    MemoryReader reader{&e.stored, 0, fail_at};
    const EntryStreamIo io{[&reader](uint8_t* data, uint64_t n) { return reader.read(data, n); },
                           [&run](const uint8_t* data, uint64_t n) {
                               run.written.insert(run.written.end(), data, data + n);
                           }};
    WorkPool pool(workers);
    run.rc = decode_entry_stream(in, io, pool, run.result);
    run.progress = progress.load();
    return run;
}

void flip(std::vector<uint8_t>& bytes, uint64_t bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// Text with pseudo-random numbers: compresses, but to well over a MiB.
std::vector<uint8_t> numbers_text(size_t n, uint64_t seed) {
    const std::vector<uint8_t> noise = test::random_bytes(n / 4, seed);
    std::string text;
    for (size_t i = 0; text.size() < n; ++i)
        text += "value " + std::to_string(noise[i % noise.size()] * 7919u + i % 13) + "\n";
    text.resize(n);
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct StreamCase {
    const char* name;
    int level;
    EccChoice ecc;
    std::vector<uint8_t> (*content)();
    // Damage to the encoded entry (stored bytes or header fields); max_content may change.
    std::function<void(Encoded&, uint64_t& max_content)> damage;
    bool verifies;             // the stream checks out
    bool reader_fails = false; // the reader fails half way through the stored bytes
};

std::vector<uint8_t> random_3mib() {
    return test::random_bytes(3u << 20, 31); // seed 31
}
std::vector<uint8_t> text_3mib() {
    return numbers_text(3u << 20, 32); // seed 32
}
std::vector<uint8_t> empty_content() {
    return {};
}
// Noise with every eighth 64-byte block zeroed: compresses a little, to members of well over two
// thirds of their slices.
std::vector<uint8_t> noisy_3mib() {
    std::vector<uint8_t> v = test::random_bytes(3u << 20, 33); // seed 33
    for (size_t at = 0; at < v.size(); at += 512) std::fill_n(v.begin() + at, 64, 0);
    return v;
}

// Where each lzip member of a blob ends, walked back from its end by the member sizes that the
// trailers state in their last 8 bytes (little-endian).
std::vector<uint64_t> member_ends(const std::vector<uint8_t>& blob) {
    std::vector<uint64_t> ends;
    for (uint64_t end = blob.size(); end > 0;) {
        ends.insert(ends.begin(), end);
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | blob[end - 8 + i];
        end -= size;
    }
    return ends;
}

// Adds delta to the 64-bit little-endian field at bytes[at..at+8).
void add_to_le64(std::vector<uint8_t>& bytes, uint64_t at, int64_t delta) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[at + i];
    v += static_cast<uint64_t>(delta);
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An entry without a code whose blob was changed: its CRC16 follows, so that only the members
// can tell.
void take_blob(Encoded& e, std::vector<uint8_t> blob) {
    e.stored = std::move(blob);
    e.blob_len = e.stored.size();
    e.crc = crc16(e.stored.data(), e.stored.size());
}

// The first member's trailer states one byte more of data and the last one byte less: the sizes
// still add up, but neither member gives what its trailer says.
void data_sizes_lie(Encoded& e, uint64_t&) {
    std::vector<uint8_t> blob = e.stored;
    const std::vector<uint64_t> ends = member_ends(blob);
    ASSERT_GE(ends.size(), 2u);
    add_to_le64(blob, ends.front() - 16, 1);
    add_to_le64(blob, ends.back() - 16, -1);
    take_blob(e, std::move(blob));
}

// The first member's trailer states itself one byte longer than it is.
void member_size_lies(Encoded& e, uint64_t&) {
    std::vector<uint8_t> blob = e.stored;
    const std::vector<uint64_t> ends = member_ends(blob);
    ASSERT_GE(ends.size(), 2u);
    add_to_le64(blob, ends.front() - 8, 1);
    take_blob(e, std::move(blob));
}

// The content as one member, as an archive written before entries had a member per slice holds
// it: longer than any slice of its level, so the stream decodes it on one decoder.
void one_long_member(Encoded& e, uint64_t&) {
    const std::vector<uint8_t> content = noisy_3mib();
    ByteBuffer member;
    ASSERT_EQ(compress_buffer(content.data(), content.size(), 2, member), 0);
    ASSERT_GT(member.length, compress_slice_bytes(e.level) + compress_slice_bytes(e.level) / 8);
    take_blob(e, std::vector<uint8_t>(member.data, member.data + member.length));
}

const EccChoice SMALL_CODE{8, bch_find_by_id(26)}; // m = 13, t = 8: about 1 KiB codewords
const EccChoice WIDE_CODE{8, nullptr};             // the m = 22 code of t = 8 for these sizes
const EccChoice NO_CODE{0, nullptr};

void intact(Encoded&, uint64_t&) {}

// Three bits in every codeword (within t); without a code, nothing.
void bits_within_t(Encoded& e, uint64_t&) {
    const BchPoly* code = bch_find_by_id(e.code_id);
    if (!e.code_used || !code) return;
    const uint64_t size = bch_data_bytes(*code) + bch_parity_bytes(*code);
    for (uint64_t at = 0; at < e.stored.size(); at += size) {
        const uint64_t here = std::min(size, e.stored.size() - at);
        for (uint64_t k = 0; k < 3; ++k) flip(e.stored, at * 8 + (k * 1601 + 5) % (here * 8));
    }
}

// Nine bits in one codeword of the middle: beyond t = 8.
void bits_beyond_t(Encoded& e, uint64_t&) {
    const uint64_t at = e.stored.size() / 2;
    for (uint64_t k = 0; k < 9; ++k) flip(e.stored, at * 8 + k * 97);
}

const StreamCase CASES[] = {
    {"StoredSmallCodes", 0, SMALL_CODE, random_3mib, intact, true},
    {"StoredSmallCodesWithinT", 0, SMALL_CODE, random_3mib, bits_within_t, true},
    {"StoredSmallCodesBeyondT", 0, SMALL_CODE, random_3mib, bits_beyond_t, false},
    {"CompressedSmallCodesWithinT", 1, SMALL_CODE, text_3mib, bits_within_t, true},
    {"CompressedSmallCodesBeyondT", 1, SMALL_CODE, text_3mib, bits_beyond_t, false},
    {"CompressedWideCodeWithinT", 1, WIDE_CODE, text_3mib, bits_within_t, true},
    {"StoredWithoutCode", 0, NO_CODE, random_3mib, intact, true},
    {"StoredWithoutCodeOneBit", 0, NO_CODE, random_3mib, bits_beyond_t, false},
    {"CompressedWithoutCode", 1, NO_CODE, text_3mib, intact, true},
    {"EmptyWithoutCode", 0, NO_CODE, empty_content, intact, true},
    {"WrongCrc16", 0, SMALL_CODE, random_3mib, [](Encoded& e, uint64_t&) { e.crc ^= 1; }, false},
    {"WrongDigest", 1, SMALL_CODE, text_3mib, [](Encoded& e, uint64_t&) { e.sha[5] ^= 1; }, false},
    {"OriginalSizeOneShort", 1, SMALL_CODE, text_3mib, [](Encoded&, uint64_t& m) { --m; }, false},
    {"OriginalSizeOneOver", 0, SMALL_CODE, random_3mib, [](Encoded&, uint64_t& m) { ++m; }, false},
    {"UnknownCode", 0, SMALL_CODE, random_3mib, [](Encoded& e, uint64_t&) { e.code_id = 999; },
     false},
    {"BlobSizeDisagrees", 0, SMALL_CODE, random_3mib, [](Encoded& e, uint64_t&) { --e.blob_len; },
     false},
    {"MembersWithinT", 1, SMALL_CODE, noisy_3mib, bits_within_t, true},
    {"MembersWithoutCode", 1, NO_CODE, noisy_3mib, intact, true},
    {"MemberDataSizesLie", 1, NO_CODE, noisy_3mib, data_sizes_lie, false},
    {"MemberSizeLies", 1, NO_CODE, noisy_3mib, member_size_lies, false},
    {"OneMemberLongerThanAnySlice", 1, NO_CODE, noisy_3mib, one_long_member, true},
    {"ReaderFailsInTheMiddle", 1, SMALL_CODE, text_3mib, intact, false, true},
    {"ReaderFailsWithoutCode", 0, NO_CODE, random_3mib, intact, false, true},
};

class EntryStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EntryStream, ChecksOutExactlyWhenStandardDecodingDoes) {
    const StreamCase& c = GetParam();
    const std::vector<uint8_t> content = c.content();
    Encoded e = encode(content, c.level, c.ecc);
    ASSERT_EQ(e.level, c.level); // random stays stored, text compresses
    uint64_t max_content = content.size();
    c.damage(e, max_content);

    // Decoding whole, for the verdict of its standard decoding: accepted with no alternative
    // candidate is what the stream must match.
    const EntryDecodeInput whole_in{e.stored.data(), e.stored.size(), e.level,    e.code_used,
                                    e.code_id,       e.sha,           e.blob_len, e.crc,
                                    max_content,     nullptr};
    DecodedEntry whole;
    const int whole_rc = decode_entry(whole_in, whole);
    const uint64_t whole_corrected = whole.corrected_bits;
    if (c.verifies) {
        ASSERT_EQ(whole_rc, 0);
        EXPECT_EQ(
            std::vector<uint8_t>(whole.content.data, whole.content.data + whole.content.length),
            content);
    } else if (c.ecc.t == 0 && !c.ecc.pinned && !c.reader_fails) {
        EXPECT_EQ(whole_rc, -1); // without a code there is no candidate to try either
    }

    for (int workers : {0, 2, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const uint64_t fail_at = c.reader_fails ? e.stored.size() / 2 : UINT64_MAX;
        const StreamRun run = stream(e, max_content, workers, fail_at);
        EXPECT_EQ(run.rc, c.verifies ? 0 : -1);
        if (!c.verifies) continue;
        EXPECT_TRUE(run.written == content);
        EXPECT_EQ(run.result.corrected_bits, whole_corrected);
        EXPECT_EQ(run.progress, e.stored.size());
        if (c.ecc.pinned) {
            const uint64_t data = bch_data_bytes(*c.ecc.pinned);
            EXPECT_EQ(run.result.codewords, (e.blob_len + data - 1) / data);
        }
        if (!e.code_used) {
            EXPECT_EQ(run.result.codewords, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryStream, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

// An entry of twelve members, more than are in flight on any pool here (one per worker and one
// more), so that the stream waits for room and takes members as they come: one slice of text
// compressed once and its member repeated, under the m = 22 code of t = 8. Intact, with bits
// within t in every codeword, and with one codeword beyond t in the middle.
TEST(EntryStreamMembers, ManyMoreMembersThanWorkers) {
    const uint64_t slice = compress_slice_bytes(1);
    const std::vector<uint8_t> part = numbers_text(slice, 35); // seed 35
    ByteBuffer member;
    ASSERT_EQ(compress_buffer(part.data(), part.size(), 1, member), 0);
    Encoded base;
    std::vector<uint8_t> content, blob;
    for (int i = 0; i < 12; ++i) {
        content.insert(content.end(), part.begin(), part.end());
        blob.insert(blob.end(), member.data, member.data + member.length);
    }
    const BchPoly* code = bch_find_by_id(FALLBACK_CODE_BY_T[8]);
    ASSERT_NE(code, nullptr);
    base.stored.resize(bch_encoded_size(blob.size(), *code));
    ASSERT_EQ(bch_encode_blob(blob.data(), blob.size(), *code, base.stored.data()),
              base.stored.size());
    base.blob_len = blob.size();
    base.code_id = code->id;
    base.code_used = 1;
    base.level = 1;
    sha256(content.data(), content.size(), base.sha);
    base.crc = crc16(blob.data(), blob.size());

    const uint64_t codewords = (blob.size() + bch_data_bytes(*code) - 1) / bch_data_bytes(*code);
    struct Damage {
        const char* name;
        void (*apply)(Encoded&, uint64_t&);
        bool verifies;
        uint64_t corrected; // per codeword
    };
    for (const Damage& d :
         {Damage{"intact", intact, true, 0}, Damage{"within t", bits_within_t, true, 3},
          Damage{"beyond t", bits_beyond_t, false, 0}}) {
        SCOPED_TRACE(d.name);
        Encoded e = base;
        uint64_t max_content = content.size();
        d.apply(e, max_content);
        for (int workers : {0, 2, 8}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const StreamRun run = stream(e, max_content, workers, UINT64_MAX);
            EXPECT_EQ(run.rc, d.verifies ? 0 : -1);
            if (!d.verifies) continue;
            EXPECT_TRUE(run.written == content);
            EXPECT_EQ(run.result.codewords, codewords);
            EXPECT_EQ(run.result.corrected_bits, d.corrected * codewords);
            EXPECT_EQ(run.progress, e.stored.size());
        }
    }
}

TEST(EntryStreamThreshold, StoredOrContentSizeDecides) {
    EXPECT_FALSE(entry_is_streamed(ENTRY_STREAM_MIN_BYTES - 1, ENTRY_STREAM_MIN_BYTES - 1));
    EXPECT_TRUE(entry_is_streamed(ENTRY_STREAM_MIN_BYTES, 0));
    EXPECT_TRUE(entry_is_streamed(10, ENTRY_STREAM_MIN_BYTES));
    EXPECT_TRUE(entry_is_streamed(4096, 0, 4096));
}

} // namespace
} // namespace varnu
