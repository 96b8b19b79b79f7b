#pragma once

// The processor's floating-point mode, for the island solve and the passes that share its work
// over the pool. Subnormal numbers are slow on most processors, and the solver's impulses decay
// towards them as bodies come to rest, so the solve runs with subnormals flushed to zero. This
// header is the only place that touches the mode: the MXCSR register on x86-64 (flush-to-zero and
// denormals-are-zero, two bits), the FPCR register on arm64 (its one FZ bit flushes inputs and
// results alike); on other targets every operation here is a no-op and results keep their
// subnormals.

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define BRANDOR_FP_MXCSR 1
#elif defined(__aarch64__)
#define BRANDOR_FP_FPCR 1
#endif

namespace brandor {

#if defined(BRANDOR_FP_MXCSR)
// The control word as the platform keeps it: MXCSR.
using FpControlWord = std::uint32_t;
// FTZ: results that would be subnormal become zero.
inline constexpr FpControlWord FP_FLUSH_TO_ZERO_BIT = FpControlWord{1} << 15;
// DAZ: subnormal inputs read as zero.
inline constexpr FpControlWord FP_DENORMALS_ARE_ZERO_BIT = FpControlWord{1} << 6;
// Bits 0 to 5: the sticky exception flags (invalid, denormal, divide by zero, overflow, underflow,
// precision) that arithmetic sets; the other bits are the mode.
inline constexpr FpControlWord FP_EXCEPTION_FLAG_BITS = (FpControlWord{1} << 6) - 1;
#elif defined(BRANDOR_FP_FPCR)
// The control word as the platform keeps it: FPCR.
using FpControlWord = std::uint64_t;
// FZ flushes subnormal inputs and results to zero; it serves as both bits.
inline constexpr FpControlWord FP_FLUSH_TO_ZERO_BIT = FpControlWord{1} << 24;
inline constexpr FpControlWord FP_DENORMALS_ARE_ZERO_BIT = FP_FLUSH_TO_ZERO_BIT;
// The sticky flags live in FPSR, not here: every bit of FPCR is mode.
inline constexpr FpControlWord FP_EXCEPTION_FLAG_BITS = 0;
#else
using FpControlWord = std::uint32_t;
inline constexpr FpControlWord FP_FLUSH_TO_ZERO_BIT = 0;
inline constexpr FpControlWord FP_DENORMALS_ARE_ZERO_BIT = 0;
inline constexpr FpControlWord FP_EXCEPTION_FLAG_BITS = 0;
#endif

// The mode part of a control word, without the sticky exception flags.
inline constexpr FpControlWord fp_mode_bits(FpControlWord word) { return word & ~FP_EXCEPTION_FLAG_BITS; }

// The calling thread's control word.
inline FpControlWord fp_control_word() {
#if defined(BRANDOR_FP_MXCSR)
    return _mm_getcsr();
#elif defined(BRANDOR_FP_FPCR)
    FpControlWord word;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(word));
    return word;
#else
    return 0;
#endif
}

// Replaces the calling thread's control word.
inline void set_fp_control_word(FpControlWord word) {
#if defined(BRANDOR_FP_MXCSR)
    _mm_setcsr(word);
#elif defined(BRANDOR_FP_FPCR)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(word));
#else
    (void)word;
#endif
}

// Whether this platform can flush subnormals (false where flushing is a no-op).
inline constexpr bool fp_flush_to_zero_supported() { return FP_FLUSH_TO_ZERO_BIT != 0; }

// The calling thread's mode with flush-to-zero and denormals-are-zero added.
inline FpControlWord flush_to_zero_mode() {
    return fp_mode_bits(fp_control_word()) | FP_FLUSH_TO_ZERO_BIT | FP_DENORMALS_ARE_ZERO_BIT;
}

// Runs the calling thread in the floating-point mode `mode` for the guard's lifetime (the sticky
// exception flags stay the thread's own) and restores the previous control word when the guard
// goes, whether the scope ends normally or by a failure. A task on the pool opens one with the mode
// of the thread that shared out the work, so its results do not depend on which thread runs it. The
// word belongs to one thread, so a guard must end on the thread that made it.
class FpModeScope {
public:
    explicit FpModeScope(FpControlWord mode) : saved_(fp_control_word()) {
        if (fp_mode_bits(saved_) != mode) set_fp_control_word(mode | (saved_ & FP_EXCEPTION_FLAG_BITS));
    }
    ~FpModeScope() { set_fp_control_word(saved_); }

    FpModeScope(const FpModeScope&) = delete;
    FpModeScope& operator=(const FpModeScope&) = delete;

    // The control word in force before the scope opened.
    FpControlWord saved() const { return saved_; }

private:
    FpControlWord saved_;
};

}  // namespace brandor

#undef BRANDOR_FP_MXCSR
#undef BRANDOR_FP_FPCR
