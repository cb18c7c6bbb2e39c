// Salvage of a failed entry. Every codeword is decoded alone in the standard way; a codeword
// that does not decode (or is not all there) loses its data range. A compressed blob cannot be
// decoded past a lost range (the decoder's state there is gone), so its content is what lzip
// gives for the blob's intact prefix: lzlib hands out every byte it decoded before it reports
// the cut.
#include "repair/repair_partial.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "legacy/legacy_format.h"
#include "payload/compress.h"

namespace varnu {

namespace {

// Appends [begin, end) to ranges, joined to the last range when they touch.
void add_range(std::vector<ByteRange>& ranges, uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    if (!ranges.empty() && ranges.back().end == begin) {
        ranges.back().end = end;
        return;
    }
    ranges.push_back({begin, end});
}

// Decodes the protected stream (stream_len bytes, the first `present` of them read) codeword by
// codeword into blob (blob_len bytes, zeros where a codeword is lost); the lost data ranges of
// the blob go to lost. False when the code is unknown or the sizes do not fit it.
bool decode_codewords(const uint8_t* stream, uint64_t stream_len, uint64_t present,
                      const BchPoly& code, uint64_t blob_len, uint8_t* blob,
                      std::vector<ByteRange>& lost) {
    const uint64_t k = bch_data_bytes(code);
    const BchContext* ctx = bch_context_get(code);
    if (k == 0 || ctx == nullptr) return false;
    uint64_t cw_offset = 0;
    for (uint64_t data_offset = 0; data_offset < blob_len; data_offset += k) {
        const uint64_t data_len = std::min(k, blob_len - data_offset);
        const uint64_t cw_size = bch_codeword_size(data_len, code);
        uint8_t* target = blob + data_offset;
        const bool there = cw_offset <= stream_len && cw_size <= stream_len - cw_offset &&
                           cw_offset + cw_size <= present;
        if (!there || bch_decode_codeword_with(stream + cw_offset, cw_size, data_len, *ctx, target,
                                               nullptr) != 0) {
            std::memset(target, 0, data_len);
            add_range(lost, data_offset, data_offset + data_len);
        }
        cw_offset += cw_size;
    }
    return true;
}

// Collects decompressed bytes up to a limit, or as far as memory goes.
struct PrefixSink {
    ByteBuffer* out = nullptr;
    uint64_t limit = 0;
};

bool take_prefix(void* context, const uint8_t* data, uint64_t n) {
    PrefixSink& sink = *static_cast<PrefixSink*>(context);
    const uint64_t room = sink.limit - sink.out->length;
    try {
        byte_buffer_append(*sink.out, data, std::min(n, room));
    } catch (const std::bad_alloc&) {
        return false; // what came before stays
    }
    return n <= room;
}

bool salvage_codewords(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                       PartialContent& out);

} // namespace

void salvage_partial(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                     PartialContent& out) {
    byte_buffer_free(out.data);
    out.missing.clear();
    out.size = original_size;
    out.decoded = false;
    bool salvaged = false;
    try {
        salvaged = salvage_codewords(entry, stored_present, original_size, out);
    } catch (const std::bad_alloc&) {
        salvaged = false;
    }
    if (!salvaged) {
        byte_buffer_free(out.data);
        out.missing.clear();
        add_range(out.missing, 0, original_size);
    }
    uint64_t missing_bytes = 0;
    for (const ByteRange& range : out.missing) missing_bytes += range.end - range.begin;
    out.decoded = missing_bytes < original_size;
}

namespace {

// salvage_partial's decoding into out (cleared): false when nothing can be decoded. Throws
// std::bad_alloc when its working memory cannot be had.
bool salvage_codewords(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                       PartialContent& out) {
    const BchPoly* code = entry.has_bch ? bch_find_by_id(entry.bch_id) : nullptr;
    if (code == nullptr || entry.stored == nullptr) return false;

    // The BCH stream: the stored bytes, or below a legacy entry's Reed-Solomon layer.
    const uint8_t* stream = entry.stored;
    uint64_t stream_len = entry.stored_len;
    uint64_t present = std::min(stored_present, entry.stored_len);
    ByteBuffer unwrapped;
    if (entry.rs_level != 0) {
        uint64_t inner = 0;
        int corrected = 0;
        if (entry.rs_level < 0 || entry.rs_level > LEGACY_MAX_RS_LEVEL ||
            bch_encoded_size_checked(entry.blob_len, *code, inner) != 0 ||
            present < entry.stored_len ||
            legacy_rs_unwrap(entry.stored, entry.stored_len, inner, entry.rs_level, unwrapped,
                             corrected) != 0)
            return false;
        stream = unwrapped.data;
        stream_len = inner;
        present = inner;
    } else {
        uint64_t encoded = 0;
        if (bch_encoded_size_checked(entry.blob_len, *code, encoded) != 0 ||
            encoded != entry.stored_len)
            return false;
    }

    ByteBuffer blob; // zeros to begin with
    byte_buffer_alloc(blob, entry.blob_len);
    std::vector<ByteRange> lost;
    if (!decode_codewords(stream, stream_len, present, *code, entry.blob_len, blob.data, lost))
        return false;

    if (!entry.compressed) {
        // The blob is the content; anything beyond the blob that the header promises is missing
        // and not written: a lying size never makes the file larger than the blob.
        const uint64_t kept = std::min(entry.blob_len, original_size);
        out.data = std::move(blob); // no second copy of a large entry
        out.data.length = kept;
        for (const ByteRange& range : lost) {
            if (range.begin < kept) add_range(out.missing, range.begin, std::min(range.end, kept));
        }
        add_range(out.missing, kept, original_size);
    } else {
        const uint64_t intact = lost.empty() ? entry.blob_len : lost.front().begin;
        PrefixSink sink{&out.data, original_size};
        StreamDecompressor decoder(take_prefix, &sink);
        // A damaged or cut stream ends the decoding; what came out before that is kept.
        if (intact > 0 && decoder.open() == 0 && decoder.feed(blob.data, intact) == 0)
            (void)decoder.finish();
        add_range(out.missing, out.data.length, original_size);
    }
    return true;
}

} // namespace

} // namespace varnu
