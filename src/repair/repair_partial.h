// Salvage of an entry that recovery could not make whole: the codewords that decode on their
// own give the bytes of a stored entry (zeros where a codeword is lost), and every lzip member of
// a compressed entry that decodes whole and checks out against its trailer gives its content at
// its place in the entry, a damaged member whose start and place are known its content up to its
// first lost codeword.
// Results: salvage_partial returns nothing and cannot fail; what it salvaged (possibly nothing) is
// in its PartialContent. Nothing prints.
#pragma once

#include <cstdint>
#include <vector>

#include "repair/repair_recover.h"
#include "runtime/runtime.h"

namespace varnu {

// What could be decoded of one entry.
struct PartialContent {
    ByteBuffer data; // the salvaged content from offset 0: what the partial file holds
    std::vector<ByteRange> missing; // ranges of the content not decoded, in order, disjoint
    uint64_t size = 0;              // the entry's original size
    bool decoded = false;           // some byte of the content was decoded
};

// Decodes what it can of entry, whose first stored_present stored bytes are those read from
// the archive (a codeword reaching past them counts as lost), for content of original_size
// bytes at the entry's level (0..9). A stored entry gives its blob's bytes (at most
// original_size of them: never more than the stored bytes hold, whatever the header claims),
// lost codewords' ranges as zeros. A compressed one gives the content of each member found in
// the decoded blob (by its header, then its trailer reaching back to it; after damage, by the
// next such member) that lzip decodes whole with its CRC-32 and sizes matching, placed where
// the level's slices put it (members whose place the sound members and the trailers do not fix
// give nothing); of a member that does not decode whole, with its header intact and its start
// known (the blob's start, the end of a sound member, or reached back by the intact trailers
// after it) as well as its place, what lzip gives back for its bytes before its first lost
// codeword, at most its slice. Every range of the content not in data, or lost inside it, is in
// missing. An entry without BCH decodes nothing (its damage cannot be located), nor does a legacy
// one whose Reed-Solomon layer fails, nor one whose working memory cannot be had. Prints nothing;
// the result is the same on any thread (short of memory running out).
void salvage_partial(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                     int level, PartialContent& out);

} // namespace varnu
