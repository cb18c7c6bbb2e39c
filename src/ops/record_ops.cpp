// Writing, checking and describing the recovery record for the modes. The protected bytes are
// read back at offsets, a piece at a time, and the record (where one is checked) through a
// read-only mapping, so that neither building nor checking keeps the archive in memory.
#include "ops/record_ops.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/archive_scan.h"
#include "ops/progress.h"
#include "platform/fs.h"
#include "platform/mapping.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

// The protected bytes of an archive being written, read back at offsets (not through a
// mapping, whose pages would stay with the process), and where its record goes.
struct RecordFile {
    std::FILE* out = nullptr;
    uint64_t protected_size = 0;
    bool failed = false; // errno holds why
};

bool record_read(void* context, uint64_t offset, uint8_t* out, uint64_t n) {
    RecordFile& file = *static_cast<RecordFile*>(context);
    if (file_read_at(file.out, offset, out, n) == n) return true;
    file.failed = true;
    return false;
}

bool record_write(void* context, uint64_t offset, const uint8_t* data, uint64_t n) {
    RecordFile& file = *static_cast<RecordFile*>(context);
    return file_seek(file.out, static_cast<int64_t>(file.protected_size + offset), SEEK_SET) == 0 &&
           file_write(file.out, data, n) == n;
}

// The protected bytes of layout in the open file (file_size bytes; past its end they read as
// zeros), read at offsets through source.
RecoveryImage record_image_of(RecordFile& source, uint64_t file_size,
                              const RecoveryLayout& layout) {
    RecoveryImage image;
    image.read = [&source](uint64_t offset, uint8_t* out, uint64_t n) {
        return record_read(&source, offset, out, n);
    };
    image.available = std::min(file_size, layout.protected_size);
    image.size = layout.protected_size;
    image.block_size = layout.block_size;
    return image;
}

} // namespace

int write_recovery_record(std::FILE* out, uint64_t protected_size, uint32_t hundredths,
                          uint64_t& record_size) {
    record_size = 0;
    RecoveryLayout layout;
    if (recovery_plan(protected_size, hundredths, recovery_block_for(protected_size, hundredths),
                      layout) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (std::fflush(out) != 0) return -1;
    RecordFile file{out, protected_size, false};
    const RecoveryImage image = record_image_of(file, protected_size, layout);
    const int rc = recovery_build_to(image, layout, RecoverySink{record_write, &file});
    if (rc == -1) return -2;
    if (rc != 0 || file.failed) {
        if (file.failed && errno == 0) errno = EIO;
        return -1;
    }
    // Every byte of the record is written: the stream stands at its end.
    if (file_seek(out, static_cast<int64_t>(protected_size + layout.record_size), SEEK_SET) != 0)
        return -1;
    record_size = layout.record_size;
    return 0;
}

int write_recovery_record_here(std::FILE* out, uint32_t hundredths, uint64_t& record_size,
                               Progress* progress) {
    record_size = 0;
    const int64_t end = file_tell(out);
    if (end < 0) return -1;
    const int rc = write_recovery_record(out, static_cast<uint64_t>(end), hundredths, record_size);
    if (rc == -2) {
        if (progress) progress->finish();
        fail_out_of_memory();
    }
    return rc != 0 ? -1 : 0;
}

// A file that cannot be opened, one shorter than protected_size and one without a record all give
// 0, so the caller cannot tell them apart.
uint32_t existing_recovery_hundredths(const char* path, uint64_t protected_size) {
    File file = file_open(path, "rb");
    FileStat st;
    if (!file || file_stat(file.get(), st) != 0 || st.size < protected_size) return 0;
    RecoveryLayout layout;
    if (!recovery_trailer_in_file(file.get(), protected_size, st.size, &layout)) return 0;
    return layout.hundredths;
}

int64_t recovery_damaged_archive_blocks(const char* path, uint64_t protected_size) {
    File file = file_open(path, "rb");
    FileStat st;
    if (!file || file_stat(file.get(), st) != 0) return -1;
    if (st.size <= protected_size) return 0;
    FileMapping map;
    if (file_map(file.get(), st.size, map) != 0) return -1;
    RecoveryLayout layout;
    if (recovery_locate(map.data(), st.size, protected_size, false, layout) != 0) return 0;
    RecoveryTable table;
    if (recovery_read_table(map.data(), st.size, layout, table) != 0) fail_out_of_memory();
    RecoveryDamage damage;
    // The protected bytes are read at offsets: the mapping's pages would all stay with the
    // process. The record is read through it.
    RecordFile source{file.get(), layout.protected_size, false};
    const RecoveryImage image = record_image_of(source, st.size, layout);
    recovery_find_damage(image, map.data(), st.size, layout, table, damage);
    if (damage.bad_data == 0 || archive_vouches_for_damage(image, layout, table, damage)) return 0;
    return static_cast<int64_t>(damage.bad_data);
}

int test_recovery_record(std::FILE* archive, uint64_t protected_size, uint64_t file_size) {
    if (protected_size != 0 && file_size <= protected_size) return 0;
    FileMapping map;
    if (file_map(archive, file_size, map) != 0) {
        print_error("%s: cannot read the recovery record: %s\n", program_name(), error_text(errno));
        return EXIT_IO;
    }
    RecoveryLayout layout;
    if (recovery_locate(map.data(), file_size, protected_size, true, layout) != 0) return 0;
    RecoveryTable table;
    if (recovery_read_table(map.data(), file_size, layout, table) != 0) fail_out_of_memory();
    RecoveryDamage damage;
    // Protected bytes past the end of a cut file count as zeros. They are read at offsets: the
    // mapping's pages would all stay with the process. The record is read through it.
    RecordFile source{archive, layout.protected_size, false};
    const RecoveryImage image = record_image_of(source, file_size, layout);
    recovery_find_damage(image, map.data(), file_size, layout, table, damage);
    const bool cut = layout.protected_size + layout.record_size > file_size;
    const bool longer = layout.protected_size + layout.record_size < file_size;
    const RecoveryCount count = recovery_count(map.data(), file_size, layout, table, damage);
    const uint64_t blocks = count.blocks;
    const uint64_t damaged = count.damaged;
    uint64_t beyond = recovery_unrepairable_stripes(layout, damage);
    if (beyond > 0) {
        // -r corrects blocks off by a bit or two where the parity falls short.
        RecoveryBitFixer fixer;
        if (recovery_bit_fixer_init(fixer, layout.block_size) != 0) fail_out_of_memory();
        const int64_t after = recovery_unrepairable_after_fixes(image, map.data(), file_size,
                                                                layout, table, fixer, damage);
        if (after < 0) fail_out_of_memory();
        beyond = static_cast<uint64_t>(after);
    }
    const bool whole = damaged == 0 && !cut && !longer;
    const char* verdict = whole         ? "nothing to repair"
                          : beyond == 0 ? "all repairable with -r"
                                        : "more than it can repair";
    const char* note = cut      ? " (the file is cut short)"
                       : longer ? " (bytes follow the record)"
                                : "";
    std::printf("  recovery record: %llu of %llu blocks damaged%s, %s\n",
                static_cast<unsigned long long>(damaged), static_cast<unsigned long long>(blocks),
                note, verdict);
    return whole ? EXIT_OK : EXIT_CORRUPT;
}

int heal_for_reading(File& archive, uint64_t& size, HealedArchive& healed,
                     const char* archive_path) {
    FileMapping map;
    RecoveryLayout layout;
    // Where the record cannot be read, the test of the record says so. It is looked for in the
    // file itself, so that an archive without one is never mapped (the search would bring every
    // page of it into memory).
    if (recovery_locate_in_file(archive.get(), size, 0, true, layout) != 0 ||
        file_map(archive.get(), size, map) != 0)
        return EXIT_OK;
    const uint64_t D = layout.protected_size;
    healed_archive_over(healed, archive, size, layout);
    HealReport report;
    if (heal_with_record(map.data(), size, layout, healed.image, report) != 0) fail_out_of_memory();
    const bool cut = D + layout.record_size > size;
    if (report.found.damaged == 0 && !cut) {
        archive = std::move(healed.source);
        return EXIT_OK;
    }
    std::printf("%s", heal_report_message(report, cut).c_str());
    // Only the record took damage: the archive is read as it is.
    if (report.damaged == 0 && !cut) {
        archive = std::move(healed.source);
        return EXIT_CORRUPT;
    }
    archive = healed_archive_stream(healed);
    if (!archive) {
        print_error("%s: cannot read %s: %s\n", program_name(), archive_path, error_text(errno));
        archive = std::move(healed.source);
        return EXIT_IO;
    }
    size = D;
    return EXIT_CORRUPT;
}

void inspect_recovery_record(std::FILE* archive, uint64_t protected_size, uint64_t file_size) {
    RecoveryLayout layout;
    if (file_size <= protected_size ||
        !recovery_trailer_in_file(archive, protected_size, file_size, &layout))
        return;
    char size_text[32];
    // The percentage is the record's real share, while --recovery shows the request: 50000 record
    // bytes for 1000000 protected ones print 5.00%, and 250 hundredths print 2.5.
    std::printf("recovery record: %s, %.2f%% of the archive (--recovery %g), block size %u\n",
                format_size(layout.record_size, size_text, sizeof size_text),
                100.0 * static_cast<double>(layout.record_size) /
                    static_cast<double>(protected_size),
                layout.hundredths / 100.0, layout.block_size);
}

} // namespace varnu
