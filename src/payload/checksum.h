// The three checksums of an entry: CRC-32 (zip/lzip, reflected) over entry headers and legacy
// records, CRC-16/CCITT-FALSE over a blob, and SHA-256 (FIPS 180-4) over the content.
// Both CRCs are table-driven; their tables are constant data made at compile time.
// Results: every function returns (or writes to out) its checksum or digest; none can fail, none
// prints.
#pragma once

#include <cstdint>

namespace varnu {

constexpr int SHA256_DIGEST_SIZE = 32;

// State of one SHA-256 digest in progress.
struct Sha256Context {
    uint8_t block[64] = {};  // bytes waiting for a full block
    uint32_t fill = 0;       // bytes waiting in block (0..63)
    uint64_t bit_length = 0; // message bits compressed so far (plus the tail at finalisation)
    uint32_t state[8] = {};  // chaining words
    bool hardware = false;   // blocks go through the SHA extensions
    bool open = false;       // between sha256_init and sha256_final
};

// CRC-32 of len bytes (initial 0xFFFFFFFF, final XOR 0xFFFFFFFF); 0 for an empty input.
// data may be null when len is 0.
uint32_t crc32(const void* data, uint64_t len);

// CRC-16/CCITT-FALSE of len bytes (poly 0x1021, initial 0xFFFF, no final XOR); 0xFFFF when empty.
uint16_t crc16(const void* data, uint64_t len);
// The CRC-16 register after len more bytes, from reg: crc16(a + b) equals
// crc16_update(crc16(a), b), so a blob may be checked piece by piece.
uint16_t crc16_update(uint16_t reg, const void* data, uint64_t len);

// One-shot SHA-256: writes the 32-byte digest of len bytes to out.
void sha256(const void* data, uint64_t len, uint8_t out[SHA256_DIGEST_SIZE]);

// Incremental SHA-256: init, any number of updates, then final (which writes the digest). init
// chooses the SHA extensions when the processor has them.
void sha256_init(Sha256Context& ctx);
void sha256_update(Sha256Context& ctx, const void* data, uint64_t len);
void sha256_final(Sha256Context& ctx, uint8_t out[SHA256_DIGEST_SIZE]);

} // namespace varnu
