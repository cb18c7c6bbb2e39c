// The recovery record as the modes meet it: -c and -a write one after the end marker, -t
// checks it and prints one line, -t and -d read the archive as it heals, -i describes it, -a
// learns the size of the one it replaces.
// Results: write_recovery_record returns 0, -1 (errno) or -2 (memory), write_recovery_record_here
// 0 or -1 (errno); test_recovery_record the exit status it adds (0, 2 or 3) after printing its
// line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive_heal.h"
#include "platform/fs.h"

namespace varnu {

class Progress;

// Builds the record for the first protected_size bytes of out (opened for reading and
// writing, positioned at protected_size) and writes it there; record_size gets its size.
// 0, -1 with errno when out cannot be read back or the write fails, -2 when memory runs out.
[[nodiscard]] int write_recovery_record(std::FILE* out, uint64_t protected_size,
                                        uint32_t hundredths, uint64_t& record_size);

// write_recovery_record for the archive out holds up to its position: 0, or -1 with errno.
// When memory runs out, the progress line (when given) is erased and the process ends through
// fail_out_of_memory.
[[nodiscard]] int write_recovery_record_here(std::FILE* out, uint32_t hundredths,
                                             uint64_t& record_size, Progress* progress);

// The requested size (hundredths of a percent) of the record that follows the end marker
// at protected_size in the archive at path, or 0 when there is none.
uint32_t existing_recovery_hundredths(const char* path, uint64_t protected_size);

// For -a: the data blocks of the archive at path that the recovery record following its end
// marker (at protected_size) shows damaged; 0 when there is no record or nothing is damaged,
// -1 with errno when the archive cannot be read. Damage to the record alone is not counted:
// -a writes a new record anyway. Nor is a block the archive's own checks vouch for (its table
// value lost or damaged, but the entries it holds as written: see archive_vouches_for_damage); may
// throw std::bad_alloc.
[[nodiscard]] int64_t recovery_damaged_archive_blocks(const char* path, uint64_t protected_size);

// For -t: when a record follows the end marker (protected_size; 0 when the walk did not reach
// it, and the record is searched for) of archive, checks every block and prints "  recovery record:
// N of M blocks damaged, ..." to standard output. Returns 0 (no record, or nothing damaged), 3
// (damage found) or 2 (cannot be read).
int test_recovery_record(std::FILE* archive, uint64_t protected_size, uint64_t file_size);

// For -t and -d, before the walk: when the archive (size bytes, opened as archive) has a
// recovery record that shows damage, heals it into healed, prints the line of
// heal_report_message and makes archive a stream of the healed bytes (size their count; healed
// keeps the archive itself and must outlive the stream). Returns the status it adds: 0 (no
// record, or nothing damaged), 3 (damage found), 2 (the healed bytes cannot be read).
int heal_for_reading(File& archive, uint64_t& size, HealedArchive& healed,
                     const char* archive_path);

// For -i: prints "recovery record: ..." (size, share, request, block size) when a record
// follows the end marker at protected_size; nothing otherwise.
void inspect_recovery_record(std::FILE* archive, uint64_t protected_size, uint64_t file_size);

} // namespace varnu
