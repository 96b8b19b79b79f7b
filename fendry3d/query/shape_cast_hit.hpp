#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// How a shape cast ended on its hit.
enum class ShapeCastStatus : unsigned char {
    // The search converged on an impact time.
    Settled,
    // The search stopped without a valid direction: the shapes overlapped after the start, or the
    // witness points coincided.
    Unresolved,
    // The shapes overlap, or lie within the target gap, at the start time.
    StartsInside,
};

// The first impact found by a shape cast.
struct ShapeCastHit {
    // Time of impact, seconds (in the units of the cast's velocity or motions).
    float time = 0.0f;
    // Witness point on shape 1 in shape 1's frame at that time, metres.
    Vec3 point1;
    // Witness point on shape 2 in shape 2's frame, metres.
    Vec3 point2;
    // Unit normal in shape 1's frame, from shape 1 toward shape 2.
    Vec3 normal1;
    // Unit normal in shape 2's frame, from shape 2 toward shape 1.
    Vec3 normal2;
    ShapeCastStatus status = ShapeCastStatus::Settled;

    // The same hit seen from the other shape: witness points and normals trade places.
    constexpr ShapeCastHit swapped() const { return {time, point2, point1, normal2, normal1, status}; }

    constexpr bool operator==(const ShapeCastHit&) const = default;
};

// The options of a linear shape cast.
struct CastOptions {
    // The latest time of impact reported, in units of the velocity's time.
    float time_limit = F32_MAX;
    // The impact is reported when the shapes come within this distance (metres) instead of touching.
    float target_gap = 0.0f;
    // Whether shapes that already overlap at the start are reported as an impact at time 0 even
    // when they are moving apart.
    bool halt_on_penetration = true;
    // Whether a start inside reports the penetration's own contact points and normals.
    bool penetration_geometry = true;
};

}  // namespace fendry3d
