// One table of entry headers whose CRC-32 is right but whose fields or path break the format's
// rules, run over every reader of both formats: the plain entry reader, the archive scanner and
// the salvage walk of repair. Each header is written by its format's own writer into a small
// archive between two sound entries, so the walk must step over it and still find the next one.
#include "archive/archive_format.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "legacy/legacy_format.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace varnu {
namespace {

// A raw file entry of three bytes, consistent in every field.
EntryInfo raw_file(const std::string& path) {
    EntryInfo e;
    e.path = path;
    e.original_size = e.stored_size = e.blob_size = 3;
    e.mode = 0644;
    e.mtime = 1700000000;
    return e;
}

struct Format {
    const char* name;
    const ArchiveFormat& format;
    int (*write_header)(std::FILE*, const EntryInfo&);
    int (*read_header)(std::FILE*, EntryInfo&);
};

int write_v5_header(std::FILE* f, uint32_t count) {
    return write_archive_header(f, count, 5);
}
int write_legacy_header(std::FILE* f, uint32_t count) {
    return write_legacy_archive_header(f, count, LEGACY_VERSION) == 16 ? 0 : -1;
}

const Format FORMATS[] = {
    {"v5", V5_FORMAT, write_entry_header, read_entry_header},
    {"legacy", LEGACY_FORMAT, write_legacy_entry_header, read_legacy_entry_header},
};

// An archive of format: "a", the entry under test, "c", the end marker; each file three bytes.
// With path_in_file, the middle entry's stored path is replaced by it (as long) after its header
// was written: the header's CRC-32 does not cover the path, only the path's own check does.
std::string build_archive(const test::ScratchDir& dir, const Format& f, const EntryInfo& middle,
                          const char* path_in_file = nullptr) {
    const std::string path = dir.at(std::string(f.name) + ".archive");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(0, f.format.legacy ? write_legacy_header(out, 3) : write_v5_header(out, 3));
    for (const EntryInfo& e : {raw_file("a"), middle, raw_file("c")}) {
        EXPECT_EQ(0, f.write_header(out, e));
        const std::vector<uint8_t> stored(e.stored_size, 0x41);
        EXPECT_EQ(stored.size(), std::fwrite(stored.data(), 1, stored.size(), out));
    }
    EXPECT_EQ(2u, std::fwrite(END_MARKER, 1, 2, out));
    if (path_in_file != nullptr) {
        EXPECT_EQ(middle.path.size(), std::string(path_in_file).size());
        const long at =
            static_cast<long>(ARCHIVE_HEADER_SIZE + 2 * f.format.entry_header_size + 1 + 3);
        EXPECT_EQ(0, std::fseek(out, at, SEEK_SET));
        EXPECT_EQ(middle.path.size(), std::fwrite(path_in_file, 1, middle.path.size(), out));
    }
    std::fclose(out);
    return path;
}

TEST(EntryCheck, OneTableOfBadHeadersRefusedByEveryReaderOfBothFormats) {
    using Change = std::function<void(EntryInfo&)>;
    struct Case {
        const char* name;
        Change change;
        bool v5_ok;
        bool legacy_ok;
        // The stored path the file holds instead of the entry's own (see build_archive).
        const char* path_in_file = nullptr;
    };
    const BchPoly& code = *bch_find_by_id(41);
    const Case cases[] = {
        {"sound", [](EntryInfo&) {}, true, true},
        {"level 9", [](EntryInfo& e) { e.level = 9; }, true, true},
        {"level 10", [](EntryInfo& e) { e.level = 10; }, false, false},
        {"unknown code", [](EntryInfo& e) { e.flags = ENTRY_FLAG_BCH, entry_set_bch_id(e, 83); },
         false, false},
        {"code 0", [](EntryInfo& e) { e.flags = ENTRY_FLAG_BCH, entry_set_bch_id(e, 0); }, false,
         false},
        {"known code",
         [&code](EntryInfo& e) {
             e.flags = ENTRY_FLAG_BCH;
             entry_set_bch_id(e, 41);
             e.stored_size = bch_encoded_size(e.blob_size, code);
         },
         true, true},
        // Only the legacy format asks for an id of 0 without the BCH flag, and has an RS level.
        {"id without the flag", [](EntryInfo& e) { entry_set_bch_id(e, 3); }, true, false},
        {"rs level 5", [](EntryInfo& e) { e.legacy = LegacyFields{.rs_level = 5}; }, true, false},
        {"absolute path", [](EntryInfo& e) { e.path = "/etc/x"; }, false, false},
        {"dot-dot component", [](EntryInfo& e) { e.path = "a/../b"; }, false, false},
        {"dot-dot at the end", [](EntryInfo& e) { e.path = "a/.."; }, false, false},
        {"embedded NUL", [](EntryInfo& e) { e.path = std::string("a\0b", 3); }, false, false},
        {"NUL at the end", [](EntryInfo& e) { e.path = std::string("b\0", 2); }, false, false},
        {"file named as a directory", [](EntryInfo& e) { e.path = "b/"; }, false, false},
        {"file named dot", [](EntryInfo& e) { e.path = "b/."; }, false, false},
        {"dots in a name", [](EntryInfo& e) { e.path = "a..b/.x"; }, true, true},
        // Three bits off the path's check: refused by the readers, kept by the salvage walk as a
        // damaged path. The legacy format has no path check: the other name reads as it is.
        {"path off its check", [](EntryInfo&) {}, false, true, "x"},
    };
    test::ScratchDir dir;
    for (const Format& f : FORMATS) {
        const HeaderMender mender = header_mender_new(f.format);
        for (const Case& c : cases) {
            const std::string what = std::string(f.name) + ": " + c.name;
            EntryInfo middle = raw_file("b");
            c.change(middle);
            const bool ok = f.format.legacy ? c.legacy_ok : c.v5_ok;
            const std::string path = build_archive(dir, f, middle, c.path_in_file);
            const std::string stored = c.path_in_file ? c.path_in_file : middle.path;

            // The plain reader, at the entry's header.
            std::FILE* in = std::fopen(path.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            EntryInfo read;
            ASSERT_EQ(0, std::fseek(in,
                                    static_cast<long>(ARCHIVE_HEADER_SIZE +
                                                      f.format.entry_header_size + 1 + 3),
                                    SEEK_SET));
            EXPECT_EQ(ok ? 0 : -1, f.read_header(in, read)) << what;
            if (ok) {
                EXPECT_EQ(stored, read.path) << what;
            } else {
                EXPECT_TRUE(read.path.empty()) << what;
            }

            // The scanner.
            int version = 0;
            uint32_t count = 0;
            uint64_t size = 0;
            int64_t end = 0;
            ArchiveIndex index;
            ArchiveStatus status;
            EXPECT_EQ(ok ? 0 : -1, scan_archive_as(f.format, path.c_str(), version, count, size,
                                                   index, end, status))
                << what;
            EXPECT_EQ(ok ? ArchiveProblem::NONE : ArchiveProblem::CORRUPT_ENTRY_HEADER,
                      status.problem)
                << what;

            // The salvage walk: the entry when it is sound, else a skipped stretch in its place
            // (a path off its check: the entry, its path marked damaged), and the entries around
            // it either way.
            SalvageWalk walk;
            ASSERT_EQ(0, salvage_walk(in, test::read_bytes(path).size(), mender, walk)) << what;
            std::fclose(in);
            std::vector<std::string> found;
            int skipped = 0, damaged = 0;
            for (const SalvageStep& step : walk.steps) {
                if (step.kind == SalvageKind::Entry) found.push_back(step.entry.path);
                if (step.kind == SalvageKind::Skipped) ++skipped;
                damaged += step.path_damaged;
            }
            const bool kept = ok || c.path_in_file != nullptr;
            const std::vector<std::string> expected =
                kept ? std::vector<std::string>{"a", stored, "c"}
                     : std::vector<std::string>{"a", "c"};
            EXPECT_EQ(expected, found) << what;
            EXPECT_EQ(kept ? 0 : 1, skipped) << what;
            EXPECT_EQ(ok ? 0 : kept ? 1 : 0, damaged) << what;
        }
    }
}

} // namespace
} // namespace varnu
