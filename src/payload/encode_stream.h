// One entry encoded as a stream, for content too large to hold: the content is read in pieces,
// hashed, compressed and cut into codewords as it comes, and the stored bytes are written as
// they are made, so memory does not grow with the entry. The stored bytes and the header fields
// are byte for byte those encode_entry gives for the same content. With a pool of workers the
// slices of the content are compressed into their members side by side, while the reading, the
// SHA-256, the CRC16, the codewords and the writing go on, within bounded windows.
// Results: encode_entry_stream returns a StreamStatus (0 or a negative failure); the io
// callbacks return 0 / -1 (read: a count or -1). Nothing here prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "payload/checksum.h"
#include "payload/entry.h"

namespace varnu {

class CompressorShelf;
class WorkPool;

// Content is read, and handed on, in pieces of this size.
constexpr uint64_t STREAM_PIECE_BYTES = uint64_t{1} << 20;

// Where a streamed entry's content comes from and its stored bytes go.
struct EncodeStreamIo {
    // Reads up to n content bytes into data: the count (0 at the end), or -1 on a read error.
    std::function<int64_t(uint8_t* data, uint64_t n)> read;
    // Goes back to the first content byte: 0 or -1.
    std::function<int()> rewind_input;
    // Writes n stored bytes after those written before: 0 or -1.
    std::function<int(const uint8_t* data, uint64_t n)> write;
    // Drops every stored byte written so far (the next write goes where the first went): 0 or -1.
    std::function<int()> rewind_output;
};

// What one streamed entry is encoded with.
struct EncodeStreamInput {
    int level = 0; // 0..9
    EccChoice ecc;
    // Required when level > 0: the slices' jobs take their encoders from it and put them back.
    CompressorShelf* compressors = nullptr;
    WorkPool* pool = nullptr; // workers for the stages and codewords; null: all on the caller
    // When given, the content bytes are added to it as they are read (once, on the first pass).
    std::atomic<uint64_t>* progress = nullptr;
};

// The header fields a streamed entry determines.
struct StreamedEntry {
    uint64_t content_len = 0; // bytes read: the original size
    uint64_t stored_len = 0;
    uint64_t blob_len = 0;
    uint16_t code_id = 0; // 0 without a code
    int code_used = 0;
    int level = 0; // effective level: 0 when the blob is the content
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};
    uint16_t crc16 = 0; // of the blob
};

enum StreamStatus {
    STREAM_DONE = 0,
    STREAM_ENCODE_FAILED = -1, // compression failed or no code fits (bad t)
    STREAM_READ_FAILED = -2,
    STREAM_WRITE_FAILED = -3,
};

// Pieces of content or blob, shared between the reader, the stages and the workers.
using StreamPiece = std::shared_ptr<std::vector<uint8_t>>;

// Content bytes of slices read and not yet taken, over all workers, when the slices of an entry
// are compressed ahead of its coder (at least one slice).
constexpr uint64_t STREAM_SLICE_WINDOW_BYTES = uint64_t{256} << 20;

// The in-order half of one streamed entry's encoding: the content's SHA-256 on a serial stage,
// and the blob's CRC16, codewords (on the pool's workers) and writing through io.write. The
// caller hands it the content and the blob in order, wherever they were made. The first failure
// is kept: the steps after it do nothing, and finish returns it.
class StreamEntryCoder {
  public:
    StreamEntryCoder(const EccChoice& ecc, WorkPool& pool, const EncodeStreamIo& io);
    ~StreamEntryCoder();
    StreamEntryCoder(const StreamEntryCoder&) = delete;
    StreamEntryCoder& operator=(const StreamEntryCoder&) = delete;

    // The next content bytes, for the SHA-256 and the original size.
    void add_content(const StreamPiece& piece);
    // The next blob bytes (a member, or stored content); null stands for a slice that could not
    // be compressed. Returns a StreamStatus.
    int add_blob(const StreamPiece& piece);
    // Keeps a failure met outside (a read), with the errno it came with.
    void fail(int status, int error_number);
    bool failed() const;
    // Writes what is left and waits for the stages: STREAM_DONE with every field of out but the
    // level set, or the first failure (error_number: its errno).
    [[nodiscard]] int finish(StreamedEntry& out, int& error_number);

  private:
    int failed_status();
    struct State;
    std::unique_ptr<State> state_;
};

// Compresses one slice (at most compress_slice_bytes(level) bytes, or more for several members)
// at level 1..9 with an encoder from shelf: its members, or null when compression failed.
StreamPiece compress_slice(const std::vector<uint8_t>& slice, int level, CompressorShelf& shelf);

// Settles an entry whose content was encoded once at in.level into pass: when its members are
// not strictly smaller than the content, the output is rewound and the content read again and
// stored. Returns a StreamStatus; out is complete only on STREAM_DONE.
[[nodiscard]] int settle_entry_stream(const EncodeStreamInput& in, const EncodeStreamIo& io,
                                      const StreamedEntry& pass, StreamedEntry& out);

// Encodes the content io.read gives. A member that is not strictly smaller than the content is
// given up: the output is rewound and the content read again and stored (the fields are then
// those of that second reading, so a file that changed meanwhile is still stored as read).
// Returns a StreamStatus; out is complete only on STREAM_DONE. Prints nothing.
[[nodiscard]] int encode_entry_stream(const EncodeStreamInput& in, const EncodeStreamIo& io,
                                      StreamedEntry& out);

} // namespace varnu
