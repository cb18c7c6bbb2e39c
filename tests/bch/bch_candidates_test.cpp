// Candidate search beyond standard decoding: located positions, suspect positions, codeword
// candidates (the true data among them when a trial hits a real error), and blob candidates in
// both forms (block replacements and whole images), which must agree entry for entry.
#include "bch_decode_fixture.h"

#include "bch/bch_candidates.h"

#include <cstring>

namespace varnu {
namespace {

// Whole blob candidates (L bytes each, back to back in out, room for min(max, 16)) made from the
// block form: the base image with each candidate's block written in.
int blob_candidates_twin(const uint8_t* stored, uint64_t size, uint64_t L, const BchPoly* code,
                         uint8_t* out, int max) {
    if (max <= 0) return 0;
    // The size is checked before the base image of L bytes is taken.
    if (code == nullptr) return -1;
    const uint64_t expected = L > 0 ? bch_encoded_size(L, *code) : 0;
    if (L > 0 && (expected == 0 || size != expected)) return -1;
    std::vector<BlobCandidateBlock> blocks;
    std::vector<uint8_t> base;
    try {
        base.resize(L > 0 ? L : 1);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int c = bch_blob_candidate_blocks(stored, size, L, code, base.data(), blocks, max);
    for (int i = 0; i < c; ++i) {
        uint8_t* image = out + static_cast<uint64_t>(i) * L;
        if (L == 0) continue;
        std::memcpy(image, base.data(), L);
        const BlobCandidateBlock& b = blocks[static_cast<size_t>(i)];
        if (!b.data.empty()) std::memcpy(image + b.offset, b.data.data(), b.data.size());
    }
    return c;
}

using namespace bchtest;

constexpr uint64_t SEED = 55117;

bool holds(const Bytes& list, int count, const Bytes& item) {
    return candidate_list_contains(list.data(), count, item.size(), item.data()) == 1;
}

TEST(BchCandidates, PositionAndCandidateLists) {
    uint64_t list[3];
    int n = 0;
    n = position_list_add(list, n, 3, 7);
    n = position_list_add(list, n, 3, 7);
    n = position_list_add(list, n, 3, 2);
    n = position_list_add(list, n, 3, 9);
    n = position_list_add(list, n, 3, 11);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::vector<uint64_t>(list, list + 3), (std::vector<uint64_t>{7, 2, 9}));

    const Bytes cands = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(candidate_list_contains(cands.data(), 3, 2, Bytes{5, 6}.data()), 1);
    EXPECT_EQ(candidate_list_contains(cands.data(), 2, 2, Bytes{5, 6}.data()), 0);
    EXPECT_EQ(candidate_list_contains(cands.data(), 3, 2, Bytes{2, 3}.data()), 0);
    EXPECT_EQ(candidate_list_contains(cands.data(), 0, 2, Bytes{1, 2}.data()), 0);
}

// Exactly t errors: located exactly, and the encoded data is the first candidate.
TEST(BchCandidates, TErrorsAreLocatedAndGiveTheDataFirst) {
    std::mt19937_64 rng(SEED);
    for (int id : {1, 2, 7, 11, 16, 22, 30, 52, 80}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 70);
        const Bytes data = random_block(rng, d);
        Bytes cw = encode_word(data, code);
        const auto errors = distinct_positions(rng, code.t, 0, code_bits(d, code));
        flip_all(cw, errors);
        uint64_t pos[BCH_LOCATE_MAX];
        ASSERT_EQ(bch_locate_errors(cw.data(), cw.size(), d, &code, pos), code.t);
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + code.t), errors) << code_name(code);
        Bytes out(BCH_CANDIDATE_LIMIT * d + 1);
        const int c = bch_codeword_candidates(cw.data(), cw.size(), d, &code, out.data(), 16);
        ASSERT_GE(c, 1) << code_name(code);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << code_name(code);
        uint64_t sus[32];
        const int ns = bch_suspect_positions(cw.data(), cw.size(), d, &code, sus, 32);
        ASSERT_GE(ns, 1);
        EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), d, &code, sus, 1), 1);
        EXPECT_EQ(sus[0], errors[0]);
    }
}

TEST(BchCandidates, CleanWordsAndBadSizesGiveNothing) {
    std::mt19937_64 rng(SEED + 1);
    const BchPoly& code = code_of(11);
    const uint64_t d = 50;
    Bytes cw = encode_word(random_block(rng, d), code);
    uint64_t pos[BCH_LOCATE_MAX];
    Bytes out(BCH_CANDIDATE_LIMIT * d);
    EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), d, &code, pos), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), d, &code, pos, 32), 0);
    EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size(), d, &code, out.data(), 16), 0);

    EXPECT_EQ(bch_locate_errors(cw.data(), cw.size() - 1, d, &code, pos), -1);
    EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), d, nullptr, pos), -1);
    EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size() + 1, d, &code, out.data(), 16), -1);
    EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size() + 1, d, &code, out.data(), 0), 0);
    bch_flip_bit(cw.data(), 3);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), d, &code, nullptr, 32), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), d, &code, pos, 0), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size() - 1, d, &code, pos, 32), 0);
}

// Error location as documented, from the tests' own oracles: syndromes evaluated straight from
// the code bits, textbook Berlekamp-Massey (L may exceed t), the Chien search twin. The roots
// in increasing order; 0 for a codeword, -1 when nothing is located.
int locate_twin(const Bytes& cw, uint64_t d, const BchPoly& code, std::vector<uint64_t>& out) {
    out.clear();
    const std::vector<int32_t> S = direct_syndromes(cw, d, code);
    if (std::all_of(S.begin(), S.end(), [](int32_t v) { return v == 0; })) return 0;
    const GfField& f = *gf_field_get(code.m);
    uint32_t sigma[BCH_SIGMA_SIZE] = {};
    const int L = textbook_berlekamp_massey(S.data(), code.t, f, sigma);
    if (L < 1 || L > 32) return -1;
    out = chien_search_twin(sigma, L, code_bits(d, code), f);
    return out.empty() ? -1 : static_cast<int>(out.size());
}

// The single-bit trial positions of a word by the documented rule: the second-pass positions
// when that pass located anything, else the neighbours of the first-pass positions (at most
// 2t + 2).
std::vector<uint64_t> trial_positions(const Bytes& cw, uint64_t d, const BchPoly& code) {
    const uint64_t T = code_bits(d, code);
    std::vector<uint64_t> p1, p2, q;
    const int ca = locate_twin(cw, d, code, p1);
    if (ca <= 0) return q;
    Bytes w = cw;
    flip_all(w, p1);
    const int cb = locate_twin(w, d, code, p2);
    const size_t qmax = 2 * code.t + 2;
    for (int i = 0; i < cb && q.size() < qmax; ++i) q.push_back(p2[static_cast<size_t>(i)]);
    for (size_t i = 0; cb <= 0 && i < p1.size() && q.size() < qmax; ++i) {
        if (p1[i] > 0) q.push_back(p1[i] - 1);
        if (p1[i] + 1 < T && q.size() < qmax) q.push_back(p1[i] + 1);
    }
    return q;
}

// t + 1 errors: whenever a trial position is one of the errors, that trial leaves t errors and
// its standard decoding, the true data, is a candidate. Suspect positions stay inside the word
// and never repeat; never more than 16 candidates.
TEST(BchCandidates, TrueDataFoundWhenATrialHitsAnError) {
    std::mt19937_64 rng(SEED + 2);
    int cases = 0;
    for (int id : {2, 6, 10, 11, 19}) {
        const BchPoly& code = code_of(id);
        const uint64_t d = std::min<uint64_t>(bch_data_bytes(code), 40);
        const uint64_t T = code_bits(d, code);
        for (int trial = 0; trial < 300; ++trial) {
            const Bytes data = random_block(rng, d);
            Bytes cw = encode_word(data, code);
            const auto errors = distinct_positions(rng, code.t + 1, 0, T);
            flip_all(cw, errors);
            Bytes out(BCH_CANDIDATE_LIMIT * d);
            const int c = bch_codeword_candidates(cw.data(), cw.size(), d, &code, out.data(), 40);
            ASSERT_GE(c, 0);
            ASSERT_LE(c, BCH_CANDIDATE_LIMIT);
            uint64_t sus[40];
            const int ns = bch_suspect_positions(cw.data(), cw.size(), d, &code, sus, 40);
            for (int i = 0; i < ns; ++i) {
                EXPECT_LT(sus[i], T);
                for (int j = 0; j < i; ++j) EXPECT_NE(sus[i], sus[j]);
            }
            bool hit = false;
            for (uint64_t q : trial_positions(cw, d, code))
                hit = hit || std::find(errors.begin(), errors.end(), q) != errors.end();
            // With t = 8 the 16 places may fill before the trial that hits.
            if (!hit || c == BCH_CANDIDATE_LIMIT) continue;
            ++cases;
            EXPECT_TRUE(holds(out, c, data)) << code_name(code) << " trial " << trial;
        }
    }
    EXPECT_GE(cases, 5);
}

class BchBlobCandidates : public ::testing::Test {
  protected:
    const BchPoly& code = code_of(10); // m 10, t 4: k = 122, np = 5
    const uint64_t k = bch_data_bytes(code);
    const uint64_t np = bch_parity_bytes(code);
    std::mt19937_64 rng{SEED + 3};

    uint64_t block_len(uint64_t L, uint64_t i) const { return std::min(k, L - i * k); }
    uint8_t* block(Bytes& stored, uint64_t i) const { return stored.data() + i * (k + np); }

    // Flips the given code bits of codeword i.
    void damage(Bytes& stored, uint64_t i, const std::vector<uint64_t>& positions) const {
        for (uint64_t p : positions) bch_flip_bit(block(stored, i), p);
    }
    bool decodes(Bytes& stored, uint64_t L, uint64_t i) const {
        const uint64_t d = block_len(L, i);
        Bytes out(d);
        return bch_decode_codeword(block(stored, i), d + np, d, &code, out.data(), nullptr) == 0;
    }

    // Both forms agree: same count, and each image equals base with its block replaced.
    int both_forms(const Bytes& stored, uint64_t L, int max, Bytes& images) const {
        Bytes base(L + 1);
        std::vector<BlobCandidateBlock> blocks;
        const int cb = bch_blob_candidate_blocks(stored.data(), stored.size(), L, &code,
                                                 base.data(), blocks, max);
        images.assign(std::max<uint64_t>(L, 1) * BCH_CANDIDATE_LIMIT, 0xee);
        const int ci =
            blob_candidates_twin(stored.data(), stored.size(), L, &code, images.data(), max);
        EXPECT_EQ(cb, ci);
        EXPECT_EQ(static_cast<int>(blocks.size()), std::max(cb, 0));
        for (int c = 0; c < cb; ++c) {
            Bytes want(base.begin(), base.begin() + L);
            const BlobCandidateBlock& b = blocks[c];
            EXPECT_EQ(b.offset % k, 0u);
            EXPECT_LE(b.offset + b.data.size(), L);
            std::copy(b.data.begin(), b.data.end(), want.begin() + b.offset);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), images.begin() + c * L)) << c;
        }
        return ci;
    }
};

TEST_F(BchBlobCandidates, FormsAgreeAndOnlyFailedBlocksAreSearched) {
    const uint64_t L = 4 * k + 31; // five codewords
    int searched = 0;
    for (int trial = 0; trial < 30; ++trial) {
        const Bytes blob = random_block(rng, L);
        Bytes stored = encode_blob(blob, code);
        damage(stored, 1, distinct_positions(rng, code.t + 1, 0, code_bits(k, code)));
        damage(stored, 2, distinct_positions(rng, 2, 0, code_bits(k, code)));
        if (trial % 2)
            damage(stored, 4, distinct_positions(rng, code.t + 2, 0, code_bits(31, code)));
        Bytes images;
        for (int max : {1, 5, 40}) {
            const int c = both_forms(stored, L, max, images);
            ASSERT_GE(c, 0);
            EXPECT_LE(c, std::min(max, BCH_CANDIDATE_LIMIT));
        }
        Bytes base(L);
        std::vector<BlobCandidateBlock> blocks;
        const int c = bch_blob_candidate_blocks(stored.data(), stored.size(), L, &code, base.data(),
                                                blocks, 16);
        for (int i = 0; i < c; ++i) {
            const uint64_t b = blocks[i].offset / k;
            EXPECT_FALSE(decodes(stored, L, b)) << "block " << b << " decoded yet was searched";
            ++searched;
        }
        // Blocks that decode are in the base image as decoded.
        EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + k, base.begin()));
        EXPECT_TRUE(std::equal(blob.begin() + 2 * k, blob.begin() + 4 * k, base.begin() + 2 * k));
    }
    EXPECT_GT(searched, 0);
}

// A block whose damage lies in its parity alone keeps its (intact) received data in the base
// image, so a candidate repairing another block is the whole original blob.
TEST_F(BchBlobCandidates, ParityOnlyDamageCostsNothing) {
    const uint64_t L = 3 * k;
    int found = 0;
    for (int trial = 0; trial < 2000 && found < 3; ++trial) {
        const Bytes blob = random_block(rng, L);
        Bytes stored = encode_blob(blob, code);
        const uint64_t data_bits = 8 * k;
        damage(stored, 0, distinct_positions(rng, code.t + 1, data_bits, code_bits(k, code)));
        damage(stored, 2, distinct_positions(rng, code.t + 1, 0, code_bits(k, code)));
        if (decodes(stored, L, 0) || decodes(stored, L, 2)) continue;
        // Only when block 2 alone has the true data among its candidates.
        Bytes cands(BCH_CANDIDATE_LIMIT * k);
        const int nc =
            bch_codeword_candidates(block(stored, 2), k + np, k, &code, cands.data(), 16);
        if (!holds(cands, nc, Bytes(blob.begin() + 2 * k, blob.end()))) continue;
        ++found;
        Bytes images;
        const int c = both_forms(stored, L, 16, images);
        EXPECT_TRUE(holds(images, c, blob)) << "trial " << trial;
    }
    EXPECT_GT(found, 0);
}

TEST_F(BchBlobCandidates, SizesAndEmptyBlob) {
    const uint64_t L = 2 * k + 3;
    const Bytes blob = random_block(rng, L);
    Bytes stored = encode_blob(blob, code);
    damage(stored, 1, distinct_positions(rng, code.t + 1, 0, code_bits(k, code)));
    Bytes images(BCH_CANDIDATE_LIMIT * L);
    Bytes base(L);
    std::vector<BlobCandidateBlock> blocks;
    auto blocks_of = [&](uint64_t size, uint64_t len, const BchPoly* c, int max) {
        return bch_blob_candidate_blocks(stored.data(), size, len, c, base.data(), blocks, max);
    };
    EXPECT_EQ(blocks_of(stored.size() - 1, L, &code, 16), -1);
    stored.push_back(0);
    EXPECT_EQ(blocks_of(stored.size(), L, &code, 16), -1);
    EXPECT_EQ(blocks_of(stored.size(), L, &code, 0), 0);
    EXPECT_EQ(blocks_of(stored.size(), L, nullptr, 16), -1);
    EXPECT_TRUE(blocks.empty());
    // A blob length the stored bytes cannot hold is refused before the base image is touched.
    for (uint64_t huge : {uint64_t{1} << 40, UINT64_MAX}) {
        for (uint64_t size : {uint64_t{0}, uint64_t{stored.size()}}) {
            EXPECT_EQ(blocks_of(size, huge, &code, 16), -1);
        }
    }
    stored.pop_back();

    // A clean blob: every block is searched and none has anything to offer.
    Bytes clean = encode_blob(blob, code);
    EXPECT_EQ(both_forms(clean, L, 16, images), 0);

    // The empty blob: np bytes; one flip gives the empty candidate, a wrong size fails.
    Bytes empty(np, 0);
    EXPECT_EQ(both_forms(empty, 0, 16, images), 0);
    bch_flip_bit(empty.data(), 2);
    bch_flip_bit(empty.data(), 30);
    EXPECT_EQ(both_forms(empty, 0, 16, images), 1);
    EXPECT_EQ(bch_blob_candidate_blocks(empty.data(), np + 1, 0, &code, base.data(), blocks, 16),
              -1);
}

} // namespace
} // namespace varnu
