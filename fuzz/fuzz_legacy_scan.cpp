// The legacy header readers, scanner and salvage walk on arbitrary bytes. Accepted headers keep the
// reader's rules; an accepted archive has its entries back to back from offset 16 and its end
// marker as the last two bytes.
#include <cstdio>

#include "archive/archive_format.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "bch/bch_catalogue.h"
#include "fuzz_support.h"
#include "legacy/legacy_format.h"

using namespace varnu;

// Each input is read up to three ways: entry by entry from a memory stream, by the salvage walk
// from a fresh stream, and by the whole-archive scan from a scratch file. The first two need at
// least one byte; the scan also runs on empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    if (size > 0) {
        std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (f != nullptr) {
            int version = 0;
            uint32_t count = 0;
            (void)read_legacy_archive_header(f, version, count);
            // The header result above is ignored, so entry parsing is exercised even after a
            // rejected header. Sixteen entries at most bound the work per input.
            for (int i = 0; i < 16; ++i) {
                LegacyEntryInfo entry;
                int got = read_legacy_entry_header(f, entry);
                if (got != 0) {
                    FUZZ_CHECK(got == 1 || (got == -1 && entry.path.empty()));
                    break;
                }
                FUZZ_CHECK(!entry.path.empty() && is_safe_stored_path(entry.path.c_str()));
                FUZZ_CHECK(entry.level <= 9 && entry.legacy.has_value() &&
                           entry.legacy->rs_level <= LEGACY_MAX_RS_LEVEL);
                if (entry.flags & 0x04)
                    FUZZ_CHECK(bch_find_by_id(entry_bch_id(entry)) != nullptr);
                else
                    FUZZ_CHECK(entry_bch_id(entry) == 0);
                // Checking against the bytes left before seeking also keeps the cast to long
                // small. With size 100 and position 60, a stored_size of 41 exceeds the 40 left
                // and ends the loop.
                uint64_t left = size - static_cast<uint64_t>(std::ftell(f));
                if (entry.stored_size > left) break;
                if (std::fseek(f, static_cast<long>(entry.stored_size), SEEK_CUR) != 0) break;
            }
            std::fclose(f);
        }
        // The salvage walk of repair: its steps run forward through the file, and every entry
        // it takes keeps the reader's rules.
        f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (f != nullptr) {
            static const HeaderMender mender = header_mender_new(LEGACY_FORMAT);
            SalvageWalk walk;
            if (salvage_walk(f, size, mender, walk) == 0) {
                // End of the previous step: gaps between steps are allowed, overlaps are not.
                uint64_t at = 0;
                for (const SalvageStep& step : walk.steps) {
                    FUZZ_CHECK(step.offset >= at && step.offset <= size);
                    if (step.kind != SalvageKind::Entry) {
                        // The offset was just checked against size, so this subtraction cannot
                        // wrap, whereas offset + length could for a huge length.
                        FUZZ_CHECK(step.length <= size - step.offset);
                        at = step.offset + step.length;
                        continue;
                    }
                    FUZZ_CHECK(entry_fields_valid(LEGACY_FORMAT, step.entry));
                    FUZZ_CHECK(!step.entry.path.empty() &&
                               is_safe_stored_path(step.entry.path.c_str()));
                    FUZZ_CHECK(step.data_offset <= size &&
                               step.data_present <= size - step.data_offset);
                    // Advances by the bytes present, already bounded above, so at never passes
                    // size.
                    at = step.data_offset + step.data_present;
                }
            } else {
                FUZZ_CHECK(walk.steps.empty());
            }
            std::fclose(f);
        }
    }

    const char* path = fuzz::fuzz_write_scratch(data, size);
    int version = 0;
    uint32_t count = 0;
    uint64_t file_size = 0;
    int64_t end_marker = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    if (scan_legacy_archive(path, version, count, file_size, index, end_marker, status) != 0) {
        // A failed scan must leave the index empty, as this path returns without freeing it.
        FUZZ_CHECK(index.count == 0 && index.entries.empty());
        FUZZ_CHECK(status.legacy && status.problem != ArchiveProblem::NONE);
        FUZZ_CHECK(status.problem == ArchiveProblem::NO_SIZE ||
                   !archive_status_message(path, status).empty());
        return 0;
    }
    FUZZ_CHECK(version == LEGACY_VERSION && file_size == size);
    // Running end of the entries so far. Two entries of 1000 and 500 bytes must start at 16 and
    // 1016, putting the end marker at 1516 in a file of 1518 bytes.
    int64_t expected = 16;
    for (const ArchiveIndexEntry& e : index.entries) {
        FUZZ_CHECK(e.offset == expected);
        FUZZ_CHECK(e.total_size >= LEGACY_ENTRY_HEADER_SIZE + e.path.size());
        FUZZ_CHECK(e.total_size <= size - static_cast<uint64_t>(expected));
        expected += static_cast<int64_t>(e.total_size);
    }
    // With no entries the marker sits at 16 and the file is 18 bytes.
    FUZZ_CHECK(end_marker == expected && static_cast<uint64_t>(end_marker) + 2 == size);
    free_archive_index(index);
    return 0;
}
