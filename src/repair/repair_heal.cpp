// Healing with the recovery record before repair walks the entries (the healing itself is
// archive_heal's), and writing the healed archive for --rebuild.
#include "repair/repair_heal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "platform/mapping.h"
#include "platform/output_tree.h"
#include "platform/signals.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

using Append = std::function<bool(const uint8_t*, uint64_t)>;

constexpr uint64_t PIECE = uint64_t{1} << 20;

// Hands the healed bytes of image to append (false: it failed, with errno) 1 MiB at a time:
// true, or false with errno.
bool emit_image(const RecoveryImage& image, const Append& append) {
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(PIECE, image.size)));
    for (uint64_t at = 0; at < image.size; at += PIECE) {
        const uint64_t n = std::min(PIECE, image.size - at);
        if (!recovery_image_read(image, at, piece.data(), n)) {
            errno = EIO;
            return false;
        }
        if (!append(piece.data(), n)) return false;
    }
    return true;
}

// Hands the record as found in the file (size bytes at file) after the protected bytes, zeros
// where the file ends before it does, to append 1 MiB at a time: true, or false with errno.
bool emit_found_record(const uint8_t* file, uint64_t size, const RecoveryLayout& layout,
                       const Append& append) {
    const uint64_t D = layout.protected_size;
    const uint64_t there = size > D ? std::min(size - D, layout.record_size) : 0;
    std::vector<uint8_t> zeros;
    for (uint64_t at = 0; at < layout.record_size; at += PIECE) {
        const uint64_t n = std::min(PIECE, layout.record_size - at);
        const uint64_t held = at < there ? std::min(n, there - at) : 0;
        if (held > 0 && !append(file + D + at, held)) return false;
        if (held < n) {
            zeros.resize(static_cast<size_t>(n - held), 0);
            if (!append(zeros.data(), n - held)) return false;
        }
    }
    return true;
}

using WriteAt = std::function<bool(uint64_t offset, const uint8_t*, uint64_t)>;

bool write_at_put(void* context, uint64_t offset, const uint8_t* data, uint64_t n) {
    return (*static_cast<const WriteAt*>(context))(offset, data, n);
}

// Hands the record of the healed archive on: a fresh one (fresh), built a group of stripes at a
// time and written piece by piece at its offsets in the record through write_at (every byte once,
// not in order), or the one found in the archive (size bytes at archive) through append. True,
// or false with errno.
bool emit_record(const RecoveryImage& image, const uint8_t* archive, uint64_t size,
                 const RecoveryLayout& layout, bool fresh, const Append& append, WriteAt write_at) {
    if (!fresh) return emit_found_record(archive, size, layout, append);
    const int built = recovery_build_to(image, layout, RecoverySink{write_at_put, &write_at});
    if (built == -1) fail_out_of_memory();
    return built == 0;
}

// Writes the healed archive to the regular file (or free name) target through the file writer:
// into a temporary file beside it, forced to disk and renamed over target, so that target holds
// either what it held or the whole healed archive, and a failed write leaves nothing behind (a
// fatal signal too). A fresh record is built straight into its place in the temporary file, left
// as a hole until then. An existing file keeps its permission bits (existing_bits), a new one
// gets those of any new file. 0, or -1 with errno.
int write_rebuilt_file(const std::string& target, bool exists, uint32_t existing_bits,
                       const RecoveryImage& image, const uint8_t* archive, uint64_t size,
                       const RecoveryLayout& layout, bool fresh) {
    ModePolicy policy = mode_policy_of_process(false);
    policy.apply_umask = !exists;
    TempNames temps;
    SignalCleanup cleanup;
    OutputTree tree;
    if (output_tree_open(tree, parent_directory(target).c_str(), policy, false) != 0) return -1;
    output_tree_watch(tree, temps);
    cleanup.watch(temps);
    const std::string name = target.substr(target.rfind('/') + 1); // npos + 1: all of it
    OutputFile file;
    output_file_start(tree, name, file);
    const Append append = [&file](const uint8_t* data, uint64_t n) {
        output_file_sink(file, data, n);
        return file.error == 0;
    };
    const uint64_t D = layout.protected_size;
    const WriteAt write_at = [&file, D](uint64_t offset, const uint8_t* data, uint64_t n) {
        return output_file_write_at(file, D + offset, data, n) == 0;
    };
    if (file.error == 0 &&
        (!emit_image(image, append) || (fresh && output_file_skip(file, layout.record_size) != 0) ||
         !emit_record(image, archive, size, layout, fresh, append, write_at)))
        file.error = errno != 0 ? errno : EIO;
    OutputWrite how;
    how.attributes = OutputAttributes{
        .stored_bits = exists ? existing_bits : 0666u, .set_mtime = false, .sync = true};
    int error = 0;
    if (output_write_file(tree, name, file, how, error) == OUTPUT_WRITTEN) return 0;
    errno = error;
    return -1;
}

// Writes the healed archive and its record to path, through the file writer (see
// write_rebuilt_file); fresh: a fresh record, else the one found in the archive (size bytes at
// archive). Through a link the name at the end of its chain is written (created where the link
// dangles) and the link stays; an existing object that is not a regular file (a device) is
// written directly, a fresh record at its offsets. 0, or -1 with errno.
int write_rebuilt(const char* path, const RecoveryImage& image, const uint8_t* archive,
                  uint64_t size, const RecoveryLayout& layout, bool fresh) {
    FileStat existing;
    const bool exists = path_stat(path, existing) == 0;
    if (exists && existing.is_dir) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !existing.is_regular) {
        File out = file_open(path, "wb");
        if (!out) return -1;
        const Append append = [&out](const uint8_t* data, uint64_t n) {
            return file_write(out.get(), data, n) == n;
        };
        const uint64_t D = layout.protected_size;
        const WriteAt write_at = [&out, D](uint64_t offset, const uint8_t* data, uint64_t n) {
            return file_seek(out.get(), static_cast<int64_t>(D + offset), SEEK_SET) == 0 &&
                   file_write(out.get(), data, n) == n;
        };
        if (!emit_image(image, append) ||
            !emit_record(image, archive, size, layout, fresh, append, write_at) ||
            file_sync(out.get()) != 0)
            return -1;
        return out.close();
    }
    std::string target;
    if (path_follow_links(path, target) != 0) return -1;
    return write_rebuilt_file(target, exists, existing.mode & 0777, image, archive, size, layout,
                              fresh);
}

} // namespace

int repair_with_record(File& archive, uint64_t& size, HealedArchive& healed,
                       const char* archive_path, const char* rebuild) {
    if (rebuild != nullptr) {
        FileStat in, out;
        if (file_stat(archive.get(), in) == 0 && path_stat(rebuild, out) == 0 &&
            in.device == out.device && in.inode == out.inode) {
            print_error("%s: output would overwrite the input\n", program_name());
            return EXIT_USAGE;
        }
    }
    // The record is looked for in the file itself, so that an archive without one is never
    // mapped (a mapping takes the archive's size of the address space).
    RecoveryLayout layout;
    if (recovery_locate_in_file(archive.get(), size, 0, true, layout) != 0) {
        if (rebuild != nullptr)
            print_error("%s: %s has no recovery record; nothing rebuilt\n", program_name(),
                        archive_path);
        return EXIT_OK;
    }
    FileMapping map;
    if (file_map(archive.get(), size, map) != 0) {
        print_error("%s: cannot read %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    // The protected bytes are read from the archive as they are needed (not through the
    // mapping, whose pages would stay with the process), and what healing changes is laid
    // over them.
    const uint64_t D = layout.protected_size;
    healed_archive_over(healed, archive, size, layout);
    HealReport report;
    if (heal_with_record(map.data(), size, layout, healed.image, report) != 0) fail_out_of_memory();
    const bool cut = layout.protected_size + layout.record_size > size;
    std::printf("%s", heal_report_message(report, cut).c_str());
    int status = report.left > 0 ? EXIT_CORRUPT : EXIT_OK;
    if (rebuild != nullptr) {
        if (write_rebuilt(rebuild, healed.image, map.data(), size, layout, report.vouched) != 0) {
            print_error("%s: cannot write %s: %s\n", program_name(), rebuild, error_text(errno));
            status = std::max(status, static_cast<int>(EXIT_IO));
        } else {
            std::printf("recovery record: wrote the healed archive to %s\n", rebuild);
        }
    }
    // A whole archive followed by a record its scanner takes is walked as it is.
    if (report.damaged == 0 && size > D && size - D >= RECOVERY_HEADER_SIZE &&
        recovery_trailer_valid(map.data() + D, map.data() + size - RECOVERY_HEADER_SIZE, size - D,
                               D)) {
        archive = std::move(healed.source);
        return status;
    }
    // The walk goes on over the healed bytes (the record left behind), read through the image.
    archive = healed_archive_stream(healed);
    if (!archive) {
        print_error("%s: cannot read %s: %s\n", program_name(), archive_path, error_text(errno));
        archive = std::move(healed.source);
        return std::max(status, static_cast<int>(EXIT_IO));
    }
    size = D;
    return status;
}

bool healed_archive_read(const HealedArchive& healed, std::FILE* archive, uint64_t offset,
                         uint8_t* out, uint64_t n) {
    if (healed.source) return recovery_image_read(healed.image, offset, out, n);
    return file_read_at(archive, offset, out, n) == n;
}

} // namespace varnu
