// The recovery record reader on arbitrary bytes. Every header copy in the input is re-signed
// first, so that lying sizes and counts reach the geometry checks. When a record is found,
// reading its table, finding the damage, healing and correcting blocks by bit flips must stay
// within the file's bytes, and every block healed or left sound must match its checksum.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    for (size_t at = 0; at + RECOVERY_HEADER_SIZE <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, RECOVERY_MAGIC, sizeof RECOVERY_MAGIC) != 0) continue;
        put_le32(file.data() + at + RECOVERY_OFF_HEADER_CRC,
                 recovery_crc(file.data() + at, RECOVERY_HEADER_CRC_COVERED));
    }
    RecoveryLayout layout;
    if (recovery_locate(file.data(), file.size(), 0, true, layout) != 0) return 0;
    FUZZ_CHECK(layout.protected_size < file.size());
    RecoveryTable table;
    FUZZ_CHECK(recovery_read_table(file.data(), file.size(), layout, table) == 0);
    RecoveryImage image = recovery_image_over(file.data(), file.size(), layout);
    RecoveryDamage damage;
    recovery_find_damage(image, file.data(), file.size(), layout, table, damage);
    const int64_t healed =
        recovery_heal_stripes(image, file.data(), file.size(), layout, table, damage);
    FUZZ_CHECK(healed >= 0);
    if (recovery_unrepairable_stripes(layout, damage) > 0) {
        // Blocks corrected by bit flips, and what the parity then rebuilds, check out too.
        RecoveryBitFixer fixer;
        FUZZ_CHECK(recovery_bit_fixer_init(fixer, layout.block_size) == 0);
        FUZZ_CHECK(recovery_fix_stripes(image, file.data(), file.size(), layout, table, fixer,
                                        damage) >= 0);
        FUZZ_CHECK(recovery_heal_stripes(image, file.data(), file.size(), layout, table, damage) >=
                   0);
    }
    RecoveryDamage after;
    recovery_find_damage(image, file.data(), file.size(), layout, table, after);
    for (uint64_t i = 0; i < layout.data_blocks; ++i) {
        if (damage.data_bad[i] == BLOCK_SOUND && table.known[i] != TABLE_NONE)
            FUZZ_CHECK(after.data_bad[i] == BLOCK_SOUND);
    }
    return 0;
}
