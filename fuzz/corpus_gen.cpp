// Writes the seed corpus of every fuzz target from archives made here by the real encoder:
// fuzz_corpus_gen DIR fills DIR/<target>/ (DIR is normally fuzz/corpus). Seeds are small and
// deterministic (fixed seeds), one property each, named after what they hold.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "../tests/legacy/legacy_fixture.h"
#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "fuzz_support.h"
#include "ops/solid.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "recovery/recovery_record.h"

using namespace varnu;

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before the first seed is written, because put builds each path from it.
std::string g_root;

// Writes one seed as root/target/name and replaces an older file of that name. On failure it ends
// the program, so an incomplete corpus cannot end in exit status 0.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::string dir = g_root + "/" + target;
    // The results of mkdir are not tested because the directories usually exist already; if one
    // could not be made, fopen below fails. Only one level is created per call, so the parent of
    // the root must exist.
    mkdir(g_root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An empty seed skips fwrite and leaves an empty file. The result of fclose counts as well,
    // since buffered data may reach the disk only then.
    if (f == nullptr ||
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "fuzz_corpus_gen: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Copies by the string's length, not up to a terminator, so the NUL bytes that argv_seed puts
// between arguments survive.
void put_text(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}

// One splitmix64 step per byte, of which the low byte is kept. The seed is a copy, so equal
// arguments give equal bytes on each run.
Bytes random_bytes(size_t n, uint64_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        seed += 0x9E3779B97F4A7C15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return out;
}

Bytes text_bytes(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog; pack my box. ";
    Bytes out(n);
    // The size of words includes the terminating NUL, hence the - 1, which keeps a zero byte out
    // of the repeated phrase.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i % (sizeof words - 1)]);
    return out;
}

// One entry to put into an archive.
struct Item {
    std::string path;
    Bytes content;
    // When set, make_archive writes only a header for the item and ignores content, level and ecc.
    bool directory = false;
    int level = 6;
    EccChoice ecc;
    // Set: info and stored already hold the encoded entry (a solid group's), written as they are.
    bool ready = false;
    // Filled by make_archive (unless ready).
    EntryInfo info;
    // The encoded bytes exactly as they stand in the archive. The seed functions copy them and
    // damage the copies.
    Bytes stored;
    // Where the stored bytes begin in the finished archive, in bytes. It is valid only after
    // make_archive and refers to the archive built last from this item.
    size_t stored_offset = 0;
};

// Appends the low bytes of value, least significant first: 300 in two bytes becomes 0x2C, 0x01.
// Higher bytes are dropped silently, so the caller has to choose a sufficient width.
void le(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes the archive to a temporary file, since the format functions take a FILE, and reads it
// back as bytes. It also fills info, stored and stored_offset of the items, which callers use to
// aim their damage, so it has to run before they look at those fields.
Bytes make_archive(std::vector<Item>& items) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr || write_archive_header(f, static_cast<uint32_t>(items.size()), 5) != 0)
        std::exit(1);
    for (Item& item : items) {
        EntryInfo& info = item.info;
        // Nothing is encoded or reset for a ready item; only its offset is new.
        if (item.ready) {
            if (write_entry_header(f, info) != 0) std::exit(1);
            // The header has just been written, so the file position is the start of the stored
            // bytes.
            item.stored_offset = static_cast<size_t>(std::ftell(f));
            if (!item.stored.empty() &&
                std::fwrite(item.stored.data(), 1, item.stored.size(), f) != item.stored.size())
                std::exit(1);
            continue;
        }
        // Clears what an earlier call may have left, so that an item can be archived again.
        info = EntryInfo{};
        info.path = item.path;
        info.mode = item.directory ? 0755 : 0644;
        info.mtime = 1700000000;
        info.level = static_cast<uint8_t>(item.level);
        item.stored.clear();
        if (item.directory) {
            info.flags = ENTRY_FLAG_DIRECTORY;
            // A directory has no content, but its header still carries the digest and the CRC of
            // empty input.
            sha256(nullptr, 0, info.content_sha256);
            info.blob_crc16 = crc16(nullptr, 0);
        } else {
            ByteBuffer stored;
            uint64_t blob_len = 0;
            uint16_t id = 0;
            int used = 0, level = 0;
            // The encoder reports the level and code it really used, which can differ from those
            // asked for, so the header below is filled from its outputs.
            if (encode_entry(item.content.data(), item.content.size(), item.level, item.ecc, stored,
                             blob_len, id, used, level, info.content_sha256, &info.blob_crc16) != 0)
                std::exit(1);
            item.stored.assign(stored.data, stored.data + stored.length);
            info.level = static_cast<uint8_t>(level);
            info.flags = used ? ENTRY_FLAG_BCH : 0;
            // The id is split over two header bytes: 11 gives low 11 and high 0, 300 would give
            // low 44 and high 1.
            info.bch_id_low = static_cast<uint8_t>(id & 0xFF);
            info.bch_id_high = static_cast<uint8_t>(id >> 8);
            info.original_size = item.content.size();
            info.stored_size = item.stored.size();
            info.blob_size = blob_len;
        }
        if (write_entry_header(f, info) != 0) std::exit(1);
        item.stored_offset = static_cast<size_t>(std::ftell(f));
        if (!item.stored.empty() &&
            std::fwrite(item.stored.data(), 1, item.stored.size(), f) != item.stored.size())
            std::exit(1);
    }
    if (std::fwrite(END_MARKER, 1, 2, f) != 2 || std::fflush(f) != 0) std::exit(1);
    // The position after the end marker is the archive's length.
    Bytes bytes(static_cast<size_t>(std::ftell(f)));
    // A stream opened for update needs a repositioning between writing and reading, and the read
    // must begin at the first byte.
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
    std::fclose(f);
    return bytes;
}

// The field prefix of fuzz_decode_entry followed by the stored bytes.
Bytes decode_seed(const Item& item, const Bytes& stored) {
    // The prefix takes 54 bytes: 1 + 1 + 2 + 8 + 2 + 32 + 8. The stored bytes are a separate
    // argument so that a damaged copy can go with the item's true header fields. A change of order
    // or width here has to be matched in the target.
    Bytes out;
    le(out, item.info.level, 1);
    le(out, (item.info.flags & ENTRY_FLAG_BCH) ? 1 : 0, 1);
    le(out, entry_bch_id(item.info), 2);
    le(out, item.info.blob_size, 8);
    le(out, item.info.blob_crc16, 2);
    out.insert(out.end(), item.info.content_sha256, item.info.content_sha256 + 32);
    le(out, item.info.original_size, 8);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

// The field prefix of fuzz_recover_entry followed by the stored bytes.
Bytes recover_seed(uint8_t level, int has_bch, uint32_t id, int rs_level, uint64_t blob_size,
                   uint16_t crc, const uint8_t* sha, uint64_t original, const Bytes& stored) {
    // Here the prefix is 56 bytes, two more than in decode_seed: one for rs_level and one constant
    // byte after it. The fields come one by one because legacy entries, which are not Items, use
    // this function too.
    Bytes out;
    le(out, level, 1);
    le(out, has_bch, 1);
    le(out, id, 2);
    le(out, static_cast<uint64_t>(rs_level), 1);
    le(out, 3, 1);
    le(out, blob_size, 8);
    le(out, crc, 2);
    out.insert(out.end(), sha, sha + 32);
    le(out, original, 8);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

// Bit 0 is the top bit of the first byte. Bit 77 falls in byte 9 with mask 0x04, as 77 = 9 * 8 +
// 5. The index must be below eight times the size, and a second flip of the same bit undoes the
// first.
void flip(Bytes& bytes, size_t bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
}

EccChoice ecc_t(int t) {
    EccChoice e;
    e.t = t;
    return e;
}

void archive_seeds() {
    // No items at all: this archive is just a header and the end marker.
    std::vector<Item> empty;
    std::vector<Item> one(1);
    one[0].path = "a.txt";
    one[0].content = text_bytes(300);

    // Mixes directories, an empty file, text that compresses, noise, and different choices of t in
    // one archive.
    std::vector<Item> tree(6);
    tree[0].path = "docs/";
    tree[0].directory = true;
    tree[1].path = "docs/a.txt";
    tree[1].content = text_bytes(500);
    tree[2].path = "docs/empty";
    tree[3].path = "docs/sub/";
    tree[3].directory = true;
    tree[4].path = "docs/sub/noise.bin";
    tree[4].content = random_bytes(200, 1);
    tree[4].ecc = ecc_t(32);
    tree[5].path = "docs/sub/t1.txt";
    tree[5].content = text_bytes(90);
    tree[5].ecc = ecc_t(1);

    std::vector<Item> raw(2);
    raw[0].path = "plain.txt";
    raw[0].content = text_bytes(120);
    raw[0].ecc = ecc_t(0);
    raw[1].path = "stored.bin";
    raw[1].content = random_bytes(64, 2);
    raw[1].level = 0;
    raw[1].ecc = ecc_t(0);

    std::vector<Item> pinned(1);
    pinned[0].path = "pinned.bin";
    pinned[0].content = random_bytes(300, 3);
    pinned[0].ecc.pinned = bch_find_by_id(11); // m = 10, t = 8: several codewords

    // These calls also fill in the items, so the flips and the per-entry seeds below depend on
    // them having run.
    const Bytes a_empty = make_archive(empty);
    const Bytes a_one = make_archive(one);
    const Bytes a_tree = make_archive(tree);
    const Bytes a_raw = make_archive(raw);
    const Bytes a_pinned = make_archive(pinned);

    Bytes one_bit = a_one;
    // One flipped bit in byte 9 of the stored data, where stored_offset turns the position into
    // one within the archive.
    flip(one_bit, 8 * one[0].stored_offset + 77);
    Bytes beyond_t = a_one;
    // Twelve different bits, from 13 to 332 in steps of 29, all within the first 42 stored bytes.
    for (int i = 0; i < 12; ++i) flip(beyond_t, 8 * one[0].stored_offset + 13 + 29 * i);
    Bytes bad_header = a_tree;
    // Skips the 16 bytes of the archive header and hits byte 30 of what follows, inside the first
    // entry's header.
    flip(bad_header, 8 * (16 + 30) + 3);
    Bytes truncated(a_tree.begin(), a_tree.begin() + static_cast<long>(a_tree.size() / 2));
    Bytes trailing = a_raw;
    // A single byte after the end marker, with everything before it intact.
    trailing.push_back(0x42);

    const std::pair<const char*, const Bytes*> archives[] = {
        {"empty.varnu", &a_empty},
        {"one_file.varnu", &a_one},
        {"tree.varnu", &a_tree},
        {"raw_no_ecc.varnu", &a_raw},
        {"pinned_small_code.varnu", &a_pinned},
        {"one_bit_in_data.varnu", &one_bit},
        {"beyond_t.varnu", &beyond_t},
        {"one_bit_in_header.varnu", &bad_header},
        {"truncated.varnu", &truncated},
        {"trailing_byte.varnu", &trailing},
    };
    for (const auto& [name, bytes] : archives) {
        put("fuzz_archive_scan", name, *bytes);
        put("fuzz_archive_modes", name, *bytes);
        put("fuzz_repair_modes", name, *bytes);
        // The entry header target gets the archive without its first 16 bytes, so that its input
        // begins at an entry header. The size test keeps the iterator range valid.
        if (bytes->size() > 16)
            put("fuzz_entry_header", name, Bytes(bytes->begin() + 16, bytes->end()));
    }
    // The opposite case: only the 16 bytes that the other seeds leave out.
    put("fuzz_entry_header", "archive_header_only", Bytes(a_one.begin(), a_one.begin() + 16));

    // These sets were completed by make_archive above; the empty one has no entries to offer.
    std::vector<Item>* sets[] = {&one, &tree, &raw, &pinned};
    int n = 0;
    for (std::vector<Item>* set : sets) {
        for (const Item& item : *set) {
            // Directories have no stored bytes and do not advance n, so the numbers count files
            // only: entry0 is a.txt, entry1 to entry4 come from the tree, entry7 is the pinned
            // one.
            if (item.directory) continue;
            std::string base = "entry" + std::to_string(n++);
            put("fuzz_decode_entry", base + "_clean", decode_seed(item, item.stored));
            put("fuzz_recover_entry", base + "_clean",
                recover_seed(item.info.level, (item.info.flags & ENTRY_FLAG_BCH) ? 1 : 0,
                             entry_bch_id(item.info), 0, item.info.blob_size, item.info.blob_crc16,
                             item.info.content_sha256, item.info.original_size, item.stored));
            // Very short entries get only clean seeds. This keeps the flip of bit 5 in range and
            // the modulus below above zero.
            if (item.stored.size() < 8) continue;
            Bytes damaged = item.stored;
            flip(damaged, 5);
            put("fuzz_decode_entry", base + "_one_bit", decode_seed(item, damaged));
            // Adds nine flips to the one already made, at bits 11, 48, 85 up to 307. The modulus
            // wraps them for entries shorter than 39 bytes.
            for (int i = 0; i < 9; ++i) flip(damaged, (37 * i + 11) % (8 * damaged.size()));
            put("fuzz_recover_entry", base + "_beyond_t",
                recover_seed(item.info.level, (item.info.flags & ENTRY_FLAG_BCH) ? 1 : 0,
                             entry_bch_id(item.info), 0, item.info.blob_size, item.info.blob_crc16,
                             item.info.content_sha256, item.info.original_size, damaged));
        }
    }
}

// A solid group's two entries (index, data) as ready items, packed by the real group encoder
// from members (path, content) at level 6 with the default code.
void group_items(uint32_t number, const std::vector<std::pair<std::string, Bytes>>& members,
                 std::vector<Item>& out) {
    // The group index is put together by hand, with the members' contents joined in data;
    // solid_regroup then turns both into the two stored entries.
    GroupIndex group;
    group.number = number;
    Bytes data;
    for (const auto& [path, content] : members) {
        GroupMember m;
        m.entry.path = path;
        m.entry.flags = ENTRY_FLAG_PATH_CHECK;
        m.entry.mode = 0644;
        m.entry.mtime = 1700000000;
        m.entry.original_size = content.size();
        sha256(content.data(), content.size(), m.entry.content_sha256);
        // Taken before the content is appended, so members lie back to back in list order. In
        // group 1 below, a.txt starts at 0, the empty file at 200 and noise.bin at 200 too, since
        // an empty member takes no room.
        m.offset = data.size();
        data.insert(data.end(), content.begin(), content.end());
        group.members.push_back(std::move(m));
    }
    data.push_back(0); // never read: solid_regroup takes a pointer even to no content
    Compressor compressor;
    EncodedGroup encoded;
    if (solid_regroup(group, data.data(), std::vector<char>(members.size(), 1), 6, EccChoice{},
                      compressor, encoded) != 0)
        std::exit(1);
    Item index, body;
    // Both are encoded already, so make_archive must write them as they are.
    index.ready = body.ready = true;
    index.path = encoded.index_entry.path;
    index.info = encoded.index_entry;
    // The length is taken from the entry header, so the copied bytes agree with the size that the
    // header states.
    index.stored.assign(encoded.index_stored.data,
                        encoded.index_stored.data + encoded.index_entry.stored_size);
    body.path = encoded.data_entry.path;
    body.info = encoded.data_entry;
    body.stored.assign(encoded.data_stored.data,
                       encoded.data_stored.data + encoded.data_entry.stored_size);
    // The index goes in before the data, and solid_seeds relies on this order when it picks items
    // by position.
    out.push_back(std::move(index));
    out.push_back(std::move(body));
}

// Solid archives for the reading modes, and index contents for the index decoder.
void solid_seeds() {
    // The list ends up as the directory at 0, group 1 at 1 and 2, alone.txt at 3 and group 2 at 4
    // and 5.
    std::vector<Item> items(1);
    items[0].path = "s/";
    items[0].directory = true;
    group_items(
        1, {{"s/a.txt", text_bytes(200)}, {"s/empty", {}}, {"s/noise.bin", random_bytes(90, 5)}},
        items);
    items.emplace_back();
    items.back().path = "s/alone.txt";
    items.back().content = text_bytes(700);
    group_items(2, {{"s/z.txt", text_bytes(40)}}, items);
    const Bytes solid = make_archive(items);

    // items[1] is group 1's index entry, items[2] its data entry.
    Bytes index_hit = solid;
    // Twelve bits from 5 to 258, all in the first 33 stored bytes of the index entry. The data
    // entry stays whole, and the next seed does the reverse.
    for (int i = 0; i < 12; ++i) flip(index_hit, 8 * items[1].stored_offset + 5 + 23 * i);
    Bytes data_hit = solid;
    for (int i = 0; i < 12; ++i) flip(data_hit, 8 * items[2].stored_offset + 9 + 31 * i);
    // Copies are used, so the new archives do not disturb items. The group entries are written
    // again unchanged, while items[3] is not ready and is encoded afresh.
    std::vector<Item> lone_data = {items[2]};
    std::vector<Item> lone_index = {items[1], items[3]};
    const std::pair<const char*, Bytes> archives[] = {
        {"solid.varnu", solid},
        {"solid_index_beyond_t.varnu", index_hit},
        {"solid_data_beyond_t.varnu", data_hit},
        {"solid_data_alone.varnu", make_archive(lone_data)},
        {"solid_index_alone.varnu", make_archive(lone_index)},
    };
    for (const auto& [name, bytes] : archives) {
        put("fuzz_archive_scan", name, bytes);
        put("fuzz_archive_modes", name, bytes);
        put("fuzz_repair_modes", name, bytes);
    }

    // Index contents: one member, several (one of them empty), a long path.
    auto index_of = [](const std::vector<std::pair<std::string, uint64_t>>& members) {
        // Only the index is encoded, with no data behind it, so the member sizes are free claims.
        GroupIndex group;
        group.number = 7;
        for (const auto& [path, size] : members) {
            GroupMember m;
            m.entry.path = path;
            m.entry.mode = 0640;
            // A negative time, so that the decoder also meets a signed value.
            m.entry.mtime = -5;
            m.entry.original_size = size;
            // An empty member's digest is the true one, so that the intact test passes it.
            if (size == 0)
                sha256(nullptr, 0, m.entry.content_sha256);
            else
                m.entry.content_sha256[0] = static_cast<uint8_t>(size);
            group.members.push_back(std::move(m));
            // The group's data size is kept equal to the sum of its members' sizes.
            group.data_size += size;
        }
        return group_index_encode(group);
    };
    put("fuzz_group_index", "one_member", index_of({{"a.txt", 100}}));
    put("fuzz_group_index", "three_members",
        index_of({{"d/a", 10}, {"d/empty", 0}, {"d/sub/b.bin", 4000}}));
    put("fuzz_group_index", "long_path", index_of({{std::string(300, 'p'), 1}, {"q", 2}}));
}

// The salvage target's inputs: shape, claimed size, cut, then damage records (see
// fuzz_partial_members.cpp).
void partial_seeds() {
    auto seed = [](uint8_t shape, uint8_t claim, uint8_t cut,
                   const std::vector<std::tuple<double, uint8_t, uint8_t>>& damage) {
        // Three fixed bytes, then six for each damage record: four of position, one of kind, one
        // of value.
        Bytes out = {shape, claim, cut};
        for (const auto& [where, kind, value] : damage) {
            // The position is a fraction of 2^32, so 0.5 becomes 0x80000000. It must stay below 1,
            // because 1.0 would lose its only set bit in four bytes and turn into 0.
            le(out, static_cast<uint64_t>(where * 4294967296.0), 4);
            le(out, kind, 1);
            le(out, value, 1);
        }
        return out;
    };
    // shape: size index (bits 0..2), level index (3..4), code index (5..6).
    const uint8_t three_members = 6, two_members = 5, one_member_l6 = 2 | 3 << 3;
    put("fuzz_partial_members", "three_members_clean", seed(three_members, 0, 0, {}));
    put("fuzz_partial_members", "middle_member_zeroed", seed(three_members, 0, 0, {{0.5, 2, 255}}));
    put("fuzz_partial_members", "first_and_last_hit",
        seed(three_members, 0, 0, {{0.05, 1, 0x4C}, {0.97, 1, 0x00}, {0.971, 1, 0x00}}));
    put("fuzz_partial_members", "two_members_cut", seed(two_members, 0, 9, {}));
    put("fuzz_partial_members", "two_members_claim_more", seed(two_members, 6, 0, {{0.3, 2, 40}}));
    put("fuzz_partial_members", "one_member_prefix", seed(one_member_l6, 0, 0, {{0.6, 2, 8}}));
    // The shift binds tighter than the bitwise or: 2 | 3 << 3 is 26, and adding 3 << 5 gives 122,
    // which selects size 2, level 3 and code 3.
    put("fuzz_partial_members", "one_member_t1_lie",
        seed(one_member_l6 | 3 << 5, 4, 0, {{0.2, 0, 3}, {0.21, 0, 5}}));
    put("fuzz_partial_members", "small_code_many_hits",
        seed(three_members | 1 << 5, 0, 0,
             {{0.1, 0, 1}, {0.3, 2, 3}, {0.5, 1, 0xFF}, {0.7, 2, 90}, {0.9, 0, 7}}));
}

void legacy_seeds() {
    // The entries cover Reed-Solomon over BCH, Reed-Solomon alone, and neither. Entry 0 is a
    // directory.
    std::vector<test::LegacyFixtureEntry> entries(4);
    entries[0].path = "old/";
    entries[0].directory = true;
    entries[1].path = "old/rs_over_bch.txt";
    entries[1].content = text_bytes(400);
    entries[1].level = 6;
    entries[1].rs_level = 1;
    entries[1].bch_id = 11;
    entries[2].path = "old/rs_only.bin";
    entries[2].content = random_bytes(300, 4);
    entries[2].rs_level = 4;
    entries[3].path = "old/plain.txt";
    entries[3].content = text_bytes(50);
    entries[3].rs_level = 0;
    // The builder also fills in stored and info of each entry, which the loop at the end reads, so
    // it has to run first.
    const Bytes archive = test::legacy_fixture_build(entries);
    if (archive.empty()) std::exit(1);
    std::vector<test::LegacyFixtureEntry> none;
    Bytes damaged = archive;
    flip(damaged, 8 * (16 + 10) + 1);
    for (const char* target : {"fuzz_legacy_scan", "fuzz_archive_modes", "fuzz_repair_modes"}) {
        put(target, "legacy_tree.keld", archive);
        put(target, "legacy_empty.keld", test::legacy_fixture_build(none));
        put(target, "legacy_bad_header.keld", damaged);
    }

    // Starts at 1 to pass over the directory, so the names run from legacy1 to legacy3.
    for (size_t i = 1; i < entries.size(); ++i) {
        const test::LegacyFixtureEntry& e = entries[i];
        // A copy, because the clean seed is written from it first and the damage is then done in
        // place.
        Bytes stored = e.stored;
        std::string base = "legacy" + std::to_string(i);
        put("fuzz_recover_entry", base + "_clean",
            recover_seed(e.info.level, (e.info.flags & 0x04) ? 1 : 0, entry_bch_id(e.info),
                         e.rs_level, e.info.blob_size, e.info.blob_crc16, e.info.content_sha256,
                         e.info.original_size, stored));
        // Changes whole bytes, at 7, 60, 113 up to 272, wrapped to the stored length. Each hit
        // flips four bits, and two hits on the same byte would cancel out.
        for (int j = 0; j < 6; ++j) stored[(53 * j + 7) % stored.size()] ^= 0x5A;
        put("fuzz_recover_entry", base + "_damaged",
            recover_seed(e.info.level, (e.info.flags & 0x04) ? 1 : 0, entry_bch_id(e.info),
                         e.rs_level, e.info.blob_size, e.info.blob_crc16, e.info.content_sha256,
                         e.info.original_size, stored));
    }
}

// Writes three seeds per code: no errors, exactly t, which a BCH code still corrects, and t + 1,
// the first count beyond its guarantee.
void bch_seeds_for(const char* target, const uint16_t* codes, int ncodes) {
    for (int index = 0; index < ncodes; ++index) {
        const BchPoly* code = bch_find_by_id(codes[index]);
        const uint64_t k = bch_data_bytes(*code);
        const uint64_t cap = fuzz::fuzz_bch_max_data(code->m);
        // A shortened word with just over half of the allowed data: if the smaller of k and cap is
        // 100, d is 51.
        const uint64_t d = (k < cap ? k : cap) / 2 + 1;
        const Bytes data = random_bytes(d, 100 + code->id);
        Bytes word(d + bch_parity_bytes(*code));
        if (bch_encode_codeword(data.data(), d, *code, word.data()) != 0) std::exit(1);
        // Counts the parity in bits, not in whole bytes, so the flips below stay within the
        // codeword proper.
        const uint64_t T = 8 * d + code->parity_bits;
        const int error_counts[] = {0, code->t, code->t + 1};
        for (int errors : error_counts) {
            Bytes received = word;
            // Spreads the errors evenly and keeps them distinct. With T = 1000 and 8 errors the
            // step is 111, and the flips fall on bits 110, 221 and so on up to 887.
            for (int e = 0; e < errors; ++e) flip(received, (T / (errors + 1)) * (e + 1) - 1);
            Bytes seed;
            le(seed, static_cast<uint64_t>(index), 1);
            // The seed names its code by its place in the table, not by its id, so reordering the
            // table changes what existing seeds mean. The length d has only two bytes, so the cap
            // must hold it below 65536.
            le(seed, d, 2);
            le(seed, 0, 1);
            seed.insert(seed.end(), received.begin(), received.end());
            put(target, "id" + std::to_string(code->id) + "_errors" + std::to_string(errors), seed);
        }
    }
}

void bch_seeds() {
    // The division gives the number of entries and works only while the tables are true arrays of
    // uint16_t.
    bch_seeds_for("fuzz_bch_codeword", fuzz::FUZZ_BCH_SMALL_CODES,
                  sizeof fuzz::FUZZ_BCH_SMALL_CODES / sizeof(uint16_t));
    bch_seeds_for("fuzz_bch_codeword22", fuzz::FUZZ_BCH_WIDE_CODES,
                  sizeof fuzz::FUZZ_BCH_WIDE_CODES / sizeof(uint16_t));
}

void rs_seeds() {
    const int nsyms[] = {8, 16, 32};
    for (int nsym : nsyms) {
        const size_t d = 100;
        const Bytes data = random_bytes(d, 200 + nsym);
        const std::vector<uint8_t> block = test::rs_test_encode_block(data.data(), d, nsym);
        // With nsym parity symbols, Reed-Solomon corrects up to nsym / 2 byte errors at unknown
        // places, so the last count is one too many: 17 for nsym = 32.
        const int error_counts[] = {0, nsym / 2, nsym / 2 + 1};
        for (int errors : error_counts) {
            Bytes received(block.begin(), block.end());
            // The errors fall on bytes 3, 10, 17 and so on. Even 17 of them end at byte 115, so
            // none falls on an earlier one and cancels it.
            for (int e = 0; e < errors; ++e) received[(7 * e + 3) % received.size()] ^= 0xA5;
            Bytes seed;
            le(seed, static_cast<uint64_t>(nsym / 2), 1); // 2 * (byte % 17) = nsym
            le(seed, d, 1);
            le(seed, 0, 1);
            seed.insert(seed.end(), received.begin(), received.end());
            put("fuzz_rs_block", "nsym" + std::to_string(nsym) + "_errors" + std::to_string(errors),
                seed);
        }
    }
}

// Joins the arguments with NUL bytes, which cannot occur inside a real argument, and puts none
// after the last: "-c" and "docs/" give 8 bytes. The program's name is not part of the seed.
std::string argv_seed(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out.push_back('\0');
        out += args[i];
    }
    return out;
}

void option_seeds() {
    const std::vector<std::vector<std::string>> lines = {
        {"-c", "docs/"},
        {"-c", "-9", "-e", "6", "docs", "out.varnu"},
        {"-c", "poly=11", "a.txt"},
        {"-d", "a.varnu", "out", "docs/", "-y"},
        {"-t", "a.varnu", "-datestart", "2020-01-01", "-dateend", "2021-06-30T12:00:00"},
        {"-l", "a.varnu", "-year", "2023"},
        {"-a", "a.varnu", "new.txt", "more/"},
        {"-r", "a.varnu", "outdir", "--level", "2", "--time-budget", "0.5", "--entry", "x", "-v"},
        {"-i", "a.varnu", "-n"},
        {"-tr", "a.varnu", "--ask"},
        {"-h"},
        {"-x", "a"},
    };
    // The names follow the position in the list, so a line inserted in the middle renames those
    // after it; new ones are best added at the end.
    int n = 0;
    for (const auto& line : lines)
        put_text("fuzz_options", "line" + std::to_string(n++), argv_seed(line));
}

void date_seeds() {
    // The first four are real dates, among them a leap day and times set off by 'T' or by a space.
    // The others fail in different ways: 2023 has no 29 February, there is no month 13, and the
    // last has no dashes.
    const char* dates[] = {
        "2024-02-29", "1970-01-01", "9999-12-31T23:59:59", "2023-07-04 08:15:00", "2023-02-29",
        "2023-13-01", "20230101"};
    int n = 0;
    for (const char* d : dates) put_text("fuzz_parse_date", "date" + std::to_string(n++), d);
}

// Small archives-like images with their recovery records: whole, with a damaged first
// header copy, cut short, and with a lying stripe count (re-signed by the target).
void recovery_seeds() {
    Bytes data(3000);
    // As 131 is odd, each run of 256 bytes holds every value once.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    RecoveryLayout layout;
    Bytes record;
    // The layout must be planned before the record can be built from it, and both use the same
    // request of 500.
    if (recovery_plan(data.size(), 500, recovery_block_for(data.size(), 500), layout) != 0 ||
        recovery_build(recovery_image_over(data.data(), data.size(), layout), layout, record) !=
            0) {
        std::fprintf(stderr, "fuzz_corpus_gen: cannot build a recovery record\n");
        std::exit(1);
    }
    Bytes whole = data;
    whole.insert(whole.end(), record.begin(), record.end());
    // Changed only after the record was built, so the record still describes the old byte and its
    // block shows as bad. The seeds below start from this image and carry the same damage.
    whole[100] ^= 0x20;
    put("fuzz_recovery_record", "one_bad_block", whole);
    Bytes first = whole;
    // The record starts at data.size(), so this hits byte 20 of its first header. The next line
    // also changes image byte 10, which was 37 before.
    first[data.size() + 20] ^= 1;
    first[10] = 0;
    put("fuzz_recovery_record", "first_copy_damaged", first);
    // Takes away the end of the record, where another copy of the header lies.
    Bytes cut(whole.begin(), whole.end() - 700);
    put("fuzz_recovery_record", "cut_short", cut);
    Bytes lying = whole;
    // The stripe count is changed in the first header and the parity count in the one at the end
    // of the file, so the two copies also contradict each other.
    lying[data.size() + RECOVERY_OFF_STRIPES] = 200;
    lying[lying.size() - RECOVERY_HEADER_SIZE + RECOVERY_OFF_PARITY_PER] = 90;
    put("fuzz_recovery_record", "lying_counts", lying);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus_gen CORPUS_DIR\n");
        return 1;
    }
    // Has to come before the seed functions. Their own order is free, since each builds its own
    // data and they use different file names within a target.
    g_root = argv[1];
    archive_seeds();
    solid_seeds();
    partial_seeds();
    legacy_seeds();
    bch_seeds();
    rs_seeds();
    option_seeds();
    date_seeds();
    recovery_seeds();
    return 0;
}
