#pragma once

// The axis-aligned bounding box of the whole library, with the exact box queries that the cuboid
// delegates to. Every comparison is written with its strictness on purpose: ties and boundary
// cases decide which face, axis or result comes out, and a NaN must never win a comparison.

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/ray.hpp"

namespace fendry3d {

// Result of projecting a point onto a box: the projected point, whether the point was inside (or
// on the boundary), and the shift that moved it there. Callers read which shift components are
// exactly zero to tell face, edge and vertex projections apart.
struct AabbProjection {
    Vec3 point;
    bool inside = false;
    Vec3 shift;
};

// One end of a line clipped by a box: the time along the line, a normal opposing the direction of
// travel, and the side crossed (+k or −k for axis k − 1; 0 when no plane was crossed).
struct LineClip {
    float time = 0.0f;
    Vec3 normal;
    int side = 0;

    constexpr bool operator==(const LineClip&) const = default;
};

// An axis-aligned box given by its minimum and maximum corners, metres. A flat box (mins = maxs on
// an axis) is valid and never treated as empty.
struct Aabb {
    Vec3 mins;
    Vec3 maxs;

    constexpr Aabb() = default;
    constexpr Aabb(const Vec3& mins_, const Vec3& maxs_) : mins(mins_), maxs(maxs_) {}

    // The inverted box (+max … −max): the neutral start of a running union.
    static constexpr Aabb new_invalid() { return {Vec3::repeat(F32_MAX), Vec3::repeat(-F32_MAX)}; }
    // The box centre ± half_extents.
    static constexpr Aabb from_half_extents(const Vec3& center, const Vec3& half_extents) {
        return {center - half_extents, center + half_extents};
    }

    constexpr bool operator==(const Aabb&) const = default;

    constexpr Vec3 center() const { return (mins + maxs) * 0.5f; }
    // Full size along each axis, metres.
    constexpr Vec3 extents() const { return maxs - mins; }
    constexpr Vec3 half_extents() const { return (maxs - mins) * 0.5f; }
    // Product of the three extents, cubic metres (negative or NaN for an inverted box).
    constexpr float volume() const {
        const Vec3 e = extents();
        return e.x * e.y * e.z;
    }

    // The smallest box holding both boxes.
    constexpr Aabb merged(const Aabb& other) const { return {mins.inf(other.mins), maxs.sup(other.maxs)}; }
    constexpr void merge(const Aabb& other) { *this = merged(other); }

    // The box grown by `margin` metres on every side; a negative or NaN margin is a caller's bug and panics.
    Aabb loosened(float margin) const;
    void loosen(float margin) { *this = loosened(margin); }

    // The common part of two boxes, or nothing when they are apart on some axis. Touching boxes give
    // a flat box. On a tie or a NaN the second box's bound is taken.
    constexpr std::optional<Aabb> intersection(const Aabb& other) const {
        Aabb result;
        for (int i = 0; i < 3; ++i) {
            result.mins[i] = mins[i] > other.mins[i] ? mins[i] : other.mins[i];
            result.maxs[i] = maxs[i] < other.maxs[i] ? maxs[i] : other.maxs[i];
        }
        for (int i = 0; i < 3; ++i) {
            if (result.mins[i] > result.maxs[i]) return std::nullopt;
        }
        return result;
    }

    // Whether `other` lies within this box (closed: shared faces count; any NaN gives false).
    constexpr bool contains(const Aabb& other) const {
        return mins.x <= other.mins.x && mins.y <= other.mins.y && mins.z <= other.mins.z &&
               other.maxs.x <= maxs.x && other.maxs.y <= maxs.y && other.maxs.z <= maxs.z;
    }

    // Whether the two boxes overlap or touch (closed; any NaN gives false).
    constexpr bool intersects(const Aabb& other) const {
        return mins.x <= other.maxs.x && mins.y <= other.maxs.y && mins.z <= other.maxs.z &&
               other.mins.x <= maxs.x && other.mins.y <= maxs.y && other.mins.z <= maxs.z;
    }

    // Whether the point lies in the closed box.
    constexpr bool contains_local_point(const Vec3& p) const {
        return p.x >= mins.x && p.y >= mins.y && p.z >= mins.z && p.x <= maxs.x && p.y <= maxs.y && p.z <= maxs.z;
    }

    // The box bounding this box moved by `pose`: the centre moved by the pose, the half extents
    // spread by the absolute values of the rotation matrix.
    Aabb transform_by(const Pose& pose) const {
        const Mat3 r = pose.rotation.to_matrix();
        const Vec3 h = half_extents();
        const Vec3 e = r.c0.abs() * h.x + r.c1.abs() * h.y + r.c2.abs() * h.z;
        return from_half_extents(pose.transform_point(center()), e);
    }

    // The eight corners; corner i takes the maximum on axis k when bit k of i is set.
    constexpr std::array<Vec3, 8> vertices() const {
        std::array<Vec3, 8> out{};
        for (int i = 0; i < 8; ++i) {
            out[i] = {(i & 1) ? maxs.x : mins.x, (i & 2) ? maxs.y : mins.y, (i & 4) ? maxs.z : mins.z};
        }
        return out;
    }

    // Projects `p` onto the box. Outside points are clamped; inside points stay put when `solid`
    // is set and otherwise move to the nearest face (earlier axis on ties, minimum face on a tie
    // between the two faces of one axis).
    AabbProjection do_project_local_point(const Vec3& p, bool solid) const;

    // Slab test: the first time in [0, max_time] at which the ray meets the box. A ray starting inside
    // a solid box reports 0; inside a hollow box it reports where it leaves, if it leaves in time.
    std::optional<float> cast_local_ray(const Ray& ray, float max_time, bool solid) const;
};

// Clips the infinite line origin + t · dir to the box: the entry and exit records, or nothing when
// the line misses the box or leaves it before t = 0.
std::optional<std::pair<LineClip, LineClip>> clip_aabb_line(const Aabb& aabb, const Vec3& origin, const Vec3& dir);

// Ray cast built on the line clipping: the time, a normal opposing the ray and the side crossed.
// A ray starting inside a solid box reports time 0, a zero normal and its exit side.
std::optional<LineClip> ray_aabb(const Aabb& aabb, const Ray& ray, float max_time, bool solid);

}  // namespace fendry3d
