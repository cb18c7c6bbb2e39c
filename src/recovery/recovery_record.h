// The recovery record: an optional trailer after an archive's end marker that protects every
// byte before it. The protected bytes are cut into fixed blocks, each with a CRC-32C in a
// table, and Reed-Solomon erasure parity (ISA-L, GF(256), Cauchy matrix) is kept over stripes
// of blocks; block i belongs to stripe i mod S, so one long run of lost bytes falls into many
// stripes. The record carries its own header four times and its table twice, each piece with
// its own checksum, so that damage to the record costs capacity, never the record.
// Results: operations return 0 or -1 (recovery_heal_stripes and recovery_fix_stripes a count of
// blocks or -1, recovery_fix_block the bits it flipped); checks return bool; layout helpers
// their value. Nothing prints: the modes print what they learn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

namespace varnu {

// Header of the record; four copies, at its start, after the first table, after the parity
// and as the last bytes of the file. The copies differ only in their copy number.
constexpr uint64_t RECOVERY_HEADER_SIZE = 64;
constexpr int RECOVERY_HEADER_COPIES = 4;
constexpr uint8_t RECOVERY_MAGIC[8] = {'V', 'A', 'R', 'N', 'R', 'C', 'R', 'D'};
constexpr int RECOVERY_VERSION = 1;
constexpr size_t RECOVERY_OFF_MAGIC = 0;        // 8 bytes "VARNRCRD"
constexpr size_t RECOVERY_OFF_VERSION = 8;      // 1 byte, 1
constexpr size_t RECOVERY_OFF_COPY = 9;         // 1 byte, 0..3: which copy this is
constexpr size_t RECOVERY_OFF_HUNDREDTHS = 10;  // 2 bytes, requested size in 1/100 percent
constexpr size_t RECOVERY_OFF_BLOCK_SIZE = 12;  // 4 bytes
constexpr size_t RECOVERY_OFF_PROTECTED = 16;   // 8 bytes, bytes protected (the record's offset)
constexpr size_t RECOVERY_OFF_STRIPES = 24;     // 8 bytes, S
constexpr size_t RECOVERY_OFF_DATA_PER = 32;    // 2 bytes, k data blocks per stripe
constexpr size_t RECOVERY_OFF_PARITY_PER = 34;  // 2 bytes, m parity blocks per stripe
constexpr size_t RECOVERY_OFF_RECORD_SIZE = 40; // 8 bytes, the record's size in bytes
constexpr size_t RECOVERY_OFF_HEADER_CRC = 60;  // 4 bytes, CRC-32C of bytes 0..59
constexpr size_t RECOVERY_HEADER_CRC_COVERED = 60;

// Requested sizes, in hundredths of a percent of the protected bytes (0.1% .. 50%).
constexpr uint32_t RECOVERY_MIN_HUNDREDTHS = 10;
constexpr uint32_t RECOVERY_MAX_HUNDREDTHS = 5000;
// Block sizes a record may declare (new records use recovery_block_for).
constexpr uint32_t RECOVERY_MIN_BLOCK = 512;
constexpr uint32_t RECOVERY_MAX_BLOCK = 65536;
// New records keep their two checksum tables (8 bytes per block) near 1/12 of their size.
constexpr uint32_t RECOVERY_TABLE_SHARE = 12;
// GF(256) bounds the shards of one stripe.
constexpr uint32_t RECOVERY_MAX_SHARDS = 255;

// The geometry of one record. The first seven fields are stored; the rest follow from them.
struct RecoveryLayout {
    uint64_t protected_size = 0;    // D: bytes 0..D-1 of the file are protected, the record at D
    uint32_t block_size = 0;        // B
    uint32_t hundredths = 0;        // requested size in 1/100 percent
    uint64_t stripes = 0;           // S
    uint32_t data_per_stripe = 0;   // k
    uint32_t parity_per_stripe = 0; // m
    uint64_t record_size = 0;       // bytes of the record

    uint64_t data_blocks = 0;    // N = ceil(D / B); block i is stripe i mod S, row i / S
    uint64_t parity_blocks = 0;  // S * m; parity row j of stripe s is block j * S + s
    uint64_t table_entries = 0;  // N + S * m CRC-32C values, data blocks first
    uint64_t table_chunks = 0;   // chunks of B bytes, (B / 4 - 1) entries and a CRC each
    uint64_t table_a_offset = 0; // offsets inside the record
    uint64_t parity_offset = 0;
    uint64_t table_b_offset = 0;
};

// The block size of a new record of the requested size for D bytes: the smallest power of
// two from 512 to 65536 whose tables take at most 1/12 of the request (2048 at 5%), halved
// while the record it gives would exceed the request by more than a quarter (small archives,
// where a stripe's one parity block and the tables' whole blocks weigh most).
uint32_t recovery_block_for(uint64_t protected_size, uint32_t hundredths);
// Plans the record for D protected bytes at the requested size: 0, or -1 when the request
// or D is out of range. Parity takes what the budget leaves after headers and tables, but
// each stripe gets at least one parity block.
[[nodiscard]] int recovery_plan(uint64_t protected_size, uint32_t hundredths, uint32_t block_size,
                                RecoveryLayout& out);
// Offset of header copy c (0..3) inside the record.
uint64_t recovery_copy_offset(const RecoveryLayout& layout, int copy);
// Writes header copy c of layout into out (64 bytes).
void recovery_encode_header(const RecoveryLayout& layout, int copy, uint8_t* out);
// Reads one header copy: 0 with the layout and copy number, -1 when the checksum, a field or
// the geometry does not hold together. Every size in an accepted layout fits in 62 bits.
[[nodiscard]] int recovery_decode_header(const uint8_t* in, RecoveryLayout& out, int& copy);

// CRC-32C (Castagnoli) of len bytes, as the record stores it.
uint32_t recovery_crc(const uint8_t* data, uint64_t len);

// The protected bytes (D of them) as healing sees them: the archive's own bytes, read at an
// offset (through read, or from memory when read is null), with every block that healing
// changed laid over them. Only the changed blocks are held, so an archive of any size is
// healed in the memory its damage takes.
struct RecoveryImage {
    // Fills out with n bytes of the archive from offset; false when they cannot be read.
    std::function<bool(uint64_t offset, uint8_t* out, uint64_t n)> read;
    const uint8_t* memory = nullptr; // without read: the archive's bytes in memory
    uint64_t available = 0;          // bytes of the archive there are; the rest of D reads as 0
    uint64_t size = 0;               // D
    uint32_t block_size = 0;         // B
    std::unordered_map<uint64_t, std::vector<uint8_t>> changed; // data block -> its B bytes
};

// An image of layout's protected bytes over the n bytes at bytes (the rest reading as zeros).
RecoveryImage recovery_image_over(const uint8_t* bytes, uint64_t n, const RecoveryLayout& layout);
// Copies n bytes of image from offset (offset + n <= D) into out, changed blocks included;
// bytes that cannot be read come out as zeros. False when some could not be read.
bool recovery_image_read(const RecoveryImage& image, uint64_t offset, uint8_t* out, uint64_t n);
// Writes n bytes into image at offset (offset + n <= D), as changed blocks. May throw
// std::bad_alloc.
void recovery_image_write(RecoveryImage& image, uint64_t offset, const uint8_t* in, uint64_t n);
// Data block i of image, B bytes (zeros past D): the changed block itself, or pad (B bytes)
// filled with it.
const uint8_t* recovery_image_block(const RecoveryImage& image, uint64_t i, uint8_t* pad);

// Takes n bytes of a record being built, at offset of the record: true when they were kept.
struct RecoverySink {
    bool (*write)(void* context, uint64_t offset, const uint8_t* data, uint64_t n) = nullptr;
    void* context = nullptr;
};

// Builds the record for the D protected bytes of image (layout from recovery_plan), handing
// it to sink in pieces (every byte of the record once, not in order) while holding a group of
// stripes (about 8 MiB) and the checksum table: 0, -1 when memory runs out, -2 when the sink
// refuses a piece.
[[nodiscard]] int recovery_build_to(const RecoveryImage& image, const RecoveryLayout& layout,
                                    const RecoverySink& sink);
// The same into memory: 0 with record holding layout.record_size bytes, or -1 when memory
// runs out.
[[nodiscard]] int recovery_build(const RecoveryImage& image, const RecoveryLayout& layout,
                                 std::vector<uint8_t>& record);

// Looks for the record of a file of file_size bytes at file. When protected_size is not 0 the
// record must start there: copy 0, then copy 3 at the end, are read at their places. Otherwise
// (or when neither is sound and search is set) every offset is searched for a sound copy whose
// position agrees with what it says. 0 with the layout, or -1 when none is found.
[[nodiscard]] int recovery_locate(const uint8_t* file, uint64_t file_size, uint64_t protected_size,
                                  bool search, RecoveryLayout& out);
// The same for the open file (file_size bytes), read at offsets a piece at a time instead of
// through a mapping: the search then holds a piece, never the file. -1 also when the bytes
// cannot be read.
[[nodiscard]] int recovery_locate_in_file(std::FILE* stream, uint64_t file_size,
                                          uint64_t protected_size, bool search,
                                          RecoveryLayout& out);
// True when a trailer of tail_size bytes at offset D is a record for D bytes: its first header
// copy (first, the trailer's first 64 bytes) or its last (last, its final 64 bytes) is sound,
// stands where it says and declares exactly tail_size bytes. Either pointer may be null.
bool recovery_trailer_valid(const uint8_t* first, const uint8_t* last, uint64_t tail_size,
                            uint64_t protected_size, RecoveryLayout* layout = nullptr);
// The same for the bytes of an open file from offset D to its size (the stream position is
// left anywhere); layout (when not null) gets the record's layout. False also when they
// cannot be read.
bool recovery_trailer_in_file(std::FILE* stream, uint64_t protected_size, uint64_t file_size,
                              RecoveryLayout* layout = nullptr);

// How much a table value is worth: from a chunk that checked out; from two damaged copies that
// agree; one or two candidates (crc, alt) from damaged copies; nothing.
constexpr uint8_t TABLE_NONE = 0;
constexpr uint8_t TABLE_SOUND = 1;
constexpr uint8_t TABLE_AGREED = 2;
constexpr uint8_t TABLE_CANDIDATES = 3;

// The block checksums as read back: crc[e] (and alt[e], the other copy's candidate) for table
// entry e, and what they are worth.
struct RecoveryTable {
    std::vector<uint32_t> crc;
    std::vector<uint32_t> alt;
    std::vector<uint8_t> known;
    uint64_t damaged_chunks = 0; // chunk copies that did not check out (0..2 per chunk)
    uint64_t lost_chunks = 0;    // chunks with neither copy sound
};

// True when crc is (one of) the value(s) the table holds for entry e.
bool recovery_value_matches(const RecoveryTable& table, uint64_t e, uint32_t crc);

// Which blocks are damaged. A data block is BLOCK_BAD when it differs from its checksum and
// BLOCK_UNKNOWN when no trusted value of its checksum survived and it matches no candidate; a
// parity block is bad when it differs, its checksum is unknown or it lies past the end of the file.
constexpr uint8_t BLOCK_SOUND = 0;
constexpr uint8_t BLOCK_BAD = 1;
constexpr uint8_t BLOCK_UNKNOWN = 2;
struct RecoveryDamage {
    std::vector<uint8_t> data_bad;   // N states
    std::vector<uint8_t> parity_bad; // S * m flags
    // Parity blocks of the file that checked out once a bit or two were flipped, as corrected.
    std::unordered_map<uint64_t, std::vector<uint8_t>> fixed_parity;
    uint64_t bad_data = 0;     // data blocks BLOCK_BAD
    uint64_t unknown_data = 0; // data blocks BLOCK_UNKNOWN
    uint64_t bad_parity = 0;
};

// Reads both table copies from the file (bytes past file_size are missing): 0, or -1 when
// memory runs out.
[[nodiscard]] int recovery_read_table(const uint8_t* file, uint64_t file_size,
                                      const RecoveryLayout& layout, RecoveryTable& table);
// Checks every data block of image (the D protected bytes; the last block counts as padded
// with zeros) and every parity block in the file against the table.
void recovery_find_damage(const RecoveryImage& image, const uint8_t* file, uint64_t file_size,
                          const RecoveryLayout& layout, const RecoveryTable& table,
                          RecoveryDamage& damage);
// What -t reports and -r starts from, counted alike: the blocks of the archive and of its
// record (data blocks, parity blocks, the chunks of both tables and the header copies) and
// how many of them do not check out. Data blocks of unknown state are not counted.
struct RecoveryCount {
    uint64_t blocks = 0;
    uint64_t damaged = 0;
    uint64_t data_damaged = 0; // of them data blocks (BLOCK_BAD), what -r heals
};
RecoveryCount recovery_count(const uint8_t* file, uint64_t file_size, const RecoveryLayout& layout,
                             const RecoveryTable& table, const RecoveryDamage& damage);
// Rechecks a BLOCK_BAD data block i of image against the table; marks it sound when it checks
// out. True when the block is now sound.
bool recovery_recheck_block(const RecoveryImage& image, const RecoveryLayout& layout,
                            const RecoveryTable& table, RecoveryDamage& damage, uint64_t i);
// Stripes whose BLOCK_BAD data blocks outnumber their sound parity blocks.
uint64_t recovery_unrepairable_stripes(const RecoveryLayout& layout, const RecoveryDamage& damage);
// Corrects a block whose checksum is trusted when one or two of its bits were flipped: the
// CRC-32C of the received bytes differs from the stored one by the syndrome of the flipped
// bits, and a table of the syndrome of every single bit finds them. Two bits are corrected
// only where CRC-32C's Hamming distance of 6 makes every pair distinct (blocks of 512 bytes),
// so that an error of fewer than four bits is never corrected into a wrong block. Built once
// for a block size, read-only after.
struct RecoveryBitFixer {
    uint32_t block_size = 0;
    bool pairs = false;
    std::vector<uint32_t> syndrome; // of bit p (byte p / 8, value 1 << p % 8)
    std::vector<uint32_t> slots;    // open addressing by syndrome: bit position + 1, 0 empty
};
// Blocks up to this size are corrected in one or two bits, larger ones in one.
constexpr uint32_t RECOVERY_PAIR_BLOCK = 512;
// Builds the fixer for blocks of block_size bytes: 0, or -1 when memory runs out.
[[nodiscard]] int recovery_bit_fixer_init(RecoveryBitFixer& fixer, uint32_t block_size);
// Flips the one or two bits among the first valid bytes of block (block_size bytes, the rest
// zero padding) that make its CRC-32C equal crc. Returns the bits flipped (0 when no such
// correction exists; the block is then unchanged).
int recovery_fix_block(const RecoveryBitFixer& fixer, uint8_t* block, uint64_t valid, uint32_t crc);
// For every stripe that its sound parity cannot rebuild (blocks of unknown state counted as
// lost), corrects by bit flips its damaged parity blocks (into damage.fixed_parity), then its
// damaged or unknown data blocks (in image), while the parity still falls short; only against
// checksums that survived. Returns the BLOCK_BAD blocks corrected, or -1 when memory runs out.
[[nodiscard]] int64_t recovery_fix_stripes(RecoveryImage& image, const uint8_t* file,
                                           uint64_t file_size, const RecoveryLayout& layout,
                                           const RecoveryTable& table,
                                           const RecoveryBitFixer& fixer, RecoveryDamage& damage);

// The stripes that recovery_fix_stripes would leave beyond their parity, found without
// changing image or damage; -1 when memory runs out.
[[nodiscard]] int64_t recovery_unrepairable_after_fixes(const RecoveryImage& image,
                                                        const uint8_t* file, uint64_t file_size,
                                                        const RecoveryLayout& layout,
                                                        const RecoveryTable& table,
                                                        const RecoveryBitFixer& fixer,
                                                        const RecoveryDamage& damage);

// Rebuilds the damaged data blocks of every stripe that can be rebuilt, in image, from the
// sound blocks of image and the sound parity in the file (or its corrected copy). Blocks of unknown
// state are rebuilt too where the stripe's parity reaches, else taken as they are. A rebuilt block
// is kept only when it matches its checksum (or its checksum is unknown). Returns the BLOCK_BAD
// blocks rebuilt, or -1 when memory runs out.
[[nodiscard]] int64_t recovery_heal_stripes(RecoveryImage& image, const uint8_t* file,
                                            uint64_t file_size, const RecoveryLayout& layout,
                                            const RecoveryTable& table, RecoveryDamage& damage);

} // namespace varnu
