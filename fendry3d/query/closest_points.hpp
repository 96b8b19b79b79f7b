#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// The answer of a closest-points query between two shapes.
struct ClosestPoints {
    enum class Kind : unsigned char {
        // The shapes overlap or touch.
        Overlapping,
        // The shapes are apart but within the margin: `point1` on shape 1 in shape 1's frame,
        // `point2` on shape 2 in shape 2's own frame.
        InRange,
        // The shapes are farther apart than the margin.
        OutOfRange,
    };

    Kind kind = Kind::OutOfRange;
    Vec3 point1;
    Vec3 point2;

    static constexpr ClosestPoints overlapping() { return {Kind::Overlapping, {}, {}}; }
    static constexpr ClosestPoints in_range(const Vec3& p1, const Vec3& p2) { return {Kind::InRange, p1, p2}; }
    static constexpr ClosestPoints out_of_range() { return {Kind::OutOfRange, {}, {}}; }

    constexpr bool operator==(const ClosestPoints&) const = default;
};

}  // namespace fendry3d
