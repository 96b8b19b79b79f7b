#pragma once

// Host constraints: joints between two bodies, or a body and the world's ground body, that the host
// adds and tunes by constraint id. Each is an engine joint in the world's impulse joint set with a
// record beside it in the side state that keeps what the host gave in its own terms (host body ids,
// anchors in block coordinates, rotations, axes). The upkeep rebuilds the joints' body-local frames
// from the records before every step, since a sub-level's origin moves when its blocks change.

#include "brandor/src/joint_record.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vlx_brandor {

struct PhysicsScene;

namespace joints {

// Frame natural frequency (Hz) and damping ratio of every joint built for the host.
inline constexpr float JOINT_NATURAL_FREQUENCY = 550.0f;
inline constexpr float JOINT_DAMPING_RATIO = 4.0f;

// The constraint upkeep of one chart: prunes records whose joint is gone (chart 0 only) and rebuilds
// the frames of this chart's constraints. Takes the side state and then the world for writing.
void tick(const PhysicsScene& scene);

}  // namespace joints
}  // namespace vlx_brandor

extern "C" {

// Joins body idA and body idB (−1 the ground body) with all six axes locked; frame 1 turned by the
// quaternion (used as given), the anchors in each body's block coordinates. Contacts between the two
// bodies stop. Returns the constraint id.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addFixedConstraint(
    JNIEnv* env, jclass host_class, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay,
    jdouble anchor_az, jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble qx, jdouble qy, jdouble qz,
    jdouble qw);

// As addFixedConstraint with no axis locked and contacts left on.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addFreeConstraint(
    JNIEnv* env, jclass host_class, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay,
    jdouble anchor_az, jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble qx, jdouble qy, jdouble qz,
    jdouble qw);

// A hinge turning about axis A on the first body and axis B on the second; contacts left on.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addRotaryConstraint(
    JNIEnv* env, jclass host_class, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay,
    jdouble anchor_az, jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble axis_ax, jdouble axis_ay,
    jdouble axis_az, jdouble axis_bx, jdouble axis_by, jdouble axis_bz);

// A joint locking the axes of `locked_axes` (bit n axis n; only bits 0 to 5 are read), with both
// frame rotations given and kept; contacts left on.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addGenericConstraint(
    JNIEnv* env, jclass host_class, jlong scene, jint id_a, jint id_b, jint locked_axes, jdouble anchor_ax,
    jdouble anchor_ay, jdouble anchor_az, jdouble rotation_ax, jdouble rotation_ay, jdouble rotation_az,
    jdouble rotation_aw, jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble rotation_bx,
    jdouble rotation_by, jdouble rotation_bz, jdouble rotation_bw);

// Removes the constraint and its joint, waking both bodies; an unknown id does nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeConstraint(JNIEnv* env, jclass host_class, jlong scene,
                                                                        jlong constraint);

// Whether the constraint table holds the id (its joint may be gone).
JNIEXPORT jboolean JNICALL Java_velatrix_brandor_Brandor3D_isConstraintValid(JNIEnv* env, jclass host_class,
                                                                             jlong scene, jlong constraint);

// Adds the axes of the mask's low eight bits to the joint's locked axes; 64 or more fails with
// "Invalid mask!".
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_lockConstraintAxes(JNIEnv* env, jclass host_class,
                                                                          jlong scene, jlong constraint, jint mask);

// Keeps axis 0 to 5 within [min, max] (metres or radians).
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintLimit(JNIEnv* env, jclass host_class,
                                                                          jlong scene, jlong constraint, jint axis,
                                                                          jdouble min, jdouble max);

// Drives axis 0 to 5 towards the target position; with has_max_force, its motor force is bounded.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintMotor(JNIEnv* env, jclass host_class,
                                                                          jlong scene, jlong constraint, jint axis,
                                                                          jdouble target_position, jdouble stiffness,
                                                                          jdouble damping, jboolean has_max_force,
                                                                          jdouble max_force);

// Moves one side's frame (0 the first body, 1 the second): anchor in block coordinates and a
// rotation that the upkeep keeps from then on.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintFrame(JNIEnv* env, jclass host_class,
                                                                          jlong scene, jlong constraint, jint side,
                                                                          jdouble anchor_x, jdouble anchor_y,
                                                                          jdouble anchor_z, jdouble qx, jdouble qy,
                                                                          jdouble qz, jdouble qw);

// Whether the two bodies collide; the joint takes it at the next upkeep.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintContactsEnabled(JNIEnv* env, jclass host_class,
                                                                                    jlong scene, jlong constraint,
                                                                                    jboolean enabled);

// Writes the joint's six impulses of the last step (N·s linear X, Y, Z, then N·m·s angular) into
// out[0..6].
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getConstraintImpulses(JNIEnv* env, jclass host_class,
                                                                             jlong scene, jlong constraint,
                                                                             jdoubleArray out);

}  // extern "C"
