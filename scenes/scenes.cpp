/*
 * Steps a world and fills it with boxes. The floor, the row and the described box all end in the
 * `add_box` overload that takes a body builder, which does the inserting, so body and collider are
 * paired in one place.
 */
#include "scenes/scenes.hpp"

namespace brandor_scenes {

using brandor::ColliderBuilder;
using brandor::RigidBodyBuilder;
using brandor::RigidBodyHandle;
using fendry3d::Vec3;

void PhysicsWorld::step(float dt) {
    settings.time_step = dt;
    // `hooks` and `events` are dereferenced on every step, so neither may be null; a replacement
    // takes effect from the next step.
    pipeline.step(gravity, settings, islands, broad_phase, narrow_phase, bodies, colliders, impulse_joints,
                  multibody_joints, ccd_solver, *hooks, *events);
}

void PhysicsWorld::step_n(std::size_t count, float dt) {
    for (std::size_t i = 0; i < count; ++i) step(dt);
}

RigidBodyHandle add_box(PhysicsWorld& world, const RigidBodyBuilder& body, const Vec3& half_extents, float mass) {
    // The body goes in first because the collider needs its handle as parent.
    const RigidBodyHandle handle = world.bodies.insert(body);
    ColliderBuilder collider = ColliderBuilder::cuboid(half_extents.x, half_extents.y, half_extents.z);
    collider.mass(mass);
    world.colliders.insert_with_parent(collider.build(), handle, world.bodies);
    return handle;
}

RigidBodyHandle add_box(PhysicsWorld& world, const BoxDesc& desc) {
    RigidBodyBuilder body(desc.body_type);
    body.position = desc.pose;
    return add_box(world, body, desc.half_extents, desc.mass);
}

RigidBodyHandle add_floor(PhysicsWorld& world, float top, float half_size, float half_thickness) {
    RigidBodyBuilder body = RigidBodyBuilder::fixed();
    // The translation places the cuboid's centre: top 0 with half thickness 0.5 gives y = −0.5.
    body.translation(Vec3(0.0f, top - half_thickness, 0.0f));
    return add_box(world, body, Vec3(half_size, half_thickness, half_size), 0.0f);
}

std::vector<RigidBodyHandle> add_box_row(PhysicsWorld& world, std::size_t count, float height, float spacing) {
    std::vector<RigidBodyHandle> handles;
    handles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        BoxDesc desc;
        // The row starts at x = 0 and isn't centred: three boxes at spacing 2 stand at 0, 2 and 4.
        // Spacing below 1 makes neighbours overlap.
        desc.pose = fendry3d::Pose::from_translation(Vec3(static_cast<float>(i) * spacing, height, 0.0f));
        handles.push_back(add_box(world, desc));
    }
    return handles;
}

}  // namespace brandor_scenes
