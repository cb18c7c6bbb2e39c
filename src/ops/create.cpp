// Archive creation: the overwrite decision and input collection happen before the output is
// opened; then the archive is written in one sequential pass, one entry in memory at a time,
// into a temporary file beside the output that is renamed into place only once it is complete
// and on disk. A failure or a fatal signal removes the temporary file: an existing output is
// never truncated, and a partial archive never carries the output's name.
#include "ops/create.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "ops/progress.h"
#include "ops/record_ops.h"
#include "ops/solid.h"
#include "payload/checksum.h"
#include "payload/compress.h"
#include "payload/encode_stream.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

constexpr uint64_t READ_STEP = 65536;

// Where the archive bytes go. A regular file, or a name not taken yet, is replaced by a
// temporary file beside it that is renamed into place once complete (replace = true); an
// existing object of another kind (a device, a pipe) is written directly.
struct ArchiveOutput {
    // Held from before the temporary file exists until it is renamed into place or removed.
    SignalCleanup cleanup;
    File file;
    bool replace = false;
    std::string temp_path; // the file being written when replace
    std::string target;    // what the rename replaces: the output, or what its link names
};

// Opens where the archive is written and arms cleanup for a temporary file: 0, or -1 with
// errno (nothing is left behind).
int open_archive_output(const std::string& output, ArchiveOutput& out) {
    if (output == "-") {
        out.file = file_standard(true);
        return out.file ? 0 : -1;
    }
    FileStat existing;
    const bool exists = path_stat(output.c_str(), existing) == 0;
    if (exists && existing.is_dir) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !existing.is_regular) {
        out.file = file_open(output.c_str(), "wb");
        return out.file ? 0 : -1;
    }
    // Through a link the file it names is replaced, and the link stays.
    out.target = output;
    if (path_is_symlink(output.c_str()) && path_resolve(output.c_str(), out.target) != 0)
        out.target = output; // a dangling link is replaced like a missing file
    if (file_create_unique(temp_prefix_for(out.target.c_str()), TEMP_SUFFIX_LENGTH, 0666, out.file,
                           out.temp_path) != 0)
        return -1;
    out.cleanup.arm(out.temp_path);
    out.replace = true;
    // A replaced archive keeps its permission bits.
    if (exists) (void)path_chmod(out.temp_path.c_str(), existing.mode & 0777);
    return 0;
}

// Closes the output; a temporary file is removed, and an existing output left as it was.
void discard_archive_output(ArchiveOutput& out) {
    (void)out.file.close();
    if (!out.replace) return;
    (void)path_unlink(out.temp_path.c_str());
    out.cleanup.disarm();
    out.replace = false;
}

// Forces the written archive to disk and puts it in place: 0; -1 when flushing, forcing or
// closing failed; -2 when the rename failed (errno set either way).
int finish_archive_output(ArchiveOutput& out) {
    if (!out.replace) return out.file.close() == 0 ? 0 : -1;
    if (file_sync(out.file.get()) != 0) return -1;
    if (out.file.close() != 0) return -1;
    if (path_rename(out.temp_path.c_str(), out.target.c_str()) != 0) return -2;
    out.cleanup.disarm();
    out.replace = false;
    // The rename itself reaches the disk too, so a crash cannot bring the old file back.
    (void)dir_sync(parent_directory(out.target).c_str());
    return 0;
}

// Content weighed against the window of entries encoded ahead of the writer: about this many
// content bytes (with their stored bytes) are in memory beside the one being written.
constexpr uint64_t ENCODE_WINDOW_BYTES = uint64_t{128} << 20;

// One input made ready for writing by a worker: its header and stored bytes, or what failed;
// for a file the writer streams itself, its header's fixed fields only; or one slice of a file
// read in slices, with its members.
enum EncodeFailure {
    ENCODE_DONE = 0,
    ENCODE_UNREADABLE = 1,
    ENCODE_FAILED = 2,
    ENCODE_STREAM = 3,
    ENCODE_SLICE = 4
};
struct EncodedItem {
    EncodeFailure failure = ENCODE_DONE;
    bool changed = false; // the file changed while it was read (stored as read)
    EntryInfo entry;
    ByteBuffer stored;
    std::unique_ptr<EncodedGroup> group; // a solid group's two entries, in place of entry
    // A slice: its content and members (null when they could not be made), whether it is the
    // file's last, and the errno of a read that failed (failure ENCODE_UNREADABLE).
    StreamPiece content, members;
    bool last_slice = false;
    int error_number = 0;
};

// Reads slice index of the file of item (of slice bytes each; the last one reads on to the end
// of the file) and compresses it into its members at level; touches nothing shared but the
// shelf, so several run at once.
EncodedItem encode_slice(const InputItem& item, uint64_t index, bool last, uint64_t slice,
                         int level, CompressorShelf& shelf, Progress* progress) {
    EncodedItem out;
    out.failure = ENCODE_SLICE;
    out.last_slice = last;
    File source = file_open(item.source_path.c_str(), "rb");
    if (!source) {
        out.failure = ENCODE_UNREADABLE;
        out.error_number = errno;
        return out;
    }
    auto content = std::make_shared<std::vector<uint8_t>>();
    for (uint64_t at = index * slice;;) {
        const uint64_t have = content->size();
        content->resize(have + slice);
        bool failed = false;
        const uint64_t got = file_read_at(source.get(), at, content->data() + have, slice, &failed);
        content->resize(have + got);
        if (failed) {
            out.failure = ENCODE_UNREADABLE;
            out.error_number = errno;
            return out;
        }
        if (progress) progress->counter()->fetch_add(got);
        at += got;
        if (!last || got < slice) break;
    }
    out.members = content->empty() ? std::make_shared<std::vector<uint8_t>>()
                                   : compress_slice(*content, level, shelf);
    out.content = std::move(content);
    return out;
}

// Reads, hashes, compresses and encodes one input; touches nothing shared but read-only
// tables, so several run at once. Directories get their header only.
EncodedItem encode_item(const InputItem& item, int level, const EccChoice& ecc,
                        Compressor& compressor, Progress* progress) {
    EncodedItem out;
    EntryInfo& entry = out.entry;
    entry.path = item.stored_path;
    entry.mode = item.mode;
    entry.mtime = item.mtime;
    if (item.is_dir) {
        entry.level = static_cast<uint8_t>(level);
        entry.flags = ENTRY_FLAG_DIRECTORY;
        sha256(nullptr, 0, entry.content_sha256);
        entry.blob_crc16 = crc16(nullptr, 0);
        return out;
    }
    ByteBuffer content;
    if (item.link != 0) {
        // A link's content is its target text, stored as a small file's would be.
        byte_buffer_append(content, reinterpret_cast<const uint8_t*>(item.link_target.data()),
                           item.link_target.size());
    } else {
        if (progress) {
            FileStat st;
            if (path_stat(item.source_path.c_str(), st) == 0) progress->begin_entry(st.size);
        }
        if (read_whole_file(item.source_path.c_str(), content, &item, &out.changed) != 0) {
            out.failure = ENCODE_UNREADABLE;
            return out;
        }
    }
    EncodedEntry encoded;
    EntryEncodeInput input{content.data, content.length, level, ecc, &compressor};
    input.progress = progress ? progress->counter() : nullptr;
    if (encode_entry(input, encoded) != 0) {
        out.failure = ENCODE_FAILED;
        return out;
    }
    entry.original_size = content.length;
    entry_take_encoded(encoded, item.link, entry, out.stored);
    return out;
}

// What the entries written so far add up to: whether one got a BCH code, their original and
// stored sizes, and how many files changed while they were read.
struct EntryTotals {
    int any_bch = 0;
    uint64_t original = 0;
    uint64_t stored = 0;
    size_t changed = 0;
};

void report_file_entry(const InputItem& item, const EntryInfo& entry, EntryTotals& totals,
                       const Report& report);

// Names a file stored as it was read although it changed meanwhile, and counts it.
void report_changed(const InputItem& item, EntryTotals& totals, const Report& report) {
    report_error(report, "%s: %s changed while it was read\n", program_name(),
                 item.source_path.c_str());
    ++totals.changed;
}

// Writes one encoded entry and prints its line; the failures of encode_item are named here,
// so that messages keep archive order. 0, or -1 (a failure named, or a write failed unnamed).
int write_encoded(std::FILE* file, const InputItem& item, const EncodedItem& encoded,
                  EntryTotals& totals, const Report& report) {
    if (encoded.failure != ENCODE_DONE) {
        report_error(report,
                     encoded.failure == ENCODE_UNREADABLE ? "%s: cannot read %s, aborting\n"
                                                          : "%s: failed to encode %s\n",
                     program_name(), item.source_path.c_str());
        return -1;
    }
    const EntryInfo& entry = encoded.entry;
    if (write_entry_header(file, entry) != 0) return -1;
    if (item.is_dir) {
        report_entry(report, "  %s/ (dir)\n", printable(item.stored_path).c_str());
        return 0;
    }
    if (entry.stored_size > 0 &&
        file_write(file, encoded.stored.data, entry.stored_size) != entry.stored_size)
        return -1;
    report_file_entry(item, entry, totals, report);
    if (encoded.changed) report_changed(item, totals, report);
    return 0;
}

// Writes a solid group's two entries and prints a line for each member and one for the group;
// the failures of solid_encode_group are named here. 0, or -1 as write_encoded.
int write_group(std::FILE* file, const std::vector<InputItem>& items, const SolidUnit& unit,
                const EncodedItem& encoded, EntryTotals& totals, const Report& report) {
    const EncodedGroup& group = *encoded.group;
    if (encoded.failure != ENCODE_DONE) {
        if (encoded.failure == ENCODE_UNREADABLE) {
            report_error(report, "%s: cannot read %s, aborting\n", program_name(),
                         items[group.unreadable].source_path.c_str());
        } else {
            report_error(report, "%s: failed to encode %s\n", program_name(),
                         group_entry_path(unit.group, true).c_str());
        }
        return -1;
    }
    if (solid_write_group(file, group) != 0) return -1;
    if (group.data_entry.flags & ENTRY_FLAG_BCH) totals.any_bch = 1;
    const uint64_t stored = group.index_entry.stored_size + group.data_entry.stored_size;
    totals.stored += stored;
    char size_text[32], stored_text[32];
    for (size_t k = 0; k < unit.members.size(); ++k) {
        const InputItem& item = items[unit.members[k]];
        const EntryInfo& member = group.index.members[k].entry;
        report_entry(report, "  %s  %s (group %u)\n", printable(item.stored_path).c_str(),
                     format_size(member.original_size, size_text, sizeof size_text),
                     static_cast<unsigned>(unit.group));
        if (group.changed[k]) report_changed(item, totals, report);
    }
    const double percent =
        group.index.data_size == 0
            ? 0.0
            : 100.0 * static_cast<double>(stored) / static_cast<double>(group.index.data_size);
    report_entry(report, "  [group %u: %zu files]  %s -> %s (%.1f%%)\n",
                 static_cast<unsigned>(unit.group), unit.members.size(),
                 format_size(group.index.data_size, size_text, sizeof size_text),
                 format_size(stored, stored_text, sizeof stored_text), percent);
    totals.original += group.index.data_size;
    return 0;
}

// The header fields a streamed entry determines, put into entry.
void take_streamed(const StreamedEntry& streamed, EntryInfo& entry) {
    entry.original_size = streamed.content_len;
    entry.stored_size = streamed.stored_len;
    entry.blob_size = streamed.blob_len;
    std::memcpy(entry.content_sha256, streamed.sha256, SHA256_DIGEST_SIZE);
    entry.blob_crc16 = streamed.crc16;
    entry.level = static_cast<uint8_t>(streamed.level);
    entry.flags = streamed.code_used ? ENTRY_FLAG_BCH : 0;
    entry.bch_id_low = static_cast<uint8_t>(streamed.code_id & 0xFF);
    entry.bch_id_high = static_cast<uint8_t>(streamed.code_id >> 8);
}

bool same_streamed(const StreamedEntry& a, const StreamedEntry& b) {
    return a.content_len == b.content_len && a.stored_len == b.stored_len &&
           a.blob_len == b.blob_len && a.code_id == b.code_id && a.code_used == b.code_used &&
           a.level == b.level && a.crc16 == b.crc16 &&
           std::memcmp(a.sha256, b.sha256, SHA256_DIGEST_SIZE) == 0;
}

// The first pass over a streamed file's content made elsewhere (its slices compressed on the
// workers ahead of the writer): through io, it fills pass but for the level, or fails with a
// StreamStatus.
using FirstPass = std::function<int(const EncodeStreamIo& io, StreamedEntry& pass)>;

// One large file streamed into the archive at file's position (see write_streamed): its source
// and what was seen of it before it was read, the reading and writing the encoder goes
// through, and what it is encoded with. The reading and writing refer to the record: it stays
// where it was made.
class StreamedWrite {
  public:
    StreamedWrite(std::FILE* file, const InputItem& item, int level, const EccChoice& ecc,
                  CompressorShelf& compressors, WorkPool& pool, const Report& report,
                  const StreamSettings& settings, const FirstPass* first_pass)
        : file_(file), item_(item), report_(report), settings_(settings), first_pass_(first_pass) {
        input_.level = level;
        input_.ecc = ecc;
        input_.compressors = &compressors;
        input_.pool = &pool;
        input_.progress = report.progress ? report.progress->counter() : nullptr;
        io_.read = [this](uint8_t* data, uint64_t n) -> int64_t {
            const uint64_t got = file_read(source_.get(), data, n);
            if (got < n && std::ferror(source_.get())) return -1;
            offset_ += got;
            if (got > 0 && settings_.after_read) settings_.after_read(item_.source_path, offset_);
            return static_cast<int64_t>(got);
        };
        io_.rewind_input = [this]() {
            std::clearerr(source_.get());
            offset_ = 0;
            return file_seek(source_.get(), 0, SEEK_SET);
        };
        io_.write = [this](const uint8_t* data, uint64_t n) {
            return file_write(file_, data, n) == n ? 0 : -1;
        };
    }
    StreamedWrite(const StreamedWrite&) = delete;
    StreamedWrite& operator=(const StreamedWrite&) = delete;

    // Opens the source and notes what it is before the reading: 0, or -1 after the message.
    int open() {
        source_ = file_open(item_.source_path.c_str(), "rb");
        if (!source_) return unreadable();
        stated_ = file_stat(source_.get(), before_) == 0;
        if (report_.progress && stated_) report_.progress->begin_entry(before_.size);
        return 0;
    }

    // In place: a place for the header and path, the stored bytes as they are made, then the
    // header with entry's fields filled over its place. 0, or -1 as write_streamed.
    int write_in_place(EntryInfo& entry, StreamedEntry& streamed) {
        const int64_t header_at = file_tell(file_);
        if (header_at < 0 || write_entry_header(file_, entry) != 0) return -1;
        const int64_t data_at = file_tell(file_);
        if (data_at < 0) return -1;
        io_.rewind_output = [this, data_at]() {
            return file_truncate(file_, static_cast<uint64_t>(data_at)) == 0 &&
                           file_seek(file_, data_at, SEEK_SET) == 0
                       ? 0
                       : -1;
        };
        if (encode(io_, streamed) != 0) return -1;
        take_streamed(streamed, entry);
        const int64_t end = file_tell(file_);
        if (end < 0 || file_seek(file_, header_at, SEEK_SET) != 0 ||
            write_entry_header(file_, entry) != 0 || file_seek(file_, end, SEEK_SET) != 0)
            return -1;
        return 0;
    }

    // Into a stream that cannot go back: a first reading finds entry's fields without writing,
    // the header goes out, and a second reading writes the stored bytes, which must give the
    // same fields. 0, or -1 as write_streamed.
    int write_twice(EntryInfo& entry, StreamedEntry& streamed) {
        EncodeStreamIo measure = io_;
        measure.write = [](const uint8_t*, uint64_t) { return 0; };
        measure.rewind_output = [] { return 0; };
        StreamedEntry first;
        if (encode(measure, first) != 0) return -1;
        take_streamed(first, entry);
        if (write_entry_header(file_, entry) != 0) return -1;
        if (io_.rewind_input() != 0) return unreadable();
        // The second reading encodes as the first decided; a file that reads otherwise now
        // cannot be written under the header already sent.
        bool changed = false;
        io_.rewind_output = [&changed]() {
            changed = true;
            return -1;
        };
        input_.level = first.level;
        input_.progress = nullptr;
        const int rc = encode(io_, streamed);
        if (changed || (rc == 0 && !same_streamed(first, streamed))) {
            report_error(report_, "%s: %s changed while it was read, aborting\n", program_name(),
                         item_.source_path.c_str());
            return -1;
        }
        return rc != 0 ? -1 : 0;
    }

    // Whether the source, read whole into streamed, is not the file seen when it was listed.
    bool changed_while_read(const StreamedEntry& streamed) const {
        return !stated_ ||
               file_changed_while_read(item_, before_, streamed.content_len, source_.get());
    }

  private:
    int unreadable() {
        report_error(report_, "%s: cannot read %s, aborting\n", program_name(),
                     item_.source_path.c_str());
        return -1;
    }

    // Encodes through (by the first pass made elsewhere, when given): 0, or -1 with the
    // failure named (a failed write is not).
    int encode(const EncodeStreamIo& through, StreamedEntry& streamed) {
        int rc = STREAM_DONE;
        if (first_pass_) {
            StreamedEntry pass;
            rc = (*first_pass_)(through, pass);
            if (rc == STREAM_DONE) rc = settle_entry_stream(input_, through, pass, streamed);
        } else {
            rc = encode_entry_stream(input_, through, streamed);
        }
        switch (rc) {
        case STREAM_DONE:
            return 0;
        case STREAM_READ_FAILED:
            return unreadable();
        case STREAM_WRITE_FAILED:
            return -1;
        default:
            report_error(report_, "%s: failed to encode %s\n", program_name(),
                         item_.source_path.c_str());
            return -1;
        }
    }

    std::FILE* const file_;
    const InputItem& item_;
    const Report& report_;
    const StreamSettings& settings_;
    const FirstPass* const first_pass_;
    EncodeStreamInput input_;
    EncodeStreamIo io_;
    File source_;
    FileStat before_;
    bool stated_ = false;
    uint64_t offset_ = 0; // content bytes read since the last rewind
};

// Streams one large file into the archive at file's position: in place (the stored bytes made
// by first_pass when given) or, into a stream that cannot go back (a pipe), read twice. 0, or
// -1 (a read or encoding failure or a changed file named, or a write failed unnamed).
int write_streamed(std::FILE* file, bool in_place, const InputItem& item, EntryInfo entry,
                   int level, const EccChoice& ecc, CompressorShelf& compressors, WorkPool& pool,
                   EntryTotals& totals, const Report& report, const StreamSettings& settings,
                   const FirstPass* first_pass = nullptr) {
    assert(in_place || !first_pass);
    StreamedWrite write(file, item, level, ecc, compressors, pool, report, settings, first_pass);
    if (write.open() != 0) return -1;
    StreamedEntry streamed;
    const int written =
        in_place ? write.write_in_place(entry, streamed) : write.write_twice(entry, streamed);
    if (written != 0) return -1;
    report_file_entry(item, entry, totals, report);
    if (write.changed_while_read(streamed)) report_changed(item, totals, report);
    return 0;
}

// Prints the line of a written file entry and adds it to the totals.
void report_file_entry(const InputItem& item, const EntryInfo& entry, EntryTotals& totals,
                       const Report& report) {
    if (entry.flags & ENTRY_FLAG_BCH) totals.any_bch = 1;

    char original_text[32], stored_text[32];
    const double percent = entry.original_size == 0
                               ? 0.0
                               : 100.0 * static_cast<double>(entry.stored_size) /
                                     static_cast<double>(entry.original_size);
    if (item.link != 0) {
        report_entry(report, "  %s -> %s (%s)\n", printable(item.stored_path).c_str(),
                     printable(item.link_target).c_str(),
                     item.link == ENTRY_FLAG_SYMLINK ? "symbolic link" : "hard link");
    } else {
        report_entry(report, "  %s  %s -> %s (%.1f%%)\n", printable(item.stored_path).c_str(),
                     format_size(entry.original_size, original_text, sizeof original_text),
                     format_size(entry.stored_size, stored_text, sizeof stored_text), percent);
    }
    totals.original += entry.original_size;
    totals.stored += entry.stored_size;
}

// How one unit of the list is written, decided in list order before it is handed to the
// workers: whole on a worker (Whole); streamed by the writer (Streamed); or, a file longer than
// one slice written in place, read and compressed a slice per job on the workers and coded by
// the writer as a stream (Sliced), so that the slices of one file and of the files after it are
// compressed side by side.
enum class UnitWay { Whole, Streamed, Sliced };

// One run of write_entries. The units (an item alone, or a group of small files) are handed to
// the workers in list order while the window has room for them (a sliced file a slice per job),
// and the caller takes what they made back in the same order and writes it, streaming the large
// files itself; so the bytes and the lines do not depend on the workers.
class EntryWriter {
  public:
    EntryWriter(std::FILE* file, const InputList& list, int level, const EccChoice& ecc,
                int threads, const Report& report, const StreamSettings& stream,
                const SolidSettings& solid)
        : file_(file), items_(list.items), level_(level), ecc_(ecc), report_(report),
          stream_(stream), units_(solid_plan(list, solid)),
          compressors_(compress_encoders_within(level, stream.encoder_memory)),
          pool_(pool_workers_for(threads)), in_place_(file_writes_in_place(file)),
          slice_(level > 0 ? compress_slice_bytes(level) : UINT64_MAX),
          ways_(units_.size(), UnitWay::Whole), slices_(units_.size(), 0),
          queue_(pool_, ordered_window(pool_, window_bytes())) {}

    // Writes every unit in list order, adding each to totals: 0, or -1 at the first failure (a
    // failure named, or a write failed unnamed).
    int run(EntryTotals& totals) {
        for (size_t u = 0; u < units_.size(); ++u) {
            hand_out();
            EncodedItem encoded = queue_.take();
            if (write_unit(u, encoded, totals) != 0) return -1;
        }
        return 0;
    }

  private:
    // The window of content encoded ahead of the writer: larger where slices are compressed
    // ahead of their coder.
    uint64_t window_bytes() const {
        return in_place_ && level_ > 0 ? std::max(ENCODE_WINDOW_BYTES, STREAM_SLICE_WINDOW_BYTES)
                                       : ENCODE_WINDOW_BYTES;
    }

    // Decides how unit u is written (ways_, slices_) and returns its weight in the window: its
    // content's size when it is encoded whole, else 0 (a sliced file is weighed a slice at a
    // time, and a streamed one is not held).
    uint64_t plan(size_t u) {
        const SolidUnit& unit = units_[u];
        const InputItem& item = items_[unit.item];
        if (!unit.members.empty()) {
            uint64_t size = 0;
            for (size_t k : unit.members) size += items_[k].size;
            return size;
        }
        if (item.link != 0) return item.link_target.size();
        if (item.is_dir) return 0;
        FileStat st;
        const uint64_t size = path_stat(item.source_path.c_str(), st) == 0 ? st.size : 0;
        if (in_place_ && size > slice_ && size >= stream_.slice_from) {
            ways_[u] = UnitWay::Sliced;
            slices_[u] = (size - 1) / slice_ + 1;
            return 0;
        }
        if (size >= stream_.stream_from) {
            ways_[u] = UnitWay::Streamed;
            return 0;
        }
        return size;
    }

    // On a worker: unit u encoded whole (an item, or a solid group), or a mark that the writer
    // streams it.
    EncodedItem encode_unit(size_t u) {
        const SolidUnit& unit = units_[u];
        EncodedItem encoded;
        if (ways_[u] == UnitWay::Streamed) {
            encoded.failure = ENCODE_STREAM;
            return encoded;
        }
        Compressor compressor = compressors_.take();
        if (unit.members.empty()) {
            encoded = encode_item(items_[unit.item], level_, ecc_, compressor, report_.progress);
        } else {
            encoded.group = std::make_unique<EncodedGroup>();
            std::atomic<uint64_t>* counter =
                report_.progress ? report_.progress->counter() : nullptr;
            if (solid_encode_group(items_, unit, level_, ecc_, compressor, counter,
                                   *encoded.group) != 0)
                encoded.failure =
                    encoded.group->unreadable != SIZE_MAX ? ENCODE_UNREADABLE : ENCODE_FAILED;
        }
        compressors_.put_back(std::move(compressor));
        return encoded;
    }

    // Hands out units and slices, in order, while the window has room for them.
    void hand_out() {
        while (next_ < units_.size()) {
            if (!next_weight_) next_weight_ = plan(next_);
            const size_t u = next_;
            if (ways_[u] != UnitWay::Sliced) {
                if (!queue_.has_room(*next_weight_)) return;
                queue_.submit([this, u] { return encode_unit(u); }, *next_weight_);
                next_weight_.reset();
                ++next_;
                continue;
            }
            if (!queue_.has_room(slice_)) return;
            const uint64_t k = next_slice_;
            const bool last = k + 1 == slices_[u];
            const InputItem& item = items_[units_[u].item];
            queue_.submit(
                [this, &item, k, last] {
                    return encode_slice(item, k, last, slice_, level_, compressors_,
                                        report_.progress);
                },
                slice_);
            if (!last) {
                ++next_slice_;
                continue;
            }
            next_slice_ = 0;
            next_weight_.reset();
            ++next_;
        }
    }

    // The first pass of a sliced file, from its first slice (first) and the others as they
    // come: its content and members go to the coder in order. A StreamStatus, errno set to
    // where a failure was met.
    int take_slices(EncodedItem& first, const EncodeStreamIo& io, StreamedEntry& pass) {
        StreamEntryCoder coder(ecc_, pool_, io);
        EncodedItem later;
        for (EncodedItem* unit = &first;;) {
            if (unit->failure == ENCODE_UNREADABLE) {
                coder.fail(STREAM_READ_FAILED, unit->error_number);
            } else {
                coder.add_content(unit->content);
                (void)coder.add_blob(unit->members);
            }
            if (unit->last_slice) break;
            hand_out();
            later = queue_.take();
            unit = &later;
        }
        int error_number = 0;
        const int rc = coder.finish(pass, error_number);
        if (rc != STREAM_DONE && error_number != 0) errno = error_number;
        return rc;
    }

    // Writes unit u from what its job made (for a sliced file, its first slice): 0 or -1 as
    // run.
    int write_unit(size_t u, EncodedItem& encoded, EntryTotals& totals) {
        const SolidUnit& unit = units_[u];
        const InputItem& item = items_[unit.item];
        if (encoded.group) return write_group(file_, items_, unit, encoded, totals, report_);
        if (ways_[u] == UnitWay::Whole) return write_encoded(file_, item, encoded, totals, report_);
        EntryInfo entry;
        entry.path = item.stored_path;
        entry.mode = item.mode;
        entry.mtime = item.mtime;
        const FirstPass first = [&](const EncodeStreamIo& io, StreamedEntry& pass) {
            return take_slices(encoded, io, pass);
        };
        return write_streamed(file_, in_place_, item, entry, level_, ecc_, compressors_, pool_,
                              totals, report_, stream_,
                              ways_[u] == UnitWay::Sliced ? &first : nullptr);
    }

    std::FILE* const file_;
    const std::vector<InputItem>& items_;
    const int level_;
    const EccChoice& ecc_;
    const Report& report_;
    const StreamSettings& stream_;
    const std::vector<SolidUnit> units_;
    CompressorShelf compressors_;
    WorkPool pool_;
    const bool in_place_;
    const uint64_t slice_;
    std::vector<UnitWay> ways_;
    std::vector<uint64_t> slices_;        // of a sliced file, how many
    size_t next_ = 0;                     // the unit handed out next
    uint64_t next_slice_ = 0;             // of a sliced file, the slice handed out next
    std::optional<uint64_t> next_weight_; // plan(next_), once it has been asked
    OrderedQueue<EncodedItem> queue_;     // declared after what its jobs use: it ends first
};

// The archive -c writes: its name as given (or made from the first input), the same as an
// absolute path, and whether it is standard output ("-": the archive bytes are all that goes
// there).
struct CreateTarget {
    std::string name;
    std::string absolute;
    bool to_stdout = false;
};

CreateTarget create_target(const char* first_input, const char* output_name) {
    CreateTarget target;
    std::string base = first_input;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    target.name = output_name ? std::string(output_name) : base + ".varnu";
    target.absolute = absolute_path(target.name.c_str());
    target.to_stdout = target.name == "-";
    return target;
}

// Refuses an output that must not be written (a terminal; standard output with a record; the
// input itself; a file that is no archive; an overwrite not allowed): EXIT_USAGE after the
// message, or 0.
int check_create_target(const CreateTarget& target, const char* const* inputs, int ninputs,
                        uint32_t recovery, OverwritePolicy policy) {
    const std::string& output = target.name;
    if (target.to_stdout && file_is_terminal(stdout)) {
        print_error("%s: refusing to write an archive to a terminal\n", program_name());
        return EXIT_USAGE;
    }
    if (target.to_stdout && recovery != 0) {
        // The record is computed from the archive read back, which a pipe cannot give.
        print_error("%s: --recovery needs an archive file, not standard output\n", program_name());
        return EXIT_USAGE;
    }
    if (target.to_stdout) return 0;
    if (ninputs == 1) {
        std::string resolved;
        // Besides the spelled-out path, the same file under another name (./x, a link) counts.
        if (path_resolve(inputs[0], resolved) == 0 &&
            (resolved == target.absolute || same_file(resolved.c_str(), output.c_str()))) {
            print_error("%s: output would overwrite the input\n", program_name());
            return EXIT_USAGE;
        }
    }
    // The tar habit "-c ARCHIVE INPUT" would overwrite the input: a file that is no archive and
    // is not named like one is never replaced, whatever the overwrite policy.
    if (is_foreign_file(output)) {
        print_error("%s: %s exists and is not a varnu archive; not overwriting it (the order is "
                    "varnu -c INPUT [ARCHIVE])\n",
                    program_name(), printable(output).c_str());
        return EXIT_USAGE;
    }
    // An archive that is not written is a failure a script must see, whatever kept it back.
    if (!confirm_overwrite(output.c_str(), policy)) return EXIT_USAGE;
    return 0;
}

// One run of -c once its inputs are collected: the lock on an archive it replaces, the archive
// written into its output (header, entries, end marker, record) and put in place, and the
// summary. Every failure on the way removes what was written and leaves an old archive as it
// was.
class CreateRun {
  public:
    CreateRun(const std::string& output, const InputList& list, size_t skipped,
              const WriteSettings& settings, const Report& caller_report)
        : output_(output), list_(list), skipped_(skipped), settings_(settings),
          progress_(caller_report.progress_tty, input_list_bytes(list)), report_(caller_report),
          entries_(solid_entry_count(solid_plan(list, settings.solid))) {
        if (progress_.active()) report_.progress = &progress_;
    }

    // The exit status: 0; 2 on I/O failure or when inputs were skipped or changed.
    int run() {
        if (const int locked = lock_existing(); locked != 0) return locked;
        ArchiveOutput sink;
        if (open_archive_output(output_, sink) != 0) {
            report_error(report_, "%s: cannot create %s: %s\n", program_name(), output_.c_str(),
                         error_text(errno));
            return EXIT_IO;
        }
        if (const int written = write_archive(sink); written != 0) return written;
        const int finished = finish_archive_output(sink);
        if (finished != 0) {
            // The last buffered bytes did not reach the disk, or the finished file could not
            // take the output's name: no archive was made, and an old one is still there.
            report_error(report_,
                         finished == -1 ? "%s: error closing %s: %s\n"
                                        : "%s: cannot replace %s: %s\n",
                         program_name(), output_.c_str(), error_text(errno));
            return discard(sink);
        }
        progress_.finish();
        print_summary();
        return skipped_ > 0 || changed_ > 0 ? EXIT_IO : EXIT_OK;
    }

  private:
    // An existing archive is replaced by one writer at a time: the lock is held until the
    // new archive has taken its place. 0, or EXIT_IO after the message.
    int lock_existing() {
        FileStat existing;
        if (path_stat(output_.c_str(), existing) != 0 || !existing.is_regular) return 0;
        lock_ = file_open(output_.c_str(), "rb");
        // The wait for another writer prints a line of its own: the progress line stays away.
        if (report_.progress) progress_hold(progress_, true);
        const bool not_locked = lock_ && lock_archive(lock_.get(), output_.c_str()) != 0;
        if (report_.progress) progress_hold(progress_, false);
        if (not_locked) {
            report_error(report_, "%s: cannot lock %s: %s\n", program_name(), output_.c_str(),
                         error_text(errno));
            return EXIT_IO;
        }
        std::string target;
        if (lock_ && path_resolve(output_.c_str(), target) == 0) remove_stale_temps(target.c_str());
        return 0;
    }

    // Writes the archive header, the entries, the end marker and the record into sink: 0, or
    // EXIT_IO after the message with sink discarded.
    int write_archive(ArchiveOutput& sink) {
        std::FILE* file = sink.file.get();
        if (write_archive_header(file, static_cast<uint32_t>(entries_), ARCHIVE_VERSION) != 0)
            return write_failed(sink);
        int any_bch = 0;
        if (write_entries(file, list_, settings_.level, settings_.ecc, any_bch, total_original_,
                          total_stored_, changed_, settings_.threads, report_, settings_.stream,
                          settings_.solid) != 0)
            return std::ferror(file) ? write_failed(sink) : discard(sink);
        if (file_write(file, END_MARKER, END_MARKER_SIZE) != END_MARKER_SIZE)
            return write_failed(sink);
        if (settings_.recovery == 0) return 0;
        if (write_recovery_record_here(file, settings_.recovery, record_size_, report_.progress) !=
            0) {
            report_error(report_, "%s: cannot write the recovery record of %s: %s\n",
                         program_name(), output_.c_str(), error_text(errno));
            return discard(sink);
        }
        return 0;
    }

    int discard(ArchiveOutput& sink) {
        discard_archive_output(sink);
        return EXIT_IO;
    }

    // A failed write (a full file system, say) is named here; write_entries names only the
    // inputs it could not read or encode, which leave the stream without its error flag.
    int write_failed(ArchiveOutput& sink) {
        report_error(report_, "%s: write failed on %s: %s\n", program_name(), output_.c_str(),
                     error_text(errno));
        return discard(sink);
    }

    void print_summary() {
        char original_text[32], stored_text[32], record_text[48] = "";
        if (record_size_ > 0) {
            char size_text[32];
            std::snprintf(record_text, sizeof record_text, ", recovery record %s",
                          format_size(record_size_, size_text, sizeof size_text));
        }
        report_summary(report_, "%s: wrote %s (%zu entries, %s -> %s%s)%s\n", program_name(),
                       output_.c_str(), static_cast<size_t>(entries_),
                       format_size(total_original_, original_text, sizeof original_text),
                       format_size(total_stored_, stored_text, sizeof stored_text), record_text,
                       skipped_ > 0 ? " [some files skipped]" : "");
    }

    const std::string& output_;
    const InputList& list_;
    const size_t skipped_;
    const WriteSettings& settings_;
    Progress progress_;
    Report report_;
    const uint64_t entries_;
    File lock_;
    uint64_t total_original_ = 0, total_stored_ = 0, record_size_ = 0;
    size_t changed_ = 0;
};

} // namespace

const StreamSettings& default_stream_settings() {
    static const StreamSettings settings;
    return settings;
}

void entry_take_encoded(EncodedEntry& encoded, uint8_t kind, EntryInfo& entry, ByteBuffer& stored) {
    entry.blob_size = encoded.blob_len;
    std::memcpy(entry.content_sha256, encoded.sha256, SHA256_DIGEST_SIZE);
    entry.blob_crc16 = encoded.crc16;
    entry.level = static_cast<uint8_t>(encoded.level);
    entry.flags = static_cast<uint8_t>((encoded.code_used ? ENTRY_FLAG_BCH : 0) | kind);
    entry.bch_id_low = static_cast<uint8_t>(encoded.code_id & 0xFF);
    entry.bch_id_high = static_cast<uint8_t>(encoded.code_id >> 8);
    stored = std::move(encoded.stored);
    entry.stored_size = stored.length;
}

uint64_t input_list_bytes(const InputList& list) {
    uint64_t total = 0;
    for (const InputItem& item : list.items) {
        FileStat st;
        if (!item.is_dir && item.link == 0 && path_stat(item.source_path.c_str(), st) == 0)
            total += st.size;
    }
    return total;
}

int write_entries(std::FILE* file, const InputList& list, int level, const EccChoice& ecc,
                  int& any_bch, uint64_t& total_original, uint64_t& total_stored, size_t& changed,
                  int threads, const Report& report, const StreamSettings& stream,
                  const SolidSettings& solid) {
    EntryTotals totals;
    const int rc = EntryWriter(file, list, level, ecc, threads, report, stream, solid).run(totals);
    any_bch = totals.any_bch;
    total_original = totals.original;
    total_stored = totals.stored;
    changed = totals.changed;
    return rc;
}

bool file_changed_while_read(const InputItem& seen, const FileStat& before, uint64_t bytes_read,
                             std::FILE* stream) {
    FileStat after;
    return before.mtime != seen.mtime || before.mtime_nsec != seen.mtime_nsec ||
           before.size != seen.size || bytes_read != before.size || file_stat(stream, after) != 0 ||
           after.size != before.size || after.mtime != before.mtime ||
           after.mtime_nsec != before.mtime_nsec;
}

int read_whole_file(const char* path, ByteBuffer& out, const InputItem* seen, bool* changed) {
    byte_buffer_free(out);
    if (changed) *changed = false;
    File file = file_open(path, "rb");
    if (!file) return -1;
    ByteBuffer data;
    FileStat st;
    const bool stated = file_stat(file.get(), st) == 0;
    // Room for the size the file has now; a file that grows meanwhile is read to its end.
    if (stated && st.size > 0) {
        byte_buffer_alloc(data, st.size);
        data.length = file_read(file.get(), data.data, st.size);
    }
    uint8_t step[READ_STEP];
    for (;;) {
        const uint64_t got = file_read(file.get(), step, sizeof step);
        if (got > 0) byte_buffer_append(data, step, got);
        if (got < sizeof step) break;
    }
    if (std::ferror(file.get())) return -1;
    if (seen && changed)
        *changed = !stated || file_changed_while_read(*seen, st, data.length, file.get());
    if (data.length == 0) byte_buffer_free(data);
    out = std::move(data);
    return 0;
}

int create_archive(const char* const* inputs, int ninputs, const char* output_name, int level,
                   const EccChoice& ecc, OverwritePolicy policy, int threads, uint32_t recovery,
                   const Report& caller_report, const StreamSettings& stream,
                   const InputRules& rules, const SolidSettings& solid) {
    CreateTarget target = create_target(inputs[0], output_name);
    if (const int refused = check_create_target(target, inputs, ninputs, recovery, policy);
        refused != 0)
        return refused;
    InputList list;
    size_t skipped = 0;
    const int collected =
        collect_inputs(inputs, ninputs, target.to_stdout ? nullptr : target.absolute.c_str(),
                       "the output file", list, skipped, rules);
    if (collected != 0) return collected == -2 ? EXIT_USAGE : EXIT_IO;
    const WriteSettings settings{level, ecc, threads, recovery, stream, solid};
    return CreateRun(target.name, list, skipped, settings, caller_report).run();
}

} // namespace varnu
