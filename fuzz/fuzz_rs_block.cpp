// Reed-Solomon block and blob decoding on arbitrary bytes. Input: parity symbols (1 byte),
// data bytes d (1), a size flag (1: bit 0 takes the remaining input as the block whatever its
// length), then the block (cut or zero-filled to d + nsym). A decoded block must re-encode to
// a word within nsym / 2 bytes of the received one, differing in exactly the bytes reported.
#include <vector>

#include "../tests/legacy/legacy_fixture.h"
#include "fuzz_support.h"
#include "legacy/rs.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    fuzz::FuzzReader in{data, size};
    const uint8_t nsym_byte = in.u8();
    // Mostly the valid even values 0..32; now and then any value, to reach the checks.
    const int nsym = (nsym_byte & 0x80) ? nsym_byte & 0x7f : 2 * (nsym_byte % 17);
    const uint64_t d = in.u8();
    const bool raw_size = (in.u8() & 1) != 0;
    std::vector<uint8_t> block(in.rest(), in.rest() + in.rest_size());
    const uint64_t want = d + static_cast<uint64_t>(nsym);
    if (raw_size) {
        if (block.size() > 600) block.resize(600);
    } else {
        block.resize(want, 0);
    }
    const uint64_t block_size = block.size();
    block.push_back(0); // a valid pointer for an empty block; not part of it

    std::vector<uint8_t> out(d + 1);
    int corrected = -1;
    if (rs_decode_block(block.data(), block_size, d, nsym, out.data(), &corrected) == 0) {
        FUZZ_CHECK(block_size == want && nsym >= 0 && nsym <= RS_MAX_NSYM && nsym % 2 == 0);
        FUZZ_CHECK(d <= static_cast<uint64_t>(255 - nsym));
        FUZZ_CHECK(corrected >= 0 && corrected <= nsym / 2);
        if (nsym > 0) {
            std::vector<uint8_t> again = test::rs_test_encode_block(out.data(), d, nsym);
            int differ = 0;
            for (uint64_t i = 0; i < want; ++i) differ += again[i] != block[i];
            FUZZ_CHECK(differ == corrected);
        }
    }

    // The same bytes as a whole string of blocks, its length taken from the input size.
    if (nsym > 0 && nsym <= RS_MAX_NSYM && nsym % 2 == 0 && block_size > 0) {
        const uint64_t k = static_cast<uint64_t>(255 - nsym);
        const uint64_t blocks = (block_size + k + nsym - 1) / (k + nsym);
        const uint64_t length = block_size > blocks * nsym ? block_size - blocks * nsym : 0;
        if (length > 0) {
            std::vector<uint8_t> blob(length);
            int total = -1;
            if (rs_decode_blob(block.data(), block_size, length, nsym, blob.data(), &total) == 0) {
                FUZZ_CHECK(rs_encoded_size(length, nsym) == block_size);
                FUZZ_CHECK(total >= 0 && static_cast<uint64_t>(total) <= blocks * (nsym / 2));
            }
        }
    }
    return 0;
}
