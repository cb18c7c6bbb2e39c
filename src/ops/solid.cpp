// Solid groups in -c and -a: the plan of which inputs share a group (by the sizes seen when the
// inputs were collected, so that it is the same for any thread count), and the encoding of one
// group on a worker: its members read whole and laid back to back, hashed one by one, the index
// written from what was read, and both contents encoded as any entry's.
#include "ops/solid.h"

#include <cassert>
#include <cstring>

#include "archive/archive_read.h"
#include "ops/create.h"
#include "payload/checksum.h"
#include "platform/fs.h"

namespace varnu {

uint64_t solid_default_group_bytes(int level) {
    return static_cast<uint64_t>(LEVEL_DICTIONARY_SIZE[level]) / 2;
}

std::vector<SolidUnit> solid_plan(const InputList& list, const SolidSettings& settings) {
    std::vector<SolidUnit> units;
    const std::vector<InputItem>& items = list.items;
    units.reserve(items.size());
    size_t open = SIZE_MAX; // the unit of the group still taking members
    uint64_t filled = 0, listed = 0;
    uint32_t next_group = settings.first_group;
    for (size_t i = 0; i < items.size(); ++i) {
        const InputItem& item = items[i];
        const bool small = settings.group_bytes > 0 && !item.is_dir && item.link == 0 &&
                           item.size < settings.group_bytes &&
                           !group_path_reserved(item.stored_path);
        if (!small) {
            units.push_back(SolidUnit{i, {}, 0});
            continue;
        }
        const uint64_t record = MEMBER_RECORD_SIZE + item.stored_path.size();
        if (open == SIZE_MAX || item.size > settings.group_bytes - filled ||
            record > SOLID_MAX_INDEX_BYTES - listed) {
            open = units.size();
            filled = 0;
            listed = GROUP_HEADER_SIZE;
            units.push_back(SolidUnit{i, {}, next_group++});
        }
        units[open].members.push_back(i);
        filled += item.size;
        listed += record;
    }
    return units;
}

uint64_t solid_entry_count(const std::vector<SolidUnit>& units) {
    uint64_t count = 0;
    for (const SolidUnit& unit : units) count += unit.members.empty() ? 1 : 2;
    return count;
}

namespace {

// Encodes content as a group entry of kind flag named path: 0, or -1.
int encode_group_entry(const ByteBuffer& content, const std::string& path, uint8_t flag, int level,
                       const EccChoice& ecc, Compressor& compressor,
                       std::atomic<uint64_t>* progress, EntryInfo& entry, ByteBuffer& stored) {
    EncodedEntry encoded;
    EntryEncodeInput input{content.data, content.length, level, ecc, &compressor};
    input.progress = progress;
    if (encode_entry(input, encoded) != 0) return -1;
    entry.path = path;
    entry.mode = 0644;
    entry.original_size = content.length;
    entry_take_encoded(encoded, flag, entry, stored);
    return 0;
}

// Encodes the group whose members (their fields set, in content order) index holds and whose
// content is data: the index's sizes and digest, then both entries. 0, or -1.
int encode_group(GroupIndex& index, const ByteBuffer& data, int level, const EccChoice& ecc,
                 Compressor& compressor, std::atomic<uint64_t>* progress, EncodedGroup& out) {
    index.data_size = data.length;
    sha256(data.data, data.length, index.data_sha256);
    int64_t newest = 0;
    for (size_t k = 0; k < index.members.size(); ++k)
        if (k == 0 || index.members[k].entry.mtime > newest) newest = index.members[k].entry.mtime;
    const std::vector<uint8_t> listed = group_index_encode(index);
    ByteBuffer listing;
    byte_buffer_append(listing, listed.data(), listed.size());
    if (encode_group_entry(listing, group_entry_path(index.number, false), ENTRY_FLAG_GROUP_INDEX,
                           level, ecc, compressor, nullptr, out.index_entry,
                           out.index_stored) != 0 ||
        encode_group_entry(data, group_entry_path(index.number, true), ENTRY_FLAG_GROUP_DATA, level,
                           ecc, compressor, progress, out.data_entry, out.data_stored) != 0)
        return -1;
    // A plain reader writes the two files with the time of the newest member.
    out.index_entry.mtime = newest;
    out.data_entry.mtime = newest;
    return 0;
}

} // namespace

int solid_encode_group(const std::vector<InputItem>& items, const SolidUnit& unit, int level,
                       const EccChoice& ecc, Compressor& compressor,
                       std::atomic<uint64_t>* progress, EncodedGroup& out) {
    assert(!unit.members.empty());
    out = EncodedGroup{};
    GroupIndex& index = out.index;
    index.number = unit.group;
    out.changed.assign(unit.members.size(), 0);
    ByteBuffer data;
    for (size_t k = 0; k < unit.members.size(); ++k) {
        const InputItem& item = items[unit.members[k]];
        ByteBuffer content;
        bool changed = false;
        if (read_whole_file(item.source_path.c_str(), content, &item, &changed) != 0) {
            out.unreadable = unit.members[k];
            return -1;
        }
        out.changed[k] = changed ? 1 : 0;
        GroupMember member;
        member.entry.path = item.stored_path;
        member.entry.flags = ENTRY_FLAG_PATH_CHECK;
        member.entry.mode = item.mode;
        member.entry.mtime = item.mtime;
        member.entry.original_size = content.length;
        sha256(content.data, content.length, member.entry.content_sha256);
        member.offset = data.length;
        if (content.length > 0) byte_buffer_append(data, content.data, content.length);
        index.members.push_back(std::move(member));
    }
    return encode_group(index, data, level, ecc, compressor, progress, out);
}

int solid_regroup(const GroupIndex& old, const uint8_t* data, const std::vector<char>& keep,
                  int level, const EccChoice& ecc, Compressor& compressor, EncodedGroup& out) {
    out = EncodedGroup{};
    out.index.number = old.number;
    ByteBuffer kept;
    for (size_t k = 0; k < old.members.size(); ++k) {
        if (!keep[k]) continue;
        GroupMember member = old.members[k];
        const uint64_t size = member.entry.original_size;
        member.offset = kept.length;
        if (size > 0) byte_buffer_append(kept, data + old.members[k].offset, size);
        out.index.members.push_back(std::move(member));
    }
    if (out.index.members.empty()) return 1;
    out.changed.assign(out.index.members.size(), 0);
    return encode_group(out.index, kept, level, ecc, compressor, nullptr, out);
}

int solid_write_group(std::FILE* file, const EncodedGroup& group) {
    if (write_entry_header(file, group.index_entry) != 0 ||
        file_write(file, group.index_stored.data, group.index_entry.stored_size) !=
            group.index_entry.stored_size ||
        write_entry_header(file, group.data_entry) != 0)
        return -1;
    const uint64_t n = group.data_entry.stored_size;
    return n == 0 || file_write(file, group.data_stored.data, n) == n ? 0 : -1;
}

int solid_read_index(const EntryInfo& entry, const uint8_t* stored, GroupIndex& index,
                     DecodedEntry* decoded) {
    const EntryDecodeInput in =
        entry_decode_input(entry, stored, entry_content_limit(entry.original_size), nullptr);
    DecodedEntry own;
    DecodedEntry& result = decoded ? *decoded : own;
    if (decode_entry(in, result) != 0 || result.content.length != entry.original_size) {
        index = GroupIndex{};
        return -1;
    }
    return group_index_decode(result.content.data, result.content.length, index);
}

} // namespace varnu
