#include "engine/brandor/dynamics/solver/interaction_groups.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

namespace {

constexpr std::size_t NO_SIDE = std::numeric_limits<std::size_t>::max();

using Mask = u128;

constexpr Mask bit(std::size_t b) { return Mask(1) << b; }

// Index of the lowest set bit of a non-zero mask: bits 0 … 63 first, then 64 … 127.
std::size_t lowest_set_bit(Mask m) {
    const auto low = static_cast<uint64_t>(m);
    if (low != 0) return static_cast<std::size_t>(std::countr_zero(low));
    return 64 + static_cast<std::size_t>(std::countr_zero(static_cast<uint64_t>(m >> 64)));
}

constexpr Mask ALL_BUCKETS = ~Mask(0);

}  // namespace

void InteractionGroups::prepare(std::size_t body_count) {
    // A grouping that stopped half-way (a failure) left interactions in its buckets: they are
    // dropped here, or this grouping would put them into its own groups.
    for (Mask left = occupied_; left != 0; left &= left - 1) buckets_[lowest_set_bit(left)].count = 0;
    body_masks_.assign(body_count, Mask(0));
    occupied_ = 0;
    joint_type_buckets_.fill(Mask(0));
}

void InteractionGroups::place(std::size_t interaction, std::size_t side1, std::size_t side2, Mask conflicts,
                              int joint_type) {
    if (side1 != NO_SIDE) conflicts |= body_masks_[side1];
    if (side2 != NO_SIDE) conflicts |= body_masks_[side2];
    const Mask candidates = occupied_ & ~conflicts;

    std::size_t b = 0;
    if (candidates != 0) {
        // A partial bucket is preferred to an empty one, so groups fill up before new ones open.
        b = lowest_set_bit(candidates);
    } else if (occupied_ == ALL_BUCKETS) {
        nongrouped_interactions.push_back(interaction);
        return;
    } else {
        // The lowest empty bucket. A side may still carry bit b from a group already flushed out of
        // this bucket; that group is gone, so there is no conflict.
        b = lowest_set_bit(~occupied_);
    }

    Bucket& bucket = buckets_[b];
    bucket.interactions[bucket.count] = interaction;
    if (bucket.count == 3) {
        grouped_interactions.insert(grouped_interactions.end(), bucket.interactions.begin(), bucket.interactions.end());
        bucket.count = 0;
        occupied_ &= ~bit(b);
        if (joint_type >= 0) joint_type_buckets_[static_cast<std::size_t>(joint_type)] &= ~bit(b);
    } else {
        bucket.count += 1;
        occupied_ |= bit(b);
        if (joint_type >= 0) joint_type_buckets_[static_cast<std::size_t>(joint_type)] |= bit(b);
    }

    // Masks are not cleared when a bucket is flushed: the stale bits only matter while another
    // group occupies the same bucket, and then they are real conflicts.
    if (side1 != NO_SIDE) body_masks_[side1] |= bit(b);
    if (side2 != NO_SIDE) body_masks_[side2] |= bit(b);
}

void InteractionGroups::flush_partial_buckets() {
    for (std::size_t b = 0; b < BUCKET_COUNT; ++b) {
        if ((occupied_ & bit(b)) == 0) continue;
        Bucket& bucket = buckets_[b];
        nongrouped_interactions.insert(nongrouped_interactions.end(), bucket.interactions.begin(),
                                       bucket.interactions.begin() + bucket.count);
        bucket.count = 0;
    }
    occupied_ = 0;
}

void InteractionGroups::clean_up() {
    for (Bucket& bucket : buckets_) bucket.count = 0;
    occupied_ = 0;
    for (Mask& m : body_masks_) m = 0;
    if (grouped_interactions.size() % 4 != 0) fendry3d::panic("Invalid SIMD contact grouping.");
}

bool InteractionGroups::is_clean() const {
    if (occupied_ != 0) return false;
    for (const Bucket& bucket : buckets_)
        if (bucket.count != 0) return false;
    for (const Mask m : body_masks_)
        if (m != 0) return false;
    return true;
}

InteractionGroups::ManifoldSides InteractionGroups::gather_manifold(const ContactManifold& manifold,
                                                                   const RigidBodySet& bodies, uint64_t island_id,
                                                                   std::size_t body_count) {
    ManifoldSides sides;
    const ContactManifoldData& md = manifold.data;
    if (md.solver_contacts.empty()) return sides;

    // Each side's body is looked up once, side 1 first.
    const RigidBody* body1 = md.rigid_body1 ? &bodies.index(*md.rigid_body1) : nullptr;
    const RigidBody* body2 = md.rigid_body2 ? &bodies.index(*md.rigid_body2) : nullptr;
    const uint32_t index1 = body1 != nullptr ? island_solver_index(*body1, island_id) : SOLVER_INDEX_FIXED;
    const uint32_t index2 = body2 != nullptr ? island_solver_index(*body2, island_id) : SOLVER_INDEX_FIXED;
    // A side fixed for the grouping (no body, a `Fixed` body, or one of another island) takes no
    // part; a moving body of this island past the mask table drops the manifold.
    if (index1 != SOLVER_INDEX_FIXED && index1 >= body_count) return sides;
    if (index2 != SOLVER_INDEX_FIXED && index2 >= body_count) return sides;
    if (index1 == SOLVER_INDEX_FIXED && index2 == SOLVER_INDEX_FIXED) return sides;
    sides.contacts = static_cast<uint32_t>(md.solver_contacts.size());
    sides.group1 = index1 == SOLVER_INDEX_FIXED ? NO_GROUP_SIDE : index1;
    sides.group2 = index2 == SOLVER_INDEX_FIXED ? NO_GROUP_SIDE : index2;

    // Only the sides the dominance lets the contact push are moved; the other acts as fixed.
    if (md.relative_dominance <= 0) sides.moved1 = body1 != nullptr ? index1 : MISSING_SIDE;
    if (md.relative_dominance >= 0) sides.moved2 = body2 != nullptr ? index2 : MISSING_SIDE;
    return sides;
}

void InteractionGroups::group_manifolds(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                        std::span<ContactManifold* const> manifolds,
                                        std::span<const std::size_t> manifold_indices) {
    const std::size_t body_count = islands.island(island_id).len();
    for (const std::size_t index : manifold_indices) {
        if (index >= manifolds.size()) fendry3d::panic("index out of bounds: the manifold index is past the manifolds");
    }
    std::vector<ManifoldSides> sides(manifold_indices.size());
    for (std::size_t j = 0; j < manifold_indices.size(); ++j) {
        sides[j] = gather_manifold(*manifolds[manifold_indices[j]], bodies, island_id, body_count);
    }
    group_gathered_manifolds(island_id, islands, sides, manifold_indices);
}

void InteractionGroups::group_gathered_manifolds(uint64_t island_id, const IslandManager& islands,
                                                 std::span<const ManifoldSides> sides,
                                                 std::span<const std::size_t> manifold_indices) {
    // Stops for an island that does not exist.
    static_cast<void>(islands.island(island_id));
    const uint32_t sides_end = prepare_gathered(sides);
    grouped_positions.clear();
    nongrouped_positions.clear();
    // A plain grouping has no colours.
    colour_ends.clear();
    place_by_contacts(sides, sides_end, [&](const auto& visit) {
        for (std::size_t j = 0; j < sides.size(); ++j) {
            if (sides[j].contacts != 0) visit(static_cast<uint32_t>(j));
        }
    });
    finish_gathered(manifold_indices);
}

template <typename ForEach>
void InteractionGroups::place_by_contacts(std::span<const ManifoldSides> sides, uint32_t sides_end,
                                          const ForEach& for_each_position) {
    // The positions of each contact count, in the order given (sorted by counting), so that each
    // pass visits its own manifolds alone, each with the mask slots of its two sides beside it.
    count_ends_.assign(std::size_t{max_contacts_} + 1, 0);
    for_each_position([&](uint32_t j) { ++count_ends_[sides[j].contacts]; });
    by_contacts_.resize(starts_from_counts(count_ends_));
    for_each_position([&](uint32_t j) {
        by_contacts_[count_ends_[sides[j].contacts]++] = sorted(j, sides[j], sides_end);
    });
    const std::size_t grouped = grouped_positions.size();
    grouped_positions.resize(grouped + by_contacts_.size() + 4);
    grouped_positions.resize(place_passes(by_contacts_, count_ends_, grouped));
}

void InteractionGroups::group_gathered_manifolds_in_colours(uint64_t island_id, const IslandManager& islands,
                                                            std::span<const ManifoldSides> sides,
                                                            std::span<const std::size_t> manifold_indices) {
    // Stops for an island that does not exist.
    static_cast<void>(islands.island(island_id));
    const uint32_t sides_end = prepare_gathered(sides);
    const std::size_t n = sides.size();

    // The manifolds by their lowest side (sorted by counting, in list order among equals): each
    // colour's manifolds are grouped and laid out in this order, so that a thread's stretch of a
    // colour moves bodies near each other in the island's order, as does its stretch of the next
    // colour, and the bodies stay with the thread from colour to colour.
    count_ends_.assign(std::size_t{sides_end} + 1, 0);
    // (A record whose sides both take no part comes last.)
    const auto lowest = [&](const ManifoldSides& m) { return std::min({m.group1, m.group2, sides_end}); };
    for (const ManifoldSides& m : sides) {
        if (m.contacts == 0) continue;
        if (m.moved1 == MISSING_SIDE || m.moved2 == MISSING_SIDE) {
            fendry3d::panic("a contact side the solver must move has no body");
        }
        ++count_ends_[lowest(m)];
    }
    const uint32_t placed = starts_from_counts(count_ends_);
    order_.resize(placed);
    for (std::size_t j = 0; j < n; ++j) {
        if (sides[j].contacts != 0) order_[count_ends_[lowest(sides[j])]++] = static_cast<uint32_t>(j);
    }

    // Each manifold, in list order, takes the lowest colour that neither of its sides has yet (bit
    // c of a side's entry: colour c), or the serial colour when it finds all taken. A side that
    // takes no part reads and marks the last entry, which is zeroed after every manifold. The
    // grouping's sides are those the manifold may move, and more (a side its dominance leaves
    // alone): no two manifolds of a colour share one, so any of them may share a group.
    side_colours_.assign(std::size_t{sides_end} + 1, 0);
    colours_.resize(n);
    std::array<uint32_t, PARALLEL_COLOURS + 1> colour_counts{};
    uint32_t max_colour = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const ManifoldSides& m = sides[j];
        if (m.contacts == 0) continue;
        const uint32_t side1 = m.group1 == NO_GROUP_SIDE ? sides_end : m.group1;
        const uint32_t side2 = m.group2 == NO_GROUP_SIDE ? sides_end : m.group2;
        const uint64_t used = side_colours_[side1] | side_colours_[side2];
        const uint32_t c = used == ~uint64_t{0} ? PARALLEL_COLOURS : static_cast<uint32_t>(std::countr_one(used));
        const uint64_t mark = c < PARALLEL_COLOURS ? uint64_t{1} << c : 0;
        side_colours_[side1] |= mark;
        side_colours_[side2] |= mark;
        side_colours_[sides_end] = 0;
        colours_[j] = static_cast<uint8_t>(c);
        ++colour_counts[c];
        max_colour = std::max(max_colour, c);
    }
    // The order again, colour by colour; then each colour's count is where it ends.
    std::array<uint32_t, PARALLEL_COLOURS + 1>& colour_ends_at = colour_counts;
    starts_from_counts(colour_ends_at);
    by_colour_.resize(placed);
    for (const uint32_t j : order_) by_colour_[colour_ends_at[colours_[j]]++] = j;

    colour_ends.clear();
    // Per contact count, up to eight manifolds of the colour waiting for their group: they are
    // grouped eight at a time, so that each group has a neighbour of its point count to go side
    // by side with. Every placed manifold lands in one of the two lists once, so both are written
    // in place within room for all of them.
    const std::size_t kinds = std::size_t{max_contacts_} + 1;
    packs_.resize(kinds);
    pack_counts_.assign(kinds, 0);
    grouped_positions.resize(placed);
    nongrouped_positions.resize(placed);
    std::size_t grouped = 0, rest = 0;
    uint32_t begin = 0;
    for (uint32_t c = 0; c <= max_colour; ++c) {
        const std::span<const uint32_t> colour = std::span(by_colour_).subspan(begin, colour_ends_at[c] - begin);
        begin = colour_ends_at[c];
        if (c < PARALLEL_COLOURS) {
            uint32_t* const out = grouped_positions.data();
            uint32_t* const counts = pack_counts_.data();
            std::array<uint32_t, 8>* const packs = packs_.data();
            for (const uint32_t j : colour) {
                const uint32_t k = sides[j].contacts;
                std::array<uint32_t, 8>& pack = packs[k];
                uint32_t filled = counts[k];
                pack[filled++] = j;
                if (filled == pack.size()) {
                    std::copy(pack.begin(), pack.end(), out + grouped);
                    grouped += pack.size();
                    filled = 0;
                }
                counts[k] = filled;
            }
            // What waits: its full groups, then the rest, count by count.
            for (std::size_t k = 0; k < kinds; ++k) {
                const uint32_t filled = counts[k];
                const uint32_t full = filled / 4 * 4;
                std::copy(packs[k].begin(), packs[k].begin() + full, out + grouped);
                std::copy(packs[k].begin() + full, packs[k].begin() + filled, nongrouped_positions.data() + rest);
                grouped += full;
                rest += filled - full;
                counts[k] = 0;
            }
        } else {
            // The serial colour's manifolds may share bodies: they are grouped as the plain grouping
            // groups, one pass per contact count, appending to both lists.
            grouped_positions.resize(grouped);
            nongrouped_positions.resize(rest);
            place_by_contacts(sides, sides_end, [&](const auto& visit) {
                for (const uint32_t j : colour) visit(j);
            });
            grouped = grouped_positions.size();
            rest = nongrouped_positions.size();
            grouped_positions.resize(grouped + placed);
            nongrouped_positions.resize(rest + placed);
        }
        colour_ends.push_back({static_cast<uint32_t>(grouped / 4), static_cast<uint32_t>(rest)});
    }
    grouped_positions.resize(grouped);
    nongrouped_positions.resize(rest);
    finish_gathered(manifold_indices);
}

uint32_t InteractionGroups::prepare_gathered(std::span<const ManifoldSides> sides) {
    // One read of the records finds the largest contact count, and the sides the groupings take,
    // which the masks cover: a few manifolds of a large island zero a few masks, not one per body.
    max_contacts_ = 0;
    uint32_t sides_end = 0;
    for (const ManifoldSides& m : sides) {
        if (m.contacts == 0) continue;
        max_contacts_ = std::max(max_contacts_, m.contacts);
        // A side that takes no part is NO_GROUP_SIDE, one past which is 0.
        sides_end = std::max({sides_end, m.group1 + 1, m.group2 + 1});
    }
    static_assert(NO_GROUP_SIDE + 1 == 0, "a side that takes no part ends at 0");
    prepare(sides_end);
    // A side that takes no part reads and marks one mask past the sides, which is zeroed after
    // every placement: it then conflicts with nothing, without a branch on whether it is there.
    body_masks_.push_back(Mask(0));
    return sides_end;
}

uint32_t InteractionGroups::starts_from_counts(std::span<uint32_t> counts) {
    uint32_t total = 0;
    for (uint32_t& c : counts) {
        const uint32_t n = c;
        c = total;
        total += n;
    }
    return total;
}

InteractionGroups::SortedManifold InteractionGroups::sorted(uint32_t position, const ManifoldSides& m,
                                                            uint32_t no_side) {
    const auto slot = [&](uint32_t side) { return side == NO_GROUP_SIDE ? no_side : side; };
    return {position, slot(m.group1), slot(m.group2)};
}

std::size_t InteractionGroups::place_passes(std::span<const SortedManifold> sorted, std::span<const uint32_t> ends,
                                            std::size_t grouped) {
    // Pass k holds the manifolds of k contacts: all four lanes of a group then share one point
    // count. The buckets hold positions in the list.
    uint32_t begin = 0;
    for (const uint32_t end : ends) {
        const std::span<const SortedManifold> pass = sorted.subspan(begin, end - begin);
        grouped = place_manifolds(pass, grouped);
        // Only the pass's sides carry marks.
        for (const SortedManifold& m : pass) {
            body_masks_[m.side1] = 0;
            body_masks_[m.side2] = 0;
        }
        begin = end;
    }
    return grouped;
}

void InteractionGroups::finish_gathered(std::span<const std::size_t> manifold_indices) {
    body_masks_.pop_back();
    clean_up();
    name_positions(manifold_indices);
}

std::size_t InteractionGroups::place_manifolds(std::span<const SortedManifold> pass, std::size_t grouped) {
    // `place` for manifolds, written for the long passes of a large island. Each bucket's count
    // lives in two bit masks, bit b of `low` and of `high` (each as two 64-bit halves), which
    // count modulo four: a fourth interaction brings the count back to zero, which flushes the
    // group. A bucket is occupied while its count is not zero. A side that takes no part reads the
    // mask that stays zero, and a full group is always copied out (and counted only when full).
    // The choices are those of `place`.
    std::array<std::array<uint32_t, 4>, BUCKET_COUNT> entries{};
    uint64_t low_lo = 0, low_hi = 0, high_lo = 0, high_hi = 0;
    Mask* const masks = body_masks_.data();
    const std::size_t no_side = body_masks_.size() - 1;
    uint32_t* const out = grouped_positions.data();
    for (const SortedManifold& m : pass) {
        const Mask conflicts = masks[m.side1] | masks[m.side2];
        const uint64_t occupied_lo = low_lo | high_lo;
        const uint64_t occupied_hi = low_hi | high_hi;
        const uint64_t free_lo = occupied_lo & ~static_cast<uint64_t>(conflicts);
        const uint64_t free_hi = occupied_hi & ~static_cast<uint64_t>(conflicts >> 64);
        // A partial bucket is preferred to an empty one, so groups fill up before new ones open.
        // A side may still carry bit b from a group already flushed out of bucket b; that group is
        // gone, so an empty bucket is no conflict.
        const bool partial = (free_lo | free_hi) != 0;
        const uint64_t pick_lo = partial ? free_lo : ~occupied_lo;
        const uint64_t pick_hi = partial ? free_hi : ~occupied_hi;
        if ((pick_lo | pick_hi) == 0) {
            // Every bucket is occupied, and every one conflicts.
            nongrouped_positions.push_back(m.position);
            continue;
        }
        const auto b = static_cast<std::size_t>(pick_lo != 0 ? std::countr_zero(pick_lo)
                                                             : 64 + std::countr_zero(pick_hi));
        const uint64_t bit_lo = b < 64 ? uint64_t{1} << (b & 63) : 0;
        const uint64_t bit_hi = b < 64 ? 0 : uint64_t{1} << (b & 63);

        const uint64_t low = b < 64 ? low_lo : low_hi;
        const uint64_t high = b < 64 ? high_lo : high_hi;
        const auto count = static_cast<uint32_t>((low >> (b & 63) & 1) | (high >> (b & 63) & 1) << 1);
        // The count plus one, modulo four.
        high_lo ^= low_lo & bit_lo;
        high_hi ^= low_hi & bit_hi;
        low_lo ^= bit_lo;
        low_hi ^= bit_hi;

        std::array<uint32_t, 4>& bucket = entries[b];
        // Copied entry by entry: each load then meets the one store that wrote it.
        out[grouped] = bucket[0];
        out[grouped + 1] = bucket[1];
        out[grouped + 2] = bucket[2];
        out[grouped + 3] = m.position;
        bucket[count] = m.position;
        grouped += count == 3 ? 4 : 0;

        // Masks are not cleared when a bucket is flushed: the stale bits only matter while another
        // group occupies the same bucket, and then they are real conflicts.
        const Mask mark = Mask(bit_hi) << 64 | Mask(bit_lo);
        masks[m.side1] |= mark;
        masks[m.side2] |= mark;
        masks[no_side] = 0;
    }
    // The partial buckets, in bucket order, join the rest.
    for (std::size_t b = 0; b < BUCKET_COUNT; ++b) {
        const uint64_t low = b < 64 ? low_lo : low_hi;
        const uint64_t high = b < 64 ? high_lo : high_hi;
        const auto count = static_cast<std::ptrdiff_t>((low >> (b & 63) & 1) | (high >> (b & 63) & 1) << 1);
        nongrouped_positions.insert(nongrouped_positions.end(), entries[b].begin(), entries[b].begin() + count);
    }
    return grouped;
}

void InteractionGroups::name_positions(std::span<const std::size_t> manifold_indices) {
    const auto name = [&](std::vector<std::size_t>& list, const std::vector<uint32_t>& positions) {
        const std::size_t before = list.size();
        list.resize(before + positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (positions[i] >= manifold_indices.size()) {
                fendry3d::panic("index out of bounds: the position is past the manifold list");
            }
            list[before + i] = manifold_indices[positions[i]];
        }
    };
    name(grouped_interactions, grouped_positions);
    name(nongrouped_interactions, nongrouped_positions);
}

void InteractionGroups::group_joints(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                     std::span<const ImpulseJointGraph::Edge> joints,
                                     std::span<const std::size_t> joint_indices) {
    const Island& island = islands.island(island_id);
    prepare(island.len());

    for (const std::size_t index : joint_indices) {
        if (index >= joints.size()) fendry3d::panic("index out of bounds: the joint index is past the joint storage");
        const ImpulseJoint& joint = joints[index].weight;
        const RigidBody& body1 = bodies.index(joint.body1);
        const RigidBody& body2 = bodies.index(joint.body2);

        // A side of another island is as immovable here as a fixed one: its position names a
        // different body of this island.
        const uint32_t solver1 = island_solver_index(body1, island_id);
        const uint32_t solver2 = island_solver_index(body2, island_id);
        if (solver1 == SOLVER_INDEX_FIXED && solver2 == SOLVER_INDEX_FIXED) continue;

        if (joint.data.limit_axes.bits != 0 || joint.data.motor_axes.bits != 0) {
            nongrouped_interactions.push_back(index);
            continue;
        }

        const unsigned joint_type = joint.data.locked_axes.bits;
        if (joint_type >= joint_type_buckets_.size()) {
            fendry3d::panic("index out of bounds: the locked-axes mask is above 63");
        }
        const auto side = [&](uint32_t solver) -> std::size_t {
            if (solver == SOLVER_INDEX_FIXED) return NO_SIDE;
            if (solver >= body_masks_.size()) fendry3d::panic("index out of bounds: the body is past the island");
            return solver;
        };
        place(index, side(solver1), side(solver2), occupied_ & ~joint_type_buckets_[joint_type],
              static_cast<int>(joint_type));
    }

    flush_partial_buckets();
    clean_up();
}

}  // namespace brandor
