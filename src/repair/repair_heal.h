// Healing an archive with its recovery record before repair walks it: the damaged blocks are
// found by their checksums, the BCH codes first correct what they can inside the entries (so
// that scattered bit errors do not use up parity), then the stripes still damaged are rebuilt
// from the parity, and both repeat while that makes progress; where a stripe's parity falls
// short, blocks off by a bit or two are corrected against their checksums. Healing keeps only
// what it changes, laid over the archive; the archive itself is never written.
// Results: heal_with_record returns 0 or -1 (memory);
// repair_with_record, which prints, the exit status it adds (0..3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// changed of it. Must outlive the stream repair_with_record hands out over it.
struct HealedArchive {
    File source;
    RecoveryImage image;
};

// For -r, before the walk: when the archive (size bytes, opened as archive) has a recovery
// record, prints one "recovery record: ..." line and heals it into healed, which holds only
// the blocks that healing changed (see RecoveryImage). When blocks were damaged, archive
// becomes a stream of the healed bytes (the record left out; reading it reads the image,
// archive and changes, which healed keeps) and size their count. rebuild (null for none)
// receives the healed archive with its record (a fresh record when nothing is left damaged
// or what is left is vouched for, see HealReport::vouched; else the record as it was found),
// written in pieces through a temporary file renamed over it once whole: never the archive
// itself, also not through another name of it. Returns the status it adds: 0; 1 when rebuild
// is the archive itself (before anything is done); 2 when a rebuild cannot be written or the
// healed bytes cannot be read; 3 when damage is left.
int repair_with_record(File& archive, uint64_t& size, HealedArchive& healed,
                       const char* archive_path, const char* rebuild);

} // namespace varnu
