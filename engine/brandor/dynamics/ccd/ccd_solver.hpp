#pragma once

// Continuous collision: keeps bodies that move far within one step from passing through other
// colliders. Before a substep it finds the earliest time of impact within the remaining time, so
// the pipeline can end the substep shortly after it; after the solve it casts every fast collider
// from its current pose to the pose the solver gave it and pulls the next pose of every body that
// would hit something back to about its first impact.
//
// Only bodies that ask for it (`sweep_enabled`) are ever marked fast (`sweep_active`), and only
// marked bodies are swept. Both searches first store in the broad phase's tree a box swept over the
// motion of every collider of a fast body and take their candidates from that tree.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/query/nonlinear_rigid_motion.hpp"
#include "fendry3d/query/query_dispatcher.hpp"

namespace brandor {

class BroadPhaseBvh;
class Collider;
class ColliderSet;
class EventHandler;
class IslandManager;
class NarrowPhase;
class PhysicsHooks;
class RigidBodySet;
struct RigidBody;

// One time of impact between two colliders, measured from the start of the substep.
struct TOIEntry {
    // The parent handles of the two colliders (whether or not those bodies still exist).
    std::optional<RigidBodyHandle> body1;
    std::optional<RigidBodyHandle> body2;
    // Seconds from the start of the substep.
    float time = 0.0f;
    ColliderHandle collider1;
    ColliderHandle collider2;
    // A sensor pair, or one whose solver groups keep them apart: never clamped, it only serves to
    // find sensors crossed within the substep.
    bool overlap_only = false;

    // The first impact of the two colliders within [`start_time`, `end_time`] seconds, cast through
    // `dispatcher`. A side without a body stays at its collider's pose; a side with a frozen time
    // stops at its pose of that time. `smallest_dist` (metres) is the deepest contact the pair
    // already has, which widens the thickness the pair must close before a cast is worth it.
    // Stops with "assertion failed: start_time <= end_time" when the interval is reversed or NaN.
    static std::optional<TOIEntry> try_from_colliders(const fendry3d::QueryDispatcher& dispatcher,
                                                      ColliderHandle handle1, ColliderHandle handle2,
                                                      const Collider& collider1, const Collider& collider2,
                                                      const RigidBody* body1, const RigidBody* body2,
                                                      std::optional<float> frozen1, std::optional<float> frozen2,
                                                      float start_time, float end_time, float smallest_dist);
};

// What the impact prediction found within a substep.
struct PredictedImpacts {
    // Per body, the time within the substep of its first impact (seconds), about which it stops.
    using FrozenBodies = std::unordered_map<RigidBodyHandle, float>;

    // Absent when no body hits anything within the substep.
    std::optional<FrozenBodies> frozen_bodies;

    static PredictedImpacts nothing() { return {}; }
    bool is_nothing() const { return !frozen_bodies.has_value(); }
};

// The motion of `body` from its current pose with its solved velocities: it turns about its centre
// of mass while the centre moves in a straight line.
fendry3d::NonlinearRigidMotion solved_motion(const RigidBody& body);

// The continuous-collision solver; it holds no state.
class CCDSolver {
public:
    CCDSolver() = default;

    // Sets `sweep_active` of every awake body with `sweep_enabled` to whether it moves far enough
    // over `dt` seconds to need continuous collision (with or without its accumulated forces); true
    // when at least one is marked. Other bodies keep their flag.
    bool update_ccd_active_flags(const IslandManager& islands, RigidBodySet& bodies, float dt,
                                 bool include_forces) const;
    // The same over `awake_bodies`, the bodies of the awake islands in awake order as the caller
    // listed them.
    bool update_ccd_active_flags(std::span<const RigidBodyHandle> awake_bodies, RigidBodySet& bodies, float dt,
                                 bool include_forces) const;

    // The earliest time of impact of a marked body within [0, `dt`), seconds; nothing when there is
    // none before `dt`. Only `length_scale` of the settings is read. Leaves swept boxes in the
    // broad phase's tree.
    std::optional<float> find_first_impact(float dt, const StepSettings& settings, const IslandManager& islands,
                                           const RigidBodySet& bodies, const ColliderSet& colliders,
                                           BroadPhaseBvh& broad_phase, const NarrowPhase& narrow_phase,
                                           const PhysicsHooks& hooks) const;

    // The first impacts of the marked bodies between their poses and their next poses, over the
    // substep of `dt` seconds; raises collision events for sensors that a fast body crossed
    // completely within the substep. Leaves swept boxes in the broad phase's tree.
    PredictedImpacts predict_impacts_at_next_positions(float dt, const StepSettings& settings,
                                                       const IslandManager& islands,
                                                       const RigidBodySet& bodies, const ColliderSet& colliders,
                                                       BroadPhaseBvh& broad_phase, const NarrowPhase& narrow_phase,
                                                       const PhysicsHooks& hooks, const EventHandler& events) const;

    // Pulls the next pose of every frozen body back along its solved motion to about its first
    // impact (never earlier than a small fraction of its thickness allows, never later than `dt`).
    // Writes nothing but `next_position`.
    void clamp_motions(float dt, RigidBodySet& bodies, const PredictedImpacts& impacts) const;
};

}  // namespace brandor
