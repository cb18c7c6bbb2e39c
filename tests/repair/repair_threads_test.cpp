// -r on several threads: entries recovered at once, their lines and files in archive order.
// An archive of intact, damaged (L1 in a long m = 22 codeword, L2, L3 across two codewords),
// failing and directory entries gives the same standard output (printed seconds aside), the
// same standard error, status and recovered files for --threads 1, 2 and 8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/robust_fixture.h"
#include "repair/repair_fixture.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

TEST(RepairThreads, SameLinesAndFilesForAnyThreadCount) {
    ScratchDir dir;
    std::vector<ArchiveItem> items;
    items.push_back(dir_item("a/"));
    items.push_back(
        file_item("a/intact.txt", make_entry(random_bytes(2000, 1), 6, code_for(12, 8))));
    ArchiveItem deep =
        file_item("a/deep.bin", make_entry(random_bytes(40000, 2), 0, code_for(22, 8)));
    damage_beyond_t(deep.entry, 0, 9, 30);
    items.push_back(deep);
    ArchiveItem two = file_item("b/two.bin", make_entry(random_bytes(400, 3), 0, code_for(10, 8)));
    damage_beyond_t(two.entry, 0, 9, 40);
    damage_beyond_t(two.entry, 2, 9, 50);
    items.push_back(two);
    items.push_back(dir_item("b/sub/"));
    ArchiveItem chase2 =
        file_item("b/sub/l2.bin", make_entry(random_bytes(100, 4), 0, code_for(10, 8)));
    damage_beyond_t(chase2.entry, 0, 10, 60, {3});
    items.push_back(chase2);
    ArchiveItem plain = file_item("b/plain.bin", make_entry(random_bytes(300, 5), 0, nullptr));
    plain.entry.stored[7] ^= 0x10;
    items.push_back(plain);
    items.push_back(file_item("c.txt", make_entry(random_bytes(10, 6), 6, code_for(10, 4))));
    write_test_archive(dir.at("arc.varnu"), items);

    std::vector<CliResult> runs;
    for (const char* threads : {"1", "2", "8"}) {
        const std::string out = std::string("out") + threads;
        runs.push_back(run_varnu({"-r", "-v", "--threads", threads, "arc.varnu", out}, dir.path()));
    }
    EXPECT_EQ(3, runs[0].status) << runs[0].err;
    EXPECT_NE(std::string::npos, runs[0].out.find("a/deep.bin: RECOVERED at L1")) << runs[0].out;
    EXPECT_NE(std::string::npos, runs[0].out.find("b/two.bin: RECOVERED at L3")) << runs[0].out;
    EXPECT_NE(std::string::npos, runs[0].out.find("b/sub/l2.bin: RECOVERED at L2")) << runs[0].out;
    EXPECT_NE(std::string::npos, runs[0].out.find("b/plain.bin: FAILED")) << runs[0].out;
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(runs[0].status, runs[i].status);
        EXPECT_EQ(mask_numbers(runs[0].out), mask_numbers(runs[i].out));
        EXPECT_EQ(runs[0].err, runs[i].err);
    }
    for (const ArchiveItem* item : {&items[1], &deep, &two, &chase2, &items[7]}) {
        for (const char* out : {"out1/", "out2/", "out8/"}) {
            EXPECT_EQ(item->entry.content, read_bytes(dir.at(out + item->path)))
                << out << item->path;
        }
    }
}

// Entries that run short of memory fail on their own, on the workers as on one thread, and the
// run goes on to its summary under a 64 MiB address space: each FAILED line, status 3, never
// "out of memory" for the whole run. Two damaged 24 MiB entries whose searches run short, and
// an entry whose stored bytes alone cannot be had (80 MiB, cut to 48 MiB by the end of the
// archive, which is named as for any cut entry) after a sound one.
TEST(RepairThreads, OutOfMemoryFailsTheEntryAndTheRunGoesOn) {
    if (robust_sanitized()) GTEST_SKIP() << "sanitizers reserve more than the limit";
    struct Case {
        const char* name;
        std::vector<ArchiveItem> items;
        uint64_t cut; // bytes taken off the archive's end
        std::vector<std::string> lines;
        std::string totals;
        std::string err;
    };
    std::vector<Case> cases(2);
    cases[0] = {"searches",
                {},
                0,
                {"big0: FAILED (stage ", "big1: FAILED (stage "},
                "deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 2 failed",
                ""};
    for (int i = 0; i < 2; ++i) {
        ArchiveItem big =
            file_item("big" + std::to_string(i),
                      make_entry(random_bytes(24u << 20, 80 + i), 0, code_for(22, 8)));
        damage_beyond_t(big.entry, 1, 9, 90 + i);
        cases[0].items.push_back(big);
    }
    cases[1] = {
        "stored bytes",
        {file_item("sound.txt", make_entry({'o', 'k', '\n'}, 0, nullptr)),
         file_item("big.bin", make_entry(std::vector<uint8_t>(80u << 20, 'z'), 0, nullptr))},
        (32u << 20) + 2,
        {"sound.txt: RECOVERED at L0 ", "big.bin: FAILED (stage memory) "},
        "deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 1 failed",
        "varnu: truncated data for big.bin\n"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_test_archive(dir.at("arc.varnu"), c.items);
        std::vector<uint8_t> bytes = read_bytes(dir.at("arc.varnu"));
        bytes.resize(bytes.size() - c.cut);
        write_file(dir.at("arc.varnu"), bytes);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            LimitedResult r = run_varnu_limited({"-r", "--threads", threads, "arc.varnu", "out"},
                                                dir.path(), 120, uint64_t{64} << 20);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.err, c.err);
            for (const std::string& line : c.lines)
                EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.totals), std::string::npos) << r.out;
        }
    }
}

} // namespace
} // namespace varnu::test
