#pragma once

// Four floats side by side, for the geometry tests that run the same few operations over four
// candidates at once. The compiler maps them onto the machine's vector registers where it has
// them (SSE2, NEON) and onto plain floats otherwise. Every operation acts on each lane alone, as
// the scalar operation would, so a lane's result is the scalar result bit for bit.

#include <array>
#include <cstdint>

#include "fendry3d/math.hpp"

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

// Four 3-vectors side by side, one per lane, component by component.
struct Lanes3 {
    Lanes x;
    Lanes y;
    Lanes z;
};

// Member `field` (a float) of four records, one record per lane.
template <class T, class M>
inline Lanes lanes_of(const std::array<T*, 4>& records, M field) {
    return Lanes{records[0]->*field, records[1]->*field, records[2]->*field, records[3]->*field};
}

// Member `field` (a Vec3) of four records, one record per lane.
template <class T, class M>
inline Lanes3 vec3_lanes_of(const std::array<T*, 4>& records, M field) {
    const auto component = [&](float Vec3::*axis) {
        return Lanes{(records[0]->*field).*axis, (records[1]->*field).*axis, (records[2]->*field).*axis,
                     (records[3]->*field).*axis};
    };
    return {component(&Vec3::x), component(&Vec3::y), component(&Vec3::z)};
}

// `Pose::transform_point` of each lane's point, through the very operations of `Quat::rotate` and
// the translation in their order.
inline Lanes3 transform_point_lanes(const Pose& pose, const Lanes3& p) {
    const Lanes qx = splat(pose.rotation.x), qy = splat(pose.rotation.y), qz = splat(pose.rotation.z);
    const Lanes w = splat(pose.rotation.w);
    const Lanes two = splat(2.0f);
    const Lanes tx = (qy * p.z - qz * p.y) * two;
    const Lanes ty = (qz * p.x - qx * p.z) * two;
    const Lanes tz = (qx * p.y - qy * p.x) * two;
    return {p.x + tx * w + (qy * tz - qz * ty) + splat(pose.translation.x),
            p.y + ty * w + (qz * tx - qx * tz) + splat(pose.translation.y),
            p.z + tz * w + (qx * ty - qy * tx) + splat(pose.translation.z)};
}

}  // namespace fendry3d
