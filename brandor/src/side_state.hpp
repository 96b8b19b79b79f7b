#pragma once

// The library's side state of one world: its records of charts, host bodies, constraints, ropes and
// level records, beside the engine's sets, behind the second lock of the lock order.

#include "brandor/src/image_anchor.hpp"
#include "brandor/src/joint_record.hpp"
#include "brandor/src/level_record.hpp"
#include "brandor/src/locks.hpp"
#include "brandor/src/rope_record.hpp"
#include "dovrak/src/level.hpp"
#include "engine/brandor/data/handles.hpp"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vlx_brandor {

// A chart's static level: its chunk sections and region octrees, filled by the chunk methods.
using dovrak::ChartData;

// The library's side state of one world. Host body ids are the host's signed 32-bit ids
// sign-extended to 64 bits wherever they are keys.
struct CorvelSceneData {
    // Each chart's sections and octrees by chart id.
    std::unordered_map<std::uint16_t, ChartData> chart_data;
    // The host constraints of every chart by constraint id.
    CorvelJointSet constraints;
    // The last rope id handed out; ropes are numbered from 1.
    std::uint64_t last_rope_id = 0;
    // The ropes of every chart by rope id.
    RopeTable ropes;
    // The level record of each sub-level and kinematic contraption by host id.
    std::unordered_map<std::int64_t, ActiveLevelColliderInfo> level_records;
    // The body of each box and sub-level by host body id.
    std::unordered_map<std::int64_t, brandor::RigidBodyHandle> body_ids;
    // The host sub-level ids of each chart.
    std::unordered_map<std::uint16_t, std::unordered_set<std::int64_t>> sub_levels;
    // Body pairs whose contacts are suppressed, each stored smaller id first.
    std::set<std::pair<std::int64_t, std::int64_t>> excluded_pairs;
    // Host body ids whose level record has received anchored clip regions; it only grows.
    std::unordered_set<std::int64_t> anchored_clip_regions;
    // The anchor of each image collider that follows a body.
    std::unordered_map<brandor::ColliderHandle, ImageAnchor> image_anchors;
};

// The lock around a world's side state.
using SideState = RwLock<CorvelSceneData, LockRank::side_state>;

}  // namespace vlx_brandor
