#include "fendry3d/query/default_query_dispatcher.hpp"

#include "fendry3d/query/sat.hpp"

namespace fendry3d {

bool cuboid_cuboid_intersection_test(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2) {
    // Written as `> 0` so that a NaN separation does not separate the boxes. Each search stops at
    // the first axis that separates them.
    const SeparatingAxis s1 = cuboid_cuboid_find_local_separating_normal_oneway(cube1, cube2, pos12, 0.0f);
    if (s1.separation > 0.0f) return false;
    const SeparatingAxis s2 = cuboid_cuboid_find_local_separating_normal_oneway(cube2, cube1, pos12.inverse(), 0.0f);
    if (s2.separation > 0.0f) return false;
    const SeparatingAxis se = cuboid_cuboid_find_local_separating_edge_twoway(cube1, cube2, pos12, 0.0f);
    return se.separation <= 0.0f;
}

QueryResult<bool> default_intersection_test(const Pose& pos12, const Shape& shape1, const Shape& shape2) {
    const Cuboid* cube1 = shape1.as_cuboid();
    const Cuboid* cube2 = shape2.as_cuboid();
    if (cube1 != nullptr && cube2 != nullptr) return cuboid_cuboid_intersection_test(pos12, *cube1, *cube2);
    return Unsupported{};
}

QueryResult<float> default_distance(const Pose& pos12, const Shape& shape1, const Shape& shape2) {
    return default_dispatcher_distance(pos12, shape1, shape2);
}

}  // namespace fendry3d
