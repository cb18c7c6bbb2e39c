// Test-only builders of legacy archives, which the program itself never writes: a systematic
// Reed-Solomon encoder (generator prod (x + alpha^i), parity = D(x) x^(k-d) x^nsym mod g(x), the
// shortening zeros between data and parity) and an archive builder over the two legacy writers.
// Header-only so that any test binary (legacy, repair) can include it by relative path.
#pragma once

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "legacy/legacy_format.h"
#include "legacy/rs.h"
#include "payload/checksum.h"
#include "payload/compress.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varnu::test {

// g(x) = (x + alpha^0) ... (x + alpha^(nsym-1)), coefficients from x^0 to x^nsym.
inline std::vector<uint8_t> rs_test_generator(int nsym) {
    std::vector<uint8_t> g{1};
    for (int i = 0; i < nsym; ++i) {
        std::vector<uint8_t> next(g.size() + 1, 0);
        const uint8_t root = rs_exp(static_cast<unsigned>(i));
        for (size_t j = 0; j < g.size(); ++j) {
            next[j + 1] ^= g[j];           // x * g
            next[j] ^= rs_mul(g[j], root); // alpha^i * g
        }
        g.swap(next);
    }
    return g;
}

// One block: the d data bytes (1 <= d <= 255 - nsym) followed by their nsym parity bytes.
inline std::vector<uint8_t> rs_test_encode_block(const uint8_t* data, size_t d, int nsym) {
    const std::vector<uint8_t> g = rs_test_generator(nsym);
    const size_t k = static_cast<size_t>(255 - nsym);
    // Long division of frame[0 .. k-1] * x^nsym by the monic g: reg holds the running
    // remainder, highest degree first.
    std::vector<uint8_t> reg(static_cast<size_t>(nsym), 0);
    for (size_t j = 0; j < k; ++j) {
        const uint8_t symbol = j < d ? data[j] : 0;
        const uint8_t feedback = static_cast<uint8_t>(symbol ^ (nsym > 0 ? reg[0] : 0));
        for (int i = 0; i + 1 < nsym; ++i)
            reg[i] = static_cast<uint8_t>(reg[i + 1] ^
                                          rs_mul(feedback, g[static_cast<size_t>(nsym - 1 - i)]));
        if (nsym > 0) reg[static_cast<size_t>(nsym - 1)] = rs_mul(feedback, g[0]);
    }
    std::vector<uint8_t> block(data, data + d);
    block.insert(block.end(), reg.begin(), reg.end());
    return block;
}

// A whole string in blocks of 255 - nsym data bytes (the string itself for nsym 0).
inline std::vector<uint8_t> rs_test_encode_blob(const std::vector<uint8_t>& data, int nsym) {
    if (nsym == 0) return data;
    const size_t k = static_cast<size_t>(255 - nsym);
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos < data.size(); pos += k) {
        const size_t d = data.size() - pos < k ? data.size() - pos : k;
        std::vector<uint8_t> block = rs_test_encode_block(data.data() + pos, d, nsym);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// One entry of a legacy archive to build. Fill the inputs; legacy_fixture_build fills the rest.
struct LegacyFixtureEntry {
    std::string path;
    std::vector<uint8_t> content;
    bool directory = false;
    int level = 0;       // 0: the blob is the content; 1..9: one lzip member at that level
    int rs_level = 1;    // 0..4
    uint16_t bch_id = 0; // 0: no BCH layer
    uint32_t mode = 0644;
    // Outputs.
    LegacyEntryInfo info;
    std::vector<uint8_t> blob;   // innermost layer
    std::vector<uint8_t> stored; // outermost layer, as written
    size_t stored_offset = 0;    // where the stored bytes start in the archive
};

// Builds info and stored for one entry; false when a layer cannot be made.
inline bool legacy_fixture_encode(LegacyFixtureEntry& e) {
    LegacyEntryInfo& info = e.info;
    info = LegacyEntryInfo{};
    info.path = e.path;
    info.mode = e.mode;
    info.mtime = 1700000000;
    info.legacy.emplace().rs_level = static_cast<uint8_t>(e.rs_level);
    if (e.directory) {
        info.flags = 0x02;
        info.blob_crc16 = crc16(nullptr, 0);
        sha256(nullptr, 0, info.content_sha256);
        e.blob.clear();
        e.stored.clear();
        return true;
    }
    info.original_size = e.content.size();
    sha256(e.content.data(), e.content.size(), info.content_sha256);
    e.blob = e.content;
    if (e.level > 0) {
        ByteBuffer packed;
        if (compress_buffer(e.content.data(), e.content.size(), e.level, packed) != 0) return false;
        e.blob.assign(packed.data, packed.data + packed.length);
        info.level = static_cast<uint8_t>(e.level);
    }
    info.blob_size = e.blob.size();
    info.blob_crc16 = crc16(e.blob.data(), e.blob.size());
    std::vector<uint8_t> inner = e.blob;
    if (e.bch_id != 0) {
        const BchPoly* code = bch_find_by_id(e.bch_id);
        if (code == nullptr) return false;
        const uint64_t size = bch_encoded_size(e.blob.size(), *code);
        inner.assign(size, 0);
        if (bch_encode_blob(e.blob.data(), e.blob.size(), *code, inner.data()) != size)
            return false;
        info.flags = 0x04;
        entry_set_bch_id(info, e.bch_id);
    }
    const int nsym = rs_nsym_for_level(e.rs_level);
    if (nsym < 0) return false;
    e.stored = rs_test_encode_blob(inner, nsym);
    info.stored_size = e.stored.size();
    return true;
}

// The bytes of a legacy archive holding the entries in order, with the end marker; records
// every entry's stored_offset. Each entry is encoded first unless encode is false (then its
// info and stored bytes are written as they stand, for deliberately inconsistent entries).
// Empty when anything fails.
inline std::vector<uint8_t> legacy_fixture_build(std::vector<LegacyFixtureEntry>& entries,
                                                 int version = LEGACY_VERSION, bool encode = true) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return {};
    bool ok = write_legacy_archive_header(f, static_cast<uint32_t>(entries.size()), version) == 16;
    for (LegacyFixtureEntry& e : entries) {
        if (!ok) break;
        ok = (!encode || legacy_fixture_encode(e)) && write_legacy_entry_header(f, e.info) == 0;
        if (!ok) break;
        e.stored_offset = static_cast<size_t>(std::ftell(f));
        ok = e.stored.empty() ||
             std::fwrite(e.stored.data(), 1, e.stored.size(), f) == e.stored.size();
    }
    ok = ok && std::fwrite("\0\0", 1, 2, f) == 2 && std::fflush(f) == 0;
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(std::ftell(f)));
        std::rewind(f);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    }
    std::fclose(f);
    return bytes;
}

} // namespace varnu::test
