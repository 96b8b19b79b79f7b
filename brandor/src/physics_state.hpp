#pragma once

// The process-wide physics state: the voxel collider table and the step settings that every world
// and chart of the process shares, behind the outermost lock of the library.

#include "brandor/src/locks.hpp"
#include "brandor/src/voxel_collider_map.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vlx_brandor {

// The process-wide state: the voxel collider table and the step settings that every world and
// chart of the process shares.
struct PhysicsState {
    VoxelColliderMap voxel_colliders;
    brandor::StepSettings step_settings;
    // The minimum island size the host configured; stored for the host, read by no stage of a step.
    std::uint64_t min_island_size = 128;
};

// The reader-writer lock around the physics state, first in the lock order. Unlike the world's
// locks it remembers a failure that escaped a write hold after that hold had begun changing the
// state (`WriteGuard::change`): the state may then be half-changed, so every later acquisition
// fails. Checks and host reads come before the lock is taken, so bad input never marks it.
class PhysicsStateLock {
public:
    // A shared hold: the state for reading.
    class ReadGuard {
    public:
        const PhysicsState& operator*() const { return *state_; }
        const PhysicsState* operator->() const { return state_; }

    private:
        friend class PhysicsStateLock;
        ReadGuard(RankHold rank, std::shared_lock<std::shared_mutex> lock, const PhysicsState* state)
            : rank_(std::move(rank)), lock_(std::move(lock)), state_(state) {}
        RankHold rank_;
        std::shared_lock<std::shared_mutex> lock_;
        const PhysicsState* state_;
    };

    // An exclusive hold: the state for reading (`view`) and for changing it (`change`).
    class WriteGuard {
    public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard(WriteGuard&& other) noexcept
            : rank_(std::move(other.rank_)),
              lock_(std::move(other.lock_)),
              owner_(other.owner_),
              exceptions_at_change_(other.exceptions_at_change_) {
            other.exceptions_at_change_ = -1;
        }
        ~WriteGuard() {
            // Unwinding out of a hold that had begun changing the state leaves the lock poisoned.
            if (exceptions_at_change_ >= 0 && std::uncaught_exceptions() > exceptions_at_change_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }
        // The state, for reading, without marking the hold as changing it.
        const PhysicsState& view() const { return owner_->state_; }
        // The state, for changing it: from here on a failure that escapes this hold poisons the lock.
        PhysicsState& change() {
            if (exceptions_at_change_ < 0) exceptions_at_change_ = std::uncaught_exceptions();
            return owner_->state_;
        }

    private:
        friend class PhysicsStateLock;
        WriteGuard(RankHold rank, std::unique_lock<std::shared_mutex> lock, PhysicsStateLock* owner)
            : rank_(std::move(rank)), lock_(std::move(lock)), owner_(owner) {}
        RankHold rank_;
        std::unique_lock<std::shared_mutex> lock_;
        PhysicsStateLock* owner_;
        int exceptions_at_change_ = -1;
    };

    // Shared hold; fails when the lock is poisoned.
    ReadGuard read() const;
    // Exclusive hold; fails when the lock is poisoned.
    WriteGuard write();
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    PhysicsState state_;
};

// The process-wide physics state: null until the first `initialize` creates it, never destroyed.
extern std::atomic<PhysicsStateLock*> PHYSICS_STATE;

// The physics state; fails with "No physics state!" before the first `initialize`.
PhysicsStateLock& physics_state();

// Creates the physics state on the first call (installing the logger first) and returns it.
PhysicsStateLock& create_physics_state();

}  // namespace vlx_brandor
