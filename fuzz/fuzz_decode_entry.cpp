// decode_entry on arbitrary stored bytes and header fields. Input: level (1 byte), BCH flag
// (1), code id (2), blob size (8), blob CRC16 (2), content SHA-256 (32), content limit (8),
// then the stored bytes. Content handed out must carry the expected digest and, when it was
// decompressed, fit the limit.
#include "fuzz_support.h"
#include "payload/checksum.h"
#include "payload/entry.h"

#include <cstring>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    fuzz::FuzzReader in{data, size};
    const int level = in.u8() % 10;
    const int code_used = in.u8() & 1;
    const uint32_t code_id = in.u16();
    const uint64_t blob_len = in.u64();
    const uint16_t crc = in.u16();
    uint8_t sha[SHA256_DIGEST_SIZE];
    in.bytes(sha, sizeof sha);
    const uint64_t limit = in.u64();
    DecodedEntry decoded;
    ByteBuffer& content = decoded.content;
    if (decode_entry(EntryDecodeInput{in.rest(), in.rest_size(), level, code_used, code_id, sha,
                                      blob_len, crc, limit},
                     decoded) != 0) {
        FUZZ_CHECK(content.length == 0);
        return 0;
    }
    // The limit bounds decompression; a raw blob is the content as it stands.
    if (level != 0) FUZZ_CHECK(content.length <= limit);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256(content.data, content.length, digest);
    FUZZ_CHECK(std::memcmp(digest, sha, sizeof digest) == 0);
    byte_buffer_free(content);
    return 0;
}
