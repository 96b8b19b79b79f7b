#pragma once

// The state model of the library, seen at once:
//
//   process   PHYSICS_STATE   PhysicsState: the voxel collider table and the step settings
//             REGISTRY        a weak reference to the world all charts share (nuv_world_registry)
//             LIVE_SCENES     scene handle -> PhysicsScene (live_scenes)
//   world     WorldCore       the simulation world (the engine's sets), the side state (the
//                             library's records, CorvelSceneData), the manifold records, the
//                             report buffers, the step states, the ground body, the chart
//                             counter and the gravity
//   chart     PhysicsScene    the record behind a scene handle: its world, its report buffer, its
//                             level collider, its id, gravity and body damping
//
// Every scene holds its world; the world goes with its last scene. Exports reach the physics
// state, the side state and the simulation world only through a `Hold`, which takes them in the
// lock order of locks.hpp.

#include "brandor/src/locks.hpp"
#include "brandor/src/manifold_records.hpp"
#include "brandor/src/physics_state.hpp"
#include "brandor/src/report_buffers.hpp"
#include "brandor/src/side_state.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/pipeline/world.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace vlx_brandor {

class StepStates;

// The lock around a world's engine half: its sets, phases, hooks and event handler, and the gravity
// it steps with.
using SimulationWorld = RwLock<brandor::World, LockRank::simulation_world>;

// The world that all charts of the process share while at least one of them lives. Every scene
// holds it; the registry holds only a weak reference, so the world goes with its last scene. The
// simulation world's event handler holds the side state and the report buffers as well.
struct WorldCore {
    std::shared_ptr<SimulationWorld> simulation;
    std::shared_ptr<SideState> side_state;
    std::shared_ptr<CorvelManifoldInfoMap> manifold_records;
    std::shared_ptr<ReportBufferMap> report_buffers;
    // The states a step holds, for the level dispatcher, the hooks and the event handler.
    std::shared_ptr<StepStates> step_states;
    // The world's one fixed body.
    brandor::RigidBodyHandle ground_body = brandor::RigidBodyHandle::invalid();
    // Counts the charts created in this world; its low 16 bits are the next chart id.
    std::atomic<std::uint64_t> chart_counter{0};
    // The gravity of the chart that built the world, m/s²: the simulation world steps with it, and
    // later charts compare theirs with this copy without taking the world's lock.
    fendry3d::Vec3 gravity;
    // Names this world among all the worlds of the process (never 0, never reused), so that
    // process-wide tables can tell the body handles of one world from those of another.
    std::uint64_t serial = 0;
};

// One chart: the record behind a scene handle.
struct PhysicsScene {
    // The host virtual machine, for the hooks' callbacks.
    std::shared_ptr<JavaVM> vm;
    std::shared_ptr<WorldCore> world;
    // This chart's collision reports; the world's report buffers hold it under the chart id.
    std::shared_ptr<ReportedCollisionBuffer> report_buffer;
    // This chart's own gravity as given to `initialize`, m/s² (the world steps with its own).
    fendry3d::Vec3 chart_gravity;
    // Damping given to the bodies the library creates for this chart's sub-levels and ropes.
    float body_damping = 0.0f;
    // The world's ground body.
    std::optional<brandor::RigidBodyHandle> ground_body;
    // This chart's static level collider.
    std::optional<brandor::ColliderHandle> chart_collider;
    std::uint16_t chart_id = 0;
};

// How a hold takes one lock.
enum class Access { none, read, write };

namespace detail {

template <class Lock, Access A>
struct GuardOf {
    using type = std::monostate;
};
template <class Lock>
struct GuardOf<Lock, Access::read> {
    using type = typename Lock::ReadGuard;
};
template <class Lock>
struct GuardOf<Lock, Access::write> {
    using type = typename Lock::WriteGuard;
};

template <Access A, class Lock>
typename GuardOf<Lock, A>::type take(Lock& lock) {
    if constexpr (A == Access::read) {
        return lock.read();
    } else if constexpr (A == Access::write) {
        return lock.write();
    } else {
        return std::monostate{};
    }
}

}  // namespace detail

// The locks one call holds on a world, taken in the lock order (the physics state, the side state,
// then the simulation world) when the hold is made and let go in reverse when it ends. Each lock is
// left alone, read or written as the template arguments say; the physics state fails with
// "No physics state!" before the first `initialize`.
template <Access StateAccess, Access SideAccess, Access SimulationAccess>
class Hold {
public:
    explicit Hold(const WorldCore& world)
        : state_(take_state()),
          side_(detail::take<SideAccess>(*world.side_state)),
          simulation_(detail::take<SimulationAccess>(*world.simulation)) {}
    explicit Hold(const PhysicsScene& scene) : Hold(*scene.world) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The physics state, for reading.
    const PhysicsState& state() const
        requires(StateAccess != Access::none)
    {
        if constexpr (StateAccess == Access::read) {
            return *state_;
        } else {
            return state_.view();
        }
    }
    // The physics state, for changing it (a failure from here on poisons its lock).
    PhysicsState& change_state()
        requires(StateAccess == Access::write)
    {
        return state_.change();
    }
    // The side state: const when read.
    auto& side() const
        requires(SideAccess != Access::none)
    {
        return *side_;
    }
    // The simulation world: const when read.
    auto& simulation() const
        requires(SimulationAccess != Access::none)
    {
        return *simulation_;
    }

private:
    static typename detail::GuardOf<PhysicsStateLock, StateAccess>::type take_state() {
        if constexpr (StateAccess == Access::none) {
            return std::monostate{};
        } else {
            return detail::take<StateAccess>(physics_state());
        }
    }

    typename detail::GuardOf<PhysicsStateLock, StateAccess>::type state_;
    typename detail::GuardOf<SideState, SideAccess>::type side_;
    typename detail::GuardOf<SimulationWorld, SimulationAccess>::type simulation_;
};

// The holds the exports use, named for what they take.
using SideRead = Hold<Access::none, Access::read, Access::none>;
using SideWrite = Hold<Access::none, Access::write, Access::none>;
using SimulationRead = Hold<Access::none, Access::none, Access::read>;
using SimulationWrite = Hold<Access::none, Access::none, Access::write>;
// Both halves of the world, for reading.
using WorldRead = Hold<Access::none, Access::read, Access::read>;
// Both halves of the world, for changing both.
using WorldWrite = Hold<Access::none, Access::write, Access::write>;
// The side state read (to find bodies by host id) and the engine's sets changed.
using SideReadSimulationWrite = Hold<Access::none, Access::read, Access::write>;
// The physics state read and the side state changed (the chunk methods).
using StateReadSideWrite = Hold<Access::read, Access::write, Access::none>;
// The physics state and the side state read and the engine's sets changed (the buoyancy tick).
using StateReadSideReadSimulationWrite = Hold<Access::read, Access::read, Access::write>;
// The physics state read and both halves of the world changed (a step, a level's bounds).
using StateReadWorldWrite = Hold<Access::read, Access::write, Access::write>;

}  // namespace vlx_brandor
