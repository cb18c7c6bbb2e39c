// The -r mode. The magic picks the format (legacy "KELD" first, then "VARN"). An archive of
// either format is walked by the salvage walk, which mends damaged entry headers, steps over
// what cannot be read and reports both. The entries are then handled front to back, each file entry
// recovered in memory and written below the output directory only when its content checked out. The
// archive is opened read-only and never written.
#include "repair/repair_driver.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_group.h"
#include "archive/archive_read.h"
#include "archive/archive_salvage.h"
#include "archive/archive_scan.h"
#include "legacy/legacy_format.h"
#include "payload/entry.h"
#include "payload/entry_stream.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/output_tree.h"
#include "repair/repair_heal.h"
#include "repair/repair_partial.h"
#include "repair/repair_recover.h"
#include "runtime/runtime.h"
#include "runtime/work_pool.h"

namespace varnu {

namespace {

constexpr size_t RS_SUFFIX_SIZE = 48;

struct RunCounters {
    long recovered = 0;
    long recovered_at[4] = {};
    long failed = 0;
    long directories = 0;
    std::unique_ptr<GroupIndex> group; // a solid group's index, waiting for its data entry
};

// Recreates one directory entry below the output tree: EXIT_OK, or EXIT_IO after its message.
int repair_directory_entry(const EntryInfo& entry, OutputTree& tree) {
    const int made =
        output_make_directory(tree, entry.path, entry_directory_bits(entry), true, entry.mtime);
    if (made == OUTPUT_DUPLICATE) {
        print_error(OUTPUT_DUPLICATE_LINE, program_name(), printable(entry.path).c_str());
        return EXIT_CORRUPT;
    }
    if (made != 0) {
        print_error("%s: cannot create directory %s/%s: %s\n", program_name(), tree.root.c_str(),
                    printable(entry.path).c_str(), error_text(errno));
        return EXIT_IO;
    }
    return EXIT_OK;
}

void print_verbose_block(const RepairStats& stats) {
    for (int level = 0; level < 4; ++level) {
        std::printf("  L%d: %.3fs trials %ld split %ld codewords %ld%s\n", level,
                    stats.level_seconds[level], static_cast<long>(stats.trials[level]),
                    static_cast<long>(stats.splits[level]),
                    static_cast<long>(stats.codewords[level]),
                    (level == 1 && stats.gpu_used) ? " (CUDA)" : "");
    }
    std::printf("  blocks %ld/%ld failed%s\n", static_cast<long>(stats.failed_blocks),
                static_cast<long>(stats.blocks), stats.budget_hit ? " (partial: budget hit)" : "");
}

void print_recovered(const std::string& path, const RepairStats& stats) {
    char rs_suffix[RS_SUFFIX_SIZE] = "";
    if (stats.rs_corrected > 0) {
        std::snprintf(rs_suffix, sizeof rs_suffix, " (RS corrected %d symbols)",
                      static_cast<int>(stats.rs_corrected));
    }
    std::printf("%s: RECOVERED at L%d in %.3fs (L0 %.3fs, L1 %.3fs, L2 %.3fs, L3 %.3fs) cands %ld "
                "crc-rejects %ld sha-rejects %ld bch-corrected %d%s\n",
                printable(path).c_str(), static_cast<int>(stats.recovered_level),
                stats.total_seconds, stats.level_seconds[0], stats.level_seconds[1],
                stats.level_seconds[2], stats.level_seconds[3], static_cast<long>(stats.candidates),
                static_cast<long>(stats.crc_rejects), static_cast<long>(stats.sha_rejects),
                static_cast<int>(stats.bch_corrected), rs_suffix);
}

void print_failed(const std::string& path, const RepairStats& stats) {
    std::printf("%s: FAILED (stage %s) after %.3fs, cands %ld crc-rejects %ld sha-rejects %ld\n",
                printable(path).c_str(), stats.stage, stats.total_seconds,
                static_cast<long>(stats.candidates), static_cast<long>(stats.crc_rejects),
                static_cast<long>(stats.sha_rejects));
    if (stats.erased_at >= 0) {
        const uint64_t at = static_cast<uint64_t>(stats.erased_at);
        std::printf("  not searched: codeword bytes %llu-%llu are all 0x%02x (erased), beyond "
                    "what the searches reach\n",
                    static_cast<unsigned long long>(at),
                    static_cast<unsigned long long>(at + stats.erased_len - 1),
                    static_cast<unsigned>(stats.erased_byte));
    }
    if (stats.beyond_codeword >= 0) {
        std::printf("  not searched: %.0f errors expected in codeword %lld at the archive's bit "
                    "error rate %.1e, beyond what the searches reach\n",
                    stats.beyond_expected, static_cast<long long>(stats.beyond_codeword),
                    stats.beyond_rate);
    }
}

// Reports a file the writer did not put in place (written is its outcome, error the errno):
// a duplicate name (EXIT_CORRUPT), or the missing parent, then the file (EXIT_IO).
int report_unwritten(const OutputTree& tree, const std::string& relative, int written, int error) {
    if (written == OUTPUT_DUPLICATE) {
        print_error(OUTPUT_DUPLICATE_LINE, program_name(), printable(relative).c_str());
        return EXIT_CORRUPT;
    }
    if (written == OUTPUT_NO_PARENT) {
        print_error("%s: cannot create %s: %s\n", program_name(),
                    printable(parent_directory(tree.root + "/" + relative)).c_str(),
                    error_text(error));
    }
    print_error("%s: cannot write %s/%s: %s\n", program_name(), tree.root.c_str(),
                printable(relative).c_str(), error_text(error));
    return EXIT_IO;
}

void raise_status(int& status, int value) {
    if (value > status) status = value;
}

// "A-B, C-D" (inclusive byte offsets) for the ranges.
std::string range_list(const std::vector<ByteRange>& ranges) {
    std::string text;
    for (const ByteRange& range : ranges) {
        if (!text.empty()) text += ", ";
        text += std::to_string(range.begin) + "-" + std::to_string(range.end - 1);
    }
    return text;
}

// Writes what decoded of a failed entry as PATH.partial and prints the line that says which
// bytes it lacks. The file never takes the place of anything, a partial file this run wrote (for
// an earlier entry of the same path) included; it gets the entry's read and write bits (through
// the mode policy) and the time of writing.
void write_partial_file(OutputTree& tree, const EntryInfo& entry, const PartialContent& partial,
                        int& status) {
    const std::string name = entry.path + ".partial";
    const std::string shown = printable(name);
    if (!partial.decoded || !is_safe_stored_path(name.c_str())) {
        std::printf("  partial: nothing decoded, no %s written\n", shown.c_str());
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    holes.reserve(partial.missing.size());
    for (const ByteRange& gap : partial.missing) holes.emplace_back(gap.begin, gap.end);
    OutputWrite how;
    how.data = partial.data.data;
    how.length = partial.data.length;
    how.holes = &holes;
    how.attributes = OutputAttributes{
        .stored_bits =
            output_stored_bits(entry_mode_given(entry), entry.mode, DEFAULT_FILE_MODE) & 0666,
        .set_mtime = false};
    how.only_new = true;
    OutputFile file;
    int error = 0;
    if (const int written = output_write_file(tree, name, file, how, error);
        written != OUTPUT_WRITTEN) {
        if (written == OUTPUT_DUPLICATE || error == EEXIST) {
            std::printf("  partial: %s exists, not replaced\n", shown.c_str());
            return;
        }
        print_error("%s: cannot write %s/%s: %s\n", program_name(), tree.root.c_str(),
                    shown.c_str(), error_text(error));
        raise_status(status, EXIT_IO);
        return;
    }
    if (partial.missing.empty()) {
        std::printf("  partial: %s written, missing bytes none of %llu (content still wrong)\n",
                    shown.c_str(), static_cast<unsigned long long>(partial.size));
    } else {
        std::printf("  partial: %s written, missing bytes %s of %llu\n", shown.c_str(),
                    range_list(partial.missing).c_str(),
                    static_cast<unsigned long long>(partial.size));
    }
}

// What the first pass learns: the bit errors standard decoding saw over the whole archive, and
// the step of the walk whose entry was the first left to the searches (from there on the first
// pass only looks: nothing is printed, made or counted, and the second pass takes over).
struct Survey {
    static constexpr size_t NONE = SIZE_MAX;
    ArchiveErrors errors;
    size_t resume = NONE;
    bool deferred() const { return resume != NONE; }
};

// The archive as the walk reads it, for reads at an offset from any thread.
struct WalkedArchive {
    const HealedArchive* healed = nullptr;
    std::FILE* file = nullptr;
    uint64_t size = 0; // the bytes walked
};

// The settings every entry of a run is recovered with.
struct RunSettings {
    int level_cap = 3;
    double time_budget = 0;
    const Clock* clock = nullptr;
    RepairWorkers* sweep_workers = nullptr; // share each entry's Chase-1 sweeps
    int verbose = 0;
    const ProgressHook* progress = nullptr;             // counts the archive bytes walked
    uint64_t progress_from = 0;                         // from this offset of the archive on
    bool partial = false;                               // salvage what decodes of a failed entry
    uint64_t stream_min_bytes = ENTRY_STREAM_MIN_BYTES; // larger entries are decoded as a stream
    // The first pass: standard decoding only, what it sees gathered here (null: the second).
    Survey* survey = nullptr;
    // The second pass: what the first saw, which decides the codewords beyond the searches.
    const ArchiveErrors* archive_errors = nullptr;
    const WalkedArchive* archive = nullptr; // where a large entry's search reads its stored bytes
};

// True where the first pass only looks: an entry before this one was left to the searches.
bool surveying_only(const RunSettings& run) {
    return run.survey != nullptr && run.survey->deferred();
}

// The walk has reached offset at of the archive (never below where it stood in this pass).
void walked_to(const RunSettings& run, uint64_t at) {
    if (run.progress && run.progress->done)
        run.progress->done->store(at - run.progress_from, std::memory_order_relaxed);
}

// The offset just past what step covers in the archive.
uint64_t step_end(const SalvageStep& step) {
    return step.kind == SalvageKind::Entry ? step.data_offset + step.data_present
                                           : step.offset + step.length;
}

// One file entry on its way: recovered (on a worker or at once), then finished in archive order.
struct EntryJob {
    size_t step = 0;   // in the salvage walk
    std::string notes; // lines on standard error that come before the entry's own
    EntryInfo entry;
    ByteBuffer stored;
    uint64_t stored_present = 0; // stored bytes read from the archive (the rest are zeros)
    // Where its stored bytes start in the archive. A large entry is searched without them in
    // memory (read_through): they are read from there, and the content it is recovered with is
    // made again from patches.
    bool read_through = false;
    uint64_t data_offset = 0;
    std::vector<CodewordPatch> patches;
    RepairStats stats;
    PartialContent partial; // what decoded of a failed entry, with the partial setting
    ByteBuffer content;
    int result = -1;
    // A solid group's data entry asked for by one member's path: only that member is written
    // (empty: every member).
    std::string member_path;
};

// The run of one repeated byte in the walked archive that ends right before offset (forward
// false) or begins at it, up to ERASED_RUN_REACH bytes (len 0 where nothing can be read).
EdgeRun archive_run_at(const WalkedArchive& archive, uint64_t offset, bool forward) {
    uint8_t bytes[ERASED_RUN_REACH];
    const uint64_t room = forward ? (archive.size > offset ? archive.size - offset : 0) : offset;
    const uint64_t n = std::min(ERASED_RUN_REACH, room);
    if (n == 0 || !healed_archive_read(*archive.healed, archive.file, forward ? offset : offset - n,
                                       bytes, n))
        return {};
    EdgeRun run{forward ? bytes[0] : bytes[n - 1], 0};
    while (run.len < n && bytes[forward ? run.len : n - 1 - run.len] == run.byte) ++run.len;
    return run;
}

// The entry of job as recovery sees it (an entry read through reads from run's archive).
EntryToRecover job_to_recover(const EntryJob& job, const RunSettings& run) {
    const EntryInfo& entry = job.entry;
    EntryToRecover to_recover{.stored = job.stored.data,
                              .stored_len = entry.stored_size,
                              .compressed = entry.level != 0,
                              .has_bch = (entry.flags & ENTRY_FLAG_BCH) != 0,
                              .bch_id = entry_bch_id(entry),
                              .rs_level = entry_rs_level(entry),
                              .expected_sha256 = entry.content_sha256,
                              .blob_len = entry.blob_size,
                              .blob_crc16 = entry.blob_crc16,
                              .content_limit = entry_content_limit(entry.original_size),
                              .level = entry.level};
    // What surrounds the stored bytes tells an erased run through their ends.
    if (run.archive != nullptr && to_recover.compressed && to_recover.has_bch &&
        to_recover.rs_level == 0) {
        to_recover.before = archive_run_at(*run.archive, job.data_offset, false);
        to_recover.after = archive_run_at(*run.archive, job.data_offset + entry.stored_size, true);
    }
    if (job.read_through) {
        to_recover.stored = nullptr;
        to_recover.reader = [archive = run.archive,
                             at = job.data_offset](uint64_t offset, uint8_t* out, uint64_t n) {
            return healed_archive_read(*archive->healed, archive->file, at + offset, out, n);
        };
    }
    return to_recover;
}

// Recovers the entry of job (what it throws but running out of memory goes to the caller).
void recover_job(EntryJob& job, const RunSettings& run) {
    const EntryInfo& entry = job.entry;
    if ((entry.flags & ENTRY_FLAG_DIRECTORY) != 0) return; // made when it is finished
    int result = -1;
    {
        const EntryToRecover to_recover = job_to_recover(job, run);
        try {
            result = recover_entry(to_recover,
                                   RecoverLimits{.level_cap = run.level_cap,
                                                 .time_budget = run.time_budget,
                                                 .clock = run.clock,
                                                 .workers = run.sweep_workers,
                                                 .search = run.survey == nullptr,
                                                 .archive_errors = run.archive_errors},
                                   job.content, &job.stats, &job.patches);
        } catch (const std::bad_alloc&) {
            // This entry cannot be had in the memory there is: it fails, the run goes on.
            byte_buffer_free(job.content);
            job.patches.clear();
            std::snprintf(job.stats.stage, sizeof job.stats.stage, "memory");
            result = -1;
        }
        // What decoded of a group's data as it stands also tells which members came back
        // without the searches: those are had at L0, whatever the data entry needed.
        const bool group_data = entry_group_kind(entry) == ENTRY_FLAG_GROUP_DATA &&
                                (result != 0 || job.stats.recovered_level > 0);
        if ((result != 0 && run.partial) || group_data)
            if (!job.stats.searches_left && !job.read_through)
                salvage_partial(to_recover, job.stored_present, entry.original_size, entry.level,
                                job.partial);
    }
    byte_buffer_free(job.stored);
    job.result = result;
}

void report_lone_index(RunCounters& counters, int& status) {
    print_error("%s: %s: solid group index without its data\n", program_name(),
                printable(group_entry_path(counters.group->number, false)).c_str());
    counters.group.reset();
    raise_status(status, EXIT_CORRUPT);
}

// A solid group's entry, recovered or failed: its index is held for the data entry that
// follows; the data entry turns into its members (only the one --entry names, when it does),
// each written when its bytes decoded (the whole content, or what decoded of a data entry that
// failed) and match its own SHA-256, each other one failed.
void finish_group_job(EntryJob& job, OutputTree& tree, RunCounters& counters, int& status) {
    const EntryInfo& entry = job.entry;
    const RepairStats& stats = job.stats;
    if (entry_group_kind(entry) == ENTRY_FLAG_GROUP_INDEX) {
        auto index = std::make_unique<GroupIndex>();
        if (job.result == 0 && !stats.size_mismatch &&
            group_index_decode(job.content.data, job.content.length, *index) == 0) {
            counters.group = std::move(index);
            return;
        }
        print_failed(entry.path, stats);
        counters.failed++;
        raise_status(status, EXIT_CORRUPT);
        return;
    }
    std::unique_ptr<GroupIndex> index = std::move(counters.group);
    if (!index || !group_data_matches(*index, entry)) {
        print_error("%s: %s: solid group data without its index\n", program_name(),
                    printable(entry.path).c_str());
        counters.failed++;
        raise_status(status, EXIT_CORRUPT);
        return;
    }
    const bool whole = job.result == 0 && !stats.size_mismatch;
    const ByteBuffer& content = whole ? job.content : job.partial.data;
    const std::vector<char> intact = group_members_intact(*index, content.data, content.length);
    // The members whose bytes standard decoding gave as they stand (known where the data
    // entry needed more): recovered at L0, as that decoding reports them.
    const std::vector<char> at_l0 =
        whole ? group_members_intact(*index, job.partial.data.data, job.partial.data.length)
              : std::vector<char>(index->members.size(), 0);
    const RepairStats standard =
        repair_stats_at_l0(static_cast<uint64_t>(stats.blocks), stats.corrected_bits,
                           entry.stored_size, stats.level_seconds[0]);
    if (!whole) raise_status(status, EXIT_CORRUPT);
    for (size_t k = 0; k < index->members.size(); ++k) {
        const GroupMember& member = index->members[k];
        if (!job.member_path.empty() && member.entry.path != job.member_path) continue;
        const RepairStats& line = at_l0[k] && stats.recovered_level > 0 ? standard : stats;
        if (!intact[k]) {
            print_failed(member.entry.path, stats);
            counters.failed++;
            continue;
        }
        OutputWrite how;
        how.data = content.data + member.offset;
        how.length = member.entry.original_size;
        how.attributes = entry_file_attributes(member.entry);
        OutputFile file;
        int error = 0;
        const int written = output_write_file(tree, member.entry.path, file, how, error);
        if (written != OUTPUT_WRITTEN) {
            raise_status(status, report_unwritten(tree, member.entry.path, written, error));
            continue;
        }
        if (whole) {
            print_recovered(member.entry.path, line);
        } else {
            std::printf("%s: RECOVERED from what decoded of %s\n",
                        printable(member.entry.path).c_str(), printable(entry.path).c_str());
        }
        counters.recovered++;
        if (whole && line.recovered_level >= 0 && line.recovered_level < 4)
            counters.recovered_at[line.recovered_level]++;
    }
}

// Prints the lines on standard error that come before an entry's own (what was mended of its
// header, what it is recovered as).
void print_notes(const std::string& notes) {
    if (!notes.empty()) print_error("%s", notes.c_str());
}

// The content of a job recovered through a reader, decoded again from its patches into a
// begun file of tree (on pool): true when it checked out once more (the file is then to be put
// in place, else it is dropped with file).
bool write_read_through(const EntryJob& job, OutputTree& tree, const RunSettings& run,
                        WorkPool& pool, OutputFile& file) {
    const EntryToRecover to_recover = job_to_recover(job, run);
    output_file_start(tree, job.entry.path, file);
    const ContentWriter write = [&file](const uint8_t* data, uint64_t n) {
        output_file_sink(file, data, n);
    };
    return repair_stream_patched(to_recover, job.patches, pool, write) == 0;
}

// Prints, writes and counts one recovered (or failed) entry (an entry recovered through a
// reader is decoded again on pool into its file).
void finish_job(EntryJob& job, OutputTree& tree, const RunSettings& run, WorkPool& pool,
                RunCounters& counters, int& status) {
    const EntryInfo& entry = job.entry;
    RepairStats& stats = job.stats;
    const ByteBuffer& content = job.content;
    if (run.survey != nullptr) {
        Survey& survey = *run.survey;
        archive_errors_add(survey.errors, stats);
        if (!survey.deferred() && stats.searches_left) survey.resume = job.step;
        if (survey.deferred()) return;
    }
    OutputFile file;
    if (job.result == 0 && job.read_through && !stats.size_mismatch &&
        !write_read_through(job, tree, run, pool, file)) {
        // The archive read otherwise this time: what was accepted cannot be written.
        job.result = -1;
        stats.recovered_level = -1;
        std::snprintf(stats.stage, sizeof stats.stage, "sha");
    }
    const ProgressPause pause(run.progress);
    print_notes(job.notes);
    if ((entry.flags & ENTRY_FLAG_DIRECTORY) != 0) {
        raise_status(status, repair_directory_entry(entry, tree));
        counters.directories++;
        return;
    }
    if (counters.group && entry_group_kind(entry) != ENTRY_FLAG_GROUP_DATA)
        report_lone_index(counters, status);
    if (entry_group_kind(entry) != 0) {
        finish_group_job(job, tree, counters, status);
        return;
    }
    if (job.result != 0) {
        print_failed(entry.path, stats);
        if (run.verbose) print_verbose_block(stats);
        counters.failed++;
        raise_status(status, EXIT_CORRUPT);
        if (run.partial) write_partial_file(tree, entry, job.partial, status);
        return;
    }
    if (stats.size_mismatch) {
        print_error("%s: %s: size mismatch after repair (got %zu, expected %llu)\n", program_name(),
                    printable(entry.path).c_str(), static_cast<size_t>(stats.content_size),
                    static_cast<unsigned long long>(entry.original_size));
        counters.failed++;
        raise_status(status, EXIT_CORRUPT);
        return;
    }
    // A link entry's content is its target: the link is made again.
    const uint8_t link = entry_link_kind(entry);
    const std::string target =
        link != 0 ? std::string(reinterpret_cast<const char*>(content.data), content.length)
                  : std::string();
    OutputWrite how;
    how.data = content.data;
    how.length = content.length;
    how.attributes = entry_file_attributes(entry);
    how.link_target = link != 0 ? &target : nullptr;
    how.hard_link = link == ENTRY_FLAG_HARDLINK;
    int error = 0;
    const int written = output_write_file(tree, entry.path, file, how, error);
    if (written != OUTPUT_WRITTEN) {
        raise_status(status, report_unwritten(tree, entry.path, written, error));
        return;
    }
    print_recovered(entry.path, stats);
    if (run.verbose) print_verbose_block(stats);
    counters.recovered++;
    if (stats.recovered_level >= 0 && stats.recovered_level < 4) {
        counters.recovered_at[stats.recovered_level]++;
    }
}

// File entries recovered on the workers of the one pool and finished (lines printed, files
// written) strictly in archive order by its ordered queue, a bounded number of them and of their
// stored and content bytes ahead. Without workers every entry is recovered and finished as it
// is handed in.
struct EntryPipeline {
    int threads = 1;
    std::unique_ptr<WorkPool> pool; // started with the first entry
    // Declared after the pool, so that it ends (its running jobs waited for) before the pool.
    std::unique_ptr<ReadQueue<EntryJob, EntryJob>> queue;
};

// Stored and content bytes of the entries in flight (the oldest always fits): about what -t and
// -d decode ahead of their writer.
constexpr uint64_t PIPELINE_BYTES = uint64_t{128} << 20;
// Entries in flight per worker: enough that the searches of entries far apart in the archive
// run side by side (one per worker) while the entries between them wait, within PIPELINE_BYTES,
// to be finished in order.
constexpr size_t PIPELINE_JOBS_PER_WORKER = 32;

// The pool and the queue, started with the first entry that needs them.
void pipeline_start(EntryPipeline& line, const RunSettings& run) {
    if (line.pool) return;
    line.pool = std::make_unique<WorkPool>(pool_workers_for(line.threads));
    const size_t workers = static_cast<size_t>(std::max(line.pool->workers(), 1));
    // One entry a job: a batch is handed over as soon as it holds one.
    line.queue = std::make_unique<ReadQueue<EntryJob, EntryJob>>(
        *line.pool, OrderedWindow{workers * PIPELINE_JOBS_PER_WORKER, PIPELINE_BYTES}, 1, 0,
        [&run](EntryJob& job) {
            recover_job(job, run);
            return std::move(job);
        });
}

// Waits for the oldest entry in flight and finishes it (what its recovery threw is rethrown).
void pipeline_finish_oldest(EntryPipeline& line, OutputTree& tree, const RunSettings& run,
                            RunCounters& counters, int& status) {
    assert(line.queue && !line.queue->empty());
    EntryJob job = line.queue->take();
    finish_job(job, tree, run, *line.pool, counters, status);
}

// Finishes every entry in flight: before anything else is printed or made in the output tree.
void pipeline_drain(EntryPipeline& line, OutputTree& tree, const RunSettings& run,
                    RunCounters& counters, int& status) {
    while (line.queue && !line.queue->empty())
        pipeline_finish_oldest(line, tree, run, counters, status);
}

// What an entry read through weighs in the window: about what its search holds beside the
// codewords it searches.
constexpr uint64_t READ_THROUGH_WEIGHT = uint64_t{16} << 20;

// Hands in one entry job (its entry, and its stored bytes or where they are read).
void pipeline_submit(EntryPipeline& line, EntryJob job, OutputTree& tree, const RunSettings& run,
                     RunCounters& counters, int& status) {
    pipeline_start(line, run);
    const uint64_t weight = job.read_through ? READ_THROUGH_WEIGHT : entry_read_weight(job.entry);
    while (!line.queue->has_room(weight)) pipeline_finish_oldest(line, tree, run, counters, status);
    line.queue->add(std::move(job), weight);
    // Without workers the job ran just now: it is finished before anything else happens.
    if (line.pool->workers() == 0) pipeline_finish_oldest(line, tree, run, counters, status);
}

// Whether the standard decoding of entry is streamed rather than done whole in memory: a
// large entry without a Reed-Solomon layer.
bool repair_streams(const RunSettings& run, const EntryInfo& entry) {
    return entry_rs_level(entry) == 0 && entry_link_kind(entry) == 0 &&
           entry_group_kind(entry) == 0 &&
           entry_is_streamed(entry.stored_size, entry.original_size, run.stream_min_bytes);
}

// Standard decoding of a large file entry (its stored bytes at data_offset) as a stream,
// straight into its output file, once every entry before it is finished. True when it checked
// out: it was then recovered at L0 (or its file could not be written, which is reported), as
// recover_entry and finish_job would have it. False when it did not: nothing of it was left in
// the output tree, and it goes whole to the searches. Where the first pass only looks, the
// entry is only verified.
bool repair_stream_entry(std::FILE* stream, uint64_t data_offset, const EntryInfo& entry,
                         const std::string& notes, OutputTree& tree, const RunSettings& run,
                         EntryPipeline& line, RunCounters& counters, int& status) {
    pipeline_drain(line, tree, run, counters, status);
    if (file_seek(stream, static_cast<int64_t>(data_offset), SEEK_SET) != 0) return false;
    if (surveying_only(run)) {
        pipeline_start(line, run);
        EntryStreamResult result;
        if (!entry_stream_decode(stream, entry, *line.pool, {}, nullptr, result)) return false;
        archive_errors_add(
            run.survey->errors,
            repair_stats_at_l0(result.codewords, result.corrected_bits, entry.stored_size, 0));
        return true;
    }
    // The file is begun before the verdict; what goes wrong with it is told after, as for an
    // entry recovered whole.
    OutputFile file;
    output_file_start(tree, entry.path, file);
    pipeline_start(line, run);
    const double t0 = clock_now(run.clock);
    EntryStreamResult result;
    const bool verified = entry_stream_decode(
        stream, entry, *line.pool,
        [&file](const uint8_t* data, uint64_t n) { output_file_sink(file, data, n); },
        run.progress ? run.progress->done : nullptr, result);
    const double seconds = clock_now(run.clock) - t0;
    walked_to(run, data_offset + entry.stored_size);
    if (!verified) return false;
    const RepairStats stats =
        repair_stats_at_l0(result.codewords, result.corrected_bits, entry.stored_size, seconds);
    if (run.survey != nullptr) archive_errors_add(run.survey->errors, stats);
    const ProgressPause pause(run.progress);
    print_notes(notes);
    OutputWrite how;
    how.attributes = entry_file_attributes(entry);
    int error = 0;
    const int written = output_write_file(tree, entry.path, file, how, error);
    if (written != OUTPUT_WRITTEN) {
        raise_status(status, report_unwritten(tree, entry.path, written, error));
        return true;
    }
    print_recovered(entry.path, stats);
    if (run.verbose) print_verbose_block(stats);
    counters.recovered++;
    counters.recovered_at[0]++;
    return true;
}

// Makes room for an entry's stored bytes; where memory is short, the entries in flight are
// finished first (which gives theirs back) and it is tried once more. False when it still
// cannot be had.
bool take_stored_memory(ByteBuffer& stored, uint64_t n, OutputTree& tree, const RunSettings& run,
                        EntryPipeline& line, RunCounters& counters, int& status) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            byte_buffer_alloc(stored, n);
            return true;
        } catch (const std::bad_alloc&) {
            pipeline_drain(line, tree, run, counters, status);
        }
    }
    return false;
}

// With --entry naming entry_path: whether entry, of another path, is to be repaired for it. A
// group's index always is (its members are known only from it); its data entry is once the
// index before it is finished, when that index names this data entry and a member of that path
// (else the index is let go). Where the first pass only looks, the index may not be known: the
// data entry is left to the second.
bool asks_for_member(const EntryInfo& entry, const char* entry_path, OutputTree& tree,
                     const RunSettings& run, EntryPipeline& line, RunCounters& counters,
                     int& status) {
    const uint8_t kind = entry_group_kind(entry);
    if (kind == ENTRY_FLAG_GROUP_INDEX) return true;
    if (kind != ENTRY_FLAG_GROUP_DATA) return false;
    pipeline_drain(line, tree, run, counters, status);
    if (surveying_only(run) || !counters.group) return false;
    const GroupIndex& index = *counters.group;
    const bool named =
        group_data_matches(index, entry) && std::any_of(index.members.begin(), index.members.end(),
                                                        [entry_path](const GroupMember& member) {
                                                            return member.entry.path == entry_path;
                                                        });
    if (!named) counters.group.reset();
    return named;
}

// Handles one entry the salvage walk found: directories are recreated, selected files read
// (an entry cut short by the end of the file is reported and tried with zeros for the missing
// bytes, which can only succeed when all that is missing is parity) and handed to the pipeline.
// notes (lines for standard error) come before the entry's own lines. Where the first pass
// only looks, an entry that needs a line or a directory of its own is left to the second.
void repair_salvaged_entry(std::FILE* stream, uint64_t file_size, size_t at,
                           const SalvageStep& step, std::string notes, OutputTree& tree,
                           const RunSettings& run, EntryPipeline& line, const char* entry_path,
                           RunCounters& counters, int& status) {
    EntryInfo entry = step.entry;
    std::string member_path;
    if (entry_path != nullptr && entry.path != entry_path &&
        asks_for_member(entry, entry_path, tree, run, line, counters, status))
        member_path = entry_path;
    else if (entry_path != nullptr && entry.path != entry_path) {
        if (notes.empty()) return;
        pipeline_drain(line, tree, run, counters, status);
        if (surveying_only(run)) return;
        const ProgressPause pause(run.progress);
        print_notes(notes);
        return;
    }
    ByteBuffer stored;
    EntryJob job;
    job.step = at;
    job.data_offset = step.data_offset;
    if ((entry.flags & ENTRY_FLAG_DIRECTORY) != 0) {
        // Made in archive order when the pipeline finishes it.
        job.notes = std::move(notes);
        job.entry = std::move(entry);
        pipeline_submit(line, std::move(job), tree, run, counters, status);
        return;
    }
    const bool cut = step.data_present < entry.stored_size;
    bool readable = !cut || entry.stored_size - step.data_present <= file_size;
    progress_begin_entry(run.progress, entry.stored_size);
    if (!cut && repair_streams(run, entry)) {
        if (repair_stream_entry(stream, step.data_offset, entry, notes, tree, run, line, counters,
                                status))
            return;
        walked_to(run, step_end(step));
        if (run.archive != nullptr && !run.partial) {
            // Searched without its stored bytes in memory: they are read where they lie.
            job.notes = std::move(notes);
            job.entry = std::move(entry);
            job.stored_present = step.data_present;
            job.read_through = true;
            pipeline_submit(line, std::move(job), tree, run, counters, status);
            return;
        }
    }
    walked_to(run, step_end(step));
    auto note_truncated = [&] {
        notes += format_message("%s: truncated data for %s\n", program_name(),
                                printable(entry.path).c_str());
    };
    if (readable &&
        !take_stored_memory(stored, entry.stored_size, tree, run, line, counters, status)) {
        // The entry cannot be held in the memory there is: it fails, the run goes on. A cut
        // one is named as cut all the same.
        if (cut) note_truncated();
        pipeline_drain(line, tree, run, counters, status);
        if (surveying_only(run)) return;
        RepairStats stats;
        std::snprintf(stats.stage, sizeof stats.stage, "memory");
        const ProgressPause pause(run.progress);
        print_notes(notes);
        print_failed(entry.path, stats);
        counters.failed++;
        raise_status(status, EXIT_CORRUPT);
        return;
    }
    if (readable) {
        readable = step.data_present == 0 ||
                   (file_seek(stream, static_cast<int64_t>(step.data_offset), SEEK_SET) == 0 &&
                    file_read(stream, stored.data, step.data_present) == step.data_present);
    }
    if (cut || !readable) {
        note_truncated();
        raise_status(status, EXIT_CORRUPT);
        // Zeros stand in for what is missing only while that is no more than the file holds.
        if (!readable) {
            pipeline_drain(line, tree, run, counters, status);
            if (surveying_only(run)) return;
            const ProgressPause pause(run.progress);
            print_notes(notes);
            counters.failed++;
            return;
        }
        std::memset(stored.data + step.data_present, 0, entry.stored_size - step.data_present);
    }
    job.notes = std::move(notes);
    job.entry = std::move(entry);
    job.stored = std::move(stored);
    job.stored_present = step.data_present;
    job.member_path = std::move(member_path);
    pipeline_submit(line, std::move(job), tree, run, counters, status);
}

// Walks a current-format archive along the salvage walk from step `first` on: reports every
// mended header, skipped stretch and trailing or missing end (after everything before it),
// recovers every entry found. Returns the run status.
int repair_salvaged(std::FILE* stream, const char* archive_path, uint64_t file_size,
                    const SalvageWalk& walk, size_t first, OutputTree& tree, const RunSettings& run,
                    EntryPipeline& line, const char* entry_path, RunCounters& counters) {
    int status = EXIT_OK;
    for (size_t at = first; at < walk.steps.size(); ++at) {
        const SalvageStep& step = walk.steps[at];
        // An entry's stored bytes count as they are decoded (a large one's as a stream).
        walked_to(run, step.kind == SalvageKind::Entry ? step.data_offset : step_end(step));
        // What was mended of an entry's header is printed before the entry's own lines.
        std::string notes = salvage_step_message(archive_path, step);
        if (step.kind == SalvageKind::Entry && !step.path_damaged) {
            repair_salvaged_entry(stream, file_size, at, step, std::move(notes), tree, run, line,
                                  entry_path, counters, status);
            continue;
        }
        if (step.kind != SalvageKind::Entry || entry_path == nullptr)
            raise_status(status, EXIT_CORRUPT);
        SalvageStep renamed = step;
        if (step.kind == SalvageKind::Entry && entry_path == nullptr) {
            renamed.entry.path = salvage_damaged_path_name(walk, step.offset);
            notes += salvage_damaged_path_message(step, renamed.entry.path);
            if ((step.entry.flags & ENTRY_FLAG_DIRECTORY) == 0) {
                repair_salvaged_entry(stream, file_size, at, renamed, std::move(notes), tree, run,
                                      line, nullptr, counters, status);
                continue;
            }
        }
        // The lines of this step stand alone, after everything before it (a damaged path's
        // entry is not the one asked for, and its directory is not made).
        pipeline_drain(line, tree, run, counters, status);
        if (surveying_only(run)) continue; // printed by the second pass
        const ProgressPause pause(run.progress);
        print_notes(notes);
    }
    pipeline_drain(line, tree, run, counters, status);
    return status;
}

// Repairs the entries of the walk in two passes: first the standard decoding of every entry
// (those that check out written and printed while no entry before them waits for a search), so
// that the bit errors of the whole archive are known before any search; then, from the first
// entry left to the searches on, every entry in archive order with the searches the decision
// lets through. Returns the run status.
int repair_in_two_passes(std::FILE* stream, const char* archive_path, uint64_t file_size,
                         const SalvageWalk& walk, OutputTree& tree, RunSettings& run,
                         EntryPipeline& line, const char* entry_path, RunCounters& counters) {
    Survey survey;
    run.survey = &survey;
    int status = repair_salvaged(stream, archive_path, file_size, walk, 0, tree, run, line,
                                 entry_path, counters);
    run.survey = nullptr;
    if (!survey.deferred()) return status;
    run.archive_errors = &survey.errors;
    // The line goes on as the second pass's, over the bytes it walks again.
    run.progress_from = walk.steps[survey.resume].offset;
    progress_restart(run.progress, "searching", step_end(walk.steps.back()) - run.progress_from);
    raise_status(status, repair_salvaged(stream, archive_path, file_size, walk, survey.resume, tree,
                                         run, line, entry_path, counters));
    run.archive_errors = nullptr;
    return status;
}

// Why no current-format archive could be found in the file: the header diagnosis when the
// magic is there, else that it is no archive at all.
void report_no_archive(std::FILE* stream, const char* archive_path) {
    int version = 0;
    uint32_t entry_count = 0;
    int rc = file_seek(stream, 0, SEEK_SET) == 0 ? read_archive_header(stream, version, entry_count)
                                                 : -1;
    uint8_t magic[4] = {};
    bool has_magic = file_seek(stream, 0, SEEK_SET) == 0 && file_read(stream, magic, 4) == 4 &&
                     std::memcmp(magic, ARCHIVE_MAGIC, 4) == 0;
    if (has_magic) {
        print_error("%s", archive_header_message(archive_path, rc != 0 ? rc : -1, version).c_str());
    } else {
        print_error("%s: %s is not an VARN or KELD archive\n", program_name(), archive_path);
    }
}

// Runs the scanner of the format over read_path (the archive or its healed copy); 0 when it
// is sound, else its message, naming archive_path, is printed.
int validate_archive(const char* read_path, const char* archive_path, const ArchiveFormat& format) {
    int version = 0;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    int64_t end_marker_offset = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    int result = scan_archive_as(format, read_path, version, entry_count, file_size, index,
                                 end_marker_offset, status);
    free_archive_index(index);
    if (result != 0) print_error("%s", archive_status_message(archive_path, status).c_str());
    return result;
}

} // namespace

namespace {

// The archive opened, healed by its record when it has one, and walked as far as it can be
// read (in either format): 0, or the run's status when there is nothing to walk (the reason
// printed). record_status receives the healing's status.
int repair_open_and_walk(const char* archive_path, const RepairSettings& settings, File& archive,
                         FileStat& archive_stat, HealedArchive& healed, SalvageWalk& walk,
                         bool& legacy, int& record_status) {
    archive = file_open(archive_path, "rb");
    if (!archive) {
        print_error("%s: cannot open %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    if (file_stat(archive.get(), archive_stat) != 0) {
        print_error("%s: cannot seek in %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    // With a recovery record the walk runs over the healed bytes (the archive header too).
    record_status =
        repair_with_record(archive, archive_stat.size, healed, archive_path, settings.rebuild);
    if (record_status == EXIT_USAGE) return EXIT_USAGE;
    uint8_t magic[4] = {};
    if (file_seek(archive.get(), 0, SEEK_SET) != 0 || file_read(archive.get(), magic, 4) != 4) {
        print_error("%s: %s is too short to be an archive\n", program_name(), archive_path);
        return EXIT_CORRUPT;
    }
    legacy = std::memcmp(magic, LEGACY_FORMAT.magic, 4) == 0;
    // The archive is walked as far as it can be read, in either format; where nothing of it can
    // be found, the scanner of its format says why.
    // A file whose magic is neither is looked at as the current format, then as the legacy one.
    const HeaderMender mender = header_mender_new(legacy ? LEGACY_FORMAT : V5_FORMAT);
    bool walked = salvage_walk(archive.get(), archive_stat.size, mender, walk) == 0;
    if (!walked && !legacy && std::memcmp(magic, V5_FORMAT.magic, 4) != 0) {
        const HeaderMender legacy_mender = header_mender_new(LEGACY_FORMAT);
        walked = salvage_walk(archive.get(), archive_stat.size, legacy_mender, walk) == 0;
    }
    if (walked) return 0;
    if (legacy) {
        (void)validate_archive(archive_path, archive_path, LEGACY_FORMAT);
    } else {
        report_no_archive(archive.get(), archive_path);
    }
    return std::max(static_cast<int>(EXIT_CORRUPT), record_status);
}

// Names a damaged archive header (one that reads as the older version 4 as the other modes
// name it, raising record_status to 3; the walk still recovers every entry that checks out) and
// leaves the archive at its first entry: 0, or EXIT_IO when it cannot seek.
int repair_report_header(std::FILE* archive, const char* archive_path, const SalvageWalk& walk,
                         bool legacy, int& record_status) {
    int version = 0;
    uint32_t entry_count = 0;
    const bool v4 = walk.header_damaged && !legacy && file_seek(archive, 0, SEEK_SET) == 0 &&
                    read_archive_header(archive, version, entry_count) == -2 && version == 4;
    if (file_seek(archive, static_cast<int64_t>(ARCHIVE_HEADER_SIZE), SEEK_SET) != 0) {
        print_error("%s: cannot seek in %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    if (v4) {
        print_error("%s", archive_header_message(archive_path, -2, version).c_str());
        record_status = std::max(record_status, static_cast<int>(EXIT_CORRUPT));
    } else if (walk.header_damaged) {
        print_error("%s", salvage_header_message(archive_path, walk).c_str());
    }
    return 0;
}

// The run's closing lines: the totals (seconds since start) and the entries the archive
// header counts that the walk did not find.
void print_run_totals(const RunCounters& counters, const SalvageWalk& walk, double seconds) {
    std::printf("deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld), %ld failed, %ld "
                "directories, %.3fs total\n",
                counters.recovered, counters.recovered_at[0], counters.recovered_at[1],
                counters.recovered_at[2], counters.recovered_at[3], counters.failed,
                counters.directories, seconds);
    if (walk.entries_not_found > 0) {
        std::printf("deep repair: %llu entr%s counted by the archive header not found\n",
                    static_cast<unsigned long long>(walk.entries_not_found),
                    walk.entries_not_found == 1 ? "y" : "ies");
    }
    std::fflush(stdout);
}

} // namespace

int repair_archive(const char* archive_path, const RepairSettings& settings) {
    const ProgressHook* progress = settings.progress;
    const Clock* clock = settings.clock;
    // Healing and the checks before the walk print lines of their own: no progress line yet.
    auto setting_up = std::make_unique<ProgressPause>(progress);
    // An empty directory name is the current directory ("" + "/" + path would be absolute).
    const char* out_dir =
        settings.out_dir != nullptr && *settings.out_dir != '\0' ? settings.out_dir : ".";
    HealedArchive healed; // what a stream of the healed bytes reads: outlives archive
    File archive;
    FileStat archive_stat;
    SalvageWalk walk;
    bool legacy = false;
    int record_status = 0;
    const int opened = repair_open_and_walk(archive_path, settings, archive, archive_stat, healed,
                                            walk, legacy, record_status);
    if (opened != 0) return opened;
    OutputTree tree;
    if (output_tree_open(tree, out_dir, mode_policy_of_process(settings.same_permissions), true) !=
        0) {
        print_error("%s: cannot create output directory %s: %s\n", program_name(), out_dir,
                    error_text(errno));
        return EXIT_IO;
    }
    if (repair_report_header(archive.get(), archive_path, walk, legacy, record_status) != 0)
        return EXIT_IO;

    RunCounters counters;
    const WalkedArchive walked_archive{&healed, archive.get(), archive_stat.size};
    // Entries are recovered on `threads` workers at once, and the workers of a second pool
    // share each entry's Chase-1 sweeps (an entry's job waits for its sweep's pieces, so the
    // two never share a worker).
    RepairWorkers sweep_workers;
    sweep_workers.threads = settings.threads;
    RunSettings run{.level_cap = settings.level_cap,
                    .time_budget = settings.time_budget,
                    .clock = clock,
                    .sweep_workers = &sweep_workers,
                    .verbose = settings.verbose,
                    .progress = progress,
                    .partial = settings.partial,
                    .stream_min_bytes = settings.stream_min_bytes,
                    .archive = &walked_archive};
    EntryPipeline line;
    line.threads = settings.threads;
    double start = clock_now(clock);
    setting_up.reset();
    int status = repair_in_two_passes(archive.get(), archive_path, archive_stat.size, walk, tree,
                                      run, line, settings.entry_path, counters);
    if (record_status > status) status = record_status;
    if (counters.group) report_lone_index(counters, status);
    output_tree_finish(tree);
    progress_stop(progress);
    print_run_totals(counters, walk, clock_now(clock) - start);
    return status;
}

} // namespace varnu
