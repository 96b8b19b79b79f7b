#pragma once

// Scenes on the host's blocks: boxes and sub-levels resting on a floor of blocks, stepped through the
// library's own world (its level dispatcher, side state and chart data) as the host's step runs it.
// The benchmarks time them beside the engine-only scenes of benchmark_scenes.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "brandor/src/scene.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

namespace brandor_scenes {

// The voxel scenes, in the order the benchmarks list them.
enum class VoxelSceneKind : uint8_t {
    // 1,000 unit boxes resting on a 64 × 64 floor of blocks.
    BoxesOnBlocks,
    // The same 1,000 boxes resting on one fixed box of the floor's size: what a box on blocks is
    // compared with.
    BoxesOnBox,
    // 100 sub-levels of 3 × 3 × 3 blocks resting on a 64 × 64 floor of blocks.
    SubLevelsOnBlocks,
    // One sub-level of 16 × 4 × 16 blocks resting on the floor, with 200 unit boxes on its deck.
    BoxesOnDeck,
};

inline constexpr std::array<VoxelSceneKind, 4> ALL_VOXEL_SCENES = {
    VoxelSceneKind::BoxesOnBlocks, VoxelSceneKind::BoxesOnBox, VoxelSceneKind::SubLevelsOnBlocks,
    VoxelSceneKind::BoxesOnDeck};

// A short lower_snake_case name of the scene, as the benchmarks print it.
std::string_view voxel_scene_name(VoxelSceneKind kind);

// One chart of a library world with its static level, stepped as the host's step does (manifold
// records cleared, the dispatcher's and the event handler's states held by the step).
class VoxelWorld {
public:
    VoxelWorld();
    VoxelWorld(const VoxelWorld&) = delete;
    VoxelWorld& operator=(const VoxelWorld&) = delete;

    // One step of `dt` seconds.
    void step(float dt);

    // The world's engine half and side state; no step runs while they are held.
    vlx_brandor::SimulationWorld& simulation() { return *core_->simulation; }
    vlx_brandor::SideState& side_state() { return *core_->side_state; }
    std::uint16_t chart() const { return chart_; }

    // Turns the pipeline's phase timers on or off.
    void set_counting(bool on);

private:
    std::shared_ptr<vlx_brandor::WorldCore> core_;
    std::uint16_t chart_ = 0;
};

// Builds `kind` into `world`, which must be empty; returns the dynamic bodies it made.
std::vector<brandor::RigidBodyHandle> build_voxel_scene(VoxelWorld& world, VoxelSceneKind kind);

// Makes the bodies of `handles` never fall asleep.
void keep_awake(VoxelWorld& world, const std::vector<brandor::RigidBodyHandle>& handles);

// The number of touching pairs: the manifolds with at least one contact. A level's manifolds are one
// per touching block box (against a box) or pair of block boxes (between levels), so in scenes whose
// boxes stand apart this counts the touching block pairs; on a box floor, the touching boxes.
std::size_t touching_block_pairs(VoxelWorld& world);

// The number of solver contacts the last step handed to the solver.
std::size_t solver_contact_count(VoxelWorld& world);

}  // namespace brandor_scenes
