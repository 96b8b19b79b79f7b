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
// The same bits as unsigned words, for arithmetic that must wrap.
using LaneWords = std::uint32_t __attribute__((vector_size(16)));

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

// Per lane `mask ? a : b`, for a mask of all-ones and all-zeros lanes.
inline Lanes select_lanes(LaneBits mask, Lanes a, Lanes b) {
    return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneBits>(a)) | (~mask & reinterpret_cast<LaneBits>(b)));
}

// The lanes moved down by one, the first coming round to the last: lane i holds lane i + 1 mod 4.
inline Lanes next_lane(Lanes v) { return __builtin_shufflevector(v, v, 1, 2, 3, 0); }

// Lane i of `v` as the components of one vector.
inline Vec3 lane_vec3(const Lanes3& v, int i) { return {v.x[i], v.y[i], v.z[i]}; }

// `Quat::rotate` of each lane's vector by `q`, through its very operations in their order.
inline Lanes3 rotate_lanes(const Quat& q, const Lanes3& v) {
    const Lanes qx = splat(q.x), qy = splat(q.y), qz = splat(q.z);
    const Lanes w = splat(q.w);
    const Lanes two = splat(2.0f);
    const Lanes tx = (qy * v.z - qz * v.y) * two;
    const Lanes ty = (qz * v.x - qx * v.z) * two;
    const Lanes tz = (qx * v.y - qy * v.x) * two;
    return {v.x + tx * w + (qy * tz - qz * ty), v.y + ty * w + (qz * tx - qx * tz), v.z + tz * w + (qx * ty - qy * tx)};
}

// `Pose::transform_point` of each lane's point, through the very operations of `Quat::rotate` and
// the translation in their order.
inline Lanes3 transform_point_lanes(const Pose& pose, const Lanes3& p) {
    const Lanes3 r = rotate_lanes(pose.rotation, p);
    return {r.x + splat(pose.translation.x), r.y + splat(pose.translation.y), r.z + splat(pose.translation.z)};
}

// `Pose::inverse_transform_point` of each lane's point: the translation taken off, then the
// conjugate rotation, as the scalar form does.
inline Lanes3 inverse_transform_point_lanes(const Pose& pose, const Lanes3& p) {
    const Lanes3 d = {p.x - splat(pose.translation.x), p.y - splat(pose.translation.y),
                      p.z - splat(pose.translation.z)};
    return rotate_lanes(pose.rotation.conjugate(), d);
}

}  // namespace fendry3d
