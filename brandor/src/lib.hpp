#pragma once

// The exported entry points of the host classes velatrix.brandor.Brandor3D and
// velatrix.brandor.BrandorExt: world lifecycle, stepping and configuration.

#include "brandor/src/with_handle.hpp"
#include "engine/brandor/data/handles.hpp"

#include <jni.h>

#include <cstdint>
#include <optional>

namespace brandor {
class World;
}

namespace vlx_brandor {

class StepStates;
struct CorvelSceneData;
struct PhysicsState;

// The failure of `initialize` when every chart id of the world is held by a live chart.
inline constexpr const char* TOO_MANY_CHARTS = "a world holds at most 65536 charts";

// Builds a chart's static level collider (identity pose, no parent body, friction 0.5, restitution
// 0, memberships the chart's bit, filter all bits) and inserts it; its handle.
brandor::ColliderHandle insert_chart_collider(brandor::World& simulation, std::uint16_t chart_id);

// One step of the simulation world, lasting `time_step` seconds, with the process-wide step
// settings, after the moving portals (anchored images and clip regions) have moved with their
// anchors. `state` and `side` are held by the caller; the event handler, the level dispatcher and
// the hooks read them through that hold, made visible in `step_states` (the world's). A pair the
// level dispatcher could not serve fails the step before the engine's sets are touched. A host
// callback that failed during the step is returned (the step ran to its end), for the caller to
// fail with once it has let go of the world.
std::optional<HostCallbackError> run_world_step(StepStates& step_states, brandor::World& simulation, float time_step,
                                                const PhysicsState& state, CorvelSceneData& side);

}  // namespace vlx_brandor

extern "C" {

// Creates a chart in the process's shared world (building the world and the process-wide state
// when needed) and returns its scene handle. Gravity in m/s²; damping for the chart's library-made
// bodies.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_initialize(JNIEnv* env, jclass host_class, jdouble gravity_x,
                                                                   jdouble gravity_y, jdouble gravity_z,
                                                                   jdouble body_damping);

// Releases a chart; the world goes with its last chart. A handle naming no live scene does nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_dispose(JNIEnv* env, jclass host_class, jlong scene);

// Advances the shared world by `time_step` seconds.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_step(JNIEnv* env, jclass host_class, jlong scene,
                                                            jdouble time_step);

// Runs only the rope and constraint upkeep of a chart.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_stepChartOnly(JNIEnv* env, jclass host_class, jlong scene);

// Sets the contact softness: natural frequency (Hz) and damping ratio.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(JNIEnv* env, jclass host_class,
                                                                                 jdouble frequency,
                                                                                 jdouble damping_ratio);

// Sets the solver, inner velocity (PGS) and stabilization iteration counts.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configSolverIterations(JNIEnv* env, jclass host_class,
                                                                              jint solver_iterations,
                                                                              jint pgs_iterations,
                                                                              jint stabilization_iterations);

// Sets the minimum island size.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_configMinIslandSize(JNIEnv* env, jclass host_class,
                                                                           jint min_island_size);

}  // extern "C"
