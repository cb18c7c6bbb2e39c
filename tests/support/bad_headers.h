// The bad archive headers every reader of the current format must refuse, and the line each
// of them prints after "varnu: <path>": written out once for the header codec, the scanner,
// extraction and the views.
#pragma once

#include <cstdint>
#include <vector>

namespace varnu::test {

struct BadArchiveHeader {
    const char* name;
    std::vector<uint8_t> header; // the first bytes of the file (all of it when short)
    bool whole_file;             // the file is exactly these bytes
    int result;                  // of the header reader: -1 not an archive, -2 other version
    int version;                 // reported with -2
    const char* tail;            // the message after "varnu: <path>"
};

inline std::vector<uint8_t> archive_header_with(uint8_t version, char last_magic = 'N') {
    return {'V', 'A', 'R', static_cast<uint8_t>(last_magic), version, 0, 1, 0, 0, 0, 0, 0, 0,
            0,   0,   0};
}

inline const std::vector<BadArchiveHeader>& bad_archive_headers() {
    static const std::vector<BadArchiveHeader> cases = {
        {"version 4", archive_header_with(4), false, -2, 4,
         " is an VARN v4 archive, which predates the CRC16 migration (v5); re-create it with "
         "varnu -c -- it cannot be read by this version\n"},
        {"version 6", archive_header_with(6), false, -2, 6,
         " is an VARN archive of unsupported version 6 (this version reads v5 only)\n"},
        {"version 9", archive_header_with(9), false, -2, 9,
         " is an VARN archive of unsupported version 9 (this version reads v5 only)\n"},
        {"bad magic", archive_header_with(5, 'X'), false, -1, -1,
         " is not an varnu archive (bad magic/version)\n"},
        {"15 bytes",
         {'V', 'A', 'R', 'N', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         true,
         -1,
         -1,
         " is not an varnu archive (bad magic/version)\n"},
        {"5 bytes",
         {'V', 'A', 'R', 'N', 5},
         true,
         -1,
         -1,
         " is not an varnu archive (bad magic/version)\n"},
    };
    return cases;
}

// The file of a case: its header bytes over the first bytes of a sound archive, or the header
// bytes alone.
inline std::vector<uint8_t> with_bad_header(const BadArchiveHeader& c,
                                            const std::vector<uint8_t>& sound) {
    if (c.whole_file) return c.header;
    std::vector<uint8_t> out = sound;
    for (size_t i = 0; i < c.header.size() && i < out.size(); ++i) out[i] = c.header[i];
    return out;
}

} // namespace varnu::test
