// Entry encoding and decoding. The blob is the lzip member when it is strictly smaller than the
// content, else the content itself; it is protected by the code pinned by the run, the smallest
// code of the run's t that holds it in one codeword, or the m = 22 code of that t. Decoding
// tries the standard decoding, then block-replacement candidates over one base image.
#include "payload/entry.h"

#include <cstring>
#include <vector>

#include "bch/bch_candidates.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"

namespace varnu {

namespace {

void copy_into(ByteBuffer& out, const uint8_t* data, uint64_t len) {
    byte_buffer_alloc(out, len);
    if (len > 0) std::memcpy(out.data, data, len);
}

// The code for a blob of blob_len bytes, or null when ecc asks for none or names a bad t.
// no_code is set when the request is for no protection at all.
const BchPoly* choose_code(uint64_t blob_len, const EccChoice& ecc, bool& no_code) {
    no_code = false;
    if (ecc.pinned) return ecc.pinned;
    if (ecc.t <= 0) {
        no_code = true;
        return nullptr;
    }
    if (const BchPoly* code = bch_choose_for_length(blob_len, ecc.t)) return code;
    if (ecc.t > 32) return nullptr;
    return bch_find_by_id(FALLBACK_CODE_BY_T[ecc.t]); // null for t outside 1, 2, 4, 8, 16, 32
}

} // namespace

void entry_encode_prepare() {
    (void)crc16(nullptr, 0);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256(nullptr, 0, digest);
}

int encode_entry(const uint8_t* content, uint64_t content_len, int level, const EccChoice& ecc,
                 ByteBuffer& out_stored, uint64_t& out_blob_len, uint16_t& out_code_id,
                 int& out_code_used, int& out_level, uint8_t out_sha256[SHA256_DIGEST_SIZE],
                 uint16_t* out_crc16) {
    byte_buffer_free(out_stored);
    out_code_id = 0;
    out_code_used = 0;
    out_level = level;
    out_blob_len = 0;
    sha256(content, content_len, out_sha256);

    // The blob: the member when strictly smaller, else the content itself (used in place).
    // A member is never shorter than its header and trailer, so content of at most that many
    // bytes is never made smaller and is not given to the compressor (whose restart clears
    // megabytes of match-finder tables: most of the cost of a small entry).
    ByteBuffer packed;
    const uint8_t* blob = content;
    uint64_t blob_len = content_len;
    if (level != 0 && content_len <= LZIP_MEMBER_OVERHEAD) {
        out_level = 0;
    } else if (level != 0) {
        if (compress_buffer(content, content_len, level, packed) != 0) return -1;
        if (packed.length < content_len) {
            blob = packed.data;
            blob_len = packed.length;
        } else {
            byte_buffer_free(packed);
            out_level = 0;
        }
    }

    bool no_code = false;
    const BchPoly* code = choose_code(blob_len, ecc, no_code);
    if (no_code) {
        if (out_crc16) *out_crc16 = crc16(blob, blob_len);
        if (blob == packed.data && packed.data) {
            out_stored = std::move(packed);
        } else {
            copy_into(out_stored, blob, blob_len);
        }
        out_blob_len = blob_len;
        return 0;
    }
    if (!code) return -1;

    uint64_t encoded_size = 0;
    if (bch_encoded_size_checked(blob_len, *code, encoded_size) != 0) return -1;
    if (out_crc16) *out_crc16 = crc16(blob, blob_len);
    ByteBuffer encoded;
    byte_buffer_alloc(encoded, encoded_size);
    if (bch_encode_blob(blob, blob_len, *code, encoded.data) != encoded_size) return -1;
    out_stored = std::move(encoded);
    out_blob_len = blob_len;
    out_code_id = code->id;
    out_code_used = 1;
    return 0;
}

int unpack_and_verify(const uint8_t* blob, uint64_t blob_len, int compressed,
                      const uint8_t expected_sha256[SHA256_DIGEST_SIZE], ByteBuffer& out,
                      uint64_t max_content) {
    byte_buffer_free(out);
    if (compressed) {
        if (decompress_buffer(blob, blob_len, out, max_content) != 0) return -1;
    } else {
        copy_into(out, blob, blob_len);
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256(out.data, out.length, digest);
    if (std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) != 0) {
        byte_buffer_free(out);
        return -1;
    }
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

int decode_without_code(const uint8_t* stored, uint64_t stored_len, int level,
                        const uint8_t expected_sha256[SHA256_DIGEST_SIZE], uint64_t blob_len,
                        ByteBuffer& out_content, uint16_t stored_crc16, uint64_t max_content) {
    if (stored_len != blob_len) return -1;
    uint16_t computed = crc16(stored, stored_len);
    if (computed != stored_crc16) {
        report_crc16_mismatch(stored_crc16, computed);
        return -1;
    }
    return unpack_and_verify(stored, stored_len, level != 0, expected_sha256, out_content,
                             max_content);
}

} // namespace

int decode_entry(const uint8_t* stored, uint64_t stored_len, int level, int code_used,
                 uint32_t code_id, const uint8_t expected_sha256[SHA256_DIGEST_SIZE],
                 uint64_t blob_len, ByteBuffer& out_content, uint64_t& out_corrected_bits,
                 uint16_t stored_crc16, uint64_t max_content) {
    out_corrected_bits = 0;
    byte_buffer_free(out_content);
    if (!code_used)
        return decode_without_code(stored, stored_len, level, expected_sha256, blob_len,
                                   out_content, stored_crc16, max_content);

    const BchPoly* code = bch_find_by_id(code_id);
    if (!code) return -1;
    uint64_t encoded_size = 0;
    if (bch_encoded_size_checked(blob_len, *code, encoded_size) != 0 || encoded_size != stored_len)
        return -1;
    const int compressed = level != 0;

    // Standard decoding. blob_len <= stored_len here, so the buffer is never larger than the
    // stored bytes already in memory; it becomes the base image of the candidate search.
    ByteBuffer image;
    byte_buffer_alloc(image, blob_len);
    CrcTrail trail;
    uint64_t corrected = 0;
    const bool standard_ok =
        bch_decode_blob(stored, stored_len, blob_len, code, image.data, &corrected) == 0;
    if (standard_ok) {
        out_corrected_bits = corrected;
        if (trail.take(image.data, blob_len) == stored_crc16 &&
            unpack_and_verify(image.data, blob_len, compressed, expected_sha256, out_content,
                              max_content) == 0)
            return 0;
    }

    // Candidates: each one is the base image with one block replaced. Apply, test, undo, in
    // the order the search gives them.
    std::vector<BlobCandidateBlock> blocks;
    int count = bch_blob_candidate_blocks(stored, stored_len, blob_len, code, image.data, blocks,
                                          MAX_CANDIDATES);
    std::vector<uint8_t> saved;
    for (int i = 0; i < count && i < static_cast<int>(blocks.size()); ++i) {
        const BlobCandidateBlock& block = blocks[i];
        if (block.offset > blob_len || block.data.size() > blob_len - block.offset) continue;
        uint8_t* at = image.data + block.offset;
        saved.assign(at, at + block.data.size());
        if (!block.data.empty()) std::memcpy(at, block.data.data(), block.data.size());
        bool accepted = trail.take(image.data, blob_len) == stored_crc16 &&
                        unpack_and_verify(image.data, blob_len, compressed, expected_sha256,
                                          out_content, max_content) == 0;
        if (!saved.empty()) std::memcpy(at, saved.data(), saved.size());
        if (accepted) return 0;
    }

    // A block that failed standard decoding kept its received data bytes in the base image;
    // when only its parity was damaged the base image itself is the blob. It is tried last and
    // its CRC16 does not change the message below.
    if (!standard_ok && count >= 0 && crc16(image.data, blob_len) == stored_crc16 &&
        unpack_and_verify(image.data, blob_len, compressed, expected_sha256, out_content,
                          max_content) == 0)
        return 0;

    if (trail.any && trail.last != stored_crc16) report_crc16_mismatch(stored_crc16, trail.last);
    return -1;
}

void report_crc16_mismatch(uint16_t stored_crc16, uint16_t computed_crc16, std::FILE* stream) {
    if (stored_crc16 != 0) {
        std::fprintf(stream,
                     "%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                     program_name(), stored_crc16, computed_crc16);
    } else {
        std::fprintf(stream,
                     "%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
                     "predates the CRC16 migration, or the data is corrupt; re-create it\n",
                     program_name(), computed_crc16);
    }
}

} // namespace varnu
