#pragma once

// The joint side of an island solve: the island's joints sorted into one-lane and four-lane
// builders, and the row arrays those builders rebuild at every substep.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_builder.hpp"
#include "engine/brandor/dynamics/solver/simd.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"

namespace brandor {

class IslandManager;
class RigidBodySet;
struct SubstepParameters;

// The joint builders and rows of one island solve, kept by the island solver and reused (cleared and
// refilled) at every call.
class JointConstraintsSet {
public:
    // The island's joints, each between two bodies, in list order.
    std::vector<std::size_t> two_body_interactions;
    // The grouping of the two-body joints into fours.
    InteractionGroups interaction_groups;
    // Rows: one-lane, then four-lane.
    std::vector<JointConstraint<float>> velocity_constraints;
    std::vector<JointConstraint<SimdReal>> simd_velocity_constraints;
    // Builders: one per ungrouped joint, one per group of four.
    std::vector<JointConstraintBuilder> velocity_constraints_builder;
    std::vector<JointConstraintBuilderSimd> simd_velocity_constraints_builder;

    // Builds the builders and sizes the rows for the joints `joint_indices` (indices into `joints`,
    // the joint storage) of island `island_id`. Stops with an index-out-of-range message for an index
    // past the storage and with "No element at index" for a joint body that does not exist.
    void init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
              std::span<const ImpulseJointGraph::Edge> joints, std::span<const std::size_t> joint_indices);

    // Rebuilds every row from the current solver poses: one-lane builders first, then four-lane.
    void update(const SubstepParameters& params, const SolverBodies& bodies);

    // One projected Gauss-Seidel sweep: one-lane rows, then four-lane rows, each builder's rows in
    // order. Rows an update did not write are inert and are left out.
    void solve(std::span<SolverVelRepr> vels);

    // Drops the position bias of every row.
    void remove_bias();

    // Stores the impulse of every row an update wrote into its joint. Rows no update filled (no
    // substep ran, or a reserved row was not needed) are left out: they would otherwise write 0
    // into whatever joint index 0 names, which may belong to an island solved at the same time.
    void writeback_impulses(JointStorage& joints) const;

    // Number of rows of both forms.
    std::size_t row_count() const {
        return velocity_constraints.size() + simd_velocity_constraints.size() + 2 * wide_rows_.size();
    }

private:
    // What the last `init` built from, to tell whether the next call would build the same again:
    // the island, its length and the form of the rows, and per joint (in the order given) its index,
    // its description and bodies as bytes, and what the builders read of each side. Builders,
    // packing and rows are a function of these alone, so while they stay the same `init` keeps what
    // it built (an island at rest between steps keeps its joints and bodies).
    //
    // The bytes of a joint up to its impulses, which each step writes: description and bodies.
    static constexpr std::size_t JOINT_KEY_BYTES = offsetof(ImpulseJoint, impulses);
    struct SideKey {
        // The side's solver index, and the body's world pose for a side outside the solve, or for
        // one in it its centre of mass in its own frame (the translation; the rotation unused).
        uint32_t solver = SOLVER_INDEX_FIXED;
        fendry3d::Pose place;
    };
    struct JointKey {
        std::size_t index = SIZE_MAX;
        std::array<std::byte, JOINT_KEY_BYTES> joint;
        SideKey side1, side2;
    };
    std::vector<JointKey> kept_joints_;
    uint64_t kept_island_ = 0;
    std::size_t kept_island_len_ = 0;
    bool kept_wide_ = false;
    // Whether the key names what the builders hold.
    bool kept_valid_ = false;

    // What `refresh_setup_key` found: the key held `init`'s arguments already (so that `init` would
    // build what it built the last time), it now holds them, or it could not take them.
    enum class KeyRefresh : uint8_t { Same, Rewritten, Broken };
    // Brings the key up to `init`'s arguments. Never stops: an island, joint index or body it
    // cannot look up leaves the key invalid (`Broken`), for `init` to report.
    KeyRefresh refresh_setup_key(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                           std::span<const ImpulseJointGraph::Edge> joints,
                           std::span<const std::size_t> joint_indices);
    // Whether `kept` holds joint `index` as it stands; false too for an index or body that cannot
    // be looked up.
    static bool key_matches(const JointKey& kept, std::size_t index, uint64_t island_id, const RigidBodySet& bodies,
                            std::span<const ImpulseJointGraph::Edge> joints);
    // Writes joint `index` into `kept`; false for an index or body that cannot be looked up.
    static bool write_key(JointKey& kept, std::size_t index, uint64_t island_id, const RigidBodySet& bodies,
                          std::span<const ImpulseJointGraph::Edge> joints);

    // Two to four one-lane builders of joints with the same locked axes and nothing else, updated
    // together in four lanes: a lane of a four-lane row is bit for bit the one-lane row of its
    // joint, so each lane is copied into its builder's rows, which are solved one joint at a time
    // as before. (The lanes past `count` repeat lane 0 and are dropped.)
    struct LaneBatch {
        JointConstraintBuilderSimd lanes;
        std::array<std::size_t, SIMD_WIDTH> builders{};
        int count = 0;
    };
    std::vector<LaneBatch> lane_batches_;
    // Per one-lane builder, whether a batch updates it.
    std::vector<uint8_t> batched_;
    // The four-lane rows of the batch being updated.
    std::vector<JointConstraint<SimdReal>> batch_rows_;

    // Sorts the one-lane builders of joints with only locked axes into `lane_batches_`.
    void batch_one_lane_builders();

    // The grouped joints, packed anew into four-lane packs for the sweep. A sweep's result depends
    // only on the order of the joints that share a body: two joints that share none may be solved
    // in either order, or side by side, with the same bits. So each joint goes into the first wave
    // after every joint before it (in the groups' order) on one of its bodies; the joints of one
    // wave share no body, and the packs of one wave may be solved in any order, or two at once.
    // In a chain, where every group shares bodies with the next, this lets neighbouring packs run
    // side by side.
    struct PackEntry {
        std::size_t joint;
        const RigidBody* rb1;
        const RigidBody* rb2;
        uint32_t body1, body2;
        // The wave, and the latest it may take.
        uint32_t wave, latest;
        uint8_t mask;
    };
    struct Pack {
        // First entry in `pack_order_`, entries, wave.
        std::size_t first;
        int count;
        uint32_t wave;
    };
#if BRANDOR_SIMD_WIDE
    // The rows of the packs solved side by side (see `JointConstraintBuilderSimd::wide_row`).
    std::vector<JointConstraint<SimdReal8>> wide_rows_;
#else
    // No eight lanes in this build: always empty.
    std::vector<JointConstraint<SimdReal>> wide_rows_;
#endif
    std::vector<PackEntry> pack_entries_;
    std::vector<PackEntry> pack_order_;
    std::vector<Pack> packs_;
    std::vector<uint32_t> body_wave_;
    std::vector<uint32_t> body_latest_;
    std::vector<uint32_t> body_last_;
    std::vector<uint32_t> next_on_body_;
    std::vector<uint32_t> waiting_for_;
    // Islands whose grouped joints need more waves keep the earliest ones.
    static constexpr uint32_t MAX_REFILLED_WAVES = 16;
    std::array<std::vector<uint32_t>, MAX_REFILLED_WAVES> free_by_latest_;
    std::vector<uint32_t> placed_;
    std::vector<uint32_t> wave_start_;
    std::vector<uint32_t> wave_fill_;
    std::vector<PackEntry> mask_sorted_;
    // Per solver body, whether a one-lane builder moves it; and the number of leading packs that
    // share no body with any one-lane builder (see `solve`).
    std::vector<uint8_t> one_lane_bodies_;
    std::size_t packs_apart_ = 0;

    // Solves pack `k` (with the next, when the two go side by side); returns the pack after them.
    std::size_t solve_pack(std::size_t k, std::span<SolverVelRepr> vels);

    // Places the grouped joints again over `waves` waves (see `pack_grouped_joints`).
    void refill_waves(uint32_t waves, uint32_t max_body);
    // Fills `packs_` from the grouping's grouped list. Stops like `init`.
    void pack_grouped_joints(uint64_t island_id, const RigidBodySet& bodies,
                             std::span<const ImpulseJointGraph::Edge> joints);
};

}  // namespace brandor
