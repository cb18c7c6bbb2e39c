// -r --partial: an entry that still fails after every search is written as PATH.partial with what
// decoded of it (a stored entry's intact codewords, lost ones as zeros; a compressed entry's
// lzip members that decode whole, each at its place), and one line names the missing byte
// ranges. The partial file never replaces a file, not even the partial file of an earlier entry
// of the same path, and without the option nothing changes.
#include <gtest/gtest.h>
#include <lzlib.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bch/bch_encode.h"
#include "cli/robust_fixture.h"
#include "payload/checksum.h"
#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::ArchiveItem;
using test::code_for;
using test::codeword_span;
using test::EntryFixture;
using test::file_exists;
using test::file_item;
using test::make_entry;
using test::random_bytes;
using test::read_bytes;
using test::run_varnu;
using test::ScratchDir;

std::vector<uint8_t> text_bytes(size_t n, int salt) {
    std::string s;
    for (uint64_t i = 0; s.size() < n; ++i)
        s += "record " + std::to_string(i * static_cast<uint64_t>(salt) % 1009) + " " +
             std::to_string(i * i % 97) + "\n";
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Text with a random bit in every 8th byte (seeded by salt + 1), which compresses to some tens
// of KiB per MiB.
std::vector<uint8_t> noisy_text(size_t n, int salt) {
    std::vector<uint8_t> text = text_bytes(n, salt);
    const std::vector<uint8_t> noise =
        random_bytes(text.size() / 64 + 1, static_cast<uint64_t>(salt) + 1);
    for (size_t i = 0; i < text.size(); i += 8) text[i] ^= (noise[i / 64] >> (i / 8 % 8)) & 1;
    return text;
}

// Overwrites codeword `block` with garbage that standard decoding and the searches reject.
void destroy_codeword(EntryFixture& f, uint64_t block, uint64_t seed) {
    test::CodewordSpan s = codeword_span(f, block);
    std::vector<uint8_t> noise = random_bytes(s.size, seed);
    // The | 1 makes each mask odd, so every byte of the codeword changes in at least its lowest
    // bit. A noise byte of 0 would otherwise leave its stored byte intact.
    for (uint64_t i = 0; i < s.size; ++i) f.stored[s.offset + i] ^= noise[i] | 1;
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper, not
    // the calling test. It proves that the damage is beyond standard decoding before a case relies
    // on it.
    ASSERT_TRUE(test::codeword_fails(f, block));
}

// The lines of text that begin with prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with start position 0 can match at the start of the line and nowhere else, so a
        // prefix found later in the line does not count. getline has already dropped the newline,
        // so expected lines are written without one.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// text without the lines that begin with prefix.
std::string without_lines(const std::string& text, const std::string& prefix) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Each kept line gets its newline back, since getline removed it. The result can then be
        // compared with the untouched output of another run.
        if (line.rfind(prefix, 0) != 0) out += line + "\n";
    }
    return out;
}

// Takes the bytes by value, so the caller's content stays intact and calls can be nested to blank
// several ranges. The range is half-open and must lie within the bytes.
std::vector<uint8_t> zeroed(std::vector<uint8_t> bytes, uint64_t begin, uint64_t end) {
    std::fill(bytes.begin() + static_cast<long>(begin), bytes.begin() + static_cast<long>(end), 0);
    return bytes;
}

// Turns a half-open range into the inclusive form of the report: range(0, 500) gives "0-499". The
// range must not be empty, and an end of 0 would wrap around.
std::string range(uint64_t begin, uint64_t end) {
    return std::to_string(begin) + "-" + std::to_string(end - 1);
}

// An lzip member of a blob: its byte range there.
struct MemberSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The members of a blob, walked from its end by the member size each trailer ends with (the
// last 8 bytes of a member, little-endian).
std::vector<MemberSpan> member_spans(const std::vector<uint8_t>& blob) {
    std::vector<MemberSpan> spans;
    for (uint64_t end = blob.size(); end > 0;) {
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | blob[end - 8 + i];
        if (size < 26 || size > end) return {};
        spans.insert(spans.begin(), {end - size, end});
        end -= size;
    }
    return spans;
}

// The blob of an entry: the data bytes that lead each codeword of its stored bytes.
std::vector<uint8_t> blob_of(const EntryFixture& f) {
    std::vector<uint8_t> blob;
    for (uint64_t block = 0; blob.size() < f.blob_len; ++block) {
        const test::CodewordSpan s = codeword_span(f, block);
        blob.insert(blob.end(), f.stored.begin() + static_cast<long>(s.offset),
                    f.stored.begin() + static_cast<long>(s.offset + s.data_len));
    }
    return blob;
}

// The codeword that holds byte `at` of the blob.
uint64_t codeword_holding(const EntryFixture& f, uint64_t at) {
    return at / bch_data_bytes(*f.code);
}

// What lzlib gives back when fed bytes [begin, end) of blob and then told the input ends there:
// for the bytes of a member before damage, its content's prefix.
std::vector<uint8_t> lzlib_gives(const std::vector<uint8_t>& blob, uint64_t begin, uint64_t end) {
    std::vector<uint8_t> out;
    LZ_Decoder* decoder = LZ_decompress_open();
    std::vector<uint8_t> chunk(65536);
    bool ended = false;
    while (true) {
        if (begin < end) {
            const int room = LZ_decompress_write_size(decoder);
            const int n = static_cast<int>(std::min<uint64_t>(room, end - begin));
            if (n > 0 && LZ_decompress_write(decoder, blob.data() + begin, n) != n) break;
            begin += static_cast<uint64_t>(n);
        } else if (!ended) {
            LZ_decompress_finish(decoder);
            ended = true;
        }
        const int got = LZ_decompress_read(decoder, chunk.data(), static_cast<int>(chunk.size()));
        if (got < 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        if (ended && (got == 0 || LZ_decompress_finished(decoder) == 1)) break;
    }
    LZ_decompress_close(decoder);
    return out;
}

struct PartialCase {
    const char* name;
    std::vector<ArchiveItem> items;
    uint64_t cut = 0;               // archive bytes taken off its end
    std::vector<std::string> lines; // the "  partial: " lines, exactly
    std::string path;               // the partial file expected ("" for none)
    std::vector<uint8_t> bytes;     // its content
    std::string existing{};         // put at out/<existing> before the run
};

TEST(RepairPartial, WritesWhatDecodedOfFailedEntries) {
    const BchPoly* code = code_for(12, 8); // about 500 data bytes per codeword
    ASSERT_NE(nullptr, code);
    const std::vector<uint8_t> raw = random_bytes(2600, 31); // six codewords, stored raw
    const std::vector<uint8_t> text = text_bytes(60000, 7);  // compresses to several codewords
    const std::vector<uint8_t> small = text_bytes(3000, 5);  // compresses into one codeword
    const EntryFixture raw_entry = make_entry(raw, 0, code);
    const EntryFixture text_entry = make_entry(text, 6, code);
    const EntryFixture small_entry = make_entry(small, 6, code_for(13, 8));
    ASSERT_EQ(0, raw_entry.level);
    ASSERT_EQ(6, text_entry.level);
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t text_blocks = (text_entry.blob_len + k - 1) / k;
    ASSERT_GE(text_blocks, 4u);
    ASSERT_LE(small_entry.blob_len, bch_data_bytes(*small_entry.code));

    std::vector<PartialCase> cases;
    {
        EntryFixture e = raw_entry;
        destroy_codeword(e, 2, 1);
        cases.push_back({"stored entry, a lost codeword in the middle",
                         {file_item("ok.txt", make_entry(small, 6, code)), file_item("raw.bin", e)},
                         0,
                         {"  partial: raw.bin.partial written, missing bytes " +
                          range(2 * k, 3 * k) + " of 2600"},
                         "raw.bin.partial",
                         zeroed(raw, 2 * k, 3 * k)});
    }
    {
        EntryFixture e = raw_entry;
        destroy_codeword(e, 1, 2);
        destroy_codeword(e, 2, 3);
        destroy_codeword(e, 5, 4);
        cases.push_back({"stored entry, lost codewords joined into ranges",
                         {file_item("raw.bin", e)},
                         0,
                         {"  partial: raw.bin.partial written, missing bytes " + range(k, 3 * k) +
                          ", " + range(5 * k, 2600) + " of 2600"},
                         "raw.bin.partial",
                         zeroed(zeroed(raw, k, 3 * k), 5 * k, 2600)});
    }
    {
        // The archive ends inside the fifth codeword: the four before it are all there.
        const uint64_t cut = 2 + (raw_entry.stored.size() - codeword_span(raw_entry, 4).offset) - 9;
        cases.push_back({"stored entry cut short",
                         {file_item("raw.bin", raw_entry)},
                         cut,
                         {"  partial: raw.bin.partial written, missing bytes " +
                          range(4 * k, 2600) + " of 2600"},
                         "raw.bin.partial",
                         zeroed(raw, 4 * k, 2600)});
    }
    for (const auto& [name, lost] :
         {std::pair{"compressed entry lost at the end", text_blocks - 1},
          std::pair{"compressed entry lost in the middle", uint64_t{1}}}) {
        // One member: its content up to the lost codeword, as lzlib gives it back for the
        // blob's bytes before that codeword.
        EntryFixture e = text_entry;
        destroy_codeword(e, lost, 5 + lost);
        const std::vector<uint8_t> prefix = lzlib_gives(blob_of(text_entry), 0, lost * k);
        ASSERT_GT(prefix.size(), 0u);
        ASSERT_LT(prefix.size(), text.size());
        ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), text.begin()));
        cases.push_back({name,
                         {file_item("text.txt", e)},
                         0,
                         {"  partial: text.txt.partial written, missing bytes " +
                          range(prefix.size(), text.size()) + " of 60000"},
                         "text.txt.partial",
                         prefix});
    }
    {
        EntryFixture e = small_entry;
        destroy_codeword(e, 0, 7);
        cases.push_back({"compressed entry lost entirely",
                         {file_item("small.txt", e)},
                         0,
                         {"  partial: nothing decoded, no small.txt.partial written"},
                         "",
                         {}});
    }
    {
        EntryFixture e = make_entry(raw, 0, nullptr);
        e.stored[100] ^= 4;
        cases.push_back({"entry without a code",
                         {file_item("plain.bin", e)},
                         0,
                         {"  partial: nothing decoded, no plain.bin.partial written"},
                         "",
                         {}});
    }
    {
        // The header claims 2 GiB more than the stored bytes hold: the file holds the blob only.
        ArchiveItem lying = file_item("raw.bin", raw_entry);
        destroy_codeword(lying.entry, 2, 12);
        lying.original_size_delta = uint64_t{2} << 30;
        const uint64_t claimed = 2600 + (uint64_t{2} << 30);
        cases.push_back(
            {"stored entry whose header claims more than it holds",
             {lying},
             0,
             {"  partial: raw.bin.partial written, missing bytes " + range(2 * k, 3 * k) + ", " +
              range(2600, claimed) + " of " + std::to_string(claimed)},
             "raw.bin.partial",
             zeroed(raw, 2 * k, 3 * k)});
    }
    { cases.push_back({"entry that succeeds", {file_item("raw.bin", raw_entry)}, 0, {}, "", {}}); }
    {
        EntryFixture e = raw_entry;
        destroy_codeword(e, 0, 8);
        cases.push_back({"an existing file of that name stays",
                         {file_item("raw.bin", e)},
                         0,
                         {"  partial: raw.bin.partial exists, not replaced"},
                         "raw.bin.partial",
                         {'k', 'e', 'e', 'p'},
                         "raw.bin.partial"});
    }
    {
        // Two entries of one path: the partial file the first left stays, as any file this
        // run wrote does.
        EntryFixture first = raw_entry;
        destroy_codeword(first, 0, 9);
        EntryFixture second = raw_entry;
        destroy_codeword(second, 3, 10);
        cases.push_back(
            {"a partial file of this run stays",
             {file_item("raw.bin", first), file_item("raw.bin", second)},
             0,
             {"  partial: raw.bin.partial written, missing bytes " + range(0, k) + " of 2600",
              "  partial: raw.bin.partial exists, not replaced"},
             "raw.bin.partial",
             zeroed(raw, 0, k)});
    }

    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        test::write_test_archive(dir.at("arc"), c.items);
        if (c.cut > 0) {
            std::vector<uint8_t> bytes = read_bytes(dir.at("arc"));
            bytes.resize(bytes.size() - c.cut);
            test::write_file(dir.at("arc"), bytes);
        }
        if (!c.existing.empty()) test::write_file(dir.at("with/" + c.existing), "keep");
        const test::CliResult plain =
            run_varnu({"-r", "arc", "without", "--level", "0"}, dir.path());
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(threads);
            std::filesystem::remove_all(dir.at("with"));
            if (!c.existing.empty()) test::write_file(dir.at("with/" + c.existing), "keep");
            const test::CliResult r =
                run_varnu({"-r", "arc", "with", "--partial", "--level", "0", "--threads", threads},
                          dir.path());
            // Beside the partial lines, everything is as without the option.
            EXPECT_EQ(plain.status, r.status);
            EXPECT_EQ(plain.err, r.err);
            EXPECT_EQ(test::mask_numbers(plain.out),
                      test::mask_numbers(without_lines(r.out, "  partial: ")));
            const std::vector<std::string> partial_lines = lines_with(r.out, "  partial: ");
            if (c.path.empty()) {
                EXPECT_EQ(c.lines, partial_lines);
                continue;
            }
            const std::string file = dir.at("with/" + c.path);
            ASSERT_TRUE(file_exists(file));
            const std::vector<uint8_t> got = read_bytes(file);
            EXPECT_EQ(c.lines, partial_lines);
            EXPECT_EQ(c.bytes, got);
        }
        EXPECT_FALSE(file_exists(dir.at("without/" + (c.path.empty() ? "x" : c.path))));
    }
}

// The content as one lzip member, as lzlib makes it at level 1 (1 MiB dictionary, match length 16)
// when no member size is set.
std::vector<uint8_t> one_lzip_member(const std::vector<uint8_t>& content) {
    LZ_Encoder* encoder = LZ_compress_open(1 << 20, 16, INT64_MAX);
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(65536);
    size_t fed = 0;
    while (LZ_compress_finished(encoder) != 1) {
        if (fed < content.size()) {
            const int n = static_cast<int>(std::min<size_t>(
                static_cast<size_t>(LZ_compress_write_size(encoder)), content.size() - fed));
            EXPECT_EQ(n, LZ_compress_write(encoder, content.data() + fed, n));
            fed += static_cast<size_t>(n);
            if (fed == content.size()) LZ_compress_finish(encoder);
        }
        const int got = LZ_compress_read(encoder, chunk.data(), static_cast<int>(chunk.size()));
        if (got < 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    LZ_compress_close(encoder);
    return out;
}

// An entry of one member keeps its content up to the first lost codeword: exactly what lzlib
// gives back for the bytes of its blob before that codeword, growing with them. An older archive
// wrote any file as one member, however large: such an entry keeps more than the slice a member
// holds today, whether the member's trailer is intact or lost with the last codeword.
TEST(RepairPartial, CompressedPrefixEndsAtTheFirstLostCodeword) {
    const BchPoly* code = code_for(12, 8);
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t slice = 2 * (uint64_t{1} << 20); // at level 1
    struct OneMember {
        const char* name;
        EntryFixture entry;
        std::vector<double> lost; // each codeword lost, as a share of the codewords (1: the last)
        uint64_t more_than;       // the prefix is longer than this
    };
    std::vector<OneMember> cases;
    cases.push_back(
        {"one member of today", make_entry(text_bytes(60000, 7), 6, code), {0, 0.5, 1}, 0});
    {
        const std::vector<uint8_t> text = noisy_text(2 * slice + slice / 2, 17);
        EntryFixture old = make_entry(text, 1, code);
        const std::vector<uint8_t> blob = one_lzip_member(text);
        old.blob_len = blob.size();
        old.stored.assign(bch_encoded_size(blob.size(), *code), 0);
        ASSERT_EQ(old.stored.size(),
                  bch_encode_blob(blob.data(), blob.size(), *code, old.stored.data()));
        old.crc16 = crc16(blob.data(), blob.size());
        cases.push_back({"an older archive's one member of several slices", old, {0.75, 1}, slice});
    }
    for (const OneMember& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& text = c.entry.content;
        const std::vector<uint8_t> blob = blob_of(c.entry);
        ASSERT_EQ(1u, member_spans(blob).size());
        const uint64_t blocks = (blob.size() + k - 1) / k;
        uint64_t last = 0;
        for (const double share : c.lost) {
            const uint64_t lost =
                std::max<uint64_t>(1, static_cast<uint64_t>(share * (blocks - 1)));
            SCOPED_TRACE(lost);
            const std::vector<uint8_t> prefix = lzlib_gives(blob, 0, lost * k);
            ASSERT_GT(prefix.size(), std::max(last, c.more_than));
            ASSERT_LT(prefix.size(), text.size());
            ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), text.begin()));
            last = prefix.size();
            EntryFixture e = c.entry;
            destroy_codeword(e, lost, 20 + lost);
            ScratchDir dir;
            test::write_test_archive(dir.at("arc"), {file_item("t", e)});
            const test::CliResult r =
                run_varnu({"-r", "arc", "out", "--partial", "--level", "0"}, dir.path());
            EXPECT_EQ(3, r.status);
            EXPECT_EQ(std::vector<std::string>{"  partial: t.partial written, missing bytes " +
                                               range(prefix.size(), text.size()) + " of " +
                                               std::to_string(text.size())},
                      lines_with(r.out, "  partial: "));
            EXPECT_TRUE(prefix == read_bytes(dir.at("out/t.partial")));
        }
    }
}

// Compressed content longer than one slice is a series of members, one per slice of twice the
// level's dictionary (1 MiB at level 1). A lost codeword costs only the members whose bytes it
// holds, and of each of those whose header is intact and whose place is known, only what follows
// the content lzlib gives back for its bytes before the lost codeword: every other byte is the
// original's, on 1 and 8 threads alike. A member whose trailer was hit is found lost, and the
// members after damage are found again by their headers (or by the trailers after them) and
// placed by their index.
TEST(RepairPartial, LostCodewordsCostOnlyTheirMembers) {
    const BchPoly* code = code_for(12, 8); // about 500 data bytes per codeword
    const uint64_t slice = 2 * (uint64_t{1} << 20);
    // Seven members of some tens of KiB each.
    const std::vector<uint8_t> text = noisy_text(6 * slice + slice / 2 + 4321, 13);
    const EntryFixture clean = make_entry(text, 1, code);
    ASSERT_EQ(1, clean.level);
    const std::vector<uint8_t> blob = blob_of(clean);
    const std::vector<MemberSpan> spans = member_spans(blob);
    ASSERT_EQ(7u, spans.size());
    const uint64_t k = bch_data_bytes(*code);
    for (const MemberSpan& m : spans) ASSERT_GT(m.end - m.begin, 4 * k); // codewords inside

    // The codewords lost, each named by a blob byte it holds, and the members whose place the
    // trailers and the slice count leave open.
    struct MemberCase {
        const char* name;
        std::vector<uint64_t> lost_at;
        std::vector<int> unplaced{};
    };
    const auto inside = [&](int member) { return (spans[member].begin + spans[member].end) / 2; };
    const auto trailer = [&](int member) { return spans[member].end - 1; };
    const std::vector<MemberCase> cases = {
        {"the first member", {inside(0)}},
        {"a damaged middle member keeps its prefix", {inside(2)}},
        {"two members in a row, the second found by its trailer", {inside(2), inside(3)}},
        {"the last member", {inside(6)}},
        {"two members apart", {inside(1), inside(4)}},
        {"a member whose trailer was hit", {trailer(1)}},
        {"two trailers hit", {trailer(0), trailer(3)}},
        {"the header of a member after a lost one", {inside(2), spans[3].begin}},
        // Two stretches without trailers, the second of two members: the counts add up.
        {"a stretch of one member and one of two", {trailer(0), inside(2), spans[3].begin}},
        // A codeword at a boundary holds the trailer before it and the header after it. Two
        // boundaries in a row lost: a stretch of three members with no trailer left to count
        // them; one more boundary lost: a stretch of two. Two members more than the stretches
        // show, in either, so the sound member between them has no known place; the one after
        // both has, counted from the end; the first member of the second stretch has none either.
        {"a member between two stretches of unknown length",
         {spans[1].begin, spans[2].begin, spans[5].begin},
         {3, 4}},
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.name);
        EntryFixture e = clean;
        std::vector<uint64_t> blocks;
        for (uint64_t at : c.lost_at) blocks.push_back(codeword_holding(e, at));
        // Member m holds content [m * slice, (m + 1) * slice). It is damaged when a lost
        // codeword holds any of its bytes; then, with its header intact, its place known and
        // its start known (at the blob's start, right after an intact member, or where the
        // intact trailers of it and of the damaged members after it lead back), it keeps what
        // lzlib gives back for its bytes before the first lost one, the rest missing.
        const auto hit = [&](uint64_t begin, uint64_t end) {
            for (uint64_t b : blocks) {
                if (b * k < end && (b + 1) * k > begin) return true;
            }
            return false;
        };
        const int count = static_cast<int>(spans.size());
        const auto damaged = [&](int m) { return hit(spans[m].begin, spans[m].end); };
        const auto start_known = [&](int m) {
            if (m == 0 || !damaged(m - 1)) return true;
            for (int j = m; j < count && damaged(j); ++j) {
                if (hit(spans[j].end - 20, spans[j].end)) return false;
            }
            return true;
        };
        std::vector<MemberSpan> missing; // content ranges, in order
        for (int m = 0; m < count; ++m) {
            const uint64_t slot = m * slice;
            const uint64_t slot_end = std::min<uint64_t>(slot + slice, text.size());
            if (std::count(c.unplaced.begin(), c.unplaced.end(), m)) {
                missing.push_back({slot, slot_end});
                continue;
            }
            if (!damaged(m)) continue;
            uint64_t first_lost = spans[m].end;
            for (uint64_t b : blocks) {
                if (b * k < spans[m].end && (b + 1) * k > spans[m].begin)
                    first_lost = std::min(first_lost, std::max(b * k, spans[m].begin));
            }
            uint64_t kept = 0;
            if (first_lost >= spans[m].begin + 6 && start_known(m)) {
                const std::vector<uint8_t> prefix = lzlib_gives(blob, spans[m].begin, first_lost);
                ASSERT_LE(prefix.size(), slot_end - slot);
                ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), text.begin() + slot));
                kept = prefix.size();
            }
            if (slot + kept < slot_end) missing.push_back({slot + kept, slot_end});
        }
        ASSERT_FALSE(missing.empty());
        for (size_t i = 0; i < blocks.size(); ++i) destroy_codeword(e, blocks[i], 40 + i);

        // Touching ranges are one; nothing is written after the last byte kept.
        std::vector<uint8_t> expected = text;
        std::string ranges;
        for (size_t i = 0; i < missing.size(); ++i) {
            const uint64_t begin = missing[i].begin;
            while (i + 1 < missing.size() && missing[i + 1].begin == missing[i].end) ++i;
            expected = zeroed(expected, begin, missing[i].end);
            ranges += (ranges.empty() ? "" : ", ") + range(begin, missing[i].end);
        }
        if (missing.back().end == text.size()) expected.resize(missing.back().begin);
        ScratchDir dir;
        test::write_test_archive(dir.at("arc"), {file_item("big.txt", e)});
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(threads);
            std::filesystem::remove_all(dir.at("out"));
            const test::CliResult r =
                run_varnu({"-r", "arc", "out", "--partial", "--level", "0", "--threads", threads},
                          dir.path());
            EXPECT_EQ(3, r.status);
            EXPECT_EQ(
                std::vector<std::string>{"  partial: big.txt.partial written, missing bytes " +
                                         ranges + " of " + std::to_string(text.size())},
                lines_with(r.out, "  partial: "));
            EXPECT_TRUE(expected == read_bytes(dir.at("out/big.txt.partial")));
        }
    }
}

// Lost codewords are holes in the partial file, not zeros written; and where memory is short
// (an address-space limit far below what the header claims), only the lying entry fails and
// every other file of the run is still recovered.
TEST(RepairPartial, LostRangesAreHolesAndALyingSizeFailsOnlyItsEntry) {
    const BchPoly* code = code_for(19, 8); // about 64 KiB of data per codeword
    const std::vector<uint8_t> raw = random_bytes(200000, 41);
    EntryFixture e = make_entry(raw, 0, code);
    const uint64_t k = bch_data_bytes(*code);
    destroy_codeword(e, 1, 13);
    ArchiveItem lying = file_item("raw.bin", e);
    lying.original_size_delta = uint64_t{4} << 30;
    const std::vector<uint8_t> text = text_bytes(5000, 3);
    ScratchDir dir;
    test::write_test_archive(dir.at("arc"),
                             {lying, file_item("after.txt", make_entry(text, 6, code_for(14, 8)))});
    const uint64_t limit = test::robust_sanitized() ? 0 : uint64_t{1} << 30;
    const test::LimitedResult r =
        test::run_varnu_limited({"-r", "arc", "out", "--partial", "--level", "0", "--threads", "2"},
                                dir.path(), 120, limit);
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::string claimed = std::to_string(200000 + (uint64_t{4} << 30));
    EXPECT_EQ(std::vector<std::string>{"  partial: raw.bin.partial written, missing bytes " +
                                       range(k, 2 * k) + ", 200000-" +
                                       std::to_string(200000 + (uint64_t{4} << 30) - 1) + " of " +
                                       claimed},
              lines_with(r.out, "  partial: "));
    EXPECT_EQ(text, read_bytes(dir.at("out/after.txt")));
    EXPECT_EQ(zeroed(raw, k, 2 * k), read_bytes(dir.at("out/raw.bin.partial")));
    // The lost codeword's data is a hole: the first hole starts inside it, data follows it.
    const int fd = open(dir.at("out/raw.bin.partial").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    const off_t data = lseek(fd, hole, SEEK_DATA);
    close(fd);
    EXPECT_GE(hole, static_cast<off_t>(k));
    EXPECT_LT(hole, static_cast<off_t>(2 * k));
    EXPECT_GT(data, hole);
    EXPECT_LE(data, static_cast<off_t>(2 * k));
}

// A link at the partial file's name is neither followed nor replaced.
TEST(RepairPartial, LinkAtThePartialNameStays) {
    const BchPoly* code = code_for(12, 8);
    EntryFixture e = make_entry(random_bytes(1200, 3), 0, code);
    // The 1200 bytes span three codewords of about 500, so intact ones remain and the link alone
    // prevents a partial file.
    destroy_codeword(e, 1, 11);
    ScratchDir dir;
    test::write_test_archive(dir.at("arc"), {file_item("f", e)});
    test::write_file(dir.at("target"), "target");
    std::filesystem::create_directories(dir.at("out"));
    // A relative link target is resolved from the link's own directory, so "../target" seen from
    // out/ is the file written above.
    std::filesystem::create_symlink("../target", dir.at("out/f.partial"));
    const test::CliResult r = run_varnu({"-r", "arc", "out", "--partial"}, dir.path());
    EXPECT_EQ(3, r.status);
    EXPECT_EQ(std::vector<std::string>{"  partial: f.partial exists, not replaced"},
              lines_with(r.out, "  partial: "));
    // Both checks are needed. Replacing the link would leave the target unchanged, and writing
    // through it would leave the link in place.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.at("out/f.partial")));
    EXPECT_EQ("target", test::read_file(dir.at("target")));
}

// The archive's own file of a partial file's name, later in the run, comes back: it replaces the
// partial file this run wrote, and is no duplicate of anything.
TEST(RepairPartial, ArchivesOwnFileOfThePartialNameComesBack) {
    const BchPoly* code = code_for(12, 8);
    EntryFixture lost = make_entry(random_bytes(1200, 3), 0, code);
    destroy_codeword(lost, 1, 11);
    const std::string own = "the archive's own f.partial";
    const EntryFixture kept = make_entry(std::vector<uint8_t>(own.begin(), own.end()), 0, code);
    ScratchDir dir;
    test::write_test_archive(dir.at("arc"), {file_item("f", lost), file_item("f.partial", kept)});
    const uint64_t k = bch_data_bytes(*code);
    const test::CodewordSpan hit = codeword_span(lost, 1);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        std::filesystem::remove_all(dir.at("out"));
        const test::CliResult r =
            run_varnu({"-r", "--threads", threads, "arc", "out", "--partial"}, dir.path());
        EXPECT_EQ(3, r.status);
        EXPECT_EQ(std::vector<std::string>{"  partial: f.partial written, missing bytes " +
                                           range(k, k + hit.data_len) + " of 1200"},
                  lines_with(r.out, "  partial: "));
        EXPECT_EQ(1u, lines_with(r.out, "f.partial: RECOVERED at L0 ").size()) << r.out;
        EXPECT_EQ(std::string::npos, r.err.find("duplicate stored path")) << r.err;
        EXPECT_EQ(own, test::read_file(dir.at("out/f.partial")));
    }
}

} // namespace
} // namespace varnu
