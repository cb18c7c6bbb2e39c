// Healing with the recovery record before repair walks the entries (the healing itself is
// archive_heal's), and writing the healed archive for --rebuild.
#include "repair/repair_heal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "platform/mapping.h"
#include "platform/signals.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr char TEMP_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int TEMP_ATTEMPTS = 100;
constexpr size_t TEMP_SUFFIX_LENGTH = 6;

// Creates a new file "<dir of target>/.varnu-tmp-rebuild-XXXXXX" with the permission bits a
// new file gets: 0 with its name, or -1 with errno.
int create_temp_beside(const std::string& target, File& out, std::string& name) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    const std::string prefix = parent_directory(target) + "/.varnu-tmp-rebuild-";
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        name = prefix;
        for (size_t i = 0; i < TEMP_SUFFIX_LENGTH; ++i) name += TEMP_ALPHABET[random() % 62];
        const int rc = file_create_exclusive(name.c_str(), 0666, out);
        if (rc == 0) return 0;
        if (rc == -2 || errno != EEXIST) return -1;
    }
    return -1;
}

// Writes the healed bytes of image, in pieces, then the record to stream and forces them to
// disk: 0, or -1 with errno.
int write_spans(std::FILE* stream, const RecoveryImage& image, const std::vector<uint8_t>& record) {
    constexpr uint64_t PIECE = uint64_t{1} << 20;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(PIECE, image.size)));
    for (uint64_t at = 0; at < image.size; at += PIECE) {
        const uint64_t n = std::min(PIECE, image.size - at);
        if (!recovery_image_read(image, at, piece.data(), n)) {
            errno = EIO;
            return -1;
        }
        if (file_write(stream, piece.data(), n) != n) return -1;
    }
    if (file_write(stream, record.data(), record.size()) != record.size() || file_sync(stream) != 0)
        return -1;
    return 0;
}

// Writes the healed archive and its record to path: into a temporary file beside it, forced
// to disk and renamed over path, so that path holds either what it held or the whole healed
// archive, and a failed write leaves nothing behind (a fatal signal too). Through a link the
// name at the end of its chain is written (created where the link dangles) and the link stays;
// an existing object that is not a regular file (a device, a pipe)
// is written directly. 0, or -1 with errno.
int write_rebuilt(const char* path, const RecoveryImage& image, const uint8_t* file, uint64_t size,
                  const RecoveryLayout& layout, bool whole) {
    std::vector<uint8_t> record;
    if (whole) {
        if (recovery_build(image, layout, record) != 0) fail_out_of_memory();
    } else {
        // Damage is left: the record as found still describes the true bytes.
        record.assign(layout.record_size, 0);
        const uint64_t D = layout.protected_size;
        if (size > D) std::memcpy(record.data(), file + D, std::min(size - D, layout.record_size));
    }
    FileStat existing;
    const bool exists = path_stat(path, existing) == 0;
    if (exists && existing.is_dir) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !existing.is_regular) {
        File out = file_open(path, "wb");
        if (!out || write_spans(out.get(), image, record) != 0) return -1;
        return out.close();
    }
    std::string target;
    if (path_follow_links(path, target) != 0) return -1;
    SignalCleanup cleanup;
    File out;
    std::string temp;
    if (create_temp_beside(target, out, temp) != 0) return -1;
    cleanup.arm(temp);
    if (exists) (void)path_chmod(temp.c_str(), existing.mode & 0777);
    if (write_spans(out.get(), image, record) != 0 || out.close() != 0 ||
        path_rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        (void)out.close();
        (void)path_unlink(temp.c_str());
        cleanup.disarm();
        errno = saved;
        return -1;
    }
    cleanup.disarm();
    // The rename reaches the disk too, so a crash cannot bring the old file back.
    (void)dir_sync(parent_directory(target).c_str());
    return 0;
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
    FileMapping map;
    if (file_map(archive.get(), size, map) != 0) {
        print_error("%s: cannot read %s: %s\n", program_name(), archive_path, error_text(errno));
        return EXIT_IO;
    }
    RecoveryLayout layout;
    if (recovery_locate(map.data(), size, 0, true, layout) != 0) {
        if (rebuild != nullptr)
            print_error("%s: %s has no recovery record; nothing rebuilt\n", program_name(),
                        archive_path);
        return EXIT_OK;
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

} // namespace varnu
