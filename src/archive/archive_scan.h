// Ways into an existing v5 archive: open_archive checks the archive header and hands out a
// stream at the first entry; scan_archive walks every entry header up to the end marker and
// builds an index (path, header offset, size), failing on any damage or trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace varnu {

constexpr size_t INDEX_FIRST_CAPACITY = 64;

// One entry of a scanned archive, in file order.
struct ArchiveIndexEntry {
    std::string path;        // stored path
    int64_t offset = 0;      // file position of the entry header
    uint64_t total_size = 0; // 80 + path length + stored_size
    int is_dir = 0;          // 1 when the entry has ENTRY_FLAG_DIRECTORY
};

// The entries of one archive. count always equals entries.size(); capacity is the room
// reserved, 0 for an empty index, then 64, then doubling whenever a full index grows.
struct ArchiveIndex {
    std::vector<ArchiveIndexEntry> entries;
    size_t count = 0;
    size_t capacity = 0;
};

// Appends one entry (the path is moved in), growing the capacity by the rule above.
void archive_index_add(ArchiveIndex& index, ArchiveIndexEntry entry);
// Frees every entry and the array; the index is empty (capacity 0) afterwards. Safe when empty.
void free_archive_index(ArchiveIndex& index);

// Opens the archive at path and checks its header. 0: out stands right after the header,
// entry_count and file_size are set; 2: cannot open (message printed) or size unknown;
// 3: not a usable v5 header (diagnosis printed). On 2 and 3 out is empty.
[[nodiscard]] int open_archive(const char* path, File& out, uint32_t& entry_count,
                               uint64_t& file_size);

// Validates the whole archive at path into index; after the end marker only a sound recovery
// record of exactly the remaining size may follow. 0: version, entry_count, file_size and
// end_marker_offset set, index holds every entry. -1: a message has been printed (except
// when the size cannot be had), the index is empty. Version is also set on a -2 header.
[[nodiscard]] int scan_archive(const char* path, int& version, uint32_t& entry_count,
                               uint64_t& file_size, ArchiveIndex& index,
                               int64_t& end_marker_offset);

} // namespace varnu
