#pragma once

// Test scenes shared by the tests, the benchmarks and the demo: a small world fixture that owns
// every part of a simulation world and steps it, and builders that place bodies in it.

#include <cstddef>
#include <vector>

#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/joint/multibody_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/physics_pipeline.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

namespace brandor_scenes {

// Standard gravity, metres per second squared, pointing down the y axis.
inline constexpr float STANDARD_GRAVITY = -9.81f;

// A whole simulation world: the sets, the island manager, the broad and narrow phase, the pipeline
// and its settings, with hooks and an event handler that change nothing. Hooks and events can be
// replaced by pointing `hooks` and `events` at the caller's own (which must outlive the steps).
struct PhysicsWorld {
    brandor::RigidBodySet bodies;
    brandor::ColliderSet colliders;
    brandor::ImpulseJointSet impulse_joints;
    brandor::MultibodyJointSet multibody_joints;
    brandor::IslandManager islands;
    brandor::BroadPhaseBvh broad_phase;
    brandor::NarrowPhase narrow_phase;
    brandor::CCDSolver ccd_solver;
    brandor::PhysicsPipeline pipeline;
    brandor::StepSettings settings;
    // Metres per second squared.
    fendry3d::Vec3 gravity{0.0f, STANDARD_GRAVITY, 0.0f};
    brandor::NoPhysicsHooks no_hooks;
    brandor::NoEventHandler no_events;
    const brandor::PhysicsHooks* hooks = &no_hooks;
    const brandor::EventHandler* events = &no_events;

    PhysicsWorld() = default;
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    // One pipeline step of `dt` seconds (stored as the settings' time step, as the host's step does).
    void step(float dt);
    // `count` steps of `dt` seconds each.
    void step_n(std::size_t count, float dt);

    // The body named by `handle`; stops with "No element at index" for a stale handle.
    const brandor::RigidBody& body(brandor::RigidBodyHandle handle) const { return bodies.index(handle); }
    // The body for change, marked modified as a caller's change is.
    brandor::RigidBody& body_mut(brandor::RigidBodyHandle handle) { return bodies.index_mut(handle); }
};

// What `add_box` builds: a body of `body_type` at `pose` carrying one cuboid of half extents
// `half_extents` (metres) weighing `mass` kg (spread uniformly), with the builder's other defaults.
struct BoxDesc {
    fendry3d::Vec3 half_extents{0.5f, 0.5f, 0.5f};
    fendry3d::Pose pose = fendry3d::Pose::identity();
    float mass = 1.0f;
    brandor::RigidBodyType body_type = brandor::RigidBodyType::Dynamic;
};

// Inserts a box body with its collider and returns the body's handle.
brandor::RigidBodyHandle add_box(PhysicsWorld& world, const BoxDesc& desc);
// Inserts a box body built from `body` (its pose, velocities, damping, type ...) with one cuboid of
// `half_extents` metres weighing `mass` kg.
brandor::RigidBodyHandle add_box(PhysicsWorld& world, const brandor::RigidBodyBuilder& body,
                                 const fendry3d::Vec3& half_extents, float mass);

// A fixed floor: a cuboid of half extents (`half_size`, `half_thickness`, `half_size`) metres whose
// top face lies at height `top`.
brandor::RigidBodyHandle add_floor(PhysicsWorld& world, float top = 0.0f, float half_size = 50.0f,
                                   float half_thickness = 0.5f);

// `count` unit boxes in a row along x, `spacing` metres apart, at height `height`.
std::vector<brandor::RigidBodyHandle> add_box_row(PhysicsWorld& world, std::size_t count, float height,
                                                  float spacing = 2.0f);

}  // namespace brandor_scenes
