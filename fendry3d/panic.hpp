#pragma once

#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fendry3d {

// The one error type of the library: a broken invariant or a misuse stops the operation with a
// fixed message text, which the JNI boundary turns into the host's exception.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Stops the current operation with `message`.
[[noreturn]] void panic(std::string_view message);

// Stops the current operation with "index out of bounds: the len is {length} but the index is
// {index}", the failure of an index at or past the end of a sequence (or below its start).
[[noreturn]] void panic_index_out_of_bounds(std::size_t length, std::string_view index);
template <std::integral Index>
[[noreturn]] void panic_index_out_of_bounds(std::size_t length, Index index) {
    panic_index_out_of_bounds(length, std::to_string(index));
}

}  // namespace fendry3d
