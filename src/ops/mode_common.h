// What the writing and reading modes share: the overwrite policy and its question, the archive
// lock, the names of an archive's temporary files, and the CRC16 message a failed decode asks
// its mode to print.
// Results: the lock returns 0 or -1 (with errno); questions return bool; the rest print or name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"

namespace varnu {

enum OverwritePolicy { OVERWRITE_ASK = 0, OVERWRITE_FORCE = 1, OVERWRITE_NEVER = 2 };

// True when the file at path may be (over)written: it does not exist, policy is force, or
// policy is ask and the answer read from standard input begins with 'y' or 'Y'. Policy never
// prints the --no-clobber message; ask prints the prompt on the error stream.
bool confirm_overwrite(const char* path, OverwritePolicy policy);

// confirm_overwrite for a name whose existence the caller has established (a link counts).
bool confirm_replace(const char* path, bool exists, OverwritePolicy policy);

// True when path is an existing regular file whose name does not end in ".varnu" and which
// does not begin with the archive magic (or cannot be read to tell): -c never replaces it, nor
// does -r --rebuild.
bool is_foreign_file(const std::string& path);
// True when both names reach the same existing file.
bool same_file(const char* a, const char* b);
// Asked before -r begins, whether its healed archive may be written to path (archive_path
// names the archive it heals): EXIT_OK with write set when it may, or clear when it is left
// unwritten (-n or the question refused; the line of -n is printed); EXIT_USAGE when path is the
// archive itself or an existing file that is no archive (the message printed).
int confirm_rebuild_output(const char* archive_path, const char* path, OverwritePolicy policy,
                           bool& write);

// Every temporary file of -c and -a has six characters after the prefix.
constexpr size_t TEMP_SUFFIX_LENGTH = 6;
// The start of the names of an archive's temporary files: "<dir>/.varnu-tmp-<name>-" (a long
// name is replaced by "~" and its CRC-32 in hex).
std::string temp_prefix_for(const char* archive_path);
// Removes the temporary files an interrupted run left for this archive (the prefix followed by
// TEMP_SUFFIX_LENGTH characters). Call only while holding the archive's lock.
void remove_stale_temps(const char* archive_path);

// Takes the one-writer lock on the archive open as stream (path names it in messages), or with
// exclusive false the lock readers share: when a holder of a lock that conflicts has it, prints
// that it waits and waits. 0 (also where the file system has no locks), or -1 with errno.
[[nodiscard]] int lock_archive(std::FILE* stream, const char* path, bool exclusive = true);

// Opens the archive at path and takes the readers' lock on it, so that no writer changes it
// while held is open (a writer waits for it, and it waits for a writer). held stays empty where
// there is nothing to lock: path is "-" or names no regular file, or cannot be opened (the
// reading mode then says why). 0, or -1 with errno when the lock cannot be taken.
[[nodiscard]] int hold_archive_for_reading(const char* path, File& held);

// Prints the CRC16 mismatch message to stream: the plain one, or, for a stored 0000, the one
// about archives that predate the CRC16.
void report_crc16_mismatch(uint16_t stored_crc16, uint16_t computed_crc16,
                           std::FILE* stream = stderr);

} // namespace varnu
