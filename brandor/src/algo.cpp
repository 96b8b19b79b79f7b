#include "brandor/src/algo.hpp"

#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vlx_brandor {

namespace {

using dovrak::BlockPos;
using dovrak::OctreeChunkSection;
using dovrak::SubLevelOctree;

// Room the first work list and the pair array start with.
constexpr std::size_t INITIAL_WORK_ITEMS = 128;
constexpr std::size_t INITIAL_PAIRS = 16;
// Consecutive items of a parallel pass handled by one task.
constexpr std::size_t PARALLEL_RUN = 32;
// Slightly above √3, so that a node's sphere holds its whole cube and the spheres of its children.
constexpr float CUBE_RADIUS_FACTOR = 1.7321f;
// ln 2 in single precision.
constexpr float LN_2 = 0.6931472f;
// A chart's regions are 2^6 = 64 blocks per axis; their octrees are that deep.
constexpr std::int32_t REGION_SHIFT = 6;
constexpr std::int64_t REGION_SIZE = std::int64_t{1} << REGION_SHIFT;

constexpr const char* MISSING_LOWER_BOUND = "Level record has no lower bound";
constexpr const char* MISSING_ORIGIN = "Level record has no origin";

// A 64-bit coordinate as a 32-bit one, wrapping: positions of the octree cube beyond the 32-bit
// range only arise for levels whose bounds are inverted, and wrap as block positions do.
std::int32_t wrap32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Everything one search reads; shared by the items of every pass, written by none.
struct SearchContext {
    const SubLevelOctree* a_octree = nullptr;
    BlockPos a_min;
    fendry3d::Quat rotation;
    // The corner of the searched level's octree cube in the other level's frame.
    fendry3d::Vec3 corner;
    float margin = 0.0f;
    // The other level's origin in its block coordinates; zero for a chart.
    std::array<double, 3> b_origin{};
    // A sub-level or contraption on the other side: its octree and lower bound.
    const SubLevelOctree* b_octree = nullptr;
    BlockPos b_min;
    // Else a chart: its sections and octrees (null when the chart has none) and which octrees count.
    const ChartData* chart = nullptr;
    bool fluid = false;
};

// The block range lo … hi of a query box on each axis, in the other level's block coordinates.
struct BlockBox {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
};

// One region of a chart with its record.
struct RegionRecord {
    std::array<std::int64_t, 3> region{};
    const OctreeChunkSection* record = nullptr;
};

// Whether a region record has blocks in the octree a search reads (`fluid` or solid): an empty one
// has no occupied cell.
bool holds_blocks(const OctreeChunkSection& record, bool fluid) {
    return (fluid ? record.fluid : record.solid).nodes[0] != 0;
}

// A region's key keeps the low bits of its coordinates as a section key does (22 of x and z, 20 of
// y), so a record stands for every region whose coordinates are congruent to its own modulo these
// periods.
constexpr std::array<int, 3> KEY_SHIFT = dovrak::SECTION_KEY_SHIFT;
constexpr std::array<std::int64_t, 3> KEY_MASK{(std::int64_t{1} << dovrak::SECTION_KEY_BITS[0]) - 1,
                                               (std::int64_t{1} << dovrak::SECTION_KEY_BITS[1]) - 1,
                                               (std::int64_t{1} << dovrak::SECTION_KEY_BITS[2]) - 1};

// The regions one record stands for inside a box of regions, walked x outermost, then y, then z,
// each ascending: on each axis those from `first` to `last`, one key period apart.
struct AliasedRegions {
    // The region being visited.
    std::array<std::int64_t, 3> at{};
    std::array<std::int64_t, 3> first{};
    std::array<std::int64_t, 3> last{};
    const OctreeChunkSection* record = nullptr;

    // Moves to the next region; false past the last.
    bool advance() {
        for (int axis = 2; axis >= 0; --axis) {
            if (at[axis] < last[axis]) {
                at[axis] += KEY_MASK[axis] + 1;
                return true;
            }
            at[axis] = first[axis];
        }
        return false;
    }
};

// Calls `visit(region)` for the regions of `chart` whose record holds blocks in the searched octree
// (`fluid` or solid), among those whose coordinates lie in rlo … rhi on every axis, x outermost,
// then y, then z, until it returns false.
template <class Visit>
void for_each_region_in_range(const ChartData& chart, const std::array<std::int64_t, 3>& rlo,
                              const std::array<std::int64_t, 3>& rhi, bool fluid, Visit&& visit) {
    double count = 1.0;
    for (int axis = 0; axis < 3; ++axis) count *= static_cast<double>(rhi[axis] - rlo[axis] + 1);
    if (count <= static_cast<double>(chart.octree_chunks.size())) {
        for (std::int64_t rx = rlo[0]; rx <= rhi[0]; ++rx) {
            for (std::int64_t ry = rlo[1]; ry <= rhi[1]; ++ry) {
                for (std::int64_t rz = rlo[2]; rz <= rhi[2]; ++rz) {
                    const OctreeChunkSection* record = chart.get_octree_chunk(wrap32(rx), wrap32(ry), wrap32(rz));
                    if (record == nullptr || !holds_blocks(*record, fluid)) continue;
                    if (!visit(RegionRecord{{rx, ry, rz}, record})) return;
                }
            }
        }
        return;
    }
    // A box with more regions than the chart has records (a vast level's coarsest nodes): walk the
    // regions each record stands for inside the box, merging the records' walks into the order the
    // scan above visits, so the result does not depend on which way was taken. Near the root of a
    // vast level each record stands for up to 16 × 64 × 16 regions of the box: they are taken one at
    // a time, never listed all at once, and the walk stops as soon as `visit` does.
    std::vector<AliasedRegions> walks;
    for (const auto& [key, record] : chart.octree_chunks) {
        if (!holds_blocks(record, fluid)) continue;
        AliasedRegions walk;
        walk.record = &record;
        bool inside = true;
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t bits = static_cast<std::int64_t>(key >> KEY_SHIFT[axis]) & KEY_MASK[axis];
            const std::int64_t period = KEY_MASK[axis] + 1;
            walk.first[axis] = rlo[axis] + ((bits - rlo[axis]) & KEY_MASK[axis]);
            inside = inside && walk.first[axis] <= rhi[axis];
            walk.last[axis] = walk.first[axis] + (rhi[axis] - walk.first[axis]) / period * period;
        }
        if (!inside) continue;
        walk.at = walk.first;
        walks.push_back(walk);
    }
    // A heap with the walk at the lowest region on top. No two walks are ever at one region: a
    // region has one key, and the records' keys differ.
    const auto later = [](const AliasedRegions& l, const AliasedRegions& r) { return l.at > r.at; };
    std::make_heap(walks.begin(), walks.end(), later);
    while (!walks.empty()) {
        std::pop_heap(walks.begin(), walks.end(), later);
        AliasedRegions& walk = walks.back();
        if (!visit(RegionRecord{walk.at, walk.record})) return;
        if (walk.advance()) {
            std::push_heap(walks.begin(), walks.end(), later);
        } else {
            walks.pop_back();
        }
    }
}

// Calls `visit` with the block position of every occupied cell of size 2^`level` of the other level
// that covers `box`, in probing order, until it returns false.
template <class Visit>
void probe_cells(const SearchContext& ctx, const BlockBox& box, std::int32_t level, Visit&& visit) {
    if (ctx.b_octree != nullptr) {
        // Cells at negative local coordinates or beyond the cube hold none of the level's blocks.
        const std::array<std::int64_t, 3> b_min{ctx.b_min.x, ctx.b_min.y, ctx.b_min.z};
        const std::int64_t last = ((std::int64_t{1} << ctx.b_octree->depth) - 1) >> level;
        std::array<std::int64_t, 3> first{};
        std::array<std::int64_t, 3> end{};
        for (int axis = 0; axis < 3; ++axis) {
            first[axis] = std::max<std::int64_t>(0, (box.lo[axis] - b_min[axis]) >> level);
            end[axis] = std::min(last, (box.hi[axis] - b_min[axis]) >> level);
        }
        for (std::int64_t ix = first[0]; ix <= end[0]; ++ix) {
            for (std::int64_t iy = first[1]; iy <= end[1]; ++iy) {
                for (std::int64_t iz = first[2]; iz <= end[2]; ++iz) {
                    const std::int64_t ox = ix << level, oy = iy << level, oz = iz << level;
                    if (!octree_cell_occupied(*ctx.b_octree, ox, oy, oz, level)) continue;
                    if (!visit(BlockPos{wrap32(b_min[0] + ox), wrap32(b_min[1] + oy), wrap32(b_min[2] + oz)})) return;
                }
            }
        }
        return;
    }

    if (ctx.chart == nullptr) return;
    std::array<std::int64_t, 3> rlo{};
    std::array<std::int64_t, 3> rhi{};
    for (int axis = 0; axis < 3; ++axis) {
        rlo[axis] = box.lo[axis] >> REGION_SHIFT;
        rhi[axis] = box.hi[axis] >> REGION_SHIFT;
    }
    bool more = true;
    for_each_region_in_range(*ctx.chart, rlo, rhi, ctx.fluid, [&](const RegionRecord& region) {
        const SubLevelOctree& octree = ctx.fluid ? region.record->fluid : region.record->solid;
        // The cells of the box whose origin lies inside this region.
        std::array<std::int64_t, 3> origin{};
        std::array<std::int64_t, 3> first{};
        std::array<std::int64_t, 3> end{};
        for (int axis = 0; axis < 3; ++axis) {
            origin[axis] = region.region[axis] * REGION_SIZE;
            first[axis] = std::max(box.lo[axis] >> level, origin[axis] >> level);
            end[axis] = std::min(box.hi[axis] >> level, (origin[axis] + REGION_SIZE - 1) >> level);
        }
        for (std::int64_t ix = first[0]; ix <= end[0] && more; ++ix) {
            for (std::int64_t iy = first[1]; iy <= end[1] && more; ++iy) {
                for (std::int64_t iz = first[2]; iz <= end[2] && more; ++iz) {
                    const std::int64_t ox = ix << level, oy = iy << level, oz = iz << level;
                    if (!octree_cell_occupied(octree, ox - origin[0], oy - origin[1], oz - origin[2], level)) continue;
                    more = visit(BlockPos{wrap32(ox), wrap32(oy), wrap32(oz)});
                }
            }
        }
        return more;
    });
}

// One work item: an empty node yields nothing; an internal node yields its eight children, appended
// to `children`, as soon as one cell of the other level near it is occupied; a leaf appends a pair
// to `pairs` for every occupied cell near it.
void process_item(const SearchContext& ctx, const StackObject& item, StackResult& out) {
    const std::int32_t value = ctx.a_octree->nodes[item.node];
    if (value == 0) return;

    // The node's cube, blocks per axis, and its bounding sphere in the other level's frame.
    const std::int64_t size = std::int64_t{1} << (ctx.a_octree->depth - item.level);
    const float half = static_cast<float>(size) * 0.5f;
    const fendry3d::Vec3 local{static_cast<float>(item.x) + half, static_cast<float>(item.y) + half,
                               static_cast<float>(item.z) + half};
    const fendry3d::Vec3 centre = ctx.rotation.rotate(local) + ctx.corner;
    const float radius = half * CUBE_RADIUS_FACTOR + ctx.margin;

    const std::int32_t max_level = ctx.b_octree != nullptr ? ctx.b_octree->depth : OctreeChunkSection::DEPTH;
    const std::int32_t level = pair_search_coarseness(radius, max_level);

    BlockBox box;
    for (int axis = 0; axis < 3; ++axis) {
        const double c = static_cast<double>(centre[axis]);
        const double r = static_cast<double>(radius);
        box.lo[axis] = saturate_to_i32(std::floor(c - r + ctx.b_origin[static_cast<std::size_t>(axis)]));
        box.hi[axis] = saturate_to_i32(std::floor(c + r + ctx.b_origin[static_cast<std::size_t>(axis)]));
    }

    if (value > 0) {
        bool occupied = false;
        probe_cells(ctx, box, level, [&](const BlockPos&) {
            occupied = true;
            return false;
        });
        if (!occupied) return;
        const std::int64_t child_size = size / 2;
        for (std::int32_t i = 0; i < 8; ++i) {
            out.children.push_back({static_cast<std::uint32_t>(value + i), item.level + 1,
                                    wrap32(item.x + (i & 1) * child_size), wrap32(item.y + ((i >> 1) & 1) * child_size),
                                    wrap32(item.z + ((i >> 2) & 1) * child_size)});
        }
        return;
    }

    const BlockPos a_block{wrap32(std::int64_t{ctx.a_min.x} + item.x), wrap32(std::int64_t{ctx.a_min.y} + item.y),
                           wrap32(std::int64_t{ctx.a_min.z} + item.z)};
    probe_cells(ctx, box, level, [&](const BlockPos& b_block) {
        out.pairs.emplace_back(b_block, a_block);
        return true;
    });
}

}  // namespace

std::int32_t saturate_to_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t pair_search_coarseness(float radius, std::int32_t max_level) {
    const float log2 = std::log(2.0f * radius) / LN_2;
    const std::int32_t level = saturate_to_i32(static_cast<double>(std::floor(log2)));
    return std::max(0, std::min(level, max_level));
}

bool octree_cell_occupied(const SubLevelOctree& octree, std::int64_t x, std::int64_t y, std::int64_t z,
                          std::int32_t level) {
    const std::int32_t cx = wrap32(x), cy = wrap32(y), cz = wrap32(z);
    std::int32_t node = octree.nodes[0];
    for (std::int32_t bit = octree.depth - 1; bit >= level; --bit) {
        if (node < 0) return true;
        if (node == 0) return false;
        node = octree.nodes[static_cast<std::size_t>(node + SubLevelOctree::child_number(cx, cy, cz, bit))];
    }
    return node != 0;
}

std::vector<BlockPair> find_collision_pairs(const ActiveLevelColliderInfo& a, const ActiveLevelColliderInfo* b,
                                            const fendry3d::Pose& pose, float margin, std::size_t parallel_threshold,
                                            bool fluid, const CorvelSceneData& side, std::uint16_t chart_id) {
    if (!a.octree.has_value()) fendry3d::panic(NO_OCTREE);
    if (!a.min.has_value()) fendry3d::panic(MISSING_LOWER_BOUND);
    if (!a.origin.has_value()) fendry3d::panic(MISSING_ORIGIN);
    if (b != nullptr && !b->origin.has_value()) fendry3d::panic(MISSING_ORIGIN);

    const std::array<double, 3>& a_origin = *a.origin;
    const fendry3d::Vec3 corner_local{to_f32(static_cast<double>(a.min->x) - a_origin[0]),
                                      to_f32(static_cast<double>(a.min->y) - a_origin[1]),
                                      to_f32(static_cast<double>(a.min->z) - a_origin[2])};
    SearchContext ctx;
    ctx.a_octree = &*a.octree;
    ctx.a_min = *a.min;
    ctx.rotation = pose.rotation;
    ctx.corner = pose.transform_point(corner_local);
    ctx.margin = margin;
    if (b != nullptr) {
        if (!b->octree.has_value()) fendry3d::panic(NO_OCTREE);
        if (!b->min.has_value()) fendry3d::panic(MISSING_LOWER_BOUND);
        ctx.b_origin = *b->origin;
        ctx.b_octree = &*b->octree;
        ctx.b_min = *b->min;
    } else {
        const auto found = side.chart_data.find(chart_id);
        ctx.chart = found == side.chart_data.end() ? nullptr : &found->second;
        ctx.fluid = fluid;
    }

    // `out.children` is the next pass's work list and `out.pairs` the pairs found so far.
    std::vector<StackObject> work;
    work.reserve(INITIAL_WORK_ITEMS);
    work.push_back({0, 0, 0, 0, 0});
    StackResult out;
    out.pairs.reserve(INITIAL_PAIRS);
    std::vector<StackResult> runs;

    // One pass per level of the searched octree. Items append their yield in list order on both
    // paths: the parallel path hands each run of consecutive items its own result and joins the runs
    // in order, so the pool only changes which thread handles an item, never the order of the pairs.
    while (!work.empty()) {
        out.children.clear();
        if (work.size() < parallel_threshold) {
            for (const StackObject& item : work) process_item(ctx, item, out);
        } else {
            const std::size_t run_count = (work.size() + PARALLEL_RUN - 1) / PARALLEL_RUN;
            runs.resize(run_count);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, run_count),
                              [&](const tbb::blocked_range<std::size_t>& range) {
                                  for (std::size_t r = range.begin(); r != range.end(); ++r) {
                                      StackResult& run = runs[r];
                                      run.children.clear();
                                      run.pairs.clear();
                                      const std::size_t end = std::min(work.size(), (r + 1) * PARALLEL_RUN);
                                      for (std::size_t i = r * PARALLEL_RUN; i != end; ++i) {
                                          process_item(ctx, work[i], run);
                                      }
                                  }
                              });
            for (const StackResult& run : runs) {
                out.pairs.insert(out.pairs.end(), run.pairs.begin(), run.pairs.end());
                out.children.insert(out.children.end(), run.children.begin(), run.children.end());
            }
        }
        work.swap(out.children);
    }
    return std::move(out.pairs);
}

}  // namespace vlx_brandor
