// Streamed decoding of one entry. The reading runs on the caller; the blob's CRC16, the content's
// digest and the writing are serial stages on the pool, beside the decoders; batches of whole
// codewords (about a MiB of stored bytes each) are decoded on the pool ahead of its other jobs,
// as many ahead as its ordered window allows. The blob is cut into its lzip members as it comes (a
// member ends where the next one's header follows a trailer whose member size reaches back to the
// member's start), and the members are decompressed on the pool side by side, one per worker and
// one more, their content taken back in order as soon as it is there. A member longer than any
// slice (an entry written as one member) is decompressed on the caller as a stream instead, so
// memory stays bounded either way.
#include "payload/entry_stream.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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
// Batches decoded and not yet taken, over all workers: about this many stored bytes.
constexpr uint64_t CODEWORD_WINDOW_BYTES = uint64_t{24} << 20;
// Read step of an entry without a code.
constexpr uint64_t STREAM_READ_BYTES = uint64_t{1} << 20;

// Bytes handed to a serial stage, kept alive by whatever holds them.
using Owner = std::shared_ptr<const void>;

// A stage task of the CRC16 covers at most this many bytes of the blob; one of the digest or the
// writer covers the content handed on at once (a member's, or a piece read or gathered). At most
// STAGE_DEPTH tasks wait for each stage, so that what the stages hold ahead of the caller stays
// small.
constexpr uint64_t STAGE_PIECE_BYTES = uint64_t{256} << 10;
constexpr size_t STAGE_DEPTH = 4;

// The checks of one streamed entry, each on a serial stage of the pool so that they run beside
// the decoders instead of one after the other on the caller: the blob's CRC16, the content's
// SHA-256 and the caller's writer. The caller only counts the content against its limit.
class StreamChecks {
  public:
    StreamChecks(WorkPool& pool, const EntryStreamIo& io, uint64_t limit)
        : io_(io), limit_(limit), crc_stage_(pool, STAGE_DEPTH), digest_stage_(pool, STAGE_DEPTH),
          write_stage_(pool, STAGE_DEPTH) {
        sha256_init(sha_);
    }
    // The stages' tasks not yet run are dropped (the entry is given up); those running end.
    ~StreamChecks() { dropped_.store(true); }
    StreamChecks(const StreamChecks&) = delete;
    StreamChecks& operator=(const StreamChecks&) = delete;

    // Adds n bytes of the blob, in order.
    void add_blob(const Owner& owner, const uint8_t* data, uint64_t n) {
        post_pieces(crc_stage_, owner, data, n, STAGE_PIECE_BYTES,
                    [this](const uint8_t* p, uint64_t len) { crc_ = crc16_update(crc_, p, len); });
    }
    // Counts n more content bytes: false when the content would pass its limit.
    bool admit(uint64_t n) {
        if (n > limit_ - total_) return false; // more content than the header states
        total_ += n;
        return true;
    }
    // Adds n content bytes already admitted, in order, to the digest and the writer.
    void add_content(const Owner& owner, const uint8_t* data, uint64_t n) {
        post_pieces(digest_stage_, owner, data, n, n,
                    [this](const uint8_t* p, uint64_t len) { sha256_update(sha_, p, len); });
        if (!io_.write) return;
        post_pieces(write_stage_, owner, data, n, n,
                    [this](const uint8_t* p, uint64_t len) { io_.write(p, len); });
    }
    // Admits and adds n content bytes: false when they pass the limit (nothing added).
    bool take_content(const Owner& owner, const uint8_t* data, uint64_t n) {
        if (!admit(n)) return false;
        add_content(owner, data, n);
        return true;
    }
    uint64_t total() const { return total_; }
    // Waits for the stages: true when the blob's CRC16 is crc16 and the content's digest sha256.
    bool finish(uint16_t crc16, const uint8_t sha256[SHA256_DIGEST_SIZE]) {
        crc_stage_.wait();
        digest_stage_.wait();
        write_stage_.wait();
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_final(sha_, digest);
        return crc_ == crc16 && std::memcmp(digest, sha256, SHA256_DIGEST_SIZE) == 0;
    }

  private:
    // Posts the n bytes at data to stage in tasks of at most piece bytes.
    template <typename Step>
    void post_pieces(SerialStage& stage, const Owner& owner, const uint8_t* data, uint64_t n,
                     uint64_t piece, Step step) {
        for (uint64_t at = 0; at < n; at += piece) {
            const uint64_t len = std::min(piece, n - at);
            stage.post([this, owner, p = data + at, len, step] {
                if (!dropped_.load(std::memory_order_relaxed)) step(p, len);
            });
        }
    }

    const EntryStreamIo& io_;
    const uint64_t limit_;
    uint64_t total_ = 0;
    uint16_t crc_ = 0xFFFF;
    Sha256Context sha_;
    std::atomic<bool> dropped_{false};
    SerialStage crc_stage_, digest_stage_, write_stage_; // declared last: they end first
};

// The one decoder's content is gathered from its small pieces into pieces of this size for the
// stages; they are kept small, as the one decoder serves entries whose size is not to be trusted.
constexpr uint64_t GATHER_PIECE_BYTES = uint64_t{64} << 10;

// Cuts blob bytes into lzip members as they come. A boundary is a position where "LZIP" and
// version 1 begin and the 8 bytes before it (the trailer's member size) equal its distance from
// the member's start; a false one costs only the streamed verdict (the entry is then decoded
// whole), never a wrong result, since every member is checked by lzlib against its trailer.
class MemberCutter {
  public:
    // Adds n bytes; hands each member completed by them to take (false from take stops: false).
    template <typename Take> bool add(const uint8_t* data, uint64_t n, Take&& take) {
        member_.insert(member_.end(), data, data + n);
        for (;;) {
            const uint64_t at = find_boundary();
            if (at == 0) return true;
            std::vector<uint8_t> rest(member_.begin() + static_cast<std::ptrdiff_t>(at),
                                      member_.end());
            member_.resize(at);
            std::vector<uint8_t> done;
            done.swap(member_);
            member_.swap(rest);
            scan_ = 0;
            if (!take(std::move(done))) return false;
        }
    }
    // The bytes held: the member begun.
    std::vector<uint8_t>& held() { return member_; }

  private:
    static constexpr uint64_t HEADER_BYTES = 6; // "LZIP", version, coded dictionary size

    // The first boundary in the bytes held, or 0.
    uint64_t find_boundary() {
        const uint64_t size = member_.size();
        uint64_t at = std::max(scan_, LZIP_MEMBER_OVERHEAD);
        while (at + HEADER_BYTES <= size) {
            const void* hit = std::memchr(member_.data() + at, 'L', size - HEADER_BYTES + 1 - at);
            if (!hit) break;
            at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - member_.data());
            const uint8_t* p = member_.data() + at;
            if (std::memcmp(p, "LZIP", 4) == 0 && p[4] == 1 && get_le64(p - 8) == at) return at;
            ++at;
        }
        scan_ = size >= HEADER_BYTES ? size - HEADER_BYTES + 1 : 0;
        return 0;
    }

    std::vector<uint8_t> member_;
    uint64_t scan_ = 0; // positions before it are known not to be boundaries
};

// The content of an entry's members held at once, from a member's cutting until its content has
// been digested and written, kept within a limit (a member always fits when nothing is held).
// The caller takes room; any thread gives it back.
class ContentBudget {
  public:
    explicit ContentBudget(uint64_t limit) : limit_(limit) {}
    // True when n more bytes fit now.
    bool fits(uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fits_locked(n);
    }
    // Waits until n more bytes fit, then holds them.
    void take(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return fits_locked(n); });
        held_ += n;
    }
    void give_back(uint64_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(n <= held_);
            held_ -= n;
        }
        freed_.notify_all();
    }

  private:
    bool fits_locked(uint64_t n) const {
        return held_ == 0 || (n <= limit_ && held_ <= limit_ - n);
    }
    std::mutex mutex_;
    std::condition_variable freed_;
    const uint64_t limit_;
    uint64_t held_ = 0;
};

// One member and, once a worker has decompressed it, its content. The content's room goes back
// to the budget when it ends (once the stages are done with it; that may be on a worker after
// the entry's decoding has returned, so the budget is shared).
struct MemberJob {
    std::shared_ptr<ContentBudget> budget;
    std::vector<uint8_t> member;
    uint64_t data_size = 0; // what its trailer states, held in the budget
    ByteBuffer content;
    bool ok = false;
    MemberJob(std::shared_ptr<ContentBudget> held, uint64_t size)
        : budget(std::move(held)), data_size(size) {}
    ~MemberJob() { budget->give_back(data_size); }
    MemberJob(const MemberJob&) = delete;
    MemberJob& operator=(const MemberJob&) = delete;
};

// Members in flight: one per worker and one more. Their content, from their cutting until the
// stages are done with it, within the content of a slice for each of them, at least
// MEMBER_CONTENT_BYTES and at most MEMBER_CONTENT_MAX_BYTES.
constexpr uint64_t MEMBER_CONTENT_BYTES = uint64_t{256} << 20;
constexpr uint64_t MEMBER_CONTENT_MAX_BYTES = uint64_t{1} << 30;

size_t members_in_flight(const WorkPool& pool) {
    return static_cast<size_t>(pool.workers()) + 1;
}

uint64_t member_content_limit(const WorkPool& pool, uint64_t slice) {
    const uint64_t members = pool.workers() == 0 ? 0 : members_in_flight(pool);
    return std::clamp(members * std::min(slice, MEMBER_CONTENT_MAX_BYTES), MEMBER_CONTENT_BYTES,
                      MEMBER_CONTENT_MAX_BYTES);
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

// The decoding of one streamed entry, step by step: the stored bytes are read (as codeword
// batches decoded on the pool, or as they are without a code) and become the blob; the blob goes
// to the CRC16 and, compressed, is cut into members decompressed on the pool (or fed to the one
// decoder); the content, taken in order, goes to the digest and the writer. Every step returns
// false once the entry cannot check out.
class StreamDecode {
  public:
    StreamDecode(const EntryDecodeInput& in, const EntryStreamIo& io, WorkPool& pool)
        : in_(in), io_(io), pool_(pool), compressed_(in.level != 0),
          slice_(compressed_ ? compress_slice_bytes(in.level) : 0),
          hold_limit_(slice_ + slice_ / 8),
          budget_(std::make_shared<ContentBudget>(member_content_limit(pool, slice_))),
          checks_(pool, io, in.max_content),
          members_(pool, OrderedWindow{members_in_flight(pool), UINT64_MAX}),
          decompressor_([this](const uint8_t* data, uint64_t n) { return gather(data, n); }) {}

    // 0 when the entry checks out (out's counts set), else -1.
    int run(EntryStreamResult& out) {
        out = EntryStreamResult();
        if (!io_.read || !in_.expected_sha256) return -1;
        const bool read = in_.code_used ? read_codewords(out) : read_unprotected();
        if (!read || (compressed_ && !finish_members())) return -1;
        // The stages run to their end also when the size is wrong: a writer that judges the
        // content itself (repair's streamed checks) gets all of it.
        const bool sized = checks_.total() == in_.max_content;
        return checks_.finish(in_.stored_crc16, in_.expected_sha256) && sized ? 0 : -1;
    }

  private:
    void count(uint64_t n) {
        if (in_.progress) in_.progress->fetch_add(n, std::memory_order_relaxed);
    }

    // An entry without a code: its stored bytes are the blob.
    bool read_unprotected() {
        if (in_.stored_len != in_.blob_len) return false;
        for (uint64_t left = in_.blob_len; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, STREAM_READ_BYTES);
            auto piece = std::make_shared<std::vector<uint8_t>>(n);
            if (!io_.read(piece->data(), n) || !take_blob(piece, piece->data(), n) ||
                !take_ready_members())
                return false;
            count(n);
            left -= n;
        }
        return true;
    }

    // An entry with a code: batches of codewords are read here and decoded on the pool ahead of
    // the rest (so that the members they make are ready for the workers when they are free),
    // and their data taken in order as the blob.
    bool read_codewords(EntryStreamResult& out) {
        const BchPoly* code = bch_find_by_id(in_.code_id);
        const uint64_t L = in_.blob_len;
        uint64_t encoded = 0;
        if (!code || L == 0 || bch_encoded_size_checked(L, *code, encoded) != 0 ||
            encoded != in_.stored_len)
            return false;
        const BchContext* ctx = bch_context_get(*code);
        if (!ctx) return false;
        const uint64_t k = bch_data_bytes(*code);
        const uint64_t np = bch_parity_bytes(*code);
        const uint64_t codewords = (L + k - 1) / k;
        const uint64_t per_batch = std::max<uint64_t>(1, STREAM_BATCH_BYTES / (k + np));
        OrderedQueue<std::shared_ptr<CodewordBatch>> queue(
            pool_, ordered_window(pool_, CODEWORD_WINDOW_BYTES / STREAM_BATCH_BYTES),
            JobOrder::First);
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
                if (!io_.read(batch->stored.data(), bytes)) return false;
                queue.submit(
                    [batch, ctx, np] {
                        decode_batch(*batch, *ctx, np);
                        return batch;
                    },
                    1);
            }
            std::shared_ptr<CodewordBatch> done = queue.take();
            if (!done->ok) return false;
            out.corrected_bits += done->corrected;
            if (!take_blob(done, done->data.data(), done->data.size()) || !take_ready_members())
                return false;
            count(done->stored_bytes);
        }
        out.codewords = codewords;
        return true;
    }

    // The next n bytes of the blob at p, which owner holds until the stages are done with them.
    bool take_blob(const Owner& owner, const uint8_t* p, uint64_t n) {
        checks_.add_blob(owner, p, n);
        if (!compressed_) return checks_.take_content(owner, p, n);
        if (one_decoder_) return decompressor_.feed(p, n) == 0;
        if (!cutter_.add(p, n,
                         [this](std::vector<uint8_t>&& m) { return take_member(std::move(m)); }))
            return false;
        if (!one_decoder_ && cutter_.held().size() <= hold_limit_) return true;
        return (one_decoder_ || start_one_decoder()) && feed_held();
    }

    // A member cut from the blob goes to the pool. Its trailer's data size may not promise more
    // content than the entry holds, and it must give exactly what its trailer says. A member
    // longer than any slice of the level, or stating more data than one slice (not one of a
    // member per slice: an older archive's, or a hostile one), is not held whole: what came
    // before it is taken, and from there on one decoder takes the rest of the blob.
    bool take_member(std::vector<uint8_t>&& member) {
        if (one_decoder_) return decompressor_.feed(member.data(), member.size()) == 0;
        uint64_t data_size = 0, member_size = 0;
        if (!lzip_member_sizes(member.data(), member.size(), data_size, member_size) ||
            member_size != member.size() || data_size > in_.max_content - promised_)
            return false;
        if (data_size > slice_)
            return start_one_decoder() && decompressor_.feed(member.data(), member.size()) == 0;
        promised_ += data_size;
        // Room among the members in flight, and for the content: the members decompressed are
        // taken first, then the stages are waited for.
        while (!members_.empty() && (!members_.has_room(1) || !budget_->fits(data_size)))
            if (!take_oldest_member()) return false;
        budget_->take(data_size);
        auto job = std::make_shared<MemberJob>(budget_, data_size);
        job->member = std::move(member);
        members_.submit(
            [job] {
                job->ok = decompress_buffer(job->member.data(), job->member.size(), job->content,
                                            job->data_size) == 0 &&
                          job->content.length == job->data_size;
                job->member = std::vector<uint8_t>();
                return job;
            },
            1);
        return true;
    }

    // Takes the oldest member's content, waiting for it.
    bool take_oldest_member() {
        const std::shared_ptr<MemberJob> job = members_.take();
        return job->ok && checks_.take_content(job, job->content.data, job->content.length);
    }
    // Takes the members already decompressed, in order, without waiting: their content goes on
    // and their room in the window is free again.
    bool take_ready_members() {
        while (members_.front_ready())
            if (!take_oldest_member()) return false;
        return true;
    }
    bool take_all_members() {
        while (!members_.empty())
            if (!take_oldest_member()) return false;
        return true;
    }

    // From here on the one decoder takes the blob, after every member cut before.
    bool start_one_decoder() {
        if (!take_all_members() || decompressor_.open() != 0) return false;
        one_decoder_ = true;
        return true;
    }
    // Hands what the cutter holds to the one decoder.
    bool feed_held() {
        std::vector<uint8_t> held;
        held.swap(cutter_.held());
        return decompressor_.feed(held.data(), held.size()) == 0;
    }
    // The one decoder's content, gathered into pieces for the stages.
    bool gather(const uint8_t* data, uint64_t n) {
        if (!checks_.admit(n)) return false;
        if (!gathered_) {
            gathered_ = std::make_shared<std::vector<uint8_t>>();
            gathered_->reserve(GATHER_PIECE_BYTES);
        }
        gathered_->insert(gathered_->end(), data, data + n);
        if (gathered_->size() >= GATHER_PIECE_BYTES) flush_gathered();
        return true;
    }
    void flush_gathered() {
        if (!gathered_ || gathered_->empty()) return;
        checks_.add_content(gathered_, gathered_->data(), gathered_->size());
        gathered_.reset();
    }

    // The end of the blob: the bytes held are the last member.
    bool finish_members() {
        if (!one_decoder_) {
            std::vector<uint8_t> last;
            last.swap(cutter_.held());
            if (!take_member(std::move(last))) return false;
        }
        if (one_decoder_ ? !feed_held() || decompressor_.finish() != 0 : !take_all_members())
            return false;
        flush_gathered();
        return true;
    }

    const EntryDecodeInput& in_;
    const EntryStreamIo& io_;
    WorkPool& pool_;
    const bool compressed_;
    const uint64_t slice_;
    const uint64_t hold_limit_;
    std::shared_ptr<ContentBudget> budget_;
    StreamChecks checks_;
    MemberCutter cutter_;
    OrderedQueue<std::shared_ptr<MemberJob>> members_;
    std::shared_ptr<std::vector<uint8_t>> gathered_;
    StreamDecompressor decompressor_;
    bool one_decoder_ = false;
    uint64_t promised_ = 0; // content the members cut so far state
};

} // namespace

int decode_entry_stream(const EntryDecodeInput& in, const EntryStreamIo& io, WorkPool& pool,
                        EntryStreamResult& out) {
    StreamDecode decode(in, io, pool);
    return decode.run(out);
}

} // namespace varnu
