// Append mode. New entries are always encoded into a temporary file first, so an input that
// cannot be read or encoded leaves the archive untouched. In-place appends are undone on
// failure (cut back to the old end marker, old entry count restored); rewrites replace the
// archive only by rename, with the old permission bits and the directory forced to disk.
#include "ops/append.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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

constexpr const char* APPEND_FAILED = "%s: failed appending to %s: %s\n";
constexpr const char* WRITE_FAILED = "%s: failed writing %s: %s\n";

// What -a was asked to add and how.
struct AppendSettings {
    const char* const* inputs;
    int ninputs;
    const InputRules& rules;
    WriteSettings write;
};

// One run of -a on an archive that exists, from the lock to the commit: the archive as its scan
// found it (entries, groups, end marker), the inputs collected, which of its entries and group
// members they replace, then the new entries appended in place or the archive rewritten.
class AppendRun {
  public:
    AppendRun(const char* archive, const AppendSettings& settings, const Report& caller_report)
        : archive_(archive), settings_(settings), recovery_(settings.write.recovery),
          caller_report_(caller_report), report_(caller_report) {}

    // The exit status, as run_append's.
    int run() {
        if (const int read = read_archive(); read != 0) return read;
        if (const int collected = collect(); collected != 0) return collected;
        if (list_.items.empty()) {
            report_summary(caller_report_, "%s: nothing to add to %s\n", program_name(), archive_);
            return EXIT_OK;
        }
        if (const int refused = refuse_damaged(); refused != 0) return refused;
        mark_replaced();
        const bool regroups = std::any_of(groups_.begin(), groups_.end(),
                                          [](const HeldGroup& group) { return group.touched; });
        const uint64_t total = index_.entries.size() +
                               solid_entry_count(solid_plan(list_, new_groups_)) - dropped_entries_;
        total_ = static_cast<uint32_t>(total);
        progress_.emplace(caller_report_.progress_tty, input_list_bytes(list_));
        if (progress_->active()) report_.progress = &*progress_;
        // An archive with a recovery record keeps one (at its size unless --recovery gives
        // another); it is always rewritten, so that a crash leaves the old archive with its old
        // record or the new one with its new record.
        if (recovery_ == 0) recovery_ = existing_recovery_hundredths(archive_, protected_size_);
        if (replaced_count_ == 0 && recovery_ == 0 && !regroups) return append_incremental();
        return append_rewrite();
    }

  private:
    // From here to the commit no other writer touches the archive: takes the lock, puts right
    // what an interrupted append left and scans the archive. 0, or the status after the
    // message.
    int read_archive() {
        if (int opened = open_locked(archive_, locked_); opened != 0) return opened;
        remove_stale_temps(append_target(archive_).c_str());
        if (int recovered = recover_interrupted_append(archive_, locked_.get()); recovered != 0)
            return recovered;
        int version = 0;
        uint64_t file_size = 0;
        ArchiveStatus archive_status;
        if (scan_archive(archive_, version, old_count_, file_size, index_, end_marker_offset_,
                         archive_status) != 0) {
            print_error("%s", archive_status_message(archive_, archive_status).c_str());
            return EXIT_CORRUPT;
        }
        protected_size_ = static_cast<uint64_t>(end_marker_offset_) + END_MARKER_SIZE;
        return read_held_groups();
    }

    // The groups' members are stored paths too; new groups are numbered after the last one.
    // 0, or the status after the message.
    int read_held_groups() {
        std::string bad_group;
        if (read_groups(archive_, index_, groups_, bad_group) != 0) {
            if (bad_group.empty()) {
                print_error("%s: cannot read %s: %s\n", program_name(), archive_,
                            error_text(errno));
                return EXIT_IO;
            }
            print_error("%s: %s: corrupt or unrecoverable data; nothing appended\n", program_name(),
                        printable(bad_group).c_str());
            return EXIT_CORRUPT;
        }
        new_groups_ = settings_.write.solid;
        for (const HeldGroup& group : groups_)
            new_groups_.first_group = std::max(new_groups_.first_group, group.index.number + 1);
        return 0;
    }

    // Collects the inputs, less the directories the archive already holds (they are neither
    // duplicated nor replaced): 0, or the status.
    int collect() {
        const std::string archive_abs = absolute_path(archive_);
        const int collected =
            collect_inputs(settings_.inputs, settings_.ninputs, archive_abs.c_str(), "the archive",
                           list_, skipped_, settings_.rules);
        if (collected != 0) return collected == -2 ? EXIT_USAGE : EXIT_IO;
        // Where each name first occurs in the archive (file order), as extraction sees it: "x"
        // and "x/" are one name, so a file and a directory of one name replace each other. A
        // group's own entries hold no file of the user's: an input stored at one of their paths
        // is an entry of its own, and never takes the place of the group's index or data.
        first_entry_.reserve(index_.entries.size());
        for (size_t i = 0; i < index_.entries.size(); ++i)
            if (index_.entries[i].group == 0)
                first_entry_.emplace(output_name_key(index_.entries[i].path), i);
        std::vector<InputItem> kept;
        kept.reserve(list_.items.size());
        for (InputItem& item : list_.items) {
            auto found = first_entry_.find(output_name_key(item.stored_path));
            if (item.is_dir && found != first_entry_.end() && index_.entries[found->second].is_dir)
                continue;
            kept.push_back(std::move(item));
        }
        list_.items = std::move(kept);
        list_.count = list_.items.size();
        return 0;
    }

    // Damage that the scan cannot see (a stored path, stored bytes) but the record can would
    // be taken as true by the new record: such an archive is healed first. 0, or the status
    // after the message.
    int refuse_damaged() {
        const int64_t damaged = recovery_damaged_archive_blocks(archive_, protected_size_);
        if (damaged < 0) {
            print_error("%s: cannot read %s: %s\n", program_name(), archive_, error_text(errno));
            return EXIT_IO;
        }
        if (damaged == 0) return 0;
        print_error("%s: %s: its recovery record shows %lld damaged blocks; nothing appended. "
                    "Heal it first: varnu -r %s DIR --rebuild HEALED\n",
                    program_name(), archive_, static_cast<long long>(damaged), archive_);
        return EXIT_CORRUPT;
    }

    // The first entry (in file order) with an input's stored path is replaced; a group member
    // with it leaves its group, which is written anew (or dropped with its last member).
    void mark_replaced() {
        std::unordered_map<std::string, std::pair<size_t, size_t>> member_at;
        for (size_t g = 0; g < groups_.size(); ++g)
            for (size_t k = 0; k < groups_[g].index.members.size(); ++k)
                member_at.emplace(output_name_key(groups_[g].index.members[k].entry.path),
                                  std::make_pair(g, k));
        replaced_.assign(index_.entries.size(), 0);
        for (const InputItem& item : list_.items) {
            const std::string key = output_name_key(item.stored_path);
            auto found = first_entry_.find(key);
            if (found != first_entry_.end() && !replaced_[found->second]) {
                replaced_[found->second] = 1;
                ++replaced_count_;
                ++dropped_entries_;
                continue;
            }
            auto member = member_at.find(key);
            if (member == member_at.end()) continue;
            HeldGroup& group = groups_[member->second.first];
            if (!group.keep[member->second.second]) continue;
            group.keep[member->second.second] = 0;
            group.touched = true;
            ++replaced_count_;
            if (std::find(group.keep.begin(), group.keep.end(), 1) == group.keep.end())
                dropped_entries_ += 2;
        }
    }

    // Names what failed (format: program, archive, errno's text): EXIT_IO.
    int failed(const char* format) {
        report_error(report_, format, program_name(), archive_, error_text(errno));
        return EXIT_IO;
    }

    // Writes the new entries into out (a temporary file): EXIT_OK, or EXIT_IO when that failed.
    // write_entries names unreadable and unencodable inputs but not a failed write of out (a
    // full file system, say); that one is named here by failed_format, so that no failure goes
    // unexplained.
    int write_new(std::FILE* out, const char* failed_format) {
        int any_bch = 0;
        uint64_t total_original = 0, total_stored = 0;
        if (write_entries(out, list_, settings_.write.level, settings_.write.ecc, any_bch,
                          total_original, total_stored, changed_, settings_.write.threads, report_,
                          settings_.write.stream, new_groups_) != 0)
            return std::ferror(out) ? failed(failed_format) : EXIT_IO;
        return EXIT_OK;
    }

    // The new entries are encoded into a temporary file, then copied in behind the old end
    // marker.
    int append_incremental() {
        TempGuard guard;
        File temp = open_temp_beside(append_target(archive_).c_str(), guard.path);
        if (!temp) return EXIT_IO;
        if (const int written = write_new(temp.get(), APPEND_FAILED); written != EXIT_OK)
            return written;
        if (std::fflush(temp.get()) != 0 || file_seek(temp.get(), 0, SEEK_END) != 0)
            return failed(APPEND_FAILED);
        const int64_t new_bytes = file_tell(temp.get());
        if (new_bytes < 0) return failed(APPEND_FAILED);
        if (const int committed = commit_in_place(temp, guard, static_cast<uint64_t>(new_bytes));
            committed != 0)
            return committed;
        return finished(0);
    }

    // Names what failed and puts the archive back as it was before the append: EXIT_IO.
    int undo(const char* format) {
        failed(format);
        restore_archive(locked_.get(), end_marker_offset_, old_count_);
        return EXIT_IO;
    }

    // Copies the new_bytes of temp into the archive over its old end marker: 0, or EXIT_IO
    // after the message with the archive put back. The new entries go in behind the old end
    // marker first, all but their first two bytes, followed by the new end marker; only then
    // do those two bytes replace the old marker. Until that two-byte write the archive still
    // ends at its old marker (with bytes after it), so an interrupted append never leaves the
    // old entries without an end.
    int commit_in_place(File& temp, TempGuard& guard, uint64_t new_bytes) {
        std::FILE* out = locked_.get();
        uint8_t first[END_MARKER_SIZE];
        if (file_seek(temp.get(), 0, SEEK_SET) != 0 ||
            file_read(temp.get(), first, END_MARKER_SIZE) != END_MARKER_SIZE ||
            file_seek(out, end_marker_offset_ + static_cast<int64_t>(END_MARKER_SIZE), SEEK_SET) !=
                0)
            return undo(APPEND_FAILED);
        if (copy_bytes(temp.get(), out, new_bytes - END_MARKER_SIZE) != 0)
            return undo(APPEND_FAILED);
        temp.close();
        (void)path_unlink(guard.path.c_str());
        guard.armed = false;
        if (write_end_marker(out) != 0) return undo(APPEND_FAILED);
        if (file_sync(out) != 0) return undo(WRITE_FAILED);
        if (file_seek(out, end_marker_offset_, SEEK_SET) != 0 ||
            file_write(out, first, END_MARKER_SIZE) != END_MARKER_SIZE)
            return undo(APPEND_FAILED);
        // The new entries and end marker reach the disk before the header names the new count,
        // so a crash in between leaves a readable archive holding the new set.
        if (file_sync(out) != 0) return undo(WRITE_FAILED);
        if (write_header_count(out, total_) != 0)
            return undo("%s: failed updating header of %s: %s\n");
        if (file_sync(out) != 0) return undo(WRITE_FAILED);
        return 0;
    }

    // The whole archive is written anew into a temporary file (the entries that stay, the new
    // ones, the record) that replaces it by one rename.
    int append_rewrite() {
        // The rewritten archive replaces the file the path leads to: an archive reached through
        // a symbolic link is rewritten where it lies, and the link stays a link.
        const std::string target = append_target(archive_);
        TempGuard guard;
        File temp = open_temp_beside(target.c_str(), guard.path);
        if (!temp) return EXIT_IO;
        if (write_archive_header(temp.get(), total_, ARCHIVE_VERSION) != 0)
            return failed(WRITE_FAILED);
        if (const int copied = copy_old_entries(temp.get()); copied != 0) return copied;
        if (const int written = write_new(temp.get(), WRITE_FAILED); written != EXIT_OK)
            return written;
        if (write_end_marker(temp.get()) != 0) return failed(WRITE_FAILED);
        // The record covers the rewritten archive; the rename below puts both in place at once.
        uint64_t record_size = 0;
        if (recovery_ != 0 &&
            write_recovery_record_here(temp.get(), recovery_, record_size, report_.progress) != 0)
            return failed(WRITE_FAILED);
        if (const int put = replace_archive(temp, guard, target); put != 0) return put;
        // A rewrite for the recovery record alone reports as an in-place append does.
        return finished(replaced_count_);
    }

    // Copies the entries that stay into temp in their order; a group that loses members is
    // written anew, in its place, with those that stay. 0, or the status after the message.
    int copy_old_entries(std::FILE* temp) {
        File source = file_open(archive_, "rb");
        if (!source) return failed("%s: cannot open %s: %s\n");
        std::vector<const HeldGroup*> regroup(index_.entries.size(), nullptr);
        for (const HeldGroup& group : groups_)
            if (group.touched) regroup[group.entry] = &group;
        Compressor compressor;
        for (size_t i = 0; i < index_.entries.size(); ++i) {
            if (regroup[i] != nullptr) {
                if (const int rc = rewrite_group(source.get(), temp, *regroup[i], compressor);
                    rc != 0)
                    return rc;
                ++i; // its data entry
                continue;
            }
            if (replaced_[i]) continue;
            const ArchiveIndexEntry& entry = index_.entries[i];
            if (file_seek(source.get(), entry.offset, SEEK_SET) != 0 ||
                copy_bytes(source.get(), temp, entry.total_size) != 0) {
                if (errno == 0) errno = EIO;
                return failed("%s: failed rewriting %s: %s\n");
            }
        }
        return 0;
    }

    // Writes group anew into temp with the members that stay (nothing when none does): 0, or
    // the status after the message.
    int rewrite_group(std::FILE* source, std::FILE* temp, const HeldGroup& group,
                      Compressor& compressor) {
        const ArchiveIndexEntry& data_at = index_.entries[group.entry + 1];
        EntryInfo data;
        ByteBuffer content;
        EncodedGroup encoded;
        if (read_entry_at(source, data_at.offset, data, &content) != 0) {
            report_error(report_, "%s: %s: corrupt or unrecoverable data; nothing appended\n",
                         program_name(), printable(data_at.path).c_str());
            return EXIT_CORRUPT;
        }
        const int rc = solid_regroup(group.index, content.data, group.keep, settings_.write.level,
                                     settings_.write.ecc, compressor, encoded);
        if (rc < 0) return failed(WRITE_FAILED);
        if (rc == 0 && solid_write_group(temp, encoded) != 0) return failed(WRITE_FAILED);
        return 0;
    }

    // Puts the rewritten archive in place of target, with the permission bits of the one it
    // replaces, the directory forced to disk: 0, or EXIT_IO after the message.
    int replace_archive(File& temp, TempGuard& guard, const std::string& target) {
        FileStat old_stat;
        if (path_stat(target.c_str(), old_stat) == 0)
            (void)path_chmod(guard.path.c_str(), old_stat.mode);
        if (file_sync(temp.get()) != 0) return failed(WRITE_FAILED);
        if (temp.close() != 0) return failed(WRITE_FAILED);
        if (path_rename(guard.path.c_str(), target.c_str()) != 0)
            return failed("%s: cannot replace %s: %s\n");
        guard.armed = false;
        // Force the directory entry of the rename to disk, so a crash cannot bring the old back.
        (void)dir_sync(parent_directory(target).c_str());
        return 0;
    }

    // The summary of an append once it is in place (added entries, the new total, how many it
    // replaced); the status of the run: 2 when inputs were skipped or changed while read.
    int finished(size_t replaced) {
        if (report_.progress) report_.progress->finish();
        const char* suffix = skipped_suffix(skipped_);
        const size_t added = list_.items.size();
        if (replaced == 0)
            report_summary(report_, "%s: added %zu entries to %s (%u entries total)%s\n",
                           program_name(), added, archive_, total_, suffix);
        else
            report_summary(report_,
                           "%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n",
                           program_name(), added, archive_, total_, replaced, suffix);
        return skipped_ > 0 || changed_ > 0 ? EXIT_IO : EXIT_OK;
    }

    const char* const archive_;
    const AppendSettings& settings_;
    uint32_t recovery_;
    const Report& caller_report_;
    File locked_;
    uint32_t old_count_ = 0;
    int64_t end_marker_offset_ = 0;
    uint64_t protected_size_ = 0; // the archive up to its end marker, which a record covers
    ArchiveIndex index_;
    std::vector<HeldGroup> groups_;
    SolidSettings new_groups_; // the settings, new groups numbered after the archive's
    InputList list_;
    size_t skipped_ = 0;
    std::unordered_map<std::string, size_t> first_entry_;
    std::vector<uint8_t> replaced_;
    size_t replaced_count_ = 0;
    uint64_t dropped_entries_ = 0;
    uint32_t total_ = 0;
    std::optional<Progress> progress_;
    Report report_;
    size_t changed_ = 0;
};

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
    const AppendSettings settings{inputs, ninputs, rules,
                                  WriteSettings{level, ecc, threads, recovery, stream, solid}};
    return AppendRun(archive_path, settings, caller_report).run();
}

} // namespace varnu
