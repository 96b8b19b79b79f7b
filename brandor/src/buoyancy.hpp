#pragma once

// The buoyancy tick: after each step the host asks a chart to prepare the forces the next step
// applies to its sub-levels, drag and lift from the fluid blocks they overlap.

#include "dovrak/src/level.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <cstdint>
#include <vector>

namespace vlx_brandor {

// Sub-levels whose bounds span at most this many blocks (summed over the three axes) are sampled
// eight times per block, larger ones once.
inline constexpr std::int64_t BUOYANCY_SAMPLING_SIZE_LIMIT = 9;
// Half sizes of the sample boxes, metres.
inline constexpr float BUOYANCY_FINE_HALF_SIZE = 0.25f;
inline constexpr float BUOYANCY_COARSE_HALF_SIZE = 0.5f;
// Offset of the eight fine samples from the block centre on each axis, metres.
inline constexpr float BUOYANCY_FINE_OFFSET = 0.25f;
// Drag per submerged volume and speed, N·s/m⁴.
inline constexpr float BUOYANCY_DRAG = 1.7f;
// Lift per submerged volume and buoyancy factor, N/m³.
inline constexpr float BUOYANCY_LIFT = 10.5f;

// One sample of a sub-level block: its centre in the body's frame and its half size, metres.
struct BuoyancySample {
    fendry3d::Vec3 point;
    float half_size = 0.0f;
};

// The size of inclusive block bounds min … max: (max − min) summed over the three axes, taken in
// 64 bits, where no bounds of 32-bit coordinates overflow.
inline std::int64_t bounds_size(const dovrak::BlockPos& min, const dovrak::BlockPos& max) {
    return (std::int64_t{max.x} - min.x) + (std::int64_t{max.y} - min.y) + (std::int64_t{max.z} - min.z);
}

// The samples of sub-level block `block` of a level with body origin `origin` (block coordinates)
// and bounds of size `size` (`bounds_size`).
std::vector<BuoyancySample> buoyancy_samples(const dovrak::BlockPos& block, const std::array<double, 3>& origin,
                                             std::int64_t size);

// Clears the force and torque of every sub-level of the scene's chart and adds drag and lift from
// the chart's fluid blocks; runs the rope and constraint upkeep first.
void buoyancy_tick(jlong handle);

}  // namespace vlx_brandor

extern "C" {

// The buoyancy tick of a chart, called by the host after each step.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_tick(JNIEnv* env, jclass, jlong scene);

}  // extern "C"
