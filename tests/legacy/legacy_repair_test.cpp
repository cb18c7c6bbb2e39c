// End-to-end repair of legacy archives through the built binary: Reed-Solomon over BCH and
// over a plain blob with byte errors inside the RS capacity (recovered, symbols counted), an
// entry beyond the capacity (stage "rs", the run goes on) and a stored length that does not
// fit its layers (stage "len").
#include "legacy_fixture.h"

#include "bch/bch_catalogue.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "legacy/rs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace varnu {
namespace {

using test::LegacyFixtureEntry;

std::vector<uint8_t> text_content(size_t n, uint32_t seed) {
    static const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet\n", "varnu "};
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    while (out.size() < n) {
        const char* w = words[rng() % 6];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

// Puts `per_block` byte errors (distinct positions, non-zero) into the first `max_blocks` RS
// blocks of the entry's stored bytes inside the archive; returns the number of bytes changed.
int corrupt_blocks(std::vector<uint8_t>& archive, const LegacyFixtureEntry& e, int per_block,
                   std::mt19937& rng, size_t max_blocks = SIZE_MAX) {
    const int nsym = rs_nsym_for_level(e.rs_level);
    const size_t k = static_cast<size_t>(255 - nsym);
    const size_t inner =
        e.stored.size() - static_cast<size_t>(nsym) * ((e.stored.size() + 254) / 255);
    int changed = 0;
    size_t pos = 0;
    for (size_t done = 0, block = 0; done < inner && block < max_blocks; ++block) {
        const size_t d = std::min(k, inner - done);
        const size_t span = d + static_cast<size_t>(nsym);
        std::vector<size_t> where(span);
        for (size_t i = 0; i < span; ++i) where[i] = i;
        std::shuffle(where.begin(), where.end(), rng);
        for (int i = 0; i < per_block && static_cast<size_t>(i) < span; ++i) {
            archive[e.stored_offset + pos + where[static_cast<size_t>(i)]] ^=
                static_cast<uint8_t>(1 + rng() % 255);
            ++changed;
        }
        done += d;
        pos += span;
    }
    return changed;
}

std::string suffix(int symbols) {
    return symbols > 0 ? " (RS corrected " + std::to_string(symbols) + " symbols)" : "";
}

// '#' in a pattern stands for a number (one or more digits and dots); the rest is literal.
bool line_matches(const std::string& line, const std::string& pattern) {
    size_t l = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '#') {
            if (l >= line.size() || line[l] != pattern[p]) return false;
            ++l;
            continue;
        }
        const size_t start = l;
        while (l < line.size() &&
               (std::isdigit(static_cast<unsigned char>(line[l])) || line[l] == '.'))
            ++l;
        if (l == start) return false;
    }
    return l == line.size();
}

bool has_line(const std::string& out, const std::string& pattern) {
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (line_matches(out.substr(start, end - start), pattern)) return true;
        start = end + 1;
    }
    return false;
}

std::string recovered_pattern(const std::string& path, int symbols) {
    return path +
           ": RECOVERED at L0 in #s (L0 #s, L1 #s, L2 #s, L3 #s) cands 1 crc-rejects 0 "
           "sha-rejects 0 bch-corrected 0" +
           suffix(symbols);
}

// Runs varnu -r (with extra options) on the archive bytes in dir.
test::CliResult run_repair(const test::ScratchDir& dir, const std::vector<uint8_t>& archive,
                           const std::vector<std::string>& options = {}) {
    test::write_file(dir.at("old.keld"), archive);
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"old.keld", "out"});
    return test::run_varnu(args, dir.path());
}

TEST(LegacyRepair, RecoversThroughTheReedSolomonLayer) {
    const uint32_t seed = 20240611;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);

    std::vector<LegacyFixtureEntry> entries(5);
    entries[0].path = "d/";
    entries[0].directory = true;
    entries[0].mode = 0750;
    entries[1].path = "d/bch.txt"; // lzip member, BCH, RS nsym 16
    entries[1].content = text_content(6000, seed);
    entries[1].level = 6;
    entries[1].rs_level = 2;
    entries[2].path = "d/plain.bin"; // raw blob, no BCH, RS nsym 32
    entries[2].content = test::random_bytes(1500, seed + 1);
    entries[2].rs_level = 4;
    entries[3].path = "d/over.bin"; // raw blob, RS nsym 8, one block beyond the capacity
    entries[3].content = test::random_bytes(700, seed + 2);
    entries[3].rs_level = 1;
    entries[4].path = "d/after.bin"; // intact, BCH, RS nsym 24
    entries[4].content = test::random_bytes(400, seed + 3);
    entries[4].rs_level = 3;

    // BCH codes of t = 8 chosen for the blob lengths (the member's length is known only
    // after compressing, so encode once to learn it).
    for (int i : {1, 4}) {
        ASSERT_TRUE(test::legacy_fixture_encode(entries[static_cast<size_t>(i)]));
        const BchPoly* code = bch_choose_for_length(entries[static_cast<size_t>(i)].blob.size(), 8);
        ASSERT_NE(code, nullptr);
        entries[static_cast<size_t>(i)].bch_id = code->id;
    }
    std::vector<uint8_t> archive = test::legacy_fixture_build(entries);
    ASSERT_FALSE(archive.empty());
    ASSERT_EQ(entries[1].info.flags, 0x04);

    const int fixed_bch = corrupt_blocks(archive, entries[1], 8, rng);
    const int fixed_plain = corrupt_blocks(archive, entries[2], 16, rng);
    // The first block of over.bin gets 5 errors: checked below to be undecodable.
    corrupt_blocks(archive, entries[3], 5, rng, 1);
    {
        const std::vector<uint8_t> stored(
            archive.begin() + static_cast<long>(entries[3].stored_offset),
            archive.begin() +
                static_cast<long>(entries[3].stored_offset + entries[3].stored.size()));
        std::vector<uint8_t> out(700);
        ASSERT_EQ(rs_decode_blob(stored.data(), stored.size(), 700, 8, out.data(), nullptr), -1);
    }

    test::ScratchDir dir;
    const test::CliResult r = run_repair(dir, archive);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(r.out, recovered_pattern("d/bch.txt", fixed_bch))) << r.out;
    EXPECT_TRUE(has_line(r.out, recovered_pattern("d/plain.bin", fixed_plain))) << r.out;
    EXPECT_TRUE(has_line(r.out, recovered_pattern("d/after.bin", 0))) << r.out;
    EXPECT_TRUE(has_line(
        r.out, "d/over.bin: FAILED (stage rs) after #s, cands 0 crc-rejects 0 sha-rejects 0"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "deep repair: 3 recovered (L0 3, L1 0, L2 0, L3 0), 1 failed, "
                                "1 directories, #s total"))
        << r.out;
    for (int i : {1, 2, 4}) {
        const LegacyFixtureEntry& e = entries[static_cast<size_t>(i)];
        EXPECT_EQ(test::read_bytes(dir.at("out/" + e.path)), e.content) << e.path;
    }
    EXPECT_FALSE(test::file_exists(dir.at("out/d/over.bin")));
}

TEST(LegacyRepair, StoredLengthThatDoesNotFitItsLayers) {
    std::vector<LegacyFixtureEntry> entries(2);
    entries[0].path = "short.bin";
    entries[0].content = test::random_bytes(300, 5);
    entries[0].rs_level = 1;
    entries[1].path = "fine.bin";
    entries[1].content = test::random_bytes(50, 6);
    entries[1].rs_level = 1;
    for (LegacyFixtureEntry& e : entries) ASSERT_TRUE(test::legacy_fixture_encode(e));
    entries[0].stored.pop_back(); // one parity byte short
    entries[0].info.stored_size = entries[0].stored.size();
    const std::vector<uint8_t> archive = test::legacy_fixture_build(entries, LEGACY_VERSION, false);
    ASSERT_FALSE(archive.empty());

    test::ScratchDir dir;
    const test::CliResult r = run_repair(dir, archive);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(
        r.out, "short.bin: FAILED (stage len) after #s, cands 0 crc-rejects 0 sha-rejects 0"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, recovered_pattern("fine.bin", 0))) << r.out;
    EXPECT_EQ(test::read_bytes(dir.at("out/fine.bin")), entries[1].content);
}

// A legacy entry whose BCH stream already held errors when its Reed-Solomon layer was made:
// the RS layer decodes cleanly and hands on codewords that standard decoding rejects, so the
// escalation beyond L0 runs on legacy entries as on current ones. Code 11 (m 10, t 8, 117 data
// bytes), three codewords; t + 1 = 9 bit errors in each damaged codeword.
struct LegacyBeyondT {
    const char* name;
    std::vector<size_t> damaged_blocks;
    int needed_level;
    const char* stage_below; // the failure one level below
};

std::vector<uint8_t> legacy_beyond_t(const LegacyBeyondT& c, LegacyFixtureEntry& e) {
    e.path = "deep.bin";
    e.content = test::random_bytes(351, 77); // seed 77
    e.rs_level = 1;
    e.bch_id = 11;
    if (!test::legacy_fixture_encode(e)) return {};
    const BchPoly* code = bch_find_by_id(11);
    std::vector<uint8_t> inner(bch_encoded_size(e.blob.size(), *code));
    if (bch_encode_blob(e.blob.data(), e.blob.size(), *code, inner.data()) != inner.size())
        return {};
    const size_t cw = bch_codeword_size(117, *code);
    const uint64_t bits = 8 * 117 + code->parity_bits;
    for (size_t block : c.damaged_blocks) {
        uint8_t* word = inner.data() + block * cw;
        const std::vector<uint8_t> clean(word, word + cw);
        std::mt19937_64 rng(1000 + block); // seeds 1000 + block, then the next ones
        for (;;) {
            std::copy(clean.begin(), clean.end(), word);
            std::vector<uint64_t> flipped;
            while (flipped.size() < 9) {
                uint64_t p = rng() % bits;
                if (std::find(flipped.begin(), flipped.end(), p) != flipped.end()) continue;
                flipped.push_back(p);
                word[p / 8] ^= static_cast<uint8_t>(0x80 >> (p % 8));
            }
            std::vector<uint8_t> out(117);
            if (bch_decode_codeword(word, cw, 117, code, out.data(), nullptr) != 0) break;
        }
    }
    e.stored = test::rs_test_encode_blob(inner, rs_nsym_for_level(e.rs_level));
    std::vector<LegacyFixtureEntry> one = {e};
    return test::legacy_fixture_build(one, LEGACY_VERSION, false);
}

TEST(LegacyRepair, EntriesBeyondTEscalateToTheLevelTheyNeed) {
    const LegacyBeyondT cases[] = {
        {"one failed codeword", {1}, 1, "nocand"},
        {"two failed codewords", {0, 2}, 3, "crc"},
    };
    for (const LegacyBeyondT& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyFixtureEntry e;
        const std::vector<uint8_t> archive = legacy_beyond_t(c, e);
        ASSERT_FALSE(archive.empty());
        const std::string level = std::to_string(c.needed_level);

        test::ScratchDir dir;
        const test::CliResult r = run_repair(dir, archive);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has_line(r.out, "deep.bin: RECOVERED at L" + level +
                                        " in #s (L0 #s, L1 #s, L2 #s, L3 #s) cands # crc-rejects "
                                        "# sha-rejects 0 bch-corrected " +
                                        std::to_string(9 * c.damaged_blocks.size())))
            << r.out;
        EXPECT_EQ(test::read_bytes(dir.at("out/deep.bin")), e.content);

        // One level below what the entry needs: not recovered, no file.
        test::ScratchDir capped;
        const test::CliResult below =
            run_repair(capped, archive, {"--level", std::to_string(c.needed_level - 1)});
        EXPECT_EQ(below.status, 3) << below.out;
        EXPECT_TRUE(has_line(below.out, std::string("deep.bin: FAILED (stage ") + c.stage_below +
                                            ") after #s, cands # crc-rejects # sha-rejects 0"))
            << below.out;
        EXPECT_TRUE(has_line(below.out, "deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 1 "
                                        "failed, 0 directories, #s total"))
            << below.out;
        EXPECT_FALSE(test::file_exists(capped.at("out/deep.bin")));
    }
}

// Damage outside the stored bytes of a legacy archive: -r walks it as it walks a current one,
// mending headers, stepping over what cannot be read and reporting each on one line; each case
// names the files that come back (byte for byte), the lines added and the status.
struct LegacyDamageCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::set<std::string> back;
    std::string err; // standard error, exactly
    int status;
};

std::set<std::string> recovered_files(const std::string& out) {
    std::set<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(": RECOVERED at L");
        if (at != std::string::npos) paths.insert(line.substr(0, at));
    }
    return paths;
}

TEST(LegacyRepair, DamageOutsideTheStoredBytes) {
    std::vector<LegacyFixtureEntry> entries(5);
    entries[0].path = "d/";
    entries[0].directory = true;
    entries[1].path = "d/a.txt"; // lzip member, BCH, RS nsym 16
    entries[1].content = text_content(3000, 3);
    entries[1].level = 6;
    entries[1].rs_level = 2;
    entries[2].path = "d/b.bin"; // raw, RS nsym 32
    entries[2].content = test::random_bytes(1200, 4);
    entries[2].rs_level = 4;
    entries[3].path = "dd/c.txt"; // path length 8, one bit away from the end marker
    entries[3].content = text_content(2000, 5);
    entries[3].level = 6;
    entries[3].rs_level = 0;
    entries[4].path = "e.raw"; // raw, no layer at all
    entries[4].content = test::random_bytes(500, 6);
    entries[4].rs_level = 0;
    for (int i : {1, 3}) {
        ASSERT_TRUE(test::legacy_fixture_encode(entries[static_cast<size_t>(i)]));
        const BchPoly* code = bch_choose_for_length(entries[static_cast<size_t>(i)].blob.size(), 8);
        ASSERT_NE(code, nullptr);
        entries[static_cast<size_t>(i)].bch_id = code->id;
    }
    const std::vector<uint8_t> sound = test::legacy_fixture_build(entries);
    ASSERT_FALSE(sound.empty());
    std::vector<uint64_t> h; // entry header offsets, then the end marker's
    for (const LegacyFixtureEntry& e : entries) {
        h.push_back(e.stored_offset - LEGACY_ENTRY_HEADER_SIZE - e.path.size());
    }
    h.push_back(sound.size() - 2);
    const std::set<std::string> all = {"d/a.txt", "d/b.bin", "dd/c.txt", "e.raw"};
    auto at = [](uint64_t offset) { return std::to_string(offset); };
    auto flip = [](std::vector<uint8_t>& b, uint64_t byte, int bit) {
        b[byte] ^= static_cast<uint8_t>(1u << bit);
    };

    std::vector<LegacyDamageCase> cases;
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[2] + 20, 3); // stored size of d/b.bin
        cases.push_back({"one header bit", b, all,
                         "varnu: entry header at offset " + at(h[2]) + " mended (1 bit flipped)\n",
                         0});
    }
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[1] + 3, 1); // RS level 2 -> 0 and the CRC of d/a.txt
        flip(b, h[1] + 79, 6);
        cases.push_back({"two header bits", b, all,
                         "varnu: entry header at offset " + at(h[1]) + " mended (2 bits flipped)\n",
                         0});
    }
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[3], 3); // path length 8 -> 0, the end marker
        cases.push_back({"path length read as the end marker", b, all,
                         "varnu: entry header at offset " + at(h[3]) + " mended (1 bit flipped)\n",
                         0});
    }
    {
        std::vector<uint8_t> b = sound;
        b[1] = 'X';
        b[4] = 0;
        cases.push_back(
            {"damaged archive header", b, all,
             "varnu: old.keld has a damaged archive header; entries read from offset 16\n", 0});
    }
    {
        std::vector<uint8_t> b = sound;
        // From the last bytes of d/a.txt's Reed-Solomon layer (within its capacity) over the
        // header of d/b.bin and into its stored bytes.
        std::fill(b.begin() + static_cast<long>(h[2] - 3), b.begin() + static_cast<long>(h[2] + 90),
                  0);
        cases.push_back({"zeros across a header",
                         b,
                         {"d/a.txt", "dd/c.txt", "e.raw"},
                         "varnu: skipped " + at(h[3] - h[2]) + " unreadable bytes at offset " +
                             at(h[2]) + " (1 entry lost)\n",
                         3});
    }
    {
        std::vector<uint8_t> b = sound;
        const std::vector<uint8_t> tail = test::random_bytes(300, 7);
        b.insert(b.end(), tail.begin(), tail.end());
        cases.push_back({"trailing bytes", b, all,
                         "varnu: old.keld has trailing bytes after the end marker\n", 3});
    }
    {
        std::vector<uint8_t> b(sound.begin(), sound.begin() + static_cast<long>(h[3] + 40));
        cases.push_back({"cut inside a header",
                         b,
                         {"d/a.txt", "d/b.bin"},
                         "varnu: skipped 40 unreadable bytes at offset " + at(h[3]) + "\n",
                         3});
    }
    {
        // d/b.bin's stored bytes cut in its fourth Reed-Solomon block.
        std::vector<uint8_t> b(sound.begin(),
                               sound.begin() + static_cast<long>(entries[2].stored_offset + 800));
        cases.push_back(
            {"cut inside stored bytes", b, {"d/a.txt"}, "varnu: truncated data for d/b.bin\n", 3});
    }
    {
        std::vector<uint8_t> b(sound.begin(), sound.end() - 2);
        cases.push_back({"no end marker", b, all, "varnu: old.keld is truncated\n", 3});
    }

    for (const LegacyDamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const test::CliResult r = run_repair(dir, c.bytes);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.back, recovered_files(r.out)) << r.out;
        for (const LegacyFixtureEntry& e : entries) {
            if (e.directory) continue;
            const bool back = c.back.count(e.path) != 0;
            EXPECT_EQ(back, test::file_exists(dir.at("out/" + e.path))) << e.path;
            if (back) {
                EXPECT_EQ(e.content, test::read_bytes(dir.at("out/" + e.path))) << e.path;
            }
        }
    }
}

} // namespace
} // namespace varnu
