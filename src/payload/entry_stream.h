// One entry decoded as a stream instead of whole: its codewords are read in batches and decoded
// on a pool a few batches ahead, while the CRC16, the decompressor and the SHA-256 take the blob
// piece by piece here and the content goes to the caller's writer. Memory stays a few batches
// per worker whatever the entry's size; an entry that does not check out is left to the caller.
// Results: decode_entry_stream returns 0 or -1; it prints nothing (the caller's writer and reader
// report their own I/O errors).
#pragma once

#include <cstdint>
#include <functional>

#include "payload/entry.h"

namespace varnu {

class WorkPool;

// Entries with at least this many stored or content bytes are decoded as a stream.
constexpr uint64_t ENTRY_STREAM_MIN_BYTES = uint64_t{32} << 20;

// True when an entry of these sizes is decoded as a stream under the threshold min_bytes.
constexpr bool entry_is_streamed(uint64_t stored_size, uint64_t original_size,
                                 uint64_t min_bytes = ENTRY_STREAM_MIN_BYTES) {
    return stored_size >= min_bytes || original_size >= min_bytes;
}

// Reads the next n stored bytes of a streamed entry into data: true only when all n were read.
using EntryStreamRead = std::function<bool(uint8_t* data, uint64_t n)>;
// Takes the next n bytes of a streamed entry's content. A writer that fails keeps its error to
// itself: the decode goes on, so that the verdict is the same.
using EntryContentSink = std::function<void(const uint8_t* data, uint64_t n)>;

// Where a streamed entry's stored bytes come from and its content goes.
struct EntryStreamIo {
    EntryStreamRead read;
    EntryContentSink write; // empty: the content is only verified
};

// What a verified stream hands out.
struct EntryStreamResult {
    uint64_t corrected_bits = 0; // bits corrected by standard decoding
    uint64_t codewords = 0;      // BCH codewords of the entry (0 without a code)
};

// Decodes the entry in (its stored field is not used: io.read supplies stored_len bytes) with
// the codewords on pool. 0 only when every codeword decoded, the CRC16 and the SHA-256 match
// and the content has max_content bytes (pass the header's original size): exactly when
// decode_entry succeeds at its first try. -1 otherwise, with nothing promised about how much
// was read or written. Prints nothing.
[[nodiscard]] int decode_entry_stream(const EntryDecodeInput& in, const EntryStreamIo& io,
                                      WorkPool& pool, EntryStreamResult& out);

} // namespace varnu
