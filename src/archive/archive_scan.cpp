// Opening and validating v5 archives. The scanner reads headers only and seeks over the
// stored bytes, so a scan costs one 80-byte read per entry whatever the entries hold.
#include "archive/archive_scan.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "archive/archive_format.h"
#include "archive/archive_group.h"
#include "archive/archive_salvage.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

namespace varnu {

// Capacity is grown here by hand, before the push, so it follows a fixed doubling and not the
// vector's own growth. The 65th entry finds count and capacity both at 64 and reserves 128 first.
// Count is then read back from the vector, which keeps the two equal.
void archive_index_add(ArchiveIndex& index, ArchiveIndexEntry entry) {
    if (index.count == index.capacity) {
        index.capacity = index.capacity == 0 ? INDEX_FIRST_CAPACITY : index.capacity * 2;
        index.entries.reserve(index.capacity);
    }
    index.entries.push_back(std::move(entry));
    index.count = index.entries.size();
}

void free_archive_index(ArchiveIndex& index) {
    // Swapping with an empty temporary hands it the storage, which is freed at the end of the
    // statement. Calling clear() would keep the allocation, and the capacity of 0 set below would
    // no longer be true.
    std::vector<ArchiveIndexEntry>().swap(index.entries);
    index.count = 0;
    index.capacity = 0;
}

std::string archive_status_message(const char* path, const ArchiveStatus& status) {
    switch (status.problem) {
    case ArchiveProblem::NONE:
    case ArchiveProblem::NO_SIZE:
        return {};
    case ArchiveProblem::CANNOT_OPEN:
        return format_message("%s: cannot open %s: %s\n", program_name(), path,
                              error_text(status.error_number));
    case ArchiveProblem::BAD_HEADER:
        // For a legacy scan one wording covers a short, a foreign and an other-version header
        // alike, so header_result and version are not consulted.
        if (status.legacy) {
            return format_message("%s: %s is not an kelda archive (bad magic/version)\n",
                                  program_name(), path);
        }
        return archive_header_message(path, status.header_result, status.version);
    case ArchiveProblem::CORRUPT_ENTRY_HEADER:
        return format_message("%s: %s is truncated or has a corrupt entry header\n", program_name(),
                              path);
    case ArchiveProblem::TRAILING_BYTES:
        return format_message("%s: %s has trailing bytes after the end marker\n", program_name(),
                              path);
    case ArchiveProblem::TRUNCATED:
        return format_message("%s: %s is truncated\n", program_name(), path);
    }
    // Every enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return {};
}

int open_archive(const char* path, File& out, uint32_t& entry_count, uint64_t& file_size,
                 ArchiveStatus& status) {
    // Both outputs are reset before anything can fail, so an early return cannot leave a stream or
    // a problem from a previous call. entry_count and file_size are written only on success.
    out = File();
    status = ArchiveStatus{};
    // "-" is standard input, read front to back when it is a pipe.
    File file = std::strcmp(path, "-") == 0 ? file_standard(false) : file_open(path, "rb");
    if (!file) {
        status.problem = ArchiveProblem::CANNOT_OPEN;
        // errno is copied at once, because a later library call may overwrite it.
        status.error_number = errno;
        return EXIT_IO;
    }
    FileStat st;
    if (file_stat(file.get(), st) != 0) {
        status.problem = ArchiveProblem::NO_SIZE;
        return EXIT_IO;
    }
    int version = 0;
    uint32_t count = 0;
    const int rc = read_archive_header(file.get(), version, count);
    if (rc != 0) {
        status.problem = ArchiveProblem::BAD_HEADER;
        status.header_result = rc;
        status.version = version;
        return EXIT_CORRUPT;
    }
    entry_count = count;
    // Only a regular file has its size reported. Anything else yields UINT64_MAX, which a caller
    // must test for before doing arithmetic on it.
    file_size = st.is_regular ? st.size : ARCHIVE_SIZE_UNKNOWN;
    out = std::move(file);
    return 0;
}

int scan_archive_as(const ArchiveFormat& format, const char* path, int& version,
                    uint32_t& entry_count, uint64_t& file_size, ArchiveIndex& index,
                    int64_t& end_marker_offset, ArchiveStatus& status) {
    assert(format.read_archive_header != nullptr && format.decode_fields != nullptr);
    free_archive_index(index);
    status = ArchiveStatus{};
    status.legacy = format.legacy;
    File file = file_open(path, "rb");
    if (!file) {
        status.problem = ArchiveProblem::CANNOT_OPEN;
        status.error_number = errno;
        return -1;
    }
    FileStat st;
    if (file_stat(file.get(), st) != 0) {
        status.problem = ArchiveProblem::NO_SIZE;
        return -1;
    }
    const uint64_t size = st.size;
    uint32_t count = 0;
    const int rc = format.read_archive_header(file.get(), version, count);
    if (rc != 0) {
        status.problem = ArchiveProblem::BAD_HEADER;
        status.header_result = rc;
        status.version = version;
        return -1;
    }
    entry_count = count;

    auto fail = [&](ArchiveProblem problem) {
        status.problem = problem;
        free_archive_index(index);
        return -1;
    };
    ArchiveWalker walker;
    archive_walk_strict(walker, file.get(), size, format, ARCHIVE_HEADER_SIZE);
    SalvageStep step;
    while (archive_walk_next(walker, step)) {
        if (step.kind == SalvageKind::TrailingBytes) return fail(ArchiveProblem::TRAILING_BYTES);
        if (step.kind != SalvageKind::Entry) return fail(ArchiveProblem::CORRUPT_ENTRY_HEADER);
        EntryInfo& entry = step.entry;
        ArchiveIndexEntry item;
        item.offset = static_cast<int64_t>(step.offset);
        item.total_size = format.entry_header_size + entry.path.size() + entry.stored_size;
        item.is_dir = (entry.flags & ENTRY_FLAG_DIRECTORY) != 0 ? 1 : 0;
        item.group = entry_group_kind(entry);
        item.path = std::move(entry.path);
        archive_index_add(index, std::move(item));
        // Stored bytes running past the end of the file leave the next header unreadable; a
        // stored size beyond what a file position can hold cannot be sought over at all.
        if (step.data_present < entry.stored_size)
            return fail(entry.stored_size > static_cast<uint64_t>(INT64_MAX) - step.data_offset
                            ? ArchiveProblem::TRUNCATED
                            : ArchiveProblem::CORRUPT_ENTRY_HEADER);
    }
    assert(walker.end_marker != WALK_SIZE_UNKNOWN);
    file_size = size;
    end_marker_offset = static_cast<int64_t>(walker.end_marker);
    return 0;
}

int scan_archive(const char* path, int& version, uint32_t& entry_count, uint64_t& file_size,
                 ArchiveIndex& index, int64_t& end_marker_offset, ArchiveStatus& status) {
    return scan_archive_as(V5_FORMAT, path, version, entry_count, file_size, index,
                           end_marker_offset, status);
}

namespace {

// Whether the stored bytes of entry, at begin of image, are as they were written: every
// codeword as received is a codeword (no bit to correct; without a code the blob is the stored
// bytes), the blob passes its CRC16 and the content its SHA-256.
bool entry_as_written(const RecoveryImage& image, uint64_t begin, const EntryInfo& entry) {
    if (entry.flags & ENTRY_FLAG_DIRECTORY) return entry.stored_size == 0;
    if (entry_rs_level(entry) != 0) return false;
    ByteBuffer blob;
    byte_buffer_alloc(blob, entry.blob_size);
    if (entry.flags & ENTRY_FLAG_BCH) {
        const BchPoly* code = bch_find_by_id(entry_bch_id(entry));
        const BchContext* ctx = code != nullptr ? bch_context_get(*code) : nullptr;
        uint64_t stored = 0;
        if (ctx == nullptr || bch_encoded_size_checked(entry.blob_size, *code, stored) != 0 ||
            stored != entry.stored_size)
            return false;
        const uint64_t k = bch_data_bytes(*code);
        const uint64_t np = bch_parity_bytes(*code);
        std::vector<uint8_t> word(k + np);
        for (uint64_t done = 0, at = begin; done < entry.blob_size; done += k, at += k + np) {
            const uint64_t d = std::min(k, entry.blob_size - done);
            int corrected = 0;
            if (!recovery_image_read(image, at, word.data(), d + np) ||
                bch_decode_codeword_with(word.data(), d + np, d, *ctx, blob.data + done,
                                         &corrected) != 0 ||
                corrected != 0)
                return false;
        }
    } else if (entry.blob_size != entry.stored_size ||
               !recovery_image_read(image, begin, blob.data, entry.blob_size)) {
        return false;
    }
    if (crc16(blob.data, entry.blob_size) != entry.blob_crc16) return false;
    ByteBuffer content;
    return unpack_and_verify(blob.data, entry.blob_size, entry.level != 0, entry.content_sha256,
                             content, entry_content_limit(entry.original_size)) == 0;
}

} // namespace

bool archive_vouches_for_damage(const RecoveryImage& image, const RecoveryLayout& layout,
                                const RecoveryTable& table, const RecoveryDamage& damage) {
    const uint64_t D = layout.protected_size;
    const uint64_t B = layout.block_size;
    // Whether a block holding bytes [begin, end) is damaged or of unknown state.
    auto suspect = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin / B; begin < end && i <= (end - 1) / B; ++i) {
            if (damage.data_bad[i] != BLOCK_SOUND) return true;
        }
        return false;
    };
    // Whether such a block differs from a checksum whose chunk checked out.
    auto disproved = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin / B; begin < end && i <= (end - 1) / B; ++i) {
            if (damage.data_bad[i] != BLOCK_SOUND && table.known[i] == TABLE_SOUND) return true;
        }
        return false;
    };
    if (!suspect(0, D)) return true;
    if (D < ARCHIVE_HEADER_SIZE + END_MARKER_SIZE) return false;
    // The entries from the first to the end marker, each header sound where it stands.
    uint64_t pos = ARCHIVE_HEADER_SIZE;
    uint64_t entries = 0;
    std::vector<uint8_t> bytes(ENTRY_HEADER_SIZE);
    while (D - pos > END_MARKER_SIZE) {
        EntryInfo entry;
        if (D - pos < ENTRY_HEADER_SIZE ||
            !recovery_image_read(image, pos, bytes.data(), ENTRY_HEADER_SIZE))
            return false;
        const uint64_t n = std::min<uint64_t>(D - pos, ENTRY_HEADER_SIZE + get_le16(bytes.data()));
        bytes.resize(n);
        if (!recovery_image_read(image, pos, bytes.data(), n) ||
            !entry_header_at(bytes.data(), n, D, entry))
            return false;
        const uint64_t begin = pos + ENTRY_HEADER_SIZE + entry.path.size();
        if (begin > D - END_MARKER_SIZE || D - END_MARKER_SIZE - begin < entry.stored_size)
            return false;
        // A stored path has only its 16-bit check (a change by a multiple of the CRC16's generator
        // keeps it), and none at all in an entry without the flag: a block holding one is
        // vouched for only where its own checksum is in doubt (its chunk damaged), never against
        // a value that checked out, flagged or not.
        if (disproved(pos + ENTRY_HEADER_SIZE, begin)) return false;
        if (suspect(begin, begin + entry.stored_size) && !entry_as_written(image, begin, entry))
            return false;
        pos = begin + entry.stored_size;
        ++entries;
    }
    uint8_t end[END_MARKER_SIZE];
    uint8_t header[ARCHIVE_HEADER_SIZE];
    if (D - pos != END_MARKER_SIZE || !recovery_image_read(image, pos, end, END_MARKER_SIZE) ||
        get_le16(end) != 0 || !recovery_image_read(image, 0, header, ARCHIVE_HEADER_SIZE))
        return false;
    // The archive header as a writer makes it.
    if (suspect(0, ARCHIVE_HEADER_SIZE)) {
        if (std::memcmp(header + ARCHIVE_OFF_MAGIC, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC) != 0 ||
            header[ARCHIVE_OFF_VERSION] != ARCHIVE_VERSION || header[ARCHIVE_OFF_RESERVED1] != 0 ||
            get_le32(header + ARCHIVE_OFF_ENTRY_COUNT) != entries)
            return false;
        for (uint64_t i = ARCHIVE_OFF_RESERVED2; i < ARCHIVE_HEADER_SIZE; ++i) {
            if (header[i] != 0) return false;
        }
    }
    return true;
}

} // namespace varnu
