/*
 * Tests points against boxes in world space and builds those boxes from a flat array of doubles.
 * Parsing yields regions without an anchoring; for a region that has one, `place_at` rewrites the
 * world geometry that `contains` then reads, so it must run after the anchor moves and before the
 * next test.
 */
#include "brandor/src/clip_region.hpp"

#include "brandor/src/with_handle.hpp"

#include <cmath>

namespace vlx_brandor {

namespace {

using fendry3d::Vec3;

Vec3 narrowed(std::span<const double> values, std::size_t at) {
    return {to_f32(values[at]), to_f32(values[at + 1]), to_f32(values[at + 2])};
}

}  // namespace

bool NuvClipRegion::contains(const Vec3& p) const {
    const Vec3 d = p - origin;
    const float along = normal.dot(d);
    // The axes are not normalised, so their length scales the test: with `axis_u` of length 2 and
    // `half_u` 1, the box reaches 0.5 from `origin` along that axis.
    return -range_lo <= along && along <= range_hi && std::fabs(axis_u.dot(d)) <= half_u &&
           std::fabs(axis_v.dot(d)) <= half_v;
}

void NuvClipRegion::place_at(const fendry3d::Pose& anchor_pose) {
    if (!anchoring.has_value()) return;
    // The origin turns and shifts with the pose, while the directions must only turn. Half extents
    // and range stay as they were.
    origin = anchor_pose.transform_point(anchoring->local_origin);
    normal = anchor_pose.transform_vector(anchoring->local_normal);
    axis_u = anchor_pose.transform_vector(anchoring->local_axis_u);
    axis_v = anchor_pose.transform_vector(anchoring->local_axis_v);
}

std::optional<std::vector<NuvClipRegion>> parse_clip_regions(std::span<const double> values) {
    for (const double value : values) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    // Lengths divisible by both sizes count as long: 112 doubles give 7 records of 16, not 8 of
    // 14.
    const bool long_records = !values.empty() && values.size() % CLIP_RECORD_LONG == 0;
    const std::size_t record_size = long_records ? CLIP_RECORD_LONG : CLIP_RECORD_SHORT;
    std::vector<NuvClipRegion> regions;
    regions.reserve(values.size() / record_size);
    for (std::size_t at = 0; at + record_size <= values.size(); at += record_size) {
        NuvClipRegion region;
        region.origin = narrowed(values, at);
        region.normal = narrowed(values, at + 3);
        region.axis_u = narrowed(values, at + 6);
        region.half_u = to_f32(values[at + 9]);
        region.axis_v = narrowed(values, at + 10);
        region.half_v = to_f32(values[at + 13]);
        region.range_lo = long_records ? to_f32(values[at + 14]) : CLIP_DEFAULT_RANGE_LO;
        region.range_hi = long_records ? to_f32(values[at + 15]) : CLIP_DEFAULT_RANGE_HI;
        regions.push_back(region);
    }
    return regions;
}

}  // namespace vlx_brandor
