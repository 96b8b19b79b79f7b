#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraints_set.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"

namespace brandor {

namespace {

// Makes `rows` exactly `n` rows. Rows kept from an earlier solve are not cleared: every substep's
// update writes each row of a builder whole before any sweep reads it, and writeback reads only
// the rows the last update wrote, so what a row held before is never seen.
template <class R>
void sized(std::vector<JointConstraint<R>>& rows, std::size_t n) {
    static_assert(std::is_trivially_copyable_v<JointConstraint<R>>, "rows are plain data");
    rows.resize(n);
}

}  // namespace

void JointConstraintsSet::init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                               std::span<const ImpulseJointGraph::Edge> joints,
                               std::span<const std::size_t> joint_indices) {
    using joint_constraint_detail::check_index;

    two_body_interactions.clear();
    for (const std::size_t index : joint_indices) {
        check_index(index, joints.size());
        two_body_interactions.push_back(index);
    }

    velocity_constraints_builder.clear();
    interaction_groups.clear_groups();
    interaction_groups.group_joints(island_id, islands, bodies, joints, two_body_interactions);

    // One-lane builders, one per joint left out of the groups.
    std::size_t rows = 0;
    velocity_constraints_builder.reserve(interaction_groups.nongrouped_interactions.size());
    for (const std::size_t index : interaction_groups.nongrouped_interactions) {
        check_index(index, joints.size());
        const ImpulseJoint& joint = joints[index].weight;
        const RigidBody& rb1 = bodies.index(joint.body1);
        const RigidBody& rb2 = bodies.index(joint.body2);
        velocity_constraints_builder.push_back(JointConstraintBuilder::generate(joint, index, rb1, rb2, island_id, rows));
        rows += velocity_constraints_builder.back().row_count;
    }
    sized(velocity_constraints, rows);
    batch_one_lane_builders();

    // Four-lane builders, one per group.
    const std::vector<std::size_t>& grouped = interaction_groups.grouped_interactions;
    std::size_t simd_rows = 0;
    // Builders kept from an earlier solve are written over whole, not cleared first.
    simd_velocity_constraints_builder.resize(grouped.size() / SIMD_WIDTH);
    for (std::size_t g = 0; g + SIMD_WIDTH <= grouped.size(); g += SIMD_WIDTH) {
        std::array<const ImpulseJoint*, SIMD_WIDTH> lanes{};
        std::array<uint64_t, SIMD_WIDTH> ids{};
        std::array<const RigidBody*, SIMD_WIDTH> rb1{}, rb2{};
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            const std::size_t index = grouped[g + static_cast<std::size_t>(lane)];
            check_index(index, joints.size());
            lanes[lane] = &joints[index].weight;
            ids[lane] = index;
            rb1[lane] = &bodies.index(lanes[lane]->body1);
            rb2[lane] = &bodies.index(lanes[lane]->body2);
        }
        JointConstraintBuilderSimd& builder = simd_velocity_constraints_builder[g / SIMD_WIDTH];
        builder.generate(lanes, ids, rb1, rb2, island_id, simd_rows);
        simd_rows += builder.row_count;
    }
    sized(simd_velocity_constraints, simd_rows);
}

void JointConstraintsSet::batch_one_lane_builders() {
    lane_batches_.clear();
    batched_.assign(velocity_constraints_builder.size(), 0);
    // Per locked-axes mask, the batch still filling, or -1.
    std::array<int64_t, 64> open;
    open.fill(-1);
    for (std::size_t k = 0; k < velocity_constraints_builder.size(); ++k) {
        const GenericJoint& joint = velocity_constraints_builder[k].joint;
        const unsigned mask = joint.locked_axes.bits;
        if (mask == 0 || mask >= open.size() || !joint.limit_axes.is_empty() || !joint.motor_axes.is_empty()) continue;
        if (open[mask] < 0) {
            open[mask] = static_cast<int64_t>(lane_batches_.size());
            lane_batches_.emplace_back();
        }
        LaneBatch& batch = lane_batches_[static_cast<std::size_t>(open[mask])];
        batch.builders[static_cast<std::size_t>(batch.count++)] = k;
        if (batch.count == SIMD_WIDTH) open[mask] = -1;
    }
    // A joint alone is updated on its own: four lanes would only cost more.
    std::erase_if(lane_batches_, [](const LaneBatch& batch) { return batch.count < 2; });
    std::size_t rows = 0;
    for (LaneBatch& batch : lane_batches_) {
        std::array<const JointConstraintBuilder*, SIMD_WIDTH> lanes{};
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            const std::size_t k = batch.builders[static_cast<std::size_t>(lane < batch.count ? lane : 0)];
            lanes[lane] = &velocity_constraints_builder[k];
            batched_[k] = 1;
        }
        batch.lanes = JointConstraintBuilderSimd::from_one_lane(lanes);
        rows = std::max(rows, batch.lanes.row_count);
    }
    batch_rows_.resize(rows);
}

void JointConstraintsSet::update(const SubstepParameters& params, const SolverBodies& bodies) {
    for (std::size_t k = 0; k < velocity_constraints_builder.size(); ++k) {
        if (batched_[k] == 0) velocity_constraints_builder[k].update(params, bodies, velocity_constraints);
    }
    for (LaneBatch& batch : lane_batches_) {
        batch.lanes.update(params, bodies, batch_rows_, true);
        const std::size_t count = batch.lanes.rows_written;
        std::array<std::span<JointConstraint<float>>, SIMD_WIDTH> own{};
        for (int lane = 0; lane < batch.count; ++lane) {
            const std::size_t k = batch.builders[static_cast<std::size_t>(lane)];
            own[static_cast<std::size_t>(lane)] = velocity_constraints_builder[k].rows_to_write(count, velocity_constraints);
        }
        // Row by row, the four lanes at once.
        for (std::size_t r = 0; r < count; ++r) {
            std::array<JointConstraint<float>*, SIMD_WIDTH> out{};
            for (std::size_t lane = 0; lane < SIMD_WIDTH; ++lane) {
                if (r < own[lane].size()) out[lane] = &own[lane][r];
            }
            batch_rows_[r].to_lanes(out);
        }
    }
    for (JointConstraintBuilderSimd& builder : simd_velocity_constraints_builder) {
        builder.update(params, bodies, simd_velocity_constraints);
    }
}

void JointConstraintsSet::writeback_impulses(JointStorage& joints) const {
    for (const JointConstraintBuilder& builder : velocity_constraints_builder) {
        builder.writeback_impulses(velocity_constraints, joints);
    }
    for (const JointConstraintBuilderSimd& builder : simd_velocity_constraints_builder) {
        builder.writeback_impulses(simd_velocity_constraints, joints);
    }
}

}  // namespace brandor
