#include "brandor/src/chunks.hpp"

#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlx_brandor {

namespace {

using dovrak::BlockEntry;
using dovrak::BlockPos;
using dovrak::ChunkSection;
using dovrak::OctreeChunkSection;

// The host's "no sub-level" in addChunk.
constexpr std::int32_t NO_SUB_LEVEL = -1;
constexpr std::int32_t SECTION_SIZE = 16;
// Removes a block from an octree.
constexpr std::int32_t EMPTY_CELL = -1;

constexpr const char* NO_VOXEL_COLLIDER = "No voxel collider for block id";

using dovrak::block_of;
using dovrak::for_each_block;
using dovrak::wrapping_sub;

// The voxel collider of a non-zero block id at `pos`. An id past the table fails (index out of
// range); an unset entry gives null.
const VoxelColliderData* collider_of(const VoxelColliderMap& voxels, std::uint32_t block_id, const BlockPos& pos) {
    return voxels.get(static_cast<std::size_t>(block_id) - 1, pos);
}

// As `collider_of`, for a block that needs its collider: an unset entry fails too.
const VoxelColliderData& required_collider(const VoxelColliderMap& voxels, std::uint32_t block_id,
                                           const BlockPos& pos) {
    const VoxelColliderData* collider = collider_of(voxels, block_id, pos);
    if (collider == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
    return *collider;
}

// Whether a block with this entry and collider goes into an octree: a block kind in state 1, 2 or 3
// whose collider has at least one box.
bool collidable(const BlockEntry& entry, const VoxelColliderData* collider) {
    return entry.block_id != 0 && dovrak::enters_octree(entry.state) && collider != nullptr && !collider->boxes.empty();
}

// The block id as an octree value.
std::int32_t octree_value(const BlockEntry& entry) { return static_cast<std::int32_t>(entry.block_id); }

// The region cell of a block coordinate, 0 .. 63.
std::int32_t cell(std::int32_t block) { return dovrak::cell_in_region(block); }

// Indexes the collidable blocks of section (sx, sy, sz) in the chart's region octrees; cells of the
// other blocks are left as they are. Every block id is checked before the first cell is written.
void index_chart_section(const VoxelColliderMap& voxels, ChartData& data, std::int32_t sx, std::int32_t sy,
                         std::int32_t sz, const ChunkSection& section) {
    for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
        if (entry.block_id != 0) required_collider(voxels, entry.block_id, block_of(sx, sy, sz, local));
    });
    // A section of air still gets its region record.
    OctreeChunkSection& region = data.octree_chunks[dovrak::octree_chunk_key(
        dovrak::region_of_section(sx), dovrak::region_of_section(sy), dovrak::region_of_section(sz))];
    for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
        if (entry.block_id == 0) return;
        const BlockPos pos = block_of(sx, sy, sz, local);
        const VoxelColliderData* collider = collider_of(voxels, entry.block_id, pos);
        if (!collidable(entry, collider)) return;
        (collider->is_fluid ? region.fluid : region.solid).insert(cell(pos.x), cell(pos.y), cell(pos.z),
                                                                  octree_value(entry));
    });
}

// The level record whose blocks live at `pos` of chart `chart`: the first, in the map's order, of the
// chart's sub-levels with both bounds that hold `pos`. Contraptions keep their blocks in a block space
// of their own, so a chart block is never theirs.
ActiveLevelColliderInfo* record_holding(CorvelSceneData& side, std::uint16_t chart, const BlockPos& pos) {
    for (auto& [id, record] : side.level_records) {
        if (record.chart != chart || record.own_chunks.has_value()) continue;
        if (!record.min.has_value() || !record.max.has_value()) continue;
        const BlockPos& lo = *record.min;
        const BlockPos& hi = *record.max;
        if (lo.x <= pos.x && pos.x <= hi.x && lo.y <= pos.y && pos.y <= hi.y && lo.z <= pos.z && pos.z <= hi.z) {
            return &record;
        }
    }
    return nullptr;
}

void add_chunk_export(JNIEnv* env, jlong handle, jint sx, jint sy, jint sz, jintArray blocks, jboolean chart_octree,
                      jint sub_level) {
    ChunkSection section = read_host_section(env, blocks);
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const StateReadSideWrite hold(*scene);
    const PhysicsState& state = hold.state();
    CorvelSceneData& side = hold.side();
    add_chunk(state.voxel_colliders, side, scene->chart_id, sx, sy, sz, std::move(section), to_bool(chart_octree),
              sub_level);
}

void change_block_export(jlong handle, jint x, jint y, jint z, jint entry) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const StateReadSideWrite hold(*scene);
    const PhysicsState& state = hold.state();
    CorvelSceneData& side = hold.side();
    change_block(state.voxel_colliders, side, scene->chart_id, x, y, z, entry);
}

void remove_chunk_export(jlong handle, jint sx, jint sy, jint sz, jboolean clear_octree) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const StateReadSideWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    remove_chunk(side, scene->chart_id, sx, sy, sz, to_bool(clear_octree));
}

}  // namespace

ChunkSection read_host_section(JNIEnv* env, jintArray blocks) {
    if (blocks == nullptr) fendry3d::panic("blocks array is null");
    const jsize length = env->GetArrayLength(blocks);
    if (env->ExceptionCheck()) fendry3d::panic("blocks array could not be read");
    // A section is 4096 blocks: a shorter array is refused before a block is read, and of a longer
    // one the first 4096 are read.
    if (static_cast<std::size_t>(length) < ChunkSection::BLOCK_COUNT) {
        fendry3d::panic("Invalid block count: " + std::to_string(length));
    }
    std::vector<jint> entries(ChunkSection::BLOCK_COUNT);
    read_ints(env, blocks, entries, "blocks");
    return ChunkSection::from_host(entries);
}

void add_chunk(const VoxelColliderMap& voxels, CorvelSceneData& side, std::uint16_t chart, std::int32_t sx,
               std::int32_t sy, std::int32_t sz, ChunkSection section, bool chart_octree, std::int32_t sub_level) {
    const std::uint64_t key = dovrak::section_key(sx, sy, sz);

    if (!chart_octree && sub_level != NO_SUB_LEVEL) {
        // The record is found and takes the blocks (checking them all first) before the section is
        // stored anywhere, so that a failure stores nothing.
        ActiveLevelColliderInfo* record = find_level_record(side, body_key(sub_level));
        if (record == nullptr) fendry3d::panic(NO_LEVEL_RECORD);
        record->insert_chunk(section, sx, sy, sz, voxels);
        ChartData& data = side.chart_data[chart];
        // A contraption's blocks do not live in the chart.
        auto& sections = record->own_chunks.has_value() ? *record->own_chunks : data.chunks;
        sections.insert_or_assign(key, std::move(section));
        return;
    }

    ChartData& data = side.chart_data[chart];
    if (chart_octree) index_chart_section(voxels, data, sx, sy, sz, section);
    data.chunks.insert_or_assign(key, std::move(section));
}

void change_block(const VoxelColliderMap& voxels, CorvelSceneData& side, std::uint16_t chart, std::int32_t x,
                  std::int32_t y, std::int32_t z, std::int32_t entry) {
    const auto chart_data = side.chart_data.find(chart);
    ChunkSection* section = chart_data == side.chart_data.end()
                                ? nullptr
                                : chart_data->second.get_chunk_mut(dovrak::section_coord(x), dovrak::section_coord(y),
                                                                   dovrak::section_coord(z));
    if (section == nullptr) {
        // A block of a section that was never loaded: nothing to change.
        side.chart_data.try_emplace(chart);
        return;
    }
    const BlockEntry block = BlockEntry::from_host(entry);
    const BlockPos pos{x, y, z};

    // Every check comes before the section or an octree is written.
    if (ActiveLevelColliderInfo* record = record_holding(side, chart, pos); record != nullptr) {
        if (!record->octree.has_value()) fendry3d::panic(NO_OCTREE);
        std::int32_t value = EMPTY_CELL;
        if (block.block_id != 0) {
            // Blocks in states 0 and 4 never enter an octree, but their id must still name a slot
            // of the table.
            const VoxelColliderData* collider = collider_of(voxels, block.block_id, pos);
            if (dovrak::enters_octree(block.state)) {
                if (collider == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
                if (!collider->boxes.empty()) value = octree_value(block);
            }
        }
        section->set(x, y, z, block);
        const BlockPos& lo = *record->min;
        record->octree->insert(wrapping_sub(x, lo.x), wrapping_sub(y, lo.y), wrapping_sub(z, lo.z), value);
        return;
    }

    const VoxelColliderData* collider = block.block_id == 0 ? nullptr : &required_collider(voxels, block.block_id, pos);
    section->set(x, y, z, block);
    OctreeChunkSection& region = chart_data->second.octree_chunks[dovrak::octree_chunk_key(
        dovrak::region_coord(x), dovrak::region_coord(y), dovrak::region_coord(z))];
    // The block may have moved between the two octrees: its cell is cleared in both first.
    region.solid.insert(cell(x), cell(y), cell(z), EMPTY_CELL);
    region.fluid.insert(cell(x), cell(y), cell(z), EMPTY_CELL);
    if (collidable(block, collider)) {
        (collider->is_fluid ? region.fluid : region.solid).insert(cell(x), cell(y), cell(z), octree_value(block));
    }
}

void remove_chunk(CorvelSceneData& side, std::uint16_t chart, std::int32_t sx, std::int32_t sy, std::int32_t sz,
                  bool clear_octree) {
    ChartData& data = side.chart_data[chart];
    data.chunks.erase(dovrak::section_key(sx, sy, sz));
    if (!clear_octree) return;

    const auto region = data.octree_chunks.find(dovrak::octree_chunk_key(
        dovrak::region_of_section(sx), dovrak::region_of_section(sy), dovrak::region_of_section(sz)));
    if (region == data.octree_chunks.end()) return;
    OctreeChunkSection& octrees = region->second;
    for (std::int32_t x = 0; x < SECTION_SIZE; ++x) {
        for (std::int32_t y = 0; y < SECTION_SIZE; ++y) {
            for (std::int32_t z = 0; z < SECTION_SIZE; ++z) {
                const std::int32_t cx = (sx & 3) * SECTION_SIZE + x;
                const std::int32_t cy = (sy & 3) * SECTION_SIZE + y;
                const std::int32_t cz = (sz & 3) * SECTION_SIZE + z;
                octrees.solid.insert(cx, cy, cz, EMPTY_CELL);
                octrees.fluid.insert(cx, cy, cz, EMPTY_CELL);
            }
        }
    }
    // Only here is a region record dropped: one whose octrees both became empty otherwise stays.
    if (octrees.solid.nodes[0] == 0 && octrees.fluid.nodes[0] == 0) data.octree_chunks.erase(region);
}

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addChunk(JNIEnv* env, jclass, jlong scene, jint sx, jint sy,
                                                                jint sz, jintArray blocks, jboolean chart_octree,
                                                                jint sub_level) {
    run_export(env, [&] { vlx_brandor::add_chunk_export(env, scene, sx, sy, sz, blocks, chart_octree, sub_level); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_changeBlock(JNIEnv* env, jclass, jlong scene, jint x, jint y,
                                                                   jint z, jint entry) {
    run_export(env, [&] { vlx_brandor::change_block_export(scene, x, y, z, entry); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeChunk(JNIEnv* env, jclass, jlong scene, jint sx, jint sy,
                                                                   jint sz, jboolean clear_octree) {
    run_export(env, [&] { vlx_brandor::remove_chunk_export(scene, sx, sy, sz, clear_octree); });
}

}  // extern "C"
