#pragma once

// Cache hints for the passes that walk records scattered over the heap.

#include <cstddef>

namespace brandor {

// Asks the caches to fetch every cache line of the `bytes` bytes from `p` on, for reading soon: one
// request every 64 bytes and one for the last byte, so each line is asked for at least once. A hint
// only: nothing is read, so any address (even null with zero bytes) is harmless.
inline void prefetch_bytes(const void* p, std::size_t bytes) {
    constexpr std::size_t LINE = 64;
    if (bytes == 0) return;
    const char* c = static_cast<const char*>(p);
    for (std::size_t o = 0; o < bytes; o += LINE) __builtin_prefetch(c + o);
    __builtin_prefetch(c + (bytes - 1));
    // The compiler takes a function that only prefetches for one without effect and drops every
    // call to it (and to any caller that only reads); an empty volatile statement keeps them.
    asm volatile("");
}

}  // namespace brandor
