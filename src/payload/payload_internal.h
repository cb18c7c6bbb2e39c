// Pieces of the checksum module shared with its tests: the two SHA-256 block functions (portable
// C++ and the x86 SHA extensions) and the choice between them for one digest. The extensions are
// used by default when the processor reports them; both give the same digest.
// Results: the block functions cannot fail; sha256_hardware_available returns bool.
#pragma once

#include <cstdint>

#include "payload/checksum.h"

namespace varnu {

// Compresses nblocks consecutive 64-byte blocks of data into the eight chaining words.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, uint64_t nblocks);
// Same with the SHA extensions; only to be called when sha256_hardware_available() is true.
void sha256_blocks_hardware(uint32_t state[8], const uint8_t* data, uint64_t nblocks);
// True when this build has the extension code and the processor offers SHA, SSSE3 and SSE4.1.
bool sha256_hardware_available();
// sha256_init with the block function chosen: the extensions when hardware is set and the
// processor has them, else the portable rounds.
void sha256_init_with(Sha256Context& ctx, bool hardware);

} // namespace varnu
