#pragma once

// The live-scene table: the charts the host holds, by scene handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vlx_brandor {

struct PhysicsScene;

// The scenes the host holds, by scene handle. A handle is an opaque non-zero serial that the table
// hands out once per process and never again, so a disposed handle names no scene even after new
// scenes have been made, whatever memory they got. The table holds the host's reference from
// `initialize` to `dispose`. Its lock is taken alone, never while another lock of the library is
// held.
class LiveSceneTable {
public:
    // Adds `scene` under a handle never issued before and returns that handle.
    std::uint64_t insert(std::shared_ptr<PhysicsScene> scene);
    // The scene of `handle`, or null.
    std::shared_ptr<PhysicsScene> find(std::uint64_t handle) const;
    // Takes the scene of `handle` out of the table and returns it, or null.
    std::shared_ptr<PhysicsScene> remove(std::uint64_t handle);
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    // The last handle issued; handles start at 1, so 0 never names a scene.
    std::uint64_t last_handle_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<PhysicsScene>> scenes_;
};

// The process-wide table of live scenes, never destroyed.
extern LiveSceneTable& LIVE_SCENES;

}  // namespace vlx_brandor
