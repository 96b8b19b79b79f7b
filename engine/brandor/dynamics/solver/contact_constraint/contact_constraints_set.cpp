#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <string>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

void ContactConstraintsSet::init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                 std::span<ContactManifold* const> manifolds,
                                 std::span<const std::size_t> manifold_indices, const SolverBodies& solver_bodies,
                                 bool gathered) {
    prepare(island_id, islands, bodies, manifolds, manifold_indices, gathered);
    std::size_t generated = 0;
    for (std::size_t i = 0; i < len(); ++i) {
        generate(i, island_id, bodies, manifolds, solver_bodies);
        ++generated;
    }
    if (generated != len()) {
        fendry3d::panic("assertion `left == right` failed: generated " + std::to_string(generated) +
                        " contact constraints instead of " + std::to_string(len()));
    }
    pair_up(solver_bodies.len());
}

void ContactConstraintsSet::pair_up(std::size_t solver_count) {
    // Neighbours in the sweep order that share no moving body give, side by side, what they give one
    // after the other. Taken greedily from the front.
    const std::size_t group_count = simd_constraints.size();
    pairs_.assign(group_count, 0);
    if (!wide_lanes_enabled()) return;
    const auto moved = [&](const ContactWithTwistFriction& c, uint32_t body) {
        for (std::size_t k = 0; k < 4; ++k) {
            if (c.solver_vel1[k] == body || c.solver_vel2[k] == body) return true;
        }
        return false;
    };
    const auto shares_body = [&](const ContactWithTwistFriction& a, const ContactWithTwistFriction& b) {
        for (std::size_t k = 0; k < 4; ++k) {
            for (const uint32_t body : {a.solver_vel1[k], a.solver_vel2[k]}) {
                if (body < solver_count && moved(b, body)) return true;
            }
        }
        return false;
    };
    for (std::size_t i = 0; i + 1 < group_count;) {
        const ContactWithTwistFriction& a = simd_constraints[i];
        const ContactWithTwistFriction& b = simd_constraints[i + 1];
        if (side_by_side(a, b) && !shares_body(a, b)) {
            pairs_[i] = 1;
            i += 2;
        } else {
            ++i;
        }
    }
}

namespace {

// Sizes `entries` to `count` entries for `generate`, which writes every entry it reads later: what
// they held need not move with them when they outgrow their storage, which then doubles.
template <typename T>
void size_for_generation(GeneratedEntries<T>& entries, std::size_t count) {
    if (count > entries.capacity()) {
        const std::size_t capacity = std::max(count, 2 * entries.capacity());
        entries.clear();
        entries.reserve(capacity);
    }
    entries.resize(count);
}

}  // namespace

void ContactConstraintsSet::prepare(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                    std::span<ContactManifold* const> manifolds,
                                    std::span<const std::size_t> manifold_indices, bool gathered, bool in_colours) {
    pairs_.clear();
    const std::size_t count = manifold_indices.size();
    if (!gathered) {
        for (const std::size_t index : manifold_indices) {
            if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
        }
    }
    const std::size_t body_count = islands.island(island_id).len();
    if (!gathered) {
        start_gathering(count);
        for (std::size_t j = 0; j < count; ++j) gather(j, island_id, bodies, manifolds, manifold_indices, body_count);
    } else if (count != two_body_interactions.size()) {
        fendry3d::panic("assertion `left == right` failed: " + std::to_string(count) +
                        " manifolds to prepare, " + std::to_string(two_body_interactions.size()) + " gathered");
    }
    // The grouping is a function of the records in list order and of the island's body count: when
    // neither changed since the last grouping, its positions (and the colours made from them) still
    // hold, and so do the manifold indices they were named with, unless the list names other
    // manifolds now. Every manifold index of the lists is one of the two-body list's. Until the
    // lists are whole again, they count as named from another list.
    if (!sides_changed_ && grouped_body_count_ == body_count && grouped_in_colours_ == in_colours) {
        if (renamed_) {
            interaction_groups.clear_groups();
            interaction_groups.name_positions(two_body_interactions);
        }
    } else {
        renamed_ = true;
        interaction_groups.clear_groups();
        if (in_colours) {
            interaction_groups.group_gathered_manifolds_in_colours(island_id, islands, manifold_sides_,
                                                                   two_body_interactions);
        } else {
            interaction_groups.group_gathered_manifolds(island_id, islands, manifold_sides_, two_body_interactions);
        }
        lay_out_colours();
        sides_changed_ = false;
        grouped_body_count_ = body_count;
        grouped_in_colours_ = in_colours;
    }
    renamed_ = false;

    // Sized once and kept from solve to solve; `generate` writes every field of an entry that is read
    // later, so nothing of an earlier solve survives in the entries in use.
    const std::size_t group_count = interaction_groups.group_count();
    const std::size_t rest_count = interaction_groups.nongrouped_interactions.size();
    size_for_generation(simd_constraints, group_count);
    size_for_generation(simd_builders, group_count);
    size_for_generation(constraints, rest_count);
    size_for_generation(builders, rest_count);
}

void ContactConstraintsSet::gather(std::size_t j, uint64_t island_id, const RigidBodySet& bodies,
                                   std::span<ContactManifold* const> manifolds,
                                   std::span<const std::size_t> manifold_indices, std::size_t body_count) {
    const std::size_t index = manifold_indices[j];
    if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
    // The manifolds lie anywhere on the heap: the one four places on is fetched ahead.
    if (j + 4 < manifold_indices.size() && manifold_indices[j + 4] < manifolds.size()) {
        prefetch_bytes(&manifolds[manifold_indices[j + 4]]->data, sizeof(ContactManifoldData));
    }
    const ContactManifold& manifold = *manifolds[index];
    // The record is taken while the manifold's lines are at hand, for the generation.
    store_gathered(j, index, InteractionGroups::gather_manifold(manifold, bodies, island_id, body_count),
                   ContactManifoldRecord::of(manifold));
}

void ContactConstraintsSet::take_gathered(const ContactConstraintsSet& from, std::span<const uint32_t> positions,
                                          std::span<const uint32_t> renumber) {
    start_gathering(positions.size());
    const auto number = [&](uint32_t& side) {
        if (side < renumber.size()) side = renumber[side];
    };
    for (std::size_t j = 0; j < positions.size(); ++j) {
        const uint32_t p = positions[j];
        check_solver_index(p, from.manifold_sides_.size());
        InteractionGroups::ManifoldSides sides = from.manifold_sides_[p];
        for (uint32_t* side : {&sides.group1, &sides.group2, &sides.moved1, &sides.moved2}) number(*side);
        store_gathered(j, from.two_body_interactions[p], sides, from.manifold_records_[p]);
    }
}

void ContactConstraintsSet::store_gathered(std::size_t j, std::size_t index,
                                           const InteractionGroups::ManifoldSides& sides,
                                           const ContactManifoldRecord& record) {
    // The list is kept as the two-body list, and the records beside it. Only an entry that differs
    // is stored, and then the set learns that its lists of manifold indices (or its grouping, for a
    // record) must be made again: a kept grouping costs no write here. The flags are shared by the
    // threads of the gather, which only ever set them.
    const auto raise = [](bool& flag) {
        const std::atomic_ref<bool> raised(flag);
        if (!raised.load(std::memory_order_relaxed)) raised.store(true, std::memory_order_relaxed);
    };
    if (two_body_interactions[j] != index) {
        two_body_interactions[j] = index;
        raise(renamed_);
    }
    if (!(sides == manifold_sides_[j])) {
        manifold_sides_[j] = sides;
        raise(sides_changed_);
    }
    manifold_records_[j] = record;
}

void ContactConstraintsSet::generate(std::size_t place, uint64_t /*island_id*/, const RigidBodySet& /*bodies*/,
                                     std::span<ContactManifold* const> /*manifolds*/,
                                     const SolverBodies& solver_bodies) {
    const std::size_t group_count = simd_constraints.size();
    // Generated in the order of their places, the constraints are written to memory front to back,
    // which the hardware streams; the solver contacts they read lie anywhere, so those of the next
    // place are fetched ahead, as its manifolds' records name them.
    const auto position = [&](std::size_t j, std::size_t k) {
        return j < group_count ? interaction_groups.grouped_positions[4 * j + k]
                               : interaction_groups.nongrouped_positions[j - group_count];
    };
    if (place + 2 < len()) {
        const std::size_t j = place + 2;
        const std::size_t lanes = j < group_count ? 4 : 1;
        for (std::size_t k = 0; k < lanes; ++k) {
            prefetch_bytes(&manifold_records_[position(j, k)], sizeof(ContactManifoldRecord));
            prefetch_bytes(&manifold_sides_[position(j, k)], sizeof(InteractionGroups::ManifoldSides));
        }
    }
    if (place + 1 < len()) {
        const std::size_t j = place + 1;
        const std::size_t lanes = j < group_count ? 4 : 1;
        for (std::size_t k = 0; k < lanes; ++k) {
            const ContactManifoldRecord& r = manifold_records_[position(j, k)];
            prefetch_bytes(r.contacts, r.contact_count * sizeof(SolverContact));
        }
    }

    // The solver indices the grouping's records hold are those the generation would look up
    // again in the bodies.
    const auto moved = [&](uint32_t position, uint32_t& idx1, uint32_t& idx2) {
        const InteractionGroups::ManifoldSides& m = manifold_sides_[position];
        if (m.moved1 == InteractionGroups::MISSING_SIDE || m.moved2 == InteractionGroups::MISSING_SIDE) {
            fendry3d::panic("a contact side the solver must move has no body");
        }
        idx1 = m.moved1;
        idx2 = m.moved2;
    };
    if (place < group_count) {
        std::array<int64_t, 4> ids;
        std::array<const ContactManifoldRecord*, 4> refs;
        std::array<uint32_t, 4> idx1, idx2;
        for (std::size_t k = 0; k < 4; ++k) {
            ids[k] = static_cast<int64_t>(interaction_groups.grouped_interactions[4 * place + k]);
            refs[k] = &manifold_records_[position(place, k)];
            moved(position(place, k), idx1[k], idx2[k]);
        }
        ContactWithTwistFrictionBuilder::generate_with_sides(ids, refs, idx1, idx2, solver_bodies,
                                                             simd_builders[place], simd_constraints[place]);
        return;
    }
    const std::size_t index = interaction_groups.nongrouped_interactions[place - group_count];
    const std::size_t j = place - group_count;
    std::array<uint32_t, 1> idx1, idx2;
    moved(position(place, 0), idx1[0], idx2[0]);
    ContactWithTwistFrictionBuilderOneLane::generate_with_sides({static_cast<int64_t>(index)},
                                                                {&manifold_records_[position(place, 0)]}, idx1, idx2,
                                                                solver_bodies, builders[j], constraints[j]);
}

void ContactConstraintsSet::lay_out_colours() {
    // The colours of a grouping in colours, from where each colour's groups and rest end; a plain
    // grouping has none.
    colours_.clear();
    serial_colour_ = false;
    const auto group_count = static_cast<uint32_t>(interaction_groups.group_count());
    uint32_t groups_at = 0;
    uint32_t rest_at = 0;
    const std::vector<InteractionGroups::ColourEnd>& ends = interaction_groups.colour_ends;
    for (std::size_t c = 0; c < ends.size(); ++c) {
        const uint32_t group_size = ends[c].groups - groups_at;
        const uint32_t rest_size = ends[c].rest - rest_at;
        if (group_size + rest_size != 0) {
            colours_.push_back({groups_at, group_size, group_count + rest_at, rest_size});
            serial_colour_ = c == PARALLEL_COLOURS;
        }
        groups_at = ends[c].groups;
        rest_at = ends[c].rest;
    }
    const std::size_t n = interaction_groups.group_count() + interaction_groups.nongrouped_positions.size();
    if (!ends.empty() && (groups_at != group_count || group_count + rest_at != n)) {
        fendry3d::panic("assertion `left == right` failed: the colours hold " + std::to_string(groups_at + rest_at) +
                        " constraints of " + std::to_string(n));
    }
}

void ContactConstraintsSet::update_one(std::size_t i, const SubstepParameters& params, float solved_time,
                                       const SolverBodies& solver_bodies) {
    const std::size_t group_count = simd_constraints.size();
    if (i < group_count) {
        simd_builders[i].update(params, solved_time, solver_bodies, simd_constraints[i]);
    } else {
        builders[i - group_count].update(params, solved_time, solver_bodies, constraints[i - group_count]);
    }
}

void ContactConstraintsSet::warmstart_one(std::size_t i, std::span<SolverVelRepr> vels) const {
    const std::size_t group_count = simd_constraints.size();
    if (i < group_count) {
        simd_constraints[i].warmstart(vels);
    } else {
        constraints[i - group_count].warmstart(vels);
    }
}

namespace {

// Fetches ahead the solver records of the bodies of `c` in `vels` and `poses` (either may be
// empty): they lie anywhere in the arrays, and the constraint's first reads wait for them.
void prefetch_bodies(const ContactWithTwistFriction& c, std::span<const SolverVelRepr> vels,
                     std::span<const SolverPoseRepr> poses) {
    for (const auto* side : {&c.solver_vel1, &c.solver_vel2}) {
        for (const uint32_t body : *side) {
            if (body < vels.size()) prefetch_bytes(&vels[body], sizeof(SolverVelRepr));
            if (body < poses.size()) prefetch_bytes(&poses[body], sizeof(SolverPoseRepr));
        }
    }
}

}  // namespace

void ContactConstraintsSet::update_and_warmstart_one(std::size_t i, const SubstepParameters& params, float solved_time,
                                                     const SolverBodies& solver_bodies, std::span<SolverVelRepr> vels) {
    const std::size_t group_count = simd_constraints.size();
    // What the update reads of the constraint and builder two places on is fetched while this one is worked on (an
    // update reads both out of address order, which the hardware does not stream), and the bodies
    // of the next one, whose solver indices came with it.
    if (i + 2 < group_count) {
        prefetch_update(simd_constraints[i + 2], simd_builders[i + 2], simd_constraints[i].num_contacts);
    }
    if (i + 1 < group_count) prefetch_bodies(simd_constraints[i + 1], vels, solver_bodies.poses);
    if (i < group_count) {
        simd_builders[i].update(params, solved_time, solver_bodies, simd_constraints[i]);
        simd_constraints[i].warmstart(vels);
    } else {
        const std::size_t j = i - group_count;
        builders[j].update(params, solved_time, solver_bodies, constraints[j]);
        constraints[j].warmstart(vels);
    }
}

void ContactConstraintsSet::solve_one(std::size_t i, std::span<SolverVelRepr> vels, bool remove_bias) {
    const std::size_t group_count = simd_constraints.size();
    // The hardware streams the constraints of a sweep, but not the jump to the solver indices and
    // the prefix flag near each one's end that a solve reads first: they are fetched two places
    // ahead, and the velocities they name one place ahead.
    if (i + 2 < group_count) {
        const ContactWithTwistFriction& next = simd_constraints[i + 2];
        prefetch_bytes(&next.solver_vel1, sizeof(next.solver_vel1) + sizeof(next.solver_vel2));
        prefetch_bytes(&next.has_prefix, 1);
    }
    if (i + 1 < group_count) prefetch_bodies(simd_constraints[i + 1], vels, {});
    if (i < group_count) {
        simd_constraints[i].solve_pass(vels, remove_bias);
    } else {
        constraints[i - group_count].solve_pass(vels, remove_bias);
    }
}

void ContactConstraintsSet::solve_two(std::size_t i, std::span<SolverVelRepr> vels, bool remove_bias) {
    const std::size_t group_count = simd_constraints.size();
    // As `solve_one`, for the next two.
    for (std::size_t ahead = i + 4; ahead < std::min(i + 6, group_count); ++ahead) {
        const ContactWithTwistFriction& next = simd_constraints[ahead];
        prefetch_bytes(&next.solver_vel1, sizeof(next.solver_vel1) + sizeof(next.solver_vel2));
        prefetch_bytes(&next.has_prefix, 1);
    }
    solve_side_by_side(simd_constraints[i], simd_constraints[i + 1], vels, remove_bias);
}

bool ContactConstraintsSet::pairs_colour(std::size_t c) const {
    // Two constraints of a colour share no moving body, so two neighbours may go side by side;
    // those of the last, serial colour may share one, so they go one by one.
    return wide_lanes_enabled() && !(serial_colour_ && c + 1 == colours_.size());
}

uint32_t ContactConstraintsSet::pair_boundary(std::size_t c, uint32_t k) const {
    // Rounded down to even inside the groups, so that the stretches split there hold pairs only;
    // the stretches still cover the colour once, as every split is rounded alike.
    return k < colours_[c].group_count ? (k & ~uint32_t{1}) : k;
}

void ContactConstraintsSet::solve_colour(std::size_t c, uint32_t begin, uint32_t end, std::span<SolverVelRepr> vels,
                                         bool remove_bias) {
    const ColourRange& r = colours_[c];
    uint32_t k = begin;
    if (pairs_colour(c)) {
        k = pair_boundary(c, begin);
        end = pair_boundary(c, end);
        // A constraint that cannot go with the next (another point count) goes alone, and the
        // next is tried with the one after it.
        const uint32_t groups_end = std::min(end, r.group_count);
        while (k + 1 < groups_end) {
            const std::size_t i = r.group_begin + k;
            if (side_by_side(simd_constraints[i], simd_constraints[i + 1])) {
                solve_two(i, vels, remove_bias);
                k += 2;
            } else {
                solve_one(i, vels, remove_bias);
                ++k;
            }
        }
    }
    for (; k < end; ++k) solve_one(coloured(c, k), vels, remove_bias);
}

void ContactConstraintsSet::update_and_warmstart_two(std::size_t i, const SubstepParameters& params,
                                                     float solved_time, const SolverBodies& solver_bodies,
                                                     std::span<SolverVelRepr> vels) {
    const std::size_t group_count = simd_constraints.size();
    // As `update_and_warmstart_one`, for the next two.
    for (std::size_t ahead = i + 4; ahead < std::min(i + 6, group_count); ++ahead) {
        prefetch_update(simd_constraints[ahead], simd_builders[ahead], simd_constraints[i].num_contacts);
    }
    update_and_warmstart_side_by_side(simd_builders[i], simd_constraints[i], simd_builders[i + 1],
                                      simd_constraints[i + 1], params, solved_time, solver_bodies, vels);
}

void ContactConstraintsSet::update_and_warmstart_colour(std::size_t c, uint32_t begin, uint32_t end,
                                                        const SubstepParameters& params, float solved_time,
                                                        const SolverBodies& solver_bodies,
                                                        std::span<SolverVelRepr> vels) {
    const ColourRange& r = colours_[c];
    uint32_t k = begin;
    if (pairs_colour(c)) {
        k = pair_boundary(c, begin);
        end = pair_boundary(c, end);
        // As `solve_colour`; two constraints updated as often go together.
        const uint32_t groups_end = std::min(end, r.group_count);
        while (k + 1 < groups_end) {
            const std::size_t i = r.group_begin + k;
            const ContactWithTwistFriction& a = simd_constraints[i];
            const ContactWithTwistFriction& b = simd_constraints[i + 1];
            if (side_by_side(a, b) && a.updated == b.updated) {
                update_and_warmstart_two(i, params, solved_time, solver_bodies, vels);
                k += 2;
            } else {
                update_and_warmstart_one(i, params, solved_time, solver_bodies, vels);
                ++k;
            }
        }
    }
    for (; k < end; ++k) update_and_warmstart_one(coloured(c, k), params, solved_time, solver_bodies, vels);
}

void ContactConstraintsSet::writeback_one(std::size_t i, std::span<ContactManifold* const> manifolds) const {
    const std::size_t group_count = simd_constraints.size();
    // The manifolds written lie anywhere: those of the next constraints are fetched ahead, the
    // manifold records two constraints ahead, their tracked contacts one ahead.
    const auto prefetch_manifolds = [&](std::size_t ahead, bool points) {
        if (ahead >= len()) return;
        const auto ids = ahead < group_count ? std::span<const int64_t>(simd_constraints[ahead].manifold_id)
                                             : std::span<const int64_t>(constraints[ahead - group_count].manifold_id);
        for (const int64_t id : ids) {
            if (id < 0 || static_cast<uint64_t>(id) >= manifolds.size()) continue;
            const ContactManifold* m = manifolds[static_cast<std::size_t>(id)];
            if (points) {
                prefetch_bytes(m->points.data(), m->points.size() * sizeof(TrackedContact));
            } else {
                prefetch_bytes(&m->points, sizeof(m->points));
            }
        }
    };
    prefetch_manifolds(i + 2, false);
    prefetch_manifolds(i + 1, true);
    if (i < group_count) {
        simd_constraints[i].writeback_impulses(manifolds);
    } else {
        constraints[i - group_count].writeback_impulses(manifolds);
    }
}

void ContactConstraintsSet::update(const SubstepParameters& params, float solved_time,
                                   const SolverBodies& solver_bodies) {
    // Builder i belongs to constraint i, so neither array may be reordered or resized on its own
    // after the set-up.
    for (std::size_t i = 0; i < simd_builders.size(); ++i) {
        simd_builders[i].update(params, solved_time, solver_bodies, simd_constraints[i]);
    }
    for (std::size_t i = 0; i < builders.size(); ++i) builders[i].update(params, solved_time, solver_bodies, constraints[i]);
}

void ContactConstraintsSet::warmstart(std::span<SolverVelRepr> vels) const {
    for (const ContactWithTwistFriction& c : simd_constraints) c.warmstart(vels);
    for (const ContactWithTwistFrictionOneLane& c : constraints) c.warmstart(vels);
}

void ContactConstraintsSet::update_and_warmstart(const SubstepParameters& params, float solved_time,
                                                 SolverBodies& solver_bodies) {
    const std::span<SolverVelRepr> vels(solver_bodies.vels);
    // The pairs of the solve share no moving body either.
    for (std::size_t i = 0; i < simd_builders.size(); ++i) {
        if (paired(i)) {
            update_and_warmstart_side_by_side(simd_builders[i], simd_constraints[i], simd_builders[i + 1],
                                              simd_constraints[i + 1], params, solved_time, solver_bodies, vels);
            ++i;
        } else {
            simd_builders[i].update(params, solved_time, solver_bodies, simd_constraints[i]);
            simd_constraints[i].warmstart(vels);
        }
    }
    for (std::size_t i = 0; i < builders.size(); ++i) {
        builders[i].update(params, solved_time, solver_bodies, constraints[i]);
        constraints[i].warmstart(vels);
    }
}

void ContactConstraintsSet::solve(std::span<SolverVelRepr> vels) {
    const std::size_t group_count = simd_constraints.size();
    for (std::size_t i = 0; i < group_count; ++i) {
        if (paired(i)) {
            solve_side_by_side(simd_constraints[i], simd_constraints[i + 1], vels, false);
            ++i;
        } else {
            simd_constraints[i].solve(vels, true, true);
        }
    }
    for (ContactWithTwistFrictionOneLane& c : constraints) c.solve(vels, true, true);
}

void ContactConstraintsSet::remove_cfm_and_bias() {
    // The effect lasts until the next update, which computes the biased right-hand sides and the
    // softness factor again.
    for (ContactWithTwistFriction& c : simd_constraints) c.remove_cfm_and_bias_from_rhs();
    for (ContactWithTwistFrictionOneLane& c : constraints) c.remove_cfm_and_bias_from_rhs();
}

void ContactConstraintsSet::writeback_impulses(std::span<ContactManifold* const> manifolds) const {
    for (const ContactWithTwistFriction& c : simd_constraints) c.writeback_impulses(manifolds);
    for (const ContactWithTwistFrictionOneLane& c : constraints) c.writeback_impulses(manifolds);
}

}  // namespace brandor
