#pragma once

// The manifold records of a world: for every level manifold of the current step, the blocks it came
// from. The level dispatcher files them as it builds the manifolds; the physics hooks and the
// collision reports read them.

#include "dovrak/src/level.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vlx_brandor {

// The record of one level manifold: for each side of the pair, the block id (voxel collider index
// + 1; 0 when that side is not a level block) and the block position (0, 0, 0 then). Side 1 is the
// pair's first collider in the narrow phase's order.
struct CorvelManifoldInfo {
    std::uint64_t block_id1 = 0;
    std::uint64_t block_id2 = 0;
    dovrak::BlockPos block_pos1;
    dovrak::BlockPos block_pos2;
};

// The records of the current step, kept by manifold id. Ids are handed out in order from the
// counter, so the records of one step sit at consecutive offsets from the first id of the step and
// live in a table indexed by that offset: segments of growing size, allocated on first use and kept
// for later steps, so a step in steady state allocates nothing and an insert takes no lock. Each
// slot is stamped with the generation it was filed in; emptying the table starts a new generation
// and so takes no time. Safe for inserts from many threads at once; a record is read after the
// insert that filed it (the pool's join orders them).
class ManifoldRecordTable {
public:
    ManifoldRecordTable() = default;
    ~ManifoldRecordTable();
    ManifoldRecordTable(const ManifoldRecordTable&) = delete;
    ManifoldRecordTable& operator=(const ManifoldRecordTable&) = delete;

    // Files `info` at `offset` from the first id of the generation, replacing one already there.
    void insert(std::uint64_t offset, const CorvelManifoldInfo& info);
    // The record at `offset`, if one was filed in this generation.
    std::optional<CorvelManifoldInfo> find(std::uint64_t offset) const;
    // Starts a new generation: every record is gone. Only while no other thread uses the table.
    void clear();
    // The number of records of this generation.
    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<std::uint64_t> generation{0};
        CorvelManifoldInfo info;
    };
    // Offsets 0 … 2^31 − 1 in segments of 2^k blocks of `SEGMENT_BLOCK` slots, k = 0, 1, 2, …
    static constexpr std::uint64_t SEGMENT_BLOCK = 1024;
    static constexpr std::size_t SEGMENT_COUNT = 22;

    // The slot of `offset`, its segment allocated when `make` is set; null when it is not.
    Slot* slot_of(std::uint64_t offset, bool make) const;

    mutable std::array<std::atomic<Slot*>, SEGMENT_COUNT> segments_{};
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::size_t> size_{0};
};

// The manifold records of one world for the current step, by manifold id, and the counter that
// hands out the ids. The host step empties the records before each pipeline step but never restarts
// the counter, so an id stays unique for the world's life (within the 31 bits a manifold's user word
// holds) and a manifold kept from an earlier step finds nothing.
struct CorvelManifoldInfoMap {
    // Ids fit in bits 1 … 31 of a manifold's user word.
    static constexpr std::uint64_t ID_MASK = 0x7FFFFFFF;

    ManifoldRecordTable records;
    std::atomic<std::uint64_t> counter{0};

    // The next manifold id (safe from any thread).
    std::uint64_t take_id() { return counter.fetch_add(1, std::memory_order_relaxed) & ID_MASK; }
    // The next `count` ids at once (safe from any thread): the first, and the others after it, each
    // `& ID_MASK`. A caller filing many manifolds takes them with one update of the shared counter.
    std::uint64_t take_ids(std::uint64_t count) { return counter.fetch_add(count, std::memory_order_relaxed); }
    // Files `info` under `id`, replacing a record already there (safe from any thread). The id must
    // have been handed out since the last clear.
    void insert(std::uint64_t id, const CorvelManifoldInfo& info);
    // The record filed under `id` since the last clear, if any.
    std::optional<CorvelManifoldInfo> find(std::uint64_t id) const { return records.find(offset_of(id)); }
    // Removes every record; the ids go on from where they were. Runs on the stepping thread before
    // the pipeline step, when no other thread uses the map.
    void clear();

private:
    // Where `id` sits after the first id of this step's records; an id of an earlier step lands
    // far beyond every id handed out since.
    std::uint64_t offset_of(std::uint64_t id) const {
        return (id - first_id_.load(std::memory_order_relaxed)) & ID_MASK;
    }

    std::atomic<std::uint64_t> first_id_{0};
};

}  // namespace vlx_brandor
