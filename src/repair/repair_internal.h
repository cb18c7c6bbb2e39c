// Small helpers shared by the repair sources of this folder only.
// Results: repair_try_resize returns bool (false: memory ran out), repair_crc16_change its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace varnu {

// Resizes v to n elements; false instead of an exception when memory runs out, so that a
// search can give up on one block and the run goes on.
template <class T> bool repair_try_resize(std::vector<T>& v, size_t n) {
    try {
        v.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// What changing some bytes of an image does to its CRC16: change holds the XOR of the old and
// new bytes (len of them), followed in the image by `after` unchanged bytes. The CRC16 of the
// changed image is the old one XOR this value, and changes at different places add up.
uint16_t repair_crc16_change(const uint8_t* change, uint64_t len, uint64_t after);

} // namespace varnu
