#pragma once

// Kinematic contraptions: structures of blocks that the host moves itself, riding on a parent
// sub-level's body or free in the world on a body of their own that never moves. Their sections are
// kept in their own level record rather than in the chart; the host places their level collider
// relative to its body and hands over their velocity at every tick, and nothing is integrated here.

#include <jni.h>

#include <cstdint>

namespace vlx_brandor {

// The failure of a section or transform for an id without a level record.
inline constexpr const char* NO_CONTRAPTION = "No kinematic contraption with given ID!";

}  // namespace vlx_brandor

extern "C" {

// Creates contraption `id` with a level collider in the chart's collision group, attached to the
// body of host body `parent`, or to a new fixed-pose kinematic body when `parent` is −1. An id
// already in use is taken over; the earlier body and collider stay in the world. A parent without a
// body fails. The id is neither a body id nor a sub-level of the chart.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createKinematicContraption(JNIEnv* env, jclass host_class,
                                                                                  jlong scene, jint parent, jint id);

// Stores section (sx, sy, sz) of contraption `id` from `blocks` (4096 host block entries), replacing
// any section there. The octree is not touched. An id without a level record fails; a sub-level's
// record takes no section and nothing changes.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addKinematicContraptionChunkSection(
    JNIEnv* env, jclass host_class, jlong scene, jint id, jint sx, jint sy, jint sz, jintArray blocks);

// Places contraption `id`: its block-space origin (three doubles), its collider's pose relative to
// its body (x, y, z, qx, qy, qz, qw) and its velocity (vx, vy, vz, wx, wy, wz). An id without a level
// record fails; a contraption whose collider is gone is left as it was.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setKinematicContraptionTransform(
    JNIEnv* env, jclass host_class, jlong scene, jint id, jdoubleArray origin, jdoubleArray pose,
    jdoubleArray velocity);

// Removes contraption `id`: its level record, its collider (waking its body) and its own body with
// that body's colliders and joints. An id without a level record fails.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeKinematicContraption(JNIEnv* env, jclass host_class,
                                                                                  jlong scene, jint id);

}  // extern "C"
