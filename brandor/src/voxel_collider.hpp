#pragma once

// The exports that fill the voxel collider table, and the host callback `onCollision` that
// supplies a block's surface behaviour contact by contact.

#include "brandor/src/voxel_collider_map.hpp"
#include "dovrak/src/level.hpp"

#include <jni.h>

#include <array>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vlx_brandor {

using dovrak::BlockPos;
using dovrak::VoxelColliderData;

// The host callback's name and descriptor on the callback object's class.
inline constexpr const char* ON_COLLISION_NAME = "onCollision";
inline constexpr const char* ON_COLLISION_SIGNATURE = "(IIIIIIDDDDZ)[D";

// The arguments of one `onCollision` call, in the host's order.
struct OnCollisionArgs {
    // The block whose collider has the callback.
    BlockPos block;
    // The block on the other side; zeros when the other side is not a level block.
    BlockPos other_block;
    // The contact point in this level's block coordinates.
    std::array<double, 3> point{};
    // Magnitude of the relative normal velocity at the contact, m/s.
    double impact_speed = 0.0;
    // Whether the other side is a level block (its block id is not 0).
    bool other_is_block = false;
};

// The host's answer to one `onCollision` call.
struct OnCollisionResult {
    // Velocity the block's surface adds at the contact, m/s, in this level's block frame.
    std::array<double, 3> surface_velocity{};
    // Greater than 0 asks for the manifold's contacts to be dropped.
    double drop = 0.0;
};

// Calls `onCollision` on the collider's callback object from the current host thread. Fails with
// "No contact method!" when the collider has no callback and method id, and with a host-call
// failure when the callback throws or returns null or fewer than four doubles (the host's exception
// is left pending for the export to clear). The answer's local reference is released before return.
OnCollisionResult call_on_collision(JNIEnv* env, const VoxelColliderData& collider, const OnCollisionArgs& args);

}  // namespace vlx_brandor

extern "C" {

// Appends a voxel collider and returns its index; blocks refer to it with block id index + 1.
// Friction, buoyancy and restitution are factors. A non-null `callback` must have an instance
// method onCollision(IIIIIIDDDDZ)[D; it is kept by a global reference for the life of the process.
JNIEXPORT jint JNICALL Java_velatrix_brandor_Brandor3D_newVoxelCollider(JNIEnv* env, jclass host_class,
                                                                        jboolean is_fluid, jobject callback,
                                                                        jboolean per_position, jdouble friction,
                                                                        jdouble buoyancy, jdouble restitution);

// Appends a box (min x, y, z, max x, y, z in the block's unit cube) to collider `index`; an
// empty entry is left as it is. Blocks already indexed are not revisited.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(JNIEnv* env, jclass host_class,
                                                                           jint index, jdoubleArray box);

// Removes every box of collider `index`; an empty entry is left as it is.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_clearVoxelColliderBoxes(JNIEnv* env, jclass host_class,
                                                                               jint index);

}  // extern "C"
