// -r on archives damaged outside the stored bytes: entry headers with flipped bits, a path
// length that reads as the end marker, a damaged archive header, zeroed runs, trailing bytes
// and cut-off ends. Each case names the files that must come back (byte for byte), the lines
// added on standard error and the status; no file is ever written that differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::ArchiveItem;
using test::code_for;
using test::dir_item;
using test::file_item;
using test::make_entry;
using test::random_bytes;
using test::ScratchDir;

std::vector<uint8_t> text_bytes(size_t n, int salt) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * salt % 89) + " of text\n";
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The sample: a compressed file, a directory, a raw file over several codewords, a file whose
// path length (8) is one bit away from the end marker, and a file without a code.
std::vector<ArchiveItem> sample_items() {
    return {
        file_item("a.txt", make_entry(text_bytes(3000, 3), 6, code_for(12, 8))),
        dir_item("d/"),
        file_item("d/b.bin", make_entry(random_bytes(5000, 21), 0, code_for(13, 4))),
        file_item("dd/c.txt", make_entry(text_bytes(2000, 7), 6, code_for(12, 8))),
        file_item("e.raw", make_entry(random_bytes(700, 22), 0, nullptr)),
    };
}

// Entries of small t whose codewords standard decoding will miscorrect: one codeword of t = 1
// (a 3,000-byte file), several of t = 1 and of t = 2 (the miscorrected one among blocks that
// decode, some with a correction of their own), one codeword of t = 2, and a file of t = 8.
std::vector<ArchiveItem> miscorrection_items() {
    return {
        file_item("m/one.bin", make_entry(random_bytes(3000, 31), 0, code_for(15, 1))),
        file_item("m/many.bin", make_entry(random_bytes(1000, 32), 0, code_for(10, 1))),
        file_item("m/two.bin", make_entry(random_bytes(1500, 34), 0, code_for(14, 2))),
        file_item("m/many2.bin", make_entry(random_bytes(900, 33), 0, code_for(10, 2))),
        file_item("m/z.txt", make_entry(text_bytes(1500, 5), 6, code_for(12, 8))),
    };
}

// File offsets of each item's entry header, and the end marker's offset at the back.
std::vector<uint64_t> header_offsets(const std::vector<ArchiveItem>& items) {
    std::vector<uint64_t> at;
    uint64_t pos = 16;
    for (const ArchiveItem& item : items) {
        at.push_back(pos);
        pos += 80 + item.path.size() + item.entry.stored.size();
    }
    at.push_back(pos);
    return at;
}

// The bytes of a sound archive of the items.
std::vector<uint8_t> archive_bytes(const std::vector<ArchiveItem>& items) {
    ScratchDir src;
    test::write_test_archive(src.at("sound.varnu"), items);
    return test::read_bytes(src.at("sound.varnu"));
}

std::set<std::string> recovered_paths(const std::string& out) {
    std::set<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(": RECOVERED at L");
        if (at != std::string::npos) paths.insert(line.substr(0, at));
    }
    return paths;
}

struct DamageCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::set<std::string> back; // files that come back
    std::string err;            // standard error, exactly
    int status;
    std::set<std::string> failed{};   // files with a FAILED line
    std::vector<std::string> lines{}; // beginnings of lines on standard output
    std::string lost{}; // the line after the totals on entries not found (none when empty)
    std::map<std::string, std::string> renamed{}; // name written -> entry whose content it holds
};

std::string not_found(int n) {
    return "deep repair: " + std::to_string(n) + (n == 1 ? " entry" : " entries") +
           " counted by the archive header not found\n";
}

void flip(std::vector<uint8_t>& bytes, uint64_t byte, int bit) {
    bytes[byte] ^= static_cast<uint8_t>(1u << bit);
}

std::string at(uint64_t offset) {
    return std::to_string(offset);
}

TEST(RepairSalvage, DamageOutsideTheStoredBytes) {
    const std::vector<ArchiveItem> items = sample_items();
    const std::vector<uint8_t> sound = archive_bytes(items);
    const std::vector<uint64_t> h = header_offsets(items);
    std::map<std::string, std::vector<uint8_t>> originals;
    for (const ArchiveItem& item : items) {
        if (!item.directory) originals[item.path] = item.entry.content;
    }
    const std::set<std::string> all = {"a.txt", "d/b.bin", "dd/c.txt", "e.raw"};

    std::vector<DamageCase> cases;
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[2] + 20, 3); // stored size of d/b.bin
        cases.push_back({"one header bit", b, all,
                         "varnu: entry header at offset " + at(h[2]) + " mended (1 bit flipped)\n",
                         0});
    }
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[3] + 45, 0); // digest and CRC of dd/c.txt
        flip(b, h[3] + 77, 6);
        cases.push_back({"two header bits", b, all,
                         "varnu: entry header at offset " + at(h[3]) + " mended (2 bits flipped)\n",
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
        cases.push_back({"damaged archive header", b, all,
                         "varnu: arc has a damaged archive header; entries read from offset 16\n",
                         0});
    }
    {
        // The version byte of the format before this one: named as the other modes name it,
        // then the entries are walked all the same.
        std::vector<uint8_t> b = sound;
        b[4] = 4;
        cases.push_back({"version 4 archive header", b, all,
                         "varnu: arc is an VARN v4 archive, which predates the CRC16 migration "
                         "(v5); re-create it with varnu -c -- it cannot be read by this version\n",
                         3});
    }
    {
        std::vector<uint8_t> b = sound;
        // From a.txt's last parity bytes (its data is whole: it comes back as received) over
        // the headers of d/ and d/b.bin.
        std::fill(b.begin() + static_cast<long>(h[1] - 10),
                  b.begin() + static_cast<long>(h[2] + 90), 0);
        cases.push_back({"zeros across two headers",
                         b,
                         {"a.txt", "dd/c.txt", "e.raw"},
                         "varnu: skipped " + at(h[3] - h[1]) + " unreadable bytes at offset " +
                             at(h[1]) + " (2 entries lost)\n",
                         3,
                         {},
                         {},
                         not_found(2)});
    }
    {
        // One header zeroed: the stretch up to the next header held that entry.
        std::vector<uint8_t> b = sound;
        std::fill(b.begin() + static_cast<long>(h[3]), b.begin() + static_cast<long>(h[3] + 80), 0);
        cases.push_back({"one zeroed header",
                         b,
                         {"a.txt", "d/b.bin", "e.raw"},
                         "varnu: skipped " + at(h[4] - h[3]) + " unreadable bytes at offset " +
                             at(h[3]) + " (1 entry lost)\n",
                         3,
                         {},
                         {},
                         not_found(1)});
    }
    {
        // Two stretches: which held what cannot be told, only how many are missing.
        std::vector<uint8_t> b = sound;
        std::fill(b.begin() + static_cast<long>(h[0]), b.begin() + static_cast<long>(h[0] + 80), 0);
        std::fill(b.begin() + static_cast<long>(h[3]), b.begin() + static_cast<long>(h[3] + 80), 0);
        cases.push_back({"two zeroed headers",
                         b,
                         {"d/b.bin", "e.raw"},
                         "varnu: skipped " + at(h[1] - h[0]) + " unreadable bytes at offset " +
                             at(h[0]) + "\nvarnu: skipped " + at(h[4] - h[3]) +
                             " unreadable bytes at offset " + at(h[3]) + "\n",
                         3,
                         {},
                         {},
                         not_found(2)});
    }
    {
        // A count of 9 where one 82-byte stretch was lost: more than it can have held, so the
        // count itself is damaged and nothing is said of entries not found.
        std::vector<uint8_t> b = sound;
        b[6] = 9;
        std::fill(b.begin() + static_cast<long>(h[1]), b.begin() + static_cast<long>(h[1] + 80), 0);
        cases.push_back(
            {"a count beyond what a stretch holds", b, all,
             "varnu: skipped " + at(h[2] - h[1]) + " unreadable bytes at offset " + at(h[1]) + "\n",
             3});
    }
    {
        std::vector<uint8_t> b = sound;
        std::vector<uint8_t> tail = random_bytes(300, 5);
        b.insert(b.end(), tail.begin(), tail.end());
        cases.push_back(
            {"trailing bytes", b, all, "varnu: arc has trailing bytes after the end marker\n", 3});
    }
    {
        std::vector<uint8_t> b(sound.begin(), sound.begin() + static_cast<long>(h[3] + 40));
        cases.push_back({"cut inside a header",
                         b,
                         {"a.txt", "d/b.bin"},
                         "varnu: skipped 40 unreadable bytes at offset " + at(h[3]) + "\n",
                         3,
                         {},
                         {},
                         not_found(2)});
    }
    {
        // d/b.bin's stored bytes cut in its third codeword.
        uint64_t data = h[2] + 80 + 7;
        std::vector<uint8_t> b(sound.begin(), sound.begin() + static_cast<long>(data + 2500));
        cases.push_back({"cut inside stored bytes",
                         b,
                         {"a.txt"},
                         "varnu: truncated data for d/b.bin\n",
                         3,
                         {"d/b.bin"},
                         {},
                         not_found(2)});
    }
    {
        // Only the parity of the last codeword of e.raw... e.raw has no code: cut the end
        // marker alone.
        std::vector<uint8_t> b(sound.begin(), sound.end() - 2);
        cases.push_back({"no end marker", b, all, "varnu: arc is truncated\n", 3});
    }

    // The stored path under its check: one flipped bit is mended; two (also when they make
    // another entry's path, or when a path of 5 KiB is too long to tell one bit apart) leave
    // the name unknown, and the content comes back under a name no entry has.
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[2] + 80 + 2, 0); // d/b.bin -> d/c.bin
        cases.push_back(
            {"one path bit", b, all,
             "varnu: stored path of the entry at offset " + at(h[2]) + " mended (1 bit flipped)\n",
             0});
    }
    // The entry at offset, read as read_as, whose content comes back as damaged-path-at-offset in
    // place of entry; back: the other files.
    auto damaged_path = [](const char* name, std::vector<uint8_t> bytes, uint64_t offset,
                           const std::string& read_as, const std::string& entry,
                           std::set<std::string> back) {
        const std::string renamed = "damaged-path-at-" + at(offset);
        back.insert(renamed);
        return DamageCase{name,
                          std::move(bytes),
                          back,
                          "varnu: stored path of the entry at offset " + at(offset) +
                              " is damaged (read as " + read_as +
                              "); its content is recovered as " + renamed + "\n",
                          3,
                          {},
                          {},
                          "",
                          {{renamed, entry}}};
    };
    {
        std::vector<uint8_t> b = sound;
        flip(b, h[3] + 80 + 3, 0); // dd/c.txt -> dd/`.txt
        flip(b, h[3] + 80 + 3, 1);
        cases.push_back(damaged_path("two path bits", b, h[3], "dd/`.txt", "dd/c.txt",
                                     {"a.txt", "d/b.bin", "e.raw"}));
    }
    {
        std::vector<uint8_t> b = sound;
        const std::string other = "e.raw";
        std::copy(other.begin(), other.end(), b.begin() + static_cast<long>(h[0] + 80));
        cases.push_back(damaged_path("a path changed into another entry's", b, h[0], "e.raw",
                                     "a.txt", {"d/b.bin", "dd/c.txt", "e.raw"}));
    }
    {
        std::vector<ArchiveItem> items5 = {
            file_item(std::string(5120, 'p'), make_entry(text_bytes(900, 4), 6, code_for(12, 8))),
            file_item("z.txt", make_entry(text_bytes(400, 9), 6, code_for(12, 8)))};
        originals["z.txt"] = items5[1].entry.content;
        originals["long"] = items5[0].entry.content;
        std::vector<uint8_t> b = archive_bytes(items5);
        flip(b, 16 + 80 + 4000, 2); // p -> t, one bit, in a path too long to mend by its check
        cases.push_back(damaged_path("one bit of a 5 KiB path", b, 16,
                                     std::string(4000, 'p') + "t" + std::string(1119, 'p'), "long",
                                     {"z.txt"}));
    }

    // Codewords that standard decoding miscorrects: two adjacent flipped bits for t = 1, three
    // seeded ones for t = 2, from the first position or seed that miscorrects (printed), beyond the
    // reach of a search that stopped after 64 candidates. Each search starts from the blocks the
    // decoder changed; the good corrections of the other blocks stay as decoded.
    const std::vector<ArchiveItem> mis = miscorrection_items();
    for (const ArchiveItem& item : mis) originals[item.path] = item.entry.content;
    const std::set<std::string> mis_all = {"m/one.bin", "m/many.bin", "m/two.bin", "m/many2.bin",
                                           "m/z.txt"};
    auto damaged = [&](int t) {
        std::vector<ArchiveItem> items = mis;
        if (t == 1) {
            test::miscorrect_adjacent(items[0].entry, 0, 2, 12000);
            test::flip_codeword_bits(items[1].entry, 1, {100});
            test::miscorrect_adjacent(items[1].entry, 3, 2, 600);
            test::flip_codeword_bits(items[1].entry, 6, {5});
        } else {
            test::miscorrect_seeded(items[2].entry, 0, 3, 1, 2000);
            test::flip_codeword_bits(items[3].entry, 0, {40});
            test::miscorrect_seeded(items[3].entry, 2, 3, 1, 300);
        }
        return archive_bytes(items);
    };
    cases.push_back({"a miscorrected t = 1 codeword",
                     damaged(1),
                     mis_all,
                     "",
                     0,
                     {},
                     {"m/one.bin: RECOVERED at L1 ", "m/many.bin: RECOVERED at L1 "}});
    cases.push_back({"a miscorrected t = 2 codeword",
                     damaged(2),
                     mis_all,
                     "",
                     0,
                     {},
                     {"m/two.bin: RECOVERED at L1 ", "m/many2.bin: RECOVERED at L1 "}});

    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        test::write_file(dir.at("arc"), c.bytes);
        test::CliResult r = test::run_varnu({"-r", "arc", "out"}, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.back, recovered_paths(r.out)) << r.out;
        for (const std::string& path : c.failed) {
            EXPECT_NE(std::string::npos, r.out.find(path + ": FAILED (stage ")) << r.out;
        }
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::string::npos, ("\n" + r.out).find("\n" + line)) << r.out;
        }
        const size_t totals = r.out.find("deep repair: ");
        ASSERT_NE(std::string::npos, totals) << r.out;
        const size_t after = r.out.find('\n', totals);
        ASSERT_NE(std::string::npos, after) << r.out;
        EXPECT_EQ(c.lost, r.out.substr(after + 1)) << r.out;
        for (const auto& [name, entry] : c.renamed) {
            EXPECT_EQ(originals.at(entry), test::read_bytes(dir.at("out/" + name))) << name;
        }
        for (const auto& [path, content] : originals) {
            if (path == "long") continue;
            bool back = c.back.count(path) != 0;
            EXPECT_EQ(back, test::file_exists(dir.at("out/" + path))) << path;
            if (back) {
                EXPECT_EQ(content, test::read_bytes(dir.at("out/" + path))) << path;
            }
        }
    }
}

// The count of entries the archive header gives beside those the walk found: said after the
// totals (and by the one skipped stretch that can have held them), the same lines on 1, 2 and
// 8 threads; not said where the count is more than the damaged bytes can hold.
TEST(RepairSalvage, EntriesNotFoundAreCountedAlikeOnEveryThreadCount) {
    const std::vector<ArchiveItem> items = sample_items();
    const std::vector<uint8_t> sound = archive_bytes(items);
    const std::vector<uint64_t> h = header_offsets(items);
    auto recovered = [](const std::string& path) {
        return path + ": RECOVERED at L0 in {T} (L0 {T}, L1 {T}, L2 {T}, L3 {T}) cands {N} "
                      "crc-rejects 0 sha-rejects 0 bch-corrected 0\n";
    };
    auto totals = [](int recovered, int failed, int directories) {
        return "deep repair: " + std::to_string(recovered) + " recovered (L0 " +
               std::to_string(recovered) + ", L1 0, L2 0, L3 0), " + std::to_string(failed) +
               " failed, " + std::to_string(directories) + " directories, {T} total\n";
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string out;
        std::string err;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = sound;
        std::fill(b.begin() + static_cast<long>(h[2]), b.begin() + static_cast<long>(h[2] + 80), 0);
        cases.push_back({"one zeroed header", b,
                         recovered("a.txt") + recovered("dd/c.txt") + recovered("e.raw") +
                             totals(3, 0, 1) + not_found(1),
                         "varnu: skipped " + at(h[3] - h[2]) + " unreadable bytes at offset " +
                             at(h[2]) + " (1 entry lost)\n"});
    }
    {
        std::vector<uint8_t> b(sound.begin(), sound.begin() + static_cast<long>(h[3]));
        cases.push_back({"cut after an entry", b,
                         recovered("a.txt") + recovered("d/b.bin") + totals(2, 0, 1) + not_found(2),
                         "varnu: arc is truncated\n"});
    }
    {
        // Past the end of a cut file there is no bound on what was lost: a count of 200.
        std::vector<uint8_t> b(sound.begin(), sound.begin() + static_cast<long>(h[3] + 40));
        b[6] = 200;
        cases.push_back(
            {"a larger count, cut inside a header", b,
             recovered("a.txt") + recovered("d/b.bin") + totals(2, 0, 1) + not_found(197),
             "varnu: skipped 40 unreadable bytes at offset " + at(h[3]) + "\n"});
    }
    {
        // Nothing is damaged but the count: no entry can be missing, and every file is back.
        std::vector<uint8_t> b = sound;
        b[6] = 9;
        cases.push_back({"a larger count, nothing damaged", b,
                         recovered("a.txt") + recovered("d/b.bin") + recovered("dd/c.txt") +
                             recovered("e.raw") + totals(4, 0, 1),
                         ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        test::write_file(dir.at("arc"), c.bytes);
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            std::filesystem::remove_all(dir.at("out"));
            const test::CliResult r =
                test::run_varnu({"-r", "--threads", threads, "arc", "out"}, dir.path());
            EXPECT_EQ(c.err.empty() ? 0 : 3, r.status);
            EXPECT_EQ(c.out, test::mask_numbers(r.out, {"cands "}));
            EXPECT_EQ(c.err, r.err);
        }
    }
}

} // namespace
} // namespace varnu
