#pragma once

// The process-wide registry of the one world that all charts share.

#include "brandor/src/scene.hpp"

#include <memory>
#include <mutex>

namespace vlx_brandor {

// A mutex around a weak reference to the shared world: it finds the world while a chart holds it
// but never keeps it alive. Taken only by `initialize`, with no other lock held.
struct WorldRegistry {
    std::mutex mutex;
    std::weak_ptr<WorldCore> world;
};

// The registry; it starts empty and is never destroyed.
extern WorldRegistry& REGISTRY;

}  // namespace vlx_brandor
