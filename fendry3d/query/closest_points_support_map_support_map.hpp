#pragma once

// The pair queries of two convex shapes known through their support functions, built on GJK:
// closest points, distance and intersection test. Shape 1 is the reference; pos12 places shape 2
// in shape 1's frame. None of them allocates.

#include <optional>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/closest_points.hpp"
#include "fendry3d/query/gjk/voronoi_simplex.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// The closest points of the two shapes when they lie within `margin` metres of each other. The
// search starts from shape 2 toward shape 1 (along x when their origins coincide).
ClosestPoints closest_points_support_map_support_map(const Pose& pos12, const SupportMap& shape1,
                                                     const SupportMap& shape2, float margin);

// The distance between the two shapes, metres: 0 when they overlap, and also when GJK gives up
// after its 100 iterations. `simplex` is reset toward `init_dir` (shape 2 toward shape 1 when none
// is given) and left as the loop ended.
float distance_support_map_support_map_with_params(const Pose& pos12, const SupportMap& shape1,
                                                   const SupportMap& shape2, VoronoiSimplex& simplex,
                                                   const std::optional<Vec3>& init_dir);

// Whether the two shapes overlap or touch, with a unit direction: the one searched last, which
// separates the shapes when they are apart. `simplex` is reset toward `init_dir` (a unit vector;
// shape 1 toward shape 2 when none is given) and left as the loop ended.
std::pair<bool, Vec3> intersection_test_support_map_support_map_with_params(const Pose& pos12,
                                                                            const SupportMap& shape1,
                                                                            const SupportMap& shape2,
                                                                            VoronoiSimplex& simplex,
                                                                            const std::optional<Vec3>& init_dir);

}  // namespace fendry3d
