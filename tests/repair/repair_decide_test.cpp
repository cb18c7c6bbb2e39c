// What -r decides before it searches: a failed codeword of a compressed entry that holds a run
// of one repeated byte long enough that no codeword within t + 2 bits of it can hold the body of
// an lzip member is not searched (the FAILED line at once and a line saying which bytes), while
// the damage the searches can undo (t + 1 bits, t + 2 bits, several codewords) is searched and
// found as before. One archive holds a row of each; -r gives the same lines and files on 1, 2
// and 8 threads. The bit error rate standard decoding saw over a whole archive decides too: in
// an archive full of bit errors a long failed codeword holds far more than t + 2 of them and is
// not searched, while in a lightly damaged one the same kinds of damage are searched and found.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_layout.h"
#include "repair/repair_driver.h"
#include "repair/repair_fixture.h"
#include "repair/repair_recover.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::ArchiveItem;
using test::code_for;
using test::codeword_span;
using test::damage_beyond_t;
using test::file_item;
using test::make_entry;
using test::random_bytes;
using test::read_bytes;
using test::run_varnu;
using test::ScratchDir;
using test::write_test_archive;

constexpr int T = 8;

// Text that lzip compresses to about a third: numbered lines of a few words.
std::vector<uint8_t> text(size_t n, uint64_t seed) {
    static const char* const WORDS[] = {"sector ", "parity ",   "archive ", "entry ",
                                        "the ",    "codeword ", "lost ",    "data "};
    std::string s;
    uint64_t x = seed;
    for (int line = 0; s.size() < n; ++line) {
        s += std::to_string(line) + ": ";
        for (int w = 0; w < 6; ++w) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            s += WORDS[(x >> 33) % 8];
        }
        s += "\n";
    }
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Sets stored bytes [from, from + len) of codeword `block` to `byte`; the bytes on either side
// must differ from it, so the run read back is exactly this one.
void erase_run(test::EntryFixture& f, uint64_t block, uint64_t from, uint64_t len, uint8_t byte) {
    const test::CodewordSpan s = codeword_span(f, block);
    const uint64_t at = s.offset + from;
    ASSERT_LE(from + len, s.size);
    ASSERT_GT(at, 0u);
    ASSERT_NE(byte, f.stored[at - 1]);
    ASSERT_NE(byte, f.stored[at + len]);
    std::fill(f.stored.begin() + at, f.stored.begin() + at + len, byte);
}

// Sets stored bytes [at - before, at + after) to zero, at the end of codeword `block` (at: its
// last byte's successor): a run across the boundary of two codewords. The bytes on either side
// must differ from zero.
void erase_across(test::EntryFixture& f, uint64_t block, uint64_t before, uint64_t after) {
    const test::CodewordSpan s = codeword_span(f, block);
    const uint64_t at = s.offset + s.size;
    ASSERT_NE(0, f.stored[at - before - 1]);
    ASSERT_NE(0, f.stored[at + after]);
    std::fill(f.stored.begin() + at - before, f.stored.begin() + at + after, 0);
}

struct Row {
    std::string path;
    test::EntryFixture entry;
    std::vector<std::string> lines; // exact, printed seconds masked; empty: see `found`
    const char* found = nullptr;    // the start of its RECOVERED line
};

uint64_t codewords(const test::EntryFixture& f) {
    const uint64_t k = bch_data_bytes(*f.code);
    return (f.blob_len + k - 1) / k;
}

std::string not_searched(uint64_t first, uint64_t last, const char* byte) {
    return "  not searched: codeword bytes " + std::to_string(first) + "-" + std::to_string(last) +
           " are all " + byte + " (erased), beyond what the searches reach";
}

std::string failed_at_once(const std::string& path) {
    return path + ": FAILED (stage nocand) after {T}, cands 0 crc-rejects 0 sha-rejects 0";
}

std::vector<Row> rows() {
    const BchPoly* code = code_for(13, T); // 1010 data bytes per codeword
    const uint64_t shortest = erased_run_min(T);
    std::vector<Row> out;
    {
        Row r{"erased/zeros.txt", make_entry(text(30000, 1), 6, code), {}, nullptr};
        erase_run(r.entry, 0, 200, 512, 0x00);
        r.lines = {failed_at_once(r.path),
                   not_searched(200, 711, "0x00"),
                   "  L0: {T} trials 0 split 0 codewords 0",
                   "  L1: {T} trials 0 split 0 codewords 0",
                   "  L2: {T} trials 0 split 0 codewords 0",
                   "  L3: {T} trials 0 split 0 codewords 0",
                   "  blocks 1/" + std::to_string(codewords(r.entry)) + " failed"};
        out.push_back(std::move(r));
    }
    {
        // Several failed codewords, one of them erased: no trial can mend them all.
        Row r{"erased/second.txt", make_entry(text(30000, 2), 6, code), {}, nullptr};
        EXPECT_GT(r.entry.blob_len, 2 * bch_data_bytes(*code));
        damage_beyond_t(r.entry, 0, T + 1, 10);
        const uint64_t second = codeword_span(r.entry, 1).offset;
        erase_run(r.entry, 1, 40, shortest, 0xFF);
        r.lines = {
            failed_at_once(r.path), not_searched(second + 40, second + 40 + shortest - 1, "0xff"),
            "  L0: {T} trials 0 split 0 codewords 0", "  L1: {T} trials 0 split 0 codewords 0"};
        out.push_back(std::move(r));
    }
    {
        // One byte short of an erased run: searched (nothing is found).
        Row r{"searched/short.txt", make_entry(text(30000, 3), 6, code), {}, nullptr};
        erase_run(r.entry, 0, 300, shortest - 1, 0x00);
        out.push_back(std::move(r));
    }
    {
        // A run across two codewords, erased as a whole: the first codeword holds its first
        // erased_edge_min bytes, the second the rest.
        Row r{"erased/across.txt", make_entry(text(30000, 8), 6, code), {}, nullptr};
        const uint64_t edge = erased_edge_min(T);
        erase_across(r.entry, 0, edge, shortest - edge);
        const test::CodewordSpan s = codeword_span(r.entry, 0);
        r.lines = {failed_at_once(r.path),
                   not_searched(s.offset + s.size - edge, s.offset + s.size - 1, "0x00"),
                   "  L0: {T} trials 0 split 0 codewords 0",
                   "  L1: {T} trials 0 split 0 codewords 0"};
        out.push_back(std::move(r));
    }
    {
        // One byte short of an erased run across two codewords: searched.
        Row r{"searched/across.txt", make_entry(text(30000, 9), 6, code), {}, nullptr};
        erase_across(r.entry, 0, shortest / 2, shortest - 1 - shortest / 2);
        out.push_back(std::move(r));
    }
    {
        // A stored entry's content may hold any run: a failed codeword with one is searched.
        std::vector<uint8_t> content = random_bytes(1500, 4);
        std::fill(content.begin() + 100, content.begin() + 700, 0);
        Row r{"stored/zeros.bin", make_entry(content, 0, code), {}, nullptr};
        damage_beyond_t(r.entry, 0, T + 1, 20, {50});
        r.found = "stored/zeros.bin: RECOVERED at L1 ";
        out.push_back(std::move(r));
    }
    {
        Row r{"found/l1.txt", make_entry(text(30000, 5), 6, code), {}, nullptr};
        damage_beyond_t(r.entry, 0, T + 1, 30);
        r.found = "found/l1.txt: RECOVERED at L1 ";
        out.push_back(std::move(r));
    }
    {
        Row r{"found/l2.txt", make_entry(text(30000, 6), 6, code), {}, nullptr};
        damage_beyond_t(r.entry, 0, T + 2, 40, {3});
        r.found = "found/l2.txt: RECOVERED at L2 ";
        out.push_back(std::move(r));
    }
    {
        Row r{"found/two.txt", make_entry(text(30000, 7), 6, code), {}, nullptr};
        EXPECT_GT(r.entry.blob_len, 2 * bch_data_bytes(*code));
        damage_beyond_t(r.entry, 0, T + 1, 50);
        damage_beyond_t(r.entry, 2, T + 1, 60);
        r.found = "found/two.txt: RECOVERED at L3 ";
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

// -r -v of dir/arc.varnu into dir/out<threads> on that many threads (status 3), its output with
// printed seconds masked; both streams must be those of the first run (first, "" before it).
test::CliResult repair_masked(const ScratchDir& dir, const char* threads, std::string& first) {
    test::CliResult run = run_varnu(
        {"-r", "-v", "--threads", threads, "arc.varnu", std::string("out") + threads}, dir.path());
    EXPECT_EQ(3, run.status) << run.err;
    run.out = test::mask_numbers(run.out);
    run.err = test::mask_numbers(run.err);
    if (first.empty()) first = run.out + run.err;
    EXPECT_EQ(first, run.out + run.err);
    return run;
}

TEST(RepairDecide, ErasedRunsAreNotSearchedAndTheRestIsFoundOnAnyThreadCount) {
    ScratchDir dir;
    const std::vector<Row> table = rows();
    std::vector<ArchiveItem> items;
    for (const Row& r : table) {
        ASSERT_EQ(r.path.ends_with(".txt") ? 6 : 0, r.entry.level) << r.path;
        ASSERT_GT(r.entry.blob_len, bch_data_bytes(*r.entry.code)) << r.path;
        items.push_back(file_item(r.path, r.entry));
    }
    write_test_archive(dir.at("arc.varnu"), items);

    std::string first;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::string out = std::string("out") + threads;
        const test::CliResult run = repair_masked(dir, threads, first);
        EXPECT_EQ("", run.err);
        const std::string& masked = run.out;
        const std::vector<std::string> lines = lines_of(masked);
        for (const Row& r : table) {
            SCOPED_TRACE(r.path);
            size_t at = 0;
            while (at < lines.size() && lines[at].rfind(r.path + ":", 0) != 0) ++at;
            ASSERT_LT(at, lines.size()) << masked;
            if (!r.lines.empty()) {
                for (size_t i = 0; i < r.lines.size(); ++i) {
                    ASSERT_LT(at + i, lines.size());
                    EXPECT_EQ(r.lines[i], lines[at + i]);
                }
                EXPECT_FALSE(test::file_exists(dir.at(out + "/" + r.path)));
            } else if (r.found != nullptr) {
                EXPECT_EQ(0u, lines[at].rfind(r.found, 0)) << lines[at];
                EXPECT_EQ(r.entry.content, read_bytes(dir.at(out + "/" + r.path)));
            } else {
                EXPECT_EQ(0u, lines[at].rfind(r.path + ": FAILED (stage ", 0)) << lines[at];
                // Searched: no line saying otherwise, and L1 made its trials.
                ASSERT_LT(at + 2, lines.size());
                EXPECT_EQ(0u, lines[at + 1].rfind("  L0: ", 0)) << lines[at + 1];
                EXPECT_EQ(0u, lines[at + 2].rfind("  L1: ", 0)) << lines[at + 2];
                EXPECT_EQ(std::string::npos, lines[at + 2].find(" trials 0 ")) << lines[at + 2];
            }
        }
        EXPECT_EQ("deep repair: 4 recovered (L0 0, L1 2, L2 1, L3 1), 5 failed, 0 directories, "
                  "{T} total",
                  lines.back());
    }
}

// A run of zeros through the end of an entry's stored bytes and on over the next entry's header
// was erased as a whole: with erased_edge_min bytes of it in the entry's last codeword, that
// codeword is not searched; with one byte fewer it is. The entry after the lost one is found.
TEST(RepairDecide, ARunErasedBeyondTheStoredBytesIsNotSearched) {
    const BchPoly* code = code_for(13, T);
    test::EntryFixture erased = make_entry(text(30000, 11), 6, code);
    test::EntryFixture found = make_entry(text(30000, 13), 6, code);
    damage_beyond_t(found, 0, T + 1, 70);
    const std::vector<ArchiveItem> items = {
        file_item("a/erased.txt", erased),
        file_item("b/lost.txt", make_entry(text(3000, 12), 6, code)),
        file_item("c/found.txt", found)};
    const uint64_t stored_end = ARCHIVE_HEADER_SIZE + ENTRY_HEADER_SIZE +
                                std::string("a/erased.txt").size() + erased.stored.size();
    for (const uint64_t inside : {erased_edge_min(T), erased_edge_min(T) - 1}) {
        SCOPED_TRACE(inside);
        ScratchDir dir;
        write_test_archive(dir.at("arc.varnu"), items);
        std::vector<uint8_t> bytes = read_bytes(dir.at("arc.varnu"));
        ASSERT_NE(0, bytes[stored_end - inside - 1]);
        std::fill(bytes.begin() + static_cast<long>(stored_end - inside),
                  bytes.begin() + static_cast<long>(stored_end + erased_run_min(T)), 0);
        test::write_file(dir.at("arc.varnu"), bytes);
        std::string first;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const std::string out = std::string("out") + threads;
            const test::CliResult run = repair_masked(dir, threads, first);
            const std::vector<std::string> lines = lines_of(run.out);
            ASSERT_GE(lines.size(), 3u) << run.out;
            EXPECT_EQ(failed_at_once("a/erased.txt") == lines[0], inside == erased_edge_min(T))
                << lines[0];
            if (inside == erased_edge_min(T)) {
                const uint64_t n = erased.stored.size();
                EXPECT_EQ(not_searched(n - inside, n - 1, "0x00"), lines[1]);
            } else {
                EXPECT_EQ(0u, lines[2].rfind("  L1: ", 0)) << lines[2];
                EXPECT_EQ(std::string::npos, lines[2].find(" trials 0 ")) << lines[2];
            }
            EXPECT_NE(std::string::npos, run.out.find("c/found.txt: RECOVERED at L1 ")) << run.out;
            EXPECT_EQ(found.content, read_bytes(dir.at(out + "/c/found.txt")));
            EXPECT_FALSE(test::file_exists(dir.at(out + "/a/erased.txt")));
        }
    }
}

// One entry of an archive of the rate table: its damage (bit errors per codeword, placed by
// seed) and what -r says of it.
struct RateRow {
    std::string path;
    test::EntryFixture entry;
    std::vector<std::pair<uint64_t, int>> errors; // (codeword, bit errors beyond t)
    std::vector<uint64_t> first;                  // positions among the first codeword's errors
    const char* found = nullptr;                  // start of its RECOVERED line, or null
    int64_t beyond = -1;                          // the codeword the line names as not searched
    bool no_chase2 = false;                       // searched by L1 only
};

// An archive of `noise` small stored entries with `flips` bit errors each (standard decoding
// corrects them, so they set the archive's bit error rate) around the rows, with the rate as
// the decoder sees it: corrected bits over the bits of the codewords that decoded.
struct RateArchive {
    std::string name;
    int noise = 0;
    int flips = 0;
    std::vector<RateRow> rows;
};

RateArchive light_archive() {
    RateArchive a{"light", 80, 1, {}};
    const BchPoly* m13 = code_for(13, T);
    a.rows.push_back({"light/l1.bin",
                      make_entry(random_bytes(1000, 11), 0, m13),
                      {{0, T + 1}},
                      {},
                      "light/l1.bin: RECOVERED at L1 "});
    a.rows.push_back({"light/l2.bin",
                      make_entry(random_bytes(4000, 12), 0, code_for(15, T)),
                      {{0, T + 2}},
                      {3},
                      "light/l2.bin: RECOVERED at L2 "});
    a.rows.push_back({"light/two.txt",
                      make_entry(text(30000, 13), 6, m13),
                      {{0, T + 1}, {2, T + 1}},
                      {},
                      "light/two.txt: RECOVERED at L3 "});
    a.rows.push_back({"light/long.bin",
                      make_entry(random_bytes(16000, 14), 0, code_for(17, T)),
                      {{0, T + 1}},
                      {},
                      "light/long.bin: RECOVERED at L1 "});
    return a;
}

RateArchive heavy_archive() {
    RateArchive a{"heavy", 100, 6, {}};
    a.rows.push_back({"heavy/l1.bin",
                      make_entry(random_bytes(1000, 21), 0, code_for(13, T)),
                      {{0, T + 1}},
                      {},
                      "heavy/l1.bin: RECOVERED at L1 "});
    // t + 2 errors, one of them an anchor of Chase-2: in the light archive that is found at L2.
    a.rows.push_back({"heavy/no-l2.bin",
                      make_entry(random_bytes(4000, 12), 0, code_for(15, T)),
                      {{0, T + 2}},
                      {3},
                      nullptr,
                      -1,
                      true});
    a.rows.push_back({"heavy/long.bin",
                      make_entry(random_bytes(16000, 22), 0, code_for(17, T)),
                      {{0, 60}},
                      {},
                      nullptr,
                      0});
    // The second of two codewords: the first decodes.
    a.rows.push_back({"heavy/second.bin",
                      make_entry(random_bytes(16350, 23), 0, code_for(16, T)),
                      {{1, 40}},
                      {},
                      nullptr,
                      1});
    return a;
}

// Standard output of -r -v on dir/arc.varnu into dir/streamed, run in a child with every entry
// first decoded as a stream (what checks out is written straight into its file and never read
// whole), on two threads; "" when the child could not be run.
std::string repair_streamed(const ScratchDir& dir) {
    std::fflush(nullptr);
    const std::string out_path = dir.at("streamed.txt");
    const pid_t child = fork();
    if (child < 0) return "";
    if (child == 0) {
        std::FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        if (out == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) _exit(98);
        const std::string arc = dir.at("arc.varnu"), into = dir.at("streamed");
        const int status = repair_archive(arc.c_str(), RepairSettings{.out_dir = into.c_str(),
                                                                      .verbose = 1,
                                                                      .threads = 2,
                                                                      .stream_min_bytes = 1});
        std::fflush(nullptr);
        _exit(status);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return "";
    const std::vector<uint8_t> bytes = read_bytes(out_path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(RepairDecide, TheArchivesBitErrorRateDecidesWhichCodewordsAreSearched) {
    const BchPoly* m13 = code_for(13, T);
    for (RateArchive a : {light_archive(), heavy_archive()}) {
        SCOPED_TRACE(a.name);
        ScratchDir dir;
        std::vector<ArchiveItem> items;
        std::vector<std::string> order;
        uint64_t corrected = 0, decoded_bits = 0;
        auto add_noise = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                test::EntryFixture f = make_entry(random_bytes(1000, 100 + i), 0, m13);
                const test::CodewordSpan s = codeword_span(f, 0);
                test::flip_codeword_bits(f, 0, test::seeded_positions(i, a.flips, s.bits));
                corrected += static_cast<uint64_t>(a.flips);
                decoded_bits += 8 * s.size;
                const std::string path = a.name + "/noise" + std::to_string(i) + ".bin";
                items.push_back(file_item(path, f));
                order.push_back(path);
            }
        };
        add_noise(0, a.noise / 2);
        for (RateRow& r : a.rows) {
            const uint64_t blocks = codewords(r.entry);
            for (uint64_t b = 0; b < blocks; ++b) {
                bool damaged = false;
                for (const auto& [block, count] : r.errors) {
                    if (block != b) continue;
                    damaged = true;
                    damage_beyond_t(r.entry, b, count, 70 + b,
                                    b == 0 ? r.first : std::vector<uint64_t>{});
                }
                if (!damaged) decoded_bits += 8 * codeword_span(r.entry, b).size;
            }
            items.push_back(file_item(r.path, r.entry));
            order.push_back(r.path);
        }
        add_noise(a.noise / 2, a.noise);
        write_test_archive(dir.at("arc.varnu"), items);
        // Bytes after the end marker: a line of its own, after every entry's, printed once.
        {
            std::FILE* f = std::fopen(dir.at("arc.varnu").c_str(), "ab");
            ASSERT_NE(nullptr, f);
            std::fputs("not a recovery record", f);
            std::fclose(f);
        }
        const double rate = static_cast<double>(corrected) / static_cast<double>(decoded_bits);

        std::string first_run;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const std::string out = std::string("out") + threads;
            const test::CliResult run =
                run_varnu({"-r", "-v", "--threads", threads, "arc.varnu", out}, dir.path());
            EXPECT_EQ("varnu: arc.varnu has trailing bytes after the end marker\n", run.err);
            const std::string masked = test::mask_numbers(run.out);
            if (first_run.empty()) first_run = masked;
            EXPECT_EQ(first_run, masked);
            if (std::string(threads) == "8") {
                // The entries decoded as a stream count in the rate as the others do.
                EXPECT_EQ(first_run, test::mask_numbers(repair_streamed(dir)));
            }
            const std::vector<std::string> lines = lines_of(masked);
            // Every entry's line in archive order, whichever pass finished it.
            std::vector<std::string> named;
            for (const std::string& line : lines) {
                if (line.rfind(a.name + "/", 0) == 0)
                    named.push_back(line.substr(0, line.find(':')));
            }
            EXPECT_EQ(order, named);
            for (const RateRow& r : a.rows) {
                SCOPED_TRACE(r.path);
                size_t at = 0;
                while (at < lines.size() && lines[at].rfind(r.path + ":", 0) != 0) ++at;
                ASSERT_LT(at + 4, lines.size()) << masked;
                if (r.found != nullptr) {
                    EXPECT_EQ(0u, lines[at].rfind(r.found, 0)) << lines[at];
                    EXPECT_EQ(r.entry.content, read_bytes(dir.at(out + "/" + r.path)));
                    continue;
                }
                EXPECT_FALSE(test::file_exists(dir.at(out + "/" + r.path)));
                if (r.beyond >= 0) {
                    const uint64_t bits =
                        8 * codeword_span(r.entry, static_cast<uint64_t>(r.beyond)).size;
                    char why[200];
                    std::snprintf(why, sizeof why,
                                  "  not searched: %.0f errors expected in codeword %lld at the "
                                  "archive's bit error rate %.1e, beyond what the searches reach",
                                  rate * static_cast<double>(bits),
                                  static_cast<long long>(r.beyond), rate);
                    EXPECT_EQ(failed_at_once(r.path), lines[at]);
                    EXPECT_EQ(why, lines[at + 1]);
                    EXPECT_EQ("  L1: {T} trials 0 split 0 codewords 0", lines[at + 3]);
                } else {
                    ASSERT_TRUE(r.no_chase2);
                    EXPECT_EQ(0u, lines[at].rfind(r.path + ": FAILED (stage ", 0)) << lines[at];
                    EXPECT_EQ(std::string::npos, lines[at + 2].find(" trials 0 ")) << lines[at + 2];
                    EXPECT_EQ("  L2: {T} trials 0 split 0 codewords 0", lines[at + 3]);
                }
            }
        }
    }
}

// The chances from first principles: Poisson probabilities by their recurrence p(k) = p(k-1) m / k
// at the mean m of the rate taken five standard deviations low, summed term by term.
SearchChances chances_by_recurrence(uint64_t corrected, uint64_t decoded, uint64_t bits, int t) {
    const double e = static_cast<double>(corrected);
    const double m = (e - 5 * std::sqrt(e)) / static_cast<double>(decoded) * bits;
    std::vector<double> p(t + 3);
    p[0] = std::exp(-m);
    for (int k = 1; k <= t + 2; ++k) p[k] = p[k - 1] * m / k;
    double above_t = 0; // summed up to far beyond the mean
    double term = p[t + 2];
    for (int k = t + 1; k < t + 3 + 20 * static_cast<int>(m + 10); ++k) {
        if (k <= t + 2) {
            above_t += p[k];
        } else {
            term = term * m / k;
            above_t += term;
        }
    }
    const double hit = std::min(1.0, (t + 2) * 160.0 / static_cast<double>(bits));
    return SearchChances{p[t + 1] / above_t, p[t + 2] / (above_t - p[t + 1]) * hit};
}

TEST(RepairDecide, ChancesFollowAPoissonCountAtTheRateTakenLow) {
    struct Case {
        uint64_t corrected, decoded, bits;
        int t;
    };
    // Rates and codeword lengths from a lightly damaged archive to one full of bit errors.
    const Case cases[] = {{80, 648000, 128136, 8},    {600, 875928, 32120, 8},
                          {600, 875928, 65528, 8},    {3000, 40000000, 2240000, 8},
                          {3000, 40000000, 8104, 8},  {200, 1000000, 100000, 1},
                          {5000, 1000000, 40000, 32}, {64, 10000, 4000, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.corrected << "/" << c.decoded << " n " << c.bits << " t " << c.t);
        const SearchChances want = chances_by_recurrence(c.corrected, c.decoded, c.bits, c.t);
        const SearchChances got =
            repair_search_chances(ArchiveErrors{c.corrected, c.decoded}, c.bits, c.t);
        EXPECT_NEAR(want.l1, got.l1, 1e-9 + 1e-6 * want.l1);
        EXPECT_NEAR(want.l2, got.l2, 1e-12 + 1e-6 * want.l2);
    }
    // Too little evidence, or none: nothing is decided.
    for (const ArchiveErrors errors :
         {ArchiveErrors{63, 1000}, ArchiveErrors{0, 1000000}, ArchiveErrors{1000, 0}}) {
        const SearchChances got = repair_search_chances(errors, 100000, 8);
        EXPECT_EQ(1.0, got.l1);
        EXPECT_EQ(1.0, got.l2);
    }
    // Where few errors are expected, almost every failed codeword holds t + 1.
    EXPECT_GT(repair_search_chances(ArchiveErrors{100, 100000000}, 8104, 8).l1, 0.99);
}

} // namespace
} // namespace varnu
