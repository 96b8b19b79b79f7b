/*
 * Exercises add_chunk, change_block and remove_chunk against a fresh CorvelSceneData, with a
 * four-entry collider table deciding which blocks collide. A test loads sections built from host
 * entries, applies the call under test, then reads back the stored section, the solid and fluid
 * octrees of the surrounding region, and where needed the octree of a level record. Failures are
 * caught as text by panic_message, and the same reads then show that nothing was half written.
 * Coordinates come in three scales: blocks, sections of 16 blocks and regions of 64, so section 4
 * on an axis lies in region 1.
 */
#include "brandor/src/chunks.hpp"

#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The chunk and block methods on a side state of their own: which sections are kept, what the
// chart's region octrees and the level records' octrees hold afterwards, and that a failure leaves
// all of it as it was.

namespace vlx_brandor {
namespace {

using dovrak::BlockEntry;
using dovrak::BlockPos;
using dovrak::ChunkSection;
using dovrak::SubLevelOctree;
using test_support::panic_message;

// Key of the chart under test in chart_data, and the default chart for records made by add_record.
// An edit to this chart must not reach a record that carries another chart id.
constexpr std::uint16_t CHART = 7;

// Block ids of the test table: index + 1.
constexpr std::uint32_t SOLID = 1;     // one box
constexpr std::uint32_t FLUID = 2;     // fluid, one box
constexpr std::uint32_t NO_BOXES = 3;  // solid, no box
// Not the same as NO_BOXES: looking up an empty entry fails, while an entry that is present but
// has no boxes belongs to a valid block that is merely left out of the octrees.
constexpr std::uint32_t UNSET = 4;     // an empty entry
constexpr std::uint32_t BEYOND = 5;    // past the table

// Block id 5 becomes index 4, one past the last of the four entries pushed by test_table. Adding
// an entry to that table changes both this text and what BEYOND stands for.
constexpr const char* BEYOND_TABLE = "index out of bounds: the len is 4 but the index is 4";

// A host block entry: block id in the high 16 bits, state code in the low 16.
constexpr std::int32_t host_entry(std::uint32_t id, std::uint32_t state) {
    // The id is unsigned, so the shift happens before the conversion to the signed host type:
    // host_entry(FLUID, 1) is 0x00020001. A state above 0xFFFF would spill into the id bits.
    return static_cast<std::int32_t>(id << 16 | state);
}

// The push order fixes the ids, since the entry at index i belongs to block id i + 1. The fluid
// entry copies the solid one, box included, so that is_fluid alone decides which chart octree a
// block goes to.
VoxelColliderMap test_table() {
    VoxelColliderMap voxels;
    VoxelColliderData solid;
    solid.boxes.push_back(fendry3d::Aabb({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}));
    VoxelColliderData fluid = solid;
    fluid.is_fluid = true;
    voxels.colliders.emplace_back(solid);
    voxels.colliders.emplace_back(fluid);
    voxels.colliders.emplace_back(VoxelColliderData{});
    voxels.colliders.emplace_back(std::nullopt);
    return voxels;
}

// A section of host entries, all air except the given local blocks.
struct Placed {
    // Each axis runs from 0 to 15 within the section; block_at_local turns such a position into
    // chart coordinates.
    BlockPos local;
    std::int32_t entry;
};
ChunkSection section_of(const std::vector<Placed>& placed) {
    // Entry 0 is block id 0 with state 0, which is air. If two placed blocks share a position, the
    // later one in the list wins.
    std::vector<std::int32_t> entries(ChunkSection::BLOCK_COUNT, 0);
    for (const Placed& p : placed) entries[ChunkSection::index_of(p.local.x, p.local.y, p.local.z)] = p.entry;
    return ChunkSection::from_host(entries);
}

// The block id an octree holds at (x, y, z), 0 for none.
std::int32_t held(const SubLevelOctree& tree, std::int32_t x, std::int32_t y, std::int32_t z) {
    // The walk starts at the root and picks one child per level, from the highest coordinate bit
    // down to bit 0. A positive value is the index of a group of children, zero is an empty cube
    // and a negative value is a leaf. Either of the last two ends the walk early, so a leaf above
    // the lowest level answers for every block in its cube.
    std::int32_t node = tree.nodes.at(0);
    for (std::int32_t s = tree.depth - 1; s >= 0 && node > 0; --s) {
        node = tree.nodes.at(static_cast<std::size_t>(node + SubLevelOctree::child_number(x, y, z, s)));
    }
    // A leaf stores the complement of its block id, so that id 1 is kept as −2 and ~(−2) gives 1
    // again. An empty cube gives 0, which no indexed block uses.
    return node < 0 ? ~node : 0;
}

const dovrak::OctreeChunkSection* region_of(const CorvelSceneData& side, const BlockPos& pos) {
    // Looks the chart up with find, so that a check never creates the chart entry whose absence it
    // may be asking about.
    const auto chart = side.chart_data.find(CHART);
    if (chart == side.chart_data.end()) return nullptr;
    return chart->second.get_octree_chunk(dovrak::region_coord(pos.x), dovrak::region_coord(pos.y),
                                          dovrak::region_coord(pos.z));
}

// What the chart's solid and fluid octrees hold at block `pos`; nullopt when its region has no record.
struct Cells {
    std::int32_t solid = 0, fluid = 0;
    bool operator==(const Cells&) const = default;
};
std::optional<Cells> chart_cells(const CorvelSceneData& side, const BlockPos& pos) {
    const dovrak::OctreeChunkSection* region = region_of(side, pos);
    // Keeping a missing region apart from an empty one matters to the tests: a comparison with
    // Cells{0, 0} passes only when the region record exists.
    if (region == nullptr) return std::nullopt;
    // Masking with 63 gives the cell within a 64-block region for negative positions too: −16 & 63
    // is 48 and 80 & 63 is 16. A remainder by 64 would give −16 for the first.
    const std::int32_t x = pos.x & 63, y = pos.y & 63, z = pos.z & 63;
    return Cells{held(region->solid, x, y, z), held(region->fluid, x, y, z)};
}

// Takes section coordinates, not block coordinates, and returns null when either the chart or the
// section is absent.
const ChunkSection* chart_section(const CorvelSceneData& side, std::int32_t sx, std::int32_t sy, std::int32_t sz) {
    const auto chart = side.chart_data.find(CHART);
    return chart == side.chart_data.end() ? nullptr : chart->second.get_chunk(sx, sy, sz);
}

// A sub-level record of chart `chart` over min … max with an empty octree.
ActiveLevelColliderInfo& add_record(CorvelSceneData& side, std::int64_t id, const BlockPos& min, const BlockPos& max,
                                    std::uint16_t chart = CHART) {
    // No collider is needed here because the tests look only at bounds and octree, so the handle
    // stays invalid. The depth follows from the bounds, and an existing record with the same id is
    // replaced. The returned reference points at the stored record, which lets a test watch its
    // octree change in later calls.
    ActiveLevelColliderInfo record(brandor::ColliderHandle::invalid(), chart);
    record.min = min;
    record.max = max;
    record.octree.emplace(octree_depth(min, max));
    return side.level_records.insert_or_assign(id, std::move(record)).first->second;
}

// Section (−1, 2, 5) holds blocks −16 .. −1, 32 .. 47, 80 .. 95; its region is (−1, 0, 1).
constexpr std::int32_t SX = -1, SY = 2, SZ = 5;
BlockPos block_at_local(const BlockPos& local) { return {SX * 16 + local.x, SY * 16 + local.y, SZ * 16 + local.z}; }

TEST(AddChunk, IndexesEachCollidableBlockInTheOctreeOfItsKind) {
    struct Case {
        std::int32_t entry;
        Cells expected;
    };
    // States 1, 2 and 3 index a block that has boxes; states 0 and 4 do not. A block without boxes
    // and block id 0 stay out whatever their state, yet all ten entries must still be stored in
    // the section.
    const std::vector<Case> cases{
        {host_entry(SOLID, 1), {1, 0}},    {host_entry(SOLID, 2), {1, 0}},    {host_entry(SOLID, 3), {1, 0}},
        {host_entry(SOLID, 0), {0, 0}},    {host_entry(SOLID, 4), {0, 0}},    {host_entry(FLUID, 1), {0, 2}},
        {host_entry(FLUID, 3), {0, 2}},    {host_entry(NO_BOXES, 2), {0, 0}}, {host_entry(0, 1), {0, 0}},
        {host_entry(0, 0), {0, 0}},
    };
    const VoxelColliderMap voxels = test_table();
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case i sits at local (i, 15 − i, 3), so x and y differ for every case and swapped axes
        // would show. Case 0 lands at local (0, 15, 3), which is chart block (−16, 47, 83).
        placed.push_back({{static_cast<std::int32_t>(i), static_cast<std::int32_t>(15 - i), 3}, cases[i].entry});
    }
    CorvelSceneData side;
    // The flag asks for indexing in the chart's region octrees, and the last argument names a
    // sub-level, with −1 for none. Given false and −1 together, the section is only stored.
    add_chunk(voxels, side, CHART, SX, SY, SZ, section_of(placed), true, -1);

    const ChunkSection* stored = chart_section(side, SX, SY, SZ);
    ASSERT_NE(stored, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const BlockPos pos = block_at_local(placed[i].local);
        // The section is asked with chart coordinates, so this also checks that get reduces them
        // to local ones, negative x included.
        EXPECT_EQ(stored->get(pos.x, pos.y, pos.z), BlockEntry::from_host(cases[i].entry)) << "case " << i;
        EXPECT_EQ(chart_cells(side, pos), cases[i].expected) << "case " << i;
    }
    // Region (−1, 0, 1): block −16 is cell 48, block 80 is cell 16.
    const dovrak::OctreeChunkSection* region = side.chart_data.at(CHART).get_octree_chunk(-1, 0, 1);
    ASSERT_NE(region, nullptr);
    // Reads the octree with literal cell numbers for case 0, so that a mistake in the masking done
    // by chart_cells could not hide itself: (−16, 47, 83) is cell (48, 47, 19).
    EXPECT_EQ(held(region->solid, 48, 47, 19), 1);
}

TEST(AddChunk, SectionOfAirStillGetsItsRegionUntilAClearingRemoval) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    add_chunk(voxels, side, CHART, 4, -3, 0, section_of({}), true, -1);
    ASSERT_EQ(side.chart_data.at(CHART).octree_chunks.size(), 1u);
    // Four sections make a region on each axis, rounded down: section 4 gives region 1 and section
    // −3 gives region −1, not 0.
    EXPECT_NE(side.chart_data.at(CHART).get_octree_chunk(1, -1, 0), nullptr);

    // Without clearing, the empty region stays; a clearing removal drops it.
    remove_chunk(side, CHART, 4, -3, 0, false);
    EXPECT_EQ(chart_section(side, 4, -3, 0), nullptr);
    EXPECT_EQ(side.chart_data.at(CHART).octree_chunks.size(), 1u);
    remove_chunk(side, CHART, 4, -3, 0, true);
    EXPECT_TRUE(side.chart_data.at(CHART).octree_chunks.empty());

    // Without chart octrees no region is made.
    add_chunk(voxels, side, CHART, 4, -3, 0, section_of({}), false, -1);
    EXPECT_NE(chart_section(side, 4, -3, 0), nullptr);
    EXPECT_TRUE(side.chart_data.at(CHART).octree_chunks.empty());
}

TEST(AddChunk, ReAddingReplacesTheSectionButNeverClearsCells) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    add_chunk(voxels, side, CHART, SX, SY, SZ, section_of({{{1, 1, 1}, host_entry(SOLID, 1)}}), true, -1);
    add_chunk(voxels, side, CHART, SX, SY, SZ, section_of({{{2, 2, 2}, host_entry(FLUID, 1)}}), true, -1);
    const BlockPos first = block_at_local({1, 1, 1});
    const BlockPos second = block_at_local({2, 2, 2});
    EXPECT_EQ(chart_section(side, SX, SY, SZ)->get(first.x, first.y, first.z), BlockEntry{});
    // Indexing writes cells for collidable blocks and does not visit air, so the solid cell of the
    // first load outlives the section that made it. To drop old cells, a caller first removes the
    // section with clearing on.
    EXPECT_EQ(chart_cells(side, first), (Cells{1, 0}));
    EXPECT_EQ(chart_cells(side, second), (Cells{0, 2}));
}

TEST(AddChunk, BlockWithoutItsColliderFailsAndChangesNothing) {
    struct Case {
        std::int32_t entry;
        std::string message;
    };
    // The collider is needed whatever the state code.
    const std::vector<Case> cases{
        {host_entry(UNSET, 1), "No voxel collider for block id"},
        {host_entry(UNSET, 0), "No voxel collider for block id"},
        {host_entry(UNSET, 4), "No voxel collider for block id"},
        {host_entry(BEYOND, 0), BEYOND_TABLE},
        {host_entry(BEYOND, 2), BEYOND_TABLE},
    };
    const VoxelColliderMap voxels = test_table();
    for (const Case& c : cases) {
        CorvelSceneData side;
        add_chunk(voxels, side, CHART, SX, SY, SZ, section_of({{{0, 0, 0}, host_entry(SOLID, 1)}}), true, -1);
        // A copy, because the pointer from chart_section refers to the stored section, which is
        // the very thing the failing call might alter.
        const ChunkSection before = *chart_section(side, SX, SY, SZ);
        // A valid block comes first and the bad one sits in the far corner. Code that indexed
        // blocks while still checking them would mark (3, 3, 3) before failing, and the cell check
        // below would catch it.
        const ChunkSection replacement =
            section_of({{{3, 3, 3}, host_entry(SOLID, 1)}, {{15, 15, 15}, c.entry}});
        EXPECT_EQ(panic_message([&] { add_chunk(voxels, side, CHART, SX, SY, SZ, replacement, true, -1); }),
                  c.message);
        EXPECT_TRUE(std::equal(before.blocks().begin(), before.blocks().end(),
                               chart_section(side, SX, SY, SZ)->blocks().begin()));
        EXPECT_EQ(chart_cells(side, block_at_local({3, 3, 3})), (Cells{0, 0}));

        // In a region that did not exist yet, no record is left behind either.
        EXPECT_NE(panic_message([&] { add_chunk(voxels, side, CHART, 40, 0, 0, replacement, true, -1); }), "<no panic>");
        // Section 40 lies in region 40 / 4 = 10, away from region −1 used above, so a record found
        // here could only come from the failed call.
        EXPECT_EQ(side.chart_data.at(CHART).get_octree_chunk(10, 0, 0), nullptr);
        EXPECT_EQ(chart_section(side, 40, 0, 0), nullptr);
    }
    // Unknown ids are not looked at when the blocks are only stored.
    CorvelSceneData side;
    EXPECT_EQ(panic_message([&] {
                  add_chunk(voxels, side, CHART, 0, 0, 0, section_of({{{0, 0, 0}, host_entry(BEYOND, 1)}}), false, -1);
              }),
              "<no panic>");
    EXPECT_NE(chart_section(side, 0, 0, 0), nullptr);
}

TEST(AddChunk, SubLevelTakesTheBlocksInsteadOfTheChartsOctrees) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    // Bounds 30 .. 40 on x, 32 .. 35 on y, 80 .. 83 on z: depth 4.
    ActiveLevelColliderInfo& record = add_record(side, 12, {30, 32, 80}, {40, 35, 83});
    // Section (2, 2, 5) starts at block (32, 32, 80). Subtracting the record's minimum (30, 32,
    // 80) puts its first block at octree cell (2, 0, 0). The bounds span 11 blocks on x, which
    // need 16 cells and so depth 4.
    const ChunkSection section =
        section_of({{{0, 0, 0}, host_entry(SOLID, 1)}, {{1, 0, 0}, host_entry(FLUID, 2)}, {{2, 0, 0}, host_entry(SOLID, 4)}});
    add_chunk(voxels, side, CHART, 2, 2, 5, section, false, 12);

    EXPECT_NE(chart_section(side, 2, 2, 5), nullptr);
    EXPECT_TRUE(side.chart_data.at(CHART).octree_chunks.empty());
    // Block (32, 32, 80) at (2, 0, 0) of the record's octree; fluid blocks too.
    EXPECT_EQ(held(*record.octree, 2, 0, 0), 1);
    EXPECT_EQ(held(*record.octree, 3, 0, 0), 2);
    EXPECT_EQ(held(*record.octree, 4, 0, 0), 0);

    // With chart octrees the sub-level is not consulted.
    add_chunk(voxels, side, CHART, 2, 2, 5, section_of({{{5, 0, 0}, host_entry(SOLID, 1)}}), true, 12);
    // Block (37, 32, 80) would be cell 7 of the record's octree; it stays empty although id 12 was
    // passed, and the block goes to the chart instead.
    EXPECT_EQ(held(*record.octree, 7, 0, 0), 0);
    EXPECT_EQ(chart_cells(side, {37, 32, 80}), (Cells{1, 0}));
}

TEST(AddChunk, ContraptionKeepsTheSectionAmongItsOwn) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    ActiveLevelColliderInfo& record = add_record(side, -20, {0, 0, 0}, {15, 15, 15});
    // Having own_chunks is what sends the section to the record instead of to the chart. The
    // negative id is a real one here: −1 is the value that means no sub-level.
    record.own_chunks.emplace();
    add_chunk(voxels, side, CHART, 0, 0, 0, section_of({{{4, 5, 6}, host_entry(SOLID, 3)}}), false, -20);

    ASSERT_EQ(record.own_chunks->size(), 1u);
    EXPECT_EQ(record.own_chunks->at(dovrak::section_key(0, 0, 0)).get(4, 5, 6), BlockEntry::from_host(host_entry(SOLID, 3)));
    EXPECT_EQ(held(*record.octree, 4, 5, 6), 1);
    EXPECT_EQ(chart_section(side, 0, 0, 0), nullptr);
}

TEST(AddChunk, SubLevelThatCannotTakeTheBlocksFailsAndStoresNothing) {
    const VoxelColliderMap voxels = test_table();
    const ChunkSection section = section_of({{{0, 0, 0}, host_entry(SOLID, 1)}});
    struct Case {
        std::string what;
        void (*prepare)(CorvelSceneData&);
        std::string message;
    };
    const std::vector<Case> cases{
        {"no record", [](CorvelSceneData&) {}, "No level record for id"},
        {"no bounds",
         [](CorvelSceneData& side) {
             side.level_records.insert_or_assign(3, ActiveLevelColliderInfo(brandor::ColliderHandle::invalid(), CHART));
         },
         "Level record has no block bounds"},
        {"no octree",
         [](CorvelSceneData& side) { add_record(side, 3, {0, 0, 0}, {3, 3, 3}).octree.reset(); },
         "No octree!"},
        {"unknown block id",
         [](CorvelSceneData& side) { add_record(side, 3, {0, 0, 0}, {3, 3, 3}); },
         "No voxel collider for block id"},
    };
    for (const Case& c : cases) {
        CorvelSceneData side;
        c.prepare(side);
        // Only the last case needs a bad block. It follows a good one, so an insertion made before
        // all the blocks were checked would leave the root node non-zero.
        const ChunkSection blocks =
            c.what == "unknown block id" ? section_of({{{0, 0, 0}, host_entry(SOLID, 1)}, {{1, 0, 0}, host_entry(UNSET, 2)}})
                                         : section;
        EXPECT_EQ(panic_message([&] { add_chunk(voxels, side, CHART, 0, 0, 0, blocks, false, 3); }), c.message) << c.what;
        EXPECT_EQ(chart_section(side, 0, 0, 0), nullptr) << c.what;
        const ActiveLevelColliderInfo* record = find_level_record(side, 3);
        if (record != nullptr && record->octree.has_value()) {
            // Root value 0 means an empty octree. The two cases without an octree are skipped
            // here, as is the one without a record.
            EXPECT_EQ(record->octree->nodes[0], 0) << c.what;
        }
    }
}

TEST(ChangeBlock, SectionThatWasNeverLoadedChangesNothing) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    add_record(side, 1, {0, 0, 0}, {15, 15, 15});
    // Not even a code out of range is looked at.
    for (const std::int32_t entry : {host_entry(SOLID, 1), host_entry(SOLID, 5), host_entry(BEYOND, 1)}) {
        EXPECT_EQ(panic_message([&] { change_block(voxels, side, CHART, 3, 3, 3, entry); }), "<no panic>");
    }
    // Reading through at requires an entry for the chart, though no section was ever added. An
    // empty chart entry may therefore exist after the call, and the test asks only that it hold no
    // section and no region.
    EXPECT_TRUE(side.chart_data.at(CHART).chunks.empty());
    EXPECT_TRUE(side.chart_data.at(CHART).octree_chunks.empty());
    EXPECT_EQ(side.level_records.at(1).octree->nodes[0], 0);
}

TEST(ChangeBlock, RewritesTheChartCellByTheNewBlocksKind) {
    struct Case {
        std::int32_t entry;
        Cells expected;
    };
    const std::vector<Case> cases{
        {host_entry(FLUID, 1), {0, 2}},   // solid to fluid moves the cell
        {host_entry(SOLID, 2), {1, 0}},   {host_entry(SOLID, 0), {0, 0}},   {host_entry(SOLID, 4), {0, 0}},
        {host_entry(NO_BOXES, 1), {0, 0}}, {host_entry(0, 0), {0, 0}},      {host_entry(UNSET, 0), {0, 0}},
    };
    const VoxelColliderMap voxels = test_table();
    // Block −5 is local 11 of section −1, 40 is local 8 of section 2 and 81 is local 1 of section
    // 5, matching the block placed below.
    const BlockPos pos{-5, 40, 81};  // section (−1, 2, 5)
    for (const Case& c : cases) {
        CorvelSceneData side;
        add_chunk(voxels, side, CHART, SX, SY, SZ, section_of({{{11, 8, 1}, host_entry(SOLID, 1)}}), true, -1);
        ASSERT_EQ(chart_cells(side, pos), (Cells{1, 0}));
        const std::string message = panic_message([&] { change_block(voxels, side, CHART, pos.x, pos.y, pos.z, c.entry); });
        if (BlockEntry::from_host(c.entry).block_id == UNSET) {
            // An unset collider fails whatever the state, before anything is written.
            EXPECT_EQ(message, "No voxel collider for block id");
            EXPECT_EQ(chart_section(side, SX, SY, SZ)->get(pos.x, pos.y, pos.z), BlockEntry::from_host(host_entry(SOLID, 1)));
            EXPECT_EQ(chart_cells(side, pos), (Cells{1, 0}));
            continue;
        }
        EXPECT_EQ(message, "<no panic>");
        EXPECT_EQ(chart_section(side, SX, SY, SZ)->get(pos.x, pos.y, pos.z), BlockEntry::from_host(c.entry));
        // The expected Cells{0, 0} also says that the region record stays after its last block is
        // gone. Dropping an empty region is left to remove_chunk with clearing on.
        EXPECT_EQ(chart_cells(side, pos), c.expected) << "entry " << std::hex << c.entry;
    }
}

TEST(ChangeBlock, BadEntryOfALoadedBlockFailsAndChangesNothing) {
    struct Case {
        std::int32_t entry;
        std::string message;
    };
    // The state code is itself an index into five entries, so 4 is the highest valid one and 5
    // fails. An id past the table fails for state 0 as well, although that state would index
    // nothing.
    const std::vector<Case> cases{
        {host_entry(SOLID, 5), "index out of bounds: the len is 5 but the index is 5"},
        {host_entry(BEYOND, 1), BEYOND_TABLE},
        {host_entry(BEYOND, 0), BEYOND_TABLE},
    };
    const VoxelColliderMap voxels = test_table();
    for (const Case& c : cases) {
        CorvelSceneData side;
        add_chunk(voxels, side, CHART, 0, 0, 0, section_of({{{1, 2, 3}, host_entry(SOLID, 1)}}), true, -1);
        EXPECT_EQ(panic_message([&] { change_block(voxels, side, CHART, 1, 2, 3, c.entry); }), c.message);
        EXPECT_EQ(chart_section(side, 0, 0, 0)->get(1, 2, 3), BlockEntry::from_host(host_entry(SOLID, 1)));
        EXPECT_EQ(chart_cells(side, {1, 2, 3}), (Cells{1, 0}));
    }
}

TEST(ChangeBlock, BlockInsideASubLevelEditsItsOctreeNotTheCharts) {
    struct Case {
        std::int32_t entry;
        std::string message;  // "<no panic>" when it succeeds
        std::int32_t expected;
    };
    // Unlike the chart's octrees, a sub-level looks at the collider entry only for states that can
    // collide, so UNSET passes with state 4 and fails with state 1. An id past the table fails
    // even with state 0.
    const std::vector<Case> cases{
        {host_entry(SOLID, 3), "<no panic>", 1},
        {host_entry(FLUID, 1), "<no panic>", 2},  // sub-levels keep fluid blocks in their one octree
        {host_entry(0, 0), "<no panic>", 0},
        {host_entry(SOLID, 0), "<no panic>", 0},
        {host_entry(SOLID, 4), "<no panic>", 0},
        {host_entry(NO_BOXES, 2), "<no panic>", 0},
        {host_entry(UNSET, 4), "<no panic>", 0},  // states 0 and 4 need no collider entry
        {host_entry(UNSET, 1), "No voxel collider for block id", 9},
        {host_entry(BEYOND, 0), BEYOND_TABLE, 9},
    };
    const VoxelColliderMap voxels = test_table();
    const BlockPos pos{18, 5, -3};
    for (const Case& c : cases) {
        CorvelSceneData side;
        add_chunk(voxels, side, CHART, 1, 0, -1, section_of({}), false, -1);
        // Another chart's level and a level without bounds around the block are passed over.
        add_record(side, 1, {0, 0, -16}, {31, 15, 0}, CHART + 1);
        side.level_records.insert_or_assign(2, ActiveLevelColliderInfo(brandor::ColliderHandle::invalid(), CHART));
        ActiveLevelColliderInfo& record = add_record(side, 3, {16, 4, -4}, {19, 7, -1});
        // Block (18, 5, −3) less the minimum (16, 4, −4) is cell (2, 1, 1). The marker 9 is no id
        // of the test table, so finding it afterwards proves that a failed change left the cell
        // alone, and finding 0 proves that it was cleared.
        record.octree->insert(2, 1, 1, 9);
        const std::string message =
            panic_message([&] { change_block(voxels, side, CHART, pos.x, pos.y, pos.z, c.entry); });
        EXPECT_EQ(message, c.message) << std::hex << c.entry;
        EXPECT_EQ(held(*record.octree, 2, 1, 1), c.expected) << std::hex << c.entry;
        EXPECT_EQ(side.level_records.at(1).octree->nodes[0], 0);
        EXPECT_EQ(region_of(side, pos), nullptr);
        const BlockEntry written = chart_section(side, 1, 0, -1)->get(pos.x, pos.y, pos.z);
        // On failure the entry must still be air: the octree and the section change together or
        // not at all.
        EXPECT_EQ(written, c.message == "<no panic>" ? BlockEntry::from_host(c.entry) : BlockEntry{});
    }
}

TEST(ChangeBlock, SubLevelWithoutOctreeFails) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    add_chunk(voxels, side, CHART, 0, 0, 0, section_of({}), false, -1);
    // The bounds stay and cover block (1, 1, 1), so the record is still chosen for the edit and
    // the missing octree is what stops it.
    add_record(side, 3, {0, 0, 0}, {3, 3, 3}).octree.reset();
    EXPECT_EQ(panic_message([&] { change_block(voxels, side, CHART, 1, 1, 1, host_entry(SOLID, 1)); }), "No octree!");
    EXPECT_EQ(chart_section(side, 0, 0, 0)->get(1, 1, 1), BlockEntry{});
}

// A contraption's bounds are in a block space of its own: a chart block that happens to share its
// coordinates is the chart's.
TEST(ChangeBlock, ContraptionsAreNotReachedByChartBlocks) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    add_chunk(voxels, side, CHART, 0, 0, 0, section_of({}), false, -1);
    ActiveLevelColliderInfo& contraption = add_record(side, 5, {0, 0, 0}, {7, 7, 7});
    contraption.own_chunks.emplace();
    change_block(voxels, side, CHART, 2, 3, 4, host_entry(SOLID, 1));
    EXPECT_EQ(contraption.octree->nodes[0], 0);
    // The section was added without chart octrees, so no region existed until this change;
    // change_block makes the record itself when it has a block to index.
    EXPECT_EQ(chart_cells(side, {2, 3, 4}), (Cells{1, 0}));
}

TEST(RemoveChunk, ClearsOnlyItsOwnCellsAndLeavesSubLevelOctrees) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    ActiveLevelColliderInfo& record = add_record(side, 8, {0, 0, 0}, {31, 15, 15});
    // Two sections of region (0, 0, 0), one indexed for the chart and one for the sub-level too.
    add_chunk(voxels, side, CHART, 0, 0, 0, section_of({{{1, 1, 1}, host_entry(SOLID, 1)}, {{2, 2, 2}, host_entry(FLUID, 1)}}),
              true, -1);
    add_chunk(voxels, side, CHART, 1, 0, 0, section_of({{{3, 3, 3}, host_entry(SOLID, 1)}}), true, -1);
    // Loads the same section a second time, now for the sub-level, so that one block is held by
    // both the chart and the record. Local x 3 of section 1 is block 19.
    add_chunk(voxels, side, CHART, 1, 0, 0, section_of({{{3, 3, 3}, host_entry(SOLID, 1)}}), false, 8);
    ASSERT_EQ(held(*record.octree, 19, 3, 3), 1);

    remove_chunk(side, CHART, 1, 0, 0, true);
    EXPECT_EQ(chart_section(side, 1, 0, 0), nullptr);
    EXPECT_NE(chart_section(side, 0, 0, 0), nullptr);
    EXPECT_EQ(chart_cells(side, {19, 3, 3}), (Cells{0, 0}));
    EXPECT_EQ(chart_cells(side, {1, 1, 1}), (Cells{1, 0}));
    // remove_chunk takes no sub-level id: it clears cells of the chart's regions, and the record
    // keeps its block after the section is gone.
    EXPECT_EQ(held(*record.octree, 19, 3, 3), 1);

    // The last section with blocks: its region goes when both octrees are empty, whatever kind the
    // blocks were.
    remove_chunk(side, CHART, 0, 0, 0, true);
    EXPECT_EQ(region_of(side, {0, 0, 0}), nullptr);
    // Removing again, or a section never loaded, does nothing.
    remove_chunk(side, CHART, 0, 0, 0, true);
    remove_chunk(side, CHART, 100, -100, 3, true);
    EXPECT_TRUE(side.chart_data.at(CHART).chunks.empty());
}

TEST(RemoveChunk, NegativeSectionClearsTheRightCells) {
    const VoxelColliderMap voxels = test_table();
    CorvelSceneData side;
    // Sections −1 and −4 of region −1 on x: blocks −16 .. −1 and −64 .. −49.
    add_chunk(voxels, side, CHART, -1, 0, 0, section_of({{{15, 0, 0}, host_entry(SOLID, 1)}}), true, -1);
    // The two blocks lie at opposite ends of one region: −1 is cell 63 and −64 is cell 0. Removing
    // section −1 must clear cells 48 to 63 on x and leave cells 0 to 15 alone.
    add_chunk(voxels, side, CHART, -4, 0, 0, section_of({{{0, 0, 0}, host_entry(SOLID, 1)}}), true, -1);
    EXPECT_EQ(chart_cells(side, {-1, 0, 0}), (Cells{1, 0}));
    EXPECT_EQ(chart_cells(side, {-64, 0, 0}), (Cells{1, 0}));
    remove_chunk(side, CHART, -1, 0, 0, true);
    EXPECT_EQ(chart_cells(side, {-1, 0, 0}), (Cells{0, 0}));
    EXPECT_EQ(chart_cells(side, {-64, 0, 0}), (Cells{1, 0}));
}

}  // namespace
}  // namespace vlx_brandor
