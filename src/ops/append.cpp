// Append mode. New entries are always encoded into a temporary file first, so an input that
// cannot be read or encoded leaves the archive untouched. In-place appends are undone on
// failure (cut back to the old end marker, old entry count restored); rewrites replace the
// archive only by rename, with the old permission bits and the directory forced to disk.
#include "ops/append.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_group.h"
#include "archive/archive_read.h"
#include "archive/archive_scan.h"
#include "ops/create.h"
#include "ops/inputs.h"
#include "ops/mode_common.h"
#include "ops/progress.h"
#include "ops/record_ops.h"
#include "ops/solid.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "platform/output_tree.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

const char* skipped_suffix(size_t skipped) {
    return skipped > 0 ? " [some files skipped]" : "";
}

// Removes the temporary file on every path that does not hand it over.
struct TempGuard {
    std::string path;
    bool armed = true;
    ~TempGuard() {
        if (armed && !path.empty()) (void)path_unlink(path.c_str());
    }
};

// The archive's directory and name as its temporary files are made: the file a link names.
std::string append_target(const char* archive) {
    std::string target;
    if (path_resolve(archive, target) != 0) target = archive;
    return target;
}

int write_end_marker(std::FILE* stream) {
    return file_write(stream, END_MARKER, END_MARKER_SIZE) == END_MARKER_SIZE ? 0 : -1;
}

int write_header_count(std::FILE* archive, uint32_t total) {
    uint8_t version = ARCHIVE_VERSION;
    uint8_t count[4];
    put_le32(count, total);
    if (file_seek(archive, ARCHIVE_OFF_VERSION, SEEK_SET) != 0) return -1;
    if (file_write(archive, &version, 1) != 1) return -1;
    if (file_seek(archive, ARCHIVE_OFF_ENTRY_COUNT, SEEK_SET) != 0) return -1;
    if (file_write(archive, count, 4) != 4) return -1;
    return 0;
}

// Puts an in-place append back: the archive ends at its old end marker again and carries its
// old entry count, forced to disk. Best effort; errno of the original failure is kept.
void restore_archive(std::FILE* archive, int64_t end_marker_offset, uint32_t old_count) {
    int saved = errno;
    std::clearerr(archive);
    // The old marker goes back before anything is cut, so that no moment of the restore leaves
    // the old entries without an end.
    if (file_seek(archive, end_marker_offset, SEEK_SET) == 0 && write_end_marker(archive) == 0 &&
        file_sync(archive) == 0 &&
        file_truncate(archive, static_cast<uint64_t>(end_marker_offset) + END_MARKER_SIZE) == 0) {
        (void)write_header_count(archive, old_count);
    }
    (void)file_sync(archive);
    errno = saved;
}

// Writes the new entries of list into out (a temporary file), counting in changed the inputs
// that changed while they were read: EXIT_OK, or EXIT_IO when that failed, after failed() named
// a failed write of out (write_entries names unreadable and unencodable inputs, not that).
template <typename Failed>
int append_write_new(std::FILE* out, const InputList& list, int level, const EccChoice& ecc,
                     int threads, const Report& report, const StreamSettings& stream,
                     const SolidSettings& solid, size_t& changed, Failed&& failed) {
    int any_bch = 0;
    uint64_t total_original = 0, total_stored = 0;
    if (write_entries(out, list, level, ecc, any_bch, total_original, total_stored, changed,
                      threads, report, stream, solid) != 0)
        return std::ferror(out) ? failed() : EXIT_IO;
    return EXIT_OK;
}

// The summary of an append once it is in place (added entries, the new total, how many it
// replaced); the status of the run: 2 when inputs were skipped or changed while read.
int append_finished(const Report& report, const char* archive, size_t added, uint32_t total,
                    size_t replaced, size_t skipped, size_t changed) {
    if (report.progress) report.progress->finish();
    if (replaced == 0)
        report_summary(report, "%s: added %zu entries to %s (%u entries total)%s\n", program_name(),
                       added, archive, total, skipped_suffix(skipped));
    else
        report_summary(report, "%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n",
                       program_name(), added, archive, total, replaced, skipped_suffix(skipped));
    return skipped > 0 || changed > 0 ? EXIT_IO : EXIT_OK;
}

// Reads the entry whose header stands at offset: its header and, with content, its decoded
// content. 0, or -1 (unreadable, or the content does not check out).
int read_entry_at(std::FILE* stream, int64_t offset, EntryInfo& entry, ByteBuffer* content) {
    if (file_seek(stream, offset, SEEK_SET) != 0 || read_entry_header(stream, entry) != 0)
        return -1;
    if (content == nullptr) return 0;
    ByteBuffer stored;
    byte_buffer_alloc(stored, entry.stored_size);
    if (file_read(stream, stored.data, entry.stored_size) != entry.stored_size) return -1;
    DecodedEntry decoded;
    const EntryDecodeInput in =
        entry_decode_input(entry, stored.data, entry_content_limit(entry.original_size), nullptr);
    if (decode_entry(in, decoded) != 0 || decoded.content.length != entry.original_size) return -1;
    *content = std::move(decoded.content);
    return 0;
}

// A solid group of the archive: where its index entry stands in the scan's index, its members,
// and which of them stay (a member whose stored path an input takes is replaced).
struct HeldGroup {
    size_t entry = 0;
    GroupIndex index;
    std::vector<char> keep;
    bool touched = false;
};

// Reads the index of every group of the archive, and checks that its data entry follows with
// the size, digest and path the index names: 0, or -1 with the path of the group's entry that
// does not read (bad set; empty when the archive could not be opened).
int read_groups(const char* archive, const ArchiveIndex& index, std::vector<HeldGroup>& groups,
                std::string& bad) {
    File stream = file_open(archive, "rb");
    if (!stream) return -1;
    for (size_t i = 0; i < index.entries.size(); ++i) {
        if (index.entries[i].group != ENTRY_FLAG_GROUP_INDEX) continue;
        bad = index.entries[i].path;
        HeldGroup group;
        group.entry = i;
        EntryInfo entry, data;
        ByteBuffer content;
        if (read_entry_at(stream.get(), index.entries[i].offset, entry, &content) != 0 ||
            group_index_decode(content.data, content.length, group.index) != 0 ||
            i + 1 >= index.entries.size())
            return -1;
        bad = index.entries[i + 1].path;
        if (read_entry_at(stream.get(), index.entries[i + 1].offset, data, nullptr) != 0 ||
            !group_data_matches(group.index, data))
            return -1;
        group.keep.assign(group.index.members.size(), 1);
        groups.push_back(std::move(group));
    }
    bad.clear();
    return 0;
}

int append_incremental(const char* archive, std::FILE* out, const InputList& list, int level,
                       const EccChoice& ecc, int64_t end_marker_offset, uint32_t old_count,
                       uint32_t total, size_t skipped, int threads, const Report& report,
                       const StreamSettings& stream, const SolidSettings& solid) {
    TempGuard guard;
    File temp = open_temp_beside(append_target(archive).c_str(), guard.path);
    if (!temp) return EXIT_IO;
    // write_entries names unreadable and unencodable inputs but not a failed write (a full
    // file system, say); that one is named here, so that no failure goes unexplained.
    auto temp_failed = [&]() {
        report_error(report, "%s: failed appending to %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    };
    size_t changed = 0;
    if (const int written = append_write_new(temp.get(), list, level, ecc, threads, report, stream,
                                             solid, changed, temp_failed);
        written != EXIT_OK)
        return written;
    if (std::fflush(temp.get()) != 0 || file_seek(temp.get(), 0, SEEK_END) != 0)
        return temp_failed();
    int64_t new_bytes = file_tell(temp.get());
    if (new_bytes < 0) return temp_failed();

    auto fail = [&](const char* format) {
        report_error(report, format, program_name(), archive, error_text(errno));
        restore_archive(out, end_marker_offset, old_count);
        return EXIT_IO;
    };
    // The new entries go in behind the old end marker first, all but their first two bytes,
    // followed by the new end marker; only then do those two bytes replace the old marker.
    // Until that two-byte write the archive still ends at its old marker (with bytes after
    // it), so an interrupted append never leaves the old entries without an end.
    uint8_t first[END_MARKER_SIZE];
    if (file_seek(temp.get(), 0, SEEK_SET) != 0 ||
        file_read(temp.get(), first, END_MARKER_SIZE) != END_MARKER_SIZE ||
        file_seek(out, end_marker_offset + static_cast<int64_t>(END_MARKER_SIZE), SEEK_SET) != 0)
        return fail("%s: failed appending to %s: %s\n");
    if (copy_bytes(temp.get(), out, static_cast<uint64_t>(new_bytes) - END_MARKER_SIZE) != 0)
        return fail("%s: failed appending to %s: %s\n");
    temp.close();
    (void)path_unlink(guard.path.c_str());
    guard.armed = false;
    if (write_end_marker(out) != 0) return fail("%s: failed appending to %s: %s\n");
    if (file_sync(out) != 0) return fail("%s: failed writing %s: %s\n");
    if (file_seek(out, end_marker_offset, SEEK_SET) != 0 ||
        file_write(out, first, END_MARKER_SIZE) != END_MARKER_SIZE)
        return fail("%s: failed appending to %s: %s\n");
    // The new entries and end marker reach the disk before the header names the new count,
    // so a crash in between leaves a readable archive holding the new set.
    if (file_sync(out) != 0) return fail("%s: failed writing %s: %s\n");
    if (write_header_count(out, total) != 0) return fail("%s: failed updating header of %s: %s\n");
    if (file_sync(out) != 0) return fail("%s: failed writing %s: %s\n");
    return append_finished(report, archive, list.items.size(), total, 0, skipped, changed);
}

int append_rewrite(const char* archive, const InputList& list, int level, const EccChoice& ecc,
                   const ArchiveIndex& index, const std::vector<uint8_t>& replaced,
                   size_t replaced_count, uint32_t total, size_t skipped, int threads,
                   uint32_t recovery, const Report& report, const StreamSettings& stream,
                   const SolidSettings& solid, const std::vector<HeldGroup>& groups) {
    // The rewritten archive replaces the file the path leads to: an archive reached through a
    // symbolic link is rewritten where it lies, and the link stays a link.
    const std::string target = append_target(archive);
    TempGuard guard;
    File temp = open_temp_beside(target.c_str(), guard.path);
    if (!temp) return EXIT_IO;
    auto write_failed = [&]() {
        report_error(report, "%s: failed writing %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    };
    if (write_archive_header(temp.get(), total, ARCHIVE_VERSION) != 0) return write_failed();
    {
        File source = file_open(archive, "rb");
        if (!source) {
            report_error(report, "%s: cannot open %s: %s\n", program_name(), archive,
                         error_text(errno));
            return EXIT_IO;
        }
        // A group that loses members is written anew, in its place, with those that stay.
        std::vector<const HeldGroup*> regroup(index.entries.size(), nullptr);
        for (const HeldGroup& group : groups)
            if (group.touched) regroup[group.entry] = &group;
        Compressor compressor;
        for (size_t i = 0; i < index.entries.size(); ++i) {
            if (regroup[i] != nullptr) {
                const HeldGroup& group = *regroup[i];
                EntryInfo data;
                ByteBuffer content;
                EncodedGroup encoded;
                if (read_entry_at(source.get(), index.entries[i + 1].offset, data, &content) != 0) {
                    report_error(report,
                                 "%s: %s: corrupt or unrecoverable data; nothing appended\n",
                                 program_name(), printable(index.entries[i + 1].path).c_str());
                    return EXIT_CORRUPT;
                }
                const int rc = solid_regroup(group.index, content.data, group.keep, level, ecc,
                                             compressor, encoded);
                if (rc < 0) return write_failed();
                if (rc == 0 && solid_write_group(temp.get(), encoded) != 0) return write_failed();
                ++i; // its data entry
                continue;
            }
            if (replaced[i]) continue;
            const ArchiveIndexEntry& entry = index.entries[i];
            if (file_seek(source.get(), entry.offset, SEEK_SET) != 0 ||
                copy_bytes(source.get(), temp.get(), entry.total_size) != 0) {
                if (errno == 0) errno = EIO;
                report_error(report, "%s: failed rewriting %s: %s\n", program_name(), archive,
                             error_text(errno));
                return EXIT_IO;
            }
        }
    }
    size_t changed = 0;
    if (const int written = append_write_new(temp.get(), list, level, ecc, threads, report, stream,
                                             solid, changed, write_failed);
        written != EXIT_OK)
        return written;
    if (write_end_marker(temp.get()) != 0) return write_failed();
    if (recovery != 0) {
        // The record covers the rewritten archive; the rename below puts both in place at once.
        const int64_t end = file_tell(temp.get());
        uint64_t record_size = 0;
        const int rc = end < 0 ? -1
                               : write_recovery_record(temp.get(), static_cast<uint64_t>(end),
                                                       recovery, record_size);
        if (rc == -2) {
            if (report.progress) report.progress->finish();
            fail_out_of_memory();
        }
        if (rc != 0) return write_failed();
    }
    // The rewritten archive keeps the permission bits of the one it replaces.
    FileStat old_stat;
    if (path_stat(target.c_str(), old_stat) == 0)
        (void)path_chmod(guard.path.c_str(), old_stat.mode);
    if (file_sync(temp.get()) != 0) return write_failed();
    if (temp.close() != 0) return write_failed();
    if (path_rename(guard.path.c_str(), target.c_str()) != 0) {
        report_error(report, "%s: cannot replace %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    }
    guard.armed = false;
    // Force the directory entry of the rename to disk, so a crash cannot bring the old back.
    (void)dir_sync(parent_directory(target).c_str());
    // A rewrite for the recovery record alone reports as an in-place append does.
    return append_finished(report, archive, list.items.size(), total, replaced_count, skipped,
                           changed);
}

// Opens the archive for reading and writing and takes the one-writer lock, so that no other
// append or create runs between this run's scan and its commit. A rewrite by the writer this
// run waited for replaces the file by rename: the new file is opened and locked in its place.
// 0 with locked open at the archive, or EXIT_IO after the message.
int open_locked(const char* archive, File& locked) {
    for (;;) {
        locked = file_open(archive, "r+b");
        if (!locked) {
            print_error("%s: cannot open %s: %s\n", program_name(), archive, error_text(errno));
            return EXIT_IO;
        }
        if (lock_archive(locked.get(), archive) != 0) {
            print_error("%s: cannot lock %s: %s\n", program_name(), archive, error_text(errno));
            return EXIT_IO;
        }
        if (file_is_at(locked.get(), archive)) return 0;
    }
}

// What a walk over the entry headers found: the end marker's position and the entries before it.
struct HeaderWalk {
    uint32_t header_count = 0;
    int64_t end_marker = -1; // -1: no sound chain of headers up to an end marker
    uint32_t entries = 0;
    uint64_t file_size = 0;
};

// Reads entry headers from the stream's position until an end marker; each entry's stored
// bytes must lie inside the file. Returns 0 (end_marker and entries set) or -1. Prints nothing.
int walk_headers(std::FILE* stream, uint64_t file_size, int64_t& end_marker, uint32_t& entries,
                 std::vector<EntryInfo>* found = nullptr) {
    for (;;) {
        const int64_t pos = file_tell(stream);
        EntryInfo entry;
        const int r = pos < 0 ? -1 : read_entry_header(stream, entry);
        if (r == 1) {
            end_marker = pos;
            return 0;
        }
        const int64_t here = file_tell(stream);
        if (r != 0 || here < 0 || static_cast<uint64_t>(here) > file_size ||
            entry.stored_size > file_size - static_cast<uint64_t>(here) ||
            file_seek(stream, static_cast<int64_t>(entry.stored_size), SEEK_CUR) != 0)
            return -1;
        ++entries;
        if (found != nullptr) found->push_back(std::move(entry));
    }
}

// Walks the archive open as stream from its header. 0 when the header is a usable v5 header
// (walk filled; end_marker -1 when the chain of headers breaks), -1 otherwise.
int walk_archive(std::FILE* stream, HeaderWalk& walk) {
    FileStat st;
    int version = 0;
    if (file_stat(stream, st) != 0 || file_seek(stream, 0, SEEK_SET) != 0 ||
        read_archive_header(stream, version, walk.header_count) != 0)
        return -1;
    walk.file_size = st.size;
    if (walk_headers(stream, st.size, walk.end_marker, walk.entries) != 0) walk.end_marker = -1;
    return 0;
}

// Every entry whose header starts at offset (the first with its two leading bytes replaced by
// first) and runs to an end marker that closes the file; each file entry decodes to its
// content. 0 with the number of entries, or -1.
int verify_new_entries(std::FILE* stream, uint64_t file_size, int64_t offset,
                       const uint8_t first[END_MARKER_SIZE], uint32_t& count) {
    // The first header is read through a copy holding the two missing bytes.
    std::vector<uint8_t> head(static_cast<size_t>(ENTRY_HEADER_SIZE + MAX_STORED_PATH));
    head[0] = first[0];
    head[1] = first[1];
    const uint64_t path_length = get_le16(first);
    const uint64_t head_length = ENTRY_HEADER_SIZE + path_length;
    if (static_cast<uint64_t>(offset) + head_length > file_size ||
        file_seek(stream, offset + static_cast<int64_t>(END_MARKER_SIZE), SEEK_SET) != 0 ||
        file_read(stream, head.data() + END_MARKER_SIZE, head_length - END_MARKER_SIZE) !=
            head_length - END_MARKER_SIZE)
        return -1;
    std::FILE* copy = fmemopen(head.data(), static_cast<size_t>(head_length), "rb");
    if (copy == nullptr) return -1;
    EntryInfo entry;
    const int r = read_entry_header(copy, entry);
    std::fclose(copy);
    if (r != 0) return -1;
    std::vector<EntryInfo> entries;
    entries.push_back(std::move(entry));
    int64_t end_marker = -1;
    uint32_t more = 0;
    if (file_seek(stream, offset + static_cast<int64_t>(head_length), SEEK_SET) != 0) return -1;
    const uint64_t stored_first = entries[0].stored_size;
    if (stored_first > file_size - (static_cast<uint64_t>(offset) + head_length) ||
        file_seek(stream, static_cast<int64_t>(stored_first), SEEK_CUR) != 0 ||
        walk_headers(stream, file_size, end_marker, more, &entries) != 0 ||
        static_cast<uint64_t>(end_marker) + END_MARKER_SIZE != file_size)
        return -1;
    // Now every entry whole: decoded and checked against its digest.
    if (file_seek(stream, offset, SEEK_SET) != 0) return -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryInfo& e = entries[i];
        const int64_t data_at = file_tell(stream) + static_cast<int64_t>(ENTRY_HEADER_SIZE) +
                                static_cast<int64_t>(e.path.size());
        if (file_seek(stream, data_at, SEEK_SET) != 0) return -1;
        if ((e.flags & ENTRY_FLAG_DIRECTORY) != 0) {
            if (file_seek(stream, static_cast<int64_t>(e.stored_size), SEEK_CUR) != 0) return -1;
            continue;
        }
        ByteBuffer stored;
        byte_buffer_alloc(stored, e.stored_size);
        if (file_read(stream, stored.data, e.stored_size) != e.stored_size) return -1;
        DecodedEntry decoded;
        const int rc =
            decode_entry(EntryDecodeInput{.stored = stored.data,
                                          .stored_len = e.stored_size,
                                          .level = e.level,
                                          .code_used = (e.flags & ENTRY_FLAG_BCH) ? 1 : 0,
                                          .code_id = entry_bch_id(e),
                                          .expected_sha256 = e.content_sha256,
                                          .blob_len = e.blob_size,
                                          .stored_crc16 = e.blob_crc16,
                                          .max_content = entry_content_limit(e.original_size)},
                         decoded);
        if (decoded.crc16_mismatch) report_crc16_mismatch(e.blob_crc16, decoded.crc16_computed);
        if (rc != 0 || decoded.content.length != e.original_size) return -1;
    }
    count = static_cast<uint32_t>(entries.size());
    return 0;
}

// An in-place append writes the new entries behind the old end marker (all but their first
// two bytes, then the new end marker), replaces the old marker by those two bytes and then
// the header's count. A run stopped on the way leaves, after the old entries and their end
// marker, part or all of the new bytes, or a header whose count is short. Such an archive is
// completed when the two missing bytes are the only ones that fit the first new header's
// CRC-32 and every new entry then reads whole and decodes; otherwise it is cut back to the
// old end marker. Anything that does not look like those traces is left to the scanner.
// 0, or EXIT_IO after a message when the archive could not be put right.
int recover_interrupted_append(const char* archive, std::FILE* stream) {
    HeaderWalk walk;
    if (walk_archive(stream, walk) != 0 || walk.end_marker < 0) return 0;
    const uint64_t after_marker = static_cast<uint64_t>(walk.end_marker) + END_MARKER_SIZE;
    auto fix_count = [&](uint32_t count) {
        return write_header_count(stream, count) == 0 && file_sync(stream) == 0;
    };
    auto io_failed = [&]() {
        print_error("%s: failed repairing %s: %s\n", program_name(), archive, error_text(errno));
        return EXIT_IO;
    };
    if (walk.file_size == after_marker) {
        // A count short of the entries: the run stopped just before writing the new count.
        if (walk.header_count >= walk.entries) return 0;
        if (!fix_count(walk.entries)) return io_failed();
        print_error("%s: completed an interrupted append to %s (%u entries total)\n",
                    program_name(), archive, walk.entries);
        return 0;
    }
    if (walk.header_count != walk.entries) return 0;
    // A recovery record after the end marker is no trace of an append.
    if (recovery_trailer_in_file(stream, after_marker, walk.file_size)) return 0;
    const uint64_t tail = walk.file_size - after_marker;
    if (tail < ENTRY_HEADER_SIZE - END_MARKER_SIZE) return 0;
    uint8_t header[ENTRY_HEADER_SIZE];
    if (file_seek(stream, static_cast<int64_t>(after_marker), SEEK_SET) != 0 ||
        file_read(stream, header + END_MARKER_SIZE, ENTRY_HEADER_SIZE - END_MARKER_SIZE) !=
            ENTRY_HEADER_SIZE - END_MARKER_SIZE)
        return 0;
    // The path lengths for which the first new header checks out.
    std::vector<uint16_t> fits;
    for (uint32_t length = 1; length <= MAX_STORED_PATH; ++length) {
        put_le16(header, static_cast<uint16_t>(length));
        if (crc32(header, ENTRY_CRC_COVERED) == get_le32(header + ENTRY_CRC_COVERED))
            fits.push_back(static_cast<uint16_t>(length));
    }
    if (fits.empty()) return 0; // not the traces of an append
    uint32_t added = 0;
    if (fits.size() == 1) {
        uint8_t first[END_MARKER_SIZE];
        put_le16(first, fits[0]);
        if (verify_new_entries(stream, walk.file_size, walk.end_marker, first, added) == 0) {
            if (file_seek(stream, walk.end_marker, SEEK_SET) != 0 ||
                file_write(stream, first, END_MARKER_SIZE) != END_MARKER_SIZE ||
                file_sync(stream) != 0 || !fix_count(walk.entries + added))
                return io_failed();
            print_error("%s: completed an interrupted append to %s (%u entries total)\n",
                        program_name(), archive, walk.entries + added);
            return 0;
        }
    }
    if (file_truncate(stream, after_marker) != 0 || file_sync(stream) != 0) return io_failed();
    print_error("%s: cut %s back to its last end marker: an earlier append was "
                "interrupted\n",
                program_name(), archive);
    return 0;
}

} // namespace

File open_temp_beside(const char* archive_path, std::string& temp_path) {
    File out;
    const int rc =
        file_create_unique(temp_prefix_for(archive_path), TEMP_SUFFIX_LENGTH, 0600, out, temp_path);
    if (rc == 0) return out;
    if (rc == -1)
        print_error("%s: cannot create temp file %s: %s\n", program_name(), temp_path.c_str(),
                    error_text(errno));
    temp_path.clear();
    return File();
}

int copy_bytes(std::FILE* source, std::FILE* destination, uint64_t n) {
    std::vector<uint8_t> buffer(static_cast<size_t>(n < COPY_CHUNK ? n : COPY_CHUNK));
    while (n > 0) {
        uint64_t want = n < COPY_CHUNK ? n : COPY_CHUNK;
        size_t got = std::fread(buffer.data(), 1, static_cast<size_t>(want), source);
        if (got == 0) {
            if (!std::ferror(source)) errno = EIO; // the source ended early
            return -1;
        }
        if (std::fwrite(buffer.data(), 1, got, destination) != got) return -1;
        n -= got;
    }
    return 0;
}

int run_append(const char* archive_path, const char* const* inputs, int ninputs, int level,
               const EccChoice& ecc, int threads, uint32_t recovery, const Report& caller_report,
               const StreamSettings& stream, const InputRules& rules, const SolidSettings& solid) {
    FileStat st;
    if (path_stat(archive_path, st) != 0) {
        if (errno == ENOENT)
            return create_archive(inputs, ninputs, archive_path, level, ecc, OVERWRITE_FORCE,
                                  threads, recovery, caller_report, stream, rules, solid);
        print_error("%s: cannot stat %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    // From here to the commit no other writer touches the archive.
    File locked;
    if (int opened = open_locked(archive_path, locked); opened != 0) return opened;
    remove_stale_temps(append_target(archive_path).c_str());
    if (int recovered = recover_interrupted_append(archive_path, locked.get()); recovered != 0)
        return recovered;
    int version = 0;
    uint32_t old_count = 0;
    uint64_t file_size = 0;
    int64_t end_marker_offset = 0;
    ArchiveIndex index;
    ArchiveStatus archive_status;
    if (scan_archive(archive_path, version, old_count, file_size, index, end_marker_offset,
                     archive_status) != 0) {
        print_error("%s", archive_status_message(archive_path, archive_status).c_str());
        return EXIT_CORRUPT;
    }

    // The groups' members are stored paths too; new groups are numbered after the last one.
    std::vector<HeldGroup> groups;
    std::string bad_group;
    if (read_groups(archive_path, index, groups, bad_group) != 0) {
        if (bad_group.empty()) {
            print_error("%s: cannot read %s: %s\n", program_name(), archive_path,
                        error_text(errno));
            return EXIT_IO;
        }
        print_error("%s: %s: corrupt or unrecoverable data; nothing appended\n", program_name(),
                    printable(bad_group).c_str());
        return EXIT_CORRUPT;
    }
    SolidSettings new_groups = solid;
    for (const HeldGroup& group : groups)
        new_groups.first_group = std::max(new_groups.first_group, group.index.number + 1);

    InputList list;
    size_t skipped = 0;
    std::string archive_abs = absolute_path(archive_path);
    const int collected =
        collect_inputs(inputs, ninputs, archive_abs.c_str(), "the archive", list, skipped, rules);
    if (collected != 0) return collected == -2 ? EXIT_USAGE : EXIT_IO;

    // Where each name first occurs in the archive (file order), as extraction sees it: "x" and
    // "x/" are one name, so a file and a directory of one name replace each other. A group's
    // own entries hold no file of the user's: an input stored at one of their paths is an entry
    // of its own, and never takes the place of the group's index or data.
    std::unordered_map<std::string, size_t> first_entry;
    first_entry.reserve(index.entries.size());
    for (size_t i = 0; i < index.entries.size(); ++i)
        if (index.entries[i].group == 0)
            first_entry.emplace(output_name_key(index.entries[i].path), i);

    // Directories the archive already holds are neither duplicated nor replaced.
    std::vector<InputItem> kept;
    kept.reserve(list.items.size());
    for (InputItem& item : list.items) {
        auto found = first_entry.find(output_name_key(item.stored_path));
        if (item.is_dir && found != first_entry.end() && index.entries[found->second].is_dir)
            continue;
        kept.push_back(std::move(item));
    }
    list.items = std::move(kept);
    list.count = list.items.size();
    if (list.items.empty()) {
        report_summary(caller_report, "%s: nothing to add to %s\n", program_name(), archive_path);
        return EXIT_OK;
    }

    // Damage that the scan cannot see (a stored path, stored bytes) but the record can would
    // be taken as true by the new record: such an archive is healed first.
    const uint64_t protected_size = static_cast<uint64_t>(end_marker_offset) + END_MARKER_SIZE;
    const int64_t damaged = recovery_damaged_archive_blocks(archive_path, protected_size);
    if (damaged < 0) {
        print_error("%s: cannot read %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    if (damaged > 0) {
        print_error("%s: %s: its recovery record shows %lld damaged blocks; nothing appended. "
                    "Heal it first: varnu -r %s DIR --rebuild HEALED\n",
                    program_name(), archive_path, static_cast<long long>(damaged), archive_path);
        return EXIT_CORRUPT;
    }
    // The first entry (in file order) with an input's stored path is replaced; a group member
    // with it leaves its group, which is written anew (or dropped with its last member).
    std::unordered_map<std::string, std::pair<size_t, size_t>> member_at;
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t k = 0; k < groups[g].index.members.size(); ++k)
            member_at.emplace(output_name_key(groups[g].index.members[k].entry.path),
                              std::make_pair(g, k));
    std::vector<uint8_t> replaced(index.entries.size(), 0);
    size_t replaced_count = 0;
    uint64_t dropped_entries = 0;
    for (const InputItem& item : list.items) {
        const std::string key = output_name_key(item.stored_path);
        auto found = first_entry.find(key);
        if (found != first_entry.end() && !replaced[found->second]) {
            replaced[found->second] = 1;
            ++replaced_count;
            ++dropped_entries;
            continue;
        }
        auto member = member_at.find(key);
        if (member == member_at.end()) continue;
        HeldGroup& group = groups[member->second.first];
        if (!group.keep[member->second.second]) continue;
        group.keep[member->second.second] = 0;
        group.touched = true;
        ++replaced_count;
        if (std::find(group.keep.begin(), group.keep.end(), 1) == group.keep.end())
            dropped_entries += 2;
    }
    const bool regroups = std::any_of(groups.begin(), groups.end(),
                                      [](const HeldGroup& group) { return group.touched; });
    uint64_t total64 =
        index.entries.size() + solid_entry_count(solid_plan(list, new_groups)) - dropped_entries;
    uint32_t total = static_cast<uint32_t>(total64);
    Progress progress(caller_report.progress_tty, input_list_bytes(list));
    Report report = caller_report;
    if (progress.active()) report.progress = &progress;
    // An archive with a recovery record keeps one (at its size unless --recovery gives
    // another); it is always rewritten, so that a crash leaves the old archive with its old
    // record or the new one with its new record.
    if (recovery == 0) recovery = existing_recovery_hundredths(archive_path, protected_size);
    if (replaced_count == 0 && recovery == 0 && !regroups)
        return append_incremental(archive_path, locked.get(), list, level, ecc, end_marker_offset,
                                  old_count, total, skipped, threads, report, stream, new_groups);
    return append_rewrite(archive_path, list, level, ecc, index, replaced, replaced_count, total,
                          skipped, threads, recovery, report, stream, new_groups, groups);
}

} // namespace varnu
