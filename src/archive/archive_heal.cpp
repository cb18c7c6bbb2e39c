// Healing with the recovery record. The BCH pass walks the entry headers of the copy (stepping
// over a damaged header to the next one whose CRC-32 holds), decodes only the codewords that
// touch a damaged block and writes each corrected codeword back, re-encoded, so that a block
// whose only damage was bit errors inside codewords checks out again; a block that does not is
// left as received. The parity pass then
// rebuilds what the stripes allow; a rebuilt header lets the next BCH pass reach its entry.
#include "archive/archive_heal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_context.h"
#include "bch/bch_decode.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "platform/fs.h"
#include "platform/mapping.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

constexpr int MAX_ROUNDS = 32;

// A stretch of the image read ahead, so that looking for a header at every offset of a
// damaged stretch reads each byte once.
struct ImageWindow {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
};

constexpr uint64_t WINDOW_BYTES = uint64_t{1} << 20;

// The image, the record and what is known of its blocks, for one healing.
struct Healing {
    RecoveryImage& image; // the protected bytes, layout.protected_size of them
    const RecoveryLayout& layout;
    const RecoveryTable& table;
    RecoveryDamage& damage;
    // Damaged blocks an entry's stored bytes touched when its codewords were last decoded.
    std::unordered_map<uint64_t, uint64_t> tried;
    ImageWindow window;
};

uint64_t image_size(const Healing& h) {
    return h.layout.protected_size;
}

// The bytes of the image from pos on, at least need of them where the image has that many:
// their count in n.
const uint8_t* window_at(Healing& h, uint64_t pos, uint64_t need, uint64_t& n) {
    ImageWindow& w = h.window;
    const uint64_t size = image_size(h);
    const uint64_t want = std::min(need, size - pos);
    if (pos < w.start || pos - w.start + want > w.bytes.size()) {
        w.start = pos;
        w.bytes.resize(std::min(size - pos, std::max(need, WINDOW_BYTES)));
        (void)recovery_image_read(h.image, pos, w.bytes.data(), w.bytes.size());
    }
    n = w.bytes.size() - (pos - w.start);
    return w.bytes.data() + (pos - w.start);
}

// The sound entry header at pos of the image, or false.
bool header_at(Healing& h, uint64_t pos, EntryInfo& entry) {
    const uint64_t size = image_size(h);
    if (pos > size || size - pos < ENTRY_HEADER_SIZE) return false;
    uint64_t n = 0;
    const uint8_t* p = window_at(h, pos, ENTRY_HEADER_SIZE, n);
    const uint64_t length = ENTRY_HEADER_SIZE + get_le16(p + ENTRY_OFF_PATH_LENGTH);
    if (n < length && n < size - pos) p = window_at(h, pos, length, n);
    return entry_header_at(p, n, size, entry);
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
// ones back (may throw std::bad_alloc); a damaged block that still does not check out keeps its
// received bytes. Returns the damaged blocks that check out afterwards.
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
    // (A block that was not changed before goes back to being read from the archive.)
    struct Before {
        uint64_t block;
        bool changed;
        std::vector<uint8_t> bytes;
    };
    std::vector<Before> before;
    std::vector<uint8_t> pad(B);
    for (uint64_t i = first; i <= last; ++i) {
        if (h.damage.data_bad[i] != BLOCK_BAD) continue;
        const bool changed = h.image.changed.count(i) != 0;
        const uint8_t* bytes = recovery_image_block(h.image, i, pad.data());
        before.push_back({i, changed, std::vector<uint8_t>(bytes, bytes + B)});
    }
    std::vector<uint8_t> data(k), word(k + np), received(k + np);
    for (uint64_t done = 0, at = begin; done < entry.blob_size; done += k, at += k + np) {
        const uint64_t d = std::min(k, entry.blob_size - done);
        if (bad_blocks_in(h, at, at + d + np) == 0) continue;
        int corrected = 0;
        (void)recovery_image_read(h.image, at, received.data(), d + np);
        if (bch_decode_codeword_with(received.data(), d + np, d, *ctx, data.data(), &corrected) !=
                0 ||
            corrected == 0)
            continue;
        bch_encode_codeword_with(data.data(), d, *ctx->codec, word.data());
        recovery_image_write(h.image, at, word.data(), d + np);
    }
    h.window.bytes.clear(); // the image changed under it
    uint64_t sound = 0;
    for (const Before& b : before) {
        if (recovery_recheck_block(h.image, h.layout, h.table, h.damage, b.block)) {
            ++sound;
        } else if (!b.changed) {
            h.image.changed.erase(b.block);
        } else {
            h.image.changed[b.block] = b.bytes;
        }
    }
    return sound;
}

// One walk over the entries. Returns the damaged blocks that check out afterwards.
uint64_t bch_pass(Healing& h) {
    h.window.bytes.clear(); // the parity may have changed the image since the last pass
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
                     RecoveryImage& image, HealReport& report) {
    report = HealReport{};
    RecoveryTable table;
    RecoveryDamage damage;
    if (recovery_read_table(file, size, layout, table) != 0) return -1;
    recovery_find_damage(image, file, size, layout, table, damage);
    report.found = recovery_count(file, size, layout, table, damage);
    report.blocks = layout.data_blocks;
    report.damaged = damage.bad_data;
    Healing h{image, layout, table, damage, {}, {}};
    RecoveryBitFixer fixer;
    bool have_fixer = false;
    while (damage.bad_data > 0 && report.rounds < MAX_ROUNDS) {
        ++report.rounds;
        uint64_t by_bch = 0;
        try {
            by_bch = bch_pass(h);
        } catch (const std::bad_alloc&) {
            return -1;
        }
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

void healed_archive_over(HealedArchive& healed, File& archive, uint64_t size,
                         const RecoveryLayout& layout) {
    const uint64_t D = layout.protected_size;
    healed.image = RecoveryImage{};
    healed.image.read = [&healed](uint64_t offset, uint8_t* out, uint64_t n) {
        return file_read_at(healed.source.get(), offset, out, n) == n;
    };
    healed.image.available = std::min(size, D);
    healed.image.size = D;
    healed.image.block_size = layout.block_size;
    healed.source = std::move(archive);
}

File healed_archive_stream(HealedArchive& healed) {
    return file_open_reader(
        [&healed](uint64_t offset, uint8_t* out, uint64_t n) {
            return recovery_image_read(healed.image, offset, out, n);
        },
        healed.image.size);
}

std::string heal_report_message(const HealReport& report, bool cut) {
    if (report.found.damaged == 0 && !cut) {
        return format_message("recovery record: %llu blocks, none damaged\n",
                              static_cast<unsigned long long>(report.found.blocks));
    }
    return format_message("recovery record: %llu of %llu blocks damaged%s, %llu of %llu in the "
                          "archive: %llu corrected by BCH, %llu by bit flips, %llu rebuilt from "
                          "parity, %llu left\n",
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

} // namespace varnu
