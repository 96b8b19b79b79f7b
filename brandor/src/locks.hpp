#pragma once

// The library's locks, and the one order in which a thread may take them.
//
// Lock order, outermost first. A thread that needs several takes them in this order and lets them
// go in reverse; a hold taken out of order (or a lock taken twice) fails with "lock order violated"
// before it blocks, so an order that could deadlock shows up as a failure of the call that wrote it.
//
//   1. physics state       PHYSICS_STATE, the process-wide voxel colliders and step settings
//   2. side state          WorldCore::side_state, the library's records of one world
//   3. simulation world    WorldCore::simulation, the engine's sets of one world
//   4. portal tables
//   5. report buffer       a chart's ReportedCollisionBuffer
//   6. map shards          inside the concurrent maps (manifold records, report buffers): innermost
//
// The world registry (REGISTRY) and the live-scene table (LIVE_SCENES) are taken alone, with none
// of the locks above held. Exports take the physics state, the side state and the simulation world
// only through the holds of scene.hpp (`Hold`) and of physics_state.hpp, which take them in order.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vlx_brandor {

// The place of a lock in the lock order; a lower rank is taken first.
enum class LockRank : std::uint8_t {
    physics_state = 0,
    side_state = 1,
    simulation_world = 2,
    portal_tables = 3,
    report_buffer = 4,
};

// Marks, for the calling thread, a lock of one rank as held while it lives. Taking a rank while one
// of the same or a later rank is held fails with "lock order violated".
class RankHold {
public:
    explicit RankHold(LockRank rank);
    ~RankHold();
    RankHold(RankHold&& other) noexcept : rank_(other.rank_), active_(std::exchange(other.active_, false)) {}
    RankHold(const RankHold&) = delete;
    RankHold& operator=(const RankHold&) = delete;
    RankHold& operator=(RankHold&&) = delete;

private:
    LockRank rank_;
    bool active_ = true;
};

// A reader-writer lock of rank `Rank` around one value. A failure while it is held does not mark
// it: the next holder finds the value as the failed holder left it.
template <class T, LockRank Rank>
class RwLock {
public:
    // Shared access for reading; the lock is held while the guard lives.
    class ReadGuard {
    public:
        explicit ReadGuard(const RwLock& owner) : rank_(Rank), lock_(owner.mutex_), value_(&owner.value_) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        RankHold rank_;
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    // Exclusive access for writing; the lock is held while the guard lives.
    class WriteGuard {
    public:
        explicit WriteGuard(RwLock& owner) : rank_(Rank), lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        RankHold rank_;
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// A mutex of rank `Rank` around one value, held through `Guard`.
template <class T, LockRank Rank>
class Mutex {
public:
    class Guard {
    public:
        explicit Guard(Mutex& owner) : rank_(Rank), lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        RankHold rank_;
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace vlx_brandor
