#pragma once

// The level dispatcher: the first member of a world's dispatcher chain. It takes every pair in
// which at least one shape is a level collider and turns it into ordinary cuboid manifolds, one per
// touching block box, recording for each manifold which blocks it came from so that the solver-contact
// hook can ask for their surface parameters and the collision reports can name them. Every other pair
// falls through to the default dispatcher.

#include "brandor/src/level_record.hpp"
#include "brandor/src/manifold_records.hpp"
#include "brandor/src/physics_state.hpp"
#include "brandor/src/side_state.hpp"
#include "brandor/src/step_states.hpp"
#include "dovrak/src/level.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/math.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brandor {
class World;
}

namespace vlx_brandor {

using dovrak::BlockPos;

class LevelCollider;

// The failure of a level manifold that the default dispatcher cannot build.
inline constexpr const char* MANIFOLD_FAILED = "uh oh";
// The failure of a level record that lacks its origin or a block bound.
inline constexpr const char* LEVEL_RECORD_INCOMPLETE = "Level record has no origin or block bounds";
// The failure of a shape of the level kind that is not a level collider.
inline constexpr const char* NOT_A_LEVEL_SHAPE = "Custom shape is not a level collider";

// The margin added on every side of an ordinary shape's box before the blocks near it are scanned,
// metres, on top of the prediction distance.
inline constexpr float LEVEL_QUERY_MARGIN = 0.1f;

// The block-parameter flag of a manifold's user word (bit 0); bits 1 … 31 hold the manifold id.
inline constexpr std::uint32_t BLOCK_PARAMS_FLAG = 1;

// The user word of a level manifold filed under `id` with block-parameter flag `flag`.
constexpr std::uint32_t manifold_user_word(std::uint64_t id, bool flag) {
    return static_cast<std::uint32_t>(id * 2) | (flag ? BLOCK_PARAMS_FLAG : 0u);
}

// The cuboid of one box (corners in the block's own unit cube) of the block at `block`, in a
// level's local frame whose origin lies at `origin` (block coordinates): centre and half extents.
struct BlockCuboid {
    fendry3d::Vec3 centre;
    fendry3d::Vec3 half_extents;
};
BlockCuboid block_cuboid(const fendry3d::Aabb& box, const BlockPos& block, const std::array<double, 3>& origin);

// Whether the block pair of physics-state codes `a` and `b` may collide: never with code 4, never
// (1, 1) or (1, 2); every other pair does. Symmetric.
bool states_pair(dovrak::VoxelPhysicsState a, dovrak::VoxelPhysicsState b);

// Whether `point` (a level's block coordinates) lies inside a box of a solid block of the level read
// through `blocks`, other than block `skip`; bounds count as inside, fluid blocks do not.
bool is_inside_voxel_collider(const dovrak::ChunkAccess& blocks, const VoxelColliderMap& voxels, const BlockPos& skip,
                              const std::array<double, 3>& point);

// `box` (a level's local frame) clipped to the record's block bounds widened by `margin`, [min −
// origin − margin, max + 1 − origin + margin]; `box` as it is when the record lacks a bound or the
// two do not overlap.
fendry3d::Aabb adjust_aabb_for_body_blocks(const fendry3d::Aabb& box, const ActiveLevelColliderInfo* record,
                                           const std::array<double, 3>& origin, float margin);

// The block range lo … hi (inclusive, block coordinates) that the scan of a level against an
// ordinary shape visits: the blocks within `prediction` of `box` (the shape's widened box in the
// level's local frame). For a sub-level or contraption (`bounds` given) the range is clamped to the
// block bounds in integers whenever the two meet, so no layer inside the bounds is ever lost to
// rounding.
struct BlockRange {
    BlockPos lo;
    BlockPos hi;
    bool empty() const { return lo.x > hi.x || lo.y > hi.y || lo.z > hi.z; }
};
BlockRange scan_range(const fendry3d::Aabb& box, const std::array<double, 3>& origin, float prediction,
                      const std::optional<BlockRange>& bounds);

// Whether, of two sub-levels or contraptions that meet, the first plays world: it has at least as
// many blocks in its bounds as the second (both records must have their bounds). Counted exactly,
// whatever the bounds.
bool first_plays_world(const ActiveLevelColliderInfo& first, const ActiveLevelColliderInfo& second);

// The level dispatcher. Its queries run on the pool threads inside a step and read the physics state
// and the side state through the step's holds (its world's `StepStates`); outside a step they take
// both locks for reading themselves.
class CorvelDispatcher final : public brandor::PersistentQueryDispatcher {
public:
    using Manifolds = std::vector<brandor::ContactManifold>;

    CorvelDispatcher(std::shared_ptr<SideState> side_state, std::shared_ptr<CorvelManifoldInfoMap> manifold_records,
                     std::shared_ptr<const StepStates> step_states);

    // The one-shot queries are logged and left to the next dispatcher of the chain.
    fendry3d::QueryResult<bool> intersection_test(const fendry3d::Pose& pos12, const fendry3d::Shape& shape1,
                                                  const fendry3d::Shape& shape2) const override;
    fendry3d::QueryResult<float> distance(const fendry3d::Pose& pos12, const fendry3d::Shape& shape1,
                                          const fendry3d::Shape& shape2) const override;
    fendry3d::QueryResult<std::optional<fendry3d::Contact>> contact(const fendry3d::Pose& pos12,
                                                                    const fendry3d::Shape& shape1,
                                                                    const fendry3d::Shape& shape2,
                                                                    float prediction) const override;
    fendry3d::QueryResult<fendry3d::ClosestPoints> closest_points(const fendry3d::Pose& pos12,
                                                                  const fendry3d::Shape& shape1,
                                                                  const fendry3d::Shape& shape2,
                                                                  float max_dist) const override;
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes(
        const fendry3d::Pose& pos12, const fendry3d::Vec3& vel12, const fendry3d::Shape& shape1,
        const fendry3d::Shape& shape2, const fendry3d::CastOptions& options) const override;
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes_nonlinear(
        const fendry3d::NonlinearRigidMotion& motion1, const fendry3d::Shape& shape1,
        const fendry3d::NonlinearRigidMotion& motion2, const fendry3d::Shape& shape2, float start, float end,
        bool stop_at_penetration) const override;

    // Routes a pair: levels against ordinary shapes, levels against levels, and everything else to
    // the default dispatcher.
    fendry3d::QueryResult<void> contact_manifolds(const fendry3d::Pose& pos12, const fendry3d::Shape& shape1,
                                                  const fendry3d::Shape& shape2, float prediction,
                                                  Manifolds& manifolds,
                                                  std::unique_ptr<fendry3d::ContactManifoldsWorkspace>& workspace)
        const override;
    // Logged and left to the next dispatcher of the chain.
    fendry3d::QueryResult<void> contact_manifold_convex_convex(const fendry3d::Pose& pos12,
                                                               const fendry3d::Shape& shape1,
                                                               const fendry3d::Shape& shape2,
                                                               const fendry3d::NormalConstraints* normal_constraints1,
                                                               const fendry3d::NormalConstraints* normal_constraints2,
                                                               float prediction,
                                                               brandor::ContactManifold& manifold) const override;

    // Fills `manifolds` for level `level` against the ordinary shape `other`, whose pose in the
    // level's frame is `pose`: one manifold per box of every non-fluid block near the shape. With
    // `flipped` the shape is the pair's first collider.
    void static_world_vs_collider(const PhysicsState& state, const CorvelSceneData& side, const fendry3d::Pose& pose,
                                  const LevelCollider& level, const fendry3d::Shape& other, float prediction,
                                  Manifolds& manifolds, bool flipped) const;

    // Fills `manifolds` for two levels, `world` playing world and `other` (pose `pose` in the world's
    // frame) being searched block by block: one manifold per pair of touching block boxes, without
    // the contacts on faces that a solid neighbour of the same level covers. With `flipped` the
    // other level is the pair's first collider.
    void world_vs_world(const PhysicsState& state, const CorvelSceneData& side, const fendry3d::Pose& pose,
                        const LevelCollider& world, const LevelCollider& other, float prediction,
                        Manifolds& manifolds, bool flipped) const;

private:
    // The routing, with the states already at hand.
    void route(const PhysicsState& state, const CorvelSceneData& side, const fendry3d::Pose& pos12,
               const LevelCollider* level1, const LevelCollider* level2, const fendry3d::Shape& shape1,
               const fendry3d::Shape& shape2, float prediction, Manifolds& manifolds) const;

    std::shared_ptr<SideState> side_state_;
    std::shared_ptr<CorvelManifoldInfoMap> manifold_records_;
    std::shared_ptr<const StepStates> step_states_;
};

// The level dispatcher at the head of `dispatcher` (a chain), or null.
const CorvelDispatcher* find_level_dispatcher(const brandor::PersistentQueryDispatcher& dispatcher);

// Fails, before a step changes anything, with the failure the level dispatcher would otherwise raise
// half-way through the contact pass: for every collider that may take part in the step, a shape of
// the level kind that is not a level collider, a non-cuboid ordinary shape ("uh oh"), a sub-level or
// contraption collider without its box ("compute_local_aabb called before bounds were set"), without
// a level record ("no entry found for key") or whose record lacks its origin, a bound or its octree.
void check_level_dispatch_before_step(const brandor::World& simulation, const CorvelSceneData& side);

}  // namespace vlx_brandor
