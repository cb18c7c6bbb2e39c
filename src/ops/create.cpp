// Archive creation: the overwrite decision and input collection happen before the output is
// opened (so a refused or failed run leaves an existing file as it was); then the archive is
// written in one sequential pass, one entry in memory at a time. A failed run removes the output.
#include "ops/create.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "archive/archive_format.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "platform/fs.h"

namespace varnu {

namespace {

constexpr uint64_t READ_STEP = 65536;

bool same_file(const char* a, const char* b) {
    FileStat sa, sb;
    return path_stat(a, sa) == 0 && path_stat(b, sb) == 0 && sa.device == sb.device &&
           sa.inode == sb.inode;
}

int write_directory_entry(std::FILE* file, const InputItem& item, int level) {
    EntryInfo entry;
    entry.path = item.stored_path;
    entry.level = static_cast<uint8_t>(level);
    entry.flags = ENTRY_FLAG_DIRECTORY;
    sha256(nullptr, 0, entry.content_sha256);
    entry.mode = item.mode;
    entry.mtime = item.mtime;
    entry.blob_crc16 = crc16(nullptr, 0);
    if (write_entry_header(file, entry) != 0) return -1;
    std::printf("  %s/ (dir)\n", item.stored_path.c_str());
    return 0;
}

int write_file_entry(std::FILE* file, const InputItem& item, int level, const EccChoice& ecc,
                     int& any_bch, uint64_t& total_original, uint64_t& total_stored) {
    EntryInfo entry;
    ByteBuffer stored;
    {
        ByteBuffer content;
        if (read_whole_file(item.source_path.c_str(), content) != 0) {
            std::fprintf(stderr, "%s: cannot read %s, aborting\n", program_name(),
                         item.source_path.c_str());
            return -1;
        }
        uint16_t code_id = 0;
        int code_used = 0;
        int effective_level = 0;
        if (encode_entry(content.data, content.length, level, ecc, stored, entry.blob_size, code_id,
                         code_used, effective_level, entry.content_sha256,
                         &entry.blob_crc16) != 0) {
            std::fprintf(stderr, "%s: failed to encode %s\n", program_name(),
                         item.source_path.c_str());
            return -1;
        }
        entry.original_size = content.length;
        entry.level = static_cast<uint8_t>(effective_level);
        entry.flags = code_used ? ENTRY_FLAG_BCH : 0;
        entry.bch_id_low = static_cast<uint8_t>(code_id & 0xFF);
        entry.bch_id_high = static_cast<uint8_t>(code_id >> 8);
        if (code_used) any_bch = 1;
    } // the content is released before the stored bytes are written
    entry.path = item.stored_path;
    entry.stored_size = stored.length;
    entry.mode = item.mode;
    entry.mtime = item.mtime;
    if (write_entry_header(file, entry) != 0) return -1;
    if (entry.stored_size > 0 &&
        file_write(file, stored.data, entry.stored_size) != entry.stored_size)
        return -1;

    char original_text[32], stored_text[32];
    const double percent = entry.original_size == 0
                               ? 0.0
                               : 100.0 * static_cast<double>(entry.stored_size) /
                                     static_cast<double>(entry.original_size);
    std::printf("  %s  %s -> %s (%.1f%%)\n", item.stored_path.c_str(),
                format_size(entry.original_size, original_text, sizeof original_text),
                format_size(entry.stored_size, stored_text, sizeof stored_text), percent);
    total_original += entry.original_size;
    total_stored += entry.stored_size;
    return 0;
}

} // namespace

int write_entries(std::FILE* file, const InputList& list, int level, const EccChoice& ecc,
                  int& any_bch, uint64_t& total_original, uint64_t& total_stored) {
    any_bch = 0;
    total_original = 0;
    total_stored = 0;
    for (const InputItem& item : list.items) {
        const int rc = item.is_dir ? write_directory_entry(file, item, level)
                                   : write_file_entry(file, item, level, ecc, any_bch,
                                                      total_original, total_stored);
        if (rc != 0) return -1;
    }
    return 0;
}

int read_whole_file(const char* path, ByteBuffer& out) {
    byte_buffer_free(out);
    File file = file_open(path, "rb");
    if (!file) return -1;
    ByteBuffer data;
    FileStat st;
    // Room for the size the file has now; a file that grows meanwhile is read to its end.
    if (file_stat(file.get(), st) == 0 && st.size > 0) {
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
    if (data.length == 0) byte_buffer_free(data);
    out = std::move(data);
    return 0;
}

bool confirm_overwrite(const char* path, OverwritePolicy policy) {
    if (policy == OVERWRITE_FORCE || !path_exists(path)) return true;
    if (policy == OVERWRITE_NEVER) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", program_name(), path);
        return false;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", program_name(), path);
    std::fflush(stderr);
    // Only the first character decides; the rest of the line is read too, so that it is not
    // taken as the answer to the next question.
    const int first = std::getchar();
    for (int c = first; c != '\n' && c != EOF;) c = std::getchar();
    return first == 'y' || first == 'Y';
}

int create_archive(const char* const* inputs, int ninputs, const char* output_name, int level,
                   const EccChoice& ecc, OverwritePolicy policy, [[maybe_unused]] int threads) {
    std::string base = inputs[0];
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string output = output_name ? std::string(output_name) : base + ".varnu";
    const std::string output_abs = absolute_path(output.c_str());

    if (ninputs == 1) {
        std::string resolved;
        // Besides the spelled-out path, the same file under another name (./x, a link) counts.
        if (path_resolve(inputs[0], resolved) == 0 &&
            (resolved == output_abs || same_file(resolved.c_str(), output.c_str()))) {
            std::fprintf(stderr, "%s: output would overwrite the input\n", program_name());
            return EXIT_USAGE;
        }
    }
    if (!confirm_overwrite(output.c_str(), policy)) return EXIT_OK;

    InputList list;
    size_t skipped = 0;
    if (collect_inputs(inputs, ninputs, output_abs.c_str(), "the output file", list, skipped) != 0)
        return EXIT_IO;

    File file = file_open(output.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(), output.c_str(),
                     error_text(errno));
        return EXIT_IO;
    }
    // Only a regular file is removed after a failure: an output such as /dev/full stays.
    FileStat output_st;
    const bool removable = file_stat(file.get(), output_st) == 0 && output_st.is_regular;
    auto remove_output = [&]() {
        if (removable) (void)path_unlink(output.c_str());
    };
    auto discard = [&]() {
        (void)file.close();
        remove_output();
        return EXIT_IO;
    };
    // A failed write (a full file system, say) is named here; write_entries names only the
    // inputs it could not read or encode, which leave the stream without its error flag.
    auto write_failed = [&]() {
        std::fprintf(stderr, "%s: write failed on %s: %s\n", program_name(), output.c_str(),
                     error_text(errno));
        return discard();
    };

    int any_bch = 0;
    uint64_t total_original = 0, total_stored = 0;
    if (write_archive_header(file.get(), static_cast<uint32_t>(list.count), ARCHIVE_VERSION) != 0)
        return write_failed();
    if (write_entries(file.get(), list, level, ecc, any_bch, total_original, total_stored) != 0)
        return std::ferror(file.get()) ? write_failed() : discard();
    if (file_write(file.get(), END_MARKER, END_MARKER_SIZE) != END_MARKER_SIZE)
        return write_failed();
    if (file.close() != 0) {
        // The last buffered bytes did not reach the file: what is left is not a whole archive.
        std::fprintf(stderr, "%s: error closing %s: %s\n", program_name(), output.c_str(),
                     error_text(errno));
        remove_output();
        return EXIT_IO;
    }

    char original_text[32], stored_text[32];
    std::printf("%s: wrote %s (%zu entries, %s -> %s)%s\n", program_name(), output.c_str(),
                list.count, format_size(total_original, original_text, sizeof original_text),
                format_size(total_stored, stored_text, sizeof stored_text),
                skipped > 0 ? " [some files skipped]" : "");
    return skipped > 0 ? EXIT_IO : EXIT_OK;
}

} // namespace varnu
