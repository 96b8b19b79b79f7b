#pragma once

// The body methods of the host class velatrix.brandor.Brandor3D: dynamic boxes, poses and
// velocities, impulses, teleporting, waking and mass overrides of any body the host knows by id.
//
// Bodies are found through the side state's body-id map. Poses cross the boundary as seven doubles
// x, y, z, qx, qy, qz, qw; vectors as three doubles, world frame unless said otherwise. Host numbers
// are checked before any lock is taken: a bad one fails and changes nothing.

#include "brandor/src/scene.hpp"

#include <jni.h>

#include <cstdint>
#include <optional>

namespace vlx_brandor {

// The body mapped to host body `id`, or null when the id is not mapped or its handle finds no body.
const brandor::RigidBody* find_body(const CorvelSceneData& side, const brandor::World& simulation, jint id);

// The same for change: the body is queued in the body set's modified list.
brandor::RigidBody* find_body_mut(const CorvelSceneData& side, brandor::World& simulation, jint id);

}  // namespace vlx_brandor

extern "C" {

// Creates a dynamic box of half extents hx, hy, hz (metres) and `mass` kg at `pose` (seven doubles;
// the rotation is stored as given, not normalised) in the chart's collision group, and maps `id` to
// it. An id already mapped is remapped; its old body stays in the world.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createBox(JNIEnv* env, jclass host_class, jlong scene, jint id,
                                                                 jdoubleArray pose, jdouble half_extent_x,
                                                                 jdouble half_extent_y, jdouble half_extent_z,
                                                                 jdouble mass);

// Removes the body of `id` with its colliders and joints, and forgets the id; an unknown id fails
// with "no entry found for key".
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeBox(JNIEnv* env, jclass host_class, jlong scene, jint id);

// Writes the body's pose into the first seven elements of `out`; nothing for an unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getPose(JNIEnv* env, jclass host_class, jlong scene, jint id,
                                                               jdoubleArray out);

// Writes the body's linear velocity (m/s) into the first three elements of `out`; nothing for an
// unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getLinearVelocity(JNIEnv* env, jclass host_class, jlong scene,
                                                                         jint id, jdoubleArray out);

// Writes the body's angular velocity (rad/s) into the first three elements of `out`; nothing for an
// unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getAngularVelocity(JNIEnv* env, jclass host_class, jlong scene,
                                                                          jint id, jdoubleArray out);

// Gives a dynamic body the impulse `force` (N·s) at `point`, both in the body's frame, the lever arm
// measured from the body's origin; the velocities change at once. A sleeping body ignores it unless
// `wake`. Nothing for an unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_applyForce(JNIEnv* env, jclass host_class, jlong scene, jint id,
                                                                  jboolean wake, jdouble point_x, jdouble point_y,
                                                                  jdouble point_z, jdouble force_x, jdouble force_y,
                                                                  jdouble force_z);

// Gives a dynamic body the impulse `force` (N·s) and the angular impulse `torque` (N·m·s), both in
// the body's frame; as applyForce otherwise.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_applyForceAndTorque(JNIEnv* env, jclass host_class,
                                                                           jlong scene, jint id, jboolean wake,
                                                                           jdouble force_x, jdouble force_y,
                                                                           jdouble force_z, jdouble torque_x,
                                                                           jdouble torque_y, jdouble torque_z);

// Adds world-frame velocities (m/s, rad/s) to a dynamic or velocity-driven kinematic body; a
// sleeping body ignores them unless `wake`. An unknown id fails with "No rigid body for id".
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(
    JNIEnv* env, jclass host_class, jlong scene, jint id, jboolean wake, jdouble linear_x, jdouble linear_y,
    jdouble linear_z, jdouble angular_x, jdouble angular_y, jdouble angular_z);

// Moves the body to the pose (metres; the quaternion stored as given) and wakes it; nothing for an
// unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_teleportObject(JNIEnv* env, jclass host_class, jlong scene,
                                                                      jint id, jdouble x, jdouble y, jdouble z,
                                                                      jdouble qx, jdouble qy, jdouble qz, jdouble qw);

// Wakes the body; nothing for an unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_wakeUpObject(JNIEnv* env, jclass host_class, jlong scene,
                                                                    jint id);

// Sets the origin of a sub-level's or kinematic contraption's blocks (block coordinates) and
// rebuilds its level collider box; the body is not moved. An id with no level record fails.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setCenterOfMass(JNIEnv* env, jclass host_class, jlong scene,
                                                                       jint id, jdouble x, jdouble y, jdouble z);

// Replaces the mass the body carries on top of its colliders' with `mass` kg and the 3×3 inertia
// matrix `inertia` (kg·m², nine doubles column by column) about the body origin; `center_of_mass`
// (three doubles) is read but not used. Nothing for an unknown id.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setMassProperties(JNIEnv* env, jclass host_class, jlong scene,
                                                                         jint id, jdoubleArray center_of_mass,
                                                                         jdoubleArray inertia, jdouble mass);

}  // extern "C"
