// The per-entry conversions the reading modes share, so that each field is read from a header
// in one place.
#include "archive/archive_read.h"

#include "platform/fs.h"

namespace varnu {

EntryDecodeInput entry_decode_input(const EntryInfo& entry, const uint8_t* stored,
                                    uint64_t content_limit, std::atomic<uint64_t>* progress) {
    // The fields are set by position, so their order must follow the declaration of
    // EntryDecodeInput; swapping two of the same type, such as stored_size and blob_size, would
    // still compile.
    return EntryDecodeInput{stored,
                            entry.stored_size,
                            entry.level,
                            (entry.flags & ENTRY_FLAG_BCH) != 0 ? 1 : 0,
                            entry_bch_id(entry),
                            entry.content_sha256,
                            entry.blob_size,
                            entry.blob_crc16,
                            content_limit,
                            progress};
}

OutputAttributes entry_file_attributes(const EntryInfo& entry) {
    // The time is marked for setting unconditionally: an mtime of 0 is passed on as a time, not as
    // a missing one.
    return OutputAttributes{
        .stored_bits = output_stored_bits(entry_mode_given(entry), entry.mode, DEFAULT_FILE_MODE),
        .set_mtime = true,
        .mtime = entry.mtime};
}

uint32_t entry_directory_bits(const EntryInfo& entry) {
    return output_stored_bits(entry_mode_given(entry), entry.mode, DEFAULT_DIR_MODE);
}

uint64_t entry_read_weight(const EntryInfo& entry) {
    // Testing against the remaining room avoids the overflow itself: with stored_size 10 and
    // original_size UINT64_MAX - 5, the plain sum would wrap to 4 and make a huge entry look
    // light.
    return entry.original_size > UINT64_MAX - entry.stored_size
               ? UINT64_MAX
               : entry.stored_size + entry.original_size;
}

bool entry_stream_decode(std::FILE* archive, const EntryInfo& entry, WorkPool& pool,
                         const EntryContentSink& write, std::atomic<uint64_t>* progress,
                         EntryStreamResult& out) {
    // No stored bytes are in memory here, hence the null; the header's own original_size caps the
    // content.
    const EntryDecodeInput in = entry_decode_input(entry, nullptr, entry.original_size, progress);
    // A short read counts as failure, so an archive that ends early is not taken for a complete
    // entry.
    const EntryStreamIo io{
        [archive](uint8_t* data, uint64_t n) { return file_read(archive, data, n) == n; }, write};
    return decode_entry_stream(in, io, pool, out) == 0;
}

} // namespace varnu
