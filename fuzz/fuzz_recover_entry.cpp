// recover_entry on arbitrary stored bytes and header fields with a small time budget. Input:
// level (1 byte), BCH flag (1), code id (2), RS level (1), level cap (1), blob size (8), blob
// CRC16 (2), content SHA-256 (32), content limit (8), then the stored bytes. Recovered content
// must carry the expected digest and, when it was decompressed, fit the limit; content that
// checked out under another size is named, not handed out.
#include <cstring>

#include "fuzz_support.h"
#include "payload/checksum.h"
#include "repair/repair_recover.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    fuzz::FuzzReader in{data, size};
    const int compressed = in.u8() % 10 != 0;
    const int has_bch = in.u8() & 1;
    const uint32_t code_id = in.u16();
    const int rs_level = in.u8() % 6; // 5 is out of range on purpose
    const int level_cap = in.u8() % 4;
    const uint64_t blob_len = in.u64();
    const uint16_t crc = in.u16();
    uint8_t sha[SHA256_DIGEST_SIZE];
    in.bytes(sha, sizeof sha);
    const uint64_t limit = in.u64();
    ByteBuffer content;
    RepairStats stats;
    int rc =
        recover_entry(EntryToRecover{.stored = in.rest(),
                                     .stored_len = in.rest_size(),
                                     .compressed = compressed,
                                     .has_bch = has_bch,
                                     .bch_id = code_id,
                                     .rs_level = rs_level,
                                     .expected_sha256 = sha,
                                     .blob_len = blob_len,
                                     .blob_crc16 = crc,
                                     .content_limit = limit},
                      RecoverLimits{.level_cap = level_cap, .time_budget = 0.01}, content, &stats);
    if (rc != 0) {
        FUZZ_CHECK(rc == -1 && stats.recovered_level == -1);
        return 0;
    }
    FUZZ_CHECK(stats.recovered_level >= 0 && stats.recovered_level <= level_cap);
    // Content that checked out under another size than the limit is not handed out.
    if (stats.size_mismatch) {
        FUZZ_CHECK(content.length == 0 && stats.content_size != limit);
        return 0;
    }
    FUZZ_CHECK(stats.content_size == content.length);
    // The limit bounds decompression; a raw blob is the content as it stands.
    if (compressed) FUZZ_CHECK(content.length <= limit);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256(content.data, content.length, digest);
    FUZZ_CHECK(std::memcmp(digest, sha, sizeof digest) == 0);
    return 0;
}
