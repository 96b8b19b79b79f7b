/*
 * Holds the out-of-line panics behind the row index and row range checks, so that a bad index or
 * range stops the solver with a message.
 */
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"

#include <string>

#include "fendry3d/panic.hpp"

namespace brandor {

namespace joint_constraint_detail {

void index_out_of_range(std::size_t index, std::size_t len) { fendry3d::panic_index_out_of_bounds(len, index); }

void check_row_range(std::size_t first, std::size_t len, std::size_t total) {
    if (first > total) {
        fendry3d::panic("range start index " + std::to_string(first) + " out of range for slice of length " +
                        std::to_string(total));
    }
    // Compared by subtraction because first + len could wrap: first 6, len 5, total 10 gives 5 > 4
    // and stops.
    if (len > total - first) {
        fendry3d::panic("range end index " + std::to_string(first + len) + " out of range for slice of length " +
                        std::to_string(total));
    }
}

}  // namespace joint_constraint_detail

}  // namespace brandor
