/*
 * Holds the process-wide physics state and the table of live scenes, assembles new physics worlds
 * and carries out steps on their engine sets. create_physics_state has to run before
 * physics_state, whose read and write guards then control access to the shared state. build_world
 * creates the side tables first and hands shares of them to the factories for the query
 * dispatcher, hooks and event handler, so those parts and the world work on the same records.
 * Scenes are reached through numeric handles, which LiveSceneTable turns back into shared pointers
 * under its own mutex. For a step, the caller passes in the simulation and side state it already
 * holds, and run_pipeline_step gathers them into one engine context.
 */
#include "brandor/src/scene.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/logging.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/query/query_dispatcher_chain.hpp"

namespace vlx_brandor {

// Null until create_physics_state publishes the lock. The release store there pairs with the
// acquire loads, so a thread that sees the pointer also sees the fully constructed object behind
// it.
std::atomic<PhysicsStateLock*> PHYSICS_STATE{nullptr};

// Heap-allocated and never freed: exports may still run while the process exits.
LiveSceneTable& LIVE_SCENES = *new LiveSceneTable();

namespace {

constexpr const char* POISONED_MESSAGE = "physics state lock poisoned by an earlier failure";

// Lets one caller create the state while concurrent first callers wait. If the creation throws,
// std::call_once leaves the flag unset and the next caller tries again.
std::once_flag PHYSICS_STATE_CREATED;

// Stands first in the dispatcher chain until the level dispatcher exists: it serves no pair, so
// every query falls through to the default dispatcher, which serves box pairs.
class NoLevelDispatcher final : public brandor::PersistentQueryDispatcher {
public:
    fendry3d::QueryResult<bool> intersection_test(const fendry3d::Pose&, const fendry3d::Shape&,
                                                  const fendry3d::Shape&) const override {
        // Unsupported is not the same as false: false would be a valid answer, "no overlap", and
        // would keep the default dispatcher from being asked.
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<float> distance(const fendry3d::Pose&, const fendry3d::Shape&,
                                          const fendry3d::Shape&) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::Contact>> contact(const fendry3d::Pose&, const fendry3d::Shape&, const fendry3d::Shape&,
                                                        float) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<fendry3d::ClosestPoints> closest_points(const fendry3d::Pose&, const fendry3d::Shape&, const fendry3d::Shape&,
                                                      float) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes(const fendry3d::Pose&, const fendry3d::Vec3&, const fendry3d::Shape&,
                                                                 const fendry3d::Shape&,
                                                                 const fendry3d::CastOptions&) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes_nonlinear(const fendry3d::NonlinearRigidMotion&,
                                                                           const fendry3d::Shape&,
                                                                           const fendry3d::NonlinearRigidMotion&,
                                                                           const fendry3d::Shape&, float, float,
                                                                           bool) const override {
        return fendry3d::Unsupported{};
    }
    // The manifold vector and the workspace are left untouched, so the next dispatcher in the
    // chain gets them exactly as the caller passed them.
    fendry3d::QueryResult<void> contact_manifolds(const fendry3d::Pose&, const fendry3d::Shape&, const fendry3d::Shape&,
                                                  float, std::vector<brandor::ContactManifold>&,
                                                  std::unique_ptr<fendry3d::ContactManifoldsWorkspace>&) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<void> contact_manifold_convex_convex(const fendry3d::Pose&, const fendry3d::Shape&,
                                                               const fendry3d::Shape&,
                                                               const fendry3d::NormalConstraints*,
                                                               const fendry3d::NormalConstraints*, float,
                                                               brandor::ContactManifold&) const override {
        return fendry3d::Unsupported{};
    }
};

}  // namespace

SimulationSceneData::SimulationSceneData(std::shared_ptr<const brandor::PersistentQueryDispatcher> dispatcher,
                                         std::shared_ptr<const brandor::PhysicsHooks> hooks_,
                                         std::shared_ptr<const brandor::EventHandler> events_)
    : narrow_phase(std::move(dispatcher)), hooks(std::move(hooks_)), events(std::move(events_)) {
    // Tests the members, because the parameters hooks_ and events_ have already been moved from
    // and are null here. run_pipeline_step dereferences both pointers without a check and relies
    // on this one.
    if (hooks == nullptr || events == nullptr) fendry3d::panic("a world needs physics hooks and an event handler");
}

// Many readers may hold guards at once. The lock moves into the guard, so the shared hold lasts as
// long as the guard does. A thread must not call write() while it keeps a read guard, since
// std::shared_mutex can't be upgraded or taken again by its owner.
PhysicsStateLock::ReadGuard PhysicsStateLock::read() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Tested after the lock is taken, so a caller that had to wait sees the flag as it stands
    // after the wait, not before it.
    if (poisoned()) fendry3d::panic(POISONED_MESSAGE);
    return ReadGuard(std::move(lock), &state_);
}

// Exclusive: waits until every reader and writer has let go. The guard gets the whole lock object,
// where a read guard gets only the state.
PhysicsStateLock::WriteGuard PhysicsStateLock::write() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (poisoned()) fendry3d::panic(POISONED_MESSAGE);
    return WriteGuard(std::move(lock), this);
}

PhysicsStateLock& physics_state() {
    PhysicsStateLock* state = PHYSICS_STATE.load(std::memory_order_acquire);
    if (state == nullptr) fendry3d::panic("No physics state!");
    return *state;
}

// May be called repeatedly: the first successful call installs the logger and then publishes the
// state, and later calls return that same state.
PhysicsStateLock& create_physics_state() {
    std::call_once(PHYSICS_STATE_CREATED, [] {
        install_logger();
        PHYSICS_STATE.store(new PhysicsStateLock(), std::memory_order_release);
    });
    // Can't be null: call_once returns only after a creation has completed, whichever thread ran
    // it.
    return *PHYSICS_STATE.load(std::memory_order_acquire);
}

// `vm` goes to the world's physics hooks, which call the host back during steps.
std::shared_ptr<WorldCore> build_world(const fendry3d::Vec3& gravity, std::shared_ptr<JavaVM> vm) {
    auto world = std::make_shared<WorldCore>();
    world->side_state = std::make_shared<SideState>();
    world->manifold_records = std::make_shared<CorvelManifoldInfoMap>();
    world->report_buffers = std::make_shared<ReportBufferMap>();
    // The three tables above must exist by now, because the factories copy these shared pointers.
    // `vm` is used by one argument only, so moving it is fine whatever order the arguments are
    // evaluated in.
    world->simulation = std::make_shared<SimulationWorld>(
        make_query_dispatcher(world->side_state, world->manifold_records),
        make_physics_hooks(world->side_state, world->manifold_records, std::move(vm)),
        make_event_handler(world->side_state, world->report_buffers));
    // The temporary returned by write() lasts until the end of this statement, so the world is
    // held for writing just for the insertion.
    world->ground_body = insert_ground_body(*world->simulation->write());
    world->gravity = gravity;
    return world;
}

std::uint64_t LiveSceneTable::insert(std::shared_ptr<PhysicsScene> scene) {
    // The handle is the scene's address, read before the move below empties `scene`. It is unique
    // while the table keeps the scene alive; once a removed scene is freed, a new one may get the
    // same number.
    const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(scene.get()));
    std::unique_lock<std::shared_mutex> hold(mutex_);
    scenes_[handle] = std::move(scene);
    return handle;
}

// Returns a share of the scene, so it stays alive for the caller even if another thread removes it
// right afterwards. The handle is only compared as a key, never dereferenced, so an unknown number
// gives null.
std::shared_ptr<PhysicsScene> LiveSceneTable::find(std::uint64_t handle) const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    return found == scenes_.end() ? nullptr : found->second;
}

std::shared_ptr<PhysicsScene> LiveSceneTable::remove(std::uint64_t handle) {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    if (found == scenes_.end()) return nullptr;
    // Taken out before the erase, so the table never drops the last reference itself: if the scene
    // is destroyed, that happens in the caller, after the mutex is released.
    std::shared_ptr<PhysicsScene> scene = std::move(found->second);
    scenes_.erase(found);
    return scene;
}

std::size_t LiveSceneTable::size() const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    return scenes_.size();
}

// ---- Steps that run on the engine's sets ----

// The level dispatcher is not built yet: its place in the chain is held by one that serves nothing.
std::shared_ptr<const brandor::PersistentQueryDispatcher> make_query_dispatcher(
    [[maybe_unused]] std::shared_ptr<SideState> side_state,
    [[maybe_unused]] std::shared_ptr<CorvelManifoldInfoMap> manifold_records) {
    return std::make_shared<const brandor::QueryDispatcherChain>(std::make_shared<const NoLevelDispatcher>(),
                                                                 std::make_shared<const brandor::DefaultQueryDispatcher>());
}

// The library's hooks are not built yet: until they are, every pair gets plain solved contacts.
std::shared_ptr<const brandor::PhysicsHooks> make_physics_hooks(
    [[maybe_unused]] std::shared_ptr<SideState> side_state,
    [[maybe_unused]] std::shared_ptr<CorvelManifoldInfoMap> manifold_records,
    [[maybe_unused]] std::shared_ptr<JavaVM> vm) {
    return std::make_shared<const brandor::NoPhysicsHooks>();
}

std::shared_ptr<const brandor::EventHandler> make_event_handler(std::shared_ptr<SideState> side_state,
                                                                std::shared_ptr<ReportBufferMap> report_buffers) {
    // The handler becomes a co-owner of both tables, so they live at least as long as it does.
    return std::make_shared<const CorvelEventHandler>(std::move(side_state), std::move(report_buffers));
}

brandor::RigidBodyHandle insert_ground_body(SimulationSceneData& simulation) {
    return simulation.bodies.insert(brandor::RigidBodyBuilder::fixed());
}

// Inserts the chart's level shape as a collider without naming a parent body.
std::optional<brandor::ColliderHandle> insert_chart_collider(SimulationSceneData& simulation, std::uint16_t chart_id,
                                                             std::uint32_t memberships) {
    brandor::ColliderBuilder builder(fendry3d::SharedShape::make(LevelCollider::world(chart_id)));
    builder.friction = 0.5f;
    builder.restitution = 0.0f;
    // The filter has all 32 bits set, so this side turns no group away, and the other collider's
    // filter decides against `memberships`. With memberships 0b0100, for example, a collider whose
    // filter lacks bit 2 doesn't meet the level.
    builder.collision_groups = brandor::CollisionGroups(memberships, 0xFFFFFFFF);
    return simulation.colliders.insert(builder.build());
}

void remove_chart_collider(SimulationSceneData& simulation, brandor::ColliderHandle collider) {
    simulation.colliders.remove(collider, simulation.islands, simulation.bodies, false);
}

// Ropes are not built yet: there is nothing to keep up.
void run_rope_upkeep([[maybe_unused]] const PhysicsScene& scene) {}

void run_constraint_upkeep(const PhysicsScene& scene) { joints::tick(scene); }

// Moving portals are not built yet: no image collider to move.
void refresh_moving_portals([[maybe_unused]] const PhysicsState& state, [[maybe_unused]] CorvelSceneData& side,
                            [[maybe_unused]] SimulationSceneData& simulation) {}

// `state` and `side` are what the hooks and the level dispatcher read during the step, through
// the holds the caller keeps.
void run_pipeline_step(SimulationSceneData& simulation, const fendry3d::Vec3& gravity,
                       const brandor::StepSettings& settings, float dt, [[maybe_unused]] const PhysicsState& state,
                       const CorvelSceneData& side) {
    check_level_bounds_before_step(simulation);
    // The event handler reads the side state through the caller's hold.
    const StepSideStateScope side_scope(side);
    // The hooks and the event handler are passed by dereferencing pointers the constructor has
    // checked. The step length fills the last two fields, so both get the same `dt`.
    brandor::StepContext ctx{simulation.bodies,      simulation.colliders,   simulation.impulse_joints,
                             simulation.islands,     simulation.broad_phase, simulation.narrow_phase,
                             simulation.ccd_solver,  *simulation.hooks,      *simulation.events,
                             settings,               gravity,                dt,
                             dt};
    // side_scope must still be alive during this call. As a named local it is destroyed only on
    // return; an unnamed temporary would end before the step began.
    simulation.pipeline.step(ctx);
}

}  // namespace vlx_brandor
