#pragma once

// Clip regions: boxes in world space, attached to a sub-level or to one of its colliders, inside
// which that body's contacts are neutralised, and the host's record layout for them.

#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vlx_brandor {

// The geometry of an anchored clip region in its anchor body's frame.
struct ClipAnchoring {
    brandor::RigidBodyHandle anchor_body;
    fendry3d::Vec3 local_origin;
    fendry3d::Vec3 local_normal;
    fendry3d::Vec3 local_axis_u;
    fendry3d::Vec3 local_axis_v;
};

// A box in world space inside which a body's contacts are neutralised: a rectangle (centre
// `origin`, in-plane axes `axis_u` and `axis_v` with their half extents) swept from `range_lo`
// behind it to `range_hi` in front of it along `normal`. Lengths in metres; the axes are used as
// stored, not normalised.
struct NuvClipRegion {
    // Present for a region kept in a body's frame and moved with it before every step.
    std::optional<ClipAnchoring> anchoring;
    fendry3d::Vec3 origin;
    fendry3d::Vec3 normal;
    fendry3d::Vec3 axis_u;
    float half_u = 0.0f;
    fendry3d::Vec3 axis_v;
    float half_v = 0.0f;
    float range_lo = 0.0f;
    float range_hi = 0.0f;

    // Whether world point `p` lies inside; every bound is inclusive, and NaN is never inside.
    bool contains(const fendry3d::Vec3& p) const;
    // Recomputes the world geometry from the anchoring at the anchor's world pose.
    void place_at(const fendry3d::Pose& anchor_pose);
};

// Doubles per host region record: the long form carries the range, the short one takes defaults.
inline constexpr std::size_t CLIP_RECORD_LONG = 16;
inline constexpr std::size_t CLIP_RECORD_SHORT = 14;
// The range of a short record, metres: just behind the rectangle to everything in front of it.
inline constexpr float CLIP_DEFAULT_RANGE_LO = 0.001f;
inline constexpr float CLIP_DEFAULT_RANGE_HI = 3.4028235e38f;

// The regions of a host array in the record layout: 16-double records when the length is a
// non-zero multiple of 16, else 14-double records; leftover doubles are ignored. Nothing when a
// value is not finite. No region is anchored.
std::optional<std::vector<NuvClipRegion>> parse_clip_regions(std::span<const double> values);

}  // namespace vlx_brandor
