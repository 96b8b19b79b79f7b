#pragma once

// The separate parts of one awake island: the connected components of the graph whose nodes are
// the island's solver bodies and whose edges are the contacts and joints that move two of them
// (a fixed side, a body of another island, or a side the dominance leaves alone joins nothing).
// Two components share no solver body, so each can be solved apart from the others, on any thread,
// with the result it gets inside the island solved whole as long as the constraints of a part keep
// their order. Small components are merged into units of about UNIT_MIN_CONSTRAINTS constraints, so
// that each unit fills the constraint lanes; the units depend on the island alone, never on the
// number of threads. (The grouping into lanes does reorder a part's constraints by what else its
// unit or island holds: a part solved in a unit need not give the bits of the island solved whole,
// so whether an island is split must not depend on the number of threads either.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class ContactConstraintsSet;
class RigidBodySet;

class IslandUnits {
public:
    // Consecutive components (in the order of their first body in the island) go into one unit until
    // it holds at least this many manifolds and joints. A unit's constraints are grouped four by four
    // among themselves, and a small unit leaves more of them to the one-lane rest list and fewer
    // groups side by side: below about this size one worker pays more for the grouping than the
    // threads win. A body that no contact or joint names is free: it is in no unit, and the free
    // bodies are moved in runs of FREE_RUN beside the units.
    static constexpr std::size_t UNIT_MIN_CONSTRAINTS = 128;
    static constexpr std::size_t FREE_RUN = 64;
    // What a constraint costs in a solve, about, in bodies.
    static constexpr uint32_t BODIES_PER_CONSTRAINT = 4;

    // Splits the island `island_id` (its bodies `island_bodies`, in island order) into units, from
    // the records that `contacts` gathered for its `manifold_count` listed manifolds and from its
    // joints (`joint_indices` into `joints`), for records of which `names_its_bodies` held. False
    // when the island is to be solved whole: it makes one unit only, a component has `whole_from`
    // manifolds or more, or a record or joint does not name what a solve could build on (a side with
    // no body, an index or body that does not exist, a joint body whose solver index is another
    // body's place in the island); the solve of the whole island then reports that as it always
    // does. Never stops. So every solver index a unit's constraints move is the place of one of the
    // unit's own bodies.
    bool split(uint64_t island_id, std::span<const RigidBodyHandle> island_bodies, const ContactConstraintsSet& contacts,
               std::size_t manifold_count, const RigidBodySet& bodies, std::span<const ImpulseJointGraph::Edge> joints,
               std::span<const std::size_t> joint_indices, std::size_t whole_from);

    // Whether every side that the gathered record `sides` of a manifold with `data` moves is the
    // place of the manifold's body there in the island (`island_bodies`): a split needs this of
    // every listed manifold, checked where the records are gathered.
    static bool names_its_bodies(const InteractionGroups::ManifoldSides& sides, const ContactManifoldData& data,
                                 std::span<const RigidBodyHandle> island_bodies) {
        const auto names = [&](uint32_t side, const std::optional<RigidBodyHandle>& handle) {
            return side >= island_bodies.size() || (handle && island_bodies[side] == *handle);
        };
        return sides.contacts == 0 || (names(sides.moved1, data.rigid_body1) && names(sides.moved2, data.rigid_body2));
    }

    std::size_t unit_count() const { return unit_count_; }
    // The runs of FREE_RUN free bodies (positions in the island's list, in island order) that are
    // moved one run at a time.
    std::size_t free_run_count() const { return (free_bodies_.size() + FREE_RUN - 1) / FREE_RUN; }
    std::span<const uint32_t> free_run(std::size_t r) const {
        const std::size_t begin = r * FREE_RUN;
        return std::span<const uint32_t>(free_bodies_).subspan(begin, std::min(FREE_RUN, free_bodies_.size() - begin));
    }
    // Unit `u`'s bodies (positions in the island's list), manifolds (positions in the island's
    // manifold list, and the manifold indices there) and joints (indices into the joint storage),
    // each in island order.
    std::span<const uint32_t> bodies(std::size_t u) const { return part(unit_bodies_, body_starts_, u); }
    std::span<const uint32_t> manifold_positions(std::size_t u) const {
        return part(unit_manifold_positions_, manifold_starts_, u);
    }
    std::span<const std::size_t> manifold_indices(std::size_t u) const {
        return part(unit_manifold_indices_, manifold_starts_, u);
    }
    std::span<const std::size_t> joint_indices(std::size_t u) const { return part(unit_joints_, joint_starts_, u); }
    // Whether some unit has a joint.
    bool has_joints() const { return !unit_joints_.empty(); }
    // Per place in the island, the body's place among its unit's bodies.
    std::span<const uint32_t> unit_places() const { return unit_places_; }
    // The units by decreasing work (constraints and bodies; ties in unit order): the order in
    // which to start them, so that the small ones fill the gaps at the end.
    std::span<const uint32_t> by_work() const { return {by_work_.data(), unit_count_}; }

private:
    template <typename T>
    static std::span<const T> part(const std::vector<T>& items, const std::vector<uint32_t>& starts, std::size_t u) {
        return {items.data() + starts[u], items.data() + starts[u + 1]};
    }
    // The root of body `b`'s component so far, halving the path on the way.
    uint32_t find(uint32_t b);

    static constexpr uint32_t NONE = 0xFFFFFFFFu;
    // Joins the components of bodies `a` and `b` (the lower root stays) and returns the root.
    uint32_t join(uint32_t a, uint32_t b);

    // Union-find over the bodies, and per root the manifolds and joints its component holds so far.
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> root_manifolds_, root_joints_;
    // Per body, whether a contact or joint names it; the free bodies.
    std::vector<uint8_t> named_;
    std::vector<uint32_t> free_bodies_;
    // The body whose component holds each listed manifold and joint (NONE: it gets no constraint).
    std::vector<uint32_t> manifold_owner_;
    std::vector<uint32_t> joint_owner_;
    // Per root its component (numbered by first body), per component its unit, per body its unit.
    std::vector<uint32_t> component_of_root_;
    std::vector<uint32_t> unit_of_component_;
    std::vector<uint32_t> unit_of_;
    // Per unit: the starts of its bodies, manifolds and joints in the lists below (one entry more
    // than units), counted first.
    std::vector<uint32_t> body_starts_, manifold_starts_, joint_starts_;
    std::vector<uint32_t> unit_bodies_, unit_places_, unit_manifold_positions_;
    std::vector<std::size_t> unit_manifold_indices_, unit_joints_;
    std::vector<uint32_t> by_work_;
    std::size_t unit_count_ = 0;
};

}  // namespace brandor
