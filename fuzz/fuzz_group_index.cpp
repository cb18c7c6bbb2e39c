// The solid group index decoder on arbitrary bytes. An accepted index must be the exact bytes
// its encoder writes for what was read (every field is checked, nothing is left over), its
// members back to back from offset 0 up to the data size, each path one a stored entry may
// have outside the group directory; and the intact test on a data content of any length keeps
// within it.
#include <cstring>

#include "archive/archive_group.h"
#include "fuzz_support.h"
#include "payload/checksum.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    GroupIndex index;
    if (group_index_decode(data, size, index) != 0) {
        FUZZ_CHECK(index.members.empty() && index.data_size == 0 && index.number == 0);
        return 0;
    }
    FUZZ_CHECK(!index.members.empty());
    uint64_t offset = 0;
    for (const GroupMember& m : index.members) {
        FUZZ_CHECK(m.offset == offset);
        FUZZ_CHECK(m.entry.original_size <= index.data_size - offset);
        FUZZ_CHECK(entry_path_valid(m.entry) && !group_path_reserved(m.entry.path));
        FUZZ_CHECK(m.entry.path.back() != '/');
        offset += m.entry.original_size;
    }
    FUZZ_CHECK(offset == index.data_size);
    const std::vector<uint8_t> again = group_index_encode(index);
    FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);

    // The input itself as a data content, which holds a member only by chance: the test reads
    // no byte past what it is given.
    const std::vector<char> intact = group_members_intact(index, data, size);
    FUZZ_CHECK(intact.size() == index.members.size());
    for (size_t k = 0; k < intact.size(); ++k) {
        const GroupMember& m = index.members[k];
        if (!intact[k]) continue;
        FUZZ_CHECK(m.offset <= size && m.entry.original_size <= size - m.offset);
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256(data + m.offset, m.entry.original_size, digest);
        FUZZ_CHECK(std::memcmp(digest, m.entry.content_sha256, sizeof digest) == 0);
    }
    return 0;
}
