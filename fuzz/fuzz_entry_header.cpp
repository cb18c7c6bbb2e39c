// The archive header and entry header readers on arbitrary bytes: the input is read as an
// archive header, then (from the start again) as a run of entry headers, each followed by its
// stored bytes. Every header accepted must satisfy the reader's own rules.
#include <cstdio>
#include <cstring>

#include "archive/archive_format.h"
#include "bch/bch_catalogue.h"
#include "fuzz_support.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    if (size == 0) return 0;
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) return 0;
    int version = -1;
    uint32_t count = 0;
    int got = read_archive_header(f, version, count);
    FUZZ_CHECK(got == 0 || got == -1 || got == -2);
    if (got == 0) FUZZ_CHECK(version == ARCHIVE_VERSION && std::memcmp(data, "VARN", 4) == 0);
    if (got == -2) FUZZ_CHECK(version != ARCHIVE_VERSION && version == data[4]);

    std::rewind(f);
    for (int i = 0; i < 16; ++i) {
        long before = std::ftell(f);
        EntryInfo entry;
        got = read_entry_header(f, entry);
        if (got == 1) {
            FUZZ_CHECK(std::ftell(f) == before + 2);
            break;
        }
        if (got != 0) {
            FUZZ_CHECK(got == -1 && entry.path.empty());
            break;
        }
        FUZZ_CHECK(!entry.path.empty() && entry.path.size() <= MAX_STORED_PATH);
        FUZZ_CHECK(static_cast<uint64_t>(std::ftell(f)) ==
                   static_cast<uint64_t>(before) + ENTRY_HEADER_SIZE + entry.path.size());
        FUZZ_CHECK(is_safe_stored_path(entry.path.c_str()));
        FUZZ_CHECK(entry.level <= MAX_LEVEL);
        if (entry.flags & ENTRY_FLAG_BCH)
            FUZZ_CHECK(bch_find_by_id(entry_bch_id(entry)) != nullptr);
        uint64_t left = size - static_cast<uint64_t>(std::ftell(f));
        if (entry.stored_size > left) break;
        if (std::fseek(f, static_cast<long>(entry.stored_size), SEEK_CUR) != 0) break;
    }
    std::fclose(f);
    return 0;
}
