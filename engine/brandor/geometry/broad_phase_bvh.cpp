#include "engine/brandor/geometry/broad_phase_bvh.hpp"

#include <optional>
#include <variant>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

namespace {

// The handle of the collider living in arena slot `slot`, whatever its generation.
std::optional<ColliderHandle> collider_in_slot(const ColliderSet& colliders, uint32_t slot) {
    const auto& items = colliders.arena().items();
    if (slot >= items.size()) return std::nullopt;
    const auto* occupied = std::get_if<Arena<Collider>::Occupied>(&items[slot]);
    if (occupied == nullptr) return std::nullopt;
    return ColliderHandle::from_raw_parts(slot, occupied->generation);
}

}  // namespace

void BroadPhasePairMap::erase_at(std::size_t position) {
    positions_.erase(entries_[position].pair);
    const std::size_t last = entries_.size() - 1;
    if (position != last) {
        entries_[position] = entries_[last];
        positions_[entries_[position].pair] = position;
    }
    entries_.pop_back();
}

void BroadPhaseBvh::update(const StepSettings& settings, float dt, const ColliderSet& colliders, const RigidBodySet& bodies,
                           std::span<const ColliderHandle> modified, std::span<const ColliderHandle> removed,
                           std::vector<BroadPhasePairEvent>& events) {
    frame += 1;

    for (const ColliderHandle handle : removed) tree.remove(handle.id.index);

    const float margin = loosening_margin(settings);
    // The boxes, which only read, split over the pool; then the tree on this thread in list order.
    modified_boxes.assign(modified.size(), std::nullopt);
    parallel_pass(modified.size(), [&](std::size_t i) {
        const Collider* collider = colliders.get(modified[i]);
        if (collider == nullptr || !collider->is_enabled()) return;
        if (!collider->changes.intersects(ColliderChanges::BROAD_PHASE_MASK)) return;
        modified_boxes[i] = collider->compute_broad_phase_aabb(settings, dt, bodies);
    });
    for (std::size_t i = 0; i < modified.size(); ++i) {
        if (modified_boxes[i]) tree.insert_or_update_partially(*modified_boxes[i], modified[i].id.index, margin);
    }

    if (no_optimization == 0) tree.optimize_incremental(workspace);
    tree.refit(workspace);

    if (!tree.is_empty()) {
        tree.self_intersect(workspace, [&](uint32_t leaf1, uint32_t leaf2) {
            if (leaf1 == leaf2) fendry3d::panic("assertion failed: leaf1 != leaf2");
            const std::optional<ColliderHandle> c1 = collider_in_slot(colliders, leaf1);
            const std::optional<ColliderHandle> c2 = collider_in_slot(colliders, leaf2);
            if (!c1 || !c2) return;
            const ColliderPair pair = ColliderPair(*c1, *c2).ordered();
            if (uint32_t* seen = pairs.find(pair)) {
                *seen = frame;
            } else {
                pairs.insert_new(pair, frame);
                events.push_back(BroadPhasePairEvent::add_pair(pair));
            }
        });
    }

    // The walk visits every entry once: an erased entry's place is taken by the last one, which is
    // examined next without moving on.
    std::size_t i = 0;
    while (i < pairs.size()) {
        const BroadPhasePairMap::Entry entry = pairs.entries()[i];
        if (entry.frame == frame) {
            ++i;
            continue;
        }
        const fendry3d::BvhNode* leaf1 = tree.leaf_node(entry.pair.collider1.id.index);
        const fendry3d::BvhNode* leaf2 = tree.leaf_node(entry.pair.collider2.id.index);
        if (!colliders.contains(entry.pair.collider1) || !colliders.contains(entry.pair.collider2) ||
            leaf1 == nullptr || leaf2 == nullptr) {
            pairs.erase_at(i);
            continue;
        }
        // A pair whose leaves did not move since the last refit cannot have come apart.
        if (!leaf1->is_changed() && !leaf2->is_changed()) {
            ++i;
            continue;
        }
        if (leaf1->intersects(*leaf2)) {
            ++i;
            continue;
        }
        events.push_back(BroadPhasePairEvent::delete_pair(entry.pair));
        pairs.erase_at(i);
    }
}

}  // namespace brandor
