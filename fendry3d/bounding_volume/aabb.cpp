#include "fendry3d/bounding_volume/aabb.hpp"

#include <cmath>

#include "fendry3d/panic.hpp"

namespace fendry3d {

namespace {

// max(x, 0) that yields 0 for a NaN operand.
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

}  // namespace

Aabb Aabb::loosened(float margin) const {
    // Written as !(margin >= 0) so that a NaN margin fails too.
    if (!(margin >= 0.0f)) panic("The loosening margin must be positive.");
    const Vec3 m = Vec3::repeat(margin);
    return {mins - m, maxs + m};
}

AabbProjection Aabb::do_project_local_point(const Vec3& p, bool solid) const {
    const Vec3 d_min = mins - p;
    const Vec3 d_max = p - maxs;
    Vec3 shift;
    for (int i = 0; i < 3; ++i) shift[i] = positive_part(d_min[i]) - positive_part(d_max[i]);

    // `!(s == 0)` so that a NaN shift counts as outside.
    if (!(shift.x == 0.0f) || !(shift.y == 0.0f) || !(shift.z == 0.0f)) return {p + shift, false, shift};
    if (solid) return {p, true, shift};

    // Inside: both gaps are ≤ 0 on every axis and the nearest face has the gap closest to 0.
    float best = -F32_MAX;
    int best_axis = 0;
    bool from_min = false;
    for (int i = 0; i < 3; ++i) {
        if (d_min[i] < d_max[i]) {
            if (d_max[i] > best) {
                best = d_max[i];
                best_axis = i;
                from_min = false;
            }
        } else if (d_min[i] > best) {
            best = d_min[i];
            best_axis = i;
            from_min = true;
        }
    }
    Vec3 face_shift;
    face_shift[best_axis] = from_min ? best : -best;
    return {p + face_shift, true, face_shift};
}

std::optional<float> Aabb::cast_local_ray(const Ray& ray, float max_time, bool solid) const {
    float entry = 0.0f;
    float exit = max_time;
    // Whether `exit` is where the ray crosses a face rather than the caller's time limit: a ray inside
    // a hollow box only hits if it actually leaves within max_time.
    bool exit_on_face = false;
    for (int i = 0; i < 3; ++i) {
        const float o = ray.origin[i];
        const float d = ray.dir[i];
        if (d == 0.0f) {
            if (o < mins[i] || o > maxs[i]) return std::nullopt;
            continue;
        }
        const float inv_d = 1.0f / d;
        const float t1 = (mins[i] - o) * inv_d;
        const float t2 = (maxs[i] - o) * inv_d;
        const float far = t1 > t2 ? t1 : t2;
        const float near = t2 < t1 ? t2 : t1;
        // A NaN near leaves entry as it is, so entry never becomes NaN.
        if (near > entry) entry = near;
        // A NaN exit (from a NaN max_time) is replaced by the first slab's far time.
        if (far < exit || std::isnan(exit)) {
            exit = far;
            exit_on_face = true;
        } else if (far == exit) {
            exit_on_face = true;
        }
        if (entry > exit) return std::nullopt;
    }
    if (solid || entry != 0.0f) return entry;
    if (!exit_on_face) return std::nullopt;
    return exit;
}

std::optional<std::pair<LineClip, LineClip>> clip_aabb_line(const Aabb& aabb, const Vec3& origin, const Vec3& dir) {
    float t_in = -F32_MAX;
    float t_out = F32_MAX;
    int entry_side = 0;
    int exit_side = 0;
    bool entry_tie = false;
    bool exit_tie = false;

    for (int i = 0; i < 3; ++i) {
        const int k = i + 1;
        const float o = origin[i];
        const float d = dir[i];
        if (d == 0.0f) {
            if (o < aabb.mins[i] || o > aabb.maxs[i]) return std::nullopt;
            continue;
        }
        const float inv_d = 1.0f / d;
        const float t_a = (aabb.mins[i] - o) * inv_d;  // plane of the minimum face
        const float t_b = (aabb.maxs[i] - o) * inv_d;  // plane of the maximum face
        const bool flipped = !(t_a <= t_b);
        const float near = flipped ? t_b : t_a;
        const float far = flipped ? t_a : t_b;

        if (near > t_in) {
            t_in = near;
            entry_side = flipped ? -k : k;
            entry_tie = false;
        } else if (near == t_in) {
            entry_tie = true;
        }
        if (far < t_out) {
            t_out = far;
            exit_side = flipped ? k : -k;
            exit_tie = false;
        } else if (far == t_out) {
            exit_tie = true;
        }
        if (t_out < 0.0f || t_in > t_out) return std::nullopt;
    }

    if ((entry_side == 0 && !entry_tie) || (exit_side == 0 && !exit_tie)) {
        // No plane crossed on one end (a zero direction): only the origin's own position decides.
        if (!aabb.contains_local_point(origin)) return std::nullopt;
        return std::pair{LineClip{}, LineClip{}};
    }

    // Both normals oppose the direction of travel; through an edge or a corner the normal is the
    // reversed direction itself.
    auto side_normal = [](int side, bool entry) {
        Vec3 n;
        const int axis = (side > 0 ? side : -side) - 1;
        n[axis] = (side > 0) == entry ? -1.0f : 1.0f;
        return n;
    };
    const Vec3 entry_normal = entry_tie ? -dir.normalize() : side_normal(entry_side, true);
    const Vec3 exit_normal = exit_tie ? -dir.normalize() : side_normal(exit_side, false);
    return std::pair{LineClip{t_in, entry_normal, entry_side}, LineClip{t_out, exit_normal, exit_side}};
}

std::optional<LineClip> ray_aabb(const Aabb& aabb, const Ray& ray, float max_time, bool solid) {
    const auto clip = clip_aabb_line(aabb, ray.origin, ray.dir);
    if (!clip) return std::nullopt;
    const auto& [entry, exit] = *clip;
    if (entry.time < 0.0f) {
        // The origin is past the entry plane: inside the box (or behind it, which the clip rejects).
        if (solid) return LineClip{0.0f, Vec3::zeros(), exit.side};
        if (exit.time <= max_time) return exit;
        return std::nullopt;
    }
    // Written so that a NaN entry time gives nothing.
    if (entry.time <= max_time) return entry;
    return std::nullopt;
}

}  // namespace fendry3d
