// Healing an archive with its recovery record: the damaged blocks are found by their checksums,
// the BCH codes first correct what they can inside the entries (so that scattered bit errors do
// not use up parity), then the stripes still damaged are rebuilt from the parity, and both repeat
// while that makes progress; where a stripe's parity falls short, blocks off by a bit or two are
// corrected against their checksums. Healing keeps only what it changes, laid over the archive;
// the archive itself is never written. Results: heal_with_record returns 0 or -1 (memory); the
// stream of healed bytes is a File (empty when it cannot be opened). Nothing prints.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "recovery/recovery_record.h"

namespace varnu {

// What one healing did: the blocks of archive and record found damaged, counted as -t counts
// them, then what became of the archive's own (data) blocks.
struct HealReport {
    RecoveryCount found;    // all blocks, and how many were damaged when found
    uint64_t blocks = 0;    // data blocks protected
    uint64_t damaged = 0;   // data blocks damaged when found
    uint64_t by_bch = 0;    // sound again after the BCH codes corrected their codewords
    uint64_t by_bits = 0;   // corrected by flipping one or two bits against their checksums
    uint64_t by_parity = 0; // rebuilt from the parity
    uint64_t left = 0;      // still damaged
    uint64_t unknown = 0;   // of unknown state (both copies of their checksums lost)
    int rounds = 0;
    // What is left damaged or unknown is vouched for by the archive's own checks (see
    // archive_vouches_for_damage): the bytes are as written, only the record was damaged.
    bool vouched = false;
};

// Heals the protected bytes of the file (size bytes, at file) that has the recovery record of
// layout: image (its layout's protected bytes over the file's own) is healed as far as it
// goes, what changed laid over the file; report says what was done. 0, or -1 when memory runs
// out.
[[nodiscard]] int heal_with_record(const uint8_t* file, uint64_t size, const RecoveryLayout& layout,
                                   RecoveryImage& image, HealReport& report);

// An archive healed for the walk: the archive itself (read at an offset) and what healing
// changed of it. Must outlive the stream healed_archive_stream hands out over it.
struct HealedArchive {
    File source;
    RecoveryImage image;
};

// Makes healed read the archive (size bytes, taken over from archive, which is left empty) as
// the protected bytes of layout, with nothing healed yet laid over them.
void healed_archive_over(HealedArchive& healed, File& archive, uint64_t size,
                         const RecoveryLayout& layout);

// A stream of the healed bytes of healed (its image's size of them; healed must outlive it).
File healed_archive_stream(HealedArchive& healed);

// The line (ending in a newline) that says what healing found and did: the blocks damaged of
// all (and whether the record is cut short), then what became of the archive's own.
std::string heal_report_message(const HealReport& report, bool cut);

} // namespace varnu
