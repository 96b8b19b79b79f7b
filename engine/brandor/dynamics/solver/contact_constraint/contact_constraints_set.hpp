#pragma once

// The contact constraints of one island solve: the island's manifolds sorted into groups of four
// (solved as four-lane constraints) and a rest solved one manifold at a time, with the builders
// that re-linearise them at each solver substep.

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/brandor/dynamics/solver/contact_constraint/contact_with_twist_friction.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class IslandManager;
class RigidBodySet;
struct SubstepParameters;

// Colours of constraints that share no moving body; constraints that find every colour taken by
// their bodies go to one more colour that is solved on one thread.
inline constexpr std::size_t PARALLEL_COLOURS = InteractionGroups::PARALLEL_COLOURS;

// The storage of the entries `ContactConstraintsSet::generate` fills: an entry the array grows by is
// left as its storage holds it, since the generation writes every field that is read later, while a
// value-initialised entry would be written twice (and, when the array outgrows its storage, the
// fresh pages touched first on the solve's calling thread instead of by the generation over the
// pool). Entries are aggregates of plain data, which the storage holds as soon as it is allocated.
template <typename T>
struct GeneratedEntryAllocator : std::allocator<T> {
    static_assert(std::is_aggregate_v<T> && std::is_trivially_destructible_v<T>,
                  "an entry left unconstructed must be plain data");
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = GeneratedEntryAllocator<U>;
    };
    GeneratedEntryAllocator() = default;
    template <typename U>
    GeneratedEntryAllocator(const GeneratedEntryAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using GeneratedEntries = std::vector<T, GeneratedEntryAllocator<T>>;

// The island solver's contact constraints, generated anew by every solve. The grouping and the
// colours are kept from one solve to the next while what they are made of stays the same (see
// `prepare`); otherwise only the arrays' storage is reused.
class ContactConstraintsSet {
public:
    // The island's manifolds, each between two bodies, in list order (as the gather took them).
    std::vector<std::size_t> two_body_interactions;
    InteractionGroups interaction_groups;
    // One four-lane constraint and builder per group of four manifolds.
    GeneratedEntries<ContactWithTwistFriction> simd_constraints;
    GeneratedEntries<ContactWithTwistFrictionBuilder> simd_builders;
    // One one-lane constraint and builder per manifold left out of the groups.
    GeneratedEntries<ContactWithTwistFrictionOneLane> constraints;
    GeneratedEntries<ContactWithTwistFrictionBuilderOneLane> builders;

    // Groups the island's manifolds (`manifold_indices` into `manifolds`) and generates their
    // twist-friction constraints from the filled solver bodies. Stops with an index-out-of-range
    // failure for an index past `manifolds`, and with the failures of the grouping and of the
    // generation. With `gathered`, groups the records that `gather` (or `take_gathered`) left for
    // every listed manifold instead of gathering them itself (see `prepare`).
    void init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
              std::span<ContactManifold* const> manifolds, std::span<const std::size_t> manifold_indices,
              const SolverBodies& solver_bodies, bool gathered = false);

    // The two halves of `init`: `prepare` groups the manifolds and sizes the arrays; it keeps the
    // last grouping (and the colours made from it) when the records gathered are those it was made
    // from, for an island of as many bodies, naming its manifolds by this list's indices. `generate`
    // builds the constraint stored at `place` (groups first, then the rest; after a grouping in
    // colours the places go colour by colour) from the filled solver bodies, with the solver
    // indices of the sides that the grouping's records hold, and from the manifold records `gather`
    // took (the island, the bodies and the manifolds' own fields are not read again, except for a
    // manifold with a portal prefix). Different places may be generated at the same time. With `gathered`,
    // `prepare` groups the records that `gather` left for every listed manifold instead of
    // gathering them itself. With `in_colours`, the manifolds are coloured before they are grouped,
    // each group takes manifolds of one colour, and the places go colour by colour (see
    // `colour_count`).
    void prepare(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                 std::span<ContactManifold* const> manifolds, std::span<const std::size_t> manifold_indices,
                 bool gathered = false, bool in_colours = false);
    // Before a gathered `prepare`: `start_gathering` sizes the records for `count` listed manifolds,
    // then `gather` fills the record of the `j`-th (different ones at the same time), for an island
    // of `body_count` bodies. Stops with an index-out-of-range failure for an index past
    // `manifolds`, and as the grouping does for a missing body.
    void start_gathering(std::size_t count) {
        // The records and the list about to be gathered are compared with those kept.
        if (count != manifold_sides_.size()) sides_changed_ = true;
        if (count != two_body_interactions.size()) renamed_ = true;
        two_body_interactions.resize(count);
        manifold_sides_.resize(count);
        manifold_records_.resize(count);
    }
    void gather(std::size_t j, uint64_t island_id, const RigidBodySet& bodies, std::span<ContactManifold* const> manifolds,
                std::span<const std::size_t> manifold_indices, std::size_t body_count);
    // What the gather found of the `j`-th listed manifold.
    const InteractionGroups::ManifoldSides& gathered_sides(std::size_t j) const { return manifold_sides_[j]; }
    const ContactManifoldRecord& gathered_record(std::size_t j) const { return manifold_records_[j]; }
    // Instead of gathering: takes the records that `from`'s gather left at `positions` of its list,
    // in that order, as a gather of the manifolds they name would leave them (for a part of an
    // island whose whole list `from` gathered). With `renumber`, each solver index i of a side below
    // its length becomes renumber[i] (for a part solved on solver bodies of its own; the grouping
    // and the constraints do not depend on the numbers, only on which sides share a body).
    void take_gathered(const ContactConstraintsSet& from, std::span<const uint32_t> positions,
                       std::span<const uint32_t> renumber = {});
    void generate(std::size_t place, uint64_t island_id, const RigidBodySet& bodies,
                  std::span<ContactManifold* const> manifolds, const SolverBodies& solver_bodies);

    // The colours of a grouping made `in_colours` (none after a plain one): no two constraints of
    // one colour move the same body, and the constraints that found every colour taken form one
    // more, serial colour (see `InteractionGroups::group_gathered_manifolds_in_colours`). The
    // `generate` calls store the constraints colour by colour (groups and rest each in their own
    // array), so that a sweep reads one colour from one stretch of memory.
    std::size_t colour_count() const { return colours_.size(); }
    uint32_t colour_size(std::size_t c) const { return colours_[c].group_count + colours_[c].rest_count; }
    // The place (groups first, then the rest) of the `k`-th constraint of colour `c`.
    uint32_t coloured(std::size_t c, uint32_t k) const {
        const ColourRange& r = colours_[c];
        return k < r.group_count ? r.group_begin + k : r.rest_begin + (k - r.group_count);
    }
    // Whether the last colour holds the constraints that found no free colour: they may share
    // bodies, so they must be solved one after the other.
    bool last_colour_is_serial() const { return serial_colour_; }

    // Operations on constraint `i` alone (groups first, then the rest). Constraints of one colour
    // touch no common body, so any of them may run at the same time.
    void update_one(std::size_t i, const SubstepParameters& params, float solved_time,
                    const SolverBodies& solver_bodies);
    void warmstart_one(std::size_t i, std::span<SolverVelRepr> vels) const;
    // `update_one` and then `warmstart_one` of constraint `i`, in one visit of its memory.
    void update_and_warmstart_one(std::size_t i, const SubstepParameters& params, float solved_time,
                                  const SolverBodies& solver_bodies, std::span<SolverVelRepr> vels);
    // One solve of normal rows and friction; with `remove_bias` without the penetration bias and
    // softness (the stabilization sweep).
    void solve_one(std::size_t i, std::span<SolverVelRepr> vels, bool remove_bias);
    // `solve_one` of the constraints at places `begin` … `end` − 1 of colour `c`, in that order: two
    // four-lane neighbours (which share no body) side by side where the processor can, bit for bit
    // as one after the other. Where they go side by side, a split inside the colour's groups moves
    // to the even place at or before it, so that the stretches of one colour still cover it once
    // while none leaves a lone constraint at its ends; constraints of one colour may be solved in
    // any order.
    void solve_colour(std::size_t c, uint32_t begin, uint32_t end, std::span<SolverVelRepr> vels, bool remove_bias);
    // `update_and_warmstart_one` of the constraints at places `begin` … `end` − 1 of colour `c`, in
    // that order, two four-lane neighbours side by side where the processor can, as `solve_colour`.
    void update_and_warmstart_colour(std::size_t c, uint32_t begin, uint32_t end, const SubstepParameters& params,
                                     float solved_time, const SolverBodies& solver_bodies,
                                     std::span<SolverVelRepr> vels);
    void writeback_one(std::size_t i, std::span<ContactManifold* const> manifolds) const;

    // Re-linearises every constraint at the start of a solver substep, `solved_time` seconds into the
    // pipeline substep: the groups first, then the rest.
    void update(const SubstepParameters& params, float solved_time, const SolverBodies& solver_bodies);
    // Applies every constraint's impulses to the solver velocities.
    void warmstart(std::span<SolverVelRepr> vels) const;
    // `update` and then `warmstart`, each constraint re-linearised and warm-started in one visit.
    // The result is that of the two sweeps one after the other: an update reads only the poses,
    // which a warm start leaves alone, and writes only its own constraint.
    void update_and_warmstart(const SubstepParameters& params, float solved_time, SolverBodies& solver_bodies);
    // One projected Gauss-Seidel sweep over every constraint, normal rows and friction.
    void solve(std::span<SolverVelRepr> vels);
    // Drops the penetration bias and softness of every constraint, for stabilization.
    void remove_cfm_and_bias();
    // Stores every constraint's impulses into the tracked contacts of its manifolds.
    void writeback_impulses(std::span<ContactManifold* const> manifolds) const;

    // Number of constraints (groups and single manifolds).
    std::size_t len() const { return simd_constraints.size() + constraints.size(); }

private:
    // The places of one colour's constraints: a stretch of the groups and one of the rest (counted
    // after the groups).
    struct ColourRange {
        uint32_t group_begin, group_count, rest_begin, rest_count;
    };

    // `solve_one` of four-lane constraints `i` and `i` + 1, which share no moving body.
    void solve_two(std::size_t i, std::span<SolverVelRepr> vels, bool remove_bias);
    // `update_and_warmstart_one` of four-lane constraints `i` and `i` + 1, which share no moving body.
    void update_and_warmstart_two(std::size_t i, const SubstepParameters& params, float solved_time,
                                  const SolverBodies& solver_bodies, std::span<SolverVelRepr> vels);
    // Whether colour `c`'s four-lane neighbours may go side by side.
    bool pairs_colour(std::size_t c) const;
    // Where a sweep of a stretch of colour `c` that pairs neighbours starts or ends for the split at
    // place `k` of the colour.
    uint32_t pair_boundary(std::size_t c, uint32_t k) const;
    // For the solve sweep in array order (`solve`): which four-lane constraints go side by side with
    // the next one, for an island of `solver_count` solver bodies.
    void pair_up(std::size_t solver_count);
    bool paired(std::size_t i) const { return i < pairs_.size() && pairs_[i] != 0; }

    // Stores the `j`-th record of a gather, raising the flags for what differs from the kept one.
    void store_gathered(std::size_t j, std::size_t index, const InteractionGroups::ManifoldSides& sides,
                        const ContactManifoldRecord& record);

    // What the grouping reads of each listed manifold, by its place in the list.
    std::vector<InteractionGroups::ManifoldSides> manifold_sides_;
    // What the generation reads of each listed manifold, by its place in the list.
    std::vector<ContactManifoldRecord> manifold_records_;
    // Lays out `colours_` from the grouping's colour ends.
    void lay_out_colours();
    // The colours of the grouping, which laid the constraints out colour by colour.
    std::vector<ColourRange> colours_;
    // Per four-lane constraint, 1 when the array-order solve takes it side by side with the next.
    std::vector<uint8_t> pairs_;
    bool serial_colour_ = false;

    // What is kept from one solve to the next. The grouping (its lists as positions, and the array
    // sizes) was made from `manifold_sides_`, for an island of `grouped_body_count_` bodies, unless
    // `sides_changed_`; its lists of manifold indices name `two_body_interactions` unless
    // `renamed_`; the colours are laid out with the grouping. The gather raises the two flags for
    // any entry that differs from the one kept (or a list of another length); only a grouping, or a
    // naming, that succeeds lowers them again, so that nothing a failed solve left half-made is ever
    // kept.
    bool sides_changed_ = true;
    bool renamed_ = true;
    std::size_t grouped_body_count_ = 0;
    // Whether the kept grouping was made colour by colour (`prepare`'s `in_colours`).
    bool grouped_in_colours_ = false;
};

}  // namespace brandor
