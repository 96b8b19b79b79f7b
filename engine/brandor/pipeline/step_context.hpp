#pragma once

// What every phase of one pipeline step reads: the world's parts, the settings, the gravity, the
// hooks and events, and the step's times, so that no phase takes a dozen separate arguments.

#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

class BroadPhaseBvh;
class CCDSolver;
class ColliderSet;
class EventHandler;
class ImpulseJointSet;
class IslandManager;
class NarrowPhase;
class PhysicsHooks;
class RigidBodySet;

// The parts and times of one step. Made by the world's step and handed to every phase by
// reference; it borrows everything and owns nothing.
struct StepContext {
    RigidBodySet& bodies;
    ColliderSet& colliders;
    ImpulseJointSet& impulse_joints;
    IslandManager& islands;
    BroadPhaseBvh& broad_phase;
    NarrowPhase& narrow_phase;
    CCDSolver& ccd_solver;
    const PhysicsHooks& hooks;
    const EventHandler& events;
    const StepSettings& settings;
    // Metres per second squared.
    fendry3d::Vec3 gravity;
    // Length of the whole step, seconds.
    float dt = 0.0f;
    // Length of the running substep, seconds: the whole step's until the first substep is cut, so
    // the first collision detection looks one whole step ahead.
    float substep_dt = 0.0f;
};

}  // namespace brandor
