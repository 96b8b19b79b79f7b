#pragma once

// The chunk and block methods: how the host loads its world one chunk section at a time, reports
// single block changes and unloads sections, and how each keeps a chart's sections, its 64³-block
// region octrees and the octrees of sub-levels and contraptions in step.
//
// Every method checks all it needs before it changes anything, so a failure leaves the side state
// as it was.

#include "brandor/src/side_state.hpp"
#include "brandor/src/voxel_collider_map.hpp"
#include "dovrak/src/level.hpp"

#include <jni.h>

#include <cstdint>

namespace vlx_brandor {

// Reads the host's 4096 block entries of one section (x fastest, then z, then y) and converts them.
// Fails for a null array, with "Invalid block count: {}" for an array of any other length, and for
// a physics-state code above 4.
dovrak::ChunkSection read_host_section(JNIEnv* env, jintArray blocks);

// Stores section (sx, sy, sz) of chart `chart`, replacing any section there.
// - With `chart_octree`, its collidable blocks also go into the chart's solid or fluid region octree
//   (by their collider's fluid flag); the region record is created even for a section of air, and
//   cells of blocks that are no longer collidable are left as they were.
// - Otherwise, when `sub_level` is not −1, its collidable blocks go into that level record's octree;
//   a contraption keeps the section in its own sections instead of the chart's.
// Fails, changing nothing, for a block id whose voxel collider is missing where it is needed, and for
// a `sub_level` without a level record (or, from the record, without bounds or octree).
void add_chunk(const VoxelColliderMap& voxels, CorvelSceneData& side, std::uint16_t chart, std::int32_t sx,
               std::int32_t sy, std::int32_t sz, dovrak::ChunkSection section, bool chart_octree,
               std::int32_t sub_level);

// Writes host block entry `entry` at block (x, y, z) of chart `chart` when its section is loaded
// (nothing happens otherwise), and brings the octree that indexes the block up to date: the octree
// of the first sub-level of the chart whose bounds hold the block, else the chart's region octrees.
// Fails, changing nothing, for a physics-state code above 4, for a block id whose voxel collider is
// missing where it is needed, and with "No octree!" for a sub-level with bounds but no octree.
void change_block(const VoxelColliderMap& voxels, CorvelSceneData& side, std::uint16_t chart, std::int32_t x,
                  std::int32_t y, std::int32_t z, std::int32_t entry);

// Drops section (sx, sy, sz) of chart `chart`. With `clear_octree`, its cells are also emptied in
// the chart's region octrees, and a region left with two empty octrees is dropped. Sub-level and
// contraption octrees keep the blocks they took.
void remove_chunk(CorvelSceneData& side, std::uint16_t chart, std::int32_t sx, std::int32_t sy, std::int32_t sz,
                  bool clear_octree);

}  // namespace vlx_brandor

extern "C" {

// Loads chunk section (sx, sy, sz) of the scene's chart from `blocks` (4096 host block entries). With
// `chart_octree` its blocks are indexed for the chart's static world; otherwise `sub_level` (a host
// sub-level or contraption id, or −1) names the level whose octree takes them.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addChunk(JNIEnv* env, jclass host_class, jlong scene,
                                                                jint sx, jint sy, jint sz, jintArray blocks,
                                                                jboolean chart_octree, jint sub_level);

// Changes block (x, y, z) of the scene's chart to host block entry `entry`, when its section is
// loaded.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_changeBlock(JNIEnv* env, jclass host_class, jlong scene,
                                                                   jint x, jint y, jint z, jint entry);

// Unloads chunk section (sx, sy, sz) of the scene's chart; with `clear_octree` its blocks also leave
// the chart's region octrees.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeChunk(JNIEnv* env, jclass host_class, jlong scene,
                                                                   jint sx, jint sy, jint sz, jboolean clear_octree);

}  // extern "C"
