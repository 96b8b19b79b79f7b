/*
 * Files and looks up the manifold records of a step in a concurrent hash map, whose accessors lock
 * an entry while they are held.
 */
#include "brandor/src/dispatcher.hpp"

namespace vlx_brandor {

void CorvelManifoldInfoMap::insert(std::uint64_t id, const CorvelManifoldInfo& info) {
    Records::accessor slot;
    // Finds or creates the entry and locks it; the next line overwrites either one.
    records.insert(slot, id);
    slot->second = info;
}

std::optional<CorvelManifoldInfo> CorvelManifoldInfoMap::find(std::uint64_t id) const {
    Records::const_accessor slot;
    if (!records.find(slot, id)) return std::nullopt;
    return slot->second;
}

void CorvelManifoldInfoMap::clear() {
    records.clear();
    counter.store(0, std::memory_order_relaxed);
}

}  // namespace vlx_brandor
