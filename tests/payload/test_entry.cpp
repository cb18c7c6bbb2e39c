// The entry pipeline: level and code choices of the encoder, and the decoder's acceptance rules
// (corrections up to t, the CRC16 mismatch handed to the caller, silent SHA-256 and size failures,
// parity-only damage, candidate recovery beyond t, the decompression limit).
#include "payload/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"
#include "support/test_support.h"

namespace varnu {
namespace {

struct Encoded {
    int rc = -1;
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
    e.rc = encode_entry(content.data(), content.size(), level, ecc, stored, e.blob_len, e.code_id,
                        e.code_used, e.level, e.sha, &e.crc);
    e.stored.assign(stored.data, stored.data + stored.length);
    return e;
}

struct Decoded {
    int rc = -1;
    std::vector<uint8_t> content;
    uint64_t corrected = 0;
    uint64_t content_size = 0;   // rc 1: the size of the content that checked out
    bool crc16_mismatch = false; // the caller owes the CRC16 message
    uint16_t crc16_computed = 0;
};

// Decodes e, keeping what the result asks its caller to report.
Decoded decode(const Encoded& e, uint64_t max_content = ENTRY_NO_SIZE_LIMIT) {
    Decoded d;
    DecodedEntry r;
    d.rc = decode_entry(EntryDecodeInput{e.stored.data(), e.stored.size(), e.level, e.code_used,
                                         e.code_id, e.sha, e.blob_len, e.crc, max_content},
                        r);
    d.corrected = r.corrected_bits;
    d.content_size = r.content_size;
    d.crc16_mismatch = r.crc16_mismatch;
    d.crc16_computed = r.crc16_computed;
    d.content.assign(r.content.data, r.content.data + r.content.length);
    return d;
}

std::vector<uint8_t> text_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("entry pipeline text "[i % 20]);
    return v;
}

EccChoice with_t(int t) {
    return EccChoice{t, nullptr};
}
EccChoice pinned(uint32_t id) {
    return EccChoice{8, bch_find_by_id(id)};
}

// Flips count distinct code bits (data and parity bits, no padding) of codeword `index` of the
// stored bytes; first_parity restricts the flips to the parity bits.
void damage_codeword(Encoded& e, uint64_t index, int count, uint64_t seed, bool parity_only) {
    const BchPoly* code = bch_find_by_id(e.code_id);
    ASSERT_NE(code, nullptr);
    const uint64_t k = bch_data_bytes(*code), np = bch_parity_bytes(*code);
    const uint64_t offset = index * (k + np);
    const uint64_t d = std::min<uint64_t>(k, e.blob_len - index * k);
    const uint64_t first = parity_only ? 8 * d : 0, end = 8 * d + code->parity_bits;
    std::vector<uint8_t> noise = test::random_bytes(8 * 64, seed);
    std::set<uint64_t> chosen;
    for (size_t i = 0; chosen.size() < static_cast<size_t>(count); ++i) {
        uint64_t r = 0;
        std::memcpy(&r, noise.data() + 8 * (i % 64), 8);
        chosen.insert(first + (r ^ (i * 0x9E3779B97F4A7C15ull)) % (end - first));
    }
    for (uint64_t bit : chosen) bch_flip_bit(e.stored.data() + offset, bit);
}

TEST(EntryEncode, LevelAndCodeChoices) {
    const std::vector<uint8_t> text = text_bytes(5000);
    const std::vector<uint8_t> noise = test::random_bytes(5000, 31);

    // Level 0 stores the content; t = 8 picks the smallest code that holds it in one codeword.
    Encoded e = encode(text, 0, with_t(8));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.blob_len, text.size());
    EXPECT_EQ(e.code_used, 1);
    ASSERT_EQ(bch_choose_for_length(text.size(), 8), bch_find_by_id(e.code_id));
    EXPECT_EQ(e.stored.size(), bch_encoded_size(text.size(), *bch_find_by_id(e.code_id)));
    EXPECT_TRUE(std::equal(text.begin(), text.end(), e.stored.begin())); // data bytes first
    EXPECT_EQ(e.crc, crc16(text.data(), text.size()));

    // Compressible content at level 6 keeps the member as the blob.
    e = encode(text, 6, with_t(8));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.level, 6);
    EXPECT_LT(e.blob_len, text.size());

    // Incompressible content at level 6 is stored with level 0.
    e = encode(noise, 6, with_t(8));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.blob_len, noise.size());

    // -e 0: the blob itself is stored, no code, CRC16 still filled in.
    e = encode(text, 6, with_t(0));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.code_used, 0);
    EXPECT_EQ(e.code_id, 0);
    EXPECT_EQ(e.stored.size(), e.blob_len);
    EXPECT_EQ(e.crc, crc16(e.stored.data(), e.stored.size()));

    // A pinned code wins over t (also over t = 0) and spreads a long blob over many codewords.
    e = encode(noise, 0, EccChoice{0, bch_find_by_id(1)});
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.code_id, 1);
    EXPECT_EQ(e.code_used, 1);
    EXPECT_EQ(e.stored.size(), bch_encoded_size(noise.size(), *bch_find_by_id(1)));
    EXPECT_GT(e.stored.size(), noise.size() + 300); // 334 codewords of 15 data bytes

    // An empty file: the blob is empty, level 0, the stored bytes are one codeword's parity.
    e = encode({}, 6, with_t(8));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.blob_len, 0u);
    EXPECT_EQ(e.crc, 0xFFFF);
    EXPECT_EQ(bch_find_by_id(e.code_id), bch_choose_for_length(0, 8));
    EXPECT_EQ(e.stored.size(), bch_parity_bytes(*bch_find_by_id(e.code_id)));
}

TEST(EntryEncode, FallbackCodeForLongBlobsAndBadT) {
    const std::vector<uint8_t> big = test::random_bytes(600000, 32); // beyond one m = 22 codeword
    for (int t : {1, 8, 32}) {
        ASSERT_EQ(bch_choose_for_length(big.size(), t), nullptr);
        Encoded e = encode(big, 0, with_t(t));
        ASSERT_EQ(e.rc, 0) << "t=" << t;
        EXPECT_EQ(e.code_id, FALLBACK_CODE_BY_T[t]);
        EXPECT_EQ(bch_find_by_id(e.code_id)->m, 22);
        EXPECT_EQ(e.stored.size(), bch_encoded_size(big.size(), *bch_find_by_id(e.code_id)));
    }
    for (int t : {3, 5, 33, 64}) {
        Encoded e = encode(big, 0, with_t(t));
        EXPECT_EQ(e.rc, -1) << "t=" << t;
        EXPECT_TRUE(e.stored.empty());
    }
}

// One damaged-entry case: how the entry was made, what was done to it, what decoding gives.
struct DecodeCase {
    const char* name;
    int level;
    EccChoice ecc;
    void (*alter)(Encoded&); // null: left clean
    int rc;
    int64_t corrected; // -1: not checked
    bool mismatch;     // the result asks for the CRC16 message (stored 0000 included)
};

void flip_first_bit(Encoded& e) {
    e.stored[0] ^= 0x80;
}
void wrong_crc(Encoded& e) {
    e.crc ^= 0x0101;
}
void zero_crc(Encoded& e) {
    e.crc = 0;
}
void wrong_sha(Encoded& e) {
    e.sha[31] ^= 1;
}
void longer_stored(Encoded& e) {
    e.stored.push_back(0);
}
void shorter_stored(Encoded& e) {
    e.stored.pop_back();
}
void unknown_code(Encoded& e) {
    e.code_id = 83;
}
void blob_len_huge(Encoded& e) {
    e.blob_len = UINT64_MAX - 3;
}
void t_errors_everywhere(Encoded& e) { // code 11: t = 8, 117 data bytes per codeword
    const uint64_t blocks = (e.blob_len + 116) / 117;
    for (uint64_t i = 0; i < blocks; ++i) damage_codeword(e, i, 8, 1000 + i, false);
}

const DecodeCase DECODE_CASES[] = {
    {"clean", 6, with_t(8), nullptr, 0, 0, false},
    {"cleanWithoutCode", 6, with_t(0), nullptr, 0, 0, false},
    {"oneBitFlipped", 6, with_t(8), flip_first_bit, 0, 1, false},
    {"tErrorsInEveryCodeword", 0, pinned(11), t_errors_everywhere, 0, 8 * 18, false},
    {"wrongCrcWithoutCode", 6, with_t(0), wrong_crc, -1, 0, true},
    {"zeroCrcWithoutCode", 6, with_t(0), zero_crc, -1, 0, true},
    {"wrongCrcWithCode", 6, with_t(8), wrong_crc, -1, 0, true},
    {"zeroCrcWithCode", 0, pinned(11), zero_crc, -1, 0, true},
    {"wrongShaWithoutCode", 6, with_t(0), wrong_sha, -1, 0, false},
    {"wrongShaWithCode", 6, with_t(8), wrong_sha, -1, 0, false},
    {"storedOneLonger", 6, with_t(8), longer_stored, -1, 0, false},
    {"storedOneShorter", 6, with_t(8), shorter_stored, -1, 0, false},
    {"storedOneLongerWithoutCode", 6, with_t(0), longer_stored, -1, 0, false},
    {"unknownCode", 6, with_t(8), unknown_code, -1, 0, false},
    {"blobSizeNear2To64", 6, with_t(8), blob_len_huge, -1, 0, false},
    {"blobSizeNear2To64WithoutCode", 6, with_t(0), blob_len_huge, -1, 0, false},
};

class EntryDecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(EntryDecodeTable, Outcome) {
    const DecodeCase& c = GetParam();
    const std::vector<uint8_t> content =
        c.level == 0 ? test::random_bytes(2100, 41) : text_bytes(9000);
    Encoded e = encode(content, c.level, c.ecc);
    ASSERT_EQ(e.rc, 0);
    if (c.alter) c.alter(e);
    Decoded d = decode(e);
    EXPECT_EQ(d.rc, c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(d.content, content);
        EXPECT_FALSE(d.crc16_mismatch);
    } else {
        EXPECT_TRUE(d.content.empty());
    }
    if (c.corrected >= 0) {
        EXPECT_EQ(d.corrected, static_cast<uint64_t>(c.corrected));
    }
    // The computed CRC16 reported is that of the (corrected) blob as written.
    Encoded clean = encode(content, c.level, c.ecc);
    EXPECT_EQ(d.crc16_mismatch, c.mismatch);
    if (c.mismatch) {
        EXPECT_EQ(d.crc16_computed, clean.crc);
    }

    // Decoding prints nothing; its progress counter gets the stored bytes exactly once, whatever
    // the outcome.
    DecodedEntry r;
    std::atomic<uint64_t> progress{5};
    testing::internal::CaptureStderr();
    const int rc = decode_entry(EntryDecodeInput{.stored = e.stored.data(),
                                                 .stored_len = e.stored.size(),
                                                 .level = e.level,
                                                 .code_used = e.code_used,
                                                 .code_id = e.code_id,
                                                 .expected_sha256 = e.sha,
                                                 .blob_len = e.blob_len,
                                                 .stored_crc16 = e.crc,
                                                 .progress = &progress},
                                r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(progress.load(), 5 + e.stored.size());
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(std::vector<uint8_t>(r.content.data, r.content.data + r.content.length), d.content);
    EXPECT_EQ(r.corrected_bits, d.corrected);
    EXPECT_EQ(r.crc16_mismatch, d.crc16_mismatch);
    EXPECT_EQ(r.crc16_computed, d.crc16_computed);
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryDecodeTable, testing::ValuesIn(DECODE_CASES),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.name);
                         });

// A fixture of one multi-codeword entry under code 11 (t = 8, 117 data bytes per codeword).
class EntryDamage : public testing::Test {
  protected:
    void SetUp() override {
        content = test::random_bytes(117 * 6 + 50, 51);
        e = encode(content, 0, pinned(11));
        ASSERT_EQ(e.rc, 0);
    }
    bool block_fails(uint64_t index) const {
        const BchPoly* code = bch_find_by_id(11);
        const uint64_t w = 117 + bch_parity_bytes(*code);
        std::vector<uint8_t> out(117);
        return bch_decode_codeword(e.stored.data() + index * w, w, 117, code, out.data(),
                                   nullptr) != 0;
    }
    std::vector<uint8_t> content;
    Encoded e;
};

TEST_F(EntryDamage, ParityOnlyDamageOfFailedBlockAccepted) {
    // Far more than t flips, all in the parity of block 2: that block fails standard decoding
    // but its data bytes are intact.
    damage_codeword(e, 2, 30, 61, true);
    ASSERT_TRUE(block_fails(2));
    Decoded d = decode(e);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.content, content);
    EXPECT_FALSE(d.crc16_mismatch);
}

TEST_F(EntryDamage, CandidatesRecoverBlockBeyondT) {
    // t + 1 errors in one block: standard decoding fails. Over fixed seeds 1..60 every outcome
    // is the exact content or a failure, and the candidate search recovers some of them.
    const Encoded clean = e;
    int recovered = 0;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        e = clean;
        damage_codeword(e, 1, 9, seed, false);
        if (!block_fails(1)) continue; // miscorrected to another codeword: not this case
        Decoded d = decode(e);
        if (d.rc != 0) continue;
        EXPECT_EQ(d.content, content) << "seed " << seed;
        EXPECT_EQ(d.corrected, 0u) << "seed " << seed; // an accepted candidate leaves it alone
        EXPECT_FALSE(d.crc16_mismatch) << "seed " << seed;
        ++recovered;
    }
    std::printf("recovered %d of 60 patterns of t + 1 errors\n", recovered);
    EXPECT_GT(recovered, 0);
}

// Forty errors in one block (seed 81): standard decoding fails and the candidate search finds
// nothing, so no CRC16 is ever computed and none is reported; the mismatch messages of images
// that were computed are in the table above.
TEST_F(EntryDamage, HeavyDamageFailsWithoutACrcMessage) {
    damage_codeword(e, 3, 40, 81, false);
    ASSERT_TRUE(block_fails(3));
    Decoded d = decode(e);
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(d.content.empty());
    EXPECT_FALSE(d.crc16_mismatch);
}

// An entry of many pieces of the progress counter (3 MiB under code 11): the counter ends at
// the stored size whether standard decoding runs through, or stops at a codeword beyond the
// code's reach in the middle (seed 91) and the candidate search takes over.
TEST(EntryDecode, ProgressOfALargeEntryCountsEachStoredByteOnce) {
    const std::vector<uint8_t> content = test::random_bytes(3 << 20, 91);
    const Encoded clean = encode(content, 0, pinned(11));
    ASSERT_EQ(clean.rc, 0);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "clean");
        Encoded e = clean;
        if (damaged) damage_codeword(e, content.size() / 117 / 2, 40, 91, false);
        std::atomic<uint64_t> progress{0};
        DecodedEntry r;
        const int rc = decode_entry(EntryDecodeInput{.stored = e.stored.data(),
                                                     .stored_len = e.stored.size(),
                                                     .level = e.level,
                                                     .code_used = e.code_used,
                                                     .code_id = e.code_id,
                                                     .expected_sha256 = e.sha,
                                                     .blob_len = e.blob_len,
                                                     .stored_crc16 = e.crc,
                                                     .progress = &progress},
                                    r);
        EXPECT_EQ(rc, damaged ? -1 : 0);
        EXPECT_EQ(progress.load(), e.stored.size());
        // The codewords alone count the same.
        progress = 0;
        std::vector<uint8_t> out(e.blob_len);
        (void)bch_decode_blob(e.stored.data(), e.stored.size(), e.blob_len,
                              bch_find_by_id(e.code_id), out.data(), nullptr, &progress);
        EXPECT_EQ(progress.load(), e.stored.size());
    }
}

TEST(EntryDecode, EmptyFile) {
    for (int t : {0, 8}) {
        Encoded e = encode({}, 6, with_t(t));
        ASSERT_EQ(e.rc, 0);
        Decoded d = decode(e, 0);
        EXPECT_EQ(d.rc, 0) << "t=" << t;
        EXPECT_TRUE(d.content.empty());
        if (t != 0) { // one flipped parity bit is corrected
            e.stored[0] ^= 0x01;
            d = decode(e, 0);
            EXPECT_EQ(d.rc, 0);
            EXPECT_EQ(d.corrected, 1u);
        }
    }
}

// The entry's size (max_content) against the content its blob holds. A blob that passes the
// CRC16 and whose content passes the SHA-256 under another size gives 1 and that size, with
// no content held (so a lying size costs no memory); with a wrong digest as well it is damage.
TEST(EntryDecode, ContentOfAnotherSizeThanTheEntrys) {
    const std::vector<uint8_t> content = text_bytes(200000);
    const uint64_t n = content.size();
    struct Case {
        const char* name;
        int level;
        EccChoice ecc;
        uint64_t max_content;
        bool wrong_digest;
        int rc;
    };
    const Case cases[] = {
        {"compressedExact", 6, with_t(8), n, false, 0},
        {"compressedOneLess", 6, with_t(8), n - 1, false, 1},
        {"compressedOneMore", 6, with_t(0), n + 1, false, 1},
        {"compressedClaims2To40", 6, with_t(8), uint64_t{1} << 40, false, 1},
        {"compressedClaimsNothing", 6, with_t(8), 0, false, 1},
        {"compressedOneLessWrongDigest", 6, with_t(8), n - 1, true, -1},
        {"storedExact", 0, with_t(8), n, false, 0},
        {"storedOneLess", 0, with_t(8), n - 1, false, 1},
        {"storedOneMoreWithoutCode", 0, with_t(0), n + 1, false, 1},
        {"storedOneMoreWrongDigest", 0, with_t(0), n + 1, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoded e = encode(content, c.level, c.ecc);
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.level != 0, c.level != 0);
        if (c.wrong_digest) wrong_sha(e);
        const Decoded d = decode(e, c.max_content);
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_FALSE(d.crc16_mismatch);
        EXPECT_TRUE(d.content == (c.rc == 0 ? content : std::vector<uint8_t>{}));
        EXPECT_EQ(d.content_size, c.rc >= 0 ? n : 0);
    }
}

// Verifying a blob that differs from a base image in some ranges, member by member through a
// cache filled from that image, gives what verifying the whole blob gives, trial after trial
// on one cache: the same result, content and size. The base has a damaged middle member, as a
// search's base image does; the trials put back or damage members, break the chain of
// trailers or make the data sizes disagree with the entry's.
// The standard decoding of an entry's first codewords: exactly the content's first bytes asked
// for (never more), and where a codeword does not decode, only what lies before it; stored
// and compressed blobs alike.
TEST(EntryDecode, PrefixStopsAtWhatIsWantedOrAtTheFirstLostCodeword) {
    std::vector<uint8_t> content = test::random_bytes(40000, 5);
    for (uint8_t& b : content) b = static_cast<uint8_t>("0123456789abcdef"[b & 15]);
    struct Case {
        int level;
        uint64_t want;
        bool damaged;      // t + 1 errors in codeword 100 (blob bytes 11,700..11,816)
        uint64_t expected; // content bytes; UINT64_MAX: fewer than want, at least 1,000
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {0, 1, false, 1},
        {0, 25000, false, 25000},
        {0, 40000, false, 40000},
        {0, 90000, false, 40000},
        {0, 30000, true, 11700},
        {0, 11700, true, 11700},
        {6, 1, false, 1},
        {6, 25000, false, 25000},
        {6, 40000, false, 40000},
        {6, 90000, false, 40000},
        {6, 1000, true, 1000},
        {6, 40000, true, UINT64_MAX},
    };
    for (const Case& c : cases) {
        Encoded e = encode(content, c.level, pinned(11));
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.level, c.level);
        ASSERT_GT(e.blob_len, 101u * 117) << c.level;
        if (c.damaged) damage_codeword(e, 100, 9, 3, false);
        DecodedPrefix prefix;
        decode_entry_prefix(EntryDecodeInput{e.stored.data(), e.stored.size(), e.level, e.code_used,
                                             e.code_id, e.sha, e.blob_len, e.crc, content.size()},
                            c.want, prefix);
        const std::string name =
            std::to_string(c.level) + " " + std::to_string(c.want) + (c.damaged ? " damaged" : "");
        const std::vector<uint8_t> got(prefix.content.data,
                                       prefix.content.data + prefix.content.length);
        if (c.expected == UINT64_MAX) {
            EXPECT_LT(got.size(), c.want) << name;
            EXPECT_GE(got.size(), 1000u) << name;
        } else {
            EXPECT_EQ(got.size(), c.expected) << name;
        }
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin())) << name;
        EXPECT_EQ(prefix.corrected_bits, 0u) << name;
    }
}

TEST(EntryDecode, ChangedMembersVerifyAsTheWholeBlob) {
    const uint64_t slice = compress_slice_bytes(1);
    std::vector<uint8_t> content = text_bytes(4 * slice + 777);
    const std::vector<uint8_t> noise = test::random_bytes(content.size() / 16 + 1, 81); // seed 81
    for (size_t i = 0; i < content.size(); i += 16) content[i] ^= noise[i / 16] & 7;
    ByteBuffer packed;
    ASSERT_EQ(0, compress_buffer(content.data(), content.size(), 1, packed));
    const std::vector<uint8_t> blob(packed.data, packed.data + packed.length);
    std::vector<LzipMember> members;
    ASSERT_TRUE(lzip_member_walk(blob.data(), blob.size(), members));
    ASSERT_EQ(5u, members.size());
    uint8_t sha[SHA256_DIGEST_SIZE];
    sha256(content.data(), content.size(), sha);
    const uint64_t n = content.size();

    // Eight bytes in the middle of member m, and the last byte of its trailer (its member size).
    const auto middle = [&](int m) {
        const uint64_t at = members[m].begin + members[m].size / 2;
        return ByteRange{at, at + 8};
    };
    const auto member_size_byte = [&](int m) {
        const uint64_t at = members[m].begin + members[m].size - 8;
        return ByteRange{at, at + 1};
    };
    const auto flipped = [](std::vector<uint8_t> bytes, const ByteRange& r) {
        for (uint64_t i = r.begin; i < r.end; ++i) bytes[i] ^= 0x5A;
        return bytes;
    };
    const std::vector<uint8_t> base = flipped(blob, middle(2));
    struct Trial {
        const char* name;
        std::vector<ByteRange> changed; // ranges where the trial differs from base
        std::vector<uint8_t> image;
        uint64_t max_content;
    };
    const std::vector<Trial> trials = {
        {"the base as it is", {}, base, n},
        {"another member damaged as well", {middle(0)}, flipped(base, middle(0)), n},
        {"the damaged member put back", {middle(2)}, blob, n},
        // Ranges may name bytes that are the base's: the damaged member is then checked too.
        {"the base, the last member named", {middle(4)}, base, n},
        {"put back, two more ranges given", {middle(1), middle(2), middle(4)}, blob, n},
        {"put back, the last member damaged", {middle(2), middle(4)}, flipped(blob, middle(4)), n},
        {"a trailer that no longer chains",
         {middle(2), member_size_byte(3)},
         flipped(blob, member_size_byte(3)),
         n},
        {"put back, the entry's size one less", {middle(2)}, blob, n - 1},
        {"put back, no size given", {middle(2)}, blob, ENTRY_NO_SIZE_LIMIT},
        {"the first member damaged", {middle(0)}, flipped(base, middle(0)), n},
        {"put back once more", {middle(2)}, blob, n},
    };
    MemberCache cache;
    for (const Trial& t : trials) {
        SCOPED_TRACE(t.name);
        ByteBuffer whole, changed;
        uint64_t whole_size = 12345, changed_size = 12345;
        const int want = unpack_and_verify(t.image.data(), t.image.size(), 1, sha, whole,
                                           t.max_content, &whole_size);
        const int got = unpack_and_verify_changed(t.image.data(), t.image.size(), t.changed, cache,
                                                  sha, changed, t.max_content, &changed_size);
        EXPECT_EQ(want, got);
        EXPECT_EQ(whole_size, changed_size);
        EXPECT_TRUE(std::vector<uint8_t>(whole.data, whole.data + whole.length) ==
                    std::vector<uint8_t>(changed.data, changed.data + changed.length));
    }
    // The trials that put the member back are accepted, with the content.
    ByteBuffer out;
    EXPECT_EQ(0,
              unpack_and_verify_changed(blob.data(), blob.size(), {middle(2)}, cache, sha, out, n));
    EXPECT_TRUE(std::vector<uint8_t>(out.data, out.data + out.length) == content);
}

} // namespace
} // namespace varnu
