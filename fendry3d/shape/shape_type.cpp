#include "fendry3d/shape/shape_type.hpp"

#include <array>
#include <ostream>

namespace fendry3d {

std::string_view to_string(ShapeType type) {
    // Indexed by the kind's number.
    static constexpr std::array<std::string_view, 20> NAMES{
        "Ball", "Cuboid", "Capsule", "Segment", "Triangle",
        "Voxels", "TriMesh", "Polyline", "HalfSpace", "HeightField",
        "Compound", "ConvexPolyhedron", "Cylinder", "Cone", "RoundCuboid",
        "RoundTriangle", "RoundCylinder", "RoundCone", "RoundConvexPolyhedron", "Custom",
    };
    const auto index = static_cast<std::size_t>(type);
    // Only a value forged by a cast can fall outside the table.
    return index < NAMES.size() ? NAMES[index] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& out, ShapeType type) { return out << to_string(type); }

}  // namespace fendry3d
