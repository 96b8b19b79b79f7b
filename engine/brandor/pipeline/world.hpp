#pragma once

// The owner of one simulation world: every set and phase a step needs, the hooks and event handler
// the steps run with, and the gravity. Callers create, attach and remove through it and step it;
// they never assemble the parts by hand.

#include <memory>
#include <optional>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/physics_pipeline.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

// Standard gravity, metres per second squared, pointing down the y axis.
inline constexpr float STANDARD_GRAVITY = -9.81f;

// One simulation world. The sets and phases are public so that callers read and change bodies,
// colliders and joints in place (`world.bodies.index_mut(h)`), as they would through the sets;
// the operations that must touch several parts together (removing a body with its colliders and
// joints, for instance) are the world's own methods, so no caller repeats their sequence.
class World {
public:
    // An empty world whose narrow phase asks the default query dispatcher, with hooks and an event
    // handler that change nothing, under standard gravity.
    World();
    // An empty world whose narrow phase asks `dispatcher` (not null).
    explicit World(std::shared_ptr<const PersistentQueryDispatcher> dispatcher);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Advances the world by `dt` seconds with `settings`. The step's length is this argument only:
    // `settings` is read, never written, so callers may share one copy between threads. A broken
    // invariant stops the step with its message; the world is then left as far as the step got.
    void step(float dt, const StepSettings& settings);

    // Inserts `body` and attaches `colliders` to it, in order; returns the body's handle.
    RigidBodyHandle insert_body(RigidBody body, std::vector<Collider> colliders = {});
    RigidBodyHandle insert_body(const RigidBodyBuilder& body, std::vector<Collider> colliders = {});
    // Attaches `collider` to the body `parent`; stops with "Parent rigid body not found." when
    // `parent` names no body.
    ColliderHandle attach_collider(Collider collider, RigidBodyHandle parent);
    // Removes the collider; with `wake_up` its body wakes. A handle that names no collider removes
    // nothing and returns nothing.
    std::optional<Collider> remove_collider(ColliderHandle handle, bool wake_up);
    // Removes the body, its colliders and its joints: the body leaves its island, its colliders go
    // without waking anything, and the bodies at the other end of its joints wake at the next step.
    // A handle that names no body removes nothing and returns nothing.
    std::optional<RigidBody> remove_body(RigidBodyHandle handle);

    // Adds a joint from `body1` to `body2`; both bodies wake at the next step.
    ImpulseJointHandle insert_joint(RigidBodyHandle body1, RigidBodyHandle body2, const GenericJoint& data);
    // Removes the joint; with `wake_up` its bodies wake. A handle that names no joint removes
    // nothing and returns nothing.
    std::optional<ImpulseJoint> remove_joint(ImpulseJointHandle handle, bool wake_up);

    // The hooks and the event handler every step runs with; setting null restores the ones that
    // change nothing. They are shared, so a caller may keep its own reference.
    void set_hooks(std::shared_ptr<const PhysicsHooks> hooks);
    void set_events(std::shared_ptr<const EventHandler> events);
    const PhysicsHooks& hooks() const { return *hooks_; }
    const EventHandler& events() const { return *events_; }

    // The body named by `handle`; stops with "No element at index" for a stale handle.
    const RigidBody& body(RigidBodyHandle handle) const { return bodies.index(handle); }
    // The body for change, marked modified as a caller's change is.
    RigidBody& body_mut(RigidBodyHandle handle) { return bodies.index_mut(handle); }

    RigidBodySet bodies;
    ColliderSet colliders;
    ImpulseJointSet impulse_joints;
    IslandManager islands;
    BroadPhaseBvh broad_phase;
    NarrowPhase narrow_phase;
    CCDSolver ccd_solver;
    PhysicsPipeline pipeline;
    // Metres per second squared.
    fendry3d::Vec3 gravity{0.0f, STANDARD_GRAVITY, 0.0f};

private:
    std::shared_ptr<const PhysicsHooks> hooks_;
    std::shared_ptr<const EventHandler> events_;
};

}  // namespace brandor
