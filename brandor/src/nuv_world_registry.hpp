#pragma once

// The process-wide registry of the one world that all charts share, and the building of that world.

#include "brandor/src/scene.hpp"

#include <jni.h>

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

// Builds an empty world stepping with `gravity` (m/s²): empty side state, manifold records and
// report buffers, the engine's sets with the library's dispatcher chain, hooks (which call the host
// back through `vm`) and event handler, and one fixed ground body at the identity pose.
std::shared_ptr<WorldCore> build_world(const fendry3d::Vec3& gravity, std::shared_ptr<JavaVM> vm);

// The shared world: the live one, or one built with `gravity` and `vm` when no chart holds a world
// (logging "NUV atlas: world created"). A live world whose gravity differs from `gravity` by more
// than 1e-6 m/s² keeps its own, and says so in the log. Takes the registry alone.
std::shared_ptr<WorldCore> acquire_world(const fendry3d::Vec3& gravity, const std::shared_ptr<JavaVM>& vm);

}  // namespace vlx_brandor
