// The -d and -t modes. One forward pass: each entry header is read and checked against the
// bytes left in the file, unselected entries are skipped with a seek, selected ones are read
// whole, decoded and verified, then written below the output directory or only reported.
// Output paths are checked for symbolic links below the output directory (an archive cannot
// hold links, so any link there would lead the write outside the chosen directory).
#include "ops/extract.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr uint32_t DEFAULT_FILE_MODE = 0644;
constexpr uint32_t DEFAULT_DIR_MODE = 0755;
constexpr uint32_t OWNER_ALL = 0700;

struct ExtractRun {
    std::string out_dir;
    // The parent directory most recently checked and created for a file entry.
    std::string ready_parent;
    // Directories created with owner rwx added so that their entries can be written; they get
    // their stored mode once the pass is over.
    std::vector<std::pair<std::string, uint32_t>> deferred_modes;
};

// 0 when no component of the stored path (below the output directory) is a symbolic link,
// counting the last component only when with_last; else -1 with errno ELOOP.
int check_no_links(const std::string& out_dir, const std::string& stored_path, bool with_last) {
    return path_links_below(out_dir, stored_path, with_last) ? -1 : 0;
}

void extract_directory(ExtractRun& run, const EntryInfo& entry) {
    std::string joined = run.out_dir + "/" + entry.path;
    uint32_t mode = entry.mode ? entry.mode & 0xFFF : DEFAULT_DIR_MODE;
    bool existed = path_exists(joined.c_str());
    bool restrictive = (mode & OWNER_ALL) != OWNER_ALL;
    int rc = check_no_links(run.out_dir, entry.path, true);
    if (rc == 0) rc = make_directories(joined.c_str(), restrictive ? mode | OWNER_ALL : mode);
    if (rc != 0) {
        std::fprintf(stderr, "%s: cannot create directory %s: %s\n", program_name(), joined.c_str(),
                     error_text(errno));
        return;
    }
    if (restrictive && !existed) run.deferred_modes.emplace_back(joined, mode);
}

// Writes one decoded file; returns the status it raises (0 or 2) and sets written.
int extract_file(ExtractRun& run, const EntryInfo& entry, OverwritePolicy policy,
                 const ByteBuffer& content, bool& written) {
    written = false;
    std::string output = run.out_dir + "/" + entry.path;
    std::string parent = parent_directory(output);
    bool parent_ready = parent == run.ready_parent;
    int linked = parent_ready ? (path_is_symlink(output.c_str()) ? -1 : 0)
                              : check_no_links(run.out_dir, entry.path, true);
    if (linked != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), output.c_str(),
                     error_text(ELOOP));
        return EXIT_IO;
    }
    if (!parent_ready) {
        if (make_directories(parent.c_str(), DEFAULT_DIR_MODE) != 0) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(), parent.c_str(),
                         error_text(errno));
        } else {
            run.ready_parent = parent;
        }
    }
    if (!confirm_overwrite(output.c_str(), policy)) {
        std::printf("  %s skipped\n", entry.path.c_str());
        return EXIT_OK;
    }
    File file = file_open(output.c_str(), "wb");
    bool ok = static_cast<bool>(file);
    if (ok && content.length > 0) {
        ok = file_write(file.get(), content.data, content.length) == content.length;
    }
    int saved = errno;
    if (file && file.close() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), output.c_str(),
                     error_text(saved));
        return EXIT_IO;
    }
    uint32_t mode = entry.mode ? entry.mode & 0xFFF : DEFAULT_FILE_MODE;
    (void)path_chmod(output.c_str(), mode);
    written = true;
    return EXIT_OK;
}

} // namespace

int make_directories(const char* path, uint32_t mode) {
    std::string copy = path;
    int result = 0;
    int failure = 0;
    auto create = [&](const char* dir) {
        if (dir_create(dir, mode) != 0 && errno != EEXIST) {
            result = -1;
            failure = errno;
        }
    };
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        create(copy.c_str());
        copy[i] = '/';
    }
    create(copy.c_str());
    if (result != 0) errno = failure;
    return result;
}

int extract_or_test(const char* archive_path, const char* out_dir, OverwritePolicy policy,
                    int extract, const char* const* selectors, int nselectors,
                    const DateFilter* date_filter, [[maybe_unused]] int threads) {
    File archive;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    int opened = open_archive(archive_path, archive, entry_count, file_size);
    if (opened != 0) return opened;

    ExtractRun run;
    // An empty directory name means the current one, as a missing one does ("" + "/" + path
    // would name a path below the file-system root).
    run.out_dir = out_dir && out_dir[0] ? out_dir : ".";
    int status = EXIT_OK;
    unsigned matched = 0;
    auto raise = [&status](int s) {
        if (s > status) status = s;
    };
    for (;;) {
        EntryInfo entry;
        int got = read_entry_header(archive.get(), entry);
        if (got == 1) break;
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
                         program_name(), entry.path.c_str());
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
            std::fprintf(stderr, "%s: truncated data for %s\n", program_name(), entry.path.c_str());
            raise(EXIT_CORRUPT);
            break;
        }
        if (entry.flags & ENTRY_FLAG_DIRECTORY) {
            if (extract) extract_directory(run, entry);
            std::printf("  %s/ (dir)\n", entry.path.c_str());
            continue;
        }
        ByteBuffer content;
        uint64_t corrected = 0;
        int decoded = decode_entry(stored.data, entry.stored_size, entry.level,
                                   (entry.flags & ENTRY_FLAG_BCH) ? 1 : 0, entry_bch_id(entry),
                                   entry.content_sha256, entry.blob_size, content, corrected,
                                   entry.blob_crc16, entry.original_size);
        byte_buffer_free(stored);
        if (decoded != 0) {
            std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", program_name(),
                         entry.path.c_str());
            raise(EXIT_CORRUPT);
            continue;
        }
        if (content.length != entry.original_size) {
            std::fprintf(stderr, "%s: %s: size mismatch after decode\n", program_name(),
                         entry.path.c_str());
            raise(EXIT_CORRUPT);
            continue;
        }
        const char* note = corrected ? " (BCH corrected bit errors)" : "";
        if (!extract) {
            std::printf("  %s OK%s\n", entry.path.c_str(), note);
            continue;
        }
        bool written = false;
        raise(extract_file(run, entry, policy, content, written));
        if (written) std::printf("  %s OK%s\n", entry.path.c_str(), note);
    }
    if (matched == 0) {
        const char* line = selector_no_match_line(nselectors, date_filter);
        if (line != nullptr) std::printf("%s\n", line);
    }
    // Deepest first, so that a parent's restricted mode never blocks a child's change.
    for (size_t i = run.deferred_modes.size(); i-- > 0;) {
        (void)path_chmod(run.deferred_modes[i].first.c_str(), run.deferred_modes[i].second);
    }
    return status;
}

} // namespace varnu
