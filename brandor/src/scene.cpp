#include "brandor/src/scene.hpp"

#include "brandor/src/logging.hpp"
#include "fendry3d/panic.hpp"

namespace vlx_brandor {

std::atomic<PhysicsStateLock*> PHYSICS_STATE{nullptr};

// Heap-allocated and never freed: exports may still run while the process exits.
LiveSceneTable& LIVE_SCENES = *new LiveSceneTable();

namespace {

constexpr const char* POISONED_MESSAGE = "physics state lock poisoned by an earlier failure";

std::once_flag PHYSICS_STATE_CREATED;

}  // namespace

PhysicsStateLock::ReadGuard PhysicsStateLock::read() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (poisoned()) fendry3d::panic(POISONED_MESSAGE);
    return ReadGuard(std::move(lock), &state_);
}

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

PhysicsStateLock& create_physics_state() {
    std::call_once(PHYSICS_STATE_CREATED, [] {
        install_logger();
        PHYSICS_STATE.store(new PhysicsStateLock(), std::memory_order_release);
    });
    return *PHYSICS_STATE.load(std::memory_order_acquire);
}

// `vm` goes to the world's physics hooks, which call the host back during steps.
std::shared_ptr<WorldCore> build_world(const fendry3d::Vec3& gravity, [[maybe_unused]] std::shared_ptr<JavaVM> vm) {
    auto world = std::make_shared<WorldCore>();
    world->side_state = std::make_shared<SideState>();
    world->manifold_records = std::make_shared<CorvelManifoldInfoMap>();
    world->report_buffers = std::make_shared<ReportBufferMap>();
    world->simulation = std::make_shared<SimulationWorld>();
    world->ground_body = insert_ground_body(*world->simulation->write());
    world->gravity = gravity;
    return world;
}

std::uint64_t LiveSceneTable::insert(std::shared_ptr<PhysicsScene> scene) {
    const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(scene.get()));
    std::unique_lock<std::shared_mutex> hold(mutex_);
    scenes_[handle] = std::move(scene);
    return handle;
}

std::shared_ptr<PhysicsScene> LiveSceneTable::find(std::uint64_t handle) const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    return found == scenes_.end() ? nullptr : found->second;
}

std::shared_ptr<PhysicsScene> LiveSceneTable::remove(std::uint64_t handle) {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    if (found == scenes_.end()) return nullptr;
    std::shared_ptr<PhysicsScene> scene = std::move(found->second);
    scenes_.erase(found);
    return scene;
}

std::size_t LiveSceneTable::size() const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    return scenes_.size();
}

// ---- Steps that run on the engine's sets ----
// The world does not hold the engine's sets yet, so these have nothing to act on.

std::optional<HandleSlot> insert_ground_body([[maybe_unused]] SimulationSceneData& simulation) { return std::nullopt; }

std::optional<HandleSlot> insert_chart_collider([[maybe_unused]] SimulationSceneData& simulation,
                                                [[maybe_unused]] std::uint16_t chart_id,
                                                [[maybe_unused]] std::uint32_t memberships) {
    return std::nullopt;
}

void remove_chart_collider([[maybe_unused]] SimulationSceneData& simulation, [[maybe_unused]] HandleSlot collider) {}

void run_rope_upkeep([[maybe_unused]] const PhysicsScene& scene) {}

void run_constraint_upkeep([[maybe_unused]] const PhysicsScene& scene) {}

void refresh_moving_portals([[maybe_unused]] const PhysicsState& state, [[maybe_unused]] CorvelSceneData& side,
                            [[maybe_unused]] SimulationSceneData& simulation) {}

void run_pipeline_step([[maybe_unused]] SimulationSceneData& simulation, [[maybe_unused]] const fendry3d::Vec3& gravity,
                       [[maybe_unused]] const brandor::StepSettings& settings,
                       [[maybe_unused]] const PhysicsState& state, [[maybe_unused]] const CorvelSceneData& side) {}

}  // namespace vlx_brandor
