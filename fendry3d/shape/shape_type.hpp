#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace fendry3d {

// The one-byte kind of a shape. Only `Cuboid` and `Custom` (the library's level collider) are ever
// built; the other numbers are reserved so that pair dispatch can name them.
enum class ShapeType : std::uint8_t {
    Ball = 0,
    Cuboid = 1,
    Capsule = 2,
    Segment = 3,
    Triangle = 4,
    Voxels = 5,
    TriMesh = 6,
    Polyline = 7,
    HalfSpace = 8,
    HeightField = 9,
    Compound = 10,
    ConvexPolyhedron = 11,
    Cylinder = 12,
    Cone = 13,
    RoundCuboid = 14,
    RoundTriangle = 15,
    RoundCylinder = 16,
    RoundCone = 17,
    RoundConvexPolyhedron = 18,
    Custom = 19,
};

// The kind's printed form: its name ("Cuboid", "Custom", ...); "Unknown" for a number outside 0 … 19.
std::string_view to_string(ShapeType type);
std::ostream& operator<<(std::ostream& out, ShapeType type);

}  // namespace fendry3d
