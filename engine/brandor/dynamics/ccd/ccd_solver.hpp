#pragma once

// Continuous collision: keeps bodies that move far within one step from passing through other
// colliders, by splitting the step at the earliest impact and pulling fast bodies back to their
// first impact after the solve.
//
// This is the solver's seam in the pipeline. It marks no body as fast, so it finds no impact and
// clamps nothing: the pipeline's substep loop runs exactly as it does when continuous collision is
// on but finds nothing to do.

#include <optional>

#include "engine/brandor/pipeline/step_settings.hpp"

namespace brandor {

class BroadPhaseBvh;
class ColliderSet;
class EventHandler;
class IslandManager;
class NarrowPhase;
class PhysicsHooks;
class RigidBodySet;

// What the impact prediction found within a substep.
struct PredictedImpacts {
    // True when no body hits anything within the substep (always, for now).
    bool nothing = true;
};

// The continuous-collision solver; it holds no state.
class CCDSolver {
public:
    CCDSolver() = default;

    // Marks the awake bodies that need continuous collision over `dt` seconds (with or without
    // their accumulated forces); true when at least one is marked. Marks none.
    bool update_ccd_active_flags(const IslandManager&, RigidBodySet&, float /*dt*/, bool /*include_forces*/) const {
        return false;
    }

    // The earliest time of impact of a marked body within [0, `dt`), seconds. Finds none.
    std::optional<float> find_first_impact(float /*dt*/, const StepSettings&, const IslandManager&,
                                           const RigidBodySet&, const ColliderSet&, BroadPhaseBvh&,
                                           const NarrowPhase&, const PhysicsHooks&) const {
        return std::nullopt;
    }

    // The first impacts of the marked bodies between their poses and their next poses. Finds none.
    PredictedImpacts predict_impacts_at_next_positions(const StepSettings&, const IslandManager&,
                                                       const RigidBodySet&, const ColliderSet&, BroadPhaseBvh&,
                                                       const NarrowPhase&, const PhysicsHooks&,
                                                       const EventHandler&) const {
        return PredictedImpacts{};
    }

    // Pulls the next pose of every body in `impacts` back to about its first impact; with nothing
    // predicted, changes nothing.
    void clamp_motions(float /*dt*/, RigidBodySet&, const PredictedImpacts&) const {}
};

}  // namespace brandor
