// Whole-buffer adapter over lzlib's streaming interface: a buffer becomes one lzip member per
// slice of a size fixed by the level (one member when it fits one slice), drained into a
// growing ByteBuffer, and back again; the members are concatenated, as lzip tools read them.
// Failures print nothing and leak nothing; callers print their own messages. A caller that
// compresses many buffers owns a Compressor, which keeps its encoder from one call to the next.
// Results: compress_buffer and decompress_buffer return 0 or -1 (out then empty);
// lzip_member_sizes, lzip_header_valid, lzip_member_walk and lzip_members_data_size return bool.
// Nothing prints.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace varnu {

constexpr int COMPRESS_LEVEL_COUNT = 10;
constexpr int COMPRESS_CHUNK = 65536;
constexpr uint64_t DECOMPRESS_NO_LIMIT = UINT64_MAX;
// Bytes of every lzip member beyond its compressed data: the 6-byte header, the 20-byte trailer.
constexpr uint64_t LZIP_MEMBER_OVERHEAD = 26;
constexpr uint64_t LZIP_HEADER_SIZE = 6;   // "LZIP", version, coded dictionary size
constexpr uint64_t LZIP_TRAILER_SIZE = 20; // CRC-32 of the data (4), data size (8), member size (8)

// Per level 0..9: the dictionary size (bytes) and match-length limit given to lzlib.
extern const int LEVEL_DICTIONARY_SIZE[COMPRESS_LEVEL_COUNT];
extern const int LEVEL_MATCH_LEN_LIMIT[COMPRESS_LEVEL_COUNT];

// The encoder a Compressor keeps (defined by the adapter) and its release.
struct CompressorState;
struct CompressorStateFree {
    void operator()(CompressorState* state) const;
};

// A caller-owned compressor: it keeps the encoder of its last successful call, restarted by the
// next call at the same level, which writes the bytes a fresh encoder would. One thread at a
// time; each worker owns its own. Empty (no encoder) when default-constructed.
struct Compressor {
    std::unique_ptr<CompressorState, CompressorStateFree> state;
};

// Content is cut into slices of this many bytes at a level 1..9: twice the level's dictionary,
// so that each member is compressed on its own with little loss. UINT64_MAX at level 0 (which
// entries never use: one member whatever the length), 0 outside 0..9.
uint64_t compress_slice_bytes(int level);

// The memory an encoder of level 0..9 holds once it has compressed a slice: its dictionary and
// match finder, about 11.25 times the dictionary, and 2 MiB of buffers.
uint64_t compress_encoder_bytes(int level);

// The memory the encoders of one run may hold together, by default: at the default level as
// many encoders as the threads of a large machine, fewer at the levels of larger dictionaries.
constexpr uint64_t ENCODER_MEMORY_BYTES = uint64_t{1536} << 20;

// How many encoders of level fit in memory bytes (at least 1).
size_t compress_encoders_within(int level, uint64_t memory);

// The compressors of one run: a job takes one, uses it alone and puts it back, so that there
// are never more encoders than jobs running at once and each is reused from job to job. At most
// limit compressors exist at once: take() waits for one to be put back when they are all out
// (their holders never wait for anything, so the wait ends).
class CompressorShelf {
  public:
    explicit CompressorShelf(size_t limit = SIZE_MAX) : limit_(limit > 0 ? limit : 1) {}
    Compressor take();
    void put_back(Compressor compressor);

  private:
    std::mutex mutex_;
    std::condition_variable returned_;
    const size_t limit_;
    size_t made_ = 0; // compressors handed out for the first time
    std::vector<Compressor> free_;
};

// Compresses len bytes (len may be 0) at level 0..9 into out: one lzip member for each slice of
// compress_slice_bytes(level) bytes (the last one shorter; one member when len fits one slice),
// back to back, reusing the encoder compressor keeps. Returns 0, or -1 on any lzlib error or stall
// (out is then empty and compressor keeps no encoder). When progress is given, the input bytes are
// added to it as the compressor takes them (len in all on success).
[[nodiscard]] int compress_buffer(const uint8_t* data, uint64_t len, int level, ByteBuffer& out,
                                  Compressor& compressor,
                                  std::atomic<uint64_t>* progress = nullptr);
// Same with an encoder of its own, released before returning.
[[nodiscard]] int compress_buffer(const uint8_t* data, uint64_t len, int level, ByteBuffer& out,
                                  std::atomic<uint64_t>* progress = nullptr);

// Reads the sizes one lzip member states about itself: its "LZIP" header and, from its 20-byte
// trailer, the size of the data it decompresses to and its own size. False when len is too
// short or the magic is wrong; the sizes are then not set.
bool lzip_member_sizes(const uint8_t* data, uint64_t len, uint64_t& data_size,
                       uint64_t& member_size);

// True when the len bytes at data begin with a member header lzip reads: "LZIP", version 1 and a
// coded dictionary size of 4 KiB to 512 MiB.
bool lzip_header_valid(const uint8_t* data, uint64_t len);

// One member of a blob: where it begins, its size, and the data size its trailer states.
struct LzipMember {
    uint64_t begin = 0;
    uint64_t size = 0;
    uint64_t data_size = 0;
};

// Walks lzip members back to back from the last: each trailer's member size leads to where its
// member begins, which must hold the "LZIP" magic, until the first begins at offset 0. True with
// members (in blob order) as the trailers state them; false (members empty) when the chain does
// not end exactly at offset 0, a member is shorter than its header and trailer, or the data
// sizes add up past 2^64 - 1.
bool lzip_member_walk(const uint8_t* data, uint64_t len, std::vector<LzipMember>& members);

// The same walk: true with total = the sum of the data sizes the trailers state.
bool lzip_members_data_size(const uint8_t* data, uint64_t len, uint64_t& total);

// lzip data decompressed piece by piece, in the same steps as decompress_buffer: feed() the
// data in any pieces, then finish(). Each piece of output goes to the sink, which returns false
// to stop. One thread at a time.
struct StreamDecoderState;
struct StreamDecoderStateFree {
    void operator()(StreamDecoderState* state) const;
};
class StreamDecompressor {
  public:
    // Takes the next n bytes of output: false stops the decoding.
    using Sink = std::function<bool(const uint8_t* data, uint64_t n)>;
    explicit StreamDecompressor(Sink sink) : sink_(std::move(sink)) {}
    // Opens the decoder: 0, or -1 when lzlib cannot.
    [[nodiscard]] int open();
    // Takes n more bytes of the stream: 0, or -1 on a damaged stream, an lzlib error or a
    // stop asked by the sink (the decoder is not used again).
    [[nodiscard]] int feed(const uint8_t* data, uint64_t n);
    // Ends the input: 0 when the data ended as a whole stream, else -1.
    [[nodiscard]] int finish();

  private:
    Sink sink_;
    std::unique_ptr<StreamDecoderState, StreamDecoderStateFree> state_;
};

// A StreamDecompressor sink that keeps the output in out, up to limit bytes in all (or as far as
// memory goes: what came before stays), then stops the decoder. out must outlive the sink.
StreamDecompressor::Sink prefix_sink(ByteBuffer& out, uint64_t limit);

// Decompresses the lzip data into out. Returns 0, or -1 on a damaged or truncated stream, any
// lzlib error, or when the output would exceed max_output bytes (out is then empty).
[[nodiscard]] int decompress_buffer(const uint8_t* data, uint64_t len, ByteBuffer& out,
                                    uint64_t max_output = DECOMPRESS_NO_LIMIT);

} // namespace varnu
