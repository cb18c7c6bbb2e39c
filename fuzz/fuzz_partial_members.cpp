// The salvage of a damaged entry (-r --partial): the codewords that decode and the lzip members
// found in what they give. The target makes the content itself (one of a few shapes and sizes,
// so that entries of several members, one slice each, are met), compresses it at the chosen
// level and BCH-encodes it, then damages the stored bytes as the input says. Input: shape (1
// byte: content size, level, code), claimed size (1: the true size or a lie), stored bytes
// present (1: all, or cut short by 64-byte steps), then damage records of 6 bytes: where (4,
// a fraction of the stored bytes in 1/2^32), kind (1: flip a bit, set a byte, zero a run), value
// (1).
// The salvage must keep its ranges in order, disjoint and within the claimed size, its holes
// zero, and its bytes no longer than the claimed size; every byte it keeps must be the content's
// own, unless a damaged codeword decoded to another codeword (which only the checksums of the
// whole could tell, and which partial files are documented to miss) or the size lies.
#include <cstring>
#include <map>
#include <tuple>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "fuzz_support.h"
#include "payload/checksum.h"
#include "payload/compress.h"
#include "repair/repair_partial.h"

using namespace varnu;

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes around the slice of level 1 (2 MiB), where an entry turns into several members.
constexpr uint64_t SLICE1 = uint64_t{2} << 20;
constexpr uint64_t SIZES[] = {
    1, 300, 70000, SLICE1 - 1, SLICE1, SLICE1 + 1, 2 * SLICE1 + 4321, 3 * SLICE1};
constexpr int LEVELS[] = {1, 1, 1, 6};
constexpr uint16_t CODES[] = {11, 7, 20, 12};

struct Made {
    const Bytes* content = nullptr;
    Bytes blob;
    Bytes stored;
};

// Text that lzip packs small, with a few bytes that differ every 4 KiB so that a lost stretch
// and a misplaced member cannot match by chance.
Bytes make_content(uint64_t size) {
    static const char words[] = "salvage keeps what decodes; members find their place. ";
    Bytes out(size);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(words[i % (sizeof words - 1)]);
        if (i % 4096 < 8) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            out[i] = static_cast<uint8_t>(seed >> 56);
        }
    }
    return out;
}

const Made* make(uint64_t size, int level, const BchPoly& code) {
    static std::map<std::tuple<uint64_t, int, uint16_t>, Made> cache;
    const auto key = std::make_tuple(size, level, code.id);
    auto it = cache.find(key);
    if (it != cache.end()) return &it->second;
    static std::map<uint64_t, Bytes> contents;
    auto c = contents.find(size);
    if (c == contents.end()) c = contents.emplace(size, make_content(size)).first;
    Made made;
    made.content = &c->second;
    ByteBuffer blob;
    if (compress_buffer(made.content->data(), size, level, blob) != 0) return nullptr;
    made.blob.assign(blob.data, blob.data + blob.length);
    byte_buffer_free(blob);
    made.stored.resize(bch_encoded_size(made.blob.size(), code));
    if (bch_encode_blob(made.blob.data(), made.blob.size(), code, made.stored.data()) !=
        made.stored.size())
        return nullptr;
    return &cache.emplace(key, std::move(made)).first->second;
}

// Whether a codeword of stored decodes to data other than the blob's own.
bool any_miscorrection(const Bytes& stored, uint64_t present, const Bytes& blob,
                       const BchPoly& code) {
    const uint64_t k = bch_data_bytes(code);
    const BchContext* ctx = bch_context_get(code);
    Bytes word(k);
    uint64_t at = 0;
    for (uint64_t d = 0; d < blob.size(); d += k) {
        const uint64_t len = std::min(k, blob.size() - d);
        const uint64_t cw = bch_codeword_size(len, code);
        if (at + cw <= present &&
            bch_decode_codeword_with(stored.data() + at, cw, len, *ctx, word.data(), nullptr) ==
                0 &&
            std::memcmp(word.data(), blob.data() + d, len) != 0)
            return true;
        at += cw;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    fuzz::FuzzReader in{data, size};
    const uint8_t shape = in.u8();
    const uint64_t true_size = SIZES[shape % 8];
    const int level = LEVELS[(shape >> 3) % 4];
    const BchPoly& code = *bch_find_by_id(CODES[(shape >> 5) % 4]);
    const uint8_t claim = in.u8();
    const uint8_t cut = in.u8();
    const Made* made = make(true_size, level, code);
    FUZZ_CHECK(made != nullptr);

    // A header may lie about the size by a little or by slices. (A lie of more than memory holds
    // costs the entry its salvage, as the buffer of a true size that large would.)
    const int64_t lies[] = {
        0, 0, 0, 0, 1, -1, static_cast<int64_t>(SLICE1), static_cast<int64_t>(5 * SLICE1)};
    const int64_t lie = lies[claim % 8];
    const uint64_t claimed =
        lie < 0 && true_size < 2 ? true_size : true_size + static_cast<uint64_t>(lie);

    Bytes stored = made->stored;
    while (in.rest_size() >= 6) {
        const uint64_t offset = (in.take(4) * stored.size()) >> 32;
        const uint8_t kind = in.u8();
        const uint8_t value = in.u8();
        switch (kind % 3) {
        case 0:
            stored[offset] ^= static_cast<uint8_t>(1u << (value % 8));
            break;
        case 1:
            stored[offset] = value;
            break;
        default: {
            const uint64_t n = std::min<uint64_t>(uint64_t{value} * 16 + 1, stored.size() - offset);
            std::memset(stored.data() + offset, 0, n);
        }
        }
    }
    const uint64_t present = stored.size() - std::min<uint64_t>(stored.size(), uint64_t{cut} * 64);

    const uint8_t sha[SHA256_DIGEST_SIZE] = {};
    PartialContent out;
    salvage_partial(EntryToRecover{.stored = stored.data(),
                                   .stored_len = stored.size(),
                                   .compressed = 1,
                                   .has_bch = 1,
                                   .bch_id = code.id,
                                   .expected_sha256 = sha,
                                   .blob_len = made->blob.size(),
                                   .content_limit = claimed,
                                   .level = level},
                    present, claimed, level, out);

    FUZZ_CHECK(out.size == claimed);
    FUZZ_CHECK(out.data.length <= claimed);
    uint64_t at = 0, missing = 0;
    for (const ByteRange& r : out.missing) {
        // In order, disjoint, and joined where they touch.
        FUZZ_CHECK((r.begin > at || (at == 0 && &r == &out.missing.front())) && r.begin < r.end &&
                   r.end <= claimed);
        for (uint64_t i = r.begin; i < std::min(r.end, out.data.length); ++i)
            FUZZ_CHECK(out.data.data[i] == 0);
        missing += r.end - r.begin;
        at = r.end;
    }
    FUZZ_CHECK(out.decoded == (missing < claimed));
    // Every byte of data is either missing or decoded; past data, everything is missing.
    FUZZ_CHECK(out.data.length == claimed ||
               (!out.missing.empty() && out.missing.back().end == claimed &&
                out.missing.back().begin <= out.data.length));
    // A size that lies moves the members placed from the end by the slices it adds or takes
    // away: nothing in the blob tells, so the bytes are checked under the true size only.
    if (lie == 0 && !any_miscorrection(stored, present, made->blob, code)) {
        size_t r = 0;
        for (uint64_t i = 0; i < out.data.length; ++i) {
            while (r < out.missing.size() && out.missing[r].end <= i) ++r;
            if (r < out.missing.size() && out.missing[r].begin <= i) continue;
            FUZZ_CHECK(i < true_size && out.data.data[i] == (*made->content)[i]);
        }
    }
    byte_buffer_free(out.data);
    return 0;
}
