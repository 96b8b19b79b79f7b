#pragma once

#include <array>
#include <cstdint>

#include "fendry3d/math.hpp"
#include "fendry3d/shape/feature_id.hpp"

namespace fendry3d {

// A planar feature of a convex shape (a cuboid face, say) in the shape's local frame, with the
// identifiers that let contacts be matched between steps. Edge k joins vertex k and vertex
// (k + 1) mod vertex_count.
struct PolygonalFeature {
    // Corners, metres; only the first `vertex_count` are meaningful.
    std::array<Vec3, 4> vertices{};
    std::array<PackedFeatureId, 4> vertex_ids{};
    std::array<PackedFeatureId, 4> edge_ids{};
    PackedFeatureId face_id;
    // Always 4 for a cuboid face.
    std::uint32_t vertex_count = 0;
};

}  // namespace fendry3d
