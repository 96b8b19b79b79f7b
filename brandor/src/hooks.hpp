#pragma once

// The library's physics hooks: they keep bodies that pass through a portal rim from touching it,
// neutralise the contacts that lie inside a body's clip regions, and give the contacts of level
// manifolds the block parameters (friction and restitution factors, surface velocity, drop
// requests) of the voxel collider table or of the host's `onCollision` callback.

#include "brandor/src/clip_region.hpp"
#include "brandor/src/physics_state.hpp"
#include "brandor/src/side_state.hpp"
#include "brandor/src/step_states.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vlx_brandor {

class LevelCollider;
struct CorvelManifoldInfoMap;

// What one side of one contact asks of the contact.
struct BlockParams {
    // Velocity the block's surface adds at the contact, m/s, world frame: the moving-frame velocity
    // of a kinematic contraption plus the host's answer.
    fendry3d::Vec3 surface_velocity;
    // Factor by which the contact's friction is scaled.
    float friction = 1.0f;
    // The host asks for the manifold's contacts to be dropped.
    bool drop_contacts = false;
    float restitution = 0.0f;
};

// Whether the environment variable NUV_DISABLE_CLIP is exactly "1" (read now).
bool nuv_clip_disabled();

// The library's physics hooks of one world.
class CorvelPhysicsHooks final : public brandor::PhysicsHooks {
public:
    // `vm` is the host the block callbacks go to; `world_serial` names the world among those the
    // process has built, for the rim table; `step_states` are the world's, where a step keeps a host
    // callback's failure.
    CorvelPhysicsHooks(std::shared_ptr<SideState> side_state,
                       std::shared_ptr<CorvelManifoldInfoMap> manifold_records, std::shared_ptr<JavaVM> vm,
                       std::uint64_t world_serial, std::shared_ptr<StepStates> step_states);

    // Solved contacts, unless one body is a portal rim that the other passes through.
    std::optional<brandor::SolverFlags> filter_contact_pair(const brandor::PairFilterContext& context) const override;
    // Always true.
    bool filter_intersection_pair(const brandor::PairFilterContext& context) const override;
    // Clip neutralisation (unless NUV_DISABLE_CLIP is "1" in this process), then, for level manifolds
    // that carry the block-parameter flag, block parameters. A host callback that fails is kept in
    // the step states for the step to raise: that contact gets the block's own parameters.
    void modify_solver_contacts(brandor::ContactModificationContext& context) const override;

    // Neutralises the contacts that lie inside one of `regions` (distance 10 m, no friction, no
    // restitution, no surface velocity); they stay in the list. The first time in the process that
    // any contact is neutralised, says so on standard error, naming `host_id`.
    static void nuv_neutralize(std::vector<brandor::SolverContact>& contacts, std::span<const NuvClipRegion> regions,
                               std::int64_t host_id);

    // Velocity (m/s, world frame) at world point `p` of the moving frame of the kinematic contraption
    // whose level collider is `level` at `collider_pose`; zero for every other collider.
    static fendry3d::Vec3 get_fake_velocity(const CorvelSceneData& side, const fendry3d::Vec3& p,
                                            const fendry3d::Pose& collider_pose, const LevelCollider* level);

    // The block parameters of one side of one contact: `level` is the side's level shape at world
    // pose `collider_pose`, `point` the contact's world point, `impact_speed` the magnitude of the
    // relative normal velocity (m/s), and `first_side` tells whether the side is the pair's first
    // collider. Asks the host when the block has a callback and is not a contraption's.
    BlockParams handle_block_params(const PhysicsState& state, const CorvelSceneData& side,
                                    const fendry3d::Pose& collider_pose, const LevelCollider& level,
                                    const fendry3d::Vec3& point, std::uint64_t manifold_id, float impact_speed,
                                    bool first_side) const;

private:
    void clip(const CorvelSceneData& side, brandor::ContactModificationContext& context) const;
    void apply_block_params(const PhysicsState& state, const CorvelSceneData& side,
                            brandor::ContactModificationContext& context) const;

    std::shared_ptr<SideState> side_state_;
    std::shared_ptr<CorvelManifoldInfoMap> manifold_records_;
    std::shared_ptr<JavaVM> vm_;
    std::uint64_t world_serial_;
    std::shared_ptr<StepStates> step_states_;
};

}  // namespace vlx_brandor
