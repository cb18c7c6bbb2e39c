// Streaming entry encoder. Content pieces go from the reader to the SHA-256 and to the
// compressor (or straight on when stored); blob pieces are checksummed and cut into codewords.
// The code depends on the blob's length only while the blob could still fit one codeword of
// the run's t: the blob is held until it passes that size (then the m = 22 code of t is the
// only choice) or ends. Full runs of codewords are encoded on the workers, a bounded number
// ahead of the writer, and written in order. The content is cut into slices of the level's size,
// each compressed into an lzip member of its own on a worker (a few slices ahead of the coder),
// so that the blob and the archive are the same for any number of threads. The caller reads;
// the SHA-256, the CRC16 and the writing are serial stages on the same pool, which with the
// codewords' jobs go ahead of the slices queued, so that the coder keeps up with the encoders.
#include "payload/encode_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "payload/compress.h"
#include "payload/payload_internal.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// Pieces waiting for a stage; with the piece size this bounds what a stage holds ahead.
constexpr size_t QUEUE_PIECES = 4;
// Data bytes of codewords encoded by one job (at least one codeword).
constexpr uint64_t CODEWORD_JOB_BYTES = uint64_t{2} << 20;
// Data bytes of codewords encoded and not yet written, over all workers.
constexpr uint64_t CODEWORD_WINDOW_BYTES = uint64_t{48} << 20;

using Piece = std::shared_ptr<std::vector<uint8_t>>;

// The first failure of one pass, met on any stage, with errno where it was met; the stages
// look at it to stop at their next step.
class PassFailure {
  public:
    void set(int status, int error_number) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != STREAM_DONE) return;
        status_ = status;
        error_number_ = error_number;
        failed_.store(true);
    }
    bool any() const { return failed_.load(); }
    int status(int& error_number) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_number = error_number_;
        return status_;
    }

  private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    int status_ = STREAM_DONE;
    int error_number_ = 0;
};

// Cuts the blob into codewords and writes the stored bytes in order, taking the blob's CRC16
// on the way; the CRC16 and the writing run on serial stages. add() and finish() return a
// StreamStatus.
class BlobCoder {
  public:
    BlobCoder(const EccChoice& ecc, WorkPool& pool, const EncodeStreamIo& io, PassFailure& failure)
        : ecc_(ecc), io_(io), failure_(failure),
          queue_(pool, ordered_window(pool, CODEWORD_WINDOW_BYTES), JobOrder::First),
          check_(pool, QUEUE_PIECES), writer_(pool, QUEUE_PIECES) {
        if (ecc.pinned || ecc.t <= 0) {
            (void)decide(0);
        } else if (const BchPoly* fallback = bch_fallback_for_t(ecc.t)) {
            hold_limit_ = bch_data_bytes(*fallback);
        } else {
            failed_ = true; // no code of this t: encoding fails at the first byte or the end
        }
    }

    int add(const Piece& piece) {
        if (failed_) return STREAM_ENCODE_FAILED;
        check_.post([this, piece] { crc_ = crc16_update(crc_, piece->data(), piece->size()); });
        const uint8_t* data = piece->data();
        const uint64_t n = piece->size();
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

    // Writes what is left and waits for the stages (rethrowing what one threw).
    int finish() {
        const int s = finish_codewords();
        check_.wait();
        writer_.wait();
        return s;
    }

    uint64_t blob_len() const { return blob_len_; }
    uint64_t stored_len() const { return stored_len_; }
    uint16_t crc16() const { return crc_; }
    const BchPoly* code() const { return code_; }

  private:
    int finish_codewords() {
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

    // Hands stored bytes to the writer; a failure met by any stage stops the pass.
    int emit(std::vector<uint8_t> bytes) {
        if (failure_.any()) return STREAM_WRITE_FAILED;
        stored_len_ += bytes.size();
        auto piece = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        writer_.post([this, piece] {
            if (failure_.any()) return;
            if (io_.write(piece->data(), piece->size()) != 0)
                failure_.set(STREAM_WRITE_FAILED, errno);
        });
        return STREAM_DONE;
    }

    const EccChoice ecc_;
    const EncodeStreamIo& io_;
    PassFailure& failure_;
    OrderedQueue<std::vector<uint8_t>> queue_;
    SerialStage check_, writer_; // declared after what their tasks use: they end first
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

} // namespace

struct StreamEntryCoder::State {
    State(const EccChoice& ecc, WorkPool& pool, const EncodeStreamIo& io)
        : coder(ecc, pool, io, failure), digest(pool, QUEUE_PIECES) {
        sha256_init(sha);
    }
    PassFailure failure;
    Sha256Context sha;
    uint64_t content_len = 0;
    BlobCoder coder;
    SerialStage digest; // declared after what its tasks use: it ends first
};

StreamEntryCoder::StreamEntryCoder(const EccChoice& ecc, WorkPool& pool, const EncodeStreamIo& io)
    : state_(std::make_unique<State>(ecc, pool, io)) {}

StreamEntryCoder::~StreamEntryCoder() = default;

void StreamEntryCoder::add_content(const StreamPiece& piece) {
    if (state_->failure.any()) return;
    state_->content_len += piece->size();
    Sha256Context& sha = state_->sha;
    state_->digest.post([&sha, piece] { sha256_update(sha, piece->data(), piece->size()); });
}

int StreamEntryCoder::add_blob(const StreamPiece& piece) {
    if (!piece) fail(STREAM_ENCODE_FAILED, 0); // its slice could not be compressed
    if (state_->failure.any()) return failed_status();
    if (const int s = state_->coder.add(piece); s != STREAM_DONE) fail(s, errno);
    return failed_status();
}

void StreamEntryCoder::fail(int status, int error_number) {
    state_->failure.set(status, error_number);
}

bool StreamEntryCoder::failed() const {
    return state_->failure.any();
}

int StreamEntryCoder::failed_status() {
    int error_number = 0;
    return state_->failure.status(error_number);
}

int StreamEntryCoder::finish(StreamedEntry& out, int& error_number) {
    State& st = *state_;
    if (!st.failure.any()) {
        if (const int s = st.coder.finish(); s != STREAM_DONE) fail(s, errno);
    } else {
        (void)st.coder.finish();
    }
    st.digest.wait();
    if (const int s = st.failure.status(error_number); s != STREAM_DONE) return s;
    out.content_len = st.content_len;
    sha256_final(st.sha, out.sha256);
    out.blob_len = st.coder.blob_len();
    out.stored_len = st.coder.stored_len();
    out.crc16 = st.coder.crc16();
    out.code_id = st.coder.code() ? st.coder.code()->id : 0;
    out.code_used = st.coder.code() ? 1 : 0;
    return STREAM_DONE;
}

StreamPiece compress_slice(const std::vector<uint8_t>& slice, int level, CompressorShelf& shelf) {
    Compressor compressor = shelf.take();
    ByteBuffer packed;
    const int rc = compress_buffer(slice.data(), slice.size(), level, packed, compressor);
    shelf.put_back(std::move(compressor));
    if (rc != 0) return nullptr;
    return std::make_shared<std::vector<uint8_t>>(packed.data, packed.data + packed.length);
}

namespace {

// Reads up to n content bytes in pieces of at most STREAM_PIECE_BYTES (so that the reader's
// steps do not depend on the level): the bytes (empty at the end) or a read failure. count:
// progress is added as the pieces come.
int read_content(const EncodeStreamInput& in, const EncodeStreamIo& io, uint64_t n, bool count,
                 Piece& piece) {
    piece = std::make_shared<std::vector<uint8_t>>();
    piece->reserve(n);
    while (piece->size() < n) {
        const uint64_t at = piece->size();
        const uint64_t want = std::min<uint64_t>(STREAM_PIECE_BYTES, n - at);
        piece->resize(at + want);
        const int64_t got = io.read(piece->data() + at, want);
        if (got < 0) return STREAM_READ_FAILED;
        piece->resize(at + static_cast<uint64_t>(got));
        if (count && in.progress) in.progress->fetch_add(static_cast<uint64_t>(got));
        if (got == 0) break;
    }
    return STREAM_DONE;
}

// One pass over the content: the caller reads it a slice at a time (a piece at a time when it is
// stored); each slice is compressed into its member on a worker, and the content and the
// members, in order, go to the entry's coder.
// error_number: errno where a failure was met (the caller sets it once this pass's stages and
// buffers are gone).
int run_pass(const EncodeStreamInput& in, const EncodeStreamIo& io, bool compress, bool count,
             WorkPool& pool, StreamedEntry& out, int& error_number) {
    StreamEntryCoder coder(in.ecc, pool, io);
    const uint64_t slice = compress ? compress_slice_bytes(in.level) : STREAM_PIECE_BYTES;
    OrderedWindow window = ordered_window(pool, std::max(slice, STREAM_SLICE_WINDOW_BYTES));
    OrderedQueue<Piece> members(pool, window); // a member, or null when its slice failed
    auto take_member = [&] {
        const Piece member = members.take();
        if (!coder.failed()) (void)coder.add_blob(member);
    };
    CompressorShelf& shelf = *in.compressors;
    const int level = in.level;
    while (!coder.failed()) {
        Piece piece;
        if (read_content(in, io, slice, count, piece) != STREAM_DONE) {
            coder.fail(STREAM_READ_FAILED, errno);
            break;
        }
        if (piece->empty()) break;
        coder.add_content(piece);
        if (!compress) {
            (void)coder.add_blob(piece);
            continue;
        }
        while (!members.has_room(piece->size())) take_member();
        members.submit([piece, level, &shelf] { return compress_slice(*piece, level, shelf); },
                       piece->size());
    }
    while (!members.empty()) take_member();
    return coder.finish(out, error_number);
}

} // namespace

namespace {

// One pass on the pool of in (or on the caller), errno set to where a failure was met.
int pass_once(const EncodeStreamInput& in, const EncodeStreamIo& io, bool compress, bool count,
              StreamedEntry& out) {
    WorkPool no_workers(0);
    WorkPool& pool = in.pool ? *in.pool : no_workers;
    int error_number = 0;
    const int rc = run_pass(in, io, compress, count, pool, out, error_number);
    if (rc != STREAM_DONE && error_number != 0) errno = error_number;
    return rc;
}

} // namespace

int encode_entry_stream(const EncodeStreamInput& in, const EncodeStreamIo& io, StreamedEntry& out) {
    out = StreamedEntry{};
    if (in.level < 0 || in.level >= COMPRESS_LEVEL_COUNT) return STREAM_ENCODE_FAILED;
    const bool compress = in.level > 0;
    if (compress && !in.compressors) return STREAM_ENCODE_FAILED;
    StreamedEntry pass;
    if (const int s = pass_once(in, io, compress, true, pass); s != STREAM_DONE) return s;
    return settle_entry_stream(in, io, pass, out);
}

int settle_entry_stream(const EncodeStreamInput& in, const EncodeStreamIo& io,
                        const StreamedEntry& pass, StreamedEntry& out) {
    out = pass;
    out.level = in.level;
    if (in.level == 0 || pass.blob_len < pass.content_len) return STREAM_DONE;
    // The members are no smaller than the content: the content itself is the blob.
    if (io.rewind_output() != 0) return STREAM_WRITE_FAILED;
    if (io.rewind_input() != 0) return STREAM_READ_FAILED;
    if (const int s = pass_once(in, io, false, false, out); s != STREAM_DONE) return s;
    out.level = 0;
    return STREAM_DONE;
}

} // namespace varnu
