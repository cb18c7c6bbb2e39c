// Replaces the recovery record of an archive by one of the same request with another block
// size, so that the damage bench can measure block sizes that new records do not choose.
//   record_reblock ARCHIVE BLOCK
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fs.h"
#include "platform/mapping.h"
#include "recovery/recovery_record.h"

int main(int argc, char** argv) {
    using namespace varnu;
    if (argc != 3) {
        std::fprintf(stderr, "usage: record_reblock ARCHIVE BLOCK\n");
        return 1;
    }
    const auto block = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    File file = file_open(argv[1], "r+b");
    FileStat st;
    if (!file || file_stat(file.get(), st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    RecoveryLayout old_layout, layout;
    std::vector<uint8_t> record;
    {
        FileMapping map;
        if (file_map(file.get(), st.size, map) != 0 ||
            recovery_locate(map.data(), st.size, 0, true, old_layout) != 0) {
            std::fprintf(stderr, "record_reblock: %s has no sound record\n", argv[1]);
            return 1;
        }
        if (recovery_plan(old_layout.protected_size, old_layout.hundredths, block, layout) != 0 ||
            recovery_build(recovery_image_over(map.data(), st.size, layout), layout, record) != 0) {
            std::fprintf(stderr, "record_reblock: block size %u is not possible\n", block);
            return 1;
        }
    }
    if (file_truncate(file.get(), layout.protected_size) != 0 ||
        file_seek(file.get(), static_cast<int64_t>(layout.protected_size), SEEK_SET) != 0 ||
        file_write(file.get(), record.data(), record.size()) != record.size() ||
        file.close() != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
