#pragma once

// Four floats side by side, for the geometry tests that run the same few operations over four
// candidates at once. The compiler maps them onto the machine's vector registers where it has
// them (SSE2, NEON) and onto plain floats otherwise. Every operation acts on each lane alone, as
// the scalar operation would, so a lane's result is the scalar result bit for bit.

#include <cstdint>

namespace fendry3d {

using Lanes = float __attribute__((vector_size(16)));
// The lanes' bit patterns; a lane comparison gives all ones (true) or all zeros (false) per lane.
using LaneBits = std::int32_t __attribute__((vector_size(16)));

inline Lanes splat(float v) { return Lanes{v, v, v, v}; }

// copysign per lane: the magnitude of `magnitude`, the sign bit of `sign`.
inline Lanes copysign_lanes(Lanes magnitude, Lanes sign) {
    const LaneBits sign_bit = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    return reinterpret_cast<Lanes>((reinterpret_cast<LaneBits>(magnitude) & ~sign_bit) |
                                   (reinterpret_cast<LaneBits>(sign) & sign_bit));
}

}  // namespace fendry3d
