// The binned rebuild of the tree: a top-down build that splits items along the axis of largest
// centroid spread, at the one of seven bin planes with the lowest volume cost.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fendry3d/partitioning/bvh/bvh.hpp"
#include "fendry3d/partitioning/bvh/bvh_lanes.hpp"

namespace fendry3d {

namespace {

constexpr std::uint32_t NUM_BINS = 8;
// Splits of at most this many items keep their items' bins on the stack; larger ones in the
// rebuild's scratch.
constexpr std::size_t KEPT_BINS = 64;
// Slightly below the bin count, so that the largest centroid lands in the last bin, not past it.
constexpr float BIN_SCALE_NUMERATOR = 7.99992f;

// The split axis and the map from a centroid to its bin.
struct Binning {
    int axis = 0;
    float min_centroid = 0.0f;
    float scale = 0.0f;
    // A non-finite scale (zero, subnormal or non-finite extent) puts every item into bin 0, as a
    // zero extent does; multiplying by it would give bins past the last one.
    bool single_bin = false;

    std::uint32_t bin_of(const BvhNode& item) const {
        if (single_bin) return 0;
        const float centroid = (item.mins[axis] + item.maxs[axis]) * 0.5f;
        const std::uint32_t bin = saturating_f32_to_u32((centroid - min_centroid) * scale);
        // Rounding can never carry a centroid past the last bin; clamp anyway, it is free.
        return bin < NUM_BINS - 1 ? bin : NUM_BINS - 1;
    }
};

Binning choose_binning(std::span<const BvhNode> items) {
    // The three axes at once, each with the scalar form's operations in its order.
    Lanes lo4 = splat(F32_MAX);
    Lanes hi4 = splat(-F32_MAX);
    for (const BvhNode& item : items) {
        const Lanes c = (bvh_lanes::lower_corner(item) + bvh_lanes::upper_corner(item)) * splat(0.5f);
        lo4 = bvh_lanes::min4(lo4, c);
        hi4 = bvh_lanes::max4(hi4, c);
    }
    const Vec3 lo = bvh_lanes::xyz(lo4);
    const Vec3 hi = bvh_lanes::xyz(hi4);
    const Vec3 extent = hi - lo;
    // Strict comparisons: ties favour x, then y.
    Binning binning;
    if (extent.z > std::max(extent.x, extent.y)) {
        binning.axis = 2;
    } else if (extent.y > extent.x) {
        binning.axis = 1;
    } else {
        binning.axis = 0;
    }
    binning.min_centroid = lo[binning.axis];
    binning.scale = BIN_SCALE_NUMERATOR / extent[binning.axis];
    binning.single_bin = !std::isfinite(binning.scale);
    return binning;
}

// The running union of one bin, starting inverted (the neutral element of the union).
struct Bin {
    Aabb aabb = Aabb::new_invalid();
    std::uint32_t count = 0;

    void add(const Aabb& other) {
        aabb = {bvh_min(aabb.mins, other.mins), bvh_max(aabb.maxs, other.maxs)};
    }
};

// The plane search of `Bvh::build_binned`, reduced to what it can decide for two items (the
// rebuilds near the leaves, about half of all). In one bin they stay in input order (a split in the
// middle). Else the first plane between their bins is the only one that can win: the planes beside
// both leave a side empty, whose inverted box makes the cost NaN, and the other planes between them
// cost the same. The item in the lower bin then goes left. That plane starts as best when it is
// plane 1; a later one wins only with a cost below F32_MAX.
void order_two(std::span<BvhNode> items, const Binning& binning) {
    const std::uint32_t bin0 = binning.bin_of(items[0]);
    const std::uint32_t bin1 = binning.bin_of(items[1]);
    if (bin1 >= bin0) return;
    if (bin1 != 0) {
        Bin lower;
        Bin upper;
        lower.add(items[1].aabb());
        upper.add(items[0].aabb());
        const float cost = lower.aabb.volume() + upper.aabb.volume();
        if (!(cost < F32_MAX)) return;
    }
    std::swap(items[0], items[1]);
}

}  // namespace

void Bvh::rebuild_range_binned(std::uint32_t target, std::span<BvhNode> items) {
    if (items.size() < 2) panic("assertion failed: leaves.len() > 1");
    // The new wide nodes take the next indices of the array, in the order the build reaches them.
    const std::uint32_t first_new = reserve_rebuild(items.size());
    run_rebuild({target, first_new, 0, static_cast<std::uint32_t>(items.size())}, items);
}

std::uint32_t Bvh::reserve_rebuild(std::size_t item_count) {
    compact = false;
    layout_kept = false;
    const std::size_t first_new = nodes.size();
    const std::size_t end = first_new + item_count - 2;
    if (end > UINT32_MAX) panic("index out of bounds");
    nodes.resize(end);
    parents.resize(end);
    return static_cast<std::uint32_t>(first_new);
}

void Bvh::run_rebuild(const BvhRebuildJob& job, std::span<BvhNode> items, const BvhForkJoin* fork) {
    if (items.size() < 2) panic("assertion failed: leaves.len() > 1");
    std::uint32_t next = job.first_new_wide;
    // One bin per item position for the splits too large for the stack: each split uses the part
    // under its own items, so the two halves of a split never share any of it.
    std::vector<std::uint8_t> bins(items.size() > KEPT_BINS ? items.size() : 0);
    build_binned(job.target, items, bins, next, fork);
    // A tree over k items has k − 1 wide nodes, the target and k − 2 new ones.
    if (next != job.first_new_wide + items.size() - 2) panic("index out of bounds");
}

void Bvh::build_binned(std::uint32_t target, std::span<BvhNode> items, std::span<std::uint8_t> scratch,
                       std::uint32_t& next, const BvhForkJoin* fork) {
    if (items.size() < 2) panic("assertion failed: leaves.len() > 1");
    const std::size_t n = items.size();
    const Binning binning = choose_binning(items);
    if (n == 2) {
        order_two(items, binning);
        place_binned_part(BvhNodeIndex::left(target), items.first(1), {}, next, nullptr);
        place_binned_part(BvhNodeIndex::right(target), items.subspan(1), {}, next, nullptr);
        return;
    }

    // Every item's bin, kept for the partition below: on the stack for the many small splits,
    // in the rebuild's scratch for the large ones.
    std::array<std::uint8_t, KEPT_BINS> stack_bins;
    if (n > KEPT_BINS && scratch.size() < n) panic("index out of bounds");
    const std::span<std::uint8_t> kept_bins = n <= KEPT_BINS ? std::span<std::uint8_t>(stack_bins) : scratch.first(n);
    std::array<Bin, NUM_BINS> bins{};
    // The bins' boxes grow on four lanes, each axis with the scalar form's operations in its order.
    std::array<Lanes, NUM_BINS> bin_mins, bin_maxs;
    bin_mins.fill(splat(F32_MAX));
    bin_maxs.fill(splat(-F32_MAX));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t b = binning.bin_of(items[i]);
        kept_bins[i] = static_cast<std::uint8_t>(b);
        bin_mins[b] = bvh_lanes::min4(bin_mins[b], bvh_lanes::lower_corner(items[i]));
        bin_maxs[b] = bvh_lanes::max4(bin_maxs[b], bvh_lanes::upper_corner(items[i]));
        ++bins[b].count;
    }
    for (std::uint32_t b = 0; b < NUM_BINS; ++b) {
        bins[b].aabb = {bvh_lanes::xyz(bin_mins[b]), bvh_lanes::xyz(bin_maxs[b])};
    }
    const auto bin_at = [&](std::size_t i) { return kept_bins[i]; };

    // Per plane j (bins 0 … j−1 on its left, j … 7 on its right): the count and the volume of the
    // union on each side, from running unions. A bin's box never holds a NaN or an infinite bound
    // on the inner side (it grows from the inverted box through `bvh_min`/`bvh_max`), so merging
    // an empty bin's inverted box changes nothing and is skipped: most bins are empty in the many
    // small rebuilds near the leaves.
    std::array<std::uint32_t, NUM_BINS> left_count{};
    std::array<std::uint32_t, NUM_BINS> right_count{};
    std::array<float, NUM_BINS> left_volume{};
    std::array<float, NUM_BINS> right_volume{};
    Bin running;
    for (std::uint32_t j = 1; j < NUM_BINS; ++j) {
        if (bins[j - 1].count != 0) {
            running.add(bins[j - 1].aabb);
            running.count += bins[j - 1].count;
        }
        left_count[j] = running.count;
        left_volume[j] = running.aabb.volume();
    }
    running = bins[NUM_BINS - 1];
    for (std::uint32_t j = NUM_BINS - 1; j >= 1; --j) {
        if (j < NUM_BINS - 1 && bins[j].count != 0) {
            running.add(bins[j].aabb);
            running.count += bins[j].count;
        }
        right_count[j] = running.count;
        right_volume[j] = running.aabb.volume();
    }

    // The first plane starts as best (its cost limited to the largest finite value); a later plane
    // wins only with a strictly smaller cost, so a NaN cost (an empty side) never wins.
    std::uint32_t best_plane = 1;
    std::uint32_t split = 0;
    float best_cost = 0.0f;
    for (std::uint32_t j = 1; j < NUM_BINS; ++j) {
        const float cost = static_cast<float>(left_count[j]) * left_volume[j] +
                           static_cast<float>(right_count[j]) * right_volume[j];
        if (j == 1) {
            best_cost = cost < F32_MAX ? cost : F32_MAX;
            split = left_count[j];
        } else if (cost < best_cost) {
            best_cost = cost;
            best_plane = j;
            split = left_count[j];
        }
    }

    if (split == 0 || split == n) {
        // Everything on one side (coinciding centroids): split in the middle, in input order.
        split = static_cast<std::uint32_t>(n / 2);
    } else {
        // Partition in place: the first `split` items are exactly those left of the plane. A
        // position is read once before its item may be swapped away, so the kept bins stay valid.
        std::size_t i = 0;
        std::size_t k = split;
        while (true) {
            while (i < split && bin_at(i) < best_plane) ++i;
            while (k < n && bin_at(k) >= best_plane) ++k;
            if (i >= split || k >= n) break;
            std::swap(items[i], items[k]);
            ++i;
            ++k;
        }
    }
    if (split == 0 || split >= n) panic("assertion failed: !left_leaves.is_empty() && !right_leaves.is_empty()");

    // Each half's scratch lies under its own items.
    const std::span<std::uint8_t> left_scratch = scratch.size() >= n ? scratch.first(split) : std::span<std::uint8_t>();
    const std::span<std::uint8_t> right_scratch = scratch.size() >= n ? scratch.subspan(split, n - split) : std::span<std::uint8_t>();
    if (fork == nullptr || n < fork->min_items) {
        place_binned_part(BvhNodeIndex::left(target), items.first(split), left_scratch, next, fork);
        place_binned_part(BvhNodeIndex::right(target), items.subspan(split), right_scratch, next, fork);
        return;
    }
    // The two halves touch nothing in common: the left one fills the target's left slot and the
    // split − 1 wide nodes from `next` on (none for a single item), the right one its right slot
    // and the wide nodes after them, which is where the builds one after the other put them.
    std::uint32_t left_next = next;
    std::uint32_t right_next = next + (split >= 2 ? split - 1 : 0);
    const std::uint32_t left_end = right_next;
    fork->run_both(
        fork->context,
        [&] { place_binned_part(BvhNodeIndex::left(target), items.first(split), left_scratch, left_next, fork); },
        [&] { place_binned_part(BvhNodeIndex::right(target), items.subspan(split), right_scratch, right_next, fork); });
    if (left_next != left_end) panic("index out of bounds");
    next = right_next;
}

void Bvh::place_binned_part(BvhNodeIndex slot, std::span<BvhNode> items, std::span<std::uint8_t> scratch,
                            std::uint32_t& next, const BvhForkJoin* fork) {
    if (items.size() == 1) {
        node(slot) = items[0];
        set_back_reference(items[0], slot);
        return;
    }
    const std::uint32_t child = next++;
    wide_node(child) = {};
    parent_of(child) = slot;
    build_binned(child, items, scratch, next, fork);
    const BvhNodeWide& built = wide_node(child);
    node(slot) = BvhNode::internal(built.left, built.right, child);
}

}  // namespace fendry3d
