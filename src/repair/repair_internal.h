// Small helpers shared by the repair sources of this folder only.
#pragma once

#include <cstddef>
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

} // namespace varnu
