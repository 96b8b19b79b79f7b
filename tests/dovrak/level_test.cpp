/*
 * Checks the packed forms that block data takes between the host's int arrays and lookup by
 * position. An int splits into a block id and a state, 4096 entries make a section, and sections
 * and regions sit in maps under 64-bit keys built from their coordinates. Block coordinates are
 * floored on the way to those keys, so negative positions matter as much as positive ones. The
 * last tests cover the collider flag and positions as hash keys, which do not depend on the rest.
 */
#include "dovrak/src/level.hpp"

#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

// Block entries as the host packs them, sections in the host's array order, the section and region
// keys, and the block-parameter flag of a voxel collider.

namespace dovrak {
namespace {

using test_support::panic_message;

// A host block entry: block id in the high 16 bits, state code in the low 16.
constexpr std::int32_t host_entry(std::uint32_t block_id, std::uint32_t state) {
    // The shift is done unsigned so that an id with its top bit set is no signed overflow; the
    // cast then gives a negative int. For id 0xFFFF and state 2 the bits are 0xFFFF0002, which is
    // −65534. The state is not masked, so a value above 0xFFFF would spill into the id.
    return static_cast<std::int32_t>(block_id << 16 | state);
}

TEST(BlockEntry, UnpacksTheHostForm) {
    struct Case {
        std::int32_t host;
        std::uint32_t block_id;
        std::uint8_t state;
    };
    const Case cases[] = {
        {0x00050003, 5, 3},
        {0, 0, 0},
        {host_entry(1, 4), 1, 4},
        {host_entry(0xFFFF, 2), 0xFFFF, 2},  // a negative host int: the id is read unsigned
        {host_entry(0, 1), 0, 1},
    };
    for (const Case& c : cases) {
        const BlockEntry entry = BlockEntry::from_host(c.host);
        EXPECT_EQ(entry.block_id, c.block_id) << std::hex << c.host;
        EXPECT_EQ(code(entry.state), c.state) << std::hex << c.host;
    }
}

TEST(BlockEntry, AStateCodeAboveFourIsOutOfRange) {
    // 0xFFFF must be reported as 65535. Cutting the state down to a byte before the bounds check
    // would report 255 instead.
    for (const std::uint32_t state : {5u, 6u, 0xFFFFu}) {
        EXPECT_EQ(panic_message([&] { BlockEntry::from_host(host_entry(2, state)); }),
                  "index out of bounds: the len is 5 but the index is " + std::to_string(state));
    }
}

TEST(VoxelPhysicsState, OnlyCodesOneToThreeEnterAnOctree) {
    const bool expected[] = {false, true, true, true, false};
    // The code is cast to int for the message because a uint8_t would be printed as a character.
    for (std::uint8_t c = 0; c < 5; ++c) EXPECT_EQ(enters_octree(VoxelPhysicsState{c}), expected[c]) << int(c);
}

// The host's 4096 ints of one section, each block's entry naming its own local coordinates.
std::vector<std::int32_t> coordinate_section() {
    std::vector<std::int32_t> host;
    for (std::int32_t y = 0; y < 16; ++y) {
        for (std::int32_t z = 0; z < 16; ++z) {
            for (std::int32_t x = 0; x < 16; ++x) {
                // The loops place a block at index x + 16z + 256y, while its id weighs y by 16 and
                // z by 256. The mismatch is what exposes a reader that swaps the two axes. Block
                // (3, 9, 12) sits at index 2499 with id 3220 and state 24 % 5 = 4. Ids run from 1
                // to 4096, so no two blocks share one.
                host.push_back(host_entry(static_cast<std::uint32_t>(1 + x + 16 * y + 256 * z),
                                          static_cast<std::uint32_t>((x + y + z) % 5)));
            }
        }
    }
    return host;
}

TEST(ChunkSection, ReadsTheHostArrayXFastestThenZThenY) {
    const ChunkSection section = ChunkSection::from_host(coordinate_section());
    ASSERT_EQ(section.blocks().size(), 4096u);
    // The single-axis corners pin each stride: (0, 15, 0) has id 241 at index 3840, and (0, 0, 15)
    // has id 3841 at index 240.
    for (const auto& [x, y, z] : {std::tuple{0, 0, 0}, {15, 0, 0}, {0, 15, 0}, {0, 0, 15}, {3, 9, 12}, {15, 15, 15}}) {
        const BlockEntry& entry = section.get(x, y, z);
        EXPECT_EQ(entry.block_id, static_cast<std::uint32_t>(1 + x + 16 * y + 256 * z)) << x << " " << y << " " << z;
        EXPECT_EQ(code(entry.state), (x + y + z) % 5);
    }
    // Block coordinates of any section give the block's place in its own section.
    EXPECT_EQ(section.get(-1, -16, 31), section.get(15, 0, 15));
}

TEST(ChunkSection, WritesLandWhereReadsLook) {
    ChunkSection section = ChunkSection::from_host(std::vector<std::int32_t>(4096, 0));
    section.set(4, 5, 6, BlockEntry{9, VoxelPhysicsState{2}});
    EXPECT_EQ(section.get(4, 5, 6), (BlockEntry{9, VoxelPhysicsState{2}}));
    std::size_t occupied = 0;
    // Adds 1 for each non-zero id, so a total of 1 shows that the write touched no other cell.
    for (const BlockEntry& entry : section.blocks()) occupied += entry.block_id != 0;
    EXPECT_EQ(occupied, 1u);
}

TEST(ChunkSection, NeedsExactly4096Entries) {
    // Covers one entry either side of the right size, and 8192, which a test for multiples of 4096
    // would let through.
    for (const std::size_t count : {0u, 1u, 4095u, 4097u, 8192u}) {
        EXPECT_EQ(panic_message([&] { ChunkSection section{std::vector<BlockEntry>(count)}; }),
                  "Invalid block count: " + std::to_string(count));
        // Each entry is valid, with id 1 and state 1, so conversion succeeds and the count is what
        // fails.
        EXPECT_EQ(panic_message([&] { ChunkSection::from_host(std::vector<std::int32_t>(count, 0x00010001)); }),
                  "Invalid block count: " + std::to_string(count));
    }
    // Entries are converted before they are counted.
    EXPECT_EQ(panic_message([] { ChunkSection::from_host(std::vector<std::int32_t>{0, 0x00010007}); }),
              "index out of bounds: the len is 5 but the index is 7");
}

TEST(SectionKey, PacksXThenZThenY) {
    struct Case {
        std::int32_t sx, sy, sz;
        std::uint64_t key;
    };
    // From the top bit down, the key holds 22 bits of sx, 22 of sz and 20 of sy. Negative
    // coordinates keep their low bits, so −1 in all three fills the key with ones, just as the
    // largest field values do. Sections 2^22 apart in x or z, or 2^20 apart in y, therefore share
    // a key.
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 0, 0, std::uint64_t{1} << 42},
        {0, 0, 1, std::uint64_t{1} << 20},
        {0, 1, 0, 1},
        {-1, -1, -1, std::numeric_limits<std::uint64_t>::max()},
        {0x3FFFFF, 0xFFFFF, 0x3FFFFF, std::numeric_limits<std::uint64_t>::max()},
        // Only 22, 20 and 22 bits are kept.
        {0x400000, 0x100000, 0x400000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(section_key(c.sx, c.sy, c.sz), c.key) << c.sx << " " << c.sy << " " << c.sz;
        // Regions use the same packing as sections, so equal keys can mean either, and the two
        // kinds need separate maps.
        EXPECT_EQ(octree_chunk_key(c.sx, c.sy, c.sz), c.key);
    }
    // Neighbours never share a key.
    EXPECT_NE(section_key(1, 0, 0), section_key(0, 0, 1));
    // With negative coordinates, sign bits leaking out of one field would overwrite its
    // neighbours.
    EXPECT_NE(section_key(-1, 0, 0), section_key(0, 0, -1));
}

TEST(SectionKey, BlocksSectionsAndRegionsFloorTowardsNegativeInfinity) {
    struct Case {
        std::int32_t block, section, region, cell;
    };
    // Block −17 shows the rounding: −17/16 floors to section −2 where truncation would give −1,
    // −17/64 floors to region −1, and the cell is −17 + 64 = 47.
    const Case cases[] = {
        {0, 0, 0, 0},   {15, 0, 0, 15},   {16, 1, 0, 16},     {63, 3, 0, 63},  {64, 4, 1, 0},
        {-1, -1, -1, 63}, {-16, -1, -1, 48}, {-17, -2, -1, 47}, {-64, -4, -1, 0}, {-65, -5, -2, 63},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(section_coord(c.block), c.section) << c.block;
        EXPECT_EQ(region_coord(c.block), c.region) << c.block;
        // Going through the section must agree with going straight from the block: −65 is in
        // section −5, and −5/4 floors to region −2.
        EXPECT_EQ(region_of_section(section_coord(c.block)), c.region) << c.block;
        EXPECT_EQ(cell_in_region(c.block), c.cell) << c.block;
    }
    // Region −1 holds sections −4 .. −1 and no others.
    for (std::int32_t s = -6; s <= 1; ++s) EXPECT_EQ(region_of_section(s) == -1, s >= -4 && s <= -1) << s;
}

TEST(ChartData, FindsSectionsAndRegionsByTheirKeys) {
    ChartData chart;
    // This refers to the same object, so sections added to the chart later are visible through it.
    const ChunkAccess& access = chart;
    EXPECT_EQ(access.get_chunk(0, 0, 0), nullptr);
    EXPECT_EQ(chart.get_octree_chunk_mut(0, 0, 0), nullptr);

    chart.chunks.emplace(section_key(-1, 2, 3), ChunkSection::from_host(coordinate_section()));
    chart.octree_chunks.try_emplace(octree_chunk_key(-1, 0, 0));

    const ChunkSection* section = access.get_chunk(-1, 2, 3);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(chart.get_chunk_mut(-1, 2, 3), section);
    EXPECT_EQ(section->get(1, 0, 0).block_id, 2u);
    // Two reorderings of the stored coordinates and one with the sign dropped; a key that mixed up
    // its fields would find the section here.
    for (const auto& [sx, sy, sz] : {std::tuple{-1, 3, 2}, {3, 2, -1}, {1, 2, 3}}) {
        EXPECT_EQ(access.get_chunk(sx, sy, sz), nullptr) << sx << " " << sy << " " << sz;
    }

    OctreeChunkSection* region = chart.get_octree_chunk_mut(-1, 0, 0);
    ASSERT_NE(region, nullptr);
    // The cast selects the const lookup, which must return the same object as the mutable one.
    EXPECT_EQ(static_cast<const ChartData&>(chart).get_octree_chunk(-1, 0, 0), region);
    EXPECT_EQ(chart.get_octree_chunk_mut(0, 0, -1), nullptr);
}

TEST(VoxelColliderData, HasBlockParamsForACallbackOrNonNeutralSurface) {
    int host_object = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool callback;
        float friction, restitution, buoyancy;
        bool expected;
    };
    // Neutral means friction 1 and restitution 0; buoyancy is not considered, so 5.0 alone leaves
    // the flag false. −0.0 compares equal to 0, while NaN compares unequal to everything and so
    // counts as non-neutral.
    const Case cases[] = {
        {false, 1.0f, 0.0f, 0.0f, false},  {false, 1.0f, -0.0f, 5.0f, false}, {false, 0.5f, 0.0f, 0.0f, true},
        {false, 1.0f, 0.1f, 0.0f, true},   {false, nan, 0.0f, 0.0f, true},    {false, 1.0f, nan, 0.0f, true},
        {true, 1.0f, 0.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        VoxelColliderData collider;
        // The test needs only a non-null reference here, so the address of a local int will do.
        collider.callback = c.callback ? reinterpret_cast<jobject>(&host_object) : nullptr;
        collider.friction = c.friction;
        collider.restitution = c.restitution;
        collider.buoyancy = c.buoyancy;
        EXPECT_EQ(collider.has_block_params(), c.expected)
            << c.callback << " " << c.friction << " " << c.restitution << " " << c.buoyancy;
    }
}

TEST(BlockPos, KeysAHashMap) {
    std::unordered_map<BlockPos, int> positions;
    for (int i = -50; i <= 50; ++i) positions[{i, -i, i * 3}] = i;
    EXPECT_EQ(positions.size(), 101u);
    EXPECT_EQ(positions.at({-7, 7, -21}), -7);
    // The stored position for 7 is (7, −7, 21), so this lookup differs from it only in the sign of
    // y.
    EXPECT_FALSE(positions.contains({7, 7, 21}));
}

}  // namespace
}  // namespace dovrak
