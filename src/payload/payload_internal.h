// Pieces of the checksum module shared with its tests: the two SHA-256 block functions (portable
// C++ and the x86 SHA extensions) and the switch between them. The extensions are used by default
// when the processor reports them; both give the same digest.
#pragma once

#include <cstdint>

namespace varnu {

// Compresses nblocks consecutive 64-byte blocks of data into the eight chaining words.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, uint64_t nblocks);
// Same with the SHA extensions; only to be called when sha256_hardware_available() is true.
void sha256_blocks_hardware(uint32_t state[8], const uint8_t* data, uint64_t nblocks);
// True when this build has the extension code and the processor offers SHA, SSSE3 and SSE4.1.
bool sha256_hardware_available();
// Makes every SHA-256 function use the extensions (when wanted and available) or the portable
// code; returns whether the extensions are in use afterwards.
bool sha256_use_hardware(bool wanted);

} // namespace varnu
