// The entry pipeline: content -> SHA-256 -> lzip members, one per slice (kept only when together
// strictly smaller than the content) -> CRC16 of the blob -> BCH codewords, and back. Decoding
// accepts data only when the blob's CRC16 and the content's SHA-256 both match; when standard
// decoding does not give such data it tries up to MAX_CANDIDATES alternative blobs, held as block
// replacements over one decoded image.
// Results: encode_entry returns 0 or -1; decode_entry and unpack_and_verify 0, -1, or 1 for
// content that checks out under another size than the entry's; outputs in the result record
// (or out-parameters); the record forms print nothing. The mode layer prints what a
// result asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "payload/checksum.h"
#include "runtime/runtime.h"

namespace varnu {

struct BchPoly;
struct Compressor;

// Error-correction request of a run: t = 0 means no BCH code unless a code is pinned (poly=).
struct EccChoice {
    int t = 8;
    const BchPoly* pinned = nullptr;
};

constexpr int MAX_CANDIDATES = 16;
constexpr uint64_t ENTRY_NO_SIZE_LIMIT = UINT64_MAX;
// The content bound an entry is decoded with: its header's original size, which never stands
// for "no limit" (no entry can hold 2^64 - 1 bytes, so that claim fits no blob).
constexpr uint64_t entry_content_limit(uint64_t original_size) {
    return original_size == ENTRY_NO_SIZE_LIMIT ? ENTRY_NO_SIZE_LIMIT - 1 : original_size;
}

// What one entry is encoded from.
struct EntryEncodeInput {
    const uint8_t* content = nullptr;
    uint64_t content_len = 0;
    int level = 0; // 0..9
    EccChoice ecc;
    Compressor* compressor = nullptr; // reused when given, else a fresh encoder for this entry
    // When given, content_len is added to it (as the compressor takes the bytes, if it runs).
    std::atomic<uint64_t>* progress = nullptr;
};

// What encoding one entry hands out: the stored bytes and the header fields they determine.
struct EncodedEntry {
    ByteBuffer stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0; // 0 without a code
    int code_used = 0;
    int level = 0; // effective level: 0 when the blob is the content
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};
    uint16_t crc16 = 0; // of the blob
};

// Encodes one entry. 0 with out filled; -1 (out empty, nothing printed) when compression fails,
// no code fits (bad t) or the BCH encoder writes a wrong size.
[[nodiscard]] int encode_entry(const EntryEncodeInput& in, EncodedEntry& out);

// The positional form of encode_entry. Encodes content at level 0..9 with ecc. On 0: out_stored
// holds the stored bytes (out_stored.length = stored size), and the blob length, code id (0 without
// a code), code-used flag, effective level (0 when the blob is the content), SHA-256 of the content
// and, when out_crc16 is not null, the blob's CRC16 are set. -1 (nothing handed out, nothing
// printed) when compression fails, no code fits (bad t) or the BCH encoder writes a wrong size.
[[nodiscard]] int encode_entry(const uint8_t* content, uint64_t content_len, int level,
                               const EccChoice& ecc, ByteBuffer& out_stored, uint64_t& out_blob_len,
                               uint16_t& out_code_id, int& out_code_used, int& out_level,
                               uint8_t out_sha256[SHA256_DIGEST_SIZE], uint16_t* out_crc16);

// What one entry is decoded from: its stored bytes and the header fields that describe them.
struct EntryDecodeInput {
    const uint8_t* stored = nullptr;
    uint64_t stored_len = 0;
    int level = 0;
    int code_used = 0; // the BCH flag
    uint32_t code_id = 0;
    const uint8_t* expected_sha256 = nullptr; // SHA256_DIGEST_SIZE bytes
    uint64_t blob_len = 0;
    uint16_t stored_crc16 = 0;
    uint64_t max_content = ENTRY_NO_SIZE_LIMIT; // pass the header's original_size
    // When given, stored_len is added to it in all, in pieces as the codewords are decoded.
    std::atomic<uint64_t>* progress = nullptr;
};

// What decoding one entry hands out.
struct DecodedEntry {
    ByteBuffer content;          // the verified content (on success)
    uint64_t corrected_bits = 0; // bits corrected by standard decoding
    uint64_t content_size = 0;   // result 1: the size of the content that checked out
    // On failure: when crc16_mismatch is set the caller owes the user the CRC16 message,
    // report_crc16_mismatch(stored_crc16, crc16_computed).
    bool crc16_mismatch = false;
    uint16_t crc16_computed = 0;
};

// Decodes one entry; prints nothing. 0 with the content in out; 1 when a blob passes the CRC16
// and its content the SHA-256 but that content is not max_content bytes long (out.content is
// empty, out.content_size says its size: the entry's size is wrong); -1 when the stored and blob
// sizes disagree, the code is unknown, or no blob passes both checks. Content beyond
// max_content is never held in memory.
[[nodiscard]] int decode_entry(const EntryDecodeInput& in, DecodedEntry& out);

// What the standard decoding of an entry's first codewords gives of its content, for a reader
// that checks the bytes it needs by digests of its own (the members of a solid group): the
// codewords are decoded from the first, and the blob they make decompressed, until want bytes
// of content came out, a codeword does not decode or the blob stops decoding. content holds
// the bytes decoded (at most want; fewer when decoding stopped short), corrected_bits the bits
// corrected in the codewords decoded. Nothing is checked against the entry's CRC16 or SHA-256,
// and nothing past the codewords that hold those bytes is read. Prints nothing.
struct DecodedPrefix {
    ByteBuffer content;
    uint64_t corrected_bits = 0;
};
void decode_entry_prefix(const EntryDecodeInput& in, uint64_t want, DecodedPrefix& out);

// Turns a blob back into content: decompressed when compressed != 0, else copied; 0 when the
// result's SHA-256 equals expected_sha256 (out holds it), else -1 (out empty). Prints nothing.
// A compressed blob must be whole lzip members back to back (each trailer's member size leading
// to the previous member, the first at offset 0); decompression never passes the sum of the
// data sizes the trailers state. Unless max_content is ENTRY_NO_SIZE_LIMIT, content of another
// size than max_content (the members' data sizes in all, a stored blob's length) is only
// digested, never kept: 1 when its SHA-256 matches all the same (out empty). found_size, when
// given, receives the content's size on 0 and 1.
[[nodiscard]] int unpack_and_verify(const uint8_t* blob, uint64_t blob_len, int compressed,
                                    const uint8_t expected_sha256[SHA256_DIGEST_SIZE],
                                    ByteBuffer& out, uint64_t max_content = ENTRY_NO_SIZE_LIMIT,
                                    uint64_t* found_size = nullptr);

// The members of one compressed blob image as far as they were decoded, for
// unpack_and_verify_changed: by where each begins and its size, whether lzip decodes it, its
// content (up to MEMBER_CACHE_BYTES of content in all) and the SHA-256 state after it and every
// member before it.
struct MemberCache {
    struct Member {
        bool tried = false; // decoded once
        bool ok = false;    // lzip decodes it against its trailer
        bool kept = false;  // content holds what it decodes to
        ByteBuffer content;
        bool has_prefix = false;
        Sha256Context prefix;
    };
    std::map<std::pair<uint64_t, uint64_t>, Member> members;
    uint64_t held = 0; // content bytes kept
};
constexpr uint64_t MEMBER_CACHE_BYTES = uint64_t{1} << 30;

// unpack_and_verify (compressed) of a blob that differs from the image cache was filled from
// only in the byte ranges `changed` (in order, disjoint): the same result, content and
// found_size, with only the members those ranges touch decompressed (the others come from
// cache, decoded into it the first time they are met) and the digest resumed after the last
// unchanged member before the first change. The image under cache must not change otherwise.
[[nodiscard]] int unpack_and_verify_changed(
    const uint8_t* blob, uint64_t blob_len, const std::vector<ByteRange>& changed,
    MemberCache& cache, const uint8_t expected_sha256[SHA256_DIGEST_SIZE], ByteBuffer& out,
    uint64_t max_content = ENTRY_NO_SIZE_LIMIT, uint64_t* found_size = nullptr);

} // namespace varnu
