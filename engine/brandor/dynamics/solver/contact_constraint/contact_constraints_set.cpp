#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"

#include <string>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

void ContactConstraintsSet::init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                 std::span<ContactManifold* const> manifolds,
                                 std::span<const std::size_t> manifold_indices, const SolverBodies& solver_bodies) {
    simd_constraints.clear();
    simd_builders.clear();
    constraints.clear();
    builders.clear();
    two_body_interactions.clear();

    for (const std::size_t index : manifold_indices) {
        if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
        two_body_interactions.push_back(index);
    }

    interaction_groups.clear_groups();
    interaction_groups.group_manifolds(island_id, islands, bodies, manifolds, two_body_interactions);

    const std::vector<std::size_t>& grouped = interaction_groups.grouped_interactions;
    const std::vector<std::size_t>& rest = interaction_groups.nongrouped_interactions;
    const std::size_t group_count = grouped.size() / 4;
    // Sized once, all zero, then filled in place.
    simd_constraints.resize(group_count);
    simd_builders.resize(group_count);
    constraints.resize(rest.size());
    builders.resize(rest.size());

    std::size_t generated = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
        std::array<int64_t, 4> ids;
        std::array<const ContactManifold*, 4> refs;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t index = grouped[4 * g + k];
            if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
            ids[k] = static_cast<int64_t>(index);
            refs[k] = manifolds[index];
        }
        ContactWithTwistFrictionBuilder::generate(ids, refs, bodies, island_id, solver_bodies, simd_builders[g],
                                                  simd_constraints[g]);
        ++generated;
    }
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const std::size_t index = rest[j];
        if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
        ContactWithTwistFrictionBuilderOneLane::generate({static_cast<int64_t>(index)}, {manifolds[index]}, bodies,
                                                         island_id, solver_bodies, builders[j], constraints[j]);
        ++generated;
    }
    if (generated != group_count + rest.size()) {
        fendry3d::panic("assertion `left == right` failed: generated " + std::to_string(generated) +
                        " contact constraints instead of " + std::to_string(group_count + rest.size()));
    }
}

void ContactConstraintsSet::update(const SubstepParameters& params, float solved_time,
                                   const SolverBodies& solver_bodies) {
    for (std::size_t i = 0; i < simd_builders.size(); ++i) {
        simd_builders[i].update(params, solved_time, solver_bodies, simd_constraints[i]);
    }
    for (std::size_t i = 0; i < builders.size(); ++i) builders[i].update(params, solved_time, solver_bodies, constraints[i]);
}

void ContactConstraintsSet::warmstart(std::span<SolverVelRepr> vels) const {
    for (const ContactWithTwistFriction& c : simd_constraints) c.warmstart(vels);
    for (const ContactWithTwistFrictionOneLane& c : constraints) c.warmstart(vels);
}

void ContactConstraintsSet::solve(std::span<SolverVelRepr> vels) {
    for (ContactWithTwistFriction& c : simd_constraints) c.solve(vels, true, true);
    for (ContactWithTwistFrictionOneLane& c : constraints) c.solve(vels, true, true);
}

void ContactConstraintsSet::remove_cfm_and_bias() {
    for (ContactWithTwistFriction& c : simd_constraints) c.remove_cfm_and_bias_from_rhs();
    for (ContactWithTwistFrictionOneLane& c : constraints) c.remove_cfm_and_bias_from_rhs();
}

void ContactConstraintsSet::writeback_impulses(std::span<ContactManifold* const> manifolds) const {
    for (const ContactWithTwistFriction& c : simd_constraints) c.writeback_impulses(manifolds);
    for (const ContactWithTwistFrictionOneLane& c : constraints) c.writeback_impulses(manifolds);
}

}  // namespace brandor
