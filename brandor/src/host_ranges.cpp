/*
 * Turns host numbers into values the engine can take, refusing bad ones through a panic that
 * carries the range's or caller's message. Real numbers are rounded to single precision by to_f32
 * before their range is tested, so the test sees the rounded value; counts are checked for sign
 * before they become unsigned. Nothing here keeps state.
 */
#include "brandor/src/host_ranges.hpp"

#include "fendry3d/panic.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace vlx_brandor::host_ranges {

float to_f32(double value) {
    constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
    // Halfway between the largest float and the next power of two, where rounding goes to infinity.
    constexpr double overflow = largest + 0x1p103;
    if (std::isnan(value)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return std::signbit(value) ? -nan : nan;
    }
    const double magnitude = std::fabs(value);
    // Converting a double beyond the float range is undefined in C++, so the rounding is done by
    // hand: 3.4028235e38 gives the largest float, 1e39 infinity.
    if (magnitude > largest) {
        const float rounded =
            magnitude >= overflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
        return std::signbit(value) ? -rounded : rounded;
    }
    return static_cast<float>(value);
}

std::uint64_t non_negative_count(std::int32_t value, std::string_view message) {
    if (value < 0) fendry3d::panic(message);
    return static_cast<std::uint64_t>(value);
}

float narrowed(double value, const Range& range) {
    const float f = to_f32(value);
    // Rounding can bring a value back in: with POSITION, 33554433 becomes 33554432 and passes.
    // Infinity and NaN fail.
    if (!range.contains(static_cast<double>(f))) fendry3d::panic(range.refusal);
    return f;
}

fendry3d::Vec3 narrowed(double x, double y, double z, const Range& range) {
    return {narrowed(x, range), narrowed(y, range), narrowed(z, range)};
}

double kept(double value, const Range& range) {
    // Tests the unrounded double too, so 33554433 is refused here although narrowed would accept
    // it.
    if (!range.contains(value)) fendry3d::panic(range.refusal);
    narrowed(value, range);
    return value;
}

void check_change(const fendry3d::Vec3& previous, const fendry3d::Vec3& next, const Range& range) {
    const float before[] = {previous.x, previous.y, previous.z};
    const float after[] = {next.x, next.y, next.z};
    for (int i = 0; i < 3; ++i) {
        // Magnitudes are compared, so with a bound of 10000 a change from 12000 to -11000 passes
        // and 9000 to 10001 fails. The negated comparison also refuses NaN.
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
