// Healing with the recovery record. The BCH pass walks the entry headers of the copy (stepping
// over a damaged header to the next one whose CRC-32 holds), decodes only the codewords that
// touch a damaged block and writes each corrected codeword back, re-encoded, so that a block
// whose only damage was bit errors inside codewords checks out again; a block that does not is
// left as received. The parity pass then
// rebuilds what the stripes allow; a rebuilt header lets the next BCH pass reach its entry.
#include "repair/repair_heal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <utility>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "platform/mapping.h"
#include "platform/signals.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr int MAX_ROUNDS = 32;

// The image, the record and what is known of its blocks, for one healing.
struct Healing {
    uint8_t* image; // the protected bytes, layout.protected_size of them
    const RecoveryLayout& layout;
    const RecoveryTable& table;
    RecoveryDamage& damage;
    // Damaged blocks an entry's stored bytes touched when its codewords were last decoded.
    std::unordered_map<uint64_t, uint64_t> tried;
};

uint64_t image_size(const Healing& h) {
    return h.layout.protected_size;
}

// The sound entry header at pos of the image, or false.
bool header_at(const Healing& h, uint64_t pos, EntryInfo& entry) {
    return entry_header_at(h.image, image_size(h), pos, entry);
}

// Damaged (BLOCK_BAD) data blocks among those holding bytes [begin, end) of the image.
uint64_t bad_blocks_in(const Healing& h, uint64_t begin, uint64_t end) {
    if (begin >= end) return 0;
    uint64_t count = 0;
    const uint64_t B = h.layout.block_size;
    for (uint64_t i = begin / B; i <= (end - 1) / B; ++i)
        count += h.damage.data_bad[i] == BLOCK_BAD;
    return count;
}

// Decodes the codewords of one entry that touch a damaged block and writes the corrected
// ones back; a damaged block that still does not check out keeps its received bytes. Returns
// the damaged blocks that check out afterwards.
uint64_t heal_entry(Healing& h, uint64_t header_offset, const EntryInfo& entry) {
    if (!(entry.flags & ENTRY_FLAG_BCH) || (entry.flags & ENTRY_FLAG_DIRECTORY)) return 0;
    const BchPoly* code = bch_find_by_id(entry_bch_id(entry));
    if (code == nullptr || entry.blob_size == 0) return 0;
    uint64_t stored = 0;
    if (bch_encoded_size_checked(entry.blob_size, *code, stored) != 0 ||
        stored != entry.stored_size)
        return 0;
    const uint64_t begin = header_offset + ENTRY_HEADER_SIZE + entry.path.size();
    if (begin > image_size(h) || image_size(h) - begin < stored) return 0;
    const uint64_t bad = bad_blocks_in(h, begin, begin + stored);
    if (bad == 0) return 0;
    auto seen = h.tried.find(header_offset);
    if (seen != h.tried.end() && seen->second == bad) return 0; // nothing new since last time
    h.tried[header_offset] = bad;
    const BchContext* ctx = bch_context_get(*code);
    if (ctx == nullptr) return 0;
    const uint64_t k = bch_data_bytes(*code);
    const uint64_t np = bch_parity_bytes(*code);
    const uint64_t B = h.layout.block_size;
    const uint64_t first = begin / B;
    const uint64_t last = (begin + stored - 1) / B;
    // The damaged blocks as they were: one that does not check out afterwards goes back to
    // its received bytes, so that a miscorrection beyond t never costs the later search.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> before;
    for (uint64_t i = first; i <= last; ++i) {
        if (h.damage.data_bad[i] != BLOCK_BAD) continue;
        const uint64_t at = i * B;
        const uint64_t n = std::min<uint64_t>(B, image_size(h) - at);
        before.emplace_back(i, std::vector<uint8_t>(h.image + at, h.image + at + n));
    }
    std::vector<uint8_t> data(k), word(k + np);
    for (uint64_t done = 0, at = begin; done < entry.blob_size; done += k, at += k + np) {
        const uint64_t d = std::min(k, entry.blob_size - done);
        if (bad_blocks_in(h, at, at + d + np) == 0) continue;
        int corrected = 0;
        if (bch_decode_codeword_with(h.image + at, d + np, d, *ctx, data.data(), &corrected) != 0 ||
            corrected == 0)
            continue;
        bch_encode_codeword_with(data.data(), d, *ctx->codec, word.data());
        std::memcpy(h.image + at, word.data(), d + np);
    }
    uint64_t sound = 0;
    for (const auto& [i, bytes] : before) {
        if (recovery_recheck_block(h.image, h.layout, h.table, h.damage, i)) {
            ++sound;
        } else {
            std::copy(bytes.begin(), bytes.end(), h.image + i * B);
        }
    }
    return sound;
}

// One walk over the entries. Returns the damaged blocks that check out afterwards.
uint64_t bch_pass(Healing& h) {
    const uint64_t size = image_size(h);
    uint64_t sound = 0;
    uint64_t pos = ARCHIVE_HEADER_SIZE;
    while (pos < size && size - pos > END_MARKER_SIZE) {
        EntryInfo entry;
        if (header_at(h, pos, entry)) {
            sound += heal_entry(h, pos, entry);
            pos += ENTRY_HEADER_SIZE + entry.path.size() + entry.stored_size;
            continue;
        }
        // A damaged header: on to the next offset where a sound one stands.
        uint64_t next = pos + 1;
        while (next < size && size - next > END_MARKER_SIZE && !header_at(h, next, entry)) ++next;
        pos = next;
    }
    return sound;
}

} // namespace

int heal_with_record(const uint8_t* file, uint64_t size, const RecoveryLayout& layout,
                     uint8_t* image, HealReport& report) {
    report = HealReport{};
    RecoveryTable table;
    RecoveryDamage damage;
    if (recovery_read_table(file, size, layout, table) != 0) return -1;
    recovery_find_damage(image, file, size, layout, table, damage);
    report.found = recovery_count(file, size, layout, table, damage);
    report.blocks = layout.data_blocks;
    report.damaged = damage.bad_data;
    Healing h{image, layout, table, damage, {}};
    RecoveryBitFixer fixer;
    bool have_fixer = false;
    while (damage.bad_data > 0 && report.rounds < MAX_ROUNDS) {
        ++report.rounds;
        const uint64_t by_bch = bch_pass(h);
        int64_t by_parity = recovery_heal_stripes(image, file, size, layout, table, damage);
        if (by_parity < 0) return -1;
        report.by_bch += by_bch;
        report.by_parity += static_cast<uint64_t>(by_parity);
        if (by_bch != 0 || by_parity != 0) continue;
        // Stuck: where a stripe's parity falls short, blocks off by a bit or two are corrected
        // by their checksums, and the parity tried again.
        if (!have_fixer) {
            if (recovery_bit_fixer_init(fixer, layout.block_size) != 0) return -1;
            have_fixer = true;
        }
        const uint64_t parity_before = damage.bad_parity;
        const uint64_t unknown_before = damage.unknown_data;
        const int64_t by_bits =
            recovery_fix_stripes(image, file, size, layout, table, fixer, damage);
        if (by_bits < 0) return -1;
        by_parity = recovery_heal_stripes(image, file, size, layout, table, damage);
        if (by_parity < 0) return -1;
        report.by_bits += static_cast<uint64_t>(by_bits);
        report.by_parity += static_cast<uint64_t>(by_parity);
        if (by_bits == 0 && by_parity == 0 && damage.bad_parity == parity_before &&
            damage.unknown_data == unknown_before)
            break;
    }
    report.left = damage.bad_data;
    report.unknown = damage.unknown_data;
    try {
        report.vouched = archive_vouches_for_damage(image, layout, table, damage);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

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

// Writes the two spans to stream and forces them to disk: 0, or -1 with errno.
int write_spans(std::FILE* stream, const uint8_t* image, uint64_t image_size,
                const std::vector<uint8_t>& record) {
    if (file_write(stream, image, image_size) != image_size ||
        file_write(stream, record.data(), record.size()) != record.size() || file_sync(stream) != 0)
        return -1;
    return 0;
}

// Writes the healed archive and its record to path: into a temporary file beside it, forced
// to disk and renamed over path, so that path holds either what it held or the whole healed
// archive, and a failed write leaves nothing behind (a fatal signal too). Through a link the
// name at the end of its chain is written (created where the link dangles) and the link stays;
// an existing object that is not a regular file (a device, a pipe)
// is written directly. 0, or -1 with errno.
int write_rebuilt(const char* path, const uint8_t* image, const uint8_t* file, uint64_t size,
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
        if (!out || write_spans(out.get(), image, layout.protected_size, record) != 0) return -1;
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
    if (write_spans(out.get(), image, layout.protected_size, record) != 0 || out.close() != 0 ||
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

int repair_with_record(File& archive, uint64_t& size, std::string& read_path,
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
    // The protected bytes are healed where the walk will read them: in a nameless file, mapped.
    File copy;
    std::string copy_path;
    WritableMapping image;
    const uint64_t D = layout.protected_size;
    if (anonymous_file(copy, copy_path) != 0 || file_map_writable(copy.get(), D, image) != 0) {
        print_error("%s: cannot keep the healed copy of %s: %s\n", program_name(), archive_path,
                    error_text(errno));
        return EXIT_IO;
    }
    std::memcpy(image.data(), map.data(), std::min(size, D));
    HealReport report;
    if (heal_with_record(map.data(), size, layout, image.data(), report) != 0) fail_out_of_memory();
    const bool cut = layout.protected_size + layout.record_size > size;
    if (report.found.damaged == 0 && !cut) {
        std::printf("recovery record: %llu blocks, none damaged\n",
                    static_cast<unsigned long long>(report.found.blocks));
    } else {
        std::printf("recovery record: %llu of %llu blocks damaged%s, %llu of %llu in the archive: "
                    "%llu corrected by BCH, %llu by bit flips, %llu rebuilt from parity, %llu "
                    "left\n",
                    static_cast<unsigned long long>(report.found.damaged),
                    static_cast<unsigned long long>(report.found.blocks),
                    cut ? " (the record is cut short)" : "",
                    static_cast<unsigned long long>(report.damaged),
                    static_cast<unsigned long long>(report.blocks),
                    static_cast<unsigned long long>(report.by_bch),
                    static_cast<unsigned long long>(report.by_bits),
                    static_cast<unsigned long long>(report.by_parity),
                    static_cast<unsigned long long>(report.left));
    }
    int status = report.left > 0 ? EXIT_CORRUPT : EXIT_OK;
    if (rebuild != nullptr) {
        if (write_rebuilt(rebuild, image.data(), map.data(), size, layout, report.vouched) != 0) {
            print_error("%s: cannot write %s: %s\n", program_name(), rebuild, error_text(errno));
            status = std::max(status, static_cast<int>(EXIT_IO));
        } else {
            std::printf("recovery record: wrote the healed archive to %s\n", rebuild);
        }
    }
    // A whole archive followed by a record its scanner takes is walked as it is.
    if (report.damaged == 0 && size > D && size - D >= RECOVERY_HEADER_SIZE &&
        recovery_trailer_valid(map.data() + D, map.data() + size - RECOVERY_HEADER_SIZE, size - D,
                               D))
        return status;
    // The walk goes on over the healed bytes (the record left behind).
    image = WritableMapping();
    if (file_seek(copy.get(), 0, SEEK_SET) != 0) {
        print_error("%s: cannot keep the healed copy of %s: %s\n", program_name(), archive_path,
                    error_text(errno));
        return std::max(status, static_cast<int>(EXIT_IO));
    }
    archive = std::move(copy);
    size = D;
    read_path = copy_path;
    return status;
}

} // namespace varnu
