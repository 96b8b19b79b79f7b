#pragma once

// The process-wide physics state, the world that all charts of the process share, and the per-chart
// scene record behind each scene handle.

#include "brandor/src/dispatcher.hpp"
#include "brandor/src/event_handler.hpp"
#include "brandor/src/joints.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "dovrak/src/level.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/physics_pipeline.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vlx_brandor {

// A reader-writer lock around one value. A failure while it is held does not mark it: the next
// holder finds the value as the failed holder left it.
template <class T>
class RwLock {
public:
    // Shared access for reading; the lock is held while the guard lives.
    class ReadGuard {
    public:
        explicit ReadGuard(const RwLock& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    // Exclusive access for writing; the lock is held while the guard lives.
    class WriteGuard {
    public:
        explicit WriteGuard(RwLock& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// The process-wide state: the voxel collider table and the step settings that every world and
// chart of the process shares.
struct PhysicsState {
    VoxelColliderMap voxel_colliders;
    brandor::StepSettings step_settings;
    // The minimum island size the host configured; stored for the host, read by no stage of a step.
    std::uint64_t min_island_size = 128;
};

// The reader-writer lock around the physics state. Unlike the world's locks it remembers a failure
// that escaped a write hold after that hold had begun changing the state (`WriteGuard::change`):
// the state may then be half-changed, so every later acquisition fails. Checks and host reads come
// before the lock is taken, so bad input never marks it.
class PhysicsStateLock {
public:
    class ReadGuard {
    public:
        const PhysicsState& operator*() const { return *state_; }
        const PhysicsState* operator->() const { return state_; }

    private:
        friend class PhysicsStateLock;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const PhysicsState* state)
            : lock_(std::move(lock)), state_(state) {}
        std::shared_lock<std::shared_mutex> lock_;
        const PhysicsState* state_;
    };

    class WriteGuard {
    public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard(WriteGuard&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(other.owner_), exceptions_at_change_(other.exceptions_at_change_) {
            other.exceptions_at_change_ = -1;
        }
        ~WriteGuard() {
            // Unwinding out of a hold that had begun changing the state leaves the lock poisoned.
            if (exceptions_at_change_ >= 0 && std::uncaught_exceptions() > exceptions_at_change_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }
        // The state, for reading, without marking the hold as changing it.
        const PhysicsState& view() const { return owner_->state_; }
        // The state, for changing it: from here on a failure that escapes this hold poisons the lock.
        PhysicsState& change() {
            if (exceptions_at_change_ < 0) exceptions_at_change_ = std::uncaught_exceptions();
            return owner_->state_;
        }

    private:
        friend class PhysicsStateLock;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, PhysicsStateLock* owner)
            : lock_(std::move(lock)), owner_(owner) {}
        std::unique_lock<std::shared_mutex> lock_;
        PhysicsStateLock* owner_;
        int exceptions_at_change_ = -1;
    };

    // Shared hold; fails when the lock is poisoned.
    ReadGuard read() const;
    // Exclusive hold; fails when the lock is poisoned.
    WriteGuard write();
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    PhysicsState state_;
};

// The process-wide physics state: null until the first `initialize` creates it, never destroyed.
extern std::atomic<PhysicsStateLock*> PHYSICS_STATE;

// The physics state; fails with "No physics state!" before the first `initialize`.
PhysicsStateLock& physics_state();

// Creates the physics state on the first call (installing the logger first) and returns it.
PhysicsStateLock& create_physics_state();

// A chart's static level: its chunk sections and region octrees, filled by the chunk methods.
using dovrak::ChartData;

// The library's side state of one world, behind its own reader-writer lock. Host body ids are the
// host's signed 32-bit ids sign-extended to 64 bits wherever they are keys. The host-constraint set,
// the ropes and the image anchors join this record with their modules.
struct CorvelSceneData {
    // Each chart's sections and octrees by chart id.
    std::unordered_map<std::uint16_t, ChartData> chart_data;
    // The host constraints of every chart by constraint id.
    CorvelJointSet constraints;
    // The last rope id handed out; ropes are numbered from 1.
    std::uint64_t last_rope_id = 0;
    // The level record of each sub-level and kinematic contraption by host id.
    std::unordered_map<std::int64_t, ActiveLevelColliderInfo> level_records;
    // The body of each box and sub-level by host body id.
    std::unordered_map<std::int64_t, brandor::RigidBodyHandle> body_ids;
    // The host sub-level ids of each chart.
    std::unordered_map<std::uint16_t, std::unordered_set<std::int64_t>> sub_levels;
    // Body pairs whose contacts are suppressed, each stored smaller id first.
    std::set<std::pair<std::int64_t, std::int64_t>> excluded_pairs;
    // Host body ids whose level record has received anchored clip regions; it only grows.
    std::unordered_set<std::int64_t> anchored_clip_regions;
};

// The engine half of one world, behind its own reader-writer lock: the pipeline, the body and
// collider sets, the island manager, the broad and narrow phase, the joint sets, the
// continuous-collision solver, and the library's physics hooks and event handler.
struct SimulationSceneData {
    brandor::PhysicsPipeline pipeline;
    brandor::RigidBodySet bodies;
    brandor::ColliderSet colliders;
    brandor::IslandManager islands;
    brandor::BroadPhaseBvh broad_phase;
    // Asks the world's dispatcher chain (level pairs first, then the default dispatcher).
    brandor::NarrowPhase narrow_phase;
    brandor::ImpulseJointSet impulse_joints;
    brandor::CCDSolver ccd_solver;
    // The hooks and the event handler every step of this world runs with.
    std::shared_ptr<const brandor::PhysicsHooks> hooks;
    std::shared_ptr<const brandor::EventHandler> events;

    // Empty sets; the narrow phase asks `dispatcher`. None of the three may be null.
    SimulationSceneData(std::shared_ptr<const brandor::PersistentQueryDispatcher> dispatcher,
                        std::shared_ptr<const brandor::PhysicsHooks> hooks_,
                        std::shared_ptr<const brandor::EventHandler> events_);
};

using SimulationWorld = RwLock<SimulationSceneData>;
using SideState = RwLock<CorvelSceneData>;

// The world that all charts of the process share while at least one of them lives. Every scene
// holds it; the registry holds only a weak reference, so the world goes with its last scene.
struct WorldCore {
    std::shared_ptr<SimulationWorld> simulation;
    std::shared_ptr<SideState> side_state;
    std::shared_ptr<CorvelManifoldInfoMap> manifold_records;
    std::shared_ptr<ReportBufferMap> report_buffers;
    // The world's one fixed body.
    brandor::RigidBodyHandle ground_body = brandor::RigidBodyHandle::invalid();
    // Counts the charts created in this world; its low 16 bits are the next chart id.
    std::atomic<std::uint64_t> chart_counter{0};
    // The gravity the world steps with, m/s²: that of the chart that built it.
    fendry3d::Vec3 gravity;
};

// Builds an empty world stepping with `gravity`, holding the host virtual machine for its hooks.
std::shared_ptr<WorldCore> build_world(const fendry3d::Vec3& gravity, std::shared_ptr<JavaVM> vm);

// One chart: the record behind a scene handle.
struct PhysicsScene {
    std::shared_ptr<JavaVM> vm;
    std::shared_ptr<WorldCore> world;
    std::shared_ptr<SimulationWorld> simulation;
    std::shared_ptr<SideState> side_state;
    std::shared_ptr<ReportedCollisionBuffer> report_buffer;
    std::shared_ptr<CorvelManifoldInfoMap> manifold_records;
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

// The scenes the host holds, by scene handle (the address of the scene record). The table holds
// the host's reference from `initialize` to `dispose`; a handle that is not in it names no scene.
// Its lock is taken alone, never while another lock of the library is held.
class LiveSceneTable {
public:
    // Adds `scene` and returns its handle.
    std::uint64_t insert(std::shared_ptr<PhysicsScene> scene);
    // The scene of `handle`, or null.
    std::shared_ptr<PhysicsScene> find(std::uint64_t handle) const;
    // Takes the scene of `handle` out of the table and returns it, or null.
    std::shared_ptr<PhysicsScene> remove(std::uint64_t handle);
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<PhysicsScene>> scenes_;
};

// The process-wide table of live scenes, never destroyed.
extern LiveSceneTable& LIVE_SCENES;

// ---- Steps that run on the engine's sets, filled in as the library's modules are built ----

// The dispatcher chain of a world's narrow phase: the level dispatcher (which serves the pairs with
// a level collider and reads the side state and the manifold records), then the default one.
std::shared_ptr<const brandor::PersistentQueryDispatcher> make_query_dispatcher(
    std::shared_ptr<SideState> side_state, std::shared_ptr<CorvelManifoldInfoMap> manifold_records);

// The physics hooks of a world: they read the side state and the manifold records and call the
// host back through `vm` for block parameters.
std::shared_ptr<const brandor::PhysicsHooks> make_physics_hooks(std::shared_ptr<SideState> side_state,
                                                                 std::shared_ptr<CorvelManifoldInfoMap> manifold_records,
                                                                 std::shared_ptr<JavaVM> vm);

// The event handler of a world: it files collision reports into the charts' report buffers.
std::shared_ptr<const brandor::EventHandler> make_event_handler(std::shared_ptr<SideState> side_state,
                                                                std::shared_ptr<ReportBufferMap> report_buffers);

// Inserts the world's fixed ground body at the identity pose with the builder's other defaults;
// its handle.
brandor::RigidBodyHandle insert_ground_body(SimulationSceneData& simulation);

// Builds a chart's static level collider (identity pose, no parent body, friction 0.5, restitution
// 0, memberships `memberships`, filter all bits) and inserts it; its handle.
std::optional<brandor::ColliderHandle> insert_chart_collider(SimulationSceneData& simulation, std::uint16_t chart_id,
                                                             std::uint32_t memberships);

// Removes a chart's level collider without waking the bodies that touch it.
void remove_chart_collider(SimulationSceneData& simulation, brandor::ColliderHandle collider);

// The rope upkeep of a chart; takes the side state and then the simulation world itself.
void run_rope_upkeep(const PhysicsScene& scene);

// The host-constraint upkeep of a chart; takes the side state and then the simulation world itself.
void run_constraint_upkeep(const PhysicsScene& scene);

// Moves the image colliders of moving portals; runs under the step's holds.
void refresh_moving_portals(const PhysicsState& state, CorvelSceneData& side, SimulationSceneData& simulation);

// One pipeline step of `dt` seconds of the world with `gravity` (m/s²) and `settings`; runs under
// the step's holds.
// A sub-level or contraption collider without its box yet fails the step before the engine's sets
// are touched.
void run_pipeline_step(SimulationSceneData& simulation, const fendry3d::Vec3& gravity,
                       const brandor::StepSettings& settings, float dt, const PhysicsState& state,
                       const CorvelSceneData& side);

}  // namespace vlx_brandor
