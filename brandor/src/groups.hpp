#pragma once

#include <cstdint>

namespace vlx_brandor::groups {

// Number of collision-group bits the charts share out; chart ids that differ by a multiple of it
// get the same bit.
inline constexpr std::uint32_t CHART_GROUP_BITS = 16;

// A body's filter takes its chart bit and the bit 16 places above it, which the chart's rope
// segments carry, so boxes and levels collide with their chart's ropes: filter = chart bit × this.
inline constexpr std::uint32_t ROPE_BIT_SPREAD = 0x10001;

// The collision-group bit of a chart: 1 << (chart id mod 16). For a chart id above 15 the first call
// of the process warns once on standard error that charts 16 apart are no longer isolated.
std::uint32_t chart_bit(std::uint16_t chart_id);

}  // namespace vlx_brandor::groups
