// Streamed decoding of one entry. The reading runs on the caller; the blob's CRC16, the content's
// digest and the writing are serial stages on the pool, beside the decoders; batches of whole
// codewords (about a MiB of stored bytes each) are decoded on the pool, as many ahead as its
// ordered window allows. The blob is cut into its lzip members as it comes (a member ends where the
// next one's header follows a trailer whose member size reaches back to the member's start), and
// the members are decompressed on the pool side by side, their content taken back in order. A
// member longer than any slice (an entry written as one member) is decompressed on the caller as a
// stream instead, so memory stays bounded either way.
#include "payload/entry_stream.h"

#include <algorithm>
#include <atomic>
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
// Batches decoded and not yet taken, over all workers: about this many stored bytes.
constexpr uint64_t CODEWORD_WINDOW_BYTES = uint64_t{24} << 20;
// Read step of an entry without a code.
constexpr uint64_t STREAM_READ_BYTES = uint64_t{1} << 20;

// Bytes handed to a serial stage, kept alive by whatever holds them.
using Owner = std::shared_ptr<const void>;

// A stage task covers at most this many bytes, and at most STAGE_DEPTH tasks wait for each
// stage, so that what the stages hold ahead of the caller stays small.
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
        post_pieces(crc_stage_, owner, data, n,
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
        post_pieces(digest_stage_, owner, data, n,
                    [this](const uint8_t* p, uint64_t len) { sha256_update(sha_, p, len); });
        if (!io_.write) return;
        post_pieces(write_stage_, owner, data, n, [this](const uint8_t* p, uint64_t len) {
            io_.write(io_.write_context, p, len);
        });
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
    template <typename Step>
    void post_pieces(SerialStage& stage, const Owner& owner, const uint8_t* data, uint64_t n,
                     Step step) {
        for (uint64_t at = 0; at < n; at += STAGE_PIECE_BYTES) {
            const uint64_t len = std::min(STAGE_PIECE_BYTES, n - at);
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

// The one decoder's content, gathered from its small pieces into pieces for the stages; they are
// kept small, as the one decoder serves entries whose size is not to be trusted.
constexpr uint64_t GATHER_PIECE_BYTES = uint64_t{64} << 10;
struct GatherSink {
    StreamChecks* checks = nullptr;
    std::shared_ptr<std::vector<uint8_t>> piece;
    void flush() {
        if (!piece || piece->empty()) return;
        checks->add_content(piece, piece->data(), piece->size());
        piece.reset();
    }
};

bool gather_content(void* context, const uint8_t* data, uint64_t n) {
    GatherSink& sink = *static_cast<GatherSink*>(context);
    if (!sink.checks->admit(n)) return false;
    if (!sink.piece) {
        sink.piece = std::make_shared<std::vector<uint8_t>>();
        sink.piece->reserve(GATHER_PIECE_BYTES);
    }
    sink.piece->insert(sink.piece->end(), data, data + n);
    if (sink.piece->size() >= GATHER_PIECE_BYTES) sink.flush();
    return true;
}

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

// One member and, once a worker has decompressed it, its content.
struct MemberJob {
    std::vector<uint8_t> member;
    uint64_t data_size = 0; // what its trailer states
    ByteBuffer content;
    bool ok = false;
};

// Members and content decompressed and not yet taken, over all workers.
constexpr uint64_t MEMBER_WINDOW_BYTES = uint64_t{256} << 20;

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
    StreamChecks checks(pool, io, in.max_content);
    const uint64_t L = in.blob_len;
    const bool compressed = in.level != 0;
    // The members go to the pool as they are cut; their trailers' data sizes may not promise
    // more content than the entry holds, and each member gives exactly what its trailer says.
    // A member longer than any slice of the level, or stating more data than one slice (not
    // one of a member per slice: an older archive's, or a hostile one), is not held whole:
    // what came before it is taken, and from there on one decoder takes the rest of the blob.
    const uint64_t slice = compressed ? compress_slice_bytes(in.level) : 0;
    const uint64_t hold_limit = slice + slice / 8;
    MemberCutter cutter;
    OrderedQueue<std::shared_ptr<MemberJob>> members(pool,
                                                     ordered_window(pool, MEMBER_WINDOW_BYTES));
    GatherSink gather{&checks, nullptr};
    StreamDecompressor decompressor(gather_content, &gather);
    bool one_decoder = false;
    uint64_t promised = 0;
    auto take_oldest = [&] {
        const std::shared_ptr<MemberJob> job = members.take();
        return job->ok && checks.take_content(job, job->content.data, job->content.length);
    };
    auto take_all_members = [&] {
        while (!members.empty())
            if (!take_oldest()) return false;
        return true;
    };
    auto start_one_decoder = [&] {
        if (!take_all_members() || decompressor.open() != 0) return false;
        one_decoder = true;
        return true;
    };
    auto take_member = [&](std::vector<uint8_t>&& member) {
        if (one_decoder) return decompressor.feed(member.data(), member.size()) == 0;
        uint64_t data_size = 0, member_size = 0;
        if (!lzip_member_sizes(member.data(), member.size(), data_size, member_size) ||
            member_size != member.size() || data_size > in.max_content - promised)
            return false;
        if (data_size > slice)
            return start_one_decoder() && decompressor.feed(member.data(), member.size()) == 0;
        promised += data_size;
        auto job = std::make_shared<MemberJob>();
        job->member = std::move(member);
        job->data_size = data_size;
        const uint64_t weight = job->member.size() + data_size;
        while (!members.has_room(weight))
            if (!take_oldest()) return false;
        members.submit(
            [job] {
                job->ok = decompress_buffer(job->member.data(), job->member.size(), job->content,
                                            job->data_size) == 0 &&
                          job->content.length == job->data_size;
                job->member = std::vector<uint8_t>();
                return job;
            },
            weight);
        return true;
    };
    // Hands what the cutter holds to the one decoder.
    auto feed_held = [&] {
        std::vector<uint8_t> held;
        held.swap(cutter.held());
        return decompressor.feed(held.data(), held.size()) == 0;
    };
    // owner holds the n bytes at p until the stages are done with them.
    auto take_blob = [&](const Owner& owner, const uint8_t* p, uint64_t n) {
        checks.add_blob(owner, p, n);
        if (!compressed) return checks.take_content(owner, p, n);
        if (one_decoder) return decompressor.feed(p, n) == 0;
        if (!cutter.add(p, n, take_member)) return false;
        if (!one_decoder && cutter.held().size() <= hold_limit) return true;
        return (one_decoder || start_one_decoder()) && feed_held();
    };

    if (!in.code_used) {
        if (in.stored_len != L) return -1;
        for (uint64_t left = L; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, STREAM_READ_BYTES);
            auto piece = std::make_shared<std::vector<uint8_t>>(n);
            if (!io.read(io.read_context, piece->data(), n) || !take_blob(piece, piece->data(), n))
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
        OrderedQueue<std::shared_ptr<CodewordBatch>> queue(
            pool, ordered_window(pool, CODEWORD_WINDOW_BYTES / STREAM_BATCH_BYTES));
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
            if (!take_blob(done, done->data.data(), done->data.size())) return -1;
            count(done->stored_bytes);
        }
        out.codewords = codewords;
    }
    if (compressed) {
        // The bytes held are the last member.
        if (!one_decoder) {
            std::vector<uint8_t> last;
            last.swap(cutter.held());
            if (!take_member(std::move(last))) return -1;
        }
        if (one_decoder ? !feed_held() || decompressor.finish() != 0 : !take_all_members())
            return -1;
        gather.flush();
    }
    // The stages run to their end also when the size is wrong: a writer that judges the
    // content itself (repair's streamed checks) gets all of it.
    const bool sized = checks.total() == in.max_content;
    return checks.finish(in.stored_crc16, in.expected_sha256) && sized ? 0 : -1;
}

} // namespace varnu
