/*
 * Looks up a block kind by table index, letting a per-position override replace the shared entry.
 */
#include "brandor/src/voxel_collider_map.hpp"

#include "fendry3d/panic.hpp"

namespace vlx_brandor {

const VoxelColliderData* VoxelColliderMap::get(std::size_t index, const BlockPos& pos) const {
    if (index >= colliders.size()) {
        fendry3d::panic_index_out_of_bounds(colliders.size(), index);
    }
    const std::optional<VoxelColliderData>& entry = colliders[index];
    if (!entry.has_value()) return nullptr;
    // The pointer aims into the table, so an append that reallocates `colliders` leaves it
    // dangling.
    if (!entry->per_position || overrides.empty()) return &*entry;
    const auto found = overrides.find(pos);
    if (found == overrides.end()) return &*entry;
    return found->second.has_value() ? &*found->second : nullptr;
}

}  // namespace vlx_brandor
