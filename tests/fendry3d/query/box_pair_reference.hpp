#pragma once

// Slow, independent references for queries between two boxes, and random poses with fixed seeds,
// shared by the distance, contact and cast tests.

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "fendry3d/math.hpp"

namespace box_pair_reference {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// Distance from p to the solid box −h … h.
inline float point_box_distance(const Vec3& p, const Vec3& h) {
    const Vec3 q{std::clamp(p.x, -h.x, h.x), std::clamp(p.y, -h.y, h.y), std::clamp(p.z, -h.z, h.z)};
    return (p - q).norm();
}

// Distance from p to the segment (a, b).
inline float point_segment_distance(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 ab = b - a;
    const float len2 = ab.norm_squared();
    const float t = len2 > 0.0f ? std::clamp((p - a).dot(ab) / len2, 0.0f, 1.0f) : 0.0f;
    return (a + ab * t - p).norm();
}

// Distance between two segments by ternary search along the first: the distance from a point
// moving along a line to a convex set is convex.
inline float segment_segment_distance(const Vec3& a1, const Vec3& b1, const Vec3& a2, const Vec3& b2) {
    const auto f = [&](double s) {
        return static_cast<double>(point_segment_distance(a1 + (b1 - a1) * static_cast<float>(s), a2, b2));
    };
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 100; ++i) {
        const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
        if (f(m1) < f(m2)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    return static_cast<float>(std::min({f(lo), f(hi), f(0.0), f(1.0)}));
}

inline std::array<Vec3, 8> corners(const Vec3& h) {
    std::array<Vec3, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = {(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z};
    return out;
}

// Distance of two disjoint boxes (half extents h1, h2; box 2 placed by pos12): the smallest over the
// corners of each against the other box and over every pair of edges.
inline float disjoint_box_distance(const Pose& pos12, const Vec3& h1, const Vec3& h2) {
    float best = fendry3d::F32_MAX;
    const Pose pos21 = pos12.inverse();
    for (const Vec3& c : corners(h2)) best = std::min(best, point_box_distance(pos12.transform_point(c), h1));
    for (const Vec3& c : corners(h1)) best = std::min(best, point_box_distance(pos21.transform_point(c), h2));
    const auto c1 = corners(h1), c2 = corners(h2);
    for (int i = 0; i < 8; ++i) {
        for (int bi = 1; bi < 8; bi <<= 1) {
            if (i & bi) continue;
            for (int j = 0; j < 8; ++j) {
                for (int bj = 1; bj < 8; bj <<= 1) {
                    if (j & bj) continue;
                    best = std::min(best, segment_segment_distance(c1[i], c1[i | bi], pos12.transform_point(c2[j]),
                                                                   pos12.transform_point(c2[j | bj])));
                }
            }
        }
    }
    return best;
}

// Random unit rotations, translations and half extents from a fixed seed.
class PoseSampler {
public:
    explicit PoseSampler(unsigned seed) : rng_(seed) {}

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

    Quat rotation() {
        std::normal_distribution<float> n(0.0f, 1.0f);
        return Quat{n(rng_), n(rng_), n(rng_), n(rng_)}.normalize();
    }
    Vec3 vector(float extent) { return {uniform(-extent, extent), uniform(-extent, extent), uniform(-extent, extent)}; }
    Vec3 half_extents(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
    Pose pose(float extent) { return {rotation(), vector(extent)}; }

private:
    std::mt19937 rng_;
};

}  // namespace box_pair_reference
