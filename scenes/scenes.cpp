/*
 * Places single boxes, a fixed floor and evenly spaced rows in a world, all ending in the add_box
 * overload that takes a body builder, which makes the one cuboid collider and inserts it together
 * with its body.
 */
#include "scenes/scenes.hpp"

#include <utility>

#include "engine/brandor/geometry/collider_builder.hpp"

namespace brandor_scenes {

using brandor::ColliderBuilder;
using brandor::RigidBodyBuilder;
using brandor::RigidBodyHandle;
using fendry3d::Vec3;

RigidBodyHandle add_box(brandor::World& world, const RigidBodyBuilder& body, const Vec3& half_extents, float mass) {
    ColliderBuilder collider = ColliderBuilder::cuboid(half_extents.x, half_extents.y, half_extents.z);
    collider.mass(mass);
    std::vector<brandor::Collider> colliders;
    colliders.push_back(collider.build());
    return world.insert_body(body, std::move(colliders));
}

RigidBodyHandle add_box(brandor::World& world, const BoxDesc& desc) {
    RigidBodyBuilder body(desc.body_type);
    body.position = desc.pose;
    return add_box(world, body, desc.half_extents, desc.mass);
}

RigidBodyHandle add_floor(brandor::World& world, float top, float half_size, float half_thickness) {
    RigidBodyBuilder body = RigidBodyBuilder::fixed();
    // The position is the cuboid's centre, so it lies half a thickness below the top: top 0 with
    // half_thickness 0.5 gives y = −0.5.
    body.translation(Vec3(0.0f, top - half_thickness, 0.0f));
    return add_box(world, body, Vec3(half_size, half_thickness, half_size), 0.0f);
}

std::vector<RigidBodyHandle> add_box_row(brandor::World& world, std::size_t count, float height, float spacing) {
    std::vector<RigidBodyHandle> handles;
    handles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        BoxDesc desc;
        // The row starts at x = 0 and is not centred: three boxes at spacing 2 stand at 0, 2 and
        // 4.
        desc.pose = fendry3d::Pose::from_translation(Vec3(static_cast<float>(i) * spacing, height, 0.0f));
        handles.push_back(add_box(world, desc));
    }
    return handles;
}

}  // namespace brandor_scenes
