// Codecs of the v5 archive header and entry header. Each header is assembled in, or read
// into, a byte array and moved with one write or read; fields go through put_le* / get_le*.
#include "archive/archive_format.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "payload/checksum.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

// Converts archive and entry headers between memory and their byte layout, and tests what was read
// before it is handed on. On the way out, write_entry_header lays down the shared fields,
// overwrites the v5 ones, and leaves the CRC to write_entry_header_bytes, which must come last. On
// the way in, read_entry_header_as reads the path length, then the rest; entry_header_decode
// checks the CRC before it takes fields; the path is read and checked at the end. The format
// descriptor selects sizes, rules and decoder, and entry_header_at sends bytes in memory through
// the same reader.
int write_archive_header(std::FILE* stream, uint32_t entry_count, int version) {
    uint8_t bytes[ARCHIVE_HEADER_SIZE] = {};
    std::memcpy(bytes + ARCHIVE_OFF_MAGIC, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    bytes[ARCHIVE_OFF_VERSION] = static_cast<uint8_t>(version);
    put_le32(bytes + ARCHIVE_OFF_ENTRY_COUNT, entry_count);
    return file_write(stream, bytes, sizeof bytes) == sizeof bytes ? 0 : -1;
}

int read_archive_header(std::FILE* stream, int& version, uint32_t& entry_count) {
    uint8_t bytes[ARCHIVE_HEADER_SIZE];
    if (file_read(stream, bytes, sizeof bytes) != sizeof bytes) return -1;
    // Magic comes before version, so a foreign file gives -1 whatever its version byte holds, and
    // version stays unset.
    if (std::memcmp(bytes + ARCHIVE_OFF_MAGIC, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC) != 0) return -1;
    // Set before the comparison, because archive_header_message names this number when the result
    // is -2.
    version = bytes[ARCHIVE_OFF_VERSION];
    if (version != ARCHIVE_VERSION) return -2;
    entry_count = get_le32(bytes + ARCHIVE_OFF_ENTRY_COUNT);
    return 0;
}

std::string archive_header_message(const char* path, int result, int version) {
    if (result == 0) return {};
    // Must precede the general -2 case, which would otherwise catch version 4 too. The last
    // message ignores version, since a result of -1 leaves it unset.
    if (result == -2 && version == 4) {
        return format_message(
            "%s: %s is an VARN v4 archive, which predates the CRC16 migration (v5); re-create it "
            "with varnu -c -- it cannot be read by this version\n",
            program_name(), path);
    }
    if (result == -2) {
        return format_message(
            "%s: %s is an VARN archive of unsupported version %d (this version reads v%d only)\n",
            program_name(), path, version, ARCHIVE_VERSION);
    }
    return format_message("%s: %s is not an varnu archive (bad magic/version)\n", program_name(),
                          path);
}

namespace {

// Where the v5 header holds the fields every format has.
constexpr EntryFieldOffsets V5_FIELDS = {
    ENTRY_OFF_LEVEL,       ENTRY_OFF_FLAGS,     ENTRY_OFF_ORIGINAL_SIZE,
    ENTRY_OFF_STORED_SIZE, ENTRY_OFF_BLOB_SIZE, ENTRY_OFF_SHA256,
    ENTRY_OFF_MODE,        ENTRY_OFF_MTIME,     ENTRY_OFF_BLOB_CRC16};

} // namespace

void encode_entry_common_fields(uint8_t* bytes, const EntryFieldOffsets& at, const EntryInfo& e) {
    // The cast wraps a length of 65536 to 0; write_entry_header_bytes tests the real path size
    // before anything reaches the stream.
    put_le16(bytes + ENTRY_OFF_PATH_LENGTH, static_cast<uint16_t>(e.path.size()));
    bytes[at.level] = e.level;
    bytes[at.flags] = e.flags;
    put_le64(bytes + at.original_size, e.original_size);
    put_le64(bytes + at.stored_size, e.stored_size);
    put_le64(bytes + at.blob_size, e.blob_size);
    std::memcpy(bytes + at.sha256, e.content_sha256, sizeof e.content_sha256);
    put_le32(bytes + at.mode, e.mode);
    // A time before 1970 survives the unsigned trip: -1 is stored as eight 0xFF bytes, and the
    // decoder's cast back to int64_t gives -1 again.
    put_le64(bytes + at.mtime, static_cast<uint64_t>(e.mtime));
    put_le16(bytes + at.blob_crc16, e.blob_crc16);
}

int write_entry_header_bytes(std::FILE* stream, uint8_t* bytes, uint64_t crc_covered,
                             const std::string& path) {
    const uint64_t n = path.size();
    // A path length of 0 would read back as the end marker.
    if (n == 0 || n > MAX_STORED_PATH) return -1;
    // Every field has to be in place by now, as a later change to the covered bytes would make the
    // header fail its CRC. The path is outside this CRC; in v5 its own CRC16 in the mode field
    // guards it.
    put_le32(bytes + crc_covered, crc32(bytes, crc_covered));
    if (file_write(stream, bytes, crc_covered + 4) != crc_covered + 4) return -1;
    if (file_write(stream, path.data(), n) != n) return -1;
    return 0;
}

int write_entry_header(std::FILE* stream, const EntryInfo& entry) {
    // Zeroed so that any byte no field fills is written as 0 and the same entry gives the same
    // header.
    uint8_t bytes[ENTRY_HEADER_SIZE] = {};
    encode_entry_common_fields(bytes, V5_FIELDS, entry);
    bytes[ENTRY_OFF_BCH_ID_LOW] = entry.bch_id_low;
    // Replaces the flags the common encoder has just stored, as the mode below does, so both must
    // follow that call. Without the flag a reader would not look for the CRC16 in the mode.
    bytes[ENTRY_OFF_FLAGS] = entry.flags | ENTRY_FLAG_PATH_CHECK;
    bytes[ENTRY_OFF_BCH_ID_HIGH] = entry.bch_id_high;
    const uint32_t check = crc16(entry.path.data(), entry.path.size());
    // A mode of 0x81A4 with a path CRC16 of 0x1234 is stored as 0x123481A4. check is 32 bits wide
    // so that the shift keeps its high bits.
    put_le32(bytes + ENTRY_OFF_MODE,
             (entry.mode & 0xFFFF) | (check << ENTRY_MODE_PATH_CHECK_SHIFT));
    return write_entry_header_bytes(stream, bytes, ENTRY_CRC_COVERED, entry.path);
}

bool entry_header_crc_ok(const uint8_t* bytes, const ArchiveFormat& format) {
    return get_le32(bytes + format.crc_covered) == crc32(bytes, format.crc_covered);
}

void decode_entry_common_fields(const uint8_t* bytes, const EntryFieldOffsets& at, EntryInfo& e) {
    e.level = bytes[at.level];
    e.flags = bytes[at.flags];
    e.original_size = get_le64(bytes + at.original_size);
    e.stored_size = get_le64(bytes + at.stored_size);
    e.blob_size = get_le64(bytes + at.blob_size);
    std::memcpy(e.content_sha256, bytes + at.sha256, sizeof e.content_sha256);
    // Taken whole, with the path's CRC16 still in bits 16..31: entry_path_check reads it from
    // there, and permission bits have to be masked out.
    e.mode = get_le32(bytes + at.mode);
    e.mtime = static_cast<int64_t>(get_le64(bytes + at.mtime));
    e.blob_crc16 = get_le16(bytes + at.blob_crc16);
}

void decode_entry_header_fields(const uint8_t* bytes, EntryInfo& e) {
    decode_entry_common_fields(bytes, V5_FIELDS, e);
    e.bch_id_low = bytes[ENTRY_OFF_BCH_ID_LOW];
    e.bch_id_high = bytes[ENTRY_OFF_BCH_ID_HIGH];
}

// Reading a header does not include this test: read_entry_header_as accepts an entry whose sizes
// disagree, so a caller that relies on them has to ask for it through the descriptor.
bool entry_stored_size_fits(const EntryInfo& e) {
    if (!(e.flags & ENTRY_FLAG_BCH)) return e.stored_size == e.blob_size;
    const BchPoly* code = bch_find_by_id(entry_bch_id(e));
    uint64_t encoded = 0;
    // The order matters: code is dereferenced only once found, and encoded is compared only after
    // the size computation has succeeded.
    return code != nullptr && bch_encoded_size_checked(e.blob_size, *code, encoded) == 0 &&
           encoded == e.stored_size;
}

bool entry_fields_valid(const ArchiveFormat& format, const EntryInfo& e) {
    if (e.level > MAX_LEVEL || entry_rs_level(e) > format.max_rs_level) return false;
    const uint32_t id = entry_bch_id(e);
    if (e.flags & ENTRY_FLAG_BCH) return bch_find_by_id(id) != nullptr;
    // For v5 the descriptor's rule is off, so an id left in an entry without the BCH flag is
    // accepted and has no say in the stored size.
    return !format.bch_id_zero_without_flag || id == 0;
}

bool entry_path_valid(const EntryInfo& e) {
    // An embedded NUL would make the path mean something else to the file system.
    if (e.path.empty() || e.path.find('\0') != std::string::npos) return false;
    // This test stops at the first NUL, so it judges the whole path only because embedded NULs
    // were refused above.
    if (!is_safe_stored_path(e.path.c_str())) return false;
    if ((e.flags & ENTRY_FLAG_DIRECTORY) == 0 && names_a_directory(e.path)) return false;
    return entry_path_check_ok(e);
}

bool entry_path_check_ok(const EntryInfo& e) {
    return !entry_has_path_check(e) || crc16(e.path.data(), e.path.size()) == entry_path_check(e);
}

namespace {
// The low 16 bits of the generator of crc16 (payload/checksum.h): x^16 + x^12 + x^5 + 1.
constexpr uint32_t CRC16_GENERATOR = 0x1021;
} // namespace

int entry_path_mend(EntryInfo& e) {
    if (!entry_has_path_check(e)) return 0;
    // CRC is linear, so for equal lengths the XOR of the two values depends only on which bits
    // changed, not on the path's text.
    const uint16_t syndrome = crc16(e.path.data(), e.path.size()) ^ entry_path_check(e);
    if (syndrome == 0) return 0;
    if (e.path.size() > MAX_MENDABLE_PATH) return -1;
    // A flipped bit followed by d more bits of the path changes the CRC16 by x^(16 + d) mod G,
    // G = x^16 + x^12 + x^5 + 1 (bits are taken most significant first).
    const uint64_t bits = e.path.size() * 8;
    uint32_t change = CRC16_GENERATOR; // x^16 mod G
    // d counts from the path's last bit backwards. For the two-byte path "ab", a syndrome of
    // 0x1021 matches at d = 0: bit 15, byte 1, mask 0x01, turning 'b' into 'c'. A syndrome of
    // 0x2042 matches at d = 1, with mask 0x02.
    for (uint64_t d = 0; d < bits; ++d) {
        if (change == syndrome) {
            const uint64_t bit = bits - 1 - d;
            e.path[bit / 8] = static_cast<char>(e.path[bit / 8] ^ (0x80 >> (bit % 8)));
            // Only the CRC16 agrees now. The mended path has not been tested for safety, which
            // remains the work of entry_path_valid.
            return 1;
        }
        // Multiplies by x modulo G: when bit 15 is shifted out, the generator is folded in and the
        // mask drops bit 16. From 0x1021 the values run 0x2042, 0x4084, 0x8108, then 0x1231.
        change = ((change << 1) ^ ((change & 0x8000) != 0 ? CRC16_GENERATOR : 0)) & 0xFFFF;
    }
    return -1;
}

const ArchiveFormat V5_FORMAT{.magic = ARCHIVE_MAGIC,
                              .version = ARCHIVE_VERSION,
                              .legacy = false,
                              .recovery_record_may_follow = true,
                              .entry_header_size = ENTRY_HEADER_SIZE,
                              .crc_covered = ENTRY_CRC_COVERED,
                              .max_rs_level = 0,
                              .bch_id_zero_without_flag = false,
                              .written_flags = ENTRY_FLAG_DIRECTORY | ENTRY_FLAG_BCH |
                                               ENTRY_FLAG_PATH_CHECK | ENTRY_FLAG_SYMLINK |
                                               ENTRY_FLAG_HARDLINK | ENTRY_FLAG_GROUP_INDEX |
                                               ENTRY_FLAG_GROUP_DATA,
                              .read_archive_header = read_archive_header,
                              .decode_fields = decode_entry_header_fields,
                              .stored_size_fits = entry_stored_size_fits};

int entry_header_decode(const ArchiveFormat& format, const uint8_t* bytes, EntryInfo& entry) {
    // The CRC must be the last four bytes of the fixed part, 76 + 4 = 80 for v5.
    assert(format.entry_header_size <= MAX_ENTRY_HEADER_SIZE &&
           format.crc_covered + 4 == format.entry_header_size);
    const uint16_t n = get_le16(bytes + ENTRY_OFF_PATH_LENGTH);
    // Tested before the CRC, because the end marker is two zero bytes with no CRC of its own.
    if (n == 0) return 1;
    if (!entry_header_crc_ok(bytes, format)) return -1;
    // Decoded into a local, so a refused header leaves the caller's entry as it was.
    EntryInfo e;
    format.decode_fields(bytes, e);
    if (!entry_fields_valid(format, e)) return -1;
    e.path.resize(n);
    entry = std::move(e);
    return 0;
}

int read_entry_header_as(const ArchiveFormat& format, std::FILE* stream, EntryInfo& entry) {
    // Cleared first, so that each failure below, and the end marker, returns with an empty path.
    entry = EntryInfo{};
    uint8_t bytes[MAX_ENTRY_HEADER_SIZE];
    // The end marker may be the last two bytes of the archive or have a recovery record behind it;
    // reading a full header at once would fall short or consume what follows.
    if (file_read(stream, bytes, 2) != 2) return -1;
    if (get_le16(bytes + ENTRY_OFF_PATH_LENGTH) == 0) return 1;
    const uint64_t rest = format.entry_header_size - 2;
    if (file_read(stream, bytes + 2, rest) != rest) return -1;
    EntryInfo e;
    // The length is known not to be 0 here, so a nonzero result can only mean a refused header.
    if (entry_header_decode(format, bytes, e) != 0) return -1;
    if (file_read(stream, e.path.data(), e.path.size()) != e.path.size()) return -1;
    if (!entry_path_valid(e)) return -1;
    entry = std::move(e);
    return 0;
}

int read_entry_header(std::FILE* stream, EntryInfo& entry) {
    return read_entry_header_as(V5_FORMAT, stream, entry);
}

bool names_a_directory(const std::string& path) {
    const size_t n = path.size();
    // The size tests keep n - 1 and n - 2 from wrapping on short paths. "a/." matches, while "a."
    // is an ordinary file name.
    return (n >= 1 && path[n - 1] == '/') || path == "." ||
           (n >= 2 && path.compare(n - 2, 2, "/.") == 0);
}

bool is_safe_stored_path(const char* path) {
    const size_t n = std::strlen(path);
    if (n >= 1 && path[0] == '/') return false;
    // Four tests cover ".." as the whole path, the first, a middle and the last component. Names
    // such as "..a" or "a..b" pass, and so does an empty path, which entry_path_valid refuses
    // itself.
    if (std::strcmp(path, "..") == 0) return false;
    if (std::strncmp(path, "../", 3) == 0) return false;
    if (std::strstr(path, "/../") != nullptr) return false;
    if (n >= 3 && std::strcmp(path + n - 3, "/..") == 0) return false;
    return true;
}

bool entry_header_at(const uint8_t* bytes, uint64_t n, uint64_t archive_size, EntryInfo& entry) {
    if (n < ENTRY_HEADER_SIZE) return false;
    const uint64_t path_length = get_le16(bytes + ENTRY_OFF_PATH_LENGTH);
    if (path_length == 0 || bytes[ENTRY_OFF_LEVEL] > MAX_LEVEL) return false;
    if (get_le64(bytes + ENTRY_OFF_STORED_SIZE) > archive_size) return false;
    // The reader below repeats this CRC; testing it here spares opening a stream for nearly every
    // offset that holds no header.
    if (crc32(bytes, ENTRY_CRC_COVERED) != get_le32(bytes + ENTRY_OFF_HEADER_CRC32)) return false;
    // With n = 200 and a path of 30 bytes the stream gets 110 bytes. With n = 100 it gets 100, the
    // path read falls short and the result is false.
    const uint64_t span = std::min<uint64_t>(n, ENTRY_HEADER_SIZE + path_length);
    // The cast only satisfies fmemopen's signature: a stream opened with "rb" does not write to
    // the buffer.
    std::FILE* stream = fmemopen(const_cast<uint8_t*>(bytes), static_cast<size_t>(span), "rb");
    if (stream == nullptr) return false;
    const int rc = read_entry_header(stream, entry);
    std::fclose(stream);
    return rc == 0;
}

} // namespace varnu
