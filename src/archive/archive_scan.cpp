// Opening and validating v5 archives. The scanner reads headers only and seeks over the
// stored bytes, so a scan costs one 80-byte read per entry whatever the entries hold.
#include "archive/archive_scan.h"

#include <cerrno>
#include <utility>

#include "archive/archive_format.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

namespace varnu {

void archive_index_add(ArchiveIndex& index, ArchiveIndexEntry entry) {
    if (index.count == index.capacity) {
        index.capacity = index.capacity == 0 ? INDEX_FIRST_CAPACITY : index.capacity * 2;
        index.entries.reserve(index.capacity);
    }
    index.entries.push_back(std::move(entry));
    index.count = index.entries.size();
}

void free_archive_index(ArchiveIndex& index) {
    std::vector<ArchiveIndexEntry>().swap(index.entries);
    index.count = 0;
    index.capacity = 0;
}

int open_archive(const char* path, File& out, uint32_t& entry_count, uint64_t& file_size) {
    out = File();
    File file = file_open(path, "rb");
    if (!file) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name(), path, error_text(errno));
        return EXIT_IO;
    }
    FileStat st;
    if (file_stat(file.get(), st) != 0) return EXIT_IO;
    int version = 0;
    uint32_t count = 0;
    const int rc = read_archive_header(file.get(), version, count);
    if (rc != 0) {
        report_archive_header(path, rc, version);
        return EXIT_CORRUPT;
    }
    entry_count = count;
    file_size = st.size;
    out = std::move(file);
    return 0;
}

int scan_archive(const char* path, int& version, uint32_t& entry_count, uint64_t& file_size,
                 ArchiveIndex& index, int64_t& end_marker_offset) {
    free_archive_index(index);
    File file = file_open(path, "rb");
    if (!file) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name(), path, error_text(errno));
        return -1;
    }
    FileStat st;
    if (file_stat(file.get(), st) != 0) return -1;
    uint32_t count = 0;
    const int rc = read_archive_header(file.get(), version, count);
    if (rc != 0) {
        report_archive_header(path, rc, version);
        return -1;
    }
    entry_count = count;

    for (;;) {
        const int64_t pos = file_tell(file.get());
        EntryInfo entry;
        const int r = pos < 0 ? -1 : read_entry_header(file.get(), entry);
        if (r == 1) {
            // Only a sound recovery record for exactly these bytes may follow the end marker.
            const uint64_t end = static_cast<uint64_t>(pos) + END_MARKER_SIZE;
            if (st.size == end || recovery_trailer_in_file(file.get(), end, st.size)) {
                file_size = st.size;
                end_marker_offset = pos;
                return 0;
            }
            std::fprintf(stderr, "%s: %s has trailing bytes after the end marker\n", program_name(),
                         path);
            free_archive_index(index);
            return -1;
        }
        if (r != 0) {
            std::fprintf(stderr, "%s: %s is truncated or has a corrupt entry header\n",
                         program_name(), path);
            free_archive_index(index);
            return -1;
        }
        ArchiveIndexEntry item;
        item.offset = pos;
        item.total_size = ENTRY_HEADER_SIZE + entry.path.size() + entry.stored_size;
        item.is_dir = (entry.flags & ENTRY_FLAG_DIRECTORY) ? 1 : 0;
        item.path = std::move(entry.path);
        // A stored size beyond what a file position can hold cannot be sought over.
        const uint64_t here = static_cast<uint64_t>(pos) + ENTRY_HEADER_SIZE + item.path.size();
        const bool too_far = entry.stored_size > static_cast<uint64_t>(INT64_MAX) - here;
        archive_index_add(index, std::move(item));
        if (too_far ||
            file_seek(file.get(), static_cast<int64_t>(entry.stored_size), SEEK_CUR) != 0) {
            std::fprintf(stderr, "%s: %s is truncated\n", program_name(), path);
            free_archive_index(index);
            return -1;
        }
    }
}

} // namespace varnu
