/*
 * Turns failure messages into a thrown Panic, the index form through the plain one.
 */
#include "fendry3d/panic.hpp"

#include <string>

namespace fendry3d {

// Copies the text, since the viewed characters may die during unwinding.
void panic(std::string_view message) { throw Panic(std::string(message)); }

void panic_index_out_of_bounds(std::size_t length, std::string_view index) {
    panic("index out of bounds: the len is " + std::to_string(length) + " but the index is " + std::string(index));
}

}  // namespace fendry3d
