#pragma once

// Cache hints for the passes that walk records scattered over the heap.

#include <cstddef>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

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

// Whether this processor takes the hint to fetch a line for writing (x86's PREFETCHW): asked once,
// of the processor itself (bit 8 of ECX in extended leaf 0x80000001), since not every compiler's
// `__builtin_cpu_supports` knows the feature by name.
inline bool write_prefetch_supported() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const bool supported = [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
    }();
    return supported;
#else
    return false;
#endif
}

// As `prefetch_bytes`, for lines about to be written: each line is fetched for ownership, so that a
// line another core has read (and so holds a copy of) is taken from it before the first store
// reaches it, not while the stores wait. Where the processor has no such hint, the lines are
// fetched for reading.
inline void prefetch_bytes_for_write(const void* p, std::size_t bytes) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (!write_prefetch_supported()) {
        prefetch_bytes(p, bytes);
        return;
    }
    constexpr std::size_t LINE = 64;
    if (bytes == 0) return;
    const char* c = static_cast<const char*>(p);
    // A hint: nothing is read or written, so any address is harmless. (`__builtin_prefetch` emits
    // this instruction only in builds that assume every processor has it.)
    for (std::size_t o = 0; o < bytes; o += LINE) asm volatile("prefetchw (%0)" : : "r"(c + o));
    asm volatile("prefetchw (%0)" : : "r"(c + (bytes - 1)));
#else
    prefetch_bytes(p, bytes);
#endif
}

}  // namespace brandor
