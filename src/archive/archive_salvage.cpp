// The salvage walk of an archive of either format. An entry header standing where the previous
// entry ends is taken as the plain reader takes it; one that does not read back is mended when one
// or two flipped bits make its CRC-32 right and the result hangs together, and otherwise the walk
// searches forward, byte by byte, for the next position where a sound header starts (CRC-32
// right, fields consistent, followed by another header or the end marker where its sizes say).
// Cheap field tests come before the CRC, so the search moves at about memory speed.
#include "archive/archive_salvage.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "payload/checksum.h"
#include "platform/fs.h"
#include "recovery/recovery_record.h"
#include "runtime/runtime.h"

namespace varnu {

bool walk_read_at(WalkReader& in, uint64_t offset, void* out, uint64_t n) {
    if (in.size != WALK_SIZE_UNKNOWN && (offset > in.size || n > in.size - offset)) return false;
    if (offset != in.at) {
        const bool reached =
            in.seekable ? offset <= static_cast<uint64_t>(INT64_MAX) &&
                              file_seek(in.stream, static_cast<int64_t>(offset), SEEK_SET) == 0
                        : in.at != WALK_SIZE_UNKNOWN && offset > in.at &&
                              file_skip(in.stream, offset - in.at) == 0;
        if (!reached) {
            in.at = WALK_SIZE_UNKNOWN;
            return false;
        }
        in.at = offset;
    }
    const uint64_t got = file_read(in.stream, out, n);
    in.at = got == n ? offset + n : WALK_SIZE_UNKNOWN;
    return got == n;
}

namespace {

constexpr uint64_t SEARCH_CHUNK = 1 << 20;
constexpr uint8_t DIRECTORY_WITH_CODE = ENTRY_FLAG_DIRECTORY | ENTRY_FLAG_BCH;
// The flags that make a file entry one of the other kinds; at most one of them is set.
constexpr uint8_t ENTRY_KIND_FLAGS =
    ENTRY_FLAG_SYMLINK | ENTRY_FLAG_HARDLINK | ENTRY_FLAG_GROUP_INDEX | ENTRY_FLAG_GROUP_DATA;

void flip_bit(uint8_t* bytes, int bit) {
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

// The syndrome of a header: stored CRC XOR the CRC of the covered bytes.
uint32_t header_syndrome(const ArchiveFormat& f, const uint8_t* bytes) {
    return get_le32(bytes + f.crc_covered) ^ crc32(bytes, f.crc_covered);
}

enum class HeaderRead { Ok, Bad, Cut };

// What became of a stored path whose check failed (with mending allowed).
enum class PathRead { Sound, Mended, Damaged };

// Reads the header at pos as the plain reader does, mending it first when allowed; a path that
// fails its check only is then mended by one bit, or else kept as read and marked Damaged. Cut:
// the header or its path runs past the end of the file. marker: the header's first two bytes
// when the caller read them already (null: they are read here).
HeaderRead read_header_at(WalkReader& in, const HeaderMender* mender, uint64_t pos,
                          const uint8_t* marker, EntryInfo& out, int& mended_bits, PathRead& path) {
    mended_bits = 0;
    path = PathRead::Sound;
    const ArchiveFormat& f = *in.format;
    uint8_t bytes[MAX_ENTRY_HEADER_SIZE];
    if (marker != nullptr) {
        std::memcpy(bytes, marker, END_MARKER_SIZE);
        if (!walk_read_at(in, pos + END_MARKER_SIZE, bytes + END_MARKER_SIZE,
                          f.entry_header_size - END_MARKER_SIZE))
            return HeaderRead::Cut;
    } else if (!walk_read_at(in, pos, bytes, f.entry_header_size)) {
        return HeaderRead::Cut;
    }
    if (mender != nullptr) {
        mended_bits = header_mend(*mender, bytes);
        if (mended_bits < 0) return HeaderRead::Bad;
    }
    EntryInfo e;
    if (entry_header_decode(f, bytes, e) != 0) return HeaderRead::Bad;
    if (!walk_read_at(in, pos + f.entry_header_size, e.path.data(), e.path.size()))
        return HeaderRead::Cut;
    if (!entry_path_valid(e)) {
        if (mender == nullptr || entry_path_check_ok(e)) return HeaderRead::Bad;
        EntryInfo mended = e;
        if (entry_path_mend(mended) == 1 && entry_path_valid(mended)) {
            e = std::move(mended);
            path = PathRead::Mended;
        } else {
            path = PathRead::Damaged;
        }
    }
    out = std::move(e);
    return HeaderRead::Ok;
}

// Where the entry whose header starts at pos ends (may lie past the end of the file).
uint64_t entry_end(WalkReader& in, uint64_t pos, const EntryInfo& e) {
    uint64_t fixed = pos + in.format->entry_header_size + e.path.size();
    return e.stored_size > UINT64_MAX - fixed ? UINT64_MAX : fixed + e.stored_size;
}

// True when what stands at next continues an archive: the end marker, an entry header whose
// CRC-32 is right or can be mended, or the end of the file (an archive cut short there).
bool continues_archive(WalkReader& in, const HeaderMender& mender, uint64_t next) {
    const uint64_t header_size = in.format->entry_header_size;
    if (next >= in.size || in.size - next < header_size) return true;
    uint8_t bytes[MAX_ENTRY_HEADER_SIZE];
    if (!walk_read_at(in, next, bytes, header_size)) return false;
    if (get_le16(bytes + ENTRY_OFF_PATH_LENGTH) == 0) return true;
    return header_mend(mender, bytes) >= 0;
}

// A header at pos that a search or a mend may accept: readable, consistent and continued. The
// fields of one whose path is damaged must hang together as those of an entry of any path.
bool sound_header_at(WalkReader& in, const HeaderMender& mender, uint64_t pos, bool mend,
                     EntryInfo& out, int& mended_bits, PathRead& path) {
    EntryInfo e;
    if (read_header_at(in, mend ? &mender : nullptr, pos, nullptr, e, mended_bits, path) !=
        HeaderRead::Ok) {
        return false;
    }
    EntryInfo probe;
    const EntryInfo* fields = &e;
    if (path == PathRead::Damaged) {
        probe = e;
        probe.flags &= static_cast<uint8_t>(~ENTRY_FLAG_PATH_CHECK);
        probe.path = (probe.flags & ENTRY_FLAG_DIRECTORY) != 0 ? "d/" : "f";
        fields = &probe;
    }
    if (!entry_fields_consistent(*fields, *in.format) ||
        !continues_archive(in, mender, entry_end(in, pos, e))) {
        return false;
    }
    out = std::move(e);
    return true;
}

// The cheap tests a header start must pass before its CRC is computed (bytes: a header's worth).
bool plausible_header(const ArchiveFormat& f, const uint8_t* bytes, uint64_t pos, uint64_t size) {
    uint16_t n = get_le16(bytes + ENTRY_OFF_PATH_LENGTH);
    if (n == 0 || bytes[ENTRY_OFF_LEVEL] > MAX_LEVEL) return false;
    uint8_t flags = bytes[ENTRY_OFF_FLAGS];
    if ((flags & ~f.written_flags) != 0 || (flags & DIRECTORY_WITH_CODE) == DIRECTORY_WITH_CODE)
        return false;
    // The path must be there; the stored bytes may run past an end that was cut off, but
    // never beyond the size of the whole file.
    if (pos + f.entry_header_size + n > size) return false;
    if (get_le64(bytes + ENTRY_OFF_STORED_SIZE) > size) return false;
    return entry_header_crc_ok(bytes, f);
}

// The first position from `from` on where a sound header starts (the CRC right as it stands),
// or in.size when there is none.
uint64_t find_next_header(WalkReader& in, const HeaderMender& mender, uint64_t from,
                          EntryInfo& out) {
    const uint64_t header_size = in.format->entry_header_size;
    std::vector<uint8_t> chunk;
    for (uint64_t base = from; base < in.size && in.size - base >= header_size;
         base += SEARCH_CHUNK) {
        uint64_t want = std::min<uint64_t>(SEARCH_CHUNK + header_size - 1, in.size - base);
        chunk.resize(want);
        if (!walk_read_at(in, base, chunk.data(), want)) return in.size;
        uint64_t starts = std::min<uint64_t>(SEARCH_CHUNK, want - header_size + 1);
        for (uint64_t i = 0; i < starts; ++i) {
            if (!plausible_header(*in.format, chunk.data() + i, base + i, in.size)) continue;
            int bits = 0;
            PathRead path = PathRead::Sound;
            if (sound_header_at(in, mender, base + i, false, out, bits, path)) return base + i;
        }
    }
    return in.size;
}

// True when an archive's entries can begin at pos: a sound (possibly mended) entry header, or
// when allow_empty the end marker closing the file.
bool entries_start_at(WalkReader& in, const HeaderMender& mender, uint64_t pos, bool allow_empty) {
    uint8_t marker[2];
    if (!walk_read_at(in, pos, marker, 2)) return false;
    if (get_le16(marker) == 0) return allow_empty && in.size == pos + END_MARKER_SIZE;
    EntryInfo e;
    int bits = 0;
    PathRead path = PathRead::Sound;
    return sound_header_at(in, mender, pos, true, e, bits, path);
}

void push_stretch(SalvageWalk& walk, SalvageKind kind, uint64_t offset, uint64_t length) {
    SalvageStep step;
    step.kind = kind;
    step.offset = offset;
    step.length = length;
    walk.steps.push_back(std::move(step));
}

// Where the entries begin: after a sound archive header (its entry count in header_count, else
// -1), after a damaged one, after a header found further on, or at the first sound entry
// header. False when none of these exists.
bool find_entries_start(WalkReader& in, const HeaderMender& mender, SalvageWalk& walk,
                        int64_t& header_count) {
    const ArchiveFormat& f = *in.format;
    uint8_t head[ARCHIVE_HEADER_SIZE] = {};
    bool whole = walk_read_at(in, 0, head, ARCHIVE_HEADER_SIZE);
    walk.start = ARCHIVE_HEADER_SIZE;
    if (whole && std::memcmp(head, f.magic, 4) == 0 && head[ARCHIVE_OFF_VERSION] == f.version) {
        header_count = get_le32(head + ARCHIVE_OFF_ENTRY_COUNT);
        return true;
    }
    walk.header_damaged = true;
    // With the magic intact another version is taken for damage only when an entry follows:
    // an empty archive of another version is just that.
    const bool other_version = whole && std::memcmp(head, f.magic, 4) == 0;
    if (whole && entries_start_at(in, mender, ARCHIVE_HEADER_SIZE, !other_version)) return true;
    // The archive header further on (bytes put in front of the archive).
    std::vector<uint8_t> chunk;
    for (uint64_t base = 1; base < in.size && in.size - base >= ARCHIVE_HEADER_SIZE;
         base += SEARCH_CHUNK) {
        uint64_t want = std::min<uint64_t>(SEARCH_CHUNK + 4, in.size - base);
        chunk.resize(want);
        if (!walk_read_at(in, base, chunk.data(), want)) break;
        for (uint64_t i = 0; i + 5 <= want && i < SEARCH_CHUNK; ++i) {
            const uint8_t* p = chunk.data() + i;
            if (std::memcmp(p, f.magic, 4) != 0 || p[4] != f.version) continue;
            uint64_t start = base + i + ARCHIVE_HEADER_SIZE;
            if (start <= in.size && entries_start_at(in, mender, start, true)) {
                push_stretch(walk, SalvageKind::Skipped, 0, base + i);
                walk.start = start;
                return true;
            }
        }
    }
    EntryInfo e;
    uint64_t q = find_next_header(in, mender, ARCHIVE_HEADER_SIZE, e);
    if (q >= in.size) return false;
    push_stretch(walk, SalvageKind::Skipped, ARCHIVE_HEADER_SIZE, q - ARCHIVE_HEADER_SIZE);
    walk.start = q;
    return true;
}

// Sets what the walk shows was lost (see salvage_walk) from the sound archive header's count
// (-1: none). An entry takes at least its header and one path byte, which bounds what a stretch
// the walk stepped over can have held; past the end of a cut file nothing bounds it.
void count_lost_entries(SalvageWalk& walk, int64_t header_count, uint64_t size,
                        const ArchiveFormat& format) {
    if (header_count < 0) return;
    const uint64_t smallest = format.entry_header_size + 1;
    uint64_t found = 0, room = 0, holders = 0;
    bool cut = false;
    SalvageStep* holder = nullptr;
    for (SalvageStep& step : walk.steps) {
        switch (step.kind) {
        case SalvageKind::Entry:
            ++found;
            cut = cut || step.data_present < step.entry.stored_size;
            break;
        case SalvageKind::Skipped:
        case SalvageKind::TrailingBytes:
            if (step.kind == SalvageKind::Skipped && step.offset + step.length >= size) {
                cut = true;
            } else if (step.length >= smallest) {
                room += step.length / smallest;
                ++holders;
                holder = &step;
            }
            break;
        case SalvageKind::NoEndMarker:
            cut = true;
            break;
        }
    }
    const uint64_t count = static_cast<uint64_t>(header_count);
    if (count <= found) return;
    const uint64_t missing = count - found;
    if (cut) {
        walk.entries_not_found = missing;
        return;
    }
    if (missing > room) return; // the count itself was damaged
    walk.entries_not_found = missing;
    if (holders == 1 && holder->kind == SalvageKind::Skipped) holder->entries_lost = missing;
}

} // namespace

HeaderMender header_mender_new(const ArchiveFormat& format) {
    HeaderMender m;
    m.format = &format;
    assert(format.entry_header_size == format.crc_covered + 4 &&
           format.entry_header_size <= MAX_ENTRY_HEADER_SIZE);
    m.bits = static_cast<int>(format.entry_header_size * 8);
    m.syndrome.assign(static_cast<size_t>(m.bits), 0);
    uint8_t bytes[MAX_ENTRY_HEADER_SIZE] = {};
    const uint64_t covered = format.crc_covered;
    const uint32_t zero = crc32(bytes, covered);
    for (int bit = 0; bit < m.bits; ++bit) {
        if (bit < static_cast<int>(covered * 8)) {
            flip_bit(bytes, bit);
            m.syndrome[bit] = crc32(bytes, covered) ^ zero;
            flip_bit(bytes, bit);
        } else {
            // A flipped bit of the stored CRC (little-endian) changes the syndrome by itself.
            m.syndrome[bit] = 1u << (bit - covered * 8);
        }
        m.sorted.emplace_back(m.syndrome[bit], static_cast<uint16_t>(bit));
    }
    std::sort(m.sorted.begin(), m.sorted.end());
    return m;
}

int header_mend(const HeaderMender& mender, uint8_t* bytes) {
    const uint32_t s = header_syndrome(*mender.format, bytes);
    if (s == 0) return 0;
    auto find = [&mender](uint32_t value) -> int {
        auto it = std::lower_bound(mender.sorted.begin(), mender.sorted.end(),
                                   std::make_pair(value, uint16_t{0}));
        return it != mender.sorted.end() && it->first == value ? it->second : -1;
    };
    int one = find(s);
    if (one >= 0) {
        flip_bit(bytes, one);
        return 1;
    }
    for (int first = 0; first < mender.bits; ++first) {
        int second = find(s ^ mender.syndrome[first]);
        if (second > first) {
            flip_bit(bytes, first);
            flip_bit(bytes, second);
            return 2;
        }
    }
    return -1;
}

bool entry_fields_consistent(const EntryInfo& e, const ArchiveFormat& format) {
    if (!entry_path_valid(e) || !entry_fields_valid(format, e)) return false;
    if ((e.flags & ~format.written_flags) != 0) return false;
    const uint8_t kind = e.flags & ENTRY_KIND_FLAGS;
    if ((kind & (kind - 1)) != 0) return false; // two kinds at once
    const bool dir_path = e.path.back() == '/';
    if (e.flags & ENTRY_FLAG_DIRECTORY) {
        return kind == 0 && dir_path && !(e.flags & ENTRY_FLAG_BCH) && e.original_size == 0 &&
               e.stored_size == 0 && e.blob_size == 0 && entry_bch_id(e) == 0;
    }
    if (dir_path) return false;
    if (e.level == 0 && e.blob_size != e.original_size) return false;
    return format.stored_size_fits(e);
}

bool trailing_bytes_are_recovery_record(std::FILE* stream, uint64_t begin, uint64_t end) {
    return recovery_trailer_in_file(stream, begin, end);
}

namespace {

// The Entry step of the header read at pos: where its stored bytes begin and how many of them
// the file holds (all of them when its size is not known). True when the entry is cut short.
bool entry_step(const WalkReader& in, uint64_t pos, PathRead path, SalvageStep& step) {
    step.kind = SalvageKind::Entry;
    step.offset = pos;
    step.path_mended_bits = path == PathRead::Mended ? 1 : 0;
    step.path_damaged = path == PathRead::Damaged;
    step.data_offset = pos + in.format->entry_header_size + step.entry.path.size();
    if (in.size == WALK_SIZE_UNKNOWN) {
        step.data_present = step.entry.stored_size;
        return false;
    }
    const uint64_t room = in.size - std::min(in.size, step.data_offset);
    step.data_present = std::min(step.entry.stored_size, room);
    return step.entry.stored_size > room;
}

// Whether the bytes after the end marker at pos end the archive as it may end: nothing, or a
// recovery record where the format has one.
bool archive_ends_at_marker(WalkReader& in, uint64_t pos) {
    const uint64_t end = pos + END_MARKER_SIZE;
    if (in.size == end) return true;
    if (!in.format->recovery_record_may_follow) return false;
    in.at = WALK_SIZE_UNKNOWN; // the record check moves the stream
    return trailing_bytes_are_recovery_record(in.stream, end, in.size);
}

void set_stretch(SalvageStep& step, SalvageKind kind, uint64_t offset, uint64_t length) {
    step = SalvageStep();
    step.kind = kind;
    step.offset = offset;
    step.length = length;
}

// The bytes of the file from pos on (0 when its size is not known).
uint64_t rest_of(const WalkReader& in, uint64_t pos) {
    return in.size == WALK_SIZE_UNKNOWN ? 0 : in.size - std::min(in.size, pos);
}

// The strict step at walker.pos: an entry, the end, or where the walk ends (a header that does
// not read back is a Skipped stretch reaching to the end of the file).
bool strict_next(ArchiveWalker& w, SalvageStep& step) {
    WalkReader& in = w.in;
    const uint64_t pos = w.pos;
    uint8_t marker[END_MARKER_SIZE] = {};
    // A pipe that ends inside stored bytes that are skipped cannot reach the next header.
    if (!in.seekable && pos != in.at) {
        const bool reached =
            in.at != WALK_SIZE_UNKNOWN && pos > in.at && file_skip(in.stream, pos - in.at) == 0;
        if (!reached) {
            set_stretch(step, SalvageKind::NoEndMarker, pos, 0);
            w.done = true;
            return true;
        }
        in.at = pos;
    }
    if (!walk_read_at(in, pos, marker, END_MARKER_SIZE)) {
        set_stretch(step, SalvageKind::Skipped, pos, rest_of(in, pos));
        w.done = true;
        return true;
    }
    if (get_le16(marker) == 0) {
        w.end_marker = pos;
        w.done = true;
        if (in.size == WALK_SIZE_UNKNOWN || archive_ends_at_marker(in, pos)) return false;
        set_stretch(step, SalvageKind::TrailingBytes, pos + END_MARKER_SIZE,
                    in.size - pos - END_MARKER_SIZE);
        return true;
    }
    step = SalvageStep();
    PathRead path = PathRead::Sound;
    if (read_header_at(in, nullptr, pos, marker, step.entry, step.mended_bits, path) !=
        HeaderRead::Ok) {
        set_stretch(step, SalvageKind::Skipped, pos, rest_of(in, pos));
        w.done = true;
        return true;
    }
    if (entry_step(in, pos, path, step)) w.done = true;
    w.pos = entry_end(in, pos, step.entry);
    return true;
}

// The salvage step at walker.pos.
bool salvage_next(ArchiveWalker& w, SalvageStep& step) {
    WalkReader& in = w.in;
    const HeaderMender& mender = *w.mender;
    const uint64_t size = in.size;
    for (;;) {
        const uint64_t pos = w.pos;
        if (pos >= size) {
            set_stretch(step, SalvageKind::NoEndMarker, size, 0);
            w.done = true;
            return true;
        }
        const uint64_t left = size - pos;
        uint8_t marker[END_MARKER_SIZE] = {};
        if (left < END_MARKER_SIZE || !walk_read_at(in, pos, marker, END_MARKER_SIZE)) {
            set_stretch(step, SalvageKind::Skipped, pos, left);
            w.done = true;
            return true;
        }
        step = SalvageStep();
        PathRead path = PathRead::Sound;
        bool found = false;
        if (get_le16(marker) == 0) {
            if (archive_ends_at_marker(in, pos)) {
                w.end_marker = pos;
                w.done = true;
                return false;
            }
            // A path length that reads as the end marker before the end: a damaged header
            // when mending or a later sound header says so, else bytes after the end.
            found = sound_header_at(in, mender, pos, true, step.entry, step.mended_bits, path);
            if (!found) {
                EntryInfo next;
                const uint64_t q = find_next_header(in, mender, pos + 1, next);
                if (q >= size) {
                    w.end_marker = pos;
                    set_stretch(step, SalvageKind::TrailingBytes, pos + END_MARKER_SIZE,
                                left - END_MARKER_SIZE);
                    w.done = true;
                    return true;
                }
                set_stretch(step, SalvageKind::Skipped, pos, q - pos);
                w.pos = q;
                return true;
            }
        } else {
            const HeaderRead r =
                read_header_at(in, nullptr, pos, marker, step.entry, step.mended_bits, path);
            if (r == HeaderRead::Cut) {
                set_stretch(step, SalvageKind::Skipped, pos, left);
                w.done = true;
                return true;
            }
            found = r == HeaderRead::Ok ||
                    sound_header_at(in, mender, pos, true, step.entry, step.mended_bits, path);
            if (!found) {
                EntryInfo next;
                const uint64_t q = find_next_header(in, mender, pos + 1, next);
                set_stretch(step, SalvageKind::Skipped, pos, q - pos);
                if (q >= size) w.done = true;
                w.pos = q;
                return true;
            }
        }
        if (entry_step(in, pos, path, step)) w.done = true;
        w.pos = entry_end(in, pos, step.entry);
        return true;
    }
}

} // namespace

void archive_walk_strict(ArchiveWalker& walker, std::FILE* stream, uint64_t size,
                         const ArchiveFormat& format, uint64_t at) {
    walker = ArchiveWalker();
    walker.in.stream = stream;
    walker.in.size = size;
    walker.in.format = &format;
    walker.in.seekable = size != WALK_SIZE_UNKNOWN;
    walker.in.at = at;
    walker.policy = WalkPolicy::Strict;
    walker.pos = at;
}

int archive_walk_salvage(ArchiveWalker& walker, std::FILE* stream, uint64_t size,
                         const HeaderMender& mender, SalvageWalk& walk) {
    assert(mender.format != nullptr &&
           mender.bits == static_cast<int>(mender.format->entry_header_size * 8));
    walker = ArchiveWalker();
    walker.in = WalkReader{stream, size, mender.format, true, WALK_SIZE_UNKNOWN};
    walker.policy = WalkPolicy::Salvage;
    walker.mender = &mender;
    walk = SalvageWalk();
    if (!find_entries_start(walker.in, mender, walk, walker.header_count)) {
        walk = SalvageWalk();
        walker.done = true;
        return -1;
    }
    walker.pos = walk.start;
    return 0;
}

bool archive_walk_next(ArchiveWalker& walker, SalvageStep& step) {
    if (walker.done) return false;
    return walker.policy == WalkPolicy::Strict ? strict_next(walker, step)
                                               : salvage_next(walker, step);
}

std::string salvage_step_message(const char* path, const SalvageStep& step) {
    const unsigned long long offset = step.offset;
    switch (step.kind) {
    case SalvageKind::Skipped: {
        const std::string lost = step.entries_lost == 0
                                     ? ""
                                     : " (" + std::to_string(step.entries_lost) +
                                           (step.entries_lost == 1 ? " entry" : " entries") +
                                           " lost)";
        return format_message("%s: skipped %llu unreadable bytes at offset %llu%s\n",
                              program_name(), static_cast<unsigned long long>(step.length), offset,
                              lost.c_str());
    }
    case SalvageKind::TrailingBytes:
        return format_message("%s: %s has trailing bytes after the end marker\n", program_name(),
                              path);
    case SalvageKind::NoEndMarker:
        return format_message("%s: %s is truncated\n", program_name(), path);
    case SalvageKind::Entry:
        break;
    }
    std::string lines;
    if (step.mended_bits > 0) {
        lines += format_message("%s: entry header at offset %llu mended (%d bit%s flipped)\n",
                                program_name(), offset, step.mended_bits,
                                step.mended_bits == 1 ? "" : "s");
    }
    if (step.path_mended_bits > 0) {
        lines += format_message("%s: stored path of the entry at offset %llu mended (1 bit "
                                "flipped)\n",
                                program_name(), offset);
    }
    return lines;
}

std::string salvage_damaged_path_message(const SalvageStep& step, const std::string& name) {
    const unsigned long long offset = step.offset;
    if ((step.entry.flags & ENTRY_FLAG_DIRECTORY) != 0) {
        return format_message("%s: stored path of the directory entry at offset %llu is damaged "
                              "(read as %s); not created\n",
                              program_name(), offset, printable(step.entry.path).c_str());
    }
    return format_message("%s: stored path of the entry at offset %llu is damaged (read as %s); "
                          "its content is recovered as %s\n",
                          program_name(), offset, printable(step.entry.path).c_str(), name.c_str());
}

std::string salvage_damaged_path_name(const SalvageWalk& walk, uint64_t offset) {
    const std::string base = "damaged-path-at-" + std::to_string(offset);
    auto taken = [&walk](const std::string& name) {
        for (const SalvageStep& other : walk.steps) {
            if (other.kind != SalvageKind::Entry || other.path_damaged) continue;
            const std::string& path = other.entry.path;
            if (path == name ||
                (path.size() > name.size() && path.compare(0, name.size(), name) == 0 &&
                 path[name.size()] == '/'))
                return true;
        }
        return false;
    };
    std::string name = base;
    for (int n = 1; taken(name); ++n) name = base + "." + std::to_string(n);
    return name;
}

std::string salvage_header_message(const char* path, const SalvageWalk& walk) {
    return format_message("%s: %s has a damaged archive header; entries read from offset %llu\n",
                          program_name(), path, static_cast<unsigned long long>(walk.start));
}

int salvage_walk(std::FILE* stream, uint64_t size, const HeaderMender& mender, SalvageWalk& walk) {
    ArchiveWalker walker;
    if (archive_walk_salvage(walker, stream, size, mender, walk) != 0) return -1;
    SalvageStep step;
    while (archive_walk_next(walker, step)) walk.steps.push_back(std::move(step));
    walk.end_marker = walker.end_marker;
    count_lost_entries(walk, walker.header_count, size, *mender.format);
    return 0;
}

} // namespace varnu
