#pragma once

// Test scenes shared by the tests, the benchmarks and the demo: builders that place bodies in a
// simulation world.

#include <cstddef>
#include <vector>

#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/pipeline/world.hpp"
#include "fendry3d/math.hpp"

namespace brandor_scenes {

// Standard gravity, metres per second squared, pointing down the y axis.
using brandor::STANDARD_GRAVITY;

// What `add_box` builds: a body of `body_type` at `pose` carrying one cuboid of half extents
// `half_extents` (metres) weighing `mass` kg (spread uniformly), with the builder's other defaults.
struct BoxDesc {
    fendry3d::Vec3 half_extents{0.5f, 0.5f, 0.5f};
    fendry3d::Pose pose = fendry3d::Pose::identity();
    float mass = 1.0f;
    brandor::RigidBodyType body_type = brandor::RigidBodyType::Dynamic;
};

// Inserts a box body with its collider and returns the body's handle.
brandor::RigidBodyHandle add_box(brandor::World& world, const BoxDesc& desc);
// Inserts a box body built from `body` (its pose, velocities, damping, type ...) with one cuboid of
// `half_extents` metres weighing `mass` kg.
brandor::RigidBodyHandle add_box(brandor::World& world, const brandor::RigidBodyBuilder& body,
                                 const fendry3d::Vec3& half_extents, float mass);

// A fixed floor: a cuboid of half extents (`half_size`, `half_thickness`, `half_size`) metres whose
// top face lies at height `top`.
brandor::RigidBodyHandle add_floor(brandor::World& world, float top = 0.0f, float half_size = 50.0f,
                                   float half_thickness = 0.5f);

// `count` unit boxes in a row along x, `spacing` metres apart, at height `height`.
std::vector<brandor::RigidBodyHandle> add_box_row(brandor::World& world, std::size_t count, float height,
                                                  float spacing = 2.0f);

}  // namespace brandor_scenes
