// The -d and -t modes. One forward pass: each entry header is read and checked against the
// bytes left in the file, unselected entries are skipped with a seek, selected ones are read
// whole, decoded and verified, then written below the output directory or only reported.
// Writing goes through the output-tree writer: no link below the output directory is followed
// (an archive cannot hold links, so any link there would lead the write outside it).
#include "ops/extract.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "ops/record_ops.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "platform/output_tree.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr uint32_t DEFAULT_FILE_MODE = 0644;

struct ExtractRun {
    std::string out_dir;
    ModePolicy policy;
    // Opened when the first entry is written, so that a run that writes nothing creates nothing.
    OutputTree tree;
    bool tree_open = false;
};

// Opens the output tree on first use: 0; -1 with errno when something is in the way of the
// output directory; -2 with errno when it could not be created.
int open_tree(ExtractRun& run) {
    if (run.tree_open) return 0;
    if (dir_create_all(run.out_dir.c_str(), DEFAULT_DIR_MODE) != 0) {
        return errno == ENOTDIR ? -1 : -2;
    }
    if (output_tree_open(run.tree, run.out_dir.c_str(), run.policy, false) != 0) return -1;
    run.tree_open = true;
    return 0;
}

void extract_directory(ExtractRun& run, const EntryInfo& entry) {
    std::string joined = run.out_dir + "/" + entry.path;
    uint32_t mode = entry.mode ? entry.mode & 0xFFF : DEFAULT_DIR_MODE;
    if (open_tree(run) != 0 ||
        output_make_directory(run.tree, entry.path, mode, true, entry.mtime) != 0) {
        std::fprintf(stderr, "%s: cannot create directory %s: %s\n", program_name(),
                     printable(joined).c_str(), error_text(errno));
    }
}

// Writes one decoded file; returns the status it raises (0 or 2) and sets written.
int extract_file(ExtractRun& run, const EntryInfo& entry, OverwritePolicy policy,
                 const ByteBuffer& content, bool& written) {
    written = false;
    std::string output = run.out_dir + "/" + entry.path;
    OutputFile file;
    int prepared = open_tree(run);
    if (prepared == 0) prepared = output_file_prepare(run.tree, entry.path, file);
    if (prepared != 0) {
        int saved = errno;
        if (prepared == -2) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(),
                         printable(parent_directory(output)).c_str(), error_text(saved));
        }
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), printable(output).c_str(),
                     error_text(saved));
        return EXIT_IO;
    }
    if (!confirm_replace(output.c_str(), file.exists, policy)) {
        std::printf("  %s skipped\n", printable(entry.path).c_str());
        return EXIT_OK;
    }
    uint32_t mode = entry.mode ? entry.mode & 0xFFF : DEFAULT_FILE_MODE;
    if (output_file_begin(run.tree, file) != 0 ||
        (content.length > 0 && output_file_write(file, content.data, content.length) != 0) ||
        output_file_commit(file, mode, true, true, entry.mtime) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), printable(output).c_str(),
                     error_text(errno));
        return EXIT_IO;
    }
    written = true;
    return EXIT_OK;
}

} // namespace

int make_directories(const char* path, uint32_t mode) {
    return dir_create_all(path, mode);
}

int extract_or_test(const char* archive_path, const char* out_dir, OverwritePolicy policy,
                    int extract, const char* const* selectors, int nselectors,
                    const DateFilter* date_filter, [[maybe_unused]] int threads,
                    bool same_permissions) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    int opened = open_archive(archive_path, archive, entry_count, file_size);
    if (opened != 0) return opened;

    ExtractRun run;
    // An empty directory name means the current one, as a missing one does ("" + "/" + path
    // would name a path below the file-system root).
    run.out_dir = out_dir && out_dir[0] ? out_dir : ".";
    run.policy = mode_policy_of_process(same_permissions);
    int status = EXIT_OK;
    unsigned matched = 0;
    auto raise = [&status](int s) {
        if (s > status) status = s;
    };
    int64_t end_of_entries = -1; // just past the end marker, once it was read
    for (;;) {
        EntryInfo entry;
        int got = read_entry_header(archive.get(), entry);
        if (got == 1) {
            end_of_entries = file_tell(archive.get());
            break;
        }
        if (got != 0) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", program_name());
            raise(EXIT_CORRUPT);
            break;
        }
        int64_t pos = file_tell(archive.get());
        uint64_t left = 0;
        if (pos >= 0 && static_cast<uint64_t>(pos) <= file_size) {
            left = file_size - static_cast<uint64_t>(pos);
        }
        if (left < entry.stored_size) {
            std::fprintf(stderr, "%s: entry %s claims more data than the file holds\n",
                         program_name(), printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            break;
        }
        if (!selector_matches(entry.path.c_str(), selectors, nselectors) ||
            !date_filter_matches(date_filter, entry.mtime)) {
            // stored_size <= left <= file_size, which fits a 64-bit signed offset.
            if (entry.stored_size > 0 &&
                file_seek(archive.get(), static_cast<int64_t>(entry.stored_size), SEEK_CUR) != 0) {
                std::fprintf(stderr, "%s: truncated archive\n", program_name());
                raise(EXIT_CORRUPT);
                break;
            }
            continue;
        }
        ++matched;
        ByteBuffer stored;
        byte_buffer_alloc(stored, entry.stored_size);
        if (file_read(archive.get(), stored.data, entry.stored_size) != entry.stored_size) {
            std::fprintf(stderr, "%s: truncated data for %s\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            break;
        }
        if (entry.flags & ENTRY_FLAG_DIRECTORY) {
            if (extract) extract_directory(run, entry);
            std::printf("  %s/ (dir)\n", printable(entry.path).c_str());
            continue;
        }
        DecodedEntry result;
        const EntryDecodeInput input{stored.data,         entry.stored_size,
                                     entry.level,         (entry.flags & ENTRY_FLAG_BCH) ? 1 : 0,
                                     entry_bch_id(entry), entry.content_sha256,
                                     entry.blob_size,     entry.blob_crc16,
                                     entry.original_size};
        const int decoded = decode_entry(input, result);
        byte_buffer_free(stored);
        ByteBuffer& content = result.content;
        const uint64_t corrected = result.corrected_bits;
        if (decoded != 0) {
            if (result.crc16_mismatch)
                report_crc16_mismatch(entry.blob_crc16, result.crc16_computed);
            std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            continue;
        }
        if (content.length != entry.original_size) {
            std::fprintf(stderr, "%s: %s: size mismatch after decode\n", program_name(),
                         printable(entry.path).c_str());
            raise(EXIT_CORRUPT);
            continue;
        }
        const char* note = corrected ? " (BCH corrected bit errors)" : "";
        if (!extract) {
            std::printf("  %s OK%s\n", printable(entry.path).c_str(), note);
            continue;
        }
        bool written = false;
        raise(extract_file(run, entry, policy, content, written));
        if (written) std::printf("  %s OK%s\n", printable(entry.path).c_str(), note);
    }
    if (matched == 0) {
        const char* line = selector_no_match_line(nselectors, date_filter);
        if (line != nullptr) std::printf("%s\n", line);
    }
    if (run.tree_open) output_tree_finish(run.tree);
    // A test of the whole archive also checks its recovery record, block by block.
    if (!extract && end_of_entries > 0 && nselectors == 0 && !date_filter_active(date_filter))
        raise(
            test_recovery_record(archive.get(), static_cast<uint64_t>(end_of_entries), file_size));
    return status;
}

} // namespace varnu
