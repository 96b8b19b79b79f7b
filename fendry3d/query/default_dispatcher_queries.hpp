#pragma once

// The one-shot queries that the default dispatcher serves besides its overlap test and manifolds:
// distance, closest points, single contact and the linear and nonlinear shape casts. Two cuboids
// (and, more generally, any two shapes with support maps) are served; any other pair, in
// particular one with a level collider, is answered with `Unsupported` and nothing is touched.
// Throughout, pos12 is the pose of shape 2 in shape 1's frame.

#include <optional>

#include "fendry3d/math.hpp"
#include "fendry3d/query/closest_points.hpp"
#include "fendry3d/query/contact.hpp"
#include "fendry3d/query/nonlinear_rigid_motion.hpp"
#include "fendry3d/query/query_dispatcher.hpp"
#include "fendry3d/query/shape_cast_hit.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// The distance between two cuboids, metres; 0 when they overlap or touch. The separating axes
// decide whether they overlap; apart, the distance is the smallest over every corner of one box
// against the other box and every pair of their edges, which holds whatever features are closest.
float distance_cuboid_cuboid(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2);

// The distance of two cuboids; any other pair is unsupported.
QueryResult<float> default_dispatcher_distance(const Pose& pos12, const Shape& shape1, const Shape& shape2);

// The closest points of two support-map shapes within `max_dist` metres.
QueryResult<ClosestPoints> default_closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                  float max_dist);

// The deepest contact of two support-map shapes within `prediction` metres (nothing beyond).
QueryResult<std::optional<Contact>> default_contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                    float prediction);

// The linear cast of two support-map shapes, shape 2 moving at `vel12` (shape 1's frame, metres per
// second) relative to shape 1.
QueryResult<std::optional<ShapeCastHit>> default_cast_shapes(const Pose& pos12, const Vec3& vel12, const Shape& shape1,
                                                             const Shape& shape2, const CastOptions& options);

// The nonlinear cast of two support-map shapes over [start, end] seconds. With
// `stop_at_penetration` the cast stops on the first penetration; otherwise it is thickness-aware
// with the shapes' continuous-collision thicknesses. The search runs from the larger shape (by
// bounding-sphere radius) and its hit is turned back, so witness 1 always lies on shape 1.
QueryResult<std::optional<ShapeCastHit>> default_cast_shapes_nonlinear(const NonlinearRigidMotion& motion1,
                                                                       const Shape& shape1,
                                                                       const NonlinearRigidMotion& motion2,
                                                                       const Shape& shape2, float start, float end,
                                                                       bool stop_at_penetration);

}  // namespace fendry3d
