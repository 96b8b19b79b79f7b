#include "brandor/src/host_ranges.hpp"

#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"

#include <cmath>
#include <string>

namespace vlx_brandor::host_ranges {

float narrowed(double value, const Range& range) {
    const float f = to_f32(value);
    if (!range.contains(static_cast<double>(f))) fendry3d::panic(range.refusal);
    return f;
}

fendry3d::Vec3 narrowed(double x, double y, double z, const Range& range) {
    return {narrowed(x, range), narrowed(y, range), narrowed(z, range)};
}

double kept(double value, const Range& range) {
    if (!range.contains(value)) fendry3d::panic(range.refusal);
    narrowed(value, range);
    return value;
}

void check_change(const fendry3d::Vec3& previous, const fendry3d::Vec3& next, const Range& range) {
    const float before[] = {previous.x, previous.y, previous.z};
    const float after[] = {next.x, next.y, next.z};
    for (int i = 0; i < 3; ++i) {
        if (!range.contains(after[i]) && !(std::fabs(after[i]) <= std::fabs(before[i]))) {
            fendry3d::panic(range.refusal);
        }
    }
}

std::uint64_t iteration_count(std::int32_t value, std::uint64_t limit, std::string_view what) {
    // A negative count read as unsigned would make the solver loop practically for ever.
    const std::uint64_t count = non_negative_count(value, std::string(what) + " must not be negative");
    if (count > limit) fendry3d::panic(std::string(what) + " must be at most " + std::to_string(limit));
    return count;
}

}  // namespace vlx_brandor::host_ranges
