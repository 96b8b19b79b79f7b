#pragma once

#include <optional>

#include "fendry3d/math.hpp"
#include "fendry3d/query/shape_cast_hit.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// The linear cast of two convex shapes known through their support functions: the first time at
// which shape 2, moving at the constant velocity `vel12` (metres per second, shape 1's frame)
// relative to shape 1, comes within the options' target gap of it. It casts a ray from the origin
// along `vel12` against the Minkowski difference with GJK. Nothing when they never meet within the
// time limit, or when they start inside each other but move apart (unless the options halt on
// penetration). A support point with infinite or NaN coordinates stops with
// "assertion failed: min_bound.is_finite()". pos12 places shape 2 in shape 1's frame.
std::optional<ShapeCastHit> cast_shapes_support_map_support_map(const Pose& pos12, const Vec3& vel12,
                                                                const SupportMap& shape1, const SupportMap& shape2,
                                                                const CastOptions& options);

}  // namespace fendry3d
