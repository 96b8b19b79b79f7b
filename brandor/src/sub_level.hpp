#pragma once

// Sub-levels: structures of host blocks that move as one dynamic body, with the exports that
// create, remove and bound them.
//
// A sub-level's blocks stay in the chart's own block space, in a region whose inclusive block bounds
// the host gives. Its level record (level_record.hpp) holds the body's origin, the bounds, the
// octree of its collidable blocks and the handle of its level collider.

#include "brandor/src/level_record.hpp"
#include "dovrak/src/level.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"

#include <jni.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace brandor {
class World;
}

namespace vlx_brandor {

struct CorvelSceneData;
class LevelCollider;

using dovrak::BlockEntry;
using dovrak::ChartData;
using dovrak::ChunkSection;
using dovrak::SubLevelOctree;

// Sub-level material: friction coefficient and restitution.
inline constexpr float SUB_LEVEL_FRICTION = 0.525f;
inline constexpr float SUB_LEVEL_RESTITUTION = 0.0f;

// The failure of a look-up by host id that finds no level record.
inline constexpr const char* NO_LEVEL_RECORD = "No level record for id";
// The level record of host id `key` (sign-extended), or null.
ActiveLevelColliderInfo* find_level_record(CorvelSceneData& side, std::int64_t key);

// Takes host id `key` out of the sub-levels of chart `chart`, which the buoyancy tick walks.
void leave_sub_levels(CorvelSceneData& side, std::uint16_t chart, std::int64_t key);

// The level collider of a sub-level or kinematic contraption (`key` its host id): massless (the
// body's mass comes from the host), in the chart's collision group, its solver contacts passed to
// the hooks and its contact forces reported; `friction` and `restitution` are the level's material.
// It is built disabled: it takes part in collisions once its record gives it a box.
brandor::Collider level_record_collider(std::int64_t key, std::uint16_t chart_id, float friction, float restitution);

// Removes from the world what the level record `record` of host id `key` stands for: its collider,
// and its body (a contraption's own body, or the body a sub-level keeps under its id) with that
// body's colliders and joints. The record itself stays where it is.
void remove_level_parts(CorvelSceneData& side, brandor::World& simulation, std::int64_t key,
                        const ActiveLevelColliderInfo& record);

// Removes the level collider of `record` and its image colliders, with their anchors, waking the
// bodies they were on; the bodies stay.
void remove_level_colliders(CorvelSceneData& side, brandor::World& simulation, const ActiveLevelColliderInfo& record);

// A collider of that kind on `shape`, in the collision group of the shape's chart.
brandor::Collider level_collider(const LevelCollider& shape, float friction, float restitution);

}  // namespace vlx_brandor

extern "C" {

// Creates a sub-level: a dynamic body at `pose` (seven doubles; the rotation stored as given) that
// takes its mass only from the host, carrying a level collider in the chart's collision group, and
// its level record, all under host id `id`. A sub-level, contraption or box already under the id
// is removed first, with its body, colliders and joints. The collider has no box, and takes no
// part in collisions, until the host has set both the centre of mass and the local bounds.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createSubLevel(JNIEnv* env, jclass host_class, jlong scene,
                                                                      jint id, jdoubleArray pose);

// Removes the sub-level's level record and its body with the body's colliders and joints; either
// part may be missing, and an unknown id does nothing. The chart's sections are not touched.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeSubLevel(JNIEnv* env, jclass host_class, jlong scene,
                                                                      jint id);

// Sets the inclusive block bounds of a sub-level or contraption, rebuilds its block octree from its
// sections and, once its origin is known, its collider's box. An id without a level record fails.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setLocalBounds(JNIEnv* env, jclass host_class, jlong scene,
                                                                      jint id, jint min_x, jint min_y, jint min_z,
                                                                      jint max_x, jint max_y, jint max_z);

}  // extern "C"
