#pragma once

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

}  // namespace fendry3d
