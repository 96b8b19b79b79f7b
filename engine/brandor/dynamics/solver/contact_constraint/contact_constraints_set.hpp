#pragma once

// The contact constraints of one island solve: the island's manifolds sorted into groups of four
// (solved as four-lane constraints) and a rest solved one manifold at a time, with the builders
// that re-linearise them at each solver substep.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/brandor/dynamics/solver/contact_constraint/contact_with_twist_friction.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class IslandManager;
class RigidBodySet;
struct SubstepParameters;

// The island solver's contact constraints, rebuilt by every solve; only the arrays' storage is
// reused from one solve to the next.
class ContactConstraintsSet {
public:
    // The island's manifolds, each between two bodies, in list order.
    std::vector<std::size_t> two_body_interactions;
    InteractionGroups interaction_groups;
    // One four-lane constraint and builder per group of four manifolds.
    std::vector<ContactWithTwistFriction> simd_constraints;
    std::vector<ContactWithTwistFrictionBuilder> simd_builders;
    // One one-lane constraint and builder per manifold left out of the groups.
    std::vector<ContactWithTwistFrictionOneLane> constraints;
    std::vector<ContactWithTwistFrictionBuilderOneLane> builders;

    // Groups the island's manifolds (`manifold_indices` into `manifolds`) and generates their
    // twist-friction constraints from the filled solver bodies. Stops with an index-out-of-range
    // failure for an index past `manifolds`, and with the failures of the grouping and of the
    // generation.
    void init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
              std::span<ContactManifold* const> manifolds, std::span<const std::size_t> manifold_indices,
              const SolverBodies& solver_bodies);

    // Re-linearises every constraint at the start of a solver substep, `solved_time` seconds into the
    // pipeline substep: the groups first, then the rest.
    void update(const SubstepParameters& params, float solved_time, const SolverBodies& solver_bodies);
    // Applies every constraint's impulses to the solver velocities.
    void warmstart(std::span<SolverVelRepr> vels) const;
    // One projected Gauss-Seidel sweep over every constraint, normal rows and friction.
    void solve(std::span<SolverVelRepr> vels);
    // Drops the penetration bias and softness of every constraint, for stabilization.
    void remove_cfm_and_bias();
    // Stores every constraint's impulses into the tracked contacts of its manifolds.
    void writeback_impulses(std::span<ContactManifold* const> manifolds) const;

    // Number of constraints (groups and single manifolds).
    std::size_t len() const { return simd_constraints.size() + constraints.size(); }
};

}  // namespace brandor
