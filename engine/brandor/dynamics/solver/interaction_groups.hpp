#pragma once

// Sorting an island's contact manifolds and joints into groups of four that share no moving body,
// so that each group can be solved as one four-lane constraint, and a rest list of interactions that
// are solved one at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class IslandManager;
class RigidBodySet;

// The solver index of a constraint side on `body` while island `island_id` is solved: its position
// in the island, or `SOLVER_INDEX_FIXED` when the body takes no part in this island's solve (a fixed
// body, or one that belongs to another island, whose position would name a different body here).
inline uint32_t island_solver_index(const RigidBody& body, uint64_t island_id) {
    if (body.is_fixed() || body.island_id != island_id || body.island_index >= SOLVER_INDEX_FIXED) {
        return SOLVER_INDEX_FIXED;
    }
    return static_cast<uint32_t>(body.island_index);
}

// The grouping of one island's interactions (contact manifolds or joints) for four-lane solving.
// Interaction indices are indices into the array the caller passes (the island's manifold
// references, or the joint storage).
class InteractionGroups {
public:
    // Number of buckets, one per bit of a 128-bit mask.
    static constexpr std::size_t BUCKET_COUNT = 128;

    // One bucket: up to three interactions waiting for a fourth.
    struct Bucket {
        std::array<std::size_t, 4> interactions{};
        uint32_t count = 0;
    };

    // Entries 4g … 4g + 3 form group g; the length is always a multiple of four.
    std::vector<std::size_t> grouped_interactions;
    // Interactions solved one at a time, in the order they were left over.
    std::vector<std::size_t> nongrouped_interactions;

    // Empties both lists (the caller does this before each grouping).
    void clear_groups() {
        grouped_interactions.clear();
        nongrouped_interactions.clear();
    }

    // Number of full groups.
    std::size_t group_count() const { return grouped_interactions.size() / 4; }

    // Groups the listed manifolds of island `island_id`, one pass per solver-contact count so the
    // four lanes of a group share one point count. Manifolds with no solver contact, or with no
    // moving body of this island on either side, get no constraint. Appends to both lists. Stops
    // with "key not present" for an island that does not exist and "No element at index" for a
    // manifold body that does not.
    void group_manifolds(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                         std::span<ContactManifold* const> manifolds, std::span<const std::size_t> manifold_indices);

    // What the grouping, and the colouring of a coloured solve, read of one manifold: gathered in one
    // pass over the manifolds (which may be split over threads), so that the grouping's passes and
    // the colouring read one compact record per manifold instead of the manifolds and their bodies.
    struct ManifoldSides {
        // Solver contacts; 0 for a manifold that no grouping pass takes (no contact, a moving side
        // past the island, or no moving side at all).
        uint32_t contacts = 0;
        // The sides' positions in the body masks; NO_GROUP_SIDE for a side that takes no part.
        uint32_t group1 = NO_GROUP_SIDE, group2 = NO_GROUP_SIDE;
        // The solver indices of the sides the contact moves, as its dominance decides:
        // `SOLVER_INDEX_FIXED` for a side it leaves alone, MISSING_SIDE for one it must move that
        // has no body.
        uint32_t moved1 = SOLVER_INDEX_FIXED, moved2 = SOLVER_INDEX_FIXED;

        bool operator==(const ManifoldSides&) const = default;
    };
    static constexpr uint32_t NO_GROUP_SIDE = 0xFFFFFFFFu;
    static constexpr uint32_t MISSING_SIDE = 0xFFFFFFFEu;

    // The record of `manifold` for island `island_id` of `body_count` bodies. Stops with "No element
    // at index" for a body of a manifold with solver contacts that does not exist.
    static ManifoldSides gather_manifold(const ContactManifold& manifold, const RigidBodySet& bodies, uint64_t island_id,
                                         std::size_t body_count);

    // `group_manifolds` on gathered records: `sides[j]` is the record of the manifold
    // `manifold_indices[j]`. Besides the two lists of manifold indices, fills the same lists as
    // positions in `manifold_indices` (`grouped_positions`, `nongrouped_positions`).
    void group_gathered_manifolds(uint64_t island_id, const IslandManager& islands, std::span<const ManifoldSides> sides,
                                  std::span<const std::size_t> manifold_indices);

    // Colours of a solve that sweeps its colours over threads; manifolds that find every one taken
    // by their sides go to one more, serial colour, PARALLEL_COLOURS.
    static constexpr uint32_t PARALLEL_COLOURS = 64;
    // `group_gathered_manifolds` for a solve in colours: first colours the manifolds, so that no two
    // of a colour share a side, each taking in list order the lowest colour its sides leave free;
    // then groups each colour's manifolds apart, in the order of their lowest side (then of the
    // list), eight of one contact count at a time (a parallel colour's manifolds never conflict), and
    // the serial colour's as the plain grouping does. Both lists are laid out colour by colour,
    // lowest first (see `colour_ends`). Stops for a side the solver must move that has no body.
    void group_gathered_manifolds_in_colours(uint64_t island_id, const IslandManager& islands,
                                             std::span<const ManifoldSides> sides,
                                             std::span<const std::size_t> manifold_indices);
    // After a grouping in colours: per colour from 0 up to the highest taken, where its groups end
    // (counted in groups) and where its part of the rest list ends.
    struct ColourEnd {
        uint32_t groups, rest;
    };
    std::vector<ColourEnd> colour_ends;
    // The lists of the last gathered grouping, as positions in its list of manifold indices.
    std::vector<uint32_t> grouped_positions;
    std::vector<uint32_t> nongrouped_positions;
    // Appends to both lists of manifold indices the manifolds that the position lists name in
    // `manifold_indices`: the last gathered grouping again, for a list of manifolds whose records
    // are those it grouped (the grouping depends on the records alone, not on which manifolds they
    // were taken from). Every position must lie inside `manifold_indices`.
    void name_positions(std::span<const std::size_t> manifold_indices);

    // Groups the listed joints of island `island_id` (indices into `joints`, the joint storage).
    // Joints with limits or motors go to the rest list; the four joints of a group share one
    // locked-axes mask. Joints with no moving body of this island get no constraint. Appends to both
    // lists; fails like `group_manifolds`.
    void group_joints(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                      std::span<const ImpulseJointGraph::Edge> joints, std::span<const std::size_t> joint_indices);

    // The scratch state between calls: every bucket empty and every body mask zero.
    bool is_clean() const;

private:
    using Mask = u128;

    // Prepares the body masks for an island of `body_count` bodies.
    void prepare(std::size_t body_count);
    // Puts one interaction into a bucket, or into the rest list when all buckets conflict.
    // `side1`/`side2` are the positions of the sides whose masks count (SIZE_MAX: none);
    // `conflicts` holds extra bucket bits the interaction must avoid; `joint_type` is the
    // locked-axes mask of a joint, or -1 for a manifold.
    void place(std::size_t interaction, std::size_t side1, std::size_t side2, Mask conflicts, int joint_type);
    // Appends every partial bucket to the rest list in bucket order, then empties the buckets.
    void flush_partial_buckets();
    // Empties the buckets and zeroes the body masks; stops when the grouped list is not a multiple of
    // four.
    void clean_up();

    std::array<Bucket, BUCKET_COUNT> buckets_{};
    // Bit b set while bucket b holds one to three interactions.
    Mask occupied_ = 0;
    // Per body position: bit b set when the body has an interaction in bucket b.
    std::vector<Mask> body_masks_;
    // Joints only: per locked-axes mask, the buckets held by joints of that mask. A joint must avoid
    // the occupied buckets of every other mask.
    std::array<Mask, 64> joint_type_buckets_{};
    // One manifold of a gathered grouping's pass: its position in the list, and the mask slots of
    // its sides (the last slot, which stays zero, for a side that takes no part).
    struct SortedManifold {
        uint32_t position, side1, side2;
    };
    // Places the manifolds of one pass (one contact count) as `place` would, appending the full
    // groups to `grouped_positions` from entry `grouped` on (which must leave room for four entries
    // past the pass's own) and the rest, the partial buckets last, to `nongrouped_positions`.
    // Returns the new end of the groups. The body masks carry one slot past the sides.
    std::size_t place_manifolds(std::span<const SortedManifold> pass, std::size_t grouped);
    // `place_manifolds` of each pass of `sorted`, pass k ending at `ends[k]`, zeroing the masks each
    // pass marked. Returns the new end of the groups.
    std::size_t place_passes(std::span<const SortedManifold> sorted, std::span<const uint32_t> ends,
                             std::size_t grouped);
    // Groups the manifolds at the positions `for_each_position(visit)` visits, in that order, one
    // pass per contact count (as the plain grouping does), appending to both position lists.
    template <typename ForEach>
    void place_by_contacts(std::span<const ManifoldSides> sides, uint32_t sides_end, const ForEach& for_each_position);
    // The start of a gathered grouping: finds the largest contact count (`max_contacts_`) and the end
    // of the sides the records name, which it returns, and prepares the masks for them and one more.
    uint32_t prepare_gathered(std::span<const ManifoldSides> sides);
    // Its end: drops the extra mask, cleans up and names the positions in `manifold_indices`.
    void finish_gathered(std::span<const std::size_t> manifold_indices);
    // Turns counts into the starts of their stretches, one after the other; returns the total.
    static uint32_t starts_from_counts(std::span<uint32_t> counts);
    // The entry of a pass for the record at `position`, a missing side at `no_side`.
    static SortedManifold sorted(uint32_t position, const ManifoldSides& m, uint32_t no_side);

    // Scratch of a gathered grouping: the manifolds by contact count, and where those of each
    // count end.
    std::vector<SortedManifold> by_contacts_;
    std::vector<uint32_t> count_ends_;
    uint32_t max_contacts_ = 0;
    // Scratch of a grouping in colours: the positions by lowest side, then by colour; each side's
    // colours and each position's colour; the manifolds waiting per contact count.
    std::vector<uint32_t> order_, by_colour_;
    std::vector<uint64_t> side_colours_;
    std::vector<uint8_t> colours_;
    std::vector<std::array<uint32_t, 8>> packs_;
    std::vector<uint32_t> pack_counts_;
};

}  // namespace brandor
