#pragma once

#include "fendry3d/math.hpp"
#include "fendry3d/shape/polygonal_feature.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// A convex shape that can also name the planar feature (face, edge or vertex) most aligned with a
// direction, for the contact manifold code.
class PolygonalFeatureMap : public SupportMap {
public:
    // The feature whose normal is closest to `dir`, in the shape's frame.
    virtual PolygonalFeature local_support_feature(const Vec3& dir) const = 0;
    virtual bool is_convex_polyhedron() const = 0;
};

}  // namespace fendry3d
