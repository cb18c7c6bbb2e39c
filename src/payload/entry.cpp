// Entry encoding and decoding. The blob is the lzip member when it is strictly smaller than the
// content, else the content itself; it is protected by the code pinned by the run, the smallest
// code of the run's t that holds it in one codeword, or the m = 22 code of that t. Decoding
// tries the standard decoding, then block-replacement candidates over one base image.
#include "payload/entry.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"
#include "payload/payload_internal.h"

namespace varnu {

namespace {

void copy_into(ByteBuffer& out, const uint8_t* data, uint64_t len) {
    byte_buffer_alloc(out, len);
    if (len > 0) std::memcpy(out.data, data, len);
}

} // namespace

const BchPoly* choose_code(uint64_t blob_len, const EccChoice& ecc, bool& no_code) {
    no_code = false;
    if (ecc.pinned) return ecc.pinned;
    if (ecc.t <= 0) {
        no_code = true;
        return nullptr;
    }
    if (const BchPoly* code = bch_choose_for_length(blob_len, ecc.t)) return code;
    return bch_fallback_for_t(ecc.t); // null for t outside 1, 2, 4, 8, 16, 32
}

int encode_entry(const EntryEncodeInput& in, EncodedEntry& out) {
    out = EncodedEntry{};
    out.level = in.level;
    sha256(in.content, in.content_len, out.sha256);

    // The blob: the member when strictly smaller, else the content itself (used in place).
    // A member is never shorter than its header and trailer, so content of at most that many
    // bytes is never made smaller and is not given to the compressor (whose restart clears
    // megabytes of match-finder tables: most of the cost of a small entry).
    ByteBuffer packed;
    const uint8_t* blob = in.content;
    uint64_t blob_len = in.content_len;
    if (in.level == 0 || in.content_len <= LZIP_MEMBER_OVERHEAD) {
        out.level = 0;
        if (in.progress) in.progress->fetch_add(in.content_len); // else the compressor counts
    } else {
        const int rc =
            in.compressor != nullptr
                ? compress_buffer(in.content, in.content_len, in.level, packed, *in.compressor,
                                  in.progress)
                : compress_buffer(in.content, in.content_len, in.level, packed, in.progress);
        if (rc != 0) return -1;
        if (packed.length < in.content_len) {
            blob = packed.data;
            blob_len = packed.length;
        } else {
            byte_buffer_free(packed);
            out.level = 0;
        }
    }

    bool no_code = false;
    const BchPoly* code = choose_code(blob_len, in.ecc, no_code);
    if (no_code) {
        out.crc16 = crc16(blob, blob_len);
        if (blob == packed.data && packed.data) {
            out.stored = std::move(packed);
        } else {
            copy_into(out.stored, blob, blob_len);
        }
        out.blob_len = blob_len;
        return 0;
    }
    if (!code) return -1;

    uint64_t encoded_size = 0;
    if (bch_encoded_size_checked(blob_len, *code, encoded_size) != 0) return -1;
    const uint16_t blob_crc = crc16(blob, blob_len);
    ByteBuffer encoded;
    byte_buffer_alloc(encoded, encoded_size);
    if (bch_encode_blob(blob, blob_len, *code, encoded.data) != encoded_size) return -1;
    out.stored = std::move(encoded);
    out.blob_len = blob_len;
    out.code_id = code->id;
    out.code_used = 1;
    out.crc16 = blob_crc;
    return 0;
}

int encode_entry(const uint8_t* content, uint64_t content_len, int level, const EccChoice& ecc,
                 ByteBuffer& out_stored, uint64_t& out_blob_len, uint16_t& out_code_id,
                 int& out_code_used, int& out_level, uint8_t out_sha256[SHA256_DIGEST_SIZE],
                 uint16_t* out_crc16) {
    byte_buffer_free(out_stored);
    EncodedEntry out;
    const int rc = encode_entry(EntryEncodeInput{content, content_len, level, ecc, nullptr}, out);
    out_blob_len = out.blob_len;
    out_code_id = out.code_id;
    out_code_used = out.code_used;
    out_level = rc == 0 ? out.level : level;
    std::memcpy(out_sha256, out.sha256, SHA256_DIGEST_SIZE);
    if (rc != 0) return -1;
    if (out_crc16) *out_crc16 = out.crc16;
    out_stored = std::move(out.stored);
    return 0;
}

namespace {

// True when the content of the member blob (data_size bytes, as its trailer states) has the
// expected digest; memory does not grow with data_size.
bool member_digest_matches(const uint8_t* blob, uint64_t blob_len, uint64_t data_size,
                           const uint8_t expected_sha256[SHA256_DIGEST_SIZE]) {
    // The content is digested as it is decompressed, nothing of it kept.
    Sha256Context sha;
    sha256_init(sha);
    uint64_t total = 0;
    StreamDecompressor decompressor([&](const uint8_t* data, uint64_t n) {
        if (n > data_size - total) return false;
        total += n;
        sha256_update(sha, data, n);
        return true;
    });
    if (decompressor.open() != 0 || decompressor.feed(blob, blob_len) != 0 ||
        decompressor.finish() != 0 || total != data_size)
        return false;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(sha, digest);
    return std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) == 0;
}

} // namespace

int unpack_and_verify(const uint8_t* blob, uint64_t blob_len, int compressed,
                      const uint8_t expected_sha256[SHA256_DIGEST_SIZE], ByteBuffer& out,
                      uint64_t max_content, uint64_t* found_size) {
    byte_buffer_free(out);
    const bool limited = max_content != ENTRY_NO_SIZE_LIMIT;
    // Content that checks out under another size than max_content: its size is handed out.
    auto other_size = [found_size](uint64_t size) {
        if (found_size) *found_size = size;
        return 1;
    };
    if (compressed) {
        // Each member's trailer states its size and what it decompresses to; members that do
        // not chain back to the blob's start are damaged before a byte is decompressed, and
        // decompression never goes past the sum of their data sizes. Members whose sum
        // disagrees with the entry's size are only digested, so that a lying size costs no
        // memory.
        uint64_t data_size = 0;
        if (!lzip_members_data_size(blob, blob_len, data_size)) return -1;
        if (limited && data_size != max_content)
            return member_digest_matches(blob, blob_len, data_size, expected_sha256)
                       ? other_size(data_size)
                       : -1;
        if (decompress_buffer(blob, blob_len, out, data_size) != 0) return -1;
    } else if (limited && blob_len != max_content) { // a stored blob is the content
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256(blob, blob_len, digest);
        return std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) == 0 ? other_size(blob_len)
                                                                             : -1;
    } else {
        copy_into(out, blob, blob_len);
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256(out.data, out.length, digest);
    if (std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) != 0) {
        byte_buffer_free(out);
        return -1;
    }
    if (found_size) *found_size = out.length;
    return 0;
}

int unpack_and_verify_changed(const uint8_t* blob, uint64_t blob_len,
                              const std::vector<ByteRange>& changed, MemberCache& cache,
                              const uint8_t expected_sha256[SHA256_DIGEST_SIZE], ByteBuffer& out,
                              uint64_t max_content, uint64_t* found_size) {
    byte_buffer_free(out);
    std::vector<LzipMember> members;
    if (!lzip_member_walk(blob, blob_len, members)) return -1;
    uint64_t total = 0;
    for (const LzipMember& m : members) total += m.data_size;
    // Members whose sizes disagree with the entry's are only digested, as for the whole blob.
    if (max_content != ENTRY_NO_SIZE_LIMIT && total != max_content)
        return unpack_and_verify(blob, blob_len, 1, expected_sha256, out, max_content, found_size);
    assert(std::is_sorted(changed.begin(), changed.end(),
                          [](const ByteRange& a, const ByteRange& b) { return a.end <= b.begin; }));
    const uint64_t first_change = changed.empty() ? blob_len : changed.front().begin;
    auto touched = [&changed](const LzipMember& m) {
        for (const ByteRange& r : changed)
            if (r.begin < m.begin + m.size && r.end > m.begin) return true;
        return false;
    };
    // Member i's content: decoded for this blob alone where a change touches it, else from the
    // cache (decoded into it the first time, kept while it has room). Null when lzip refuses it.
    std::vector<ByteBuffer> fresh(members.size());
    auto content_of = [&](size_t i) -> const ByteBuffer* {
        const LzipMember& m = members[i];
        if (touched(m))
            return decompress_buffer(blob + m.begin, m.size, fresh[i], m.data_size) == 0 ? &fresh[i]
                                                                                         : nullptr;
        MemberCache::Member& c = cache.members[{m.begin, m.size}];
        if (c.tried && !c.ok) return nullptr;
        if (c.kept) return &c.content;
        const bool keep = cache.held + m.data_size <= MEMBER_CACHE_BYTES;
        ByteBuffer& into = keep ? c.content : fresh[i];
        c.tried = true;
        c.ok = decompress_buffer(blob + m.begin, m.size, into, m.data_size) == 0;
        if (!c.ok) return nullptr;
        if (keep) {
            c.kept = true;
            cache.held += m.data_size;
        }
        return &into;
    };
    // The digest resumes after the last member before the first change whose state is known.
    Sha256Context sha;
    sha256_init(sha);
    size_t start = 0;
    for (size_t i = 0; i < members.size() && members[i].begin + members[i].size <= first_change;
         ++i) {
        auto it = cache.members.find({members[i].begin, members[i].size});
        if (it != cache.members.end() && it->second.has_prefix) {
            sha = it->second.prefix;
            start = i + 1;
        }
    }
    std::vector<const ByteBuffer*> parts(members.size(), nullptr);
    for (size_t i = start; i < members.size(); ++i) {
        parts[i] = content_of(i);
        if (parts[i] == nullptr) return -1;
        sha256_update(sha, parts[i]->data, parts[i]->length);
        if (members[i].begin + members[i].size <= first_change) {
            MemberCache::Member& c = cache.members[{members[i].begin, members[i].size}];
            c.prefix = sha;
            c.has_prefix = true;
        }
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(sha, digest);
    if (std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) != 0) return -1;
    byte_buffer_reserve(out, std::max<uint64_t>(total, 1));
    for (size_t i = 0; i < members.size(); ++i) {
        const ByteBuffer* part = parts[i] != nullptr ? parts[i] : content_of(i);
        if (part == nullptr) { // the same bytes decoded before
            byte_buffer_free(out);
            return -1;
        }
        if (part->length > 0) std::memcpy(out.data + out.length, part->data, part->length);
        out.length += part->length;
    }
    if (found_size) *found_size = total;
    return 0;
}

namespace {

// CRC16 bookkeeping of one decode: the value of the most recent CRC16 computed, if any.
struct CrcTrail {
    bool any = false;
    uint16_t last = 0;
    uint16_t take(const uint8_t* blob, uint64_t len) {
        any = true;
        last = crc16(blob, len);
        return last;
    }
};

int decode_without_code(const EntryDecodeInput& in, DecodedEntry& out) {
    if (in.stored_len != in.blob_len) return -1;
    const uint16_t computed = crc16(in.stored, in.stored_len);
    if (computed != in.stored_crc16) {
        out.crc16_mismatch = true;
        out.crc16_computed = computed;
        return -1;
    }
    return unpack_and_verify(in.stored, in.stored_len, in.level != 0, in.expected_sha256,
                             out.content, in.max_content, &out.content_size);
}

} // namespace

int decode_entry(const EntryDecodeInput& in, DecodedEntry& out) {
    byte_buffer_free(out.content);
    out.corrected_bits = 0;
    out.content_size = 0;
    out.crc16_mismatch = false;
    out.crc16_computed = 0;
    // Without standard decoding to count them, the stored bytes count as done at once.
    auto counted_whole = [&in] {
        if (in.progress) in.progress->fetch_add(in.stored_len, std::memory_order_relaxed);
    };
    if (!in.code_used) {
        counted_whole();
        return decode_without_code(in, out);
    }

    const BchPoly* code = bch_find_by_id(in.code_id);
    const uint64_t blob_len = in.blob_len;
    uint64_t encoded_size = 0;
    if (!code || bch_encoded_size_checked(blob_len, *code, encoded_size) != 0 ||
        encoded_size != in.stored_len) {
        counted_whole();
        return -1;
    }
    const int compressed = in.level != 0;
    // A blob whose content checks out under another size than the entry's ends the search
    // too (no other candidate can do better): result 1.
    int verdict = -1;
    auto accepts = [&](const uint8_t* blob) {
        verdict = unpack_and_verify(blob, blob_len, compressed, in.expected_sha256, out.content,
                                    in.max_content, &out.content_size);
        return verdict >= 0;
    };

    // Standard decoding. blob_len <= stored_len here, so the buffer is never larger than the
    // stored bytes already in memory; it becomes the base image of the candidate search.
    ByteBuffer image;
    byte_buffer_alloc(image, blob_len);
    CrcTrail trail;
    uint64_t corrected = 0;
    const bool standard_ok = bch_decode_blob(in.stored, in.stored_len, blob_len, code, image.data,
                                             &corrected, in.progress) == 0;
    if (standard_ok) {
        out.corrected_bits = corrected;
        if (trail.take(image.data, blob_len) == in.stored_crc16 && accepts(image.data))
            return verdict;
    }

    // Candidates: each one is the base image with one block replaced. Apply, test, undo, in
    // the order the search gives them.
    std::vector<BlobCandidateBlock> blocks;
    int count = bch_blob_candidate_blocks(in.stored, in.stored_len, blob_len, code, image.data,
                                          blocks, MAX_CANDIDATES);
    std::vector<uint8_t> saved;
    for (int i = 0; i < count && i < static_cast<int>(blocks.size()); ++i) {
        const BlobCandidateBlock& block = blocks[i];
        if (block.offset > blob_len || block.data.size() > blob_len - block.offset) continue;
        uint8_t* at = image.data + block.offset;
        saved.assign(at, at + block.data.size());
        if (!block.data.empty()) std::memcpy(at, block.data.data(), block.data.size());
        const bool accepted =
            trail.take(image.data, blob_len) == in.stored_crc16 && accepts(image.data);
        if (!saved.empty()) std::memcpy(at, saved.data(), saved.size());
        if (accepted) return verdict;
    }

    // A block that failed standard decoding kept its received data bytes in the base image;
    // when only its parity was damaged the base image itself is the blob. It is tried last and
    // its CRC16 does not change the message below.
    if (!standard_ok && count >= 0 && crc16(image.data, blob_len) == in.stored_crc16 &&
        accepts(image.data))
        return verdict;

    if (trail.any && trail.last != in.stored_crc16) {
        out.crc16_mismatch = true;
        out.crc16_computed = trail.last;
    }
    return -1;
}

void decode_entry_prefix(const EntryDecodeInput& in, uint64_t want, DecodedPrefix& out) {
    byte_buffer_free(out.content);
    out.corrected_bits = 0;
    const uint64_t L = in.blob_len;
    const bool compressed = in.level != 0;
    want = std::min(want, in.max_content);
    if (want == 0) return;
    StreamDecompressor decompressor(prefix_sink(out.content, want));
    if (compressed && decompressor.open() != 0) return;
    // Takes n more blob bytes: false once the content wanted is there or decoding stopped.
    auto take_blob = [&](const uint8_t* data, uint64_t n) {
        if (!compressed) {
            const uint64_t take = std::min(n, want - out.content.length);
            byte_buffer_append(out.content, data, take);
            return out.content.length < want;
        }
        return decompressor.feed(data, n) == 0 && out.content.length < want;
    };
    if (!in.code_used) {
        if (in.stored_len == L) (void)take_blob(in.stored, L);
        return;
    }
    const BchPoly* code = bch_find_by_id(in.code_id);
    uint64_t encoded = 0;
    if (!code || L == 0 || bch_encoded_size_checked(L, *code, encoded) != 0 ||
        encoded != in.stored_len)
        return;
    const BchContext* ctx = bch_context_get(*code);
    if (!ctx) return;
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t np = bch_parity_bytes(*code);
    std::vector<uint8_t> data(std::min(k, L));
    const uint8_t* cw = in.stored;
    for (uint64_t at = 0; at < L; at += k) {
        const uint64_t d = std::min(k, L - at);
        int corrected = 0;
        if (bch_decode_codeword_with(cw, d + np, d, *ctx, data.data(), &corrected) != 0) return;
        out.corrected_bits += static_cast<uint64_t>(corrected);
        cw += d + np;
        if (!take_blob(data.data(), d)) return;
    }
}

} // namespace varnu
