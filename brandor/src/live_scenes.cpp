#include "brandor/src/live_scenes.hpp"

#include <utility>

namespace vlx_brandor {

// Heap-allocated and never freed: exports may still run while the process exits.
LiveSceneTable& LIVE_SCENES = *new LiveSceneTable();

std::uint64_t LiveSceneTable::insert(std::shared_ptr<PhysicsScene> scene) {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    // A 64-bit serial does not run out within a process: at one scene per nanosecond it would
    // take five centuries.
    const std::uint64_t handle = ++last_handle_;
    scenes_.emplace(handle, std::move(scene));
    return handle;
}

std::shared_ptr<PhysicsScene> LiveSceneTable::find(std::uint64_t handle) const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    return found == scenes_.end() ? nullptr : found->second;
}

std::shared_ptr<PhysicsScene> LiveSceneTable::remove(std::uint64_t handle) {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    const auto found = scenes_.find(handle);
    if (found == scenes_.end()) return nullptr;
    std::shared_ptr<PhysicsScene> scene = std::move(found->second);
    scenes_.erase(found);
    return scene;
}

std::size_t LiveSceneTable::size() const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    return scenes_.size();
}

}  // namespace vlx_brandor
