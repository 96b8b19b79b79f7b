#pragma once

// The processor's floating-point control word, for the island solve. Subnormal numbers are slow on
// most processors, and the solver's impulses decay towards them as bodies come to rest, so the solve
// runs with flush-to-zero and denormals-are-zero set. This header is the only place that touches the
// control word: on x86-64 it is the SSE MXCSR register; on other targets every operation here is a
// no-op and results keep their subnormals.

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define BRANDOR_HAS_MXCSR 1
#else
#define BRANDOR_HAS_MXCSR 0
#endif

namespace brandor {

// The control word as the platform keeps it (MXCSR on x86-64, 0 elsewhere).
using FpControlWord = std::uint32_t;

// MXCSR bits: FTZ (results that would be subnormal become zero) and DAZ (subnormal inputs read as zero).
inline constexpr FpControlWord FP_FLUSH_TO_ZERO_BIT = 0x8000;
inline constexpr FpControlWord FP_DENORMALS_ARE_ZERO_BIT = 0x0040;
// MXCSR bits 0 to 5: the sticky exception flags (invalid, denormal, divide by zero, overflow,
// underflow, precision) that arithmetic sets; the other bits are the mode.
inline constexpr FpControlWord FP_EXCEPTION_FLAG_BITS = 0x003F;

// The mode part of a control word, without the sticky exception flags.
inline constexpr FpControlWord fp_mode_bits(FpControlWord word) { return word & ~FP_EXCEPTION_FLAG_BITS; }

// The calling thread's control word.
inline FpControlWord fp_control_word() {
#if BRANDOR_HAS_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

// Replaces the calling thread's control word.
inline void set_fp_control_word(FpControlWord word) {
#if BRANDOR_HAS_MXCSR
    _mm_setcsr(word);
#else
    (void)word;
#endif
}

// Whether this platform can flush subnormals (false where the scope below is a no-op).
inline constexpr bool fp_flush_to_zero_supported() { return BRANDOR_HAS_MXCSR != 0; }

// Sets flush-to-zero and denormals-are-zero on the calling thread for the guard's lifetime and
// restores the previous control word when the guard goes, whether the scope ends normally or by a
// failure. The word belongs to one thread, so a guard must end on the thread that made it.
class FlushToZeroScope {
public:
    FlushToZeroScope() : saved_(fp_control_word()) {
        set_fp_control_word(saved_ | FP_FLUSH_TO_ZERO_BIT | FP_DENORMALS_ARE_ZERO_BIT);
    }
    ~FlushToZeroScope() { set_fp_control_word(saved_); }

    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

    // The control word in force before the scope opened.
    FpControlWord saved() const { return saved_; }

private:
    FpControlWord saved_;
};

}  // namespace brandor

#undef BRANDOR_HAS_MXCSR
