/*
 * Cuts an island into groups of bodies that can be solved apart, using a union-find over the
 * bodies that its contacts and joints move. `split` first checks and joins every constraint, then
 * numbers the components and packs them into units, and last sorts bodies, manifolds and joints
 * into flat lists by unit. The order matters: the per-root counts are complete only after the last
 * join, and the lists need every body's unit. The arrays are reused between calls, and a false
 * return leaves no units and no free bodies.
 */
#include "engine/brandor/dynamics/solver/island_units.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"

namespace brandor {

// Each visited body is hung on its grandparent. For the chain 3 -> 2 -> 1 -> 0, find(3) links 3 to
// 1 and 1 to 0, then returns 0. A root is its own parent, so the double lookup is valid right up
// to the root.
uint32_t IslandUnits::find(uint32_t b) {
    while (parent_[b] != b) {
        parent_[b] = parent_[parent_[b]];
        b = parent_[b];
    }
    return b;
}

// Only a root's counts are kept up to date; those of the root that is absorbed go stale, so counts
// must be read through `find`.
uint32_t IslandUnits::join(uint32_t a, uint32_t b) {
    uint32_t ra = find(a);
    uint32_t rb = find(b);
    // Without this exit, a second contact between bodies already joined would double the
    // component's counts.
    if (ra == rb) return ra;
    if (rb < ra) std::swap(ra, rb);
    parent_[rb] = ra;
    root_manifolds_[ra] += root_manifolds_[rb];
    root_joints_[ra] += root_joints_[rb];
    return ra;
}

bool IslandUnits::split(uint64_t island_id, std::span<const RigidBodyHandle> island_bodies,
                        const ContactConstraintsSet& contacts,
                        std::size_t manifold_count, const RigidBodySet& bodies,
                        std::span<const ImpulseJointGraph::Edge> joints, std::span<const std::size_t> joint_indices,
                        std::size_t whole_from) {
    unit_count_ = 0;
    free_bodies_.clear();
    const std::size_t body_count = island_bodies.size();
    // One body cannot make two parts, and keeping the count below NONE means no body index can
    // equal that marker.
    if (body_count < 2 || body_count >= NONE) return false;
    const auto n = static_cast<uint32_t>(body_count);
    parent_.resize(n);
    std::iota(parent_.begin(), parent_.end(), 0u);
    root_manifolds_.assign(n, 0);
    root_joints_.assign(n, 0);
    named_.assign(n, 0);
    const auto name = [&](uint32_t side) {
        if (side < n) named_[side] = 1;
    };
    const auto body = [&](uint32_t side) { return side < n ? side : NONE; };
    // Whether solver index `side` of this island is the place of the body `handle`.
    const auto names = [&](uint32_t side, RigidBodyHandle handle) { return island_bodies[side] == handle; };

    // A contact joins the bodies it moves; it belongs to the component of a body it moves (or, when
    // the dominance lets it move neither, of one it groups by), where its constraint is built.
    manifold_owner_.resize(manifold_count);
    for (std::size_t j = 0; j < manifold_count; ++j) {
        const InteractionGroups::ManifoldSides& s = contacts.gathered_sides(j);
        manifold_owner_[j] = NONE;
        if (s.contacts == 0) continue;
        if (s.moved1 == InteractionGroups::MISSING_SIDE || s.moved2 == InteractionGroups::MISSING_SIDE) return false;
        for (const uint32_t side : {s.group1, s.group2, s.moved1, s.moved2}) name(side);
        const uint32_t a = body(s.moved1);
        const uint32_t b = body(s.moved2);
        uint32_t owner = a != NONE ? a : b;
        if (owner == NONE) owner = body(s.group1) != NONE ? s.group1 : body(s.group2);
        if (owner == NONE) return false;
        // The owner is stored as a body, not a root, because later joins may change the root; it
        // is turned into a unit once all joins are done.
        manifold_owner_[j] = owner;
        const uint32_t root = a != NONE && b != NONE ? join(a, b) : find(owner);
        // Counted after the join, so both sides' manifolds are included: components of 300 and 211
        // linked by this one reach 512.
        if (++root_manifolds_[root] >= whole_from) return false;
    }
    // A joint joins its two sides of this island (a joint fixed on both sides gets no constraint).
    joint_owner_.resize(joint_indices.size());
    for (std::size_t k = 0; k < joint_indices.size(); ++k) {
        joint_owner_[k] = NONE;
        const std::size_t index = joint_indices[k];
        if (index >= joints.size()) return false;
        const ImpulseJoint& joint = joints[index].weight;
        const RigidBody* rb1 = bodies.get(joint.body1);
        const RigidBody* rb2 = bodies.get(joint.body2);
        if (rb1 == nullptr || rb2 == nullptr) return false;
        const uint32_t s1 = island_solver_index(*rb1, island_id);
        const uint32_t s2 = island_solver_index(*rb2, island_id);
        if ((s1 != SOLVER_INDEX_FIXED && s1 >= n) || (s2 != SOLVER_INDEX_FIXED && s2 >= n)) return false;
        // `names` indexes the island's bodies unchecked, so the range test above has to come
        // first.
        if ((s1 != SOLVER_INDEX_FIXED && !names(s1, joint.body1)) || (s2 != SOLVER_INDEX_FIXED && !names(s2, joint.body2))) {
            return false;
        }
        if (s1 == SOLVER_INDEX_FIXED && s2 == SOLVER_INDEX_FIXED) continue;
        name(s1);
        name(s2);
        joint_owner_[k] = s1 != SOLVER_INDEX_FIXED ? s1 : s2;
        const uint32_t root = s1 != SOLVER_INDEX_FIXED && s2 != SOLVER_INDEX_FIXED ? join(s1, s2) : find(joint_owner_[k]);
        // Joints add to the work used for packing units but are not held against `whole_from`.
        ++root_joints_[root];
    }

    // Components by first body; consecutive ones merged into units of enough constraints (the last
    // unit takes what is left).
    component_of_root_.assign(n, NONE);
    unit_of_component_.clear();
    uint32_t units = 0;
    uint32_t open_work = 0;
    bool open = false;
    unit_of_.resize(n);
    for (uint32_t b = 0; b < n; ++b) {
        if (named_[b] == 0) {
            unit_of_[b] = NONE;
            free_bodies_.push_back(b);
            continue;
        }
        const uint32_t root = find(b);
        // A component's whole work is added at its first body, and its later bodies only look up
        // the unit, so no component is spread over two units. With work of 100, 40 and 10, the
        // first two share unit 0 (140 >= 128) and the third opens unit 1.
        if (component_of_root_[root] == NONE) {
            component_of_root_[root] = static_cast<uint32_t>(unit_of_component_.size());
            unit_of_component_.push_back(units);
            open = true;
            open_work += root_manifolds_[root] + root_joints_[root];
            if (open_work >= UNIT_MIN_CONSTRAINTS) {
                ++units;
                open_work = 0;
                open = false;
            }
        }
        unit_of_[b] = unit_of_component_[component_of_root_[root]];
    }
    // The flag is needed beside the work total: a body named only by a side that is not moved can
    // form a component with no work, which still needs a unit.
    if (open) ++units;
    // Nothing to solve apart: a single unit with no free body beside it, or one run of free bodies
    // alone.
    if (units + free_run_count() < 2) {
        free_bodies_.clear();
        return false;
    }

    // Each unit's bodies, manifolds and joints, in island order.
    const auto lay_out = [&](std::vector<uint32_t>& starts, auto&& unit_of_item, std::size_t items, auto&& place) {
        starts.assign(units + 1, 0);
        for (std::size_t i = 0; i < items; ++i) {
            const uint32_t u = unit_of_item(i);
            if (u != NONE) ++starts[u + 1];
        }
        for (uint32_t u = 0; u < units; ++u) starts[u + 1] += starts[u];
        // `by_work_` serves as scratch for the write cursors here and gets its real contents only
        // after the last layout.
        std::vector<uint32_t>& next = by_work_;
        next.assign(starts.begin(), starts.end() - 1);
        for (std::size_t i = 0; i < items; ++i) {
            const uint32_t u = unit_of_item(i);
            if (u != NONE) place(next[u]++, i);
        }
    };
    const auto owned = [&](const std::vector<uint32_t>& owners) {
        return [&owners, this](std::size_t i) { return owners[i] == NONE ? NONE : unit_of_[owners[i]]; };
    };
    unit_bodies_.resize(n);
    unit_places_.resize(n);
    lay_out(body_starts_, [&](std::size_t b) { return unit_of_[b]; }, n, [&](uint32_t at, std::size_t b) {
        unit_bodies_[at] = static_cast<uint32_t>(b);
        // The starts are already summed when items are placed, so the difference is the place
        // within the unit. Free bodies get no entry here.
        unit_places_[b] = at - body_starts_[unit_of_[b]];
    });
    unit_manifold_positions_.resize(manifold_count);
    unit_manifold_indices_.resize(manifold_count);
    lay_out(manifold_starts_, owned(manifold_owner_), manifold_count, [&](uint32_t at, std::size_t j) {
        unit_manifold_positions_[at] = static_cast<uint32_t>(j);
        unit_manifold_indices_[at] = contacts.two_body_interactions[j];
    });
    unit_joints_.resize(joint_indices.size());
    lay_out(joint_starts_, owned(joint_owner_), joint_indices.size(),
            [&](uint32_t at, std::size_t k) { unit_joints_[at] = joint_indices[k]; });

    by_work_.resize(units);
    std::iota(by_work_.begin(), by_work_.end(), 0u);
    // For example, 10 manifolds, 2 joints and 8 bodies weigh 4 * 12 + 8 = 56.
    const auto work = [&](uint32_t u) {
        return BODIES_PER_CONSTRAINT *
                   ((manifold_starts_[u + 1] - manifold_starts_[u]) + (joint_starts_[u + 1] - joint_starts_[u])) +
               (body_starts_[u + 1] - body_starts_[u]);
    };
    std::stable_sort(by_work_.begin(), by_work_.end(), [&](uint32_t a, uint32_t b) { return work(a) > work(b); });
    unit_count_ = units;
    return true;
}

}  // namespace brandor
