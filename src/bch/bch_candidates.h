// Candidate search beyond standard decoding: error positions located even past t, suspect bit
// positions for the Chase searches, up to 16 distinct valid codewords near one received word
// (both located error sets applied together, then single-bit changes followed by standard
// decoding), and whole-blob candidates that differ from the standard decoding in one block.
// Results: searches return the number of positions or candidates found (>= 0), or -1 for a size
// mismatch, a null code or memory running out, as each says; list helpers a count or 1/0. Nothing
// prints.
#pragma once

#include <cstdint>
#include <vector>

namespace varnu {

struct BchPoly;

// Most candidates any operation here returns.
constexpr int BCH_CANDIDATE_LIMIT = 16;
// Room bch_locate_errors needs in its positions array.
constexpr int BCH_LOCATE_MAX = 32;

// Appends value to list[0..count-1] unless count >= cap or value is already there; returns the
// new count.
int position_list_add(uint64_t* list, int count, int cap, uint64_t value);
// 1 when one of the count entries of d bytes (back to back in list) equals item, else 0.
int candidate_list_contains(const uint8_t* list, int count, uint64_t d, const uint8_t* item);

// Roots of the error locator of cw (degree up to 32, may exceed t) in increasing position order,
// unverified, into positions (room for BCH_LOCATE_MAX). Returns their number (> 0), 0 when cw is
// a valid codeword, -1 on a size mismatch, a null code, memory exhaustion, a locator degree
// outside 1..32 or no root.
int bch_locate_errors(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                      uint64_t* positions);

// Distinct suspect positions (< T) for a Chase search: located errors, the errors located
// again after inverting those, then the neighbours of the first ones. Returns how many were
// written to out (at most cap); 0 when out or code is null, cap <= 0, the size does not match,
// cw is clean or nothing is located.
int bch_suspect_positions(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                          uint64_t* out, int cap);

// Up to min(max, 16) distinct data parts (d bytes each, back to back in out) of valid codewords
// near cw. Returns their number; 0 when max <= 0, cw is clean or nothing is located; -1 when
// cw_size != d + np, code is null or memory runs out before any candidate.
int bch_codeword_candidates(const uint8_t* cw, uint64_t cw_size, uint64_t d, const BchPoly* code,
                            uint8_t* out, int max);

// One blob candidate: the base image with `data` written at byte offset `offset`.
struct BlobCandidateBlock {
    uint64_t offset = 0;
    std::vector<uint8_t> data;
};

// Blob candidates as block replacements over one base image. base (room for L bytes) receives
// the standard decoding of every block, the received data bytes for a block that fails. out is
// cleared and receives up to min(max, 16) distinct candidates, each differing from the standard
// decoding in one block (only failed blocks are searched when any failed). Returns the count, 0
// when max <= 0, -1 when size != bch_encoded_size(L), code is null or memory runs out.
int bch_blob_candidate_blocks(const uint8_t* stored, uint64_t size, uint64_t L, const BchPoly* code,
                              uint8_t* base, std::vector<BlobCandidateBlock>& out, int max);

} // namespace varnu
