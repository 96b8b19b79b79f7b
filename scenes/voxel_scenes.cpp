/*
 * Builds scenes from two stores: blocks go into sections of the world's chart, bodies into its
 * simulation, and a sub-level ties the two together through a record that places its chart blocks
 * on its body. Constructing a VoxelWorld defines the shared solid block and an empty chart;
 * build_voxel_scene then lays a floor and puts sub-levels or boxes on it, step advances the world,
 * and the two counters read its contact manifolds. Physics state, side state and simulation have
 * separate locks, which the helpers take themselves, so callers must not hold them.
 */
#include "scenes/voxel_scenes.hpp"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "brandor/src/chunks.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/nuv_world_registry.hpp"
#include "brandor/src/sub_level.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "scenes/scenes.hpp"

namespace brandor_scenes {

namespace {

using dovrak::BlockEntry;
using dovrak::BlockPos;
using dovrak::ChunkSection;
using fendry3d::Vec3;

// Half the side of the floor, blocks: the floor spans −32 … 31 on x and z, its top at y = 0.
constexpr std::int32_t FLOOR_HALF = 32;
// Sub-level blocks are stored in the chart from here on along x, far from the floor.
constexpr std::int32_t LEVEL_STORE_X = 1024;
// The physics-state code of every block of these scenes: it pairs with every code but 4.
constexpr std::uint32_t STATE = 3;

// The block id of the scenes' one full-block, solid voxel collider, defined once per process.
std::uint32_t solid_block_id() {
    // Flag and id are static, so several VoxelWorlds share one collider entry instead of adding
    // one each.
    static std::once_flag defined;
    static std::uint32_t id = 0;
    std::call_once(defined, [] {
        vlx_brandor::PhysicsStateLock& lock = vlx_brandor::create_physics_state();
        auto hold = lock.write();
        dovrak::VoxelColliderData solid;
        solid.boxes.emplace_back(Vec3::zeros(), Vec3::repeat(1.0f));
        auto& colliders = hold.change().voxel_colliders.colliders;
        colliders.emplace_back(std::move(solid));
        // The id is the list's size after the append, one more than the entry's index: the first
        // collider in an empty list gets id 1.
        id = static_cast<std::uint32_t>(colliders.size());
    });
    return id;
}

// Loads solid blocks at `blocks` into the chart, section by section, keeping the blocks a section
// already holds (several sub-levels are stored side by side in one section); with `world` they
// belong to the chart's static level.
void load_blocks(VoxelWorld& world, const std::vector<BlockPos>& blocks, bool world_level) {
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::vector<BlockEntry>> sections;
    // The id sits above the low 16 bits and the state within them: id 1 gives 65536 + 3 = 65539.
    // It is fetched before the read lock below, because the first call takes the physics state for
    // writing.
    const BlockEntry entry = BlockEntry::from_host(static_cast<std::int32_t>(solid_block_id() << 16 | STATE));
    const auto state = vlx_brandor::physics_state().read();
    auto side = world.side_state().write();
    const dovrak::ChartData& chart = side->chart_data.at(world.chart());
    for (const BlockPos& b : blocks) {
        // The shift rounds down for negative coordinates too: y = −1 falls in section −1, and x
        // from −32 to 31 in sections −2 to 1.
        auto& entries = sections[{b.x >> 4, b.y >> 4, b.z >> 4}];
        // Filled at a section's first block only; later blocks write into the same copy, so they
        // keep the earlier ones.
        if (entries.empty()) {
            const ChunkSection* loaded = chart.get_chunk(b.x >> 4, b.y >> 4, b.z >> 4);
            if (loaded != nullptr) {
                entries.assign(loaded->blocks().begin(), loaded->blocks().end());
            } else {
                entries.resize(ChunkSection::BLOCK_COUNT);
            }
        }
        entries[ChunkSection::index_of(b.x, b.y, b.z)] = entry;
    }
    // Sections are handed over only once all their blocks are in, in the map's sorted order, which
    // does not depend on the order of the block list.
    for (auto& [at, entries] : sections) {
        vlx_brandor::add_chunk(state->voxel_colliders, *side, world.chart(), std::get<0>(at), std::get<1>(at),
                               std::get<2>(at), ChunkSection(std::move(entries)), world_level, -1);
    }
}

void block_floor(VoxelWorld& world) {
    std::vector<BlockPos> floor;
    for (std::int32_t x = -FLOOR_HALF; x < FLOOR_HALF; ++x) {
        // A block at y = −1 fills the height from −1 to 0, which puts the floor's top face at 0.
        for (std::int32_t z = -FLOOR_HALF; z < FLOOR_HALF; ++z) floor.push_back({x, -1, z});
    }
    load_blocks(world, floor, true);
}

brandor::RigidBodyHandle unit_box(VoxelWorld& world, const Vec3& at) {
    auto simulation = world.simulation().write();
    brandor::RigidBodyBuilder body = brandor::RigidBodyBuilder::dynamic();
    body.translation(at);
    const brandor::RigidBodyHandle handle = simulation->bodies.insert(body);
    brandor::ColliderBuilder collider = brandor::ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
    collider.mass(1.0f);
    simulation->colliders.insert_with_parent(collider.build(), handle, simulation->bodies);
    return handle;
}

// A sub-level `id` of nx × ny × nz blocks (stored at `store` in the chart) whose lowest corner sits at
// `corner` in the world, weighing one kilogram per block.
brandor::RigidBodyHandle sub_level(VoxelWorld& world, std::int64_t id, const BlockPos& store, const BlockPos& size,
                                   const Vec3& corner) {
    std::vector<BlockPos> blocks;
    for (std::int32_t x = 0; x < size.x; ++x) {
        for (std::int32_t y = 0; y < size.y; ++y) {
            for (std::int32_t z = 0; z < size.z; ++z) blocks.push_back({store.x + x, store.y + y, store.z + z});
        }
    }
    // Must come before the guards below: load_blocks locks the side state itself, and the chart
    // passed to set_local_bounds has to hold these blocks by then.
    load_blocks(world, blocks, false);

    const Vec3 half{static_cast<float>(size.x) * 0.5f, static_cast<float>(size.y) * 0.5f,
                    static_cast<float>(size.z) * 0.5f};
    const float mass = static_cast<float>(size.x * size.y * size.z);
    const auto state = vlx_brandor::physics_state().read();
    auto side = world.side_state().write();
    auto simulation = world.simulation().write();
    brandor::RigidBodyBuilder builder = brandor::RigidBodyBuilder::dynamic();
    // The body's origin is the centre of the block box, not its corner: a 3 × 3 × 3 level with its
    // corner at (−25, 0, −25) has its body at (−23.5, 1.5, −23.5).
    builder.translation(corner + half);
    builder.sweep_enabled = true;
    const brandor::RigidBodyHandle body = simulation->bodies.insert(builder);
    // A solid box's inertia from half extents is m(a² + b²)/3 about each axis: 27 kg with halves
    // of 1.5 gives 27 · 4.5 / 3 = 40.5. The centre of mass is zero because the body's origin is
    // already the box's centre.
    const fendry3d::MassProperties properties = fendry3d::MassProperties::with_inertia_matrix(
        Vec3::zeros(), mass,
        fendry3d::Mat3::from_diagonal({mass * (half.y * half.y + half.z * half.z) / 3.0f,
                                       mass * (half.x * half.x + half.z * half.z) / 3.0f,
                                       mass * (half.x * half.x + half.y * half.y) / 3.0f}));
    simulation->bodies.index_mut(body).do_set_additional_mass_properties(
        brandor::ExtraMass::mass_properties(properties), true);
    const brandor::ColliderHandle collider = simulation->colliders.insert_with_parent(
        vlx_brandor::level_record_collider(id, world.chart(), 0.525f, 0.0f), body, simulation->bodies);

    vlx_brandor::ActiveLevelColliderInfo record(collider, world.chart());
    // The bounds are inclusive, hence the −1: three blocks stored from x = 1024 end at 1026.
    const BlockPos max{store.x + size.x - 1, store.y + size.y - 1, store.z + size.z - 1};
    record.set_local_bounds(store, max, side->chart_data.at(world.chart()), state->voxel_colliders);
    // The chart point that coincides with the body's origin. It must be the same box centre as in
    // the translation above, or the blocks would sit shifted from the body: for a store at x =
    // 1024 and size 3 it is 1025.5.
    vlx_brandor::set_level_origin(*simulation, record,
                                  {store.x + static_cast<double>(half.x), store.y + static_cast<double>(half.y),
                                   store.z + static_cast<double>(half.z)});
    // The record is moved in only after its bounds and origin are set. Ids must differ within a
    // world, since a repeated one replaces the earlier record and body entry.
    side->level_records.insert_or_assign(id, std::move(record));
    side->body_ids.insert_or_assign(id, body);
    side->sub_levels[world.chart()].insert(id);
    return body;
}

// `count` unit boxes resting at height `y` in rows of `per_row`, 1.5 m apart, centred on (cx, cz).
std::vector<brandor::RigidBodyHandle> box_grid(VoxelWorld& world, std::size_t count, std::size_t per_row, float y,
                                               float spacing, float cx = 0.0f, float cz = 0.0f) {
    std::vector<brandor::RigidBodyHandle> handles;
    // Rounds up so that a partly filled last row counts: 200 boxes in rows of 15 make 14 rows, the
    // last holding 5. `per_row` must not be zero.
    const std::size_t rows = (count + per_row - 1) / per_row;
    for (std::size_t i = 0; i < count; ++i) {
        // Subtracting half the index range centres the full rows: 40 boxes 1.5 m apart run from x
        // = −29.25 to 29.25, inside the floor's ±32. A short last row fills from the low x end.
        const float x = cx + (static_cast<float>(i % per_row) - static_cast<float>(per_row - 1) * 0.5f) * spacing;
        const float z = cz + (static_cast<float>(i / per_row) - static_cast<float>(rows - 1) * 0.5f) * spacing;
        handles.push_back(unit_box(world, {x, y, z}));
    }
    return handles;
}

}  // namespace

std::string_view voxel_scene_name(VoxelSceneKind kind) {
    switch (kind) {
        case VoxelSceneKind::BoxesOnBlocks:
            return "boxes_on_blocks";
        case VoxelSceneKind::BoxesOnBox:
            return "boxes_on_box";
        case VoxelSceneKind::SubLevelsOnBlocks:
            return "sub_levels_on_blocks";
        case VoxelSceneKind::BoxesOnDeck:
            return "boxes_on_deck";
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return "unknown";
}

VoxelWorld::VoxelWorld() {
    solid_block_id();
    core_ = vlx_brandor::build_world({0.0f, STANDARD_GRAVITY, 0.0f}, nullptr);
    // fetch_add returns the value before the increment, so this world keeps the current number and
    // leaves the next one free.
    chart_ = static_cast<std::uint16_t>(core_->chart_counter.fetch_add(1));
    // load_blocks and sub_level look the chart up with at(), so its entry has to exist before a
    // scene is built.
    core_->side_state->write()->chart_data.try_emplace(chart_);
    vlx_brandor::insert_chart_collider(*core_->simulation->write(), chart_);
}

void VoxelWorld::step(float dt) {
    // Locks go in the order physics state, side state, simulation, as in sub_level; taking them
    // the other way round on another thread could deadlock against a step.
    const auto state = vlx_brandor::physics_state().read();
    const auto side = core_->side_state->write();
    const auto simulation = core_->simulation->write();
    // Cleared first, so that records of the previous step do not carry over into this one.
    core_->manifold_records->clear();
    vlx_brandor::run_world_step(*core_->step_states, *simulation, dt, *state, *side);
}

void VoxelWorld::set_counting(bool on) { core_->simulation->write()->pipeline.set_counting(on); }

std::vector<brandor::RigidBodyHandle> build_voxel_scene(VoxelWorld& world, VoxelSceneKind kind) {
    std::vector<brandor::RigidBodyHandle> handles;
    switch (kind) {
        case VoxelSceneKind::BoxesOnBlocks:
            block_floor(world);
            return box_grid(world, 1000, 40, 0.5f, 1.5f);
        case VoxelSceneKind::BoxesOnBox: {
            {
                // The inner braces release the simulation before box_grid, whose unit_box calls
                // lock it again for each box.
                auto simulation = world.simulation().write();
                brandor::RigidBodyBuilder floor = brandor::RigidBodyBuilder::fixed();
                // Centre −0.5 with half height 0.5 puts the top at 0, level with the block floor,
                // so the same box_grid call gives both scenes the same boxes. The floor's handle
                // is not returned.
                floor.translation({0.0f, -0.5f, 0.0f});
                const brandor::RigidBodyHandle handle = simulation->bodies.insert(floor);
                simulation->colliders.insert_with_parent(
                    brandor::ColliderBuilder::cuboid(static_cast<float>(FLOOR_HALF), 0.5f,
                                                     static_cast<float>(FLOOR_HALF))
                        .build(),
                    handle, simulation->bodies);
            }
            return box_grid(world, 1000, 40, 0.5f, 1.5f);
        }
        case VoxelSceneKind::SubLevelsOnBlocks:
            block_floor(world);
            for (std::int32_t i = 0; i < 100; ++i) {
                // Ten by ten corners 5 m apart, from −25 to 20, leave 2 m between neighbouring
                // levels of width 3.
                const Vec3 corner{static_cast<float>(i % 10) * 5.0f - 25.0f, 0.0f,
                                  static_cast<float>(i / 10) * 5.0f - 25.0f};
                // A stride of 4 for levels 3 blocks wide leaves an empty column between them in
                // the chart. Four levels thus share each 16-block section, which is why
                // load_blocks must keep what a section already holds.
                handles.push_back(sub_level(world, i + 1, {LEVEL_STORE_X + 4 * i, 0, 0}, {3, 3, 3}, corner));
            }
            return handles;
        case VoxelSceneKind::BoxesOnDeck: {
            block_floor(world);
            handles.push_back(sub_level(world, 1, {LEVEL_STORE_X, 0, 0}, {16, 4, 16}, {-8.0f, 0.0f, -8.0f}));
            // The deck's top is at y = 4, so box centres go at 4.5. Fifteen boxes 1.05 m apart
            // reach x = ±7.35, their faces ±7.85, just inside the deck's ±8.
            std::vector<brandor::RigidBodyHandle> boxes = box_grid(world, 200, 15, 4.5f, 1.05f);
            handles.insert(handles.end(), boxes.begin(), boxes.end());
            return handles;
        }
    }
    return handles;
}

void keep_awake(VoxelWorld& world, const std::vector<brandor::RigidBodyHandle>& handles) {
    auto simulation = world.simulation().write();
    for (const brandor::RigidBodyHandle handle : handles) {
        brandor::RigidBody& body = simulation->bodies.index_mut(handle);
        // A speed is never negative, so even a body at rest does not come below a threshold of −1.
        body.linear_threshold = -1.0f;
        body.angular_threshold = -1.0f;
    }
}

std::size_t touching_block_pairs(VoxelWorld& world) {
    const auto simulation = world.simulation().read();
    std::size_t count = 0;
    for (const auto& edge : simulation->narrow_phase.contact_pair_edges()) {
        for (const brandor::ContactManifold& manifold : edge.weight.manifolds) {
            // Manifolds without points are skipped, and one collider pair can add several, one for
            // each of its touching manifolds.
            if (!manifold.points.empty()) ++count;
        }
    }
    return count;
}

std::size_t solver_contact_count(VoxelWorld& world) {
    const auto simulation = world.simulation().read();
    std::size_t count = 0;
    for (const auto& edge : simulation->narrow_phase.contact_pair_edges()) {
        for (const brandor::ContactManifold& manifold : edge.weight.manifolds) {
            // Adds the contacts prepared for the solver, not the geometric points that
            // touching_block_pairs looks at, so the two counts can differ for the same manifold.
            count += manifold.data.solver_contacts.size();
        }
    }
    return count;
}

}  // namespace brandor_scenes
