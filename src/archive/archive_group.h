// Solid groups: small files compressed together. A group is an index entry (flag 0x40) directly
// followed by a data entry (flag 0x80). The index entry's content is the fixed little-endian
// layout below, with its own magic and version so that damage is told from another layout; the
// data entry's content is the members' contents back to back, in the index's order.
// Results: group_index_decode returns 0 or -1; checks return bool; nothing prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"

namespace varnu {

// The index content. Header, by offset:
constexpr uint64_t GROUP_OFF_MAGIC = 0;         // 8 bytes "VARNGIDX"
constexpr uint64_t GROUP_OFF_VERSION = 8;       // 1 byte, 1
constexpr uint64_t GROUP_OFF_RESERVED = 9;      // 3 bytes, 0
constexpr uint64_t GROUP_OFF_NUMBER = 12;       // 4 bytes, the group's number (1, 2, ...)
constexpr uint64_t GROUP_OFF_MEMBER_COUNT = 16; // 4 bytes, at least 1
constexpr uint64_t GROUP_OFF_DATA_SIZE = 20;    // 8 bytes, the data entry's original size
constexpr uint64_t GROUP_OFF_DATA_SHA256 = 28;  // 32 bytes, the data entry's content SHA-256
constexpr uint64_t GROUP_HEADER_SIZE = 60;
// Then one record per member, in the order of their content in the data entry:
constexpr uint64_t MEMBER_OFF_PATH_LENGTH = 0; // 2 bytes, 1..65535
constexpr uint64_t MEMBER_OFF_MODE = 2;        // 4 bytes, as an entry's mode with the path check
constexpr uint64_t MEMBER_OFF_MTIME = 6;       // 8 bytes, signed seconds since 1970 UTC
constexpr uint64_t MEMBER_OFF_SIZE = 14;       // 8 bytes, the member's content size
constexpr uint64_t MEMBER_OFF_SHA256 = 22;     // 32 bytes, the member's content SHA-256
constexpr uint64_t MEMBER_RECORD_SIZE = 54;    // followed by the stored path
inline constexpr char GROUP_MAGIC[8] = {'V', 'A', 'R', 'N', 'G', 'I', 'D', 'X'};
constexpr uint8_t GROUP_VERSION = 1;

// The directory the two entries of a group are stored under ("varnu-groups/000001.index" and
// "varnu-groups/000001.data"); no member's stored path may lie below it.
constexpr const char* GROUP_DIRECTORY = "varnu-groups";

// One member file of a group, as an entry record: path, mode (with the path check), mtime,
// original size and SHA-256 set, flags ENTRY_FLAG_PATH_CHECK; offset is where its content
// starts in the data entry's content.
struct GroupMember {
    EntryInfo entry;
    uint64_t offset = 0;
};

struct GroupIndex {
    uint32_t number = 0;
    uint64_t data_size = 0;
    uint8_t data_sha256[32] = {};
    std::vector<GroupMember> members;
};

// The kind of group entry entry is: ENTRY_FLAG_GROUP_INDEX, ENTRY_FLAG_GROUP_DATA or 0 (a legacy
// entry, a directory or a link is never one).
uint8_t entry_group_kind(const EntryInfo& entry);
// The stored path of group number's index entry (data = false) or data entry (data = true).
std::string group_entry_path(uint32_t number, bool data);
// Whether a stored path lies in the group directory (no member may have such a path).
bool group_path_reserved(const std::string& path);
// The index content of index: the members' paths, modes (the path check put in bits 16..31),
// mtimes, sizes and SHA-256s (their offsets are not stored).
std::vector<uint8_t> group_index_encode(const GroupIndex& index);
// The one check of an index content: magic, version, reserved bytes, a member count of at least
// 1, every record whole with a path entry_path_valid accepts (its check included) outside the
// group directory, sizes adding up to data_size, no byte left over. 0 with index filled (offsets
// set), or -1 (index emptied).
[[nodiscard]] int group_index_decode(const uint8_t* bytes, uint64_t n, GroupIndex& index);
// Whether the data entry's header fits the index: its original size and content SHA-256 are the
// ones the index names, and its path is the group's data path (or fails its path check: a
// damaged path, read under another name).
bool group_data_matches(const GroupIndex& index, const EntryInfo& data);

// Which members the data content's first n bytes (all of it, or what decoded of a damaged one)
// hold intact: intact[k] is 1 when member k's bytes lie within the n and their SHA-256 is the
// one the index names.
std::vector<char> group_members_intact(const GroupIndex& index, const uint8_t* data, uint64_t n);

} // namespace varnu
