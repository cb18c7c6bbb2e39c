// Solid groups' index layout, written and read field by field (little-endian, never cast), and
// the one check of its fields that every reader calls.
#include "archive/archive_group.h"

#include <cstdio>
#include <cstring>

#include "payload/checksum.h"
#include "runtime/runtime.h"

namespace varnu {

// Recognises and names the two entries of a solid group, converts the index content to and from
// bytes, and checks contents against it. Offsets are not stored: group_index_decode rebuilds them
// as a running sum of member sizes, so record order is what ties a member to its bytes. A reader
// decodes the index first, matches the data entry's header with group_data_matches, and can then
// have group_members_intact hash each member's slice at those offsets.
uint8_t entry_group_kind(const EntryInfo& entry) {
    if (entry.legacy || (entry.flags & ENTRY_FLAG_DIRECTORY) || entry_link_kind(entry) != 0)
        return 0;
    if (entry.flags & ENTRY_FLAG_GROUP_INDEX) return ENTRY_FLAG_GROUP_INDEX;
    return entry.flags & ENTRY_FLAG_GROUP_DATA;
}

std::string group_entry_path(uint32_t number, bool data) {
    char name[48];
    // Six digits are a minimum, so number 1000000 takes seven. The longest name, with a ten-digit
    // number and ".index", needs 30 bytes with its NUL.
    std::snprintf(name, sizeof name, "%s/%06u.%s", GROUP_DIRECTORY, static_cast<unsigned>(number),
                  data ? "data" : "index");
    return name;
}

bool group_path_reserved(const std::string& path) {
    const size_t n = std::strlen(GROUP_DIRECTORY);
    // The character after the prefix decides: "varnu-groups/x" is reserved, "varnu-groups2/x" is
    // not. The size test comes first, for the path that is exactly the directory's name.
    return path.compare(0, n, GROUP_DIRECTORY) == 0 && (path.size() == n || path[n] == '/');
}

std::vector<uint8_t> group_index_encode(const GroupIndex& index) {
    // The whole size is summed up front, so the buffer never grows and p stays valid. Paths of 3
    // and 5 bytes give 60 + 57 + 59 = 176. The zero fill also supplies the reserved bytes, which
    // the decoder requires to be 0.
    uint64_t size = GROUP_HEADER_SIZE;
    for (const GroupMember& m : index.members) size += MEMBER_RECORD_SIZE + m.entry.path.size();
    std::vector<uint8_t> out(size, 0);
    uint8_t* p = out.data();
    std::memcpy(p + GROUP_OFF_MAGIC, GROUP_MAGIC, sizeof GROUP_MAGIC);
    p[GROUP_OFF_VERSION] = GROUP_VERSION;
    put_le32(p + GROUP_OFF_NUMBER, index.number);
    put_le32(p + GROUP_OFF_MEMBER_COUNT, static_cast<uint32_t>(index.members.size()));
    put_le64(p + GROUP_OFF_DATA_SIZE, index.data_size);
    std::memcpy(p + GROUP_OFF_DATA_SHA256, index.data_sha256, 32);
    uint64_t at = GROUP_HEADER_SIZE;
    for (const GroupMember& m : index.members) {
        const EntryInfo& e = m.entry;
        uint8_t* r = p + at;
        put_le16(r + MEMBER_OFF_PATH_LENGTH, static_cast<uint16_t>(e.path.size()));
        const uint32_t check = crc16(e.path.data(), e.path.size());
        // Packed as in an entry header, so that the decoder can hand the record to
        // entry_path_valid unchanged.
        put_le32(r + MEMBER_OFF_MODE, (e.mode & 0xFFFF) | (check << ENTRY_MODE_PATH_CHECK_SHIFT));
        put_le64(r + MEMBER_OFF_MTIME, static_cast<uint64_t>(e.mtime));
        put_le64(r + MEMBER_OFF_SIZE, e.original_size);
        std::memcpy(r + MEMBER_OFF_SHA256, e.content_sha256, 32);
        std::memcpy(r + MEMBER_RECORD_SIZE, e.path.data(), e.path.size());
        at += MEMBER_RECORD_SIZE + e.path.size();
    }
    return out;
}

int group_index_decode(const uint8_t* bytes, uint64_t n, GroupIndex& index) {
    index = GroupIndex{};
    // Empties the index again, so that members taken before the failure do not reach the caller.
    auto refuse = [&index] {
        index = GroupIndex{};
        return -1;
    };
    if (n < GROUP_HEADER_SIZE || std::memcmp(bytes, GROUP_MAGIC, sizeof GROUP_MAGIC) != 0 ||
        bytes[GROUP_OFF_VERSION] != GROUP_VERSION || bytes[GROUP_OFF_RESERVED] != 0 ||
        bytes[GROUP_OFF_RESERVED + 1] != 0 || bytes[GROUP_OFF_RESERVED + 2] != 0)
        return refuse();
    index.number = get_le32(bytes + GROUP_OFF_NUMBER);
    const uint32_t count = get_le32(bytes + GROUP_OFF_MEMBER_COUNT);
    index.data_size = get_le64(bytes + GROUP_OFF_DATA_SIZE);
    std::memcpy(index.data_sha256, bytes + GROUP_OFF_DATA_SHA256, 32);
    // Every record takes at least its fixed part and one path byte.
    if (count == 0 || count > (n - GROUP_HEADER_SIZE) / (MEMBER_RECORD_SIZE + 1)) return refuse();
    // The count was bounded by the bytes present, so a damaged one cannot ask for a huge
    // reservation: n = 170 leaves room for at most (170 - 60) / 55 = 2 members.
    index.members.reserve(count);
    // The loop keeps at <= n and offset <= data_size, which is why the subtractions in its tests
    // cannot wrap.
    uint64_t at = GROUP_HEADER_SIZE, offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - at < MEMBER_RECORD_SIZE) return refuse();
        const uint8_t* r = bytes + at;
        const uint64_t length = get_le16(r + MEMBER_OFF_PATH_LENGTH);
        if (length == 0 || n - at - MEMBER_RECORD_SIZE < length) return refuse();
        GroupMember m;
        EntryInfo& e = m.entry;
        // Must be set before entry_path_valid, which compares the CRC16 in the mode only with this
        // flag. Having no directory flag, a member with a path like "a/" is refused.
        e.flags = ENTRY_FLAG_PATH_CHECK;
        e.mode = get_le32(r + MEMBER_OFF_MODE);
        e.mtime = static_cast<int64_t>(get_le64(r + MEMBER_OFF_MTIME));
        e.original_size = get_le64(r + MEMBER_OFF_SIZE);
        std::memcpy(e.content_sha256, r + MEMBER_OFF_SHA256, 32);
        e.path.assign(reinterpret_cast<const char*>(r + MEMBER_RECORD_SIZE), length);
        if (!entry_path_valid(e) || group_path_reserved(e.path)) return refuse();
        // Compared with what is left rather than by adding, which could overflow: with data_size
        // 100 and offset 70, a member of 40 bytes exceeds the remaining 30.
        if (e.original_size > index.data_size - offset) return refuse();
        m.offset = offset;
        offset += e.original_size;
        index.members.push_back(std::move(m));
        at += MEMBER_RECORD_SIZE + length;
    }
    // Both totals must come out exactly: bytes after the last record, or data that belongs to no
    // member, refuse the whole index.
    if (at != n || offset != index.data_size) return refuse();
    return 0;
}

bool group_data_matches(const GroupIndex& index, const EntryInfo& data) {
    // A path that fails its own check was damaged: the size and SHA-256 the index names tell
    // the data entry all the same.
    return entry_group_kind(data) == ENTRY_FLAG_GROUP_DATA &&
           data.original_size == index.data_size &&
           std::memcmp(data.content_sha256, index.data_sha256, 32) == 0 &&
           (data.path == group_entry_path(index.number, true) || !entry_path_check_ok(data));
}

std::vector<char> group_members_intact(const GroupIndex& index, const uint8_t* data, uint64_t n) {
    std::vector<char> intact(index.members.size(), 0);
    for (size_t k = 0; k < index.members.size(); ++k) {
        const GroupMember& m = index.members[k];
        // Written without m.offset + size, which could overflow. With n = 100, a member of 30
        // bytes at offset 80 exceeds the 20 left and keeps its 0, while later members are still
        // tried.
        if (m.offset > n || m.entry.original_size > n - m.offset) continue;
        uint8_t digest[SHA256_DIGEST_SIZE];
        // No offset is added to a null pointer. With null data and n = 0, only empty members at
        // offset 0 get this far, and their digest is that of no bytes.
        sha256(data != nullptr ? data + m.offset : nullptr, m.entry.original_size, digest);
        intact[k] = std::memcmp(digest, m.entry.content_sha256, SHA256_DIGEST_SIZE) == 0 ? 1 : 0;
    }
    return intact;
}

} // namespace varnu
