#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// The support function of a convex shape, used by the separating-axis, GJK and casting code: the
// point of the shape that lies furthest along a direction.
class SupportMap {
public:
    virtual ~SupportMap() = default;

    // The furthest point along `dir`, in the shape's frame; `dir` need not be unit length.
    virtual Vec3 local_support_point(const Vec3& dir) const = 0;
    // The same for a unit direction (a shape may use the length being 1).
    virtual Vec3 local_support_point_toward(const Vec3& unit_dir) const { return local_support_point(unit_dir); }
    // The furthest point along `dir` (caller's frame) of the shape placed at `pose`, in the caller's frame.
    virtual Vec3 support_point(const Pose& pose, const Vec3& dir) const {
        return pose.transform_point(local_support_point(pose.inverse_transform_vector(dir)));
    }
    virtual Vec3 support_point_toward(const Pose& pose, const Vec3& unit_dir) const {
        return pose.transform_point(local_support_point_toward(pose.inverse_transform_vector(unit_dir)));
    }
};

}  // namespace fendry3d
