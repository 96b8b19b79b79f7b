/*
 * Maps a chart id to one of 16 collision-group bits, warning once per process when an id goes
 * beyond them.
 */
#include "brandor/src/groups.hpp"

#include <cstdio>
#include <mutex>

namespace vlx_brandor::groups {

namespace {

// Run-once guard of the shared-bit warning.
std::once_flag WRAP_WARNED;

}  // namespace

std::uint32_t chart_bit(std::uint16_t chart_id) {
    if (chart_id >= CHART_GROUP_BITS) {
        std::call_once(WRAP_WARNED, [chart_id] {
            std::fprintf(stderr,
                         "[nuv-natives] WARNING: chart id %u exceeds %u group bits; charts %u apart share a "
                         "collision-group bit and are no longer isolated\n",
                         static_cast<unsigned>(chart_id), CHART_GROUP_BITS, CHART_GROUP_BITS);
            std::fflush(stderr);
        });
    }
    // The mask works as a remainder because 16 is a power of two: 19 & 15 = 3, so chart 19 gets 1
    // << 3 = 8, as chart 3 does.
    return std::uint32_t{1} << (chart_id & (CHART_GROUP_BITS - 1));
}

}  // namespace vlx_brandor::groups
