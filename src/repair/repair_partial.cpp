// Salvage of a failed entry. Every codeword is decoded alone in the standard way; a codeword
// that does not decode (or is not all there) loses its data range. A compressed blob is a series
// of lzip members, each decodable alone: the members are found forward (a header, then the first
// trailer whose member size reaches back to it; past damage, the next header that begins such a
// member), each kept only when lzip decodes it whole against its trailer, and placed in the
// content by its index among the members, since every member but the last holds one slice. A
// member that does not decode whole but whose start and place are known (its header intact,
// where a stretch of damage begins or where the trailers after it lead back) keeps what lzip
// gives back for its bytes up to its first lost codeword: those bytes decoded, so that output
// is its content's prefix.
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

// True when no lost range meets [begin, end) (lost: in order, disjoint).
bool range_intact(const std::vector<ByteRange>& lost, uint64_t begin, uint64_t end) {
    auto it = std::upper_bound(lost.begin(), lost.end(), begin,
                               [](uint64_t at, const ByteRange& r) { return at < r.end; });
    return it == lost.end() || it->begin >= end;
}

// Where the intact bytes from `at` end: the next lost range's start, or len.
uint64_t intact_end(const std::vector<ByteRange>& lost, uint64_t at, uint64_t len) {
    auto it = std::upper_bound(lost.begin(), lost.end(), at,
                               [](uint64_t a, const ByteRange& r) { return a < r.end; });
    return it == lost.end() ? len : std::max(at, std::min(it->begin, len));
}

// A run of the blob: a member that decoded whole, or a gap between such members.
struct BlobPiece {
    bool member = false;
    uint64_t begin = 0; // in the blob
    uint64_t end = 0;
    uint64_t data_size = 0; // a member's content bytes; a gap's as its trailers state (exact)
    // A gap: the members it holds, exactly when exact, else at least count (see gap_members).
    uint64_t count = 0;
    bool exact = true;
    // A gap: the members its trailers lead back to from its end, in blob order (all of them
    // when exact).
    std::vector<LzipMember> chain;
    ByteBuffer content; // a member's content
    // The place among the blob's members of a member, or of a gap's first member, when placed
    // (a content offset once placed in order); and of the member after a gap, when end_placed.
    uint64_t index = 0;
    bool placed = false;
    uint64_t end_index = 0;
    bool end_placed = false;
};

// Content that decoded, at its place: a sound member's (kept in its piece), or the prefix of a
// damaged member.
struct ContentPart {
    uint64_t offset = 0;
    ByteBuffer* whole = nullptr;
    ByteBuffer prefix;
    const ByteBuffer& bytes() const { return whole != nullptr ? *whole : prefix; }
};

// The member that begins at `at` of blob, when it is sound: its header valid, the first trailer
// after it whose member size reaches back to `at` within the intact bytes, and lzip decoding
// the bytes between to exactly the data size that trailer states (at most limit bytes).
bool sound_member_at(const uint8_t* blob, uint64_t len, const std::vector<ByteRange>& lost,
                     uint64_t at, uint64_t limit, BlobPiece& out) {
    const uint64_t stop = intact_end(lost, at, len);
    if (stop - at < LZIP_MEMBER_OVERHEAD || !lzip_header_valid(blob + at, stop - at)) return false;
    for (uint64_t end = at + LZIP_MEMBER_OVERHEAD; end <= stop; ++end) {
        // A member size ends its trailer; its high bytes are zero for any member there can be.
        if (blob[end - 1] != 0 || get_le64(blob + end - 8) != end - at) continue;
        uint64_t data_size = 0, member_size = 0;
        if (!lzip_member_sizes(blob + at, end - at, data_size, member_size) || data_size > limit)
            return false;
        ByteBuffer content;
        if (decompress_buffer(blob + at, end - at, content, data_size) != 0 ||
            content.length != data_size)
            return false;
        out = BlobPiece{};
        out.member = true;
        out.begin = at;
        out.end = end;
        out.data_size = data_size;
        out.content = std::move(content);
        return true;
    }
    return false;
}

// The members a gap [begin, end) holds, counted along the trailers from its end back: each
// intact trailer's member size leads to where its member begins (whose header, when intact,
// must be valid). exact when the chain reaches the gap's start; else at least one member more
// lies before where it broke.
void gap_members(const uint8_t* blob, const std::vector<ByteRange>& lost, BlobPiece& gap) {
    uint64_t count = 0;
    uint64_t data = 0;
    uint64_t at = gap.end;
    gap.chain.clear();
    while (at > gap.begin && at - gap.begin >= LZIP_MEMBER_OVERHEAD &&
           range_intact(lost, at - LZIP_TRAILER_SIZE, at)) {
        const uint64_t size = get_le64(blob + at - 8);
        if (size < LZIP_MEMBER_OVERHEAD || size > at - gap.begin) break;
        const uint64_t begin = at - size;
        if (range_intact(lost, begin, begin + LZIP_HEADER_SIZE) &&
            !lzip_header_valid(blob + begin, LZIP_HEADER_SIZE))
            break;
        const uint64_t data_size = get_le64(blob + at - 16);
        if (data_size > UINT64_MAX - data) break;
        data += data_size;
        ++count;
        gap.chain.push_back({begin, size, data_size});
        at = begin;
    }
    std::reverse(gap.chain.begin(), gap.chain.end());
    gap.exact = at == gap.begin;
    gap.count = gap.exact ? count : count + 1;
    gap.data_size = gap.exact ? data : 0;
}

// The blob cut into sound members and the gaps between them, in order.
std::vector<BlobPiece> find_members(const uint8_t* blob, uint64_t len,
                                    const std::vector<ByteRange>& lost, uint64_t limit) {
    std::vector<BlobPiece> pieces;
    auto add_gap = [&](uint64_t begin, uint64_t end) {
        if (begin >= end) return;
        BlobPiece gap;
        gap.begin = begin;
        gap.end = end;
        gap_members(blob, lost, gap);
        pieces.push_back(std::move(gap));
    };
    uint64_t at = 0;
    while (at < len) {
        BlobPiece member;
        if (sound_member_at(blob, len, lost, at, limit, member)) {
            at = member.end;
            pieces.push_back(std::move(member));
            continue;
        }
        // Damage: the gap runs to the next header that begins a sound member.
        uint64_t next = len;
        for (uint64_t q = at + 1; q + LZIP_MEMBER_OVERHEAD <= len; ++q) {
            const void* hit = std::memchr(blob + q, 'L', len - LZIP_MEMBER_OVERHEAD + 1 - q);
            if (!hit) break;
            q = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - blob);
            if (sound_member_at(blob, len, lost, q, limit, member)) {
                next = q;
                break;
            }
        }
        add_gap(at, next);
        at = next;
    }
    return pieces;
}

// Places the sound members: member i of a blob cut in slices of `slice` bytes holds content
// [i * slice, (i + 1) * slice), the last one the rest, so a member's index fixes its place. The
// index counts the members before it: gaps whose trailers chain back hold the members they
// count; of the others each holds at least what it counts, and all together as many as the
// entry's slices ask (the total less every counted member) when there is one such gap, or
// when their least counts already add up to it; where that is not so, only the members before
// the first and after the last such gap are placed (counted from the front and from the end),
// and that gap's first member and the member after this gap. False when the members found do
// not fit the slices.
bool place_members(std::vector<BlobPiece>& pieces, uint64_t size, uint64_t slice) {
    const uint64_t total = size <= slice ? 1 : (size - 1) / slice + 1;
    // Per piece: the members it holds, and whether that is known or only a least count.
    std::vector<uint64_t> count(pieces.size());
    std::vector<char> known(pieces.size());
    uint64_t counted = 0;
    size_t open = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        count[i] = pieces[i].member ? 1 : pieces[i].count;
        known[i] = pieces[i].member || pieces[i].exact;
        counted += count[i];
        if (!known[i]) ++open;
        if (counted > total) return false;
    }
    const uint64_t slack = total - counted;
    if (slack > 0 && open == 0) return false; // fewer members than the slices ask
    if (slack == 0 || open == 1) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (known[i]) continue;
            count[i] += slack; // the one open gap holds the rest, or each just what it counts
            known[i] = 1;
        }
    }
    uint64_t index = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        pieces[i].index = index;
        pieces[i].placed = true;
        if (!known[i]) break;
        index += count[i];
        pieces[i].end_index = index;
        pieces[i].end_placed = true;
    }
    index = total;
    for (size_t i = pieces.size(); i > 0; --i) {
        BlobPiece& p = pieces[i - 1];
        if (p.end_placed && p.end_index != index) return false;
        p.end_index = index;
        p.end_placed = true;
        if (!known[i - 1]) break;
        index -= count[i - 1];
        if (p.placed && p.index != index) return false;
        p.index = index;
        p.placed = true;
    }
    for (const BlobPiece& p : pieces) {
        if (!p.placed || !p.member) continue;
        const uint64_t expected = p.index + 1 < total ? slice : size - p.index * slice;
        if (p.data_size != expected) return false;
    }
    return true;
}

// Places the members from the front only, by the data sizes before them: those of the sound
// members and of the gaps whose trailers chain back (as the trailers state them), up to the
// first gap that does not, which is placed itself. For blobs not cut in the level's slices.
void place_members_in_order(std::vector<BlobPiece>& pieces, uint64_t size) {
    for (BlobPiece& p : pieces) p.placed = p.end_placed = false;
    uint64_t offset = 0;
    for (BlobPiece& p : pieces) {
        if (p.data_size > size - offset) return;
        p.index = offset; // the content offset itself
        p.placed = true;
        if (!p.member && !p.exact) return;
        offset += p.data_size;
    }
}

// What lzip gives back, at most limit bytes, for the member that begins at `at` of blob and
// ends by `end`, fed only its bytes before the first lost codeword: nothing when its header is
// lost or not one lzip reads.
ByteBuffer member_prefix(const uint8_t* blob, const std::vector<ByteRange>& lost, uint64_t at,
                         uint64_t end, uint64_t limit) {
    ByteBuffer out;
    const uint64_t stop = intact_end(lost, at, end);
    if (stop - at < LZIP_HEADER_SIZE || !lzip_header_valid(blob + at, stop - at)) return out;
    StreamDecompressor decoder(prefix_sink(out, limit));
    // The cut (or damage) ends the decoding; what came out before it is kept.
    if (decoder.open() == 0 && decoder.feed(blob + at, stop - at) == 0) (void)decoder.finish();
    return out;
}

// The prefixes of the damaged members of a gap whose starts and places are known: its first
// member's (when the gap is placed), and those of the members its trailers lead back to (when
// the member after it is placed). In slices of `slice` bytes (indices count members), or in
// order (index is the content offset) when slice is 0. False when a member gives more than its
// slice: the blob is not cut in the level's slices (as older archives wrote one member).
bool gap_prefixes(const uint8_t* blob, const std::vector<ByteRange>& lost, const BlobPiece& gap,
                  uint64_t size, uint64_t slice, std::vector<ContentPart>& out) {
    const std::vector<LzipMember>& chain = gap.chain;
    const bool first_in_chain = !chain.empty() && chain.front().begin == gap.begin;
    // The member at `at`, ending by `end`, holds at most limit bytes from offset (and in slices
    // at most what is left of its slice, one byte more telling that it holds more).
    auto add = [&](uint64_t at, uint64_t end, uint64_t offset, uint64_t limit) {
        if (offset >= size) return true;
        const uint64_t room = slice == 0 ? size - offset : std::min(slice, size - offset);
        ContentPart part{offset, nullptr, member_prefix(blob, lost, at, end, room + 1)};
        if (part.prefix.length > room) return false;
        part.prefix.length = std::min(part.prefix.length, limit);
        if (part.prefix.length > 0) out.push_back(std::move(part));
        return true;
    };
    if (slice == 0) {
        // In order: past the first member only an exact gap's trailers give the offsets.
        if (!gap.placed) return true;
        uint64_t offset = gap.index;
        if (!first_in_chain)
            return add(gap.begin, chain.empty() ? gap.end : chain.front().begin, offset, size);
        for (const LzipMember& m : chain) {
            add(m.begin, m.begin + m.size, offset, m.data_size);
            if (m.data_size > size - offset) break;
            offset += m.data_size;
        }
        return true;
    }
    // Member i of the entry holds content [i * slice, (i + 1) * slice); the chain's members
    // are the gap's last ones.
    if (gap.placed && !first_in_chain &&
        !add(gap.begin, chain.empty() ? gap.end : chain.front().begin, gap.index * slice, slice))
        return false;
    if (!gap.end_placed || chain.size() > gap.end_index) return true;
    uint64_t index = gap.end_index - chain.size();
    for (const LzipMember& m : chain) {
        if (!add(m.begin, m.begin + m.size, index * slice, m.data_size)) return false;
        ++index;
    }
    return true;
}

// What decoded of the placed pieces, in blob order (parts cleared first): the sound members
// whole, the damaged ones' prefixes. False as gap_prefixes is.
bool collect_parts(const uint8_t* blob, const std::vector<ByteRange>& lost,
                   std::vector<BlobPiece>& pieces, uint64_t size, uint64_t slice,
                   std::vector<ContentPart>& parts) {
    parts.clear();
    for (BlobPiece& p : pieces) {
        if (!p.member) {
            if ((p.placed || p.end_placed) && !gap_prefixes(blob, lost, p, size, slice, parts))
                return false;
            continue;
        }
        if (!p.placed) continue;
        const uint64_t offset = slice == 0 ? p.index : p.index * slice;
        if (offset <= size) parts.push_back({offset, &p.content, {}});
    }
    return true;
}

// A compressed entry's content from the sound members of its decoded blob (len bytes; lost:
// the blob ranges whose codewords were lost, in order).
void salvage_members(const uint8_t* blob, uint64_t len, const std::vector<ByteRange>& lost,
                     uint64_t size, int level, PartialContent& out) {
    std::vector<BlobPiece> pieces = find_members(blob, len, lost, size);
    const uint64_t slice =
        level >= 1 && level < COMPRESS_LEVEL_COUNT ? compress_slice_bytes(level) : 0;
    std::vector<ContentPart> parts;
    if (slice == 0 || !place_members(pieces, size, slice) ||
        !collect_parts(blob, lost, pieces, size, slice, parts)) {
        place_members_in_order(pieces, size);
        collect_parts(blob, lost, pieces, size, 0, parts);
    }
    // Content offsets, in blob order, rise and never overlap: a part out of order and every
    // one after it are not kept.
    uint64_t length = 0;
    size_t kept = 0;
    for (const ContentPart& part : parts) {
        if (part.offset < length || part.bytes().length > size - part.offset) break;
        length = part.offset + part.bytes().length;
        ++kept;
    }
    byte_buffer_reserve(out.data, std::max<uint64_t>(length, 1));
    out.data.length = length;
    uint64_t filled = 0;
    for (size_t i = 0; i < kept; ++i) {
        ByteBuffer& bytes = parts[i].whole != nullptr ? *parts[i].whole : parts[i].prefix;
        const uint64_t offset = parts[i].offset;
        std::memset(out.data.data + filled, 0, offset - filled);
        add_range(out.missing, filled, offset);
        if (bytes.length > 0) std::memcpy(out.data.data + offset, bytes.data, bytes.length);
        filled = offset + bytes.length;
        byte_buffer_free(bytes);
    }
    add_range(out.missing, filled, size);
}

bool salvage_codewords(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                       int level, PartialContent& out);

} // namespace

void salvage_partial(const EntryToRecover& entry, uint64_t stored_present, uint64_t original_size,
                     int level, PartialContent& out) {
    byte_buffer_free(out.data);
    out.missing.clear();
    out.size = original_size;
    out.decoded = false;
    bool salvaged = false;
    try {
        salvaged = salvage_codewords(entry, stored_present, original_size, level, out);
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
                       int level, PartialContent& out) {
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
        salvage_members(blob.data, entry.blob_len, lost, original_size, level, out);
    }
    return true;
}

} // namespace

} // namespace varnu
