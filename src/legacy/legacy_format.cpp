// Codecs of the legacy container's two headers and the scanner that validates a whole legacy
// archive into an ArchiveIndex. Headers are filled and read byte by byte at the named offsets;
// the entry header is trusted only after its CRC-32, its level, RS level and BCH id checks and
// the stored-path rule shared with the current format.
#include "legacy/legacy_format.h"

#include "archive/archive_format.h"
#include "archive/archive_scan.h"
#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "legacy/rs.h"
#include "payload/checksum.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

#include <cassert>
#include <cerrno>
#include <cstring>

namespace varnu {

// The outputs are assigned only after the length, magic and version have all passed, so on -1 the
// caller's version and entry_count keep their old values, though the stream has already moved. The
// entry count is handed back as stored; nothing here compares it with the entries that follow.
int read_legacy_archive_header(std::FILE* stream, int& version, uint32_t& entry_count) {
    uint8_t header[LEGACY_ARCHIVE_HEADER_SIZE];
    if (file_read(stream, header, sizeof header) != sizeof header) return -1;
    if (std::memcmp(header + LEGACY_ARCHIVE_OFF_MAGIC, LEGACY_MAGIC, 4) != 0) return -1;
    if (header[LEGACY_ARCHIVE_OFF_VERSION] != LEGACY_VERSION) return -1;
    version = LEGACY_VERSION;
    entry_count = get_le32(header + LEGACY_ARCHIVE_OFF_ENTRY_COUNT);
    return 0;
}

// Returns the number of bytes written, not 0 or -1, so a caller detects failure by comparing it
// with LEGACY_ARCHIVE_HEADER_SIZE. The version is cut to one byte, and the reader above accepts
// only LEGACY_VERSION.
size_t write_legacy_archive_header(std::FILE* stream, uint32_t entry_count, int version) {
    uint8_t header[LEGACY_ARCHIVE_HEADER_SIZE] = {};
    std::memcpy(header + LEGACY_ARCHIVE_OFF_MAGIC, LEGACY_MAGIC, 4);
    header[LEGACY_ARCHIVE_OFF_VERSION] = static_cast<uint8_t>(version);
    put_le32(header + LEGACY_ARCHIVE_OFF_ENTRY_COUNT, entry_count);
    return static_cast<size_t>(file_write(stream, header, sizeof header));
}

namespace {

// Where the legacy header holds the fields every format has.
constexpr EntryFieldOffsets LEGACY_FIELDS = {
    LEGACY_ENTRY_OFF_LEVEL,       LEGACY_ENTRY_OFF_FLAGS,     LEGACY_ENTRY_OFF_ORIGINAL_SIZE,
    LEGACY_ENTRY_OFF_STORED_SIZE, LEGACY_ENTRY_OFF_BLOB_SIZE, LEGACY_ENTRY_OFF_SHA256,
    LEGACY_ENTRY_OFF_MODE,        LEGACY_ENTRY_OFF_MTIME,     LEGACY_ENTRY_OFF_BLOB_CRC16};

} // namespace

void decode_legacy_entry_header_fields(const uint8_t* header, LegacyEntryInfo& read) {
    decode_entry_common_fields(header, LEGACY_FIELDS, read);
    LegacyFields& legacy = read.legacy.emplace();
    legacy.rs_level = header[LEGACY_ENTRY_OFF_RS_LEVEL];
    legacy.reserved = header[LEGACY_ENTRY_OFF_RESERVED];
    entry_set_bch_id(read, get_le16(header + LEGACY_ENTRY_OFF_BCH_ID));
}

namespace {

// True when stored_len is the size of the Reed-Solomon layer of rs_level over inner_len bytes
// (level 0: no layer, the two are equal).
bool rs_layer_fits(uint64_t inner_len, int rs_level, uint64_t stored_len) {
    if (rs_level == 0) return stored_len == inner_len;
    const int nsym = rs_nsym_for_level(rs_level);
    if (nsym <= 0) return false;
    if (inner_len == 0) return stored_len == 0;
    // A size of 0 for a non-empty inner stream means it would not fit in 64 bits.
    const uint64_t outer = rs_encoded_size(inner_len, nsym);
    return outer != 0 && outer == stored_len;
}

} // namespace

bool legacy_stored_size_fits(const LegacyEntryInfo& e) {
    uint64_t inner = e.blob_size;
    if (e.flags & ENTRY_FLAG_BCH) {
        const BchPoly* code = bch_find_by_id(entry_bch_id(e));
        if (code == nullptr || bch_encoded_size_checked(e.blob_size, *code, inner) != 0) {
            return false;
        }
    }
    return rs_layer_fits(inner, entry_rs_level(e), e.stored_size);
}

int legacy_rs_unwrap(const uint8_t* stored, uint64_t stored_len, uint64_t inner_len, int rs_level,
                     ByteBuffer& out, int& corrected) {
    assert(rs_level > 0 && rs_level <= LEGACY_MAX_RS_LEVEL);
    assert(stored != nullptr || stored_len == 0);
    byte_buffer_free(out);
    corrected = 0;
    if (!rs_layer_fits(inner_len, rs_level, stored_len)) return -1;
    byte_buffer_alloc(out, inner_len);
    if (rs_decode_blob(stored, stored_len, inner_len, rs_nsym_for_level(rs_level), out.data,
                       &corrected) != 0) {
        corrected = 0;
        return -2;
    }
    return 0;
}

const ArchiveFormat LEGACY_FORMAT{.magic = LEGACY_MAGIC,
                                  .version = LEGACY_VERSION,
                                  .legacy = true,
                                  .recovery_record_may_follow = false,
                                  .entry_header_size = LEGACY_ENTRY_HEADER_SIZE,
                                  .crc_covered = LEGACY_ENTRY_CRC_COVERED,
                                  .max_rs_level = LEGACY_MAX_RS_LEVEL,
                                  .bch_id_zero_without_flag = true,
                                  .written_flags = ENTRY_FLAG_DIRECTORY | ENTRY_FLAG_BCH,
                                  .read_archive_header = read_legacy_archive_header,
                                  .decode_fields = decode_legacy_entry_header_fields,
                                  .stored_size_fits = legacy_stored_size_fits};

int read_legacy_entry_header(std::FILE* stream, LegacyEntryInfo& entry) {
    return read_entry_header_as(LEGACY_FORMAT, stream, entry);
}

int write_legacy_entry_header(std::FILE* stream, const LegacyEntryInfo& entry) {
    const LegacyFields legacy = entry.legacy.value_or(LegacyFields{});
    uint8_t header[LEGACY_ENTRY_HEADER_SIZE] = {};
    encode_entry_common_fields(header, LEGACY_FIELDS, entry);
    header[LEGACY_ENTRY_OFF_RS_LEVEL] = legacy.rs_level;
    header[LEGACY_ENTRY_OFF_RESERVED] = legacy.reserved;
    put_le16(header + LEGACY_ENTRY_OFF_BCH_ID, static_cast<uint16_t>(entry_bch_id(entry)));
    return write_entry_header_bytes(stream, header, LEGACY_ENTRY_CRC_COVERED, entry.path);
}

int scan_legacy_archive(const char* path, int& version, uint32_t& entry_count, uint64_t& file_size,
                        ArchiveIndex& index, int64_t& end_marker_offset, ArchiveStatus& status) {
    return scan_archive_as(LEGACY_FORMAT, path, version, entry_count, file_size, index,
                           end_marker_offset, status);
}

} // namespace varnu
