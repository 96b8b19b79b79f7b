/*
 * Publishes one process-wide lock and hands out guards on it: `create_physics_state` must run
 * before `physics_state` can find the lock, and `read` and `write` then refuse a poisoned one.
 */
#include "brandor/src/physics_state.hpp"

#include "brandor/src/logging.hpp"
#include "fendry3d/panic.hpp"

namespace vlx_brandor {

std::atomic<PhysicsStateLock*> PHYSICS_STATE{nullptr};

namespace {

constexpr const char* POISONED_MESSAGE = "physics state lock poisoned by an earlier failure";

std::once_flag PHYSICS_STATE_CREATED;

}  // namespace

PhysicsStateLock::ReadGuard PhysicsStateLock::read() const {
    RankHold rank(LockRank::physics_state);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Tested only once the mutex is held: a failing writer sets the flag before its guard releases
    // the mutex, so a reader that waited behind it sees the failure.
    if (poisoned()) fendry3d::panic(POISONED_MESSAGE);
    return ReadGuard(std::move(rank), std::move(lock), &state_);
}

PhysicsStateLock::WriteGuard PhysicsStateLock::write() {
    RankHold rank(LockRank::physics_state);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (poisoned()) fendry3d::panic(POISONED_MESSAGE);
    return WriteGuard(std::move(rank), std::move(lock), this);
}

PhysicsStateLock& physics_state() {
    PhysicsStateLock* state = PHYSICS_STATE.load(std::memory_order_acquire);
    if (state == nullptr) fendry3d::panic("No physics state!");
    return *state;
}

PhysicsStateLock& create_physics_state() {
    // If the logger or the allocation throws, the flag stays unset and a later call tries again.
    std::call_once(PHYSICS_STATE_CREATED, [] {
        install_logger();
        PHYSICS_STATE.store(new PhysicsStateLock(), std::memory_order_release);
    });
    return *PHYSICS_STATE.load(std::memory_order_acquire);
}

}  // namespace vlx_brandor
