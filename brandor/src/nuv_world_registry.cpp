#include "brandor/src/nuv_world_registry.hpp"

#include "brandor/src/dispatcher.hpp"
#include "brandor/src/event_handler.hpp"
#include "brandor/src/hooks.hpp"
#include "brandor/src/logging.hpp"
#include "brandor/src/step_states.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "fendry3d/query/query_dispatcher_chain.hpp"

#include <atomic>
#include <utility>

namespace vlx_brandor {

// Heap-allocated and never freed: exports may still run while the process exits.
WorldRegistry& REGISTRY = *new WorldRegistry();

namespace {

// Charts whose gravity differs from the world's by more than this (m/s²) are told that the world
// keeps its own.
constexpr float GRAVITY_TOLERANCE = 1e-6f;

// The dispatcher chain of a world's narrow phase, built from what its level queries read (the side
// state, the manifold records and the step states): the level dispatcher, which serves every pair
// with a level collider, then the default dispatcher.
std::shared_ptr<const brandor::PersistentQueryDispatcher> make_query_dispatcher(const WorldCore& world) {
    return std::make_shared<const brandor::QueryDispatcherChain>(
        std::make_shared<const CorvelDispatcher>(world.side_state, world.manifold_records, world.step_states),
        std::make_shared<const brandor::DefaultQueryDispatcher>());
}

// The serial of the last world built in the process.
std::atomic<std::uint64_t> LAST_WORLD_SERIAL{0};

}  // namespace

std::shared_ptr<WorldCore> build_world(const fendry3d::Vec3& gravity, std::shared_ptr<JavaVM> vm) {
    auto world = std::make_shared<WorldCore>();
    world->serial = LAST_WORLD_SERIAL.fetch_add(1, std::memory_order_relaxed) + 1;
    world->side_state = std::make_shared<SideState>();
    world->manifold_records = std::make_shared<CorvelManifoldInfoMap>();
    world->report_buffers = std::make_shared<ReportBufferMap>();
    world->step_states = std::make_shared<StepStates>();
    world->simulation = std::make_shared<SimulationWorld>(make_query_dispatcher(*world));
    world->gravity = gravity;
    const SimulationWrite hold(*world);
    brandor::World& simulation = hold.simulation();
    simulation.set_hooks(std::make_shared<const CorvelPhysicsHooks>(world->side_state, world->manifold_records,
                                                                    std::move(vm), world->serial, world->step_states));
    simulation.set_events(
        std::make_shared<const CorvelEventHandler>(world->side_state, world->report_buffers, world->step_states));
    simulation.gravity = gravity;
    world->ground_body = simulation.insert_body(brandor::RigidBodyBuilder::fixed());
    return world;
}

std::shared_ptr<WorldCore> acquire_world(const fendry3d::Vec3& gravity, const std::shared_ptr<JavaVM>& vm) {
    std::lock_guard<std::mutex> hold(REGISTRY.mutex);
    if (std::shared_ptr<WorldCore> world = REGISTRY.world.lock()) {
        if ((gravity - world->gravity).norm() > GRAVITY_TOLERANCE) {
            log_lazy(Level::Info, LIB_TARGET, [&] {
                return "NUV atlas: chart gravity " + debug_vec3(gravity) + " differs from world gravity " +
                       debug_vec3(world->gravity) +
                       " \u2014 the world steps with the FIRST chart's gravity (assert-uniform, spec v3 \u00a75)";
            });
        }
        return world;
    }
    std::shared_ptr<WorldCore> world = build_world(gravity, vm);
    REGISTRY.world = world;
    log_record(Level::Info, LIB_TARGET, "NUV atlas: world created");
    return world;
}

}  // namespace vlx_brandor
