// The -d and -t modes. One forward pass: each entry header is read and checked against the
// bytes left in the file, unselected entries are skipped with a seek, selected ones are read
// whole, decoded and verified, then written below the output directory or only reported (a
// large one is decoded as a stream straight into its output file).
// Writing goes through the output-tree writer: no link below the output directory is followed,
// not even one the archive made (a link entry names its target, which need not lie inside). With
// workers, each writes the files it decoded under temporary names; the names, questions,
// renames and lines follow here in archive order.
#include "ops/extract.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_group.h"
#include "archive/archive_read.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "ops/progress.h"
#include "ops/record_ops.h"
#include "ops/solid.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "platform/fs.h"
#include "platform/output_tree.h"
#include "platform/signals.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

// Whether an existing output is replaced, as the policy (or the user's answer) says; no progress
// redraw lands on the question and its answer.
bool replace_allowed(const Report& report, const std::string& output, OverwritePolicy policy) {
    const bool asks = report.progress && policy != OVERWRITE_FORCE;
    if (asks) progress_hold(*report.progress, true);
    const bool replace = confirm_replace(output.c_str(), true, policy);
    if (asks) progress_hold(*report.progress, false);
    return replace;
}

// A link entry's target: its content.
std::string link_target_of(const uint8_t* data, uint64_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

// The path as the per-entry lines show it: a link's followed by " -> " and its target.
std::string shown_path(const EntryInfo& entry, const uint8_t* data, uint64_t length) {
    if (entry_link_kind(entry) == 0) return printable(entry.path);
    return printable(entry.path) + " -> " + printable(link_target_of(data, length));
}

// Stored bytes weighed against the window of entries decoded ahead of the writer: about this
// many stored and content bytes are in memory beside the entry being written.
constexpr uint64_t DECODE_WINDOW_BYTES = uint64_t{128} << 20;
// Consecutive small entries are decoded by one job, up to about this many stored and content
// bytes or this many entries: a job per entry would cost more to hand over than to decode.
constexpr uint64_t DECODE_BATCH_BYTES = uint64_t{256} << 10;
constexpr size_t DECODE_BATCH_ENTRIES = 64;
// Jobs a worker may have decoded ahead of the writer (within the window's bytes), so that one
// slow entry at the head of the window does not leave the other workers idle.
constexpr size_t DECODE_JOBS_PER_WORKER = 16;

// One selected entry as read from the archive, handed to a worker.
struct EntryInput {
    EntryInfo entry;
    uint64_t sequence = 0; // its place among the entries handed to the queue
    std::string lines;     // the walk's lines printed before the entry's own
    ByteBuffer stored;
    std::atomic<uint64_t>* progress = nullptr; // counts the stored bytes as they are decoded
    // When the worker may write the decoded file ahead of its turn: the directory and name it
    // is staged under, and the policy that gives its mode (stage_fd -1: not staged).
    int stage_fd = -1;
    std::string stage_name;
    uint64_t stage_index = 0;
    TempNames* temps = nullptr;
    const ModePolicy* policy = nullptr;
    // A solid group's data entry: its index and which members were selected.
    std::unique_ptr<GroupIndex> group;
    std::vector<char> members_selected;
};

// What a worker made of one entry: the verdict and the decoded content (or what the user is
// owed about its failure), handed over when the entry's turn comes.
struct EntryOutcome {
    EntryInfo entry;
    uint64_t sequence = 0;
    std::string lines; // the walk's lines printed before the entry's own
    int decoded = 0;
    DecodedEntry result;
    StagedFile staged;                 // the file written ahead, waiting to be put in place
    bool stage_failed = false;         // writing it ahead failed: it is written in its turn instead
    uint64_t stage_end = 0;            // one past the index of its staged name (0: none)
    std::unique_ptr<GroupIndex> group; // a solid group's data entry: its members
    std::vector<char> members_selected;
};

// Decodes a solid group's data entry for its selected members (the decoding's verdict in out):
// when they all lie before the content's end, only the codewords up to the last of them are
// decoded, and that prefix serves when every selected member in it matches its own SHA-256;
// else the entry is decoded whole. Where that fails, the content is what standard decoding
// gives of it before its first lost codeword, so that every member whose bytes decoded and
// check out is still had.
void decode_group_data(const EntryDecodeInput& in, const GroupIndex& index,
                       const std::vector<char>& selected, EntryOutcome& out) {
    uint64_t end = 0;
    for (size_t k = 0; k < index.members.size(); ++k)
        if (selected[k]) end = index.members[k].offset + index.members[k].entry.original_size;
    auto selected_intact = [&](const ByteBuffer& content) {
        const std::vector<char> intact = group_members_intact(index, content.data, content.length);
        for (size_t k = 0; k < intact.size(); ++k)
            if (selected[k] && !intact[k]) return false;
        return true;
    };
    DecodedPrefix prefix;
    if (end < index.data_size) {
        decode_entry_prefix(in, end, prefix);
        if (selected_intact(prefix.content)) {
            if (in.progress) in.progress->fetch_add(in.stored_len, std::memory_order_relaxed);
            out.decoded = 0;
            out.result.content = std::move(prefix.content);
            out.result.corrected_bits = prefix.corrected_bits;
            return;
        }
    }
    out.decoded = decode_entry(in, out.result);
    if (out.decoded != -1) return;
    if (end == index.data_size) decode_entry_prefix(in, end, prefix);
    out.result.content = std::move(prefix.content);
    out.result.corrected_bits = prefix.corrected_bits;
}

EntryOutcome decode_input(EntryInput& input) {
    EntryOutcome out;
    out.entry = std::move(input.entry);
    out.sequence = input.sequence;
    out.lines = std::move(input.lines);
    out.group = std::move(input.group);
    out.members_selected = std::move(input.members_selected);
    if (input.stage_fd >= 0) out.stage_end = input.stage_index + 1;
    const EntryInfo& entry = out.entry;
    if (entry.flags & ENTRY_FLAG_DIRECTORY) {
        if (input.progress) input.progress->fetch_add(entry.stored_size, std::memory_order_relaxed);
        return out;
    }
    const EntryDecodeInput in = entry_decode_input(
        entry, input.stored.data, entry_content_limit(entry.original_size), input.progress);
    if (out.group) {
        decode_group_data(in, *out.group, out.members_selected, out);
    } else {
        out.decoded = decode_entry(in, out.result);
    }
    byte_buffer_free(input.stored);
    // Only a file that will be written is staged; the content stays for a write in its turn.
    if (input.stage_fd >= 0 && out.decoded == 0 &&
        out.result.content.length == entry.original_size &&
        output_stage_write(input.stage_fd, input.stage_name, input.temps, *input.policy,
                           out.result.content.data, out.result.content.length,
                           entry_file_attributes(entry), out.staged) != 0)
        out.stage_failed = true;
    return out;
}

// Where the content of a streamed entry goes for -d ARCHIVE -: standard output, and the first
// write that failed (a file's content goes to output_file_sink).
struct StdoutSink {
    int write_errno = 0;
    void write(const uint8_t* data, uint64_t n) {
        if (write_errno == 0 && file_write(stdout, data, n) != n)
            write_errno = errno != 0 ? errno : EIO;
    }
};

// Writes a verified file's content to standard output: 0, or the errno of the failed write.
int write_standard_output(const uint8_t* data, uint64_t length) {
    if (length > 0 && file_write(stdout, data, length) != length) return errno != 0 ? errno : EIO;
    return 0;
}

constexpr const char* STDOUT_FAILED = "%s: cannot write to standard output: %s\n";

constexpr const char* CORRUPT_HEADER = "%s: truncated or corrupt entry header\n";
constexpr const char* TRUNCATED_DATA = "%s: truncated data for %s\n";

// Where the verified content of a file entry goes: nowhere (-t), below the output directory
// (-d), or to standard output (-d ARCHIVE -). Everything else the modes do alike.
enum class ContentTarget { None, Tree, Stdout };

ContentTarget content_target(ReadMode mode, const std::string& out_dir) {
    if (mode == ReadMode::Test) return ContentTarget::None;
    return out_dir == "-" ? ContentTarget::Stdout : ContentTarget::Tree;
}

// The archive file whose recovery record a test checks (the archive read may be its healed
// bytes), and its size.
struct RecordSource {
    std::FILE* file = nullptr;
    uint64_t size = 0;
};

// One run of -t or -d over an open archive: the walk goes through the entries in file order (the
// salvage walk of a seekable archive, done before, past any damage it can step over; a pipe
// walked strictly as it is read), hands the selected entries to the read queue (or streams a
// large one once the entries before it are finished), and finishes each outcome in archive
// order (the walk's lines before it, then its own lines and its file). What ends a strict walk
// (damage, truncation) is reported after every entry before it.
class ExtractRun {
  public:
    // walk: the steps of the salvage walk of archive (null: archive is a pipe, walked strictly);
    // record: the archive file itself, whose recovery record a test checks.
    ExtractRun(const char* archive_path, std::FILE* archive, uint64_t file_size,
               const SalvageWalk* walk, ReadMode mode, const ExtractSettings& settings,
               TempNames* temps, RecordSource record)
        : archive_path_(archive_path), archive_(archive), file_size_(file_size), walk_(walk),
          record_(record), mode_(mode), settings_(settings),
          streamed_(file_size == ARCHIVE_SIZE_UNKNOWN),
          progress_(settings.report.progress_tty, streamed_ ? 0 : file_size),
          report_(settings.report),
          // An empty directory name means the current one, as a missing one does ("" + "/" +
          // path would name a path below the file-system root).
          out_dir_(settings.out_dir && settings.out_dir[0] ? settings.out_dir : "."),
          target_(content_target(mode, out_dir_)), temps_(temps),
          pool_(pool_workers_for(settings.threads)),
          queue_(pool_, decode_window(pool_), DECODE_BATCH_ENTRIES, DECODE_BATCH_BYTES,
                 decode_input) {
        if (progress_.active()) report_.progress = &progress_;
        // The line counts the archive bytes read past and decoded: headers and skipped entries
        // as they are read, a selected entry's stored bytes as its codewords are decoded.
        if (report_.progress && !streamed_) progress_.set(walk_ ? walk_->start : 0);
        output_tree_open_on_use(tree_, out_dir_.c_str(),
                                mode_policy_of_process(settings.same_permissions));
        if (temps_) output_tree_watch(tree_, *temps_);
        size_limit_ = output_file_size_limit();
        staging_ = target_ == ContentTarget::Tree && pool_.workers() > 0;
        // Stored bytes are read through the walk's reader, which follows the archive's position
        // (a pipe is walked and read front to back by it).
        if (walk_) {
            walker_.in = WalkReader{archive_, file_size_, &V5_FORMAT, true, WALK_SIZE_UNKNOWN};
        } else {
            archive_walk_strict(walker_, archive_, file_size_, V5_FORMAT, ARCHIVE_HEADER_SIZE);
        }
    }

    // Walks, decodes and finishes every entry, then checks what follows the walk: the status.
    int run() {
        for (;;) {
            walk();
            queue_.submit();
            if (queue_.empty()) {
                if (!stream_next_) break;
                stream_held();
                continue;
            }
            // Every outcome of the batch in front, before the walk reads on.
            do finish_next();
            while (queue_.has_ready());
        }
        progress_.finish();
        if (target_ == ContentTarget::Stdout && std::fflush(stdout) != 0) {
            print_error(STDOUT_FAILED, program_name(), error_text(errno));
            raise(EXIT_IO);
        }
        return finish_walk();
    }

  private:
    static OrderedWindow decode_window(const WorkPool& pool) {
        OrderedWindow window = ordered_window(pool, DECODE_WINDOW_BYTES);
        if (pool.workers() > 0)
            window.jobs =
                std::max(window.jobs, static_cast<size_t>(pool.workers()) * DECODE_JOBS_PER_WORKER);
        return window;
    }

    void raise(int s) {
        if (s > status_) status_ = s;
    }

    // Reads headers until the window is full, a large entry is next, the walk stopped or the
    // end marker was read; the selected entries go to the queue.
    void walk() {
        while (!stop_message_ && !at_end_ && !stream_next_) {
            // Until the output directory is open, files cannot be staged: one job at a time.
            if (staging_ && !output_tree_is_open(tree_) && queue_.decoding()) break;
            if (!held_ && !read_next()) continue;
            if (!held_) break;
            // A pipe cannot be read again when an entry does not check out at once: there every
            // entry is decoded whole.
            if (!streamed_ && !(held_->flags & ENTRY_FLAG_DIRECTORY) &&
                entry_link_kind(*held_) == 0 && !held_group_ &&
                held_data_present_ == held_->stored_size &&
                entry_is_streamed(held_->stored_size, held_->original_size,
                                  settings_.stream_min_bytes)) {
                ++matched_;
                if (report_.progress) progress_.begin_entry(held_->stored_size);
                stream_next_ = true;
                break;
            }
            const uint64_t weight = entry_read_weight(*held_);
            if (!queue_.has_room(weight)) break;
            ++matched_;
            if (report_.progress) progress_.begin_entry(held_->stored_size);
            if (!add_held(weight)) break;
        }
    }

    // The next step of the walk: false when it is over.
    bool next_step(SalvageStep& step) {
        if (!walk_) return archive_walk_next(walker_, step);
        if (next_step_ == walk_->steps.size()) return false;
        step = walk_->steps[next_step_++];
        return true;
    }

    // Notes the walk's lines of step (none for an entry read as it stands): printed before the
    // next entry's own lines, or after the last.
    void note_walk_lines(const SalvageStep& step) {
        const std::string lines = salvage_step_message(archive_path_, step);
        if (lines.empty()) return;
        walk_lines_ += lines;
        raise(EXIT_CORRUPT);
    }

    // Prints the walk's lines noted so far.
    void print_walk_lines(std::string& lines) {
        if (lines.empty()) return;
        report_error(report_, "%s", lines.c_str());
        lines.clear();
    }

    // Takes the next step of the walk: false when its entry was skipped (not selected, or
    // nothing of it can be read) or it was no entry, and the walk goes on; true otherwise, with
    // the entry held, or the end or a stop noted.
    bool read_next() {
        SalvageStep step;
        if (!next_step(step)) {
            if (group_) report_lone_index();
            at_end_ = true;
            return true;
        }
        if (!walk_ && step.kind != SalvageKind::Entry) { // a strict walk ends there
            stop_message_ =
                step.kind == SalvageKind::Skipped ? CORRUPT_HEADER : "%s: truncated archive\n";
            return true;
        }
        note_walk_lines(step);
        if (step.kind != SalvageKind::Entry) {
            progress_.add(step.length);
            return false;
        }
        EntryInfo& entry = step.entry;
        if (step.path_damaged) {
            // The content comes back under a name no entry has; a directory is not made.
            const std::string name = salvage_damaged_path_name(*walk_, step.offset);
            walk_lines_ += salvage_damaged_path_message(step, name);
            raise(EXIT_CORRUPT);
            if (entry.flags & ENTRY_FLAG_DIRECTORY) return false;
            entry.path = name;
        }
        if (report_.progress && !streamed_) progress_.add(step.data_offset - step.offset);
        if (step.data_present < entry.stored_size) {
            walk_lines_ += format_message("%s: entry %s claims more data than the file holds\n",
                                          program_name(), printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            // Zeros stand in for what is missing only while that is no more than the file holds
            // (a code may still correct them where they are parity).
            if (entry.stored_size - step.data_present > file_size_) return false;
        }
        held_data_offset_ = step.data_offset;
        held_data_present_ = step.data_present;
        if (group_ && entry_group_kind(entry) != ENTRY_FLAG_GROUP_DATA) report_lone_index();
        if (entry_group_kind(entry) != 0) return read_group_entry(std::move(entry));
        if (!selected(entry)) {
            progress_.add(step.data_present);
            return false;
        }
        held_ = std::move(entry);
        return true;
    }

    // Leaves the stored bytes of an entry whose header was read to the walk, which goes on past
    // them: false, as read_next returns for an entry skipped.
    bool skip_stored(const EntryInfo& entry) {
        progress_.add(entry.stored_size);
        return false;
    }

    // A solid group's entry: its index is read and decoded here and held for the data entry
    // that follows; the data entry is held (decoded whole, then split into its members) when
    // it is the one the index names and a member is selected. As read_next.
    bool read_group_entry(EntryInfo entry) {
        if (entry_group_kind(entry) == ENTRY_FLAG_GROUP_INDEX) {
            ByteBuffer stored;
            byte_buffer_alloc(stored, entry.stored_size);
            if (!walk_read_at(walker_.in, held_data_offset_, stored.data, held_data_present_)) {
                stop_message_ = TRUNCATED_DATA;
                stop_path_ = entry.path;
                return true;
            }
            std::memset(stored.data + held_data_present_, 0,
                        entry.stored_size - held_data_present_);
            progress_.add(entry.stored_size);
            auto index = std::make_unique<GroupIndex>();
            DecodedEntry decoded;
            if (solid_read_index(entry, stored.data, *index, &decoded) == 0) {
                group_ = std::move(index);
                return false;
            }
            if (decoded.crc16_mismatch) report_crc16(entry, decoded);
            report_unrecoverable(entry);
            return false;
        }
        std::unique_ptr<GroupIndex> index = std::move(group_);
        if (!index || !group_data_matches(*index, entry)) {
            report_error(report_, "%s: %s: solid group data without its index\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            return skip_stored(entry);
        }
        std::vector<char> chosen(index->members.size(), 0);
        bool any = false;
        for (size_t k = 0; k < chosen.size(); ++k) {
            chosen[k] = selected(index->members[k].entry) ? 1 : 0;
            any = any || chosen[k];
        }
        if (!any) return skip_stored(entry);
        held_ = std::move(entry);
        held_group_ = std::move(index);
        held_members_ = std::move(chosen);
        return true;
    }

    void report_lone_index() {
        report_error(report_, "%s: %s: solid group index without its data\n", program_name(),
                     printable(group_entry_path(group_->number, false)).c_str());
        raise(EXIT_CORRUPT);
        group_.reset();
    }

    bool selected(const EntryInfo& entry) const {
        return selector_matches(entry.path.c_str(), settings_.selectors, settings_.nselectors) &&
               date_filter_matches(settings_.date_filter, entry.mtime) &&
               !filter_excludes(settings_.date_filter, entry.path.c_str());
    }

    // Moves entry into input and reads the stored bytes the file holds of it through the walk,
    // zeros standing in for those it lacks: false when they cannot be read, and the walk stops
    // at them.
    bool read_stored(EntryInfo entry, EntryInput& input) {
        input.entry = std::move(entry);
        byte_buffer_alloc(input.stored, input.entry.stored_size);
        input.progress = progress_.counter();
        const uint64_t present = held_data_present_;
        assert(present <= input.entry.stored_size);
        if (walk_read_at(walker_.in, held_data_offset_, input.stored.data, present)) {
            std::memset(input.stored.data + present, 0, input.entry.stored_size - present);
            return true;
        }
        stop_message_ = TRUNCATED_DATA;
        stop_path_ = input.entry.path;
        return false;
    }

    // Reads the held entry's stored bytes and adds it to the queue (staged when it may be
    // written ahead): false when they could not be read, which stops the walk.
    bool add_held(uint64_t weight) {
        EntryInput input;
        EntryInfo entry = std::move(*held_);
        held_.reset();
        input.group = std::move(held_group_);
        input.members_selected = std::move(held_members_);
        if (!read_stored(std::move(entry), input)) return false;
        input.lines = std::move(walk_lines_);
        walk_lines_.clear();
        input.sequence = added_++;
        if (staging_ && output_tree_is_open(tree_) && !(input.entry.flags & ENTRY_FLAG_DIRECTORY) &&
            !input.group && entry_link_kind(input.entry) == 0 &&
            input.entry.original_size <= size_limit_) {
            input.stage_fd = tree_.root_fd;
            input.stage_name = output_stage_name(tree_, input.stage_index);
            input.temps = temps_;
            input.policy = &tree_.policy;
        }
        queue_.add(std::move(input), weight);
        return true;
    }

    // Stops staging for good and removes every staged file that waits for its turn (the
    // entries decoding now are waited for): true when there was any, and a step that failed
    // is then tried again, as a single thread would have met it.
    bool drop_staged() {
        if (!staging_) return false;
        staging_ = false;
        if (std::vector<EntryInput>* open = queue_.open_batch())
            for (EntryInput& input : *open) input.stage_fd = -1;
        bool any = false;
        queue_.visit_all([&any](EntryOutcome& outcome) {
            any = any || !outcome.staged.temp.empty();
            output_stage_discard(outcome.staged);
        });
        output_stage_settled_all(tree_);
        return any;
    }

    // Finishes the oldest outcome; its staged name, if any, is settled afterwards.
    void finish_next() {
        uint64_t settled = 0;
        {
            EntryOutcome done = queue_.take();
            assert(done.sequence == finished_ && "outcomes are finished in archive order");
            ++finished_;
            finish(done);
            settled = done.stage_end;
        } // its staged file, if any is left, is removed here
        output_stage_settled(tree_, settled);
    }

    // The lines, messages and file of one entry decoded whole.
    void finish(EntryOutcome& done) {
        print_walk_lines(done.lines);
        const EntryInfo& entry = done.entry;
        if (entry.flags & ENTRY_FLAG_DIRECTORY) {
            finish_directory(entry);
            return;
        }
        if (done.decoded == 1) { // the content checks out, the header's size does not
            report_error(report_, "%s: %s: size mismatch after decode\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            return;
        }
        if (done.decoded != 0) {
            if (done.result.crc16_mismatch) report_crc16(entry, done.result);
            if (done.group) {
                finish_members(done);
                return;
            }
            report_unrecoverable(entry);
            return;
        }
        if (done.group) {
            finish_members(done);
            return;
        }
        const ByteBuffer& content = done.result.content;
        if (done.stage_failed) drop_staged();
        finish_verified(entry, content.data, content.length, done.result.corrected_bits,
                        &done.staged);
    }

    // The content of a verified file entry or group member: to standard output, or in its
    // turn the directories, the question, then the staged file renamed into place or the
    // content written now (a failure while anything is staged is met again alone); its line.
    void finish_verified(const EntryInfo& entry, const uint8_t* data, uint64_t length,
                         uint64_t corrected, StagedFile* staged) {
        const uint8_t link = entry_link_kind(entry);
        if (target_ == ContentTarget::Stdout && link == 0) {
            if (!stdout_name_free(entry)) return;
            if (const int error = write_standard_output(data, length); error != 0) {
                report_error(report_, STDOUT_FAILED, program_name(), error_text(error));
                raise(EXIT_IO);
                return;
            }
        }
        const std::string target = link != 0 ? link_target_of(data, length) : std::string();
        OutputWrite how;
        how.data = data;
        how.length = length;
        how.staged = link != 0 ? nullptr : staged;
        how.retry = [this] { return drop_staged(); };
        how.link_target = link != 0 ? &target : nullptr;
        how.hard_link = link == ENTRY_FLAG_HARDLINK;
        OutputFile file;
        finish_file(entry, shown_path(entry, data, length), corrected, file, how);
    }

    // What a decoded group data entry turns into: each selected member whose bytes decoded
    // and match its own SHA-256, as a file entry of its own; each other one reported. A data
    // entry that did not decode whole is named when no member's line tells of its damage.
    void finish_members(EntryOutcome& done) {
        const GroupIndex& index = *done.group;
        const ByteBuffer& content = done.result.content;
        const std::vector<char> intact = group_members_intact(index, content.data, content.length);
        bool lost = false;
        for (size_t k = 0; k < index.members.size(); ++k) {
            if (!done.members_selected[k]) continue;
            const GroupMember& member = index.members[k];
            if (!intact[k]) {
                report_unrecoverable(member.entry);
                lost = true;
                continue;
            }
            finish_verified(member.entry, content.data + member.offset, member.entry.original_size,
                            done.result.corrected_bits, nullptr);
        }
        if (done.decoded != 0 && !lost) report_unrecoverable(done.entry);
    }

    // Printed below the report: the line is kept away while it is.
    void report_crc16(const EntryInfo& entry, const DecodedEntry& decoded) {
        if (report_.progress) progress_hold(*report_.progress, true);
        report_crc16_mismatch(entry.blob_crc16, decoded.crc16_computed);
        if (report_.progress) progress_hold(*report_.progress, false);
    }

    // -d ARCHIVE -: whether a file of this name has not gone to standard output yet (a later one
    // is reported as the writer reports a duplicate name, and writes nothing).
    bool stdout_name_free(const EntryInfo& entry) {
        if (output_name_claim(tree_, entry.path)) return true;
        raise(report_written("", "", entry, OUTPUT_DUPLICATE, 0, ""));
        return false;
    }

    void report_unrecoverable(const EntryInfo& entry) {
        report_error(report_, "%s: %s: corrupt or unrecoverable data\n", program_name(),
                     printable(entry.path).c_str());
        raise(EXIT_CORRUPT);
    }

    void finish_directory(const EntryInfo& entry) {
        if (target_ == ContentTarget::Tree) {
            int error = make_directory(entry);
            if (error > 0 && drop_staged()) error = make_directory(entry);
            if (error < 0) {
                raise(report_written("", "", entry, OUTPUT_DUPLICATE, 0, ""));
                return;
            }
            if (error != 0) {
                report_error(report_, "%s: cannot create directory %s: %s\n", program_name(),
                             printable(out_dir_ + "/" + entry.path).c_str(), error_text(error));
                raise(EXIT_IO);
            }
        }
        report_entry(report_, "  %s/ (dir)\n", printable(entry.path).c_str());
    }

    // Creates a directory entry's directory: 0, the errno of the failure, or -1 when an entry
    // of this run already took its name.
    int make_directory(const EntryInfo& entry) {
        const int made = output_make_directory(tree_, entry.path, entry_directory_bits(entry), true,
                                               entry.mtime);
        if (made == OUTPUT_DUPLICATE) return -1;
        if (made != 0) return errno != 0 ? errno : EIO;
        return 0;
    }

    // A verified file entry (shown as the lines show it): its line when its content goes
    // nowhere or has gone to standard output; else its file through the writer (how holds
    // the content, or file was started and filled by a stream) and its line, or why the file
    // is not there.
    void finish_file(const EntryInfo& entry, const std::string& shown, uint64_t corrected,
                     OutputFile& file, OutputWrite& how) {
        const char* note = corrected != 0 ? " (BCH corrected bit errors)" : "";
        if (target_ != ContentTarget::Tree) {
            report_entry(report_, "  %s OK%s\n", shown.c_str(), note);
            return;
        }
        const std::string output = out_dir_ + "/" + entry.path;
        how.attributes = entry_file_attributes(entry);
        how.replace = [&] { return replace_allowed(report_, output, settings_.overwrite); };
        int error = 0;
        const int written = output_write_file(tree_, entry.path, file, how, error);
        if (written == OUTPUT_NOT_LINKED && how.hard_link) {
            report_error(report_, "%s: cannot link %s to %s: %s\n", program_name(),
                         printable(output).c_str(),
                         printable(out_dir_ + "/" + *how.link_target).c_str(),
                         error == ENOENT ? "no file of that name was extracted by this run"
                                         : error_text(error));
            raise(EXIT_IO);
            return;
        }
        raise(report_written(output, shown, entry, written, error, note));
    }

    // Reports what the file writer made of an entry's file (written is its outcome, error the
    // errno of a failure): the entry's line, or why its file is not there (output is the path
    // written, shown the entry's path as its line shows it). Returns the status.
    int report_written(const std::string& output, const std::string& shown, const EntryInfo& entry,
                       int written, int error, const char* note) {
        switch (written) {
        case OUTPUT_WRITTEN:
            report_entry(report_, "  %s OK%s\n", shown.c_str(), note);
            return EXIT_OK;
        case OUTPUT_KEPT:
            report_entry(report_, "  %s skipped\n", printable(entry.path).c_str());
            return EXIT_OK;
        case OUTPUT_DUPLICATE:
            report_error(report_, OUTPUT_DUPLICATE_LINE, program_name(),
                         printable(entry.path).c_str());
            return EXIT_CORRUPT;
        case OUTPUT_NO_PARENT:
            report_error(report_, "%s: cannot create %s: %s\n", program_name(),
                         printable(parent_directory(output)).c_str(), error_text(error));
            [[fallthrough]];
        default:
            report_error(report_, "%s: cannot write %s: %s\n", program_name(),
                         printable(output).c_str(), error_text(error));
            return EXIT_IO;
        }
    }

    // Decodes the held entry as a stream. When that does not verify it at once, it is read and
    // decoded whole instead, so that damage meets the same searches and messages as any entry.
    void stream_held() {
        assert(held_ && queue_.empty());
        EntryInfo entry = std::move(*held_);
        held_.reset();
        stream_next_ = false;
        print_walk_lines(walk_lines_);
        const int64_t start = static_cast<int64_t>(held_data_offset_);
        OutputFile file;
        EntryContentSink sink; // only a file of the tree takes the content as it is verified
        if (target_ == ContentTarget::Tree) {
            output_file_start(tree_, entry.path, file);
            sink = [&file](const uint8_t* data, uint64_t n) { output_file_sink(file, data, n); };
        }
        EntryStreamResult result;
        // The entries before are done: the line stands at start, and the stream counts the
        // stored bytes as it decodes them (again from start when the entry is decoded whole).
        // The stream moves the archive past the walk's reader.
        walker_.in.at = WALK_SIZE_UNKNOWN;
        const bool verified =
            file_seek(archive_, start, SEEK_SET) == 0 &&
            entry_stream_decode(archive_, entry, pool_, sink, progress_.counter(), result);
        if (report_.progress)
            progress_.set(static_cast<uint64_t>(start) + (verified ? entry.stored_size : 0));
        if (!verified) {
            file = OutputFile();
            EntryInput input;
            if (!read_stored(std::move(entry), input)) return;
            EntryOutcome done = decode_input(input);
            finish(done);
            return;
        }
        if (target_ == ContentTarget::Stdout &&
            (!stdout_name_free(entry) || !stream_to_stdout(entry, start)))
            return;
        OutputWrite how;
        finish_file(entry, printable(entry.path), result.corrected_bits, file, how);
    }

    // Writes a verified streamed entry (at start) to standard output on a second reading, so
    // that a damaged file writes nothing: true when written, else what failed is reported.
    bool stream_to_stdout(const EntryInfo& entry, int64_t start) {
        StdoutSink out;
        EntryStreamResult again;
        const bool written =
            file_seek(archive_, start, SEEK_SET) == 0 &&
            entry_stream_decode(
                archive_, entry, pool_,
                [&out](const uint8_t* data, uint64_t n) { out.write(data, n); }, nullptr, again);
        if (out.write_errno != 0) {
            report_error(report_, STDOUT_FAILED, program_name(), error_text(out.write_errno));
            raise(EXIT_IO);
            return false;
        }
        if (!written) report_unrecoverable(entry);
        return written;
    }

    // What the walk left: the message of a stop, bytes after the end marker, the selectors'
    // no-match line, the directories' modes and times and, for a test of the whole archive,
    // its recovery record. Returns the run's status.
    int finish_walk() {
        print_walk_lines(walk_lines_);
        if (stop_message_) {
            print_error(stop_message_, program_name(), printable(stop_path_).c_str());
            raise(EXIT_CORRUPT);
        }
        if (matched_ == 0) {
            const char* line = selector_no_match_line(settings_.nselectors, settings_.date_filter);
            if (line != nullptr) report_summary(report_, "%s\n", line);
        }
        output_tree_finish(tree_);
        // A test of the whole archive also checks its recovery record, block by block (where
        // the walk did not end at the end marker, the record is searched for).
        if (mode_ == ReadMode::Test && walk_ && settings_.nselectors == 0 &&
            !date_filter_active(settings_.date_filter)) {
            const bool at_marker =
                walk_->end_marker != WALK_SIZE_UNKNOWN &&
                (walk_->steps.empty() || walk_->steps.back().kind != SalvageKind::TrailingBytes);
            // The end marker of healed bytes is the record's start in the file.
            raise(test_recovery_record(
                record_.file, at_marker ? walk_->end_marker + END_MARKER_SIZE : 0, record_.size));
        }
        return status_;
    }

    const char* archive_path_;
    std::FILE* archive_;
    uint64_t file_size_;
    const SalvageWalk* walk_; // null: a pipe, walked strictly by walker_
    RecordSource record_;
    size_t next_step_ = 0;   // of walk_'s steps, the next to take
    ArchiveWalker walker_;   // its reader reads every stored byte
    std::string walk_lines_; // the walk's lines not yet printed
    ReadMode mode_;
    ExtractSettings settings_;
    // A pipe is read front to back: skipped entries are read and dropped, and its size (for
    // the claimed-size check, the progress total, the recovery record) is not known.
    bool streamed_;
    Progress progress_;
    Report report_;
    std::string out_dir_;
    ContentTarget target_;
    // Opened when the first entry is written, so that a run that writes nothing creates nothing.
    OutputTree tree_;
    // Where the tree's temporary names are kept for the signal handler (null when testing).
    TempNames* temps_ = nullptr;
    // With workers, a decoded file is staged: written by its worker under a temporary name in
    // the output directory (once that is open), and renamed into place only in its turn. Staging
    // stops for good at the first step that fails while anything is staged: the staged files
    // are removed and every file from there on is written in its turn, so that a full file
    // system (or any other failure) meets exactly the files a single thread would have written.
    bool staging_ = false;
    uint64_t size_limit_ = UINT64_MAX; // larger files are never staged: no SIGXFSZ out of turn
    WorkPool pool_;
    ReadQueue<EntryInput, EntryOutcome> queue_;
    int status_ = EXIT_OK;
    unsigned matched_ = 0;
    uint64_t added_ = 0;    // entries handed to the queue
    uint64_t finished_ = 0; // of them, finished
    const char* stop_message_ = nullptr;
    std::string stop_path_;
    std::optional<EntryInfo> held_; // read, waiting for room in the window
    // A group index read, waiting for its data entry; the held data entry's index and selection.
    std::unique_ptr<GroupIndex> group_, held_group_;
    std::vector<char> held_members_;
    bool at_end_ = false;
    bool stream_next_ = false;       // held is large: streamed once the entries before it are done
    uint64_t held_data_offset_ = 0;  // where the held entry's stored bytes begin
    uint64_t held_data_present_ = 0; // and how many of them the file holds
};

} // namespace

int extract_or_test(const char* archive_path, ReadMode mode, const ExtractSettings& settings) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    ArchiveStatus archive_status;
    const int opened = open_archive(archive_path, archive, entry_count, file_size, archive_status);
    if (opened != 0) {
        print_error("%s", archive_status_message(archive_path, archive_status).c_str());
        return opened;
    }
    // An archive that can be read at any offset is healed by its recovery record (when it has
    // one) and walked as -r walks it, past the damage it can step over (its sound archive
    // header read); a pipe is walked strictly, as it is read. The test of the record reads the
    // archive itself.
    HealedArchive healed; // outlives the stream of healed bytes
    const uint64_t archive_size = file_size;
    int healing = EXIT_OK;
    if (file_size != ARCHIVE_SIZE_UNKNOWN)
        healing = heal_for_reading(archive, file_size, healed, archive_path);
    std::FILE* const record_file = healed.source ? healed.source.get() : archive.get();
    SalvageWalk walk;
    const HeaderMender mender = header_mender_new(V5_FORMAT);
    const bool salvaged = file_size != ARCHIVE_SIZE_UNKNOWN &&
                          salvage_walk(archive.get(), file_size, mender, walk) == 0;
    // -d removes the files it is writing when a signal ends it. The signals are held until the
    // workers (and the progress line's thread) have started, so that they keep them blocked and
    // the handler runs here, where the names change.
    TempNames temps;
    std::optional<SignalCleanup> cleanup;
    if (mode == ReadMode::Extract) cleanup.emplace();
    ExtractRun run(archive_path, archive.get(), file_size, salvaged ? &walk : nullptr, mode,
                   settings, mode == ReadMode::Extract ? &temps : nullptr,
                   RecordSource{record_file, archive_size});
    if (cleanup) cleanup->watch(temps);
    return std::max(healing, run.run());
}

} // namespace varnu
