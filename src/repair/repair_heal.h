// For -r: healing an archive with its recovery record before the walk (archive_heal heals),
// with one line on what was healed, and --rebuild's healed archive.
// Results: repair_with_record, which prints, returns the exit status it adds (0..3).
#pragma once

#include <cstdint>

#include "archive/archive_heal.h"
#include "platform/fs.h"

namespace varnu {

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

// Reads n bytes from offset of the archive as the walk reads it: healed's bytes where
// repair_with_record left a stream of them, else the file open as archive. True when all n
// were read. Safe from any thread while both stay open.
bool healed_archive_read(const HealedArchive& healed, std::FILE* archive, uint64_t offset,
                         uint8_t* out, uint64_t n);

} // namespace varnu
