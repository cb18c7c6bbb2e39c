// What the reading modes (-t, -d, -r) share about one entry read from an archive: the decoder's
// input taken from its header, and the bits and time its output gets, by one rule.
// Results: these are pure conversions and cannot fail.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/archive_format.h"
#include "payload/entry.h"
#include "platform/output_tree.h"

namespace varnu {

// The decoder's input for entry: its stored bytes (null for a stream), the fields of its header,
// content_limit as the most content it may decode to, and progress to count the stored bytes.
EntryDecodeInput entry_decode_input(const EntryInfo& entry, const uint8_t* stored,
                                    uint64_t content_limit,
                                    std::atomic<uint64_t>* progress = nullptr);

// What a file entry's output gets: its stored bits (DEFAULT_FILE_MODE when it stores none) and
// its mtime.
OutputAttributes entry_file_attributes(const EntryInfo& entry);

// The stored bits a directory entry's directory gets (DEFAULT_DIR_MODE when it stores none).
uint32_t entry_directory_bits(const EntryInfo& entry);

} // namespace varnu
