// Streamed decoding of one entry. The reading, the CRC16, the decompressor and the digest run
// on the caller, in order; batches of whole codewords (about a MiB of stored bytes each) are
// decoded on the pool, as many ahead as its ordered window allows, so the decompressor is fed
// while the next batches decode.
#include "payload/entry_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "payload/compress.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// Codewords decoded by one job: about this many stored bytes.
constexpr uint64_t STREAM_BATCH_BYTES = uint64_t{1} << 20;
// Read step of an entry without a code.
constexpr uint64_t STREAM_READ_BYTES = uint64_t{1} << 20;

// Where the content goes: its digest and length, and the caller's writer.
struct ContentSink {
    Sha256Context sha;
    uint64_t total = 0;
    uint64_t limit = 0;
    const EntryStreamIo* io = nullptr;
};

bool sink_content(void* context, const uint8_t* data, uint64_t n) {
    ContentSink& sink = *static_cast<ContentSink*>(context);
    if (n > sink.limit - sink.total) return false; // more content than the header states
    sink.total += n;
    sha256_update(sink.sha, data, n);
    if (sink.io->write) sink.io->write(sink.io->write_context, data, n);
    return true;
}

// Consecutive codewords of the entry and what a worker made of them.
struct CodewordBatch {
    std::vector<uint8_t> stored; // whole codewords back to back
    std::vector<uint64_t> data_sizes;
    uint64_t stored_bytes = 0; // the size of stored, kept for the progress count
    std::vector<uint8_t> data; // their data bytes, once decoded
    bool ok = true;
    uint64_t corrected = 0;
};

void decode_batch(CodewordBatch& batch, const BchContext& ctx, uint64_t np) {
    uint64_t total = 0;
    for (uint64_t d : batch.data_sizes) total += d;
    batch.data.resize(total);
    const uint8_t* in = batch.stored.data();
    uint8_t* out = batch.data.data();
    for (uint64_t d : batch.data_sizes) {
        int corrected = 0;
        if (bch_decode_codeword_with(in, d + np, d, ctx, out, &corrected) != 0) {
            batch.ok = false;
            break;
        }
        batch.corrected += static_cast<uint64_t>(corrected);
        in += d + np;
        out += d;
    }
    batch.stored = std::vector<uint8_t>();
}

} // namespace

int decode_entry_stream(const EntryDecodeInput& in, const EntryStreamIo& io, WorkPool& pool,
                        EntryStreamResult& out) {
    out = EntryStreamResult();
    if (!io.read || !in.expected_sha256) return -1;
    auto count = [&in](uint64_t n) {
        if (in.progress) in.progress->fetch_add(n, std::memory_order_relaxed);
    };
    ContentSink sink;
    sha256_init(sink.sha);
    sink.limit = in.max_content;
    sink.io = &io;
    const uint64_t L = in.blob_len;
    const bool compressed = in.level != 0;
    StreamDecompressor decompressor(sink_content, &sink);
    if (compressed && decompressor.open() != 0) return -1;
    uint16_t crc = 0xFFFF;
    auto take_blob = [&](const uint8_t* p, uint64_t n) {
        crc = crc16_update(crc, p, n);
        return compressed ? decompressor.feed(p, n) == 0 : sink_content(&sink, p, n);
    };

    if (!in.code_used) {
        if (in.stored_len != L) return -1;
        std::vector<uint8_t> piece(std::min(L, STREAM_READ_BYTES));
        for (uint64_t left = L; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, piece.size());
            if (!io.read(io.read_context, piece.data(), n) || !take_blob(piece.data(), n))
                return -1;
            count(n);
            left -= n;
        }
    } else {
        const BchPoly* code = bch_find_by_id(in.code_id);
        uint64_t encoded = 0;
        if (!code || L == 0 || bch_encoded_size_checked(L, *code, encoded) != 0 ||
            encoded != in.stored_len)
            return -1;
        const BchContext* ctx = bch_context_get(*code);
        if (!ctx) return -1;
        const uint64_t k = bch_data_bytes(*code);
        const uint64_t np = bch_parity_bytes(*code);
        const uint64_t codewords = (L + k - 1) / k;
        const uint64_t per_batch = std::max<uint64_t>(1, STREAM_BATCH_BYTES / (k + np));
        OrderedQueue<std::shared_ptr<CodewordBatch>> queue(pool, ordered_window(pool, UINT64_MAX));
        uint64_t next = 0;
        while (next < codewords || !queue.empty()) {
            while (next < codewords && queue.has_room(1)) {
                auto batch = std::make_shared<CodewordBatch>();
                uint64_t bytes = 0;
                for (uint64_t i = 0; i < per_batch && next < codewords; ++i, ++next) {
                    const uint64_t d = next + 1 < codewords ? k : L - (codewords - 1) * k;
                    batch->data_sizes.push_back(d);
                    bytes += d + np;
                }
                batch->stored.resize(bytes);
                batch->stored_bytes = bytes;
                if (!io.read(io.read_context, batch->stored.data(), bytes)) return -1;
                queue.submit(
                    [batch, ctx, np] {
                        decode_batch(*batch, *ctx, np);
                        return batch;
                    },
                    1);
            }
            std::shared_ptr<CodewordBatch> done = queue.take();
            if (!done->ok) return -1;
            out.corrected_bits += done->corrected;
            if (!take_blob(done->data.data(), done->data.size())) return -1;
            count(done->stored_bytes);
        }
        out.codewords = codewords;
    }
    if (crc != in.stored_crc16) return -1;
    if (compressed && decompressor.finish() != 0) return -1;
    if (sink.total != in.max_content) return -1;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(sink.sha, digest);
    return std::memcmp(digest, in.expected_sha256, SHA256_DIGEST_SIZE) == 0 ? 0 : -1;
}

} // namespace varnu
