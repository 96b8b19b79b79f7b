/*
 * Files manifold records into slots found by their offset from the first id of the step, and reads
 * them back. An insert writes the record first and then stamps the slot with the current
 * generation, and a lookup returns only a record whose stamp is current. Clearing moves the
 * generation on and makes the counter's present value the new first id.
 */
#include "brandor/src/manifold_records.hpp"

#include "fendry3d/panic.hpp"

#include <bit>

namespace vlx_brandor {

ManifoldRecordTable::~ManifoldRecordTable() {
    for (std::atomic<Slot*>& segment : segments_) delete[] segment.load(std::memory_order_relaxed);
}

ManifoldRecordTable::Slot* ManifoldRecordTable::slot_of(std::uint64_t offset, bool make) const {
    const std::uint64_t block = offset / SEGMENT_BLOCK;
    // Segment k covers blocks 2^k − 1 to 2^(k+1) − 2. Offset 3000 is in block 2, so k is 1, the
    // segment starts at 1024 and the slot is at index 1976.
    const auto k = static_cast<std::size_t>(std::bit_width(block + 1) - 1);
    if (k >= SEGMENT_COUNT) return nullptr;
    const std::uint64_t start = ((std::uint64_t{1} << k) - 1) * SEGMENT_BLOCK;
    Slot* segment = segments_[k].load(std::memory_order_acquire);
    if (segment == nullptr) {
        if (!make) return nullptr;
        auto* fresh = new Slot[(std::uint64_t{1} << k) * SEGMENT_BLOCK];
        // Another thread may have made the segment meanwhile: its segment is kept.
        if (segments_[k].compare_exchange_strong(segment, fresh, std::memory_order_acq_rel)) {
            segment = fresh;
        } else {
            delete[] fresh;
        }
    }
    return segment + (offset - start);
}

void ManifoldRecordTable::insert(std::uint64_t offset, const CorvelManifoldInfo& info) {
    Slot* slot = slot_of(offset, true);
    if (slot == nullptr) fendry3d::panic("manifold record offset out of range");
    slot->info = info;
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
    // The exchange returns the old stamp, so replacing a record of the same generation leaves the
    // count alone.
    if (slot->generation.exchange(generation, std::memory_order_release) != generation) {
        size_.fetch_add(1, std::memory_order_relaxed);
    }
}

std::optional<CorvelManifoldInfo> ManifoldRecordTable::find(std::uint64_t offset) const {
    const Slot* slot = slot_of(offset, false);
    if (slot == nullptr) return std::nullopt;
    if (slot->generation.load(std::memory_order_acquire) != generation_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return slot->info;
}

void ManifoldRecordTable::clear() {
    generation_.fetch_add(1, std::memory_order_relaxed);
    size_.store(0, std::memory_order_relaxed);
}

void CorvelManifoldInfoMap::insert(std::uint64_t id, const CorvelManifoldInfo& info) {
    const std::uint64_t offset = offset_of(id);
    const std::uint64_t handed_out = offset_of(counter.load(std::memory_order_relaxed));
    // With first id 100 and the counter at 105, ids 100 to 104 pass and id 105 is refused.
    if (offset >= handed_out) fendry3d::panic("manifold id not handed out since the records were cleared");
    records.insert(offset, info);
}

void CorvelManifoldInfoMap::clear() {
    records.clear();
    first_id_.store(counter.load(std::memory_order_relaxed) & ID_MASK, std::memory_order_relaxed);
}

}  // namespace vlx_brandor
