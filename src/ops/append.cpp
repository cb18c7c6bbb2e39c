// Append mode. New entries are always encoded into a temporary file first, so an input that
// cannot be read or encoded leaves the archive untouched. In-place appends are undone on
// failure (cut back to the old end marker, old entry count restored); rewrites replace the
// archive only by rename, with the old permission bits and the directory forced to disk.
#include "ops/append.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "ops/create.h"
#include "ops/inputs.h"
#include "payload/entry.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr char TEMP_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int TEMP_ATTEMPTS = 100;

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
    if (file_truncate(archive, static_cast<uint64_t>(end_marker_offset)) == 0 &&
        file_seek(archive, end_marker_offset, SEEK_SET) == 0 && write_end_marker(archive) == 0) {
        (void)write_header_count(archive, old_count);
    }
    (void)file_sync(archive);
    errno = saved;
}

int append_incremental(const char* archive, const InputList& list, int level, const EccChoice& ecc,
                       int64_t end_marker_offset, uint32_t old_count, uint32_t total,
                       size_t skipped, int threads) {
    TempGuard guard;
    File temp = open_temp_beside(archive, guard.path);
    if (!temp) return EXIT_IO;
    // write_entries names unreadable and unencodable inputs but not a failed write (a full
    // file system, say); that one is named here, so that no failure goes unexplained.
    auto temp_failed = [&]() {
        std::fprintf(stderr, "%s: failed appending to %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    };
    int any_bch = 0;
    uint64_t total_original = 0, total_stored = 0;
    if (write_entries(temp.get(), list, level, ecc, any_bch, total_original, total_stored,
                      threads) != 0)
        return std::ferror(temp.get()) ? temp_failed() : EXIT_IO;
    if (std::fflush(temp.get()) != 0 || file_seek(temp.get(), 0, SEEK_END) != 0)
        return temp_failed();
    int64_t new_bytes = file_tell(temp.get());
    if (new_bytes < 0) return temp_failed();

    File file = file_open(archive, "r+b");
    if (!file) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    }
    std::FILE* out = file.get();
    auto fail = [&](const char* format) {
        std::fprintf(stderr, format, program_name(), archive, error_text(errno));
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
    (void)file.close();
    std::printf("%s: added %zu entries to %s (%u entries total)%s\n", program_name(),
                list.items.size(), archive, total, skipped_suffix(skipped));
    return skipped > 0 ? EXIT_IO : EXIT_OK;
}

int append_rewrite(const char* archive, const InputList& list, int level, const EccChoice& ecc,
                   const ArchiveIndex& index, const std::vector<uint8_t>& replaced,
                   size_t replaced_count, uint32_t total, size_t skipped, int threads) {
    // The rewritten archive replaces the file the path leads to: an archive reached through a
    // symbolic link is rewritten where it lies, and the link stays a link.
    std::string target;
    if (path_resolve(archive, target) != 0) target = archive;
    TempGuard guard;
    File temp = open_temp_beside(target.c_str(), guard.path);
    if (!temp) return EXIT_IO;
    auto write_failed = [&]() {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    };
    if (write_archive_header(temp.get(), total, ARCHIVE_VERSION) != 0) return write_failed();
    {
        File source = file_open(archive, "rb");
        if (!source) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name(), archive,
                         error_text(errno));
            return EXIT_IO;
        }
        for (size_t i = 0; i < index.entries.size(); ++i) {
            if (replaced[i]) continue;
            const ArchiveIndexEntry& entry = index.entries[i];
            if (file_seek(source.get(), entry.offset, SEEK_SET) != 0 ||
                copy_bytes(source.get(), temp.get(), entry.total_size) != 0) {
                if (errno == 0) errno = EIO;
                std::fprintf(stderr, "%s: failed rewriting %s: %s\n", program_name(), archive,
                             error_text(errno));
                return EXIT_IO;
            }
        }
    }
    int any_bch = 0;
    uint64_t total_original = 0, total_stored = 0;
    // A failed write inside write_entries prints nothing of its own.
    if (write_entries(temp.get(), list, level, ecc, any_bch, total_original, total_stored,
                      threads) != 0)
        return std::ferror(temp.get()) ? write_failed() : EXIT_IO;
    if (write_end_marker(temp.get()) != 0) return write_failed();
    // The rewritten archive keeps the permission bits of the one it replaces.
    FileStat old_stat;
    if (path_stat(target.c_str(), old_stat) == 0)
        (void)path_chmod(guard.path.c_str(), old_stat.mode);
    if (file_sync(temp.get()) != 0) return write_failed();
    if (temp.close() != 0) return write_failed();
    if (path_rename(guard.path.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot replace %s: %s\n", program_name(), archive,
                     error_text(errno));
        return EXIT_IO;
    }
    guard.armed = false;
    // Force the directory entry of the rename to disk, so a crash cannot bring the old back.
    (void)dir_sync(parent_directory(target).c_str());
    std::printf("%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n", program_name(),
                list.items.size(), archive, total, replaced_count, skipped_suffix(skipped));
    return skipped > 0 ? EXIT_IO : EXIT_OK;
}

} // namespace

File open_temp_beside(const char* archive_path, std::string& temp_path) {
    std::random_device seed;
    std::mt19937_64 random(((uint64_t)seed() << 32) ^ seed());
    std::string prefix = parent_directory(archive_path) + "/.varnu-tmp-";
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        temp_path = prefix;
        for (int i = 0; i < 6; ++i) temp_path += TEMP_ALPHABET[random() % 62];
        File out;
        int rc = file_create_exclusive(temp_path.c_str(), 0600, out);
        if (rc == 0) return out;
        if (rc == -2) {
            temp_path.clear();
            return File();
        }
        if (errno != EEXIST) break;
    }
    std::fprintf(stderr, "%s: cannot create temp file %s: %s\n", program_name(), temp_path.c_str(),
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
               const EccChoice& ecc, int threads) {
    FileStat st;
    if (path_stat(archive_path, st) != 0) {
        if (errno == ENOENT)
            return create_archive(inputs, ninputs, archive_path, level, ecc, OVERWRITE_FORCE,
                                  threads);
        std::fprintf(stderr, "%s: cannot stat %s: %s\n", program_name(), archive_path,
                     error_text(errno));
        return EXIT_IO;
    }
    int version = 0;
    uint32_t old_count = 0;
    uint64_t file_size = 0;
    int64_t end_marker_offset = 0;
    ArchiveIndex index;
    if (scan_archive(archive_path, version, old_count, file_size, index, end_marker_offset) != 0)
        return EXIT_CORRUPT;

    InputList list;
    size_t skipped = 0;
    std::string archive_abs = absolute_path(archive_path);
    if (collect_inputs(inputs, ninputs, archive_abs.c_str(), "the archive", list, skipped) != 0)
        return EXIT_IO;

    // Where each stored path first occurs in the archive (file order).
    std::unordered_map<std::string_view, size_t> first_entry;
    first_entry.reserve(index.entries.size());
    for (size_t i = 0; i < index.entries.size(); ++i) first_entry.emplace(index.entries[i].path, i);

    // Directories the archive already holds are neither duplicated nor replaced.
    std::vector<InputItem> kept;
    kept.reserve(list.items.size());
    for (InputItem& item : list.items) {
        if (item.is_dir && first_entry.count(item.stored_path) != 0) continue;
        kept.push_back(std::move(item));
    }
    list.items = std::move(kept);
    list.count = list.items.size();
    if (list.items.empty()) {
        std::printf("%s: nothing to add to %s\n", program_name(), archive_path);
        return EXIT_OK;
    }

    // The first entry (in file order) with an input's stored path is replaced.
    std::vector<uint8_t> replaced(index.entries.size(), 0);
    size_t replaced_count = 0;
    for (const InputItem& item : list.items) {
        auto found = first_entry.find(item.stored_path);
        if (found != first_entry.end() && !replaced[found->second]) {
            replaced[found->second] = 1;
            ++replaced_count;
        }
    }
    uint64_t total64 = index.entries.size() + list.items.size() - replaced_count;
    uint32_t total = static_cast<uint32_t>(total64);
    if (replaced_count == 0)
        return append_incremental(archive_path, list, level, ecc, end_marker_offset, old_count,
                                  total, skipped, threads);
    return append_rewrite(archive_path, list, level, ecc, index, replaced, replaced_count, total,
                          skipped, threads);
}

} // namespace varnu
