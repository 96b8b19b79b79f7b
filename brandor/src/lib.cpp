#include "brandor/src/lib.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/dispatcher.hpp"
#include "brandor/src/event_handler.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/hooks.hpp"
#include "brandor/src/host_ranges.hpp"
#include "brandor/src/live_scenes.hpp"
#include "brandor/src/logging.hpp"
#include "brandor/src/moving_portals.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/nuv_world_registry.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/step_states.hpp"
#include "brandor/src/upkeep.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace vlx_brandor {

namespace {

bool is_finite(const fendry3d::Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Takes the next chart id of `world` that no live chart holds and registers `buffer` under it.
// Ids are the chart counter's low 16 bits, so they come round again after 65536 charts; an id a live
// chart still holds is passed over, since two live charts under one id would share one report
// buffer and one set of sections, and disposing either would take both away from the other. A live
// chart is one whose report buffer is registered: `initialize` registers it and `dispose` removes it
// last.
std::uint16_t register_chart(WorldCore& world, const std::shared_ptr<ReportedCollisionBuffer>& buffer) {
    for (std::uint32_t tried = 0; tried <= std::numeric_limits<std::uint16_t>::max(); ++tried) {
        const auto chart_id = static_cast<std::uint16_t>(world.chart_counter.fetch_add(1, std::memory_order_relaxed));
        ReportBufferMap::accessor slot;
        if (world.report_buffers->insert(slot, chart_id)) {
            slot->second = buffer;
            return chart_id;
        }
    }
    fendry3d::panic(TOO_MANY_CHARTS);
}

jlong initialize(JNIEnv* env, jdouble gravity_x, jdouble gravity_y, jdouble gravity_z, jdouble damping) {
    const fendry3d::Vec3 gravity{to_f32(gravity_x), to_f32(gravity_y), to_f32(gravity_z)};
    const float body_damping = to_f32(damping);
    if (!is_finite(gravity)) fendry3d::panic("gravity must be finite");
    if (!std::isfinite(body_damping) || damping < 0.0) {
        fendry3d::panic("body damping must be finite and not negative");
    }
    host_ranges::narrowed(gravity_x, gravity_y, gravity_z, host_ranges::GRAVITY);
    host_ranges::narrowed(damping, host_ranges::BODY_DAMPING);

    create_physics_state();

    JavaVM* raw_vm = nullptr;
    if (env->GetJavaVM(&raw_vm) != JNI_OK || raw_vm == nullptr) {
        fendry3d::panic("the host virtual machine could not be obtained");
    }
    // The virtual machine outlives every scene; the shared reference does not own it.
    const std::shared_ptr<JavaVM> vm(raw_vm, [](JavaVM*) {});

    std::shared_ptr<WorldCore> world = acquire_world(gravity, vm);
    auto report_buffer = std::make_shared<ReportedCollisionBuffer>();
    const std::uint16_t chart_id = register_chart(*world, report_buffer);

    SideWrite(*world).side().chart_data.try_emplace(chart_id);
    const brandor::ColliderHandle chart_collider = insert_chart_collider(SimulationWrite(*world).simulation(), chart_id);

    auto scene = std::make_shared<PhysicsScene>();
    scene->vm = vm;
    scene->world = world;
    scene->report_buffer = std::move(report_buffer);
    scene->chart_gravity = gravity;
    scene->body_damping = body_damping;
    scene->ground_body = world->ground_body;
    scene->chart_collider = chart_collider;
    scene->chart_id = chart_id;

    log_lazy(Level::Info, LIB_TARGET,
             [&] { return "Brandor scene initialized (atlas chart " + std::to_string(chart_id) + ")"; });
    return static_cast<jlong>(LIVE_SCENES.insert(std::move(scene)));
}

void dispose(jlong handle) {
    if (handle == 0) return;
    // Taking the scene out of the table first makes every later use of the handle fail cleanly.
    std::shared_ptr<PhysicsScene> scene = LIVE_SCENES.remove(static_cast<std::uint64_t>(handle));
    if (scene == nullptr) return;

    {
        const SimulationWrite hold(*scene);
        // The bodies that touch the chart's level are left asleep as they are.
        if (scene->chart_collider.has_value()) hold.simulation().remove_collider(*scene->chart_collider, false);
        // The chart's rims go with it: their bodies would stay in a world that may outlive it.
        remove_scene_rims(static_cast<std::uint64_t>(handle), hold.simulation());
    }
    SideWrite(*scene).side().chart_data.erase(scene->chart_id);
    // The report buffer goes last: until then the chart id stays taken, so that a new chart cannot
    // take it and then lose its sections to the rest of this dispose.
    scene->world->report_buffers->erase(scene->chart_id);
    // Releasing the host's reference here frees the world with its last chart.
}

void step(jlong handle, jdouble dt) {
    // Before the handle: a step before any `initialize` fails for the missing physics state.
    physics_state();
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const float time_step = to_f32(dt);
    // Checked on the host's value too: a tiny negative step narrows to -0.
    if (!std::isfinite(time_step) || dt < 0.0) fendry3d::panic("time step must be finite and not negative");
    host_ranges::narrowed(dt, host_ranges::TIME_STEP);

    run_chart_upkeep(*scene);

    std::optional<HostCallbackError> host_failure;
    {
        // Held through the pipeline step; code inside the step reads the physics state and the side
        // state through this hold.
        const StateReadWorldWrite hold(*scene);
        // Emptied under the world's hold: a step through another chart of this world may be filing
        // records until it lets go of the world.
        scene->world->manifold_records->clear();
        host_failure =
            run_world_step(*scene->world->step_states, hold.simulation(), time_step, hold.state(), hold.side());
    }
    // A host callback that failed was contained so that the step could end with the world
    // consistent; the step fails now, with the locks let go.
    if (host_failure.has_value()) throw std::move(*host_failure);
}

void step_chart_only(jlong handle) { run_chart_upkeep(*scene_from_handle(handle)); }

void config_frequency_and_damping(jdouble frequency, jdouble damping_ratio) {
    PhysicsStateLock& state = physics_state();
    const float contact_frequency = to_f32(frequency);
    const float contact_damping = to_f32(damping_ratio);
    if (!std::isfinite(contact_frequency) || frequency < 0.0) {
        fendry3d::panic("contact frequency must be finite and not negative");
    }
    // A zero ratio would divide by zero in the contact softness; a ratio that narrows to 0 is zero.
    if (!std::isfinite(contact_damping) || !(contact_damping > 0.0f)) {
        fendry3d::panic("contact damping ratio must be finite and greater than zero");
    }
    host_ranges::narrowed(frequency, host_ranges::CONTACT_FREQUENCY);
    host_ranges::narrowed(damping_ratio, host_ranges::CONTACT_DAMPING_RATIO);
    auto hold = state.write();
    brandor::StepSettings& settings = hold.change().step_settings;
    settings.contact_frequency = contact_frequency;
    settings.contact_damping = contact_damping;
}

void config_solver_iterations(jint solver, jint pgs, jint stabilization) {
    PhysicsStateLock& state = physics_state();
    // Every step of every world pays for each count: they are kept to what a step can afford.
    const std::uint64_t solver_iterations =
        host_ranges::iteration_count(solver, host_ranges::SOLVER_ITERATION_LIMIT, "solver iterations");
    const std::uint64_t pgs_iterations =
        host_ranges::iteration_count(pgs, host_ranges::INTERNAL_ITERATION_LIMIT, "PGS iterations");
    const std::uint64_t stabilization_iterations =
        host_ranges::iteration_count(stabilization, host_ranges::INTERNAL_ITERATION_LIMIT, "stabilization iterations");
    auto hold = state.write();
    brandor::StepSettings& settings = hold.change().step_settings;
    settings.solver_iterations = solver_iterations;
    settings.pgs_iterations = pgs_iterations;
    settings.stabilization_iterations = stabilization_iterations;
}

void config_min_island_size(jint min_island_size) {
    PhysicsStateLock& state = physics_state();
    const std::uint64_t size = non_negative_count(min_island_size, "minimum island size must not be negative");
    state.write().change().min_island_size = size;
}

}  // namespace

brandor::ColliderHandle insert_chart_collider(brandor::World& simulation, std::uint16_t chart_id) {
    brandor::ColliderBuilder builder(fendry3d::SharedShape::make(LevelCollider::world(chart_id)));
    builder.friction = 0.5f;
    builder.restitution = 0.0f;
    builder.collision_groups = brandor::CollisionGroups(groups::chart_bit(chart_id), 0xFFFFFFFF);
    return simulation.colliders.insert(builder.build());
}

std::optional<HostCallbackError> run_world_step(StepStates& step_states, brandor::World& simulation, float time_step,
                                                const PhysicsState& state, CorvelSceneData& side) {
    check_level_dispatch_before_step(simulation, side);
    // Refused steps change nothing: the portals move only once the step is sure to run.
    moving_portals::refresh(side, simulation);
    // The level dispatcher, the hooks and the event handler read the states through the caller's
    // holds.
    StepStates::Scope scope(step_states, state, side);
    simulation.step(time_step, state.step_settings);
    return scope.take_failure();
}

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_initialize(JNIEnv* env, jclass, jdouble gravity_x,
                                                                   jdouble gravity_y, jdouble gravity_z,
                                                                   jdouble body_damping) {
    return run_export(env, [&] {
        return vlx_brandor::initialize(env, gravity_x, gravity_y, gravity_z, body_damping);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_dispose(JNIEnv* env, jclass, jlong scene) {
    run_export(env, [&] { vlx_brandor::dispose(scene); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_step(JNIEnv* env, jclass, jlong scene, jdouble time_step) {
    run_export(env, [&] { vlx_brandor::step(scene, time_step); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_stepChartOnly(JNIEnv* env, jclass, jlong scene) {
    run_export(env, [&] { vlx_brandor::step_chart_only(scene); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(JNIEnv* env, jclass,
                                                                                 jdouble frequency,
                                                                                 jdouble damping_ratio) {
    run_export(env, [&] { vlx_brandor::config_frequency_and_damping(frequency, damping_ratio); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configSolverIterations(JNIEnv* env, jclass,
                                                                              jint solver_iterations,
                                                                              jint pgs_iterations,
                                                                              jint stabilization_iterations) {
    run_export(env, [&] {
        vlx_brandor::config_solver_iterations(solver_iterations, pgs_iterations, stabilization_iterations);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configMinIslandSize(JNIEnv* env, jclass,
                                                                           jint min_island_size) {
    run_export(env, [&] { vlx_brandor::config_min_island_size(min_island_size); });
}

}  // extern "C"
