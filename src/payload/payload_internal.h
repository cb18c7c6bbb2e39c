// Pieces shared inside the payload module: the entries' code choice, and from the checksum
// module, for its tests, the two SHA-256 block functions (portable
// C++ and the x86 SHA extensions) and the choice between them for one digest. The extensions are
// used by default when the processor reports them; both give the same digest.
// Results: the block functions cannot fail; sha256_hardware_available returns bool.
#pragma once

#include <cstdint>

#include "payload/checksum.h"

namespace varnu {

struct BchPoly;
struct EccChoice;

// The code for a blob of blob_len bytes: the pinned one, the smallest of ecc's t that holds it in
// one codeword, or the m = 22 code of that t; null when ecc asks for none (no_code set) or names
// a bad t. Shared by the whole-entry and the streaming encoders.
const BchPoly* choose_code(uint64_t blob_len, const EccChoice& ecc, bool& no_code);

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
