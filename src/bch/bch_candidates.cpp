// Candidate search beyond standard decoding. Errors are located by Berlekamp-Massey and the
// locator's roots among the stored positions, for locators of any degree up to 32, keeping
// whatever roots there are; a second location on the word with those roots inverted supplies
// both the symmetric candidate and the positions of single-bit trials. Blob candidates are block
// replacements over one base image, so a large blob is never copied per candidate.
#include "bch/bch_candidates.h"
#include "bch/bch_internal.h"

#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_roots.h"

#include <cstring>
#include <new>

namespace varnu {

namespace {

// The shared context of code and its sizes, fetched once per call.
struct CodeContext {
    const BchPoly* code = nullptr;
    const BchContext* bch = nullptr;
    // Parity bytes closing each codeword, so a word with d data bytes is d + np bytes long.
    uint64_t np = 0;
    // Most data bytes one codeword can carry; the last block of a blob may have fewer.
    uint64_t k = 0;
};

// ctx may be half filled after -1, so it is usable only when 0 is returned.
int context_open(const BchPoly* code, CodeContext& ctx) {
    if (code == nullptr) return -1;
    ctx.code = code;
    ctx.bch = bch_context_get(*code);
    if (ctx.bch == nullptr) return -1;
    ctx.np = bch_parity_bytes(*code);
    ctx.k = bch_data_bytes(*code);
    return 0;
}

// The bound on d comes first, so an oversized d is refused before it enters the sum.
bool sizes_ok(uint64_t cw_size, uint64_t d, const BchPoly& code) {
    return d <= bch_data_bytes(code) && cw_size == d + bch_parity_bytes(code);
}

bool contains(const uint64_t* list, int count, uint64_t value) {
    for (int i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

// bch_locate_errors on a word already known to follow the layout.
int locate_with(const uint8_t* cw, uint64_t d, const CodeContext& ctx, uint64_t* positions) {
    const BchPoly& code = *ctx.code;
    uint8_t reg[BCH_GENERATOR_REGISTER_BYTES];
    bch_remainder(cw, d, cw + d, *ctx.bch->codec, reg);
    // A zero remainder means the word is already a codeword. That is the sole source of a 0
    // result; positions stays untouched.
    if (bch_all_zero(reg, static_cast<int>(ctx.np))) return 0;
    // Two syndromes per correctable error, with room for t up to 32.
    int32_t S[2 * 32];
    bch_remainder_syndromes(reg, code, *ctx.bch->field, S);
    uint32_t sigma[BCH_SIGMA_SIZE];
    const int L = bch_berlekamp_massey(S, code.t, *ctx.bch, sigma);
    // L may exceed t here, which a standard decoder would refuse. The upper limit keeps the roots
    // within the callers' arrays of BCH_LOCATE_MAX positions.
    if (L < 1 || L > BCH_LOCATE_MAX) return -1;
    // Counts stored bits, not bytes: d = 100 with 50 parity bits gives T = 850, although the
    // parity occupies 7 bytes.
    const uint64_t T = 8 * d + code.parity_bits;
    const int found = bch_locator_roots(sigma, L, T, *ctx.bch, positions);
    // Fewer roots than L are accepted, as a partial location still helps the second pass. Finding
    // none becomes -1, so it cannot be mistaken for an intact word.
    return found > 0 ? found : -1;
}

// bch_codeword_candidates on a word that follows the layout, cap in 1..16; work is scratch.
int candidates_with(const uint8_t* cw, uint64_t d, const CodeContext& ctx, uint8_t* out, int cap,
                    std::vector<uint8_t>& work) {
    const uint64_t w = d + ctx.np;
    const int t = ctx.code->t;
    const uint64_t T = 8 * d + ctx.code->parity_bits;
    uint64_t p1[BCH_LOCATE_MAX], p2[BCH_LOCATE_MAX];
    const int count_a = locate_with(cw, d, ctx, p1);
    // An intact word and one whose errors cannot be located both end here without candidates.
    if (count_a <= 0) return 0;
    try {
        work.assign(cw, cw + w);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The second pass looks at the word with the first pass's bits inverted. A count_b of 0 means
    // those flips already produced a codeword, while -1 means nothing was located; nb turns the
    // latter into an empty list for the loops.
    for (int i = 0; i < count_a; ++i) bch_flip_bit(work.data(), p1[i]);
    const int count_b = locate_with(work.data(), d, ctx, p2);
    const int nb = count_b > 0 ? count_b : 0;

    int c = 0;
    // The symmetric candidate: the positions located by exactly one of the two passes.
    if (count_b >= 0 && count_b <= t) {
        // work still carries the first pass's flips, so it starts again from the received word.
        // With p1 = {3, 10} and p2 = {10, 25}, bits 3 and 25 are flipped, while bit 10, inverted
        // by both passes, keeps its received value.
        std::memcpy(work.data(), cw, w);
        for (int i = 0; i < count_a; ++i) {
            if (!contains(p2, nb, p1[i])) bch_flip_bit(work.data(), p1[i]);
        }
        for (int i = 0; i < nb; ++i) {
            if (!contains(p1, count_a, p2[i])) bch_flip_bit(work.data(), p2[i]);
        }
        // Locations may rest on partial roots, so the result has to prove itself a codeword. It
        // may differ from the received word in more than t bits, which is beyond what standard
        // decoding reaches.
        if (bch_is_codeword(work.data(), d, work.data() + d, *ctx.bch->codec)) {
            if (d > 0) std::memcpy(out, work.data(), d);
            c = 1;
        }
    }

    // Single-bit trials: the second-pass positions, else the neighbours of the first ones.
    const int qmax = 2 * t + 2;
    // Sized for qmax at t = 32, that is 66 positions.
    uint64_t q[2 * 32 + 2];
    int size = 0;
    if (count_b > 0) {
        for (int i = 0; i < count_b && size < qmax; ++i) q[size++] = p2[i];
    } else {
        for (int i = 0; i < count_a && size < qmax; ++i) {
            // Bit 0 has no lower neighbour and bit T - 1 no upper one. p1 = {0, 9} yields 1, 8 and
            // 10. The size is tested again before the second push, since the first may have filled
            // the list.
            if (p1[i] > 0) q[size++] = p1[i] - 1;
            if (p1[i] + 1 < T && size < qmax) q[size++] = p1[i] + 1;
        }
    }
    // Drops repeated positions, which would only repeat a decode. The last element replaces the
    // duplicate and l stays put, so the moved element is compared too: 3, 5, 5, 7 becomes 3, 5, 7.
    for (int i = 0; i + 1 < size; ++i) {
        int l = i + 1;
        while (l < size) {
            if (q[l] == q[i]) {
                q[l] = q[size - 1];
                --size;
            } else {
                ++l;
            }
        }
    }

    std::memcpy(work.data(), cw, w);
    for (int i = 0; i < size && c < cap; ++i) {
        // If the flipped bit is one of t + 1 errors, t remain and the decoder can correct them.
        // The bit is flipped back after the decode, so each trial differs from the received word
        // in one bit.
        bch_flip_bit(work.data(), q[i]);
        uint8_t* slot = out + static_cast<uint64_t>(c) * d;
        const int rc = bch_decode_codeword_with(work.data(), w, d, *ctx.bch, slot, nullptr);
        bch_flip_bit(work.data(), q[i]);
        // A failed or repeated result leaves c as it is, so the next trial reuses the same slot.
        if (rc == 0 && !candidate_list_contains(out, c, d, slot)) ++c;
    }
    return c;
}

} // namespace

// A full list or a known value returns the count unchanged, so callers can assign the result
// without a check. Earlier additions take precedence when cap is small.
int position_list_add(uint64_t* list, int count, int cap, uint64_t value) {
    if (count >= cap) return count;
    if (contains(list, count, value)) return count;
    list[count] = value;
    return count + 1;
}

int candidate_list_contains(const uint8_t* list, int count, uint64_t d, const uint8_t* item) {
    for (int i = 0; i < count; ++i) {
        // Items of zero length are all equal, so with d = 0 any non-empty list already contains
        // the item and a second one is never added.
        if (d == 0 || std::memcmp(list + static_cast<uint64_t>(i) * d, item, d) == 0) return 1;
    }
    return 0;
}

// positions needs room for BCH_LOCATE_MAX entries, the highest locator degree accepted.
int bch_locate_errors(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                      uint64_t* positions) {
    if (code == nullptr || !sizes_ok(cw_size, d, *code)) return -1;
    CodeContext ctx;
    if (context_open(code, ctx) != 0) return -1;
    return locate_with(cw, d, ctx, positions);
}

// Positions come out in order of preference: first pass, second pass, then neighbours of the first
// pass, with cap cutting off the tail. Bad arguments and failed location both give 0, not -1.
int bch_suspect_positions(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                          uint64_t* out, int cap) {
    if (out == nullptr || code == nullptr || cap <= 0 || !sizes_ok(cw_size, d, *code)) return 0;
    CodeContext ctx;
    if (context_open(code, ctx) != 0) return 0;
    uint64_t a[BCH_LOCATE_MAX + 1], b[BCH_LOCATE_MAX + 1];
    const int count_a = locate_with(cw, d, ctx, a);
    if (count_a <= 0) return 0;
    int count_b = -1;
    try {
        std::vector<uint8_t> w(cw, cw + cw_size);
        for (int i = 0; i < count_a; ++i) bch_flip_bit(w.data(), a[i]);
        count_b = locate_with(w.data(), d, ctx, b);
    } catch (const std::bad_alloc&) {
        // Running out of memory costs only the second pass: its loop below does not run, and the
        // first-pass positions are still reported.
        count_b = -1;
    }
    const uint64_t T = 8 * d + code->parity_bits;
    int count = 0;
    for (int i = 0; i < count_a; ++i) count = position_list_add(out, count, cap, a[i]);
    for (int i = 0; i < count_b; ++i) count = position_list_add(out, count, cap, b[i]);
    // With a = {0, 9} and b = {8}, the list becomes 0, 9, 8, 1, 10; the lower neighbour of 9 is
    // already there and is not added twice.
    for (int i = 0; i < count_a; ++i) {
        if (a[i] > 0) count = position_list_add(out, count, cap, a[i] - 1);
        if (a[i] + 1 < T) count = position_list_add(out, count, cap, a[i] + 1);
    }
    return count;
}

// out must hold d bytes for each of up to min(max, BCH_CANDIDATE_LIMIT) candidates.
int bch_codeword_candidates(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                            uint8_t* out, int max) {
    if (max <= 0) return 0;
    if (code == nullptr || !sizes_ok(cw_size, d, *code)) return -1;
    CodeContext ctx;
    if (context_open(code, ctx) != 0) return -1;
    std::vector<uint8_t> work;
    const int cap = max < BCH_CANDIDATE_LIMIT ? max : BCH_CANDIDATE_LIMIT;
    return candidates_with(cw, d, ctx, out, cap, work);
}

// base must have room for L bytes. A caller obtains candidate number i by copying out[i] over base
// at its offset, one candidate at a time.
int bch_blob_candidate_blocks(const uint8_t* stored, uint64_t size, uint64_t L, const BchPoly* code,
                              uint8_t* base, std::vector<BlobCandidateBlock>& out, int max) {
    out.clear();
    if (max <= 0) return 0;
    if (code == nullptr) return -1;
    const int cap = max < BCH_CANDIDATE_LIMIT ? max : BCH_CANDIDATE_LIMIT;
    CodeContext ctx;
    if (context_open(code, ctx) != 0) return -1;
    const uint64_t np = ctx.np, k = ctx.k;
    try {
        std::vector<uint8_t> work;
        if (L == 0) {
            if (size != np) return -1;
            // An empty blob is a single codeword of parity alone. Slots are zero bytes wide here,
            // so dummy merely provides an address, and at most one candidate, with no replacement
            // data, can result.
            uint8_t dummy[BCH_CANDIDATE_LIMIT];
            const int c = candidates_with(stored, 0, ctx, dummy, cap, work);
            for (int i = 0; i < c; ++i) out.push_back(BlobCandidateBlock{});
            return c;
        }
        const uint64_t expected = bch_encoded_size(L, *code);
        if (expected == 0 || size != expected) return -1;

        // Base image: standard decoding per block, the received data where that fails.
        const uint64_t blocks = L / k + (L % k != 0 ? 1 : 0);
        // One flag per block, the count being rounded up: L = 250 with k = 100 makes three blocks
        // of 100, 100 and 50 data bytes.
        std::vector<uint8_t> ok(blocks);
        bool any_failed = false;
        for (uint64_t i = 0; i < blocks; ++i) {
            const uint64_t doff = i * k;
            const uint64_t d = L - doff < k ? L - doff : k;
            // Each earlier block adds its parity to the stored offset. With k = 100 and np = 10,
            // block 2 begins at 220 in stored but at 200 in base.
            const uint8_t* cw = stored + doff + i * np;
            ok[i] = bch_decode_codeword_with(cw, d + np, d, *ctx.bch, base + doff, nullptr) == 0;
            if (!ok[i]) {
                std::memcpy(base + doff, cw, d);
                any_failed = true;
            }
        }

        // Each candidate replaces one block; two are equal blobs exactly when they replace the
        // same block with the same bytes, or both leave the base image as it is.
        struct Seen {
            uint64_t block;
            bool is_base;
        };
        // Runs parallel to out: seen[e] describes out[e], so both must be appended together.
        std::vector<Seen> seen;
        const uint64_t dmax = L < k ? L : k;
        std::vector<uint8_t> cands(static_cast<size_t>(BCH_CANDIDATE_LIMIT) * dmax);
        int c = 0;
        for (uint64_t i = 0; i < blocks && c < cap; ++i) {
            // When some blocks failed, only those are searched. When all decoded, each is tried,
            // because a successful decode may still have chosen the wrong codeword; intact blocks
            // yield nothing.
            if (any_failed && ok[i]) continue;
            const uint64_t doff = i * k;
            const uint64_t d = L - doff < k ? L - doff : k;
            const uint8_t* cw = stored + doff + i * np;
            // Asks for the full limit even if fewer places are left, since some results may be
            // dropped as duplicates. A result of -1 makes the loop below skip the block.
            const int nc = candidates_with(cw, d, ctx, cands.data(), BCH_CANDIDATE_LIMIT, work);
            for (int j = 0; j < nc && c < cap; ++j) {
                const uint8_t* cand = cands.data() + static_cast<uint64_t>(j) * d;
                const bool is_base = std::memcmp(cand, base + doff, d) == 0;
                bool dup = false;
                // If block 0 and block 1 each offer a replacement identical to the base, both
                // describe the same blob and the second is dropped.
                for (int e = 0; e < c && !dup; ++e) {
                    if (seen[e].block == i) {
                        dup = std::memcmp(out[e].data.data(), cand, d) == 0;
                    } else {
                        dup = seen[e].is_base && is_base;
                    }
                }
                if (dup) continue;
                out.push_back(BlobCandidateBlock{doff, std::vector<uint8_t>(cand, cand + d)});
                seen.push_back(Seen{i, is_base});
                ++c;
            }
        }
        return c;
    } catch (const std::bad_alloc&) {
        // Candidates collected so far are discarded, though base may already have been partly
        // written.
        out.clear();
        return -1;
    }
}

} // namespace varnu
