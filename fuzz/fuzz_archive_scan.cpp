// The archive scanner on arbitrary bytes. An accepted archive must be consistent: entries
// back to back from offset 16, the end marker last, and a walk with open_archive and
// read_entry_header must meet the same entries in the same places.
#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "fuzz_support.h"
#include "platform/fs.h"

using namespace varnu;

// Writes the input to a scratch file, scans it, and holds the result against two independent
// sources. The index is first checked by arithmetic alone, each offset being the sum of the sizes
// before it. The file is then reopened and its headers read one by one in index order, so the
// scanner and the header reader have to agree. A rejected input ends early, once its failure state
// has been checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    const char* path = fuzz::fuzz_write_scratch(data, size);
    int version = 0;
    uint32_t count = 0;
    uint64_t file_size = 0;
    int64_t end_marker = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    if (scan_archive(path, version, count, file_size, index, end_marker, status) != 0) {
        // A failed scan must leave no entries behind, which is why this path returns without
        // freeing the index.
        FUZZ_CHECK(index.count == 0 && index.entries.empty());
        FUZZ_CHECK(status.problem != ArchiveProblem::NONE);
        FUZZ_CHECK(status.problem == ArchiveProblem::NO_SIZE ||
                   !archive_status_message(path, status).empty());
        return 0;
    }
    FUZZ_CHECK(status.problem == ArchiveProblem::NONE);
    FUZZ_CHECK(version == ARCHIVE_VERSION && file_size == size);
    FUZZ_CHECK(index.count == index.entries.size());
    int64_t expected = static_cast<int64_t>(ARCHIVE_HEADER_SIZE);
    for (const ArchiveIndexEntry& e : index.entries) {
        FUZZ_CHECK(e.offset == expected);
        FUZZ_CHECK(e.total_size >= ENTRY_HEADER_SIZE + e.path.size());
        // Subtracting keeps the sum from overflowing: with size 200 and expected 16, a total_size
        // of up to 184 passes.
        FUZZ_CHECK(e.total_size <= size - static_cast<uint64_t>(expected));
        expected += static_cast<int64_t>(e.total_size);
    }
    // With no entries the marker sits at 16 and the file is 18 bytes long.
    FUZZ_CHECK(end_marker == expected && static_cast<uint64_t>(end_marker) + 2 == size);

    File archive;
    uint32_t open_count = 0;
    uint64_t open_size = 0;
    FUZZ_CHECK(open_archive(path, archive, open_count, open_size, status) == 0);
    FUZZ_CHECK(open_count == count && open_size == size);
    for (const ArchiveIndexEntry& e : index.entries) {
        FUZZ_CHECK(file_tell(archive.get()) == e.offset);
        EntryInfo entry;
        FUZZ_CHECK(read_entry_header(archive.get(), entry) == 0);
        FUZZ_CHECK(entry.path == e.path);
        FUZZ_CHECK(e.is_dir == ((entry.flags & ENTRY_FLAG_DIRECTORY) ? 1 : 0));
        FUZZ_CHECK(e.total_size == ENTRY_HEADER_SIZE + entry.path.size() + entry.stored_size);
        // Skipping the stored bytes puts the stream where the next entry's file_tell check expects
        // it.
        FUZZ_CHECK(file_seek(archive.get(), static_cast<int64_t>(entry.stored_size), SEEK_CUR) ==
                   0);
    }
    EntryInfo last;
    // A result of 1 means the end marker, so the index missed no entry.
    FUZZ_CHECK(read_entry_header(archive.get(), last) == 1);
    free_archive_index(index);
    return 0;
}
