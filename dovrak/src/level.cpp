/*
 * Unpacks the host's 32-bit block entries into checked chunk sections, and finds a chart's
 * sections and region octrees by packed key. Entries are converted before the section constructor
 * checks their number, so a bad state code fails ahead of a bad count. Look-ups create nothing.
 */
#include "dovrak/src/level.hpp"

#include "fendry3d/panic.hpp"

#include <string>
#include <utility>

namespace dovrak {

BlockEntry BlockEntry::from_host(std::int32_t entry) {
    // Unsigned, so that `bits >> 16` fills with zeros even for a negative entry: 0x80010002 gives
    // block id 0x8001 and state 2.
    const auto bits = static_cast<std::uint32_t>(entry);
    const std::uint32_t state = bits & 0xFFFF;
    // The code picks one of the five states; anything past them is an index out of range.
    if (state >= VOXEL_PHYSICS_STATE_COUNT) {
        fendry3d::panic_index_out_of_bounds(VOXEL_PHYSICS_STATE_COUNT, state);
    }
    return {bits >> 16, VoxelPhysicsState{static_cast<std::uint8_t>(state)}};
}

ChunkSection::ChunkSection(std::vector<BlockEntry> blocks) : blocks_(std::move(blocks)) {
    // Reads `blocks_` because `blocks` has been moved from. `get` and `set` index unchecked and
    // rely on this size: `index_of` reaches 4095.
    if (blocks_.size() != BLOCK_COUNT) fendry3d::panic("Invalid block count: " + std::to_string(blocks_.size()));
}

ChunkSection ChunkSection::from_host(std::span<const std::int32_t> entries) {
    std::vector<BlockEntry> blocks;
    blocks.reserve(entries.size());
    for (const std::int32_t entry : entries) blocks.push_back(BlockEntry::from_host(entry));
    return ChunkSection(std::move(blocks));
}

ChunkSection* ChartData::get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) {
    const auto found = chunks.find(section_key(sx, sy, sz));
    // The pointer survives rehashing of the map, but not erasure of its entry.
    return found == chunks.end() ? nullptr : &found->second;
}

const ChunkSection* ChartData::get_chunk(std::int32_t sx, std::int32_t sy, std::int32_t sz) const {
    const auto found = chunks.find(section_key(sx, sy, sz));
    return found == chunks.end() ? nullptr : &found->second;
}

OctreeChunkSection* ChartData::get_octree_chunk_mut(std::int32_t rx, std::int32_t ry, std::int32_t rz) {
    // Region and section keys can be equal numbers, hence the separate maps.
    const auto found = octree_chunks.find(octree_chunk_key(rx, ry, rz));
    return found == octree_chunks.end() ? nullptr : &found->second;
}

const OctreeChunkSection* ChartData::get_octree_chunk(std::int32_t rx, std::int32_t ry, std::int32_t rz) const {
    const auto found = octree_chunks.find(octree_chunk_key(rx, ry, rz));
    return found == octree_chunks.end() ? nullptr : &found->second;
}

}  // namespace dovrak
