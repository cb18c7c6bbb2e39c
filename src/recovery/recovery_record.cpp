// Recovery record codec. Parity is ISA-L's Cauchy Reed-Solomon over GF(256): the encoding
// matrix is the k x k identity over m Cauchy rows, any k of whose k + m rows are independent,
// so a stripe loses nothing while at most m of its blocks are lost. Block checksums are
// CRC-32C (ISA-L, hardware CRC instruction where there is one).
#include "recovery/recovery_record.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>
#include <new>

#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

using u128 = unsigned __int128;

// Protected bytes and record are each held below this, so a file offset inside the record, at most
// their sum, stays below 2^63 and fits the signed offsets of file_seek.
constexpr uint64_t SIZE_LIMIT = uint64_t{1} << 62;
constexpr uint64_t MIN_PROTECTED = 18; // an archive header and an end marker

// Adding the remainder test, and not b - 1 to a, keeps this from overflowing for a near 2^64.
// ceil_div(10, 4) is 2 + 1 = 3. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// A table chunk fills one block with 4-byte checksums, and its last 4 bytes hold the chunk's own
// checksum. A block of 4096 bytes gives 1024 - 1 = 1023 entries.
uint64_t chunk_entries(uint32_t block_size) {
    return block_size / 4 - 1;
}

// Fills the derived fields from the stored ones: 0, or -1 when they do not hold together.
int layout_finish(RecoveryLayout& l) {
    // These checks come before the divisions below, which need a block size that is not zero. The
    // multiple of 4 lets checksums fill a table chunk with no odd bytes at its end.
    if (l.block_size < RECOVERY_MIN_BLOCK || l.block_size > RECOVERY_MAX_BLOCK ||
        l.block_size % 4 != 0)
        return -1;
    if (l.hundredths < RECOVERY_MIN_HUNDREDTHS || l.hundredths > RECOVERY_MAX_HUNDREDTHS) return -1;
    if (l.protected_size < MIN_PROTECTED || l.protected_size >= SIZE_LIMIT) return -1;
    const uint32_t k = l.data_per_stripe;
    const uint32_t m = l.parity_per_stripe;
    // k divides the block count next, so zero has to be turned away here. The bound on k + m also
    // keeps the matrix rows within what one GF(256) code can hold.
    if (k == 0 || m == 0 || k + m > RECOVERY_MAX_SHARDS) return -1;
    l.data_blocks = ceil_div(l.protected_size, l.block_size);
    // The stripe count is stored although it follows from the others, so a header that disagrees
    // with itself is caught: 10 data blocks with k = 3 must say 4 stripes.
    if (l.stripes != ceil_div(l.data_blocks, k)) return -1;
    // Sums run in 128 bits until the size is checked: with k = 1 the parity takes about m times
    // the protected bytes, which can pass 64 bits. Once size is below SIZE_LIMIT the narrowing
    // casts below lose nothing.
    const u128 parity = static_cast<u128>(l.stripes) * m;
    const u128 entries = parity + l.data_blocks;
    const u128 chunks = (entries + chunk_entries(l.block_size) - 1) / chunk_entries(l.block_size);
    const u128 size = RECOVERY_HEADER_SIZE * RECOVERY_HEADER_COPIES +
                      (2 * chunks + parity) * static_cast<u128>(l.block_size);
    if (size >= SIZE_LIMIT) return -1;
    l.parity_blocks = static_cast<uint64_t>(parity);
    l.table_entries = static_cast<uint64_t>(entries);
    l.table_chunks = static_cast<uint64_t>(chunks);
    const uint64_t table_bytes = l.table_chunks * l.block_size;
    // Offsets count from the start of the record: header, table A, header, parity, header, table
    // B, header. With 64-byte headers, one 4096-byte chunk per table and 3 parity blocks, table A
    // is at 64, the parity at 64 + 4096 + 64 = 4224 and table B at 4224 + 12288 + 64 = 16576.
    l.table_a_offset = RECOVERY_HEADER_SIZE;
    l.parity_offset = l.table_a_offset + table_bytes + RECOVERY_HEADER_SIZE;
    l.table_b_offset = l.parity_offset + l.parity_blocks * l.block_size + RECOVERY_HEADER_SIZE;
    // A record size of 0 means that the caller is planning and wants it filled in; any other value
    // must be the computed one. recovery_decode_header refuses a stored 0 first, so a file cannot
    // use this way in.
    if (l.record_size == 0) l.record_size = static_cast<uint64_t>(size);
    return l.record_size == static_cast<uint64_t>(size) ? 0 : -1;
}

// The encoding matrix of one (k, m): k identity rows, then m Cauchy rows.
struct RecoveryCodec {
    uint32_t k = 0;
    uint32_t m = 0;
    std::vector<uint8_t> matrix; // (k + m) x k
};

void codec_init(RecoveryCodec& codec, uint32_t k, uint32_t m) {
    codec.k = k;
    codec.m = m;
    codec.matrix.assign(static_cast<size_t>(k + m) * k, 0);
    // ISA-L takes the total number of rows as its second argument, hence k + m and not m.
    gf_gen_cauchy1_matrix(codec.matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
}

// Turns parity block q into a position in the file; the layout's own offsets start at the record,
// which follows the protected bytes. Parity row j of stripe s is block q = j * stripes + s.
uint64_t parity_file_offset(const RecoveryLayout& l, uint64_t q) {
    assert(q < l.parity_blocks);
    return l.protected_size + l.parity_offset + q * l.block_size;
}

// The chunk's index goes into the checksum ahead of its bytes, so a chunk that ended up in another
// chunk's place does not check out. The last 4 bytes are left out because the result is stored
// there.
uint32_t chunk_crc(uint64_t index, const uint8_t* chunk, uint32_t block_size) {
    uint8_t idx[8];
    put_le64(idx, index);
    uint32_t c = crc32_iscsi(idx, 8, 0xFFFFFFFFu);
    c = crc32_iscsi(const_cast<uint8_t*>(chunk), static_cast<int>(block_size - 4), c);
    return ~c;
}

// The states and the table a caller hands over were made for layout l: one state per block,
// one value per table entry.
void assert_damage_fits([[maybe_unused]] const RecoveryLayout& l,
                        [[maybe_unused]] const RecoveryTable& table,
                        [[maybe_unused]] const RecoveryDamage& damage) {
    assert(damage.data_bad.size() == l.data_blocks && damage.parity_bad.size() == l.parity_blocks);
    assert(table.known.size() == l.table_entries && table.crc.size() == l.table_entries &&
           table.alt.size() == l.table_entries);
}

// Turns an allocation failure into a return value. The sizes come from a layout that may have been
// read from a file, so a failure here is an ordinary outcome for the callers.
template <class T> bool try_assign(std::vector<T>& v, size_t n, const T& value) {
    try {
        v.assign(n, value);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

// CRC-32C with the usual all-ones start and final inversion. crc32_iscsi takes an int length, so
// long input goes in steps of 1 GiB with the register carried over, which gives the same value as
// one pass. No bytes give 0.
uint32_t recovery_crc(const uint8_t* data, uint64_t len) {
    uint32_t c = 0xFFFFFFFFu;
    constexpr uint64_t STEP = uint64_t{1} << 30;
    while (len > 0) {
        const uint64_t n = std::min(len, STEP);
        c = crc32_iscsi(const_cast<uint8_t*>(data), static_cast<int>(n), c);
        data += n;
        len -= n;
    }
    return ~c;
}

// Wraps bytes without copying them, so they must outlive the image. n may be smaller than the
// protected size, as with a cut-off file: what is absent then reads as zeros.
RecoveryImage recovery_image_over(const uint8_t* bytes, uint64_t n, const RecoveryLayout& layout) {
    RecoveryImage image;
    image.memory = bytes;
    image.available = n;
    image.size = layout.protected_size;
    image.block_size = layout.block_size;
    return image;
}

namespace {

// Reads n bytes of the archive itself (no changed blocks) from offset into out, zeros past
// what it holds.
bool read_archive(const RecoveryImage& image, uint64_t offset, uint8_t* out, uint64_t n) {
    // With 100 bytes available, a read of 20 at offset 90 gets 10 from the archive and 10 zeros.
    // An offset at or past the end gives 0, and the subtraction is not reached, so it cannot wrap.
    const uint64_t there = offset < image.available ? std::min(n, image.available - offset) : 0;
    std::memset(out + there, 0, n - there);
    // Bytes past the end count as zeros and not as a failed read, so this is a success.
    if (there == 0) return true;
    if (!image.read) {
        std::memcpy(out, image.memory + offset, there);
        return true;
    }
    if (image.read(offset, out, there)) return true;
    // A failed read may have left part of the data in out; clearing it gives the caller defined
    // contents along with the false.
    std::memset(out, 0, there);
    return false;
}

} // namespace

// Reads through the overlay: blocks in changed come from there, the rest from the archive. The
// range must lie inside the protected bytes. False means that some archive read failed; those
// bytes are zeros and the rest of the range is still filled.
bool recovery_image_read(const RecoveryImage& image, uint64_t offset, uint8_t* out, uint64_t n) {
    assert(image.block_size > 0 && offset <= image.size && n <= image.size - offset);
    const uint64_t B = image.block_size;
    bool whole = true;
    while (n > 0) {
        const uint64_t i = offset / B;
        const uint64_t within = offset - i * B;
        const uint64_t take = std::min(n, B - within);
        const auto changed = image.changed.find(i);
        if (changed != image.changed.end()) {
            std::memcpy(out, changed->second.data() + within, take);
        } else {
            // Unchanged blocks that follow are read in one go.
            uint64_t run = take;
            // The first step reaches the end of the current block, so later ones start on block
            // boundaries. With B = 4096, offset 5000 and n = 10000, run grows from 3192 to 7288 to
            // 10000, unless block 2 or 3 is in changed and stops it.
            while (run < n && image.changed.count((offset + run) / B) == 0)
                run += std::min(n - run, B);
            // The read stands left of the && so that it still happens after an earlier run has
            // failed.
            whole = read_archive(image, offset, out, run) && whole;
            offset += run;
            out += run;
            n -= run;
            continue;
        }
        offset += take;
        out += take;
        n -= take;
    }
    return whole;
}

// Writes into the overlay and leaves the archive's own bytes alone. A block is copied into changed
// at its first write, and later reads of it are served from there.
void recovery_image_write(RecoveryImage& image, uint64_t offset, const uint8_t* in, uint64_t n) {
    assert(image.block_size > 0 && offset <= image.size && n <= image.size - offset);
    const uint64_t B = image.block_size;
    while (n > 0) {
        const uint64_t i = offset / B;
        const uint64_t within = offset - i * B;
        const uint64_t take = std::min(n, B - within);
        auto found = image.changed.find(i);
        if (found == image.changed.end()) {
            // The new block starts with the archive's bytes, so that a write to part of it keeps
            // the rest. It is a full B bytes long even for the last, shorter block, since
            // recovery_image_block hands it out as B bytes.
            std::vector<uint8_t> block(B, 0);
            const uint64_t start = i * B;
            (void)read_archive(image, start, block.data(),
                               std::min<uint64_t>(B, image.size - start));
            found = image.changed.emplace(i, std::move(block)).first;
        }
        std::memcpy(found->second.data() + within, in, take);
        offset += take;
        in += take;
        n -= take;
    }
}

// Hands out block i as B bytes, the last one filled up with zeros. The pointer leads into changed,
// into the archive in memory or to pad, which must have room for B bytes; a caller that wants to
// alter the bytes has to copy them unless they are already in pad.
const uint8_t* recovery_image_block(const RecoveryImage& image, uint64_t i, uint8_t* pad) {
    // Block i is one of the ceil(D / B) data blocks.
    assert(image.block_size > 0 &&
           i < image.size / image.block_size + (image.size % image.block_size != 0));
    const auto changed = image.changed.find(i);
    if (changed != image.changed.end()) return changed->second.data();
    const uint64_t B = image.block_size;
    const uint64_t start = i * B;
    // A whole block in memory is handed out where it stands.
    if (!image.read && start < image.available && image.available - start >= B &&
        image.size - start >= B)
        return image.memory + start;
    // Checksums and parity are computed over full blocks, so the tail is padded the same way here
    // as in the build. With D = 10000 and B = 4096, block 2 has 1808 bytes and gets 2288 zeros.
    const uint64_t n = std::min<uint64_t>(B, image.size - start);
    (void)read_archive(image, start, pad, n);
    std::memset(pad + n, 0, B - n);
    return pad;
}

uint32_t recovery_block_for(uint64_t protected_size, uint32_t hundredths) {
    // Tables are 8 / B of the protected bytes; the request is hundredths / 10000 of them.
    uint32_t block = RECOVERY_MIN_BLOCK;
    // The block doubles until the tables take at most one part in RECOVERY_TABLE_SHARE of the
    // request. At 100 hundredths, a block of 4096 gives 409600 on the right: enough for a share of
    // 5 (400000), not for one of 6 (480000).
    while (block < RECOVERY_MAX_BLOCK &&
           uint64_t{8} * 10000 * RECOVERY_TABLE_SHARE > uint64_t{block} * std::max(hundredths, 1u))
        block *= 2;
    // The product can pass 64 bits for large archives, hence u128 before the division.
    const u128 budget = static_cast<u128>(protected_size) * hundredths / 10000;
    uint32_t best = block;
    uint64_t best_size = UINT64_MAX;
    // Goes down from that block size, because in a small archive whole blocks of parity and tables
    // can far exceed the request. The first size whose record stays within 5/4 of the budget is
    // taken: for a budget of 1000000, up to 1250000 bytes.
    for (uint32_t b = block; b >= RECOVERY_MIN_BLOCK; b /= 2) {
        RecoveryLayout l;
        if (recovery_plan(protected_size, hundredths, b, l) != 0) break;
        if (static_cast<u128>(l.record_size) * 4 <= budget * 5) return b;
        if (l.record_size < best_size) {
            best = b;
            best_size = l.record_size;
        }
    }
    // No size met the budget: this is the one with the smallest record, or the starting size when
    // not even the first plan worked out.
    return best;
}

// Chooses k, m and the stripe count for a requested share of parity. A trial layout first checks
// the arguments and yields the number of data blocks; the real one is then finished by the same
// layout_finish that checks headers read from a file. out is written on success and left alone on
// failure.
int recovery_plan(uint64_t protected_size, uint32_t hundredths, uint32_t block_size,
                  RecoveryLayout& out) {
    RecoveryLayout l;
    l.protected_size = protected_size;
    l.block_size = block_size;
    l.hundredths = hundredths;
    // The trial has one data and one parity block per stripe, so its stripe count is simply the
    // number of data blocks, as layout_finish demands.
    l.data_per_stripe = 1;
    l.parity_per_stripe = 1;
    // Input that is too short gets 0 here and is then refused by the size check in layout_finish.
    l.stripes = protected_size >= MIN_PROTECTED ? ceil_div(protected_size, block_size) : 0;
    if (layout_finish(l) != 0) return -1;
    const uint64_t n = l.data_blocks;
    const u128 nb = static_cast<u128>(n) * block_size;
    // Budget: the requested share of D, less the headers and the two tables (estimated with
    // a parity share equal to the request).
    const u128 budget = static_cast<u128>(protected_size) * hundredths / 10000;
    const u128 entries = n + static_cast<u128>(n) * hundredths / 10000 + 1;
    const u128 chunks = (entries + chunk_entries(block_size) - 1) / chunk_entries(block_size);
    const u128 fixed = RECOVERY_HEADER_SIZE * RECOVERY_HEADER_COPIES + 2 * chunks * block_size;
    // The headers and tables alone may use up a small budget; avail is then 0 and m falls back to
    // 1 below.
    const u128 avail = budget > fixed ? budget - fixed : 0;
    // Largest k with k + k * avail / nb <= 255, then as few stripes as that allows and the
    // data spread evenly over them.
    uint64_t kmax = static_cast<uint64_t>(RECOVERY_MAX_SHARDS * nb / (nb + avail));
    // Leaves room for at least one data and one parity block in a stripe, even with avail at 0,
    // where the quotient would be the whole shard limit.
    kmax = std::clamp<uint64_t>(kmax, 1, RECOVERY_MAX_SHARDS - 1);
    uint64_t stripes = ceil_div(n, kmax);
    for (;;) {
        const uint64_t k = ceil_div(n, stripes);
        // Parity in proportion to k, rounded to the nearest by nb / 2, and at least 1. In the
        // example for the budget above, kmax is 243, so 24415 blocks need 101 stripes, k becomes
        // 242 and m = 12.08 cut to 12; 254 shards fit.
        const uint64_t m = std::max<uint64_t>(1, static_cast<uint64_t>((avail * k + nb / 2) / nb));
        if (k + m <= RECOVERY_MAX_SHARDS) {
            l.data_per_stripe = static_cast<uint32_t>(k);
            l.parity_per_stripe = static_cast<uint32_t>(m);
            break;
        }
        // Rounding m up can take k + m over the limit; another stripe lowers k and with it m.
        ++stripes;
    }
    l.stripes = stripes;
    // The trial run has filled in its own record size. Without this reset layout_finish would
    // compare the new layout with it and fail.
    l.record_size = 0;
    if (layout_finish(l) != 0) return -1;
    out = l;
    return 0;
}

// Where header copy number copy stands, counted from the start of the record. The layout must be
// finished, since the offsets are derived fields; recovery_locate uses this in reverse to get from
// a copy it found to the start of the record.
uint64_t recovery_copy_offset(const RecoveryLayout& l, int copy) {
    assert(copy >= 0 && copy < RECOVERY_HEADER_COPIES);
    switch (copy) {
    case 0:
        return 0;
    case 1:
        return l.parity_offset - RECOVERY_HEADER_SIZE;
    case 2:
        return l.table_b_offset - RECOVERY_HEADER_SIZE;
    default:
        return l.record_size - RECOVERY_HEADER_SIZE;
    }
}

// Writes one header of RECOVERY_HEADER_SIZE bytes. The buffer is cleared first, so bytes that
// belong to no field are zeros and the same layout always gives the same header and checksum.
void recovery_encode_header(const RecoveryLayout& l, int copy, uint8_t* out) {
    std::memset(out, 0, RECOVERY_HEADER_SIZE);
    std::memcpy(out + RECOVERY_OFF_MAGIC, RECOVERY_MAGIC, sizeof RECOVERY_MAGIC);
    out[RECOVERY_OFF_VERSION] = RECOVERY_VERSION;
    // The copies differ in this number and thus in their checksum. It lets a reader who finds a
    // single copy tell where the record begins.
    out[RECOVERY_OFF_COPY] = static_cast<uint8_t>(copy);
    put_le16(out + RECOVERY_OFF_HUNDREDTHS, static_cast<uint16_t>(l.hundredths));
    put_le32(out + RECOVERY_OFF_BLOCK_SIZE, l.block_size);
    put_le64(out + RECOVERY_OFF_PROTECTED, l.protected_size);
    put_le64(out + RECOVERY_OFF_STRIPES, l.stripes);
    put_le16(out + RECOVERY_OFF_DATA_PER, static_cast<uint16_t>(l.data_per_stripe));
    put_le16(out + RECOVERY_OFF_PARITY_PER, static_cast<uint16_t>(l.parity_per_stripe));
    put_le64(out + RECOVERY_OFF_RECORD_SIZE, l.record_size);
    // Has to come last: the checksum covers the fields written above.
    put_le32(out + RECOVERY_OFF_HEADER_CRC, recovery_crc(out, RECOVERY_HEADER_CRC_COVERED));
}

// Reads one header of RECOVERY_HEADER_SIZE bytes. The fields are used only after magic, checksum,
// version and copy number have passed, and layout_finish then checks them against each other. On
// failure out and copy keep their values.
int recovery_decode_header(const uint8_t* in, RecoveryLayout& out, int& copy) {
    if (std::memcmp(in + RECOVERY_OFF_MAGIC, RECOVERY_MAGIC, sizeof RECOVERY_MAGIC) != 0) return -1;
    if (get_le32(in + RECOVERY_OFF_HEADER_CRC) != recovery_crc(in, RECOVERY_HEADER_CRC_COVERED))
        return -1;
    if (in[RECOVERY_OFF_VERSION] != RECOVERY_VERSION ||
        in[RECOVERY_OFF_COPY] >= RECOVERY_HEADER_COPIES)
        return -1;
    RecoveryLayout l;
    l.hundredths = get_le16(in + RECOVERY_OFF_HUNDREDTHS);
    l.block_size = get_le32(in + RECOVERY_OFF_BLOCK_SIZE);
    l.protected_size = get_le64(in + RECOVERY_OFF_PROTECTED);
    l.stripes = get_le64(in + RECOVERY_OFF_STRIPES);
    l.data_per_stripe = get_le16(in + RECOVERY_OFF_DATA_PER);
    l.parity_per_stripe = get_le16(in + RECOVERY_OFF_PARITY_PER);
    l.record_size = get_le64(in + RECOVERY_OFF_RECORD_SIZE);
    // A record size of 0 would tell layout_finish to fill it in and not to compare it, so it is
    // refused beforehand.
    if (l.record_size == 0 || layout_finish(l) != 0) return -1;
    out = l;
    copy = in[RECOVERY_OFF_COPY];
    return 0;
}

namespace {

// Bytes of data and parity one group of stripes is built in, at most (one stripe at least).
constexpr uint64_t BUILD_GROUP_BYTES = uint64_t{8} << 20;

bool sink_put(const RecoverySink& sink, uint64_t offset, const uint8_t* data, uint64_t n) {
    return sink.write(sink.context, offset, data, n);
}

// Sink for a record in memory: context is its first byte. recovery_build gives the vector the full
// record size beforehand, so the offsets of the build fall inside it.
bool vector_put(void* context, uint64_t offset, const uint8_t* data, uint64_t n) {
    std::memcpy(static_cast<uint8_t*>(context) + offset, data, n);
    return true;
}

} // namespace

// Computes parity, checksums and headers in one pass over the data and hands them to sink. Writes
// do not come in order of offset: parity rows group by group, then both tables, then the headers,
// which vouch for the rest. Returns -1 when memory runs out and -2 when the sink refuses a write.
int recovery_build_to(const RecoveryImage& image, const RecoveryLayout& l,
                      const RecoverySink& sink) {
    const uint32_t B = l.block_size;
    const uint32_t k = l.data_per_stripe;
    const uint32_t m = l.parity_per_stripe;
    const uint64_t S = l.stripes;
    const uint64_t D = l.protected_size;
    // Stripes s0 .. s0 + G - 1 at once: row p of the data holds the blocks p * S + s of the
    // group side by side, so one encoding call takes the whole group (the parity is computed
    // byte by byte) and parity row j of the group is one run of the record.
    const uint64_t G = std::clamp<uint64_t>(BUILD_GROUP_BYTES / (uint64_t{k + m} * B), 1, S);
    std::vector<uint32_t> crcs;
    std::vector<uint8_t> data, parity, tables, chunk;
    if (!try_assign(crcs, l.table_entries, uint32_t{0}) ||
        !try_assign(data, static_cast<size_t>(k * G * B), uint8_t{0}) ||
        !try_assign(parity, static_cast<size_t>(m * G * B), uint8_t{0}) ||
        !try_assign(tables, static_cast<size_t>(32) * k * m, uint8_t{0}) ||
        !try_assign(chunk, static_cast<size_t>(B), uint8_t{0}))
        return -1;
    RecoveryCodec codec;
    codec_init(codec, k, m);
    // The first k rows of the matrix are the identity and would just reproduce the data, so the
    // tables are made from the m Cauchy rows behind them. ISA-L expands each coefficient to 32
    // bytes, hence the 32 * k * m above.
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), codec.matrix.data() + k * k,
                   tables.data());

    std::vector<uint8_t*> sources(k), outputs(m);
    for (uint64_t s0 = 0; s0 < S; s0 += G) {
        // The last group may be smaller: 101 stripes in groups of 8 end with one of 5. The rows
        // keep their spacing of G * B all the same.
        const uint64_t g = std::min(G, S - s0);
        for (uint32_t p = 0; p < k; ++p) {
            // Blocks p * S + s0 .. + g - 1 of the protected bytes; past D they read as zeros.
            uint8_t* row = data.data() + static_cast<size_t>(p) * G * B;
            sources[p] = row;
            // The buffer still holds the previous group. Without clearing, rows that reach past D
            // would feed old bytes into the parity.
            std::memset(row, 0, static_cast<size_t>(g * B));
            // Neighbouring blocks of the file belong to neighbouring stripes, so a damaged run of
            // up to S whole blocks costs each stripe at most one of them. With S = 101, row 2 of
            // the group starting at stripe 8 begins at block 210.
            const uint64_t first = p * S + s0;
            const uint64_t from = first * B;
            if (from < D) {
                (void)recovery_image_read(image, from, row, std::min(g * B, D - from));
            }
            // The last block is summed with its zero padding, as recovery_image_block presents it
            // later. Rows past the last data block are padding alone and have no table entry.
            for (uint64_t c = 0; c < g && first + c < l.data_blocks; ++c) {
                crcs[first + c] = recovery_crc(row + c * B, B);
            }
        }
        for (uint32_t j = 0; j < m; ++j)
            outputs[j] = parity.data() + static_cast<size_t>(j) * G * B;
        ec_encode_data(static_cast<int>(g * B), static_cast<int>(k), static_cast<int>(m),
                       tables.data(), sources.data(), outputs.data());
        for (uint32_t j = 0; j < m; ++j) {
            const uint64_t q = j * S + s0;
            for (uint64_t c = 0; c < g; ++c) {
                // The table lists the data blocks first and then the parity blocks, so parity
                // block q has entry data_blocks + q.
                crcs[l.data_blocks + q + c] = recovery_crc(outputs[j] + c * B, B);
            }
            if (!sink_put(sink, l.parity_offset + q * B, outputs[j], g * B)) return -2;
        }
    }
    const uint64_t per = chunk_entries(B);
    for (uint64_t u = 0; u < l.table_chunks; ++u) {
        // The last chunk may be partly filled, and its checksum covers the unused entries too, so
        // these must be zeros and not leftovers of the chunk before.
        std::fill(chunk.begin(), chunk.end(), uint8_t{0});
        const uint64_t first = u * per;
        const uint64_t count = std::min(per, l.table_entries - first);
        for (uint64_t e = 0; e < count; ++e) put_le32(chunk.data() + 4 * e, crcs[first + e]);
        put_le32(chunk.data() + B - 4, chunk_crc(u, chunk.data(), B));
        // Both tables get the same chunk under the same index, so either copy can stand in for the
        // other.
        if (!sink_put(sink, l.table_a_offset + u * B, chunk.data(), B) ||
            !sink_put(sink, l.table_b_offset + u * B, chunk.data(), B))
            return -2;
    }
    uint8_t header[RECOVERY_HEADER_SIZE];
    for (int c = 0; c < RECOVERY_HEADER_COPIES; ++c) {
        recovery_encode_header(l, c, header);
        if (!sink_put(sink, recovery_copy_offset(l, c), header, RECOVERY_HEADER_SIZE)) return -2;
    }
    return 0;
}

// Builds the record in memory. vector_put cannot fail, so running out of memory is the one failure
// left and -1 stands for it.
int recovery_build(const RecoveryImage& image, const RecoveryLayout& l,
                   std::vector<uint8_t>& record) {
    if (!try_assign(record, l.record_size, uint8_t{0})) return -1;
    return recovery_build_to(image, l, RecoverySink{vector_put, record.data()}) == 0 ? 0 : -1;
}

namespace {

// recovery_locate over the file's bytes as fetch(offset, n) hands them out (a pointer to n
// bytes, or null when they cannot be had).
template <class Fetch>
int locate_with(Fetch&& fetch, uint64_t file_size, uint64_t protected_size, bool search,
                RecoveryLayout& out) {
    RecoveryLayout l;
    int copy = 0;
    // 0 means that the protected size is not known; then only the search can find the record.
    if (protected_size != 0) {
        const uint8_t* first =
            protected_size <= file_size && file_size - protected_size >= RECOVERY_HEADER_SIZE
                ? fetch(protected_size, RECOVERY_HEADER_SIZE)
                : nullptr;
        // The header right behind the protected bytes must be copy 0 and name that same size. The
        // file's length is not compared, so a record that has lost its end is still found.
        if (first != nullptr && recovery_decode_header(first, l, copy) == 0 && copy == 0 &&
            l.protected_size == protected_size) {
            out = l;
            return 0;
        }
        const uint8_t* last = file_size >= RECOVERY_HEADER_SIZE
                                  ? fetch(file_size - RECOVERY_HEADER_SIZE, RECOVERY_HEADER_SIZE)
                                  : nullptr;
        // When the first header is damaged, the last one may serve. Here the record must also end
        // exactly at the end of the file, since the header's place was reckoned from there.
        if (last != nullptr && recovery_decode_header(last, l, copy) == 0 &&
            copy == RECOVERY_HEADER_COPIES - 1 && l.protected_size == protected_size &&
            l.protected_size + l.record_size == file_size) {
            out = l;
            return 0;
        }
    }
    if (!search || file_size < RECOVERY_HEADER_SIZE) return -1;
    // A record ends its file: the search runs from the end back, a piece at a time, so that only
    // the file's tail is read where a copy survives there (only one record can stand where its
    // copies say, so the order finds the same one).
    constexpr uint64_t PIECE = uint64_t{1} << 20;
    // In a file of 1000 bytes with 64-byte headers hi is 937: the last possible header starts at
    // 936.
    uint64_t hi = file_size - RECOVERY_HEADER_SIZE + 1; // candidates start below hi
    while (hi > 0) {
        const uint64_t lo = hi > PIECE ? hi - PIECE : 0;
        // Candidates in [lo, hi), each with its 64 bytes.
        const uint8_t* piece = fetch(lo, hi - lo + RECOVERY_HEADER_SIZE - 1);
        // The piece runs RECOVERY_HEADER_SIZE - 1 bytes past hi, so a header that starts in this
        // piece and ends in the next is still whole. A piece that cannot be read ends the search.
        if (piece == nullptr) return -1;
        const uint8_t* p = piece;
        const uint8_t* end = piece + (hi - lo);
        while (p < end) {
            // The range is lengthened by the magic's size less one, so that a magic starting on
            // the last candidate byte is found.
            const void* hit = memmem(p, static_cast<size_t>(end - p) + sizeof RECOVERY_MAGIC - 1,
                                     RECOVERY_MAGIC, sizeof RECOVERY_MAGIC);
            if (!hit) break;
            const uint8_t* h = static_cast<const uint8_t*>(hit);
            if (h >= end) break;
            const uint64_t at = lo + static_cast<uint64_t>(h - piece);
            // The magic can also turn up in ordinary data, so a hit counts only when the whole
            // header decodes.
            if (recovery_decode_header(h, l, copy) == 0) {
                const uint64_t off = recovery_copy_offset(l, copy);
                // The copy must stand where it says it does. With the protected size 100000 and
                // copy 1 at 4160 within the record, it has to be found at 104160; a header copied
                // to some other place fails this.
                if (at >= off && at - off == l.protected_size &&
                    (protected_size == 0 || protected_size == l.protected_size)) {
                    out = l;
                    return 0;
                }
            }
            // Moves on by one byte only, because a true header may begin inside a false hit.
            p = h + 1;
        }
        hi = lo;
    }
    return -1;
}

} // namespace

// The whole file is in memory, so fetch just adds the offset and ignores the length; locate_with
// checks its requests against file_size itself.
int recovery_locate(const uint8_t* file, uint64_t file_size, uint64_t protected_size, bool search,
                    RecoveryLayout& out) {
    return locate_with([file](uint64_t offset, uint64_t) { return file + offset; }, file_size,
                       protected_size, search, out);
}

int recovery_locate_in_file(std::FILE* stream, uint64_t file_size, uint64_t protected_size,
                            bool search, RecoveryLayout& out) {
    std::vector<uint8_t> piece;
    // The buffer is shared by all fetches, so a pointer holds only until the next one. locate_with
    // is done with each header or piece before it asks for another. A short read gives null.
    auto fetch = [stream, &piece](uint64_t offset, uint64_t n) -> const uint8_t* {
        piece.resize(n);
        return file_read_at(stream, offset, piece.data(), n) == n ? piece.data() : nullptr;
    };
    return locate_with(fetch, file_size, protected_size, search, out);
}

// Either the first or the last header is enough, so damage to one of them is tolerated. first and
// last may be null when they could not be read. Both sizes must match, which ties the header to
// this archive and to a record that fills the whole tail.
bool recovery_trailer_valid(const uint8_t* first, const uint8_t* last, uint64_t tail_size,
                            uint64_t protected_size, RecoveryLayout* layout) {
    RecoveryLayout l;
    int copy = 0;
    const bool valid =
        (first && recovery_decode_header(first, l, copy) == 0 && copy == 0 &&
         l.protected_size == protected_size && l.record_size == tail_size) ||
        (last && recovery_decode_header(last, l, copy) == 0 && copy == RECOVERY_HEADER_COPIES - 1 &&
         l.protected_size == protected_size && l.record_size == tail_size);
    if (valid && layout) *layout = l;
    return valid;
}

bool recovery_trailer_in_file(std::FILE* stream, uint64_t protected_size, uint64_t file_size,
                              RecoveryLayout* layout) {
    // The comparison comes before the subtraction, which would wrap for a file shorter than its
    // protected bytes.
    if (file_size < protected_size || file_size - protected_size < RECOVERY_HEADER_SIZE)
        return false;
    uint8_t first[RECOVERY_HEADER_SIZE];
    uint8_t last[RECOVERY_HEADER_SIZE];
    // Each header is read by itself, and a failure leaves its pointer null, so the other can still
    // prove the record. The stream's position is moved.
    const bool have_first =
        file_seek(stream, static_cast<int64_t>(protected_size), SEEK_SET) == 0 &&
        file_read(stream, first, RECOVERY_HEADER_SIZE) == RECOVERY_HEADER_SIZE;
    const bool have_last =
        file_seek(stream, static_cast<int64_t>(file_size - RECOVERY_HEADER_SIZE), SEEK_SET) == 0 &&
        file_read(stream, last, RECOVERY_HEADER_SIZE) == RECOVERY_HEADER_SIZE;
    return recovery_trailer_valid(have_first ? first : nullptr, have_last ? last : nullptr,
                                  file_size - protected_size, protected_size, layout);
}

// Merges the two copies of the checksum table chunk by chunk. An entry from a chunk whose own
// checksum holds is TABLE_SOUND; failing that, the raw values of the copies serve as weaker
// evidence. Returns -1 when memory runs out, and 0 even if chunks are lost.
int recovery_read_table(const uint8_t* file, uint64_t file_size, const RecoveryLayout& l,
                        RecoveryTable& table) {
    if (!try_assign(table.crc, l.table_entries, uint32_t{0}) ||
        !try_assign(table.alt, l.table_entries, uint32_t{0}) ||
        !try_assign(table.known, l.table_entries, uint8_t{0}))
        return -1;
    table.damaged_chunks = 0;
    table.lost_chunks = 0;
    const uint32_t B = l.block_size;
    const uint64_t per = chunk_entries(B);
    const uint64_t copies[2] = {l.table_a_offset, l.table_b_offset};
    for (uint64_t u = 0; u < l.table_chunks; ++u) {
        bool found = false;
        for (uint64_t base : copies) {
            const uint64_t off = l.protected_size + base + u * B;
            // The two range checks come first, so that a cut-off file is not read past its end and
            // the subtraction does not wrap.
            const bool sound = off <= file_size && file_size - off >= B &&
                               get_le32(file + off + B - 4) == chunk_crc(u, file + off, B);
            if (!sound) {
                // Counts copies, so a chunk damaged in both tables adds 2 here, whereas
                // lost_chunks grows by 1.
                ++table.damaged_chunks;
                continue;
            }
            // The second copy is still checked when the first was sound, but just for the damage
            // count.
            if (found) continue;
            found = true;
            const uint64_t first = u * per;
            const uint64_t count = std::min(per, l.table_entries - first);
            for (uint64_t e = 0; e < count; ++e) {
                table.crc[first + e] = get_le32(file + off + 4 * e);
                table.known[first + e] = TABLE_SOUND;
            }
        }
        if (found) continue;
        ++table.lost_chunks;
        // Neither copy checks out: each value is taken from the copies that are there, as one
        // or two candidates (copies that agree are trusted; a bit error seldom hits both).
        const uint64_t first = u * per;
        const uint64_t count = std::min(per, l.table_entries - first);
        const uint8_t* at[2] = {nullptr, nullptr};
        for (int c = 0; c < 2; ++c) {
            const uint64_t off = l.protected_size + copies[c] + u * B;
            if (off <= file_size && file_size - off >= B) at[c] = file + off;
        }
        for (uint64_t e = 0; e < count; ++e) {
            const uint8_t* one = at[0] ? at[0] : at[1];
            // Both copies lie past the end of the file: the entries keep the state 0 given to them
            // above.
            if (one == nullptr) break;
            const uint32_t a = get_le32(one + 4 * e);
            const uint32_t b = at[0] && at[1] ? get_le32(at[1] + 4 * e) : a;
            table.crc[first + e] = a;
            table.alt[first + e] = b;
            // Agreement takes two copies. With one copy alone b is set to a, but the entry remains
            // TABLE_CANDIDATES because nothing confirms it.
            table.known[first + e] = at[0] && at[1] && a == b ? TABLE_AGREED : TABLE_CANDIDATES;
        }
    }
    return 0;
}

// Whether a block with checksum crc agrees with what is known of entry e. An entry with two
// candidates accepts either; one without a value accepts nothing, so a block is not taken as sound
// for lack of evidence.
bool recovery_value_matches(const RecoveryTable& table, uint64_t e, uint32_t crc) {
    assert(e < table.known.size() && e < table.crc.size() && e < table.alt.size());
    switch (table.known[e]) {
    case TABLE_SOUND:
    case TABLE_AGREED:
        return table.crc[e] == crc;
    case TABLE_CANDIDATES:
        return table.crc[e] == crc || table.alt[e] == crc;
    default:
        return false;
    }
}

// Classifies the data and parity blocks by their checksums. Data is read through the image, so
// repairs already laid over it count; parity is read from the file. Results of an earlier run in
// damage are thrown away, corrected parity included.
void recovery_find_damage(const RecoveryImage& image, const uint8_t* file, uint64_t file_size,
                          const RecoveryLayout& l, const RecoveryTable& table,
                          RecoveryDamage& damage) {
    assert(table.known.size() == l.table_entries && image.size == l.protected_size &&
           image.block_size == l.block_size);
    const uint32_t B = l.block_size;
    std::vector<uint8_t> pad(B);
    damage.data_bad.assign(l.data_blocks, 0);
    damage.parity_bad.assign(l.parity_blocks, 0);
    damage.bad_data = 0;
    damage.unknown_data = 0;
    damage.bad_parity = 0;
    damage.fixed_parity.clear();
    for (uint64_t i = 0; i < l.data_blocks; ++i) {
        // With no value to compare, the block cannot be called damaged, so it is counted apart
        // from the bad ones.
        if (table.known[i] == TABLE_NONE) {
            damage.data_bad[i] = BLOCK_UNKNOWN;
            ++damage.unknown_data;
        } else if (!recovery_value_matches(
                       table, i, recovery_crc(recovery_image_block(image, i, pad.data()), B))) {
            // A block that matches none of its candidates may be whole with a damaged value.
            const bool trusted = table.known[i] != TABLE_CANDIDATES;
            damage.data_bad[i] = trusted ? BLOCK_BAD : BLOCK_UNKNOWN;
            ++(trusted ? damage.bad_data : damage.unknown_data);
        }
    }
    for (uint64_t q = 0; q < l.parity_blocks; ++q) {
        const uint64_t off = parity_file_offset(l, q);
        const uint64_t e = l.data_blocks + q;
        // Parity has no unknown state: a block that is cut off or has no known checksum is bad,
        // since using it unproven could spoil a rebuild.
        const bool good = off <= file_size && file_size - off >= B &&
                          recovery_value_matches(table, e, recovery_crc(file + off, B));
        if (!good) {
            damage.parity_bad[q] = 1;
            ++damage.bad_parity;
        }
    }
}

// Totals for a report. A header counts as sound only if it decodes, carries the copy number of its
// place and names the same protected size. Blocks of unknown state are not counted as damaged.
RecoveryCount recovery_count(const uint8_t* file, uint64_t file_size, const RecoveryLayout& l,
                             const RecoveryTable& table, const RecoveryDamage& damage) {
    uint64_t headers_damaged = 0;
    for (int copy = 0; copy < RECOVERY_HEADER_COPIES; ++copy) {
        const uint64_t at = l.protected_size + recovery_copy_offset(l, copy);
        RecoveryLayout seen;
        int seen_copy = -1;
        const bool sound = at <= file_size && file_size - at >= RECOVERY_HEADER_SIZE &&
                           recovery_decode_header(file + at, seen, seen_copy) == 0 &&
                           seen_copy == copy && seen.protected_size == l.protected_size;
        headers_damaged += !sound;
    }
    RecoveryCount count;
    // Table chunks count twice because each is stored in both tables, which matches damaged_chunks
    // counting copies.
    count.blocks = l.data_blocks + l.parity_blocks + 2 * l.table_chunks + RECOVERY_HEADER_COPIES;
    count.data_damaged = damage.bad_data;
    count.damaged = damage.bad_data + damage.bad_parity + table.damaged_chunks + headers_damaged;
    return count;
}

// Tests a bad data block again after the image may have changed, and updates the state and the
// count together. Sound and unknown blocks are answered from their recorded state without reading
// them, so bad_data is not lowered twice for one block.
bool recovery_recheck_block(const RecoveryImage& image, const RecoveryLayout& l,
                            const RecoveryTable& table, RecoveryDamage& damage, uint64_t i) {
    assert(i < l.data_blocks && damage.data_bad.size() == l.data_blocks);
    if (damage.data_bad[i] != BLOCK_BAD) return damage.data_bad[i] == BLOCK_SOUND;
    std::vector<uint8_t> pad(l.block_size);
    if (!recovery_value_matches(
            table, i, recovery_crc(recovery_image_block(image, i, pad.data()), l.block_size)))
        return false;
    damage.data_bad[i] = BLOCK_SOUND;
    --damage.bad_data;
    return true;
}

// Each lost block of a stripe needs one sound parity block in its place. With 12 parity blocks of
// which 2 are bad, 10 bad data blocks can be rebuilt and 11 cannot. Unknown data blocks are not
// counted as lost here.
uint64_t recovery_unrepairable_stripes(const RecoveryLayout& l, const RecoveryDamage& damage) {
    assert(damage.data_bad.size() == l.data_blocks && damage.parity_bad.size() == l.parity_blocks);
    uint64_t count = 0;
    for (uint64_t s = 0; s < l.stripes; ++s) {
        uint64_t lost = 0, sound = 0;
        for (uint64_t i = s; i < l.data_blocks; i += l.stripes)
            lost += damage.data_bad[i] == BLOCK_BAD;
        for (uint32_t j = 0; j < l.parity_per_stripe; ++j)
            sound += !damage.parity_bad[j * l.stripes + s];
        if (lost > sound) ++count;
    }
    return count;
}

namespace {

// Folds high bits into the low ones before multiplying and cuts the product to the table size,
// which must be a power of two. Filling and lookup both go through here, so a change to it applies
// to both.
uint32_t slot_of(uint32_t syndrome, size_t mask) {
    return static_cast<uint32_t>(((syndrome ^ (syndrome >> 15)) * 0x9E3779B1u) & mask);
}

// The bit whose syndrome is s, or -1.
int64_t syndrome_bit(const RecoveryBitFixer& f, uint32_t s) {
    // Slots hold the bit number plus one, with 0 for empty, and collisions move to the next slot.
    // The table has at least twice as many slots as bits, so the walk meets an empty one. It must
    // not be called on a fixer without slots.
    const size_t mask = f.slots.size() - 1;
    for (size_t at = slot_of(s, mask);; at = (at + 1) & mask) {
        const uint32_t v = f.slots[at];
        if (v == 0) return -1;
        if (f.syndrome[v - 1] == s) return v - 1;
    }
}

// Bit 0 is the lowest bit of byte 0: bit 13 is byte 1, mask 0x20. recovery_bit_fixer_init numbers
// its syndromes the same way.
void flip(uint8_t* block, uint64_t bit) {
    block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

// Corrects block against the value(s) the table holds for entry e; a correction is taken
// only when exactly one candidate gives one. Returns the bits flipped.
int fix_against_table(const RecoveryBitFixer& f, uint8_t* block, uint64_t valid,
                      const RecoveryTable& table, uint64_t e, std::vector<uint8_t>& scratch) {
    // One value to go by, either proven or the same in both candidates, so block can be corrected
    // in place.
    if (table.known[e] != TABLE_CANDIDATES || table.crc[e] == table.alt[e])
        return recovery_fix_block(f, block, valid, table.crc[e]);
    const uint32_t B = f.block_size;
    scratch.assign(block, block + B);
    const int first = recovery_fix_block(f, scratch.data(), valid, table.crc[e]);
    std::vector<uint8_t> other(block, block + B);
    const int second = recovery_fix_block(f, other.data(), valid, table.alt[e]);
    // If both candidates yield a correction there is no telling which is right, and if neither
    // does there is nothing to take. block is untouched in both cases, since the attempts ran on
    // copies.
    if ((first != 0) == (second != 0)) return 0;
    std::memcpy(block, first != 0 ? scratch.data() : other.data(), B);
    return first != 0 ? first : second;
}

} // namespace

// Tabulates, for each single bit of a block, how flipping it changes the CRC. CRCs are linear, so
// this change, the syndrome, does not depend on the block's contents, and one table serves all
// blocks of this size. Returns -1 when memory runs out.
int recovery_bit_fixer_init(RecoveryBitFixer& f, uint32_t block_size) {
    // Starts from an empty fixer with block_size 0, which recovery_fix_block takes as switched
    // off. It stays so on the early returns, since block_size is set at the end.
    f = RecoveryBitFixer{};
    const uint64_t bits = uint64_t{8} * block_size;
    size_t slots = 1;
    while (slots < 2 * bits) slots *= 2;
    // A block of 4096 bytes has 32768 bits and gets 65536 slots, so the table is at most half full
    // and the probing stays short.
    if (!try_assign(f.syndrome, bits, uint32_t{0}) || !try_assign(f.slots, slots, uint32_t{0}))
        return -1;
    // A bit of byte b leaves the syndrome of that byte alone run through the B - 1 - b zero
    // bytes after it.
    uint32_t reg[8];
    for (int v = 0; v < 8; ++v) {
        uint8_t byte = static_cast<uint8_t>(1u << v);
        // The register starts at 0 and nothing is inverted: start value and final inversion cancel
        // out when two checksums of equal length are combined by XOR.
        reg[v] = crc32_iscsi(&byte, 1, 0);
    }
    uint8_t zero = 0;
    // Goes from the last byte to the first. Each step back puts one more zero byte behind the bit,
    // so a single CRC step on reg gives the next syndromes and the whole table takes one pass.
    for (uint64_t b = block_size; b-- > 0;) {
        for (int v = 0; v < 8; ++v) {
            f.syndrome[b * 8 + static_cast<uint64_t>(v)] = reg[v];
            reg[v] = crc32_iscsi(&zero, 1, reg[v]);
        }
    }
    const size_t mask = slots - 1;
    for (uint64_t p = 0; p < bits; ++p) {
        const uint32_t s = f.syndrome[p];
        size_t at = slot_of(s, mask);
        while (f.slots[at] != 0) {
            // Two bits alike (never for CRC-32C at these sizes): no corrections at all.
            if (f.syndrome[f.slots[at] - 1] == s || s == 0) return 0;
            at = (at + 1) & mask;
        }
        // Plus one, so that bit 0 is not mistaken for an empty slot.
        f.slots[at] = static_cast<uint32_t>(p + 1);
    }
    f.block_size = block_size;
    // The number of bit pairs grows with the square of the size: a 4096-byte block has about 2^29
    // pairs against 2^32 checksum values, so in larger blocks a wrong pair matches by chance more
    // and more often.
    f.pairs = block_size <= RECOVERY_PAIR_BLOCK;
    return 0;
}

// Looks for one or two flipped bits that explain the difference between the block's checksum and
// crc, and flips them back in place. Returns how many were flipped; 0 means that the block was
// left alone, be it because it already matches or because no correction was found.
int recovery_fix_block(const RecoveryBitFixer& f, uint8_t* block, uint64_t valid, uint32_t crc) {
    if (f.block_size == 0) return 0;
    const uint32_t s = recovery_crc(block, f.block_size) ^ crc;
    if (s == 0) return 0;
    // Bytes past valid are padding that was never stored, so they cannot be damaged, and a
    // correction that points there is refused.
    const uint64_t bits = std::min<uint64_t>(valid, f.block_size) * 8;
    const int64_t one = syndrome_bit(f, s);
    if (one >= 0) {
        if (static_cast<uint64_t>(one) >= bits) return 0;
        flip(block, static_cast<uint64_t>(one));
        return 1;
    }
    if (!f.pairs) return 0;
    for (uint64_t p = 0; p < bits; ++p) {
        // The syndrome of two flipped bits is the XOR of their own, so with p assumed its partner
        // is a single lookup. Asking for q above p tries each pair once and also drops the -1 of a
        // failed lookup.
        const int64_t q = syndrome_bit(f, s ^ f.syndrome[p]);
        if (q > static_cast<int64_t>(p) && static_cast<uint64_t>(q) < bits) {
            flip(block, p);
            flip(block, static_cast<uint64_t>(q));
            return 2;
        }
    }
    return 0;
}

namespace {

// recovery_fix_stripes, writing corrected data blocks to healed (null: only marked sound).
int64_t fix_stripes(const RecoveryImage& image, RecoveryImage* healed, const uint8_t* file,
                    uint64_t file_size, const RecoveryLayout& l, const RecoveryTable& table,
                    const RecoveryBitFixer& fixer, RecoveryDamage& damage) {
    assert_damage_fits(l, table, damage);
    const uint32_t B = l.block_size;
    // A fixer that was switched off or made for another block size corrects nothing; that is no
    // error.
    if (fixer.block_size != B) return 0;
    std::vector<uint8_t> block, scratch;
    if (!try_assign(block, B, uint8_t{0})) return -1;
    int64_t fixed = 0;
    try {
        for (uint64_t s = 0; s < l.stripes; ++s) {
            // Blocks of unknown state count as lost: taken as they are, a damaged one would
            // spoil the stripe's rebuild.
            uint64_t bad = 0, sound = 0;
            for (uint64_t i = s; i < l.data_blocks; i += l.stripes)
                bad += damage.data_bad[i] != BLOCK_SOUND;
            for (uint32_t j = 0; j < l.parity_per_stripe; ++j)
                sound += !damage.parity_bad[j * l.stripes + s];
            // The parity already reaches all doubtful blocks, so the rebuild can handle this
            // stripe. Bit corrections are kept for stripes that it could not.
            if (bad <= sound) continue;
            // Parity first: what it then rebuilds is checked against the table again.
            for (uint32_t j = 0; j < l.parity_per_stripe && bad > sound; ++j) {
                const uint64_t q = j * l.stripes + s;
                const uint64_t off = parity_file_offset(l, q);
                const uint64_t e = l.data_blocks + q;
                // A correction needs a checksum to aim at and the block's full bytes in the file.
                if (!damage.parity_bad[q] || table.known[e] == TABLE_NONE || off > file_size ||
                    file_size - off < B)
                    continue;
                std::memcpy(block.data(), file + off, B);
                if (fix_against_table(fixer, block.data(), B, table, e, scratch) == 0) continue;
                // The file's bytes are not changed, so the corrected parity is kept in damage,
                // where stripe_rows_at_hand looks before it turns to the file.
                damage.fixed_parity.emplace(q, block);
                damage.parity_bad[q] = 0;
                --damage.bad_parity;
                ++sound;
            }
            for (uint64_t i = s; i < l.data_blocks && bad > sound; i += l.stripes) {
                const uint8_t state = damage.data_bad[i];
                if (state == BLOCK_SOUND || table.known[i] == TABLE_NONE) continue;
                const uint64_t start = i * B;
                const uint64_t n = std::min<uint64_t>(B, l.protected_size - start);
                const uint8_t* bytes = recovery_image_block(image, i, block.data());
                // The bytes may belong to the archive or the overlay, so the attempt works on a
                // copy.
                if (bytes != block.data()) std::memcpy(block.data(), bytes, B);
                // n leaves the padding of the last block out of the search.
                if (fix_against_table(fixer, block.data(), n, table, i, scratch) == 0) continue;
                if (healed != nullptr) recovery_image_write(*healed, start, block.data(), n);
                damage.data_bad[i] = BLOCK_SOUND;
                --bad;
                // The result counts repaired BLOCK_BAD blocks. Repaired blocks of unknown state,
                // like repaired parity, show only in damage.
                if (state == BLOCK_BAD) {
                    --damage.bad_data;
                    ++fixed;
                } else {
                    --damage.unknown_data;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Corrections made before memory ran out remain in damage and in healed.
        return -1;
    }
    return fixed;
}

} // namespace

// Tries bit corrections on stripes that have lost more than their parity covers. Run it before
// recovery_heal_stripes, which skips a stripe with more bad blocks than sound parity. Returns the
// bad data blocks corrected, or -1 when memory runs out.
int64_t recovery_fix_stripes(RecoveryImage& image, const uint8_t* file, uint64_t file_size,
                             const RecoveryLayout& layout, const RecoveryTable& table,
                             const RecoveryBitFixer& fixer, RecoveryDamage& damage) {
    return fix_stripes(image, &image, file, file_size, layout, table, fixer, damage);
}

// Forecasts how many stripes stay beyond repair after bit corrections, without making them: the
// states change in a copy of damage and the null target keeps the image as it is. Returns -1 when
// memory runs out.
int64_t recovery_unrepairable_after_fixes(const RecoveryImage& image, const uint8_t* file,
                                          uint64_t file_size, const RecoveryLayout& layout,
                                          const RecoveryTable& table, const RecoveryBitFixer& fixer,
                                          const RecoveryDamage& damage) {
    try {
        RecoveryDamage after = damage;
        if (fix_stripes(image, nullptr, file, file_size, layout, table, fixer, after) < 0)
            return -1;
        return static_cast<int64_t>(recovery_unrepairable_stripes(layout, after));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

// What rebuilding the lost blocks of one stripe takes, set aside once for every stripe.
struct StripeRebuild {
    RecoveryCodec codec;
    std::vector<uint8_t> zero;            // a block of zeros: the rows past the last data block
    std::vector<uint8_t> pads;            // k + 1 blocks: data blocks read from the archive
    std::vector<uint8_t> rebuilt;         // m blocks: the rebuilt ones
    std::vector<uint8_t> square, inverse; // k x k: the rows at hand and their inverse
    std::vector<uint8_t> rows, tables;    // the inverse's rows of the lost blocks, their tables
    std::vector<uint32_t> sound_parity;   // the stripe's parity rows j at hand
    std::vector<uint32_t> lost;           // the stripe's rows p to rebuild
    // sources has one entry per matrix column, outputs one per block being rebuilt.
    std::vector<uint8_t*> sources, outputs;
};

// Sets rebuild up for the stripes of layout l: false when memory runs out.
bool stripe_rebuild_init(StripeRebuild& r, const RecoveryLayout& l) {
    const uint32_t B = l.block_size;
    const uint32_t k = l.data_per_stripe;
    const uint32_t m = l.parity_per_stripe;
    if (!try_assign(r.zero, B, uint8_t{0}) ||
        !try_assign(r.pads, static_cast<size_t>(k + 1) * B, uint8_t{0}) ||
        !try_assign(r.rebuilt, static_cast<size_t>(m) * B, uint8_t{0}) ||
        !try_assign(r.square, static_cast<size_t>(k) * k, uint8_t{0}) ||
        !try_assign(r.inverse, static_cast<size_t>(k) * k, uint8_t{0}) ||
        !try_assign(r.rows, static_cast<size_t>(m) * k, uint8_t{0}) ||
        !try_assign(r.tables, static_cast<size_t>(32) * k * m, uint8_t{0}))
        return false;
    codec_init(r.codec, k, m);
    r.sources.assign(k, nullptr);
    r.outputs.assign(m, nullptr);
    return true;
}

// Lists the lost rows of stripe s and the sound parity rows that stand in for them: false when
// the stripe has no BLOCK_BAD block or more of them than sound parity. Blocks of unknown state
// join the lost ones only when the parity reaches them all.
bool stripe_lost_rows(StripeRebuild& r, uint64_t file_size, const RecoveryLayout& l,
                      const RecoveryDamage& damage, uint64_t s) {
    const uint32_t B = l.block_size;
    r.sound_parity.clear();
    for (uint32_t j = 0; j < l.parity_per_stripe; ++j) {
        const uint64_t off = parity_file_offset(l, j * l.stripes + s);
        // Parity marked sound is still passed over when the file does not hold it in full, because
        // stripe_rows_at_hand may point straight into the file.
        if (!damage.parity_bad[j * l.stripes + s] && off <= file_size && file_size - off >= B)
            r.sound_parity.push_back(j);
    }
    size_t bad = 0, unknown = 0;
    for (uint64_t i = s; i < l.data_blocks; i += l.stripes) {
        bad += damage.data_bad[i] == BLOCK_BAD;
        unknown += damage.data_bad[i] == BLOCK_UNKNOWN;
    }
    if (bad == 0 || bad > r.sound_parity.size()) return false;
    // With 3 bad, 2 unknown and 5 sound parity blocks all five are rebuilt. With 4 sound ones just
    // the bad three are, and the unknown two are used as they stand; the checksum test afterwards
    // decides what to keep.
    const bool with_unknown = bad + unknown <= r.sound_parity.size();
    r.lost.clear();
    // Rows are listed in ascending order, which stripe_rows_at_hand relies on as it walks lost
    // alongside p.
    for (uint32_t p = 0; p < l.data_per_stripe; ++p) {
        const uint64_t i = s + p * l.stripes;
        // Rows past the last data block are zeros by definition, so they cannot be lost.
        if (i >= l.data_blocks) continue;
        if (damage.data_bad[i] == BLOCK_BAD ||
            (with_unknown && damage.data_bad[i] == BLOCK_UNKNOWN))
            r.lost.push_back(p);
    }
    assert(r.lost.size() <= r.sound_parity.size());
    return true;
}

// The k rows of stripe s that are at hand, into square and sources: the sound data blocks
// (identity rows) and, in the places of the lost ones, sound parity blocks (Cauchy rows).
void stripe_rows_at_hand(StripeRebuild& r, const RecoveryImage& image, const uint8_t* file,
                         const RecoveryLayout& l, const RecoveryDamage& damage, uint64_t s) {
    const uint32_t B = l.block_size;
    const uint32_t k = l.data_per_stripe;
    size_t next_parity = 0;
    size_t next_lost = 0;
    for (uint32_t p = 0; p < k; ++p) {
        const uint64_t i = s + p * l.stripes;
        uint8_t* row = r.square.data() + static_cast<size_t>(p) * k;
        // With k = 4, row 2 lost and parity row 1 sound, the square holds identity rows 0 and 1,
        // matrix row 5 and identity row 3. Sound blocks keep their own row, so the inverse's row p
        // yields block p.
        if (next_lost < r.lost.size() && r.lost[next_lost] == p) {
            ++next_lost;
            const uint32_t j = r.sound_parity[next_parity++];
            std::memcpy(row, r.codec.matrix.data() + static_cast<size_t>(k + j) * k, k);
            const uint64_t q = j * l.stripes + s;
            // The corrected copy goes first, since the file still holds the damaged bytes.
            const auto fixed = damage.fixed_parity.find(q);
            // ISA-L takes its sources as writable pointers; it only reads them.
            r.sources[p] = const_cast<uint8_t*>(fixed != damage.fixed_parity.end()
                                                    ? fixed->second.data()
                                                    : file + parity_file_offset(l, q));
        } else {
            std::memset(row, 0, k);
            row[p] = 1;
            // Each row has its own part of pads, because all k pointers must stay valid together
            // until the stripe is encoded.
            r.sources[p] = i < l.data_blocks
                               ? const_cast<uint8_t*>(recovery_image_block(
                                     image, i, r.pads.data() + static_cast<size_t>(p) * B))
                               : r.zero.data();
        }
    }
    assert(next_lost == r.lost.size());
}

// Rebuilds the lost rows into outputs from the rows at hand: false when those cannot be
// inverted.
bool stripe_rebuild_lost(StripeRebuild& r, const RecoveryLayout& l) {
    const uint32_t B = l.block_size;
    const uint32_t k = l.data_per_stripe;
    // The square turns the stripe's data into the blocks at hand, so its inverse turns these back
    // into the data. Just the rows of the lost blocks are then worked out.
    if (gf_invert_matrix(r.square.data(), r.inverse.data(), static_cast<int>(k)) != 0) return false;
    for (size_t e = 0; e < r.lost.size(); ++e) {
        std::memcpy(r.rows.data() + e * k, r.inverse.data() + static_cast<size_t>(r.lost[e]) * k,
                    k);
        r.outputs[e] = r.rebuilt.data() + e * B;
    }
    const int e = static_cast<int>(r.lost.size());
    // Encoding with the inverse's rows as coefficients gives the lost blocks. There are at most m
    // of them, as each is matched by a sound parity block, so the buffers sized for m rows are
    // large enough.
    ec_init_tables(static_cast<int>(k), e, r.rows.data(), r.tables.data());
    ec_encode_data(static_cast<int>(B), static_cast<int>(k), e, r.tables.data(), r.sources.data(),
                   r.outputs.data());
    return true;
}

// Lays every rebuilt block of stripe s that matches its checksum (or whose checksum is unknown)
// over image and marks it sound. Returns the BLOCK_BAD blocks among them.
int64_t stripe_keep_rebuilt(const StripeRebuild& r, RecoveryImage& image, const RecoveryLayout& l,
                            const RecoveryTable& table, RecoveryDamage& damage, uint64_t s) {
    const uint32_t B = l.block_size;
    int64_t healed = 0;
    for (size_t e = 0; e < r.lost.size(); ++e) {
        const uint64_t i = s + r.lost[e] * l.stripes;
        // A mismatch means that some block used in the rebuild was not what it was taken for. The
        // result is dropped and the block keeps its state, so the image gets no bytes known to be
        // wrong.
        if (table.known[i] != TABLE_NONE &&
            !recovery_value_matches(table, i, recovery_crc(r.outputs[e], B)))
            continue;
        const uint64_t start = i * B;
        // Cuts the zero padding off the last block, which the image does not count among its
        // bytes.
        const uint64_t n = std::min<uint64_t>(B, l.protected_size - start);
        recovery_image_write(image, start, r.outputs[e], n);
        if (damage.data_bad[i] == BLOCK_BAD) {
            --damage.bad_data;
            ++healed;
        } else {
            --damage.unknown_data;
        }
        // Comes after the counts above, which need the old state.
        damage.data_bad[i] = BLOCK_SOUND;
    }
    return healed;
}

} // namespace

// Rebuilds lost data blocks stripe by stripe from parity and lays them over the image. A stripe
// that cannot be repaired is skipped and the others go on, so the caller should look at damage for
// what is left. Returns the bad blocks healed, or -1 when the working memory cannot be had.
int64_t recovery_heal_stripes(RecoveryImage& image, const uint8_t* file, uint64_t file_size,
                              const RecoveryLayout& l, const RecoveryTable& table,
                              RecoveryDamage& damage) {
    assert_damage_fits(l, table, damage);
    StripeRebuild rebuild;
    if (!stripe_rebuild_init(rebuild, l)) return -1;
    int64_t healed = 0;
    for (uint64_t s = 0; s < l.stripes; ++s) {
        // The order of the steps matters: this fills lost and sound_parity, from which the next
        // one sets square and sources, and the rebuild then leaves its outputs for the check
        // against the table.
        if (!stripe_lost_rows(rebuild, file_size, l, damage, s)) continue;
        stripe_rows_at_hand(rebuild, image, file, l, damage, s);
        if (!stripe_rebuild_lost(rebuild, l)) continue;
        healed += stripe_keep_rebuilt(rebuild, image, l, table, damage, s);
    }
    return healed;
}

} // namespace varnu
