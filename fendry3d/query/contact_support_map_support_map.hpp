#pragma once

#include <optional>

#include "fendry3d/math.hpp"
#include "fendry3d/query/contact.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// The single deepest contact of two convex shapes known through their support functions, when
// they lie within `prediction` metres of each other. GJK gives it for shapes apart; for
// overlapping ones EPA goes on from GJK's final simplex. Nothing when the shapes are farther
// apart, or when EPA cannot resolve the overlap. pos12 places shape 2 in shape 1's frame.
std::optional<Contact> contact_support_map_support_map(const Pose& pos12, const SupportMap& shape1,
                                                       const SupportMap& shape2, float prediction);

}  // namespace fendry3d
