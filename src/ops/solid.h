// Solid groups in the writing modes: which inputs -c and -a pack together, and how one group is
// read and encoded into its index entry and its data entry. Files smaller than the group size
// are packed in list order, each group holding as many as fit its size; larger files,
// directories and links stay entries of their own.
// Results: solid_encode_group returns 0 or -1; nothing prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/archive_group.h"
#include "ops/inputs.h"
#include "payload/compress.h"
#include "payload/entry.h"
#include "runtime/runtime.h"

namespace varnu {

// A group is closed once its index content would pass this many bytes (many tiny files).
constexpr uint64_t SOLID_MAX_INDEX_BYTES = uint64_t{16} << 20;
// The largest group size --solid=SIZE takes (a group's data is decoded whole by the readers).
constexpr uint64_t SOLID_MAX_GROUP_BYTES = uint64_t{64} << 20;

// How -c and -a pack small files: group_bytes 0 writes every input as an entry of its own.
struct SolidSettings {
    uint64_t group_bytes = 0;
    uint32_t first_group = 1; // the number of the first group written
};

// The group size --solid gives at level (0..9): half the level's dictionary, so that a group's
// whole content lies within the compressor's window and a tree makes groups enough to keep
// every worker busy.
uint64_t solid_default_group_bytes(int level);

// One thing write_entries writes: the input item alone (members empty), or a group of the
// items members (in list order; item is the first of them) numbered group.
struct SolidUnit {
    size_t item = 0;
    std::vector<size_t> members;
    uint32_t group = 0;
};

// The units of list in list order. A file (not a directory, not a link, not in the group
// directory) smaller than group_bytes by its collected size joins the open group while the
// group's content stays within group_bytes, else starts the next group.
std::vector<SolidUnit> solid_plan(const InputList& list, const SolidSettings& settings);
// The archive entries units make: one per item alone, two per group.
uint64_t solid_entry_count(const std::vector<SolidUnit>& units);

// A group read and encoded: its index (the members as read), the two entries' headers and
// stored bytes. changed[k] tells that member k changed while it was read (stored as read);
// unreadable is the member (an item index) that could not be read, if any.
struct EncodedGroup {
    GroupIndex index;
    std::vector<char> changed;
    size_t unreadable = SIZE_MAX;
    EntryInfo index_entry, data_entry;
    ByteBuffer index_stored, data_stored;
};

// Reads the unit's members whole and encodes the group at level with ecc: 0, or -1 (a member
// unreadable: unreadable set; or the encoding failed). progress, when given, counts the
// content bytes as they are compressed.
[[nodiscard]] int solid_encode_group(const std::vector<InputItem>& items, const SolidUnit& unit,
                                     int level, const EccChoice& ecc, Compressor& compressor,
                                     std::atomic<uint64_t>* progress, EncodedGroup& out);

// Encodes anew the group old whose content is data, with only the members keep marks (in their
// order, under the same number) at level with ecc: 0, 1 when no member is kept (out empty), or
// -1 when the encoding failed.
[[nodiscard]] int solid_regroup(const GroupIndex& old, const uint8_t* data,
                                const std::vector<char>& keep, int level, const EccChoice& ecc,
                                Compressor& compressor, EncodedGroup& out);
// Writes the group's index entry and data entry (headers, paths, stored bytes) at file's
// position: 0, or -1 on a short write.
[[nodiscard]] int solid_write_group(std::FILE* file, const EncodedGroup& group);

// Decodes an index entry's stored bytes (entry.stored_size of them) into index: 0, or -1 (they
// do not decode to the entry's content, or the content is no index by group_index_decode).
// decoded, when given, keeps what decoding said (the CRC16 the caller may owe the user).
[[nodiscard]] int solid_read_index(const EntryInfo& entry, const uint8_t* stored, GroupIndex& index,
                                   DecodedEntry* decoded = nullptr);

} // namespace varnu
