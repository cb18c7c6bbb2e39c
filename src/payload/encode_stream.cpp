// Streaming entry encoder. Content pieces go from the reader to the SHA-256 and to the
// compressor (or straight on when stored); blob pieces are checksummed and cut into codewords.
// The code depends on the blob's length only while the blob could still fit one codeword of
// the run's t: the blob is held until it passes that size (then the m = 22 code of t is the
// only choice) or ends. Full runs of codewords are encoded on the workers, a bounded number
// ahead of the writer, and written in order. With workers, the reader, the SHA-256 and the
// compressor each have a thread of their own, joined by bounded queues of pieces.
#include "payload/encode_stream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"
#include "payload/payload_internal.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// Pieces waiting between two stages; with the piece size this bounds what a stage holds ahead.
constexpr size_t QUEUE_PIECES = 4;
// Data bytes of codewords encoded by one job (at least one codeword).
constexpr uint64_t CODEWORD_JOB_BYTES = uint64_t{2} << 20;
// Data bytes of codewords encoded and not yet written, over all workers.
constexpr uint64_t CODEWORD_WINDOW_BYTES = uint64_t{48} << 20;

using Piece = std::shared_ptr<std::vector<uint8_t>>;

// A bounded queue between two threads. close() ends it after what is queued; cancel() ends it
// at once and drops what is queued.
class PieceQueue {
  public:
    // Waits for room; false when the queue was cancelled (the piece is dropped).
    bool push(Piece piece) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || queue_.size() < QUEUE_PIECES; });
        if (cancelled_) return false;
        queue_.push_back(std::move(piece));
        changed_.notify_all();
        return true;
    }
    // Waits for a piece; false at the end (closed and empty) or when cancelled.
    bool pop(Piece& piece) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || closed_ || !queue_.empty(); });
        if (cancelled_ || queue_.empty()) return false;
        piece = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        queue_.clear();
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    bool closed_ = false;
    bool cancelled_ = false;
};

// Cuts the blob into codewords and writes the stored bytes in order. add() and finish() return
// a StreamStatus.
class BlobCoder {
  public:
    // with_crc: the CRC16 of the blob is taken here (else the caller takes it elsewhere).
    // writer: a queue whose thread writes the stored bytes, or null to write them here.
    BlobCoder(const EccChoice& ecc, WorkPool& pool, const EncodeStreamIo& io, bool with_crc,
              PieceQueue* writer)
        : ecc_(ecc), io_(io), queue_(pool, ordered_window(pool, CODEWORD_WINDOW_BYTES)),
          with_crc_(with_crc), writer_(writer) {
        if (ecc.pinned || ecc.t <= 0) {
            (void)decide(0);
        } else if (const BchPoly* fallback = bch_fallback_for_t(ecc.t)) {
            hold_limit_ = bch_data_bytes(*fallback);
        } else {
            failed_ = true; // no code of this t: encoding fails at the first byte or the end
        }
    }

    int add(const uint8_t* data, uint64_t n) {
        if (failed_) return STREAM_ENCODE_FAILED;
        if (with_crc_) crc_ = crc16_update(crc_, data, n);
        blob_len_ += n;
        if (decided_) return stream(data, n);
        hold_.insert(hold_.end(), data, data + n);
        if (hold_.size() <= hold_limit_) return STREAM_DONE;
        // Longer than one codeword of any code of this t can hold: the m = 22 code, whatever
        // follows.
        const int rc = decide(hold_.size());
        if (rc != STREAM_DONE) return rc;
        std::vector<uint8_t> held;
        held.swap(hold_);
        return stream(held.data(), held.size());
    }

    int finish() {
        if (failed_) return STREAM_ENCODE_FAILED;
        if (!decided_) {
            const int rc = decide(hold_.size());
            if (rc != STREAM_DONE) return rc;
            std::vector<uint8_t> held;
            held.swap(hold_);
            if (const int s = stream(held.data(), held.size()); s != STREAM_DONE) return s;
        }
        if (code_ && blob_len_ == 0) {
            // An empty blob is one codeword of parity only.
            std::vector<uint8_t> empty(bch_parity_bytes(*code_), 0);
            return emit(std::move(empty));
        }
        if (!job_.empty()) {
            if (const int s = submit(); s != STREAM_DONE) return s;
        }
        while (!queue_.empty())
            if (const int s = write_oldest(); s != STREAM_DONE) return s;
        return STREAM_DONE;
    }

    uint64_t blob_len() const { return blob_len_; }
    uint64_t stored_len() const { return stored_len_; }
    uint16_t crc16() const { return crc_; }
    const BchPoly* code() const { return code_; }

  private:
    int decide(uint64_t blob_len) {
        bool no_code = false;
        code_ = choose_code(blob_len, ecc_, no_code);
        decided_ = true;
        if (no_code) return STREAM_DONE;
        if (!code_ || !(codec_ = bch_codec_get(*code_))) {
            failed_ = true;
            return STREAM_ENCODE_FAILED;
        }
        k_ = bch_data_bytes(*code_);
        np_ = bch_parity_bytes(*code_);
        job_capacity_ = CODEWORD_JOB_BYTES < k_ ? k_ : CODEWORD_JOB_BYTES / k_ * k_;
        return STREAM_DONE;
    }

    int stream(const uint8_t* data, uint64_t n) {
        if (!code_) {
            return n > 0 ? emit(std::vector<uint8_t>(data, data + n)) : STREAM_DONE;
        }
        while (n > 0) {
            const uint64_t take = std::min<uint64_t>(n, job_capacity_ - job_.size());
            job_.insert(job_.end(), data, data + take);
            data += take;
            n -= take;
            if (job_.size() == job_capacity_) {
                if (const int s = submit(); s != STREAM_DONE) return s;
            }
        }
        return STREAM_DONE;
    }

    // Hands the codewords gathered so far to a worker, writing older results to make room.
    int submit() {
        const uint64_t weight = job_.size();
        while (!queue_.has_room(weight))
            if (const int s = write_oldest(); s != STREAM_DONE) return s;
        const BchCodec* codec = codec_;
        const uint64_t k = k_, np = np_;
        auto data = std::make_shared<std::vector<uint8_t>>();
        data->swap(job_);
        job_.reserve(job_capacity_);
        queue_.submit(
            [codec, k, np, data] {
                const uint64_t len = data->size();
                std::vector<uint8_t> out(len + (len + k - 1) / k * np);
                uint64_t written = 0;
                for (uint64_t pos = 0; pos < len; pos += k) {
                    const uint64_t d = std::min(k, len - pos);
                    bch_encode_codeword_with(data->data() + pos, d, *codec, out.data() + written);
                    written += d + np;
                }
                return out;
            },
            weight);
        return STREAM_DONE;
    }

    int write_oldest() { return emit(queue_.take()); }

    // Writes stored bytes, or hands them to the writer thread when there is one (a cancelled
    // queue means another stage has failed and said how).
    int emit(std::vector<uint8_t> bytes) {
        stored_len_ += bytes.size();
        if (writer_) {
            return writer_->push(std::make_shared<std::vector<uint8_t>>(std::move(bytes)))
                       ? STREAM_DONE
                       : STREAM_WRITE_FAILED;
        }
        return io_.write(bytes.data(), bytes.size()) == 0 ? STREAM_DONE : STREAM_WRITE_FAILED;
    }

    const EccChoice ecc_;
    const EncodeStreamIo& io_;
    OrderedQueue<std::vector<uint8_t>> queue_;
    const bool with_crc_;
    PieceQueue* const writer_;
    bool decided_ = false;
    bool failed_ = false;
    uint64_t hold_limit_ = 0;
    std::vector<uint8_t> hold_;
    const BchPoly* code_ = nullptr;
    const BchCodec* codec_ = nullptr;
    uint64_t k_ = 0, np_ = 0, job_capacity_ = 0;
    std::vector<uint8_t> job_;
    uint64_t blob_len_ = 0, stored_len_ = 0;
    uint16_t crc_ = 0xFFFF;
};

// What one pass over the content gives.
struct PassResult {
    uint64_t content_len = 0;
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};
    uint64_t blob_len = 0, stored_len = 0;
    uint16_t crc16 = 0;
    const BchPoly* code = nullptr;
};

// Reads one piece: the piece (resized to what was read; empty at the end) or a read failure.
int read_piece(const EncodeStreamIo& io, Piece& piece) {
    piece = std::make_shared<std::vector<uint8_t>>(STREAM_PIECE_BYTES);
    const int64_t got = io.read(piece->data(), STREAM_PIECE_BYTES);
    if (got < 0) return STREAM_READ_FAILED;
    piece->resize(static_cast<size_t>(got));
    return STREAM_DONE;
}

void take_result(BlobCoder& coder, PassResult& out) {
    out.blob_len = coder.blob_len();
    out.stored_len = coder.stored_len();
    out.crc16 = coder.crc16();
    out.code = coder.code();
}

// One pass on the caller alone: read, hash, compress and encode piece by piece.
int run_pass_inline(const EncodeStreamInput& in, const EncodeStreamIo& io, bool compress,
                    bool count, WorkPool& pool, PassResult& out) {
    Sha256Context sha;
    sha256_init(sha);
    BlobCoder coder(in.ecc, pool, io, true, nullptr);
    struct SinkContext {
        BlobCoder* coder;
        int status = STREAM_DONE;
    } sink_context{&coder};
    StreamCompressor compressor(
        [](void* context, const uint8_t* data, uint64_t n) {
            auto* c = static_cast<SinkContext*>(context);
            c->status = c->coder->add(data, n);
            return c->status == STREAM_DONE;
        },
        &sink_context);
    if (compress && compressor.open(in.level, *in.compressor) != 0) return STREAM_ENCODE_FAILED;
    for (;;) {
        Piece piece;
        if (read_piece(io, piece) != STREAM_DONE) return STREAM_READ_FAILED;
        if (piece->empty()) break;
        out.content_len += piece->size();
        if (count && in.progress) in.progress->fetch_add(piece->size());
        sha256_update(sha, piece->data(), piece->size());
        if (compress) {
            if (compressor.feed(piece->data(), piece->size()) != 0)
                return sink_context.status != STREAM_DONE ? sink_context.status
                                                          : STREAM_ENCODE_FAILED;
        } else if (const int s = coder.add(piece->data(), piece->size()); s != STREAM_DONE) {
            return s;
        }
    }
    if (compress && compressor.finish(*in.compressor) != 0)
        return sink_context.status != STREAM_DONE ? sink_context.status : STREAM_ENCODE_FAILED;
    if (const int s = coder.finish(); s != STREAM_DONE) return s;
    sha256_final(sha, out.sha256);
    take_result(coder, out);
    return STREAM_DONE;
}

// The threads of one threaded pass. The first failure (a status or an exception) cancels
// every queue, so that each stage stops at its next step; run() joins them all.
class PassThreads {
  public:
    ~PassThreads() {
        cancel_all();
        for (std::thread& t : threads_) t.join();
    }
    template <typename Body> void start(Body body) {
        threads_.emplace_back([this, body] {
            try {
                const int s = body();
                if (s != STREAM_DONE) fail(s, errno);
            } catch (...) {
                fail_with(std::current_exception());
            }
        });
    }
    // error_number: errno where the failure was met, handed to the caller with it.
    void fail(int status, int error_number) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_ == STREAM_DONE && !error_) {
                status_ = status;
                error_number_ = error_number;
            }
        }
        cancel_all();
    }
    void fail_with(std::exception_ptr error) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_ == STREAM_DONE && !error_) error_ = error;
        }
        cancel_all();
    }
    bool cancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_ != STREAM_DONE || error_;
    }
    // Joins the threads; rethrows the first exception, else returns the first failure (and
    // its errno in error_number).
    int join(int& error_number) {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        if (error_) std::rethrow_exception(error_);
        error_number = error_number_;
        return status_;
    }
    PieceQueue content, digest, blob, check, written;

  private:
    void cancel_all() {
        content.cancel();
        digest.cancel();
        blob.cancel();
        check.cancel();
        written.cancel();
    }
    std::mutex mutex_;
    int status_ = STREAM_DONE;
    int error_number_ = 0;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// One pass with the reader, the SHA-256, the compressor and the CRC16 on threads of their own
// and the codewords on the pool; the caller cuts the blob into codewords and writes.
// error_number: errno of a failure met on another thread (the caller sets it once this
// pass's threads and buffers are gone).
int run_pass_threaded(const EncodeStreamInput& in, const EncodeStreamIo& io, bool compress,
                      bool count, WorkPool& pool, PassResult& out, int& error_number) {
    Sha256Context sha;
    sha256_init(sha);
    std::atomic<uint64_t> content_len{0};
    uint16_t crc = 0xFFFF;
    PassThreads threads;
    BlobCoder coder(in.ecc, pool, io, false, &threads.written);

    threads.start([&]() -> int {
        for (;;) {
            Piece piece;
            if (read_piece(io, piece) != STREAM_DONE) return STREAM_READ_FAILED;
            if (piece->empty()) break;
            content_len += piece->size();
            if (count && in.progress) in.progress->fetch_add(piece->size());
            if (!threads.digest.push(piece) || !threads.content.push(piece)) return STREAM_DONE;
        }
        threads.digest.close();
        threads.content.close();
        return STREAM_DONE;
    });
    threads.start([&]() -> int {
        Piece piece;
        while (threads.digest.pop(piece)) sha256_update(sha, piece->data(), piece->size());
        return STREAM_DONE;
    });
    threads.start([&]() -> int {
        Piece piece;
        while (threads.check.pop(piece)) crc = crc16_update(crc, piece->data(), piece->size());
        return STREAM_DONE;
    });
    threads.start([&]() -> int {
        Piece piece;
        while (threads.written.pop(piece))
            if (io.write(piece->data(), piece->size()) != 0) return STREAM_WRITE_FAILED;
        return STREAM_DONE;
    });
    PieceQueue& blob_source = compress ? threads.blob : threads.content;
    if (compress) {
        threads.start([&]() -> int {
            // The member is handed on in pieces of about STREAM_PIECE_BYTES.
            struct Packer {
                PieceQueue* queue;
                Piece piece;
                bool flush() {
                    if (!piece || piece->empty()) return true;
                    Piece full = std::move(piece);
                    piece.reset();
                    return queue->push(std::move(full));
                }
                bool add(const uint8_t* data, uint64_t n) {
                    if (!piece) {
                        piece = std::make_shared<std::vector<uint8_t>>();
                        piece->reserve(STREAM_PIECE_BYTES + COMPRESS_CHUNK);
                    }
                    piece->insert(piece->end(), data, data + n);
                    return piece->size() < STREAM_PIECE_BYTES || flush();
                }
            } packer{&threads.blob, nullptr};
            StreamCompressor packing(
                [](void* context, const uint8_t* data, uint64_t n) {
                    return static_cast<Packer*>(context)->add(data, n);
                },
                &packer);
            if (packing.open(in.level, *in.compressor) != 0) return STREAM_ENCODE_FAILED;
            Piece piece;
            while (threads.content.pop(piece))
                if (packing.feed(piece->data(), piece->size()) != 0) return STREAM_ENCODE_FAILED;
            // Cancelled: a stage that failed has said so.
            if (threads.cancelled()) return STREAM_DONE;
            if (packing.finish(*in.compressor) != 0 || !packer.flush()) return STREAM_ENCODE_FAILED;
            threads.blob.close();
            return STREAM_DONE;
        });
    }
    int status = STREAM_DONE;
    Piece piece;
    while (blob_source.pop(piece)) {
        if (!threads.check.push(piece)) break; // cancelled: the failure is known
        status = coder.add(piece->data(), piece->size());
        if (status != STREAM_DONE) break;
    }
    // The blob has ended (or a stage failed): the last codewords go to the writer before it is
    // told that nothing more comes.
    if (status == STREAM_DONE && !threads.cancelled()) status = coder.finish();
    if (status != STREAM_DONE) threads.fail(status, errno);
    threads.check.close();
    threads.written.close();
    const int joined = threads.join(error_number);
    if (joined != STREAM_DONE) return joined;
    if (status != STREAM_DONE) return status;
    out.content_len = content_len;
    sha256_final(sha, out.sha256);
    take_result(coder, out);
    out.crc16 = crc;
    return STREAM_DONE;
}

} // namespace

int encode_entry_stream(const EncodeStreamInput& in, const EncodeStreamIo& io, StreamedEntry& out) {
    out = StreamedEntry{};
    if (in.level < 0 || in.level >= COMPRESS_LEVEL_COUNT) return STREAM_ENCODE_FAILED;
    const bool compress = in.level > 0;
    if (compress && !in.compressor) return STREAM_ENCODE_FAILED;
    WorkPool no_workers(0);
    WorkPool& pool = in.pool ? *in.pool : no_workers;
    auto run_pass = [&](bool packed, bool count, PassResult& result) {
        if (pool.workers() == 0) return run_pass_inline(in, io, packed, count, pool, result);
        int error_number = 0;
        const int rc = run_pass_threaded(in, io, packed, count, pool, result, error_number);
        if (rc != STREAM_DONE && error_number != 0) errno = error_number;
        return rc;
    };
    PassResult pass;
    if (const int s = run_pass(compress, true, pass); s != STREAM_DONE) return s;
    out.level = compress ? in.level : 0;
    if (compress && pass.blob_len >= pass.content_len) {
        // The member is no smaller than the content: the content itself is the blob.
        if (io.rewind_output() != 0) return STREAM_WRITE_FAILED;
        if (io.rewind_input() != 0) return STREAM_READ_FAILED;
        pass = PassResult{};
        if (const int s = run_pass(false, false, pass); s != STREAM_DONE) return s;
        out.level = 0;
    }
    out.content_len = pass.content_len;
    out.stored_len = pass.stored_len;
    out.blob_len = pass.blob_len;
    out.crc16 = pass.crc16;
    std::memcpy(out.sha256, pass.sha256, SHA256_DIGEST_SIZE);
    if (pass.code) {
        out.code_id = pass.code->id;
        out.code_used = 1;
    }
    return STREAM_DONE;
}

} // namespace varnu
