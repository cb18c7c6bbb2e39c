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
#include "archive/archive_read.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "ops/progress.h"
#include "ops/record_ops.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "platform/fs.h"
#include "platform/output_tree.h"
#include "platform/signals.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

struct ExtractRun {
    std::string out_dir;
    // Opened when the first entry is written, so that a run that writes nothing creates nothing.
    OutputTree tree;
    // With workers, a decoded file is staged: written by its worker under a temporary name in
    // the output directory (once that is open), and renamed into place only in its turn. Staging
    // stops for good at the first step that fails while anything is staged: the staged files
    // are removed and every file from there on is written in its turn, so that a full file
    // system (or any other failure) meets exactly the files a single thread would have written.
    bool staging = false;
    uint64_t size_limit = UINT64_MAX; // larger files are never staged: no SIGXFSZ out of turn
    // Where the tree's temporary names are kept for the signal handler (null when testing).
    TempNames* temps = nullptr;
    // -d ARCHIVE -: the content of the files goes to standard output, one after the other;
    // nothing is created.
    bool to_stdout = false;
};

// Creates a directory entry's directory: 0, or the errno of the failure.
int make_entry_directory(ExtractRun& run, const EntryInfo& entry) {
    if (output_make_directory(run.tree, entry.path, entry_directory_bits(entry), true,
                              entry.mtime) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

void report_directory_failure(const ExtractRun& run, const EntryInfo& entry, int error,
                              const Report& report) {
    report_error(report, "%s: cannot create directory %s: %s\n", program_name(),
                 printable(run.out_dir + "/" + entry.path).c_str(), error_text(error));
}

// Reports what the file writer made of an entry's file (written is its outcome, error the
// errno of a failure): the entry's line (shown is its path as the lines show it), or why its
// file is not there. Returns the status.
int report_written(const Report& report, const std::string& output, const std::string& shown,
                   const EntryInfo& entry, int written, int error, const char* note) {
    switch (written) {
    case OUTPUT_WRITTEN:
        report_entry(report, "  %s OK%s\n", shown.c_str(), note);
        return EXIT_OK;
    case OUTPUT_KEPT:
        report_entry(report, "  %s skipped\n", printable(entry.path).c_str());
        return EXIT_OK;
    case OUTPUT_NO_PARENT:
        report_error(report, "%s: cannot create %s: %s\n", program_name(),
                     printable(parent_directory(output)).c_str(), error_text(error));
        [[fallthrough]];
    default:
        report_error(report, "%s: cannot write %s: %s\n", program_name(), printable(output).c_str(),
                     error_text(error));
        return EXIT_IO;
    }
}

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
std::string link_target_of(const ByteBuffer& content) {
    return std::string(reinterpret_cast<const char*>(content.data), content.length);
}

// The path as the per-entry lines show it: a link's followed by " -> " and its target.
std::string shown_path(const EntryInfo& entry, const ByteBuffer& content) {
    if (entry_link_kind(entry) == 0) return printable(entry.path);
    return printable(entry.path) + " -> " + printable(link_target_of(content));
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
    ByteBuffer stored;
    std::atomic<uint64_t>* progress = nullptr; // counts the stored bytes as they are decoded
    // When the worker may write the decoded file ahead of its turn: the directory and name it
    // is staged under, and the policy that gives its mode (stage_fd -1: not staged).
    int stage_fd = -1;
    std::string stage_name;
    uint64_t stage_index = 0;
    TempNames* temps = nullptr;
    const ModePolicy* policy = nullptr;
};

// What a worker made of one entry: the verdict and the decoded content (or what the user is
// owed about its failure), handed over when the entry's turn comes.
struct EntryOutcome {
    EntryInfo entry;
    uint64_t sequence = 0;
    int decoded = 0;
    DecodedEntry result;
    StagedFile staged;         // the file written ahead, waiting to be put in place
    bool stage_failed = false; // writing it ahead failed: it is written in its turn instead
    uint64_t stage_end = 0;    // one past the index of its staged name (0: none)
};

EntryOutcome decode_input(EntryInput& input) {
    EntryOutcome out;
    out.entry = std::move(input.entry);
    out.sequence = input.sequence;
    if (input.stage_fd >= 0) out.stage_end = input.stage_index + 1;
    const EntryInfo& entry = out.entry;
    if (entry.flags & ENTRY_FLAG_DIRECTORY) {
        if (input.progress) input.progress->fetch_add(entry.stored_size, std::memory_order_relaxed);
        return out;
    }
    const EntryDecodeInput in = entry_decode_input(
        entry, input.stored.data, entry_content_limit(entry.original_size), input.progress);
    out.decoded = decode_entry(in, out.result);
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
};

void stdout_write(void* context, const uint8_t* data, uint64_t n) {
    StdoutSink& sink = *static_cast<StdoutSink*>(context);
    if (sink.write_errno == 0 && file_write(stdout, data, n) != n)
        sink.write_errno = errno != 0 ? errno : EIO;
}

// Writes a verified file's content to standard output: 0, or the errno of the failed write.
int write_standard_output(const ByteBuffer& content) {
    if (content.length > 0 && file_write(stdout, content.data, content.length) != content.length)
        return errno != 0 ? errno : EIO;
    return 0;
}

constexpr const char* STDOUT_FAILED = "%s: cannot write to standard output: %s\n";

} // namespace

constexpr const char* CORRUPT_HEADER = "%s: truncated or corrupt entry header\n";

int extract_or_test(const char* archive_path, const char* out_dir, OverwritePolicy policy,
                    int extract, const char* const* selectors, int nselectors,
                    const DateFilter* date_filter, int threads, bool same_permissions,
                    const Report& caller_report, uint64_t stream_min_bytes) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    ArchiveStatus archive_status;
    const int opened = open_archive(archive_path, archive, entry_count, file_size, archive_status);
    if (opened != 0) {
        print_error("%s", archive_status_message(archive_path, archive_status).c_str());
        return opened;
    }

    // -d removes the files it is writing when a signal ends it. The signals are held until the
    // workers (and the progress line's thread) have started, so that they keep them blocked and
    // the handler runs here, where the names change.
    TempNames temps;
    std::optional<SignalCleanup> cleanup;
    if (extract) cleanup.emplace();
    // A pipe is read front to back: skipped entries are read and dropped, and its size (for
    // the claimed-size check, the progress total, the recovery record) is not known.
    const bool streamed = file_size == ARCHIVE_SIZE_UNKNOWN;
    Progress progress(caller_report.progress_tty, streamed ? 0 : file_size);
    Report report = caller_report;
    if (progress.active()) report.progress = &progress;
    // The line counts the archive bytes read past and decoded: headers and skipped entries as
    // they are read, a selected entry's stored bytes as its codewords are decoded.
    if (report.progress && !streamed) {
        const int64_t at = file_tell(archive.get());
        if (at >= 0) progress.set(static_cast<uint64_t>(at));
    }

    ExtractRun run;
    if (extract) run.temps = &temps;
    // An empty directory name means the current one, as a missing one does ("" + "/" + path
    // would name a path below the file-system root).
    run.out_dir = out_dir && out_dir[0] ? out_dir : ".";
    run.to_stdout = extract && run.out_dir == "-";
    output_tree_open_on_use(run.tree, run.out_dir.c_str(),
                            mode_policy_of_process(same_permissions));
    if (run.temps) output_tree_watch(run.tree, *run.temps);
    run.size_limit = output_file_size_limit();
    int status = EXIT_OK;
    unsigned matched = 0;
    auto raise = [&status](int s) {
        if (s > status) status = s;
    };

    // The archive is read here, in file order; workers decode the selected entries, and each
    // one's lines, messages and output file follow here in the same order. A read that ends
    // the walk (damage, truncation) is reported after every entry before it.
    WorkPool pool(pool_workers_for(threads));
    OrderedWindow window = ordered_window(pool, DECODE_WINDOW_BYTES);
    if (pool.workers() > 0)
        window.jobs =
            std::max(window.jobs, static_cast<size_t>(pool.workers()) * DECODE_JOBS_PER_WORKER);
    // Selected entries are decoded in batches of consecutive ones and come back in their order.
    ReadQueue<EntryInput, EntryOutcome> queue(pool, window, DECODE_BATCH_ENTRIES,
                                              DECODE_BATCH_BYTES, decode_input);
    if (cleanup) cleanup->watch(temps);
    run.staging = extract && !run.to_stdout && pool.workers() > 0;
    const char* stop_message = nullptr;
    std::string stop_path;
    std::optional<EntryInfo> held; // read, waiting for room in the window
    bool at_end = false;
    bool stream_next = false; // held is large: it is streamed once the entries before it are done
    int64_t end_of_entries = -1; // just past the end marker, once it was read
    // The archive's position, followed here rather than asked of the stream for every entry
    // (each ask is a system call); -1 when the archive is a pipe.
    int64_t at = streamed ? -1 : file_tell(archive.get());
    int64_t header_pos = -1; // where the last header (or the end marker) was read
    uint64_t added = 0;      // entries handed to the queue
    uint64_t finished = 0;   // of them, finished
    // Stops staging for good and removes every staged file that waits for its turn (the
    // entries decoding now are waited for): true when there was any, and a step that failed
    // is then tried again, as a single thread would have met it.
    auto drop_staged = [&]() {
        if (!run.staging) return false;
        run.staging = false;
        if (std::vector<EntryInput>* open = queue.open_batch())
            for (EntryInput& input : *open) input.stage_fd = -1;
        bool any = false;
        queue.visit_all([&any](EntryOutcome& outcome) {
            any = any || !outcome.staged.temp.empty();
            output_stage_discard(outcome.staged);
        });
        output_stage_settled_all(run.tree);
        return any;
    };
    // The lines, messages and file of one decoded entry.
    auto consume = [&](EntryOutcome& done) {
        const EntryInfo& entry = done.entry;
        if (entry.flags & ENTRY_FLAG_DIRECTORY) {
            if (extract && !run.to_stdout) {
                int error = make_entry_directory(run, entry);
                if (error != 0 && drop_staged()) error = make_entry_directory(run, entry);
                if (error != 0) {
                    report_directory_failure(run, entry, error, report);
                    raise(EXIT_IO);
                }
            }
            report_entry(report, "  %s/ (dir)\n", printable(entry.path).c_str());
            return;
        }
        if (done.decoded == 1) { // the content checks out, the header's size does not
            report_error(report, "%s: %s: size mismatch after decode\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            return;
        }
        if (done.decoded != 0) {
            if (done.result.crc16_mismatch) {
                // Printed below the report: the line is kept away while it is.
                if (report.progress) progress_hold(*report.progress, true);
                report_crc16_mismatch(entry.blob_crc16, done.result.crc16_computed);
                if (report.progress) progress_hold(*report.progress, false);
            }
            report_error(report, "%s: %s: corrupt or unrecoverable data\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            return;
        }
        const char* note = done.result.corrected_bits ? " (BCH corrected bit errors)" : "";
        const uint8_t link = entry_link_kind(entry);
        if (run.to_stdout && link == 0) {
            if (const int error = write_standard_output(done.result.content); error != 0) {
                report_error(report, STDOUT_FAILED, program_name(), error_text(error));
                raise(EXIT_IO);
                return;
            }
        }
        if (!extract || run.to_stdout) {
            report_entry(report, "  %s OK%s\n", shown_path(entry, done.result.content).c_str(),
                         note);
            return;
        }
        // In its turn: the directories, the question, then the staged file renamed into place
        // or the content written now. A failure while anything is staged is met again alone.
        if (done.stage_failed) drop_staged();
        const std::string output = run.out_dir + "/" + entry.path;
        const std::string target = link != 0 ? link_target_of(done.result.content) : std::string();
        OutputWrite how;
        how.data = done.result.content.data;
        how.length = done.result.content.length;
        how.staged = link != 0 ? nullptr : &done.staged;
        how.attributes = entry_file_attributes(entry);
        how.replace = [&] { return replace_allowed(report, output, policy); };
        how.retry = drop_staged;
        how.link_target = link != 0 ? &target : nullptr;
        how.hard_link = link == ENTRY_FLAG_HARDLINK;
        OutputFile file;
        int error = 0;
        const int written = output_write_file(run.tree, entry.path, file, how, error);
        if (written == OUTPUT_NOT_LINKED && how.hard_link) {
            report_error(report, "%s: cannot link %s to %s: %s\n", program_name(),
                         printable(output).c_str(), printable(run.out_dir + "/" + target).c_str(),
                         error == ENOENT ? "no file of that name was extracted by this run"
                                         : error_text(error));
            raise(EXIT_IO);
            return;
        }
        raise(report_written(report, output, shown_path(entry, done.result.content), entry, written,
                             error, note));
    };
    // Decodes the held entry as a stream. When that does not verify it at once, it is read and
    // decoded whole instead, so that damage meets the same searches and messages as any entry.
    auto stream_held = [&]() {
        EntryInfo entry = std::move(*held);
        held.reset();
        stream_next = false;
        const int64_t start = file_tell(archive.get());
        OutputFile file;
        if (extract && !run.to_stdout) output_file_start(run.tree, entry.path, file);
        EntryStreamResult streamed_result;
        // The entries before are done: the line stands at start, and the stream counts the
        // stored bytes as it decodes them (again from start when the entry is decoded whole).
        const bool verified =
            start >= 0 && entry_stream_decode(archive.get(), entry, pool, output_file_sink, &file,
                                              progress.counter(), streamed_result);
        if (report.progress && start >= 0)
            progress.set(static_cast<uint64_t>(start) + (verified ? entry.stored_size : 0));
        if (!verified) {
            file = OutputFile();
            EntryInput input;
            input.entry = std::move(entry);
            input.progress = progress.counter();
            byte_buffer_alloc(input.stored, input.entry.stored_size);
            if (start < 0 || file_seek(archive.get(), start, SEEK_SET) != 0 ||
                file_read(archive.get(), input.stored.data, input.entry.stored_size) !=
                    input.entry.stored_size) {
                stop_message = "%s: truncated data for %s\n";
                stop_path = input.entry.path;
                return;
            }
            EntryOutcome done = decode_input(input);
            consume(done);
            return;
        }
        const char* note = streamed_result.corrected_bits ? " (BCH corrected bit errors)" : "";
        if (run.to_stdout) {
            // Verified first, written on a second reading: a damaged file writes nothing.
            StdoutSink out;
            EntryStreamResult again;
            const bool written =
                file_seek(archive.get(), start, SEEK_SET) == 0 &&
                entry_stream_decode(archive.get(), entry, pool, stdout_write, &out, nullptr, again);
            if (out.write_errno != 0) {
                report_error(report, STDOUT_FAILED, program_name(), error_text(out.write_errno));
                raise(EXIT_IO);
                return;
            }
            if (!written) {
                report_error(report, "%s: %s: corrupt or unrecoverable data\n", program_name(),
                             printable(entry.path).c_str());
                raise(EXIT_CORRUPT);
                return;
            }
        }
        if (!extract || run.to_stdout) {
            report_entry(report, "  %s OK%s\n", printable(entry.path).c_str(), note);
            return;
        }
        // As for an entry decoded whole, in the same order.
        const std::string output = run.out_dir + "/" + entry.path;
        OutputWrite how;
        how.attributes = entry_file_attributes(entry);
        how.replace = [&] { return replace_allowed(report, output, policy); };
        int error = 0;
        const int written = output_write_file(run.tree, entry.path, file, how, error);
        raise(report_written(report, output, printable(entry.path), entry, written, error, note));
    };
    for (;;) {
        while (!stop_message && !at_end && !stream_next) {
            // Until the output directory is open, files cannot be staged: one job at a time.
            if (run.staging && !output_tree_is_open(run.tree) && queue.decoding()) break;
            if (!held) {
                EntryInfo entry;
                header_pos = at;
                int got = read_entry_header(archive.get(), entry);
                if (got == 1) {
                    at_end = true;
                    end_of_entries = at >= 0 ? at + 2 : -1;
                    break;
                }
                if (got != 0) {
                    stop_message = CORRUPT_HEADER;
                    break;
                }
                const uint64_t header_bytes = ENTRY_HEADER_SIZE + entry.path.size();
                if (at >= 0) at += static_cast<int64_t>(header_bytes);
                const int64_t pos = at;
                if (report.progress && !streamed) progress.add(header_bytes);
                uint64_t left = streamed ? UINT64_MAX : 0;
                if (!streamed && pos >= 0 && static_cast<uint64_t>(pos) <= file_size) {
                    left = file_size - static_cast<uint64_t>(pos);
                }
                if (left < entry.stored_size) {
                    stop_message = "%s: entry %s claims more data than the file holds\n";
                    stop_path = entry.path;
                    break;
                }
                if (!selector_matches(entry.path.c_str(), selectors, nselectors) ||
                    !date_filter_matches(date_filter, entry.mtime) ||
                    filter_excludes(date_filter, entry.path.c_str())) {
                    if (file_skip(archive.get(), entry.stored_size) != 0) {
                        stop_message = "%s: truncated archive\n";
                        break;
                    }
                    if (at >= 0) at += static_cast<int64_t>(entry.stored_size);
                    progress.add(entry.stored_size);
                    continue;
                }
                held = std::move(entry);
            }
            // A pipe cannot be read again when an entry does not check out at once: there every
            // entry is decoded whole.
            if (!streamed && !(held->flags & ENTRY_FLAG_DIRECTORY) && entry_link_kind(*held) == 0 &&
                entry_is_streamed(held->stored_size, held->original_size, stream_min_bytes)) {
                ++matched;
                if (report.progress) progress.begin_entry(held->stored_size);
                stream_next = true;
                break;
            }
            const uint64_t weight = entry_read_weight(*held);
            if (!queue.has_room(weight)) break;
            ++matched;
            if (report.progress) progress.begin_entry(held->stored_size);
            EntryInput input;
            input.entry = std::move(*held);
            held.reset();
            byte_buffer_alloc(input.stored, input.entry.stored_size);
            if (file_read(archive.get(), input.stored.data, input.entry.stored_size) !=
                input.entry.stored_size) {
                stop_message = "%s: truncated data for %s\n";
                stop_path = input.entry.path;
                break;
            }
            if (at >= 0) at += static_cast<int64_t>(input.entry.stored_size);
            input.progress = progress.counter();
            input.sequence = added++;
            if (run.staging && output_tree_is_open(run.tree) &&
                !(input.entry.flags & ENTRY_FLAG_DIRECTORY) && entry_link_kind(input.entry) == 0 &&
                input.entry.original_size <= run.size_limit) {
                input.stage_fd = run.tree.root_fd;
                input.stage_name = output_stage_name(run.tree, input.stage_index);
                input.temps = run.temps;
                input.policy = &run.tree.policy;
            }
            queue.add(std::move(input), weight);
        }
        queue.submit();
        if (queue.empty()) {
            if (!stream_next) break;
            stream_held();
            at = file_tell(archive.get());
            continue;
        }
        // Every outcome of the batch in front, before the walk reads on.
        do {
            uint64_t settled = 0;
            {
                EntryOutcome done = queue.take();
                assert(done.sequence == finished && "outcomes are finished in archive order");
                ++finished;
                consume(done);
                settled = done.stage_end;
            } // its staged file, if any is left, is removed here
            output_stage_settled(run.tree, settled);
        } while (queue.has_ready());
    }
    progress.finish();
    if (run.to_stdout && std::fflush(stdout) != 0) {
        print_error(STDOUT_FAILED, program_name(), error_text(errno));
        raise(EXIT_IO);
    }
    // Room for a whole entry header where the walk stopped: entries may lie beyond it.
    const bool room_for_more = !streamed && header_pos >= 0 &&
                               static_cast<uint64_t>(header_pos) <= file_size &&
                               file_size - static_cast<uint64_t>(header_pos) >= ENTRY_HEADER_SIZE;
    const char* const hint = "%s: varnu -r can recover the entries after it\n";
    if (stop_message) {
        print_error(stop_message, program_name(), printable(stop_path).c_str());
        if (room_for_more && std::strcmp(stop_message, CORRUPT_HEADER) == 0) {
            print_error(hint, program_name());
        }
        raise(EXIT_CORRUPT);
    }
    // The end marker must end the archive, or a recovery record follow it; anything else may
    // be entries behind a path length that reads as the end marker.
    // An end marker followed by something other than a record may be a damaged path length:
    // the record check below then searches for the record instead of expecting it there.
    bool record_searched = end_of_entries <= 0;
    if (!streamed && end_of_entries > 0 && static_cast<uint64_t>(end_of_entries) < file_size &&
        !trailing_bytes_are_recovery_record(archive.get(), static_cast<uint64_t>(end_of_entries),
                                            file_size)) {
        record_searched = true;
        print_error("%s: %s has trailing bytes after the end marker\n", program_name(),
                    archive_path);
        if (room_for_more) print_error(hint, program_name());
        raise(EXIT_CORRUPT);
    }
    if (matched == 0) {
        const char* line = selector_no_match_line(nselectors, date_filter);
        if (line != nullptr) report_summary(report, "%s\n", line);
    }
    output_tree_finish(run.tree);
    // A test of the whole archive also checks its recovery record, block by block.
    // (Where the walk stopped short of the end marker, the record is searched for.)
    if (!extract && !streamed && nselectors == 0 && !date_filter_active(date_filter))
        raise(test_recovery_record(
            archive.get(), record_searched ? 0 : static_cast<uint64_t>(end_of_entries), file_size));
    return status;
}

} // namespace varnu
