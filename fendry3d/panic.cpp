/*
 * Turns a message into a thrown Panic.
 */
#include "fendry3d/panic.hpp"

namespace fendry3d {

// The string copy lets the text outlive the caller's buffer.
void panic(std::string_view message) { throw Panic(std::string(message)); }

}  // namespace fendry3d
