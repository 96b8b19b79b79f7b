#pragma once

// Contact constraints with twist friction. One constraint covers one manifold per lane: up to four
// non-penetration rows along the contact normal, and one friction patch for the whole manifold (two
// tangent rows coupled into a disk-shaped friction limit, and one twist row about the normal whose
// limit grows with the spread of the points). The builder keeps the local points, so the
// constraint can be re-linearised at every solver substep from the moving solver poses without any
// geometry query.
//
// Both forms come from one template over the lane type: `float` gives the one-lane form used for
// manifolds solved one at a time, `SimdReal` the four-lane form used for groups of four manifolds
// that share no moving body. A lane of the four-lane form computes bit for bit what the one-lane form
// computes for the same manifold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/brandor/dynamics/solver/simd.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class RigidBodySet;
struct SubstepParameters;

// Most contact points one constraint lane carries.
inline constexpr std::size_t MAX_MANIFOLD_POINTS = 4;

// The manifold id of an empty lane.
inline constexpr int64_t NO_MANIFOLD = -1;

// What the generation reads of a manifold, in one 32-byte record filled when the solve first
// visits the manifold (when it gathers the manifold's sides): the generation of most constraints
// then reads these records, which lie together, instead of the manifolds' fields scattered over
// four cache lines each, and goes to the manifold itself only for a portal prefix.
struct ContactManifoldRecord {
    const SolverContact* contacts = nullptr;
    const ContactManifoldData* data = nullptr;
    // The manifold's world normal, from collider 1 toward collider 2.
    fendry3d::Vec3 normal;
    // Number of solver contacts, counted up to 0xFFFF (a constraint takes at most four).
    uint16_t contact_count = 0;
    // 1 when the manifold has no portal prefix in any form: both prefix rotations exactly the
    // identity, both translations exactly zero and neither frame moving.
    uint16_t plain = 0;

    static ContactManifoldRecord of(const ContactManifold& manifold);
};

// One non-penetration row per contact point (lane values): what the warm start and the solves read
// of it, 256 bytes for four lanes (four cache lines).
template <class R>
struct TwistContactElement {
    // Angular Jacobians of both sides, and the same multiplied by each side's inverse inertia.
    LaneVec3<R> gcross1, gcross2, ii_gcross1, ii_gcross2;
    // Velocity target with and without the penetration bias, metres per second.
    R rhs{}, rhs_wo_bias{};
    // Impulse of the running substep, N·s.
    R impulse{};
    // Inverse effective mass along the normal (0 for a degenerate row).
    R r{};
};

// The twist-friction constraint over `Lanes<R>::COUNT` manifolds.
//
// The fields lie in the order the sweeps read them, so that a constraint of fewer than four points
// is read from one stretch of memory: first what every sweep reads (the solver indices, the frame,
// the friction patch and the twist row), then the point rows, of which only the first
// `num_contacts` are ever read, and last what only the updates and the writeback read. The
// four-lane form starts on a cache line (through its first field: the one-lane form keeps the
// alignment of its fields), and so do its point rows.
template <class R>
struct ContactWithTwistFrictionT {
    static constexpr std::size_t LANES = Lanes<R>::COUNT;

    // Solver indices of both sides per lane; any index past the solver arrays is a fixed side.
    alignas(LANES == 1 ? alignof(uint32_t) : 64) std::array<uint32_t, LANES> solver_vel1{};
    std::array<uint32_t, LANES> solver_vel2{};
    // Number of contact points, shared by all lanes.
    uint8_t num_contacts = 0;
    // Some lane has a prefix rotation other than the identity.
    uint8_t has_prefix = 0;
    // Set by the first update of the solve. A constraint that no update filled (a solve of zero
    // substeps) has solved nothing, so it writes nothing back.
    uint8_t updated = 0;
    // Factor on new normal impulses (contact softness); 1 during stabilization.
    R cfm_factor{};

    // Unit normal from side 2 toward side 1 (the negated manifold normal).
    LaneVec3<R> dir1;
    // Inverse mass per world axis of each side, 1/kg.
    LaneVec3<R> im1, im2;
    // First tangent; the second is dir1 × tangent1.
    LaneVec3<R> tangent1;

    // The friction patch: Jacobians of both tangents on both sides, and their inertia products.
    LaneVec3<R> g1t1, g1t2, g2t1, g2t2, ii_g1t1, ii_g1t2, ii_g2t1, ii_g2t2;
    R rhs_t1{}, rhs_t2{}, rhs_wo_bias_t1{}, rhs_wo_bias_t2{};
    // Tangent impulses of the running substep, N·s.
    R impulse_t1{}, impulse_t2{};
    // The 2 × 2 tangent effective-mass block: E11, E22 and twice the off-diagonal coupling.
    R e11{}, e22{}, e12{};
    // Friction coefficient of the patch.
    R friction{};

    // The twist row: inertia products of both sides, target, impulse (N·m·s) and inverse effective mass.
    LaneVec3<R> ii_twist1, ii_twist2;
    R rhs_twist{}, impulse_twist{}, r_twist{};
    // Distance of each point from the patch centre, metres: the lever of the twist friction.
    std::array<R, MAX_MANIFOLD_POINTS> twist_dists{};

    alignas(LANES == 1 ? alignof(R) : 64) std::array<TwistContactElement<R>, MAX_MANIFOLD_POINTS> elements{};

    // Per point, the normal impulses of the earlier substeps of this solve, N·s.
    std::array<R, MAX_MANIFOLD_POINTS> impulse_accumulators{};
    // The tangent and twist impulses of the earlier substeps.
    R impulse_accumulator_t1{}, impulse_accumulator_t2{}, impulse_accumulator_twist{};
    // Portal prefix rotations of both sides (identity without prefix), read only with `has_prefix`.
    LaneQuat<R> prefix_rotation1, prefix_rotation2;
    // Per lane, the index of the lane's manifold in the island's manifold array (NO_MANIFOLD: empty).
    std::array<int64_t, LANES> manifold_id{};
    // Per point and lane, the index of the tracked contact the point came from.
    std::array<std::array<uint8_t, LANES>, MAX_MANIFOLD_POINTS> contact_id{};

    // Applies the current impulses to the solver velocities.
    BRANDOR_HOT_KERNEL void warmstart(std::span<SolverVelRepr> vels) const;
    // One projected Gauss-Seidel pass over the normal rows and/or the friction patch.
    BRANDOR_HOT_KERNEL void solve(std::span<SolverVelRepr> vels, bool solve_normal, bool solve_friction);
    // One pass over the normal rows and the friction patch; `without_bias` gives what
    // `remove_cfm_and_bias_from_rhs` and then `solve` give (the stabilization pass), without changing
    // the targets, which the next update sets anew.
    BRANDOR_HOT_KERNEL void solve_pass(std::span<SolverVelRepr> vels, bool without_bias);
    // Drops the penetration bias and the softness, for the stabilization passes.
    void remove_cfm_and_bias_from_rhs();
    // Stores this solve's impulses into the tracked contacts of each lane's manifold: the normal
    // impulse summed over all substeps, and the last substep's impulses as next step's warm start
    // (the tangent impulses along the fixed tangents of the normal, which do not turn between steps).
    BRANDOR_HOT_KERNEL void writeback_impulses(std::span<ContactManifold* const> manifolds) const;
};

// What a twist-friction constraint needs to be re-linearised at each solver substep.
template <class R>
struct alignas(Lanes<R>::COUNT == 1 ? alignof(R) : 64) ContactWithTwistFrictionBuilderT {
    static constexpr std::size_t LANES = Lanes<R>::COUNT;

    // The patch centre in each side's local frame.
    LaneVec3<R> local_patch1, local_patch2;
    // Surface velocity side 1's contact points move with during the solve, m/s.
    LaneVec3<R> tangent_velocity;
    // Portal prefix translations of both sides, metres (the rotations are the constraint's).
    LaneVec3<R> prefix_translation1, prefix_translation2;

    // Per point: the bounce velocity target (m/s), the point in each side's local frame and the
    // signed distance at generation (metres). Last, so that the update reads a builder of fewer
    // than four points from one stretch of memory.
    struct Point {
        R normal_velocity{};
        LaneVec3<R> local_p1, local_p2;
        R dist{};
    };

    alignas(LANES == 1 ? alignof(R) : 64) std::array<Point, MAX_MANIFOLD_POINTS> points{};

    // Fills `builder` and `constraint` from one manifold per lane, with the current solver bodies
    // of island `island_id`. Every entry of `manifolds` must point to a manifold; a lane whose id is
    // NO_MANIFOLD is empty (both sides fixed). A side of another island counts as fixed. Stops with a
    // missing-value failure for a used side without a body handle, "No element at index" for a handle
    // without a body, and an index-out-of-range failure when a lane has fewer solver contacts than
    // lane 0.
    // The solver indices of both sides of every lane, as `generate` stores them: only the sides the
    // dominance lets the contact push are moved, the others (and both sides of empty lanes) are
    // fixed. Stops as `generate` does for a used side without a body.
    static void side_indices(const std::array<int64_t, LANES>& manifold_ids,
                             const std::array<const ContactManifold*, LANES>& manifolds, const RigidBodySet& bodies,
                             uint64_t island_id, std::array<uint32_t, LANES>& idx1, std::array<uint32_t, LANES>& idx2);

    static void generate(const std::array<int64_t, LANES>& manifold_ids,
                         const std::array<const ContactManifold*, LANES>& manifolds, const RigidBodySet& bodies,
                         uint64_t island_id, const SolverBodies& solver_bodies,
                         ContactWithTwistFrictionBuilderT& builder, ContactWithTwistFrictionT<R>& constraint);
    // `generate` with the solver indices of both sides already known (as `side_indices` gives them),
    // from the records of the lanes' manifolds.
    BRANDOR_HOT_KERNEL static void generate_with_sides(const std::array<int64_t, LANES>& manifold_ids,
                                    const std::array<const ContactManifoldRecord*, LANES>& manifolds,
                                    const std::array<uint32_t, LANES>& idx1, const std::array<uint32_t, LANES>& idx2,
                                    const SolverBodies& solver_bodies, ContactWithTwistFrictionBuilderT& builder,
                                    ContactWithTwistFrictionT<R>& constraint);

    // Re-linearises `constraint` from the current solver poses at `solved_time` seconds into the
    // pipeline substep: new distances, velocity targets with penetration bias, and the carried
    // impulses moved into the accumulators and scaled by the warm-start factor.
    BRANDOR_HOT_KERNEL void update(const SubstepParameters& params, float solved_time, const SolverBodies& solver_bodies,
                ContactWithTwistFrictionT<R>& constraint) const;
};

// The four-lane form (groups of four manifolds) and the one-lane form (a manifold on its own).
using ContactWithTwistFriction = ContactWithTwistFrictionT<SimdReal>;
using ContactWithTwistFrictionBuilder = ContactWithTwistFrictionBuilderT<SimdReal>;
using ContactWithTwistFrictionOneLane = ContactWithTwistFrictionT<float>;
using ContactWithTwistFrictionBuilderOneLane = ContactWithTwistFrictionBuilderT<float>;
static_assert(alignof(ContactWithTwistFriction) == 64, "a four-lane constraint starts on a cache line");

// Two four-lane constraints side by side. Where the processor has eight lanes (`wide_lanes_enabled`),
// two constraints with the same point count and prefix flag are solved as one of eight lanes;
// otherwise, and for any other two, one after the other. Either way the result is that of `a`'s
// solve and then `b`'s, bit for bit, as long as the two share no moving body, which the caller
// must ensure.
//
// Whether `a` and `b` go as one of eight lanes.
inline bool side_by_side(const ContactWithTwistFriction& a, const ContactWithTwistFriction& b) {
    return BRANDOR_SIMD_WIDE && a.num_contacts == b.num_contacts && a.has_prefix == b.has_prefix &&
           wide_lanes_enabled();
}
// `a.solve_pass(vels, without_bias)` and then the same of `b`.
void solve_side_by_side(ContactWithTwistFriction& a, ContactWithTwistFriction& b, std::span<SolverVelRepr> vels,
                        bool without_bias);

// `ba.update(…, a)` with `a.warmstart(vels)`, and then the same of `bb` and `b`, under the same
// conditions as `solve_side_by_side` (and, as eight lanes, for two constraints updated as often).
void update_and_warmstart_side_by_side(const ContactWithTwistFrictionBuilder& ba, ContactWithTwistFriction& a,
                                       const ContactWithTwistFrictionBuilder& bb, ContactWithTwistFriction& b,
                                       const SubstepParameters& params, float solved_time,
                                       const SolverBodies& solver_bodies, std::span<SolverVelRepr> vels);

// Fetches ahead what an update and a warm start read of four-lane constraint `c` and its builder
// `b` when they have `count` points: everything but the rows of the points past the count, and
// the constraint's tail past its impulse accumulators, which neither reads. A sweep may pass the
// count of the constraint at hand rather than of `c`: the grouping forms its groups point count by
// point count, so neighbours mostly share it, and a wrong guess only fetches too much or too little.
inline void prefetch_update(const ContactWithTwistFriction& c, const ContactWithTwistFrictionBuilder& b,
                            std::size_t count) {
    const auto bytes = [](const void* from, const void* to) {
        return static_cast<std::size_t>(static_cast<const char*>(to) - static_cast<const char*>(from));
    };
    const std::size_t n = count < MAX_MANIFOLD_POINTS ? count : MAX_MANIFOLD_POINTS;
    prefetch_bytes(&c, bytes(&c, c.elements.data() + n));
    prefetch_bytes(&c.impulse_accumulators, bytes(&c.impulse_accumulators, &c.impulse_accumulator_twist + 1));
    prefetch_bytes(&b, bytes(&b, b.points.data() + n));
}

extern template struct ContactWithTwistFrictionT<float>;
extern template struct ContactWithTwistFrictionT<SimdReal>;
extern template struct ContactWithTwistFrictionBuilderT<float>;
extern template struct ContactWithTwistFrictionBuilderT<SimdReal>;

}  // namespace brandor
