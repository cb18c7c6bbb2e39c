// lzlib adapter: one feed-and-drain loop (lz_feed, lz_finish) serves both directions, with the
// draining passed in: through a scratch area into a sink, or straight into a ByteBuffer that
// grows by doubling up to a limit. A stall (no input taken, no output given) or any lzlib error
// is a failure; handles are closed by their owners on every path.
// A Compressor keeps the encoder of its last successful call for the next call at the same level,
// restarted there (LZ_compress_restart_member), which gives the bytes of a fresh encoder without
// allocating and clearing its dictionary and match-finder tables for every entry.
#include "payload/compress.h"

#include <lzlib.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace varnu {

const int LEVEL_DICTIONARY_SIZE[COMPRESS_LEVEL_COUNT] = {
    65535, 1 << 20, 3 << 19, 1 << 21, 3 << 20, 1 << 22, 1 << 23, 1 << 24, 3 << 23, 1 << 25};
const int LEVEL_MATCH_LEN_LIMIT[COMPRESS_LEVEL_COUNT] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

namespace {

constexpr uint64_t FEED_STEP = 1 << 20;

struct EncoderCloser {
    void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct DecoderCloser {
    void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};
using EncoderHandle = std::unique_ptr<LZ_Encoder, EncoderCloser>;
using DecoderHandle = std::unique_ptr<LZ_Decoder, DecoderCloser>;

// The operations of one direction, so that both share the feed and drain loops.
struct CompressOps {
    EncoderHandle handle;
    int write_size() { return LZ_compress_write_size(handle.get()); }
    int write(const uint8_t* p, int n) { return LZ_compress_write(handle.get(), p, n); }
    int read(uint8_t* p, int n) { return LZ_compress_read(handle.get(), p, n); }
    int finish() { return LZ_compress_finish(handle.get()); }
    bool finished_ok() { return LZ_compress_finished(handle.get()) != 0; }
    bool finished_with_error() { return false; }
};

struct DecompressOps {
    DecoderHandle handle;
    int write_size() { return LZ_decompress_write_size(handle.get()); }
    int write(const uint8_t* p, int n) { return LZ_decompress_write(handle.get(), p, n); }
    int read(uint8_t* p, int n) { return LZ_decompress_read(handle.get(), p, n); }
    int finish() { return LZ_decompress_finish(handle.get()); }
    bool finished_ok() { return LZ_decompress_finished(handle.get()) != 0; }
    bool finished_with_error() { return LZ_decompress_errno(handle.get()) != LZ_ok; }
};

// The one feed-and-drain loop over an lzlib handle, for both directions and every kind of output.
// drain() reads once from the handle and takes what came: it returns the byte count (> 0), 0
// when nothing was ready, or -1 on an lzlib error or when the output refuses the bytes.

// Feeds len bytes, draining after every write: 0, or -1 on an error or a stall (the handle can
// neither take input nor give output). Input goes in steps of at most FEED_STEP, so that a
// progress counter moves with the work.
template <typename Ops, typename Drain>
int lz_feed(Ops& ops, const uint8_t* data, uint64_t len, Drain&& drain,
            std::atomic<uint64_t>* progress = nullptr) {
    uint64_t taken = 0;
    while (taken < len) {
        const int size = ops.write_size();
        if (size > 0) {
            const uint64_t n =
                std::min<uint64_t>({static_cast<uint64_t>(size), len - taken, FEED_STEP});
            const int written = ops.write(data + taken, static_cast<int>(n));
            if (written < 0) return -1;
            assert(static_cast<uint64_t>(written) <= n);
            taken += static_cast<uint64_t>(written);
            if (progress) progress->fetch_add(static_cast<uint64_t>(written));
            int got = 0;
            do {
                got = drain();
                if (got < 0) return -1;
            } while (got > 0);
        } else if (drain() <= 0) {
            return -1;
        }
    }
    return 0;
}

// Ends the input and drains to the end of the stream: 0, or -1 on an error, a stall or (when
// decompressing) a stream that finished with an error.
template <typename Ops, typename Drain> int lz_finish(Ops& ops, Drain&& drain) {
    if (ops.finish() < 0) return -1;
    for (;;) {
        const int got = drain();
        if (got < 0) return -1;
        if (ops.finished_ok()) return ops.finished_with_error() ? -1 : 0;
        if (got == 0) return -1;
    }
}

// A drain through a scratch area into a sink, which returns false to stop.
template <typename Ops> struct SinkDrain {
    Ops& ops;
    uint8_t* scratch;
    const StreamDecompressor::Sink& sink;
    int operator()() {
        const int got = ops.read(scratch, COMPRESS_CHUNK);
        assert(got <= COMPRESS_CHUNK);
        if (got > 0 && !sink(scratch, static_cast<uint64_t>(got))) return -1;
        return got;
    }
};

// Room made in out for lzlib to write into: at least this much, doubling.
constexpr uint64_t DRAIN_FIRST_ROOM = uint64_t{1} << 16;

// A drain straight into out, past its length, never taking it past limit (a byte on the side
// tells whether more would come).
template <typename Ops> struct BufferDrain {
    Ops& ops;
    ByteBuffer& out;
    uint64_t limit;
    int operator()() {
        assert(out.length <= limit && out.length <= out.capacity);
        const uint64_t allowed = limit - out.length;
        if (allowed == 0) {
            uint8_t probe = 0;
            const int got = ops.read(&probe, 1);
            return got == 0 ? 0 : -1;
        }
        const uint64_t room = out.capacity - out.length;
        if (room < allowed && room < DRAIN_FIRST_ROOM)
            byte_buffer_reserve(out,
                                std::min(std::max(out.capacity * 2, out.length + DRAIN_FIRST_ROOM),
                                         out.length + allowed));
        const uint64_t want = std::min<uint64_t>(
            {out.capacity - out.length, allowed, static_cast<uint64_t>(INT_MAX)});
        const int got = ops.read(out.data + out.length, static_cast<int>(want));
        assert(got < 0 || static_cast<uint64_t>(got) <= want);
        if (got > 0) out.length += static_cast<uint64_t>(got);
        return got;
    }
};

} // namespace

// The encoder of the last successful call and its level (its whole member has been read out, as
// a restart requires).
struct CompressorState {
    int level = -1;
    EncoderHandle handle;
};

void CompressorStateFree::operator()(CompressorState* state) const {
    delete state;
}

namespace {

// An encoder for level: the kept one restarted when it has that level, else a new one. The kept
// one is given up either way, so that two encoders never exist at once.
EncoderHandle encoder_for(int level, Compressor& compressor) {
    assert(level >= 0 && level < COMPRESS_LEVEL_COUNT);
    EncoderHandle handle;
    if (compressor.state) {
        handle = std::move(compressor.state->handle);
        if (handle && (compressor.state->level != level ||
                       LZ_compress_restart_member(handle.get(), ULLONG_MAX) != 0 ||
                       LZ_compress_errno(handle.get()) != LZ_ok))
            handle.reset();
    }
    if (!handle)
        handle.reset(LZ_compress_open(LEVEL_DICTIONARY_SIZE[level], LEVEL_MATCH_LEN_LIMIT[level],
                                      ULLONG_MAX));
    return handle;
}

// Gives a finished encoder (its whole member read out) to compressor for the next call.
void keep_encoder(Compressor& compressor, int level, EncoderHandle handle) {
    if (!compressor.state) {
        compressor.state.reset(new (std::nothrow) CompressorState());
        if (!compressor.state) return; // the encoder is not kept; the member is complete
    }
    compressor.state->level = level;
    compressor.state->handle = std::move(handle);
}

// Appends one member of len bytes to out: 0 or -1 (the encoder is then closed: its state is not
// trusted again).
int compress_member(const uint8_t* data, uint64_t len, int level, ByteBuffer& out,
                    Compressor& compressor, std::atomic<uint64_t>* progress) {
    CompressOps ops{encoder_for(level, compressor)};
    if (!ops.handle || LZ_compress_errno(ops.handle.get()) != LZ_ok) return -1;
    BufferDrain<CompressOps> drain{ops, out, UINT64_MAX};
    if (lz_feed(ops, data, len, drain, progress) != 0 || lz_finish(ops, drain) != 0) return -1;
    keep_encoder(compressor, level, std::move(ops.handle));
    return 0;
}

} // namespace

uint64_t compress_encoder_bytes(int level) {
    if (level < 0 || level >= COMPRESS_LEVEL_COUNT) return 0;
    const uint64_t dictionary = static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]);
    return dictionary * 45 / 4 + (uint64_t{2} << 20);
}

size_t compress_encoders_within(int level, uint64_t memory) {
    const uint64_t each = compress_encoder_bytes(level);
    const uint64_t n = each == 0 ? 1 : memory / each;
    return n < 1 ? 1 : n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
}

Compressor CompressorShelf::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [this] { return !free_.empty() || made_ < limit_; });
    if (free_.empty()) {
        ++made_;
        return Compressor{};
    }
    Compressor c = std::move(free_.back());
    free_.pop_back();
    return c;
}

void CompressorShelf::put_back(Compressor compressor) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(compressor));
    }
    returned_.notify_one();
}

uint64_t compress_slice_bytes(int level) {
    if (level < 0 || level >= COMPRESS_LEVEL_COUNT) return 0;
    if (level == 0) return UINT64_MAX; // entries are never compressed at 0: one member
    return 2 * static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]);
}

int compress_buffer(const uint8_t* data, uint64_t len, int level, ByteBuffer& out,
                    Compressor& compressor, std::atomic<uint64_t>* progress) {
    byte_buffer_free(out);
    if (level < 0 || level >= COMPRESS_LEVEL_COUNT) return -1;
    const uint64_t slice = compress_slice_bytes(level);
    uint64_t at = 0;
    do {
        const uint64_t n = std::min(slice, len - at);
        if (compress_member(data + at, n, level, out, compressor, progress) != 0) {
            byte_buffer_free(out);
            return -1;
        }
        at += n;
    } while (at < len);
    return 0;
}

int compress_buffer(const uint8_t* data, uint64_t len, int level, ByteBuffer& out,
                    std::atomic<uint64_t>* progress) {
    Compressor own;
    return compress_buffer(data, len, level, out, own, progress);
}

bool lzip_member_sizes(const uint8_t* data, uint64_t len, uint64_t& data_size,
                       uint64_t& member_size) {
    // Header: "LZIP", version, coded dictionary size. Trailer: CRC-32 of the data (4 bytes),
    // data size (8), member size (8), little-endian.
    if (data == nullptr || len < LZIP_MEMBER_OVERHEAD || std::memcmp(data, "LZIP", 4) != 0)
        return false;
    data_size = get_le64(data + len - 16);
    member_size = get_le64(data + len - 8);
    return true;
}

bool lzip_header_valid(const uint8_t* data, uint64_t len) {
    if (data == nullptr || len < LZIP_HEADER_SIZE || std::memcmp(data, "LZIP", 4) != 0 ||
        data[4] != 1)
        return false;
    // Coded dictionary size: 2^(bits 0-4) less (bits 5-7) sixteenths of it.
    const unsigned log2 = data[5] & 0x1F;
    if (log2 < 12 || log2 > 29) return false;
    const uint64_t base = uint64_t{1} << log2;
    const uint64_t size = base - (base / 16) * (data[5] >> 5);
    return size >= (uint64_t{1} << 12) && size <= (uint64_t{1} << 29);
}

bool lzip_member_walk(const uint8_t* data, uint64_t len, std::vector<LzipMember>& members) {
    members.clear();
    if (data == nullptr || len == 0) return false;
    // From the last member back to the first: each trailer says where its member begins.
    uint64_t total = 0;
    for (uint64_t end = len; end > 0;) {
        uint64_t data_size = 0, member_size = 0;
        if (end < LZIP_MEMBER_OVERHEAD) break;
        member_size = get_le64(data + end - 8);
        if (member_size < LZIP_MEMBER_OVERHEAD || member_size > end) break;
        const uint64_t begin = end - member_size;
        if (!lzip_member_sizes(data + begin, member_size, data_size, member_size)) break;
        if (data_size > UINT64_MAX - total) break;
        total += data_size;
        members.push_back({begin, member_size, data_size});
        end = begin;
    }
    if (members.empty() || members.back().begin != 0) {
        members.clear();
        return false;
    }
    std::reverse(members.begin(), members.end());
    return true;
}

bool lzip_members_data_size(const uint8_t* data, uint64_t len, uint64_t& total) {
    total = 0;
    std::vector<LzipMember> members;
    if (!lzip_member_walk(data, len, members)) return false;
    for (const LzipMember& member : members) total += member.data_size;
    return true;
}

struct StreamDecoderState {
    DecompressOps ops;
    uint8_t scratch[COMPRESS_CHUNK];
};

void StreamDecoderStateFree::operator()(StreamDecoderState* state) const {
    delete state;
}

int StreamDecompressor::open() {
    state_.reset(new StreamDecoderState{DecompressOps{DecoderHandle(LZ_decompress_open())}, {}});
    return state_->ops.handle && LZ_decompress_errno(state_->ops.handle.get()) == LZ_ok ? 0 : -1;
}

int StreamDecompressor::feed(const uint8_t* data, uint64_t len) {
    assert(state_ && state_->ops.handle && "feed follows a successful open");
    DecompressOps& ops = state_->ops;
    return lz_feed(ops, data, len, SinkDrain<DecompressOps>{ops, state_->scratch, sink_});
}

int StreamDecompressor::finish() {
    assert(state_ && state_->ops.handle && "finish follows a successful open");
    DecompressOps& ops = state_->ops;
    return lz_finish(ops, SinkDrain<DecompressOps>{ops, state_->scratch, sink_});
}

namespace {

// At most this much is set aside before any output is seen, whatever the caller expects:
// a damaged trailer may claim any size.
constexpr uint64_t DECODE_MAX_RESERVE = uint64_t{64} << 20;

} // namespace

StreamDecompressor::Sink prefix_sink(ByteBuffer& out, uint64_t limit) {
    return [&out, limit](const uint8_t* data, uint64_t n) {
        const uint64_t room = limit - out.length;
        try {
            byte_buffer_append(out, data, std::min(n, room));
        } catch (const std::bad_alloc&) {
            return false; // what came before stays
        }
        return n <= room;
    };
}

int decompress_buffer(const uint8_t* data, uint64_t len, ByteBuffer& out, uint64_t max_output) {
    byte_buffer_free(out);
    DecompressOps ops{DecoderHandle(LZ_decompress_open())};
    if (!ops.handle || LZ_decompress_errno(ops.handle.get()) != LZ_ok) return -1;
    if (max_output != DECOMPRESS_NO_LIMIT)
        byte_buffer_reserve(out, std::min(max_output, DECODE_MAX_RESERVE));
    BufferDrain<DecompressOps> drain{ops, out, max_output};
    if (lz_feed(ops, data, len, drain) != 0 || lz_finish(ops, drain) != 0) {
        byte_buffer_free(out);
        return -1;
    }
    return 0;
}

} // namespace varnu
