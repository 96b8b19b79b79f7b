#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "engine/brandor/data/prefetch.hpp"

namespace brandor {

// A hash index from keys to positions in some dense array the caller owns: open addressing with
// linear probing, the keys stored in the table itself, so a look-up reads one or two neighbouring
// slots instead of chasing list nodes, and nothing is allocated except when the table doubles.
// Removal shifts the following entries of the probe run back, so no tombstones build up. The table
// only answers "where is this key"; the order of the caller's array is the caller's.
// Look-ups through the const members may run on several threads at once; changes may not.
template <typename Key, typename Hash = std::hash<Key>>
class PositionTable {
public:
    // The position stored under `key`, or null when the key is absent.
    const uint32_t* find(const Key& key) const { return find(key, Hash{}(key)); }
    // The same with the key's hash already computed (`Hash{}(key)`), as a batch of look-ups that
    // first asks for their slots has it.
    const uint32_t* find(const Key& key, std::size_t hash) const {
        if (size_ == 0) return nullptr;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == EMPTY) return nullptr;
            if (slot.key == key) return &slot.position;
        }
    }
    uint32_t* find_mut(const Key& key) { return const_cast<uint32_t*>(std::as_const(*this).find(key)); }
    bool contains(const Key& key) const { return find(key) != nullptr; }
    // Asks the cache for the slot where the look-up of `key` starts, so that a batch of look-ups can
    // overlap their memory waits.
    void prefetch(const Key& key) const { prefetch_hashed(Hash{}(key)); }
    void prefetch_hashed(std::size_t hash) const {
        if (size_ != 0) prefetch_bytes(&slots_[hash & mask_], sizeof(Slot));
    }

    // Stores `position` under a key that is not in the table.
    void insert_new(const Key& key, uint32_t position) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        place(key, position);
        ++size_;
    }

    // Removes `key` if present.
    void erase(const Key& key) {
        if (size_ == 0) return;
        std::size_t hole = home(key);
        while (true) {
            const Slot& slot = slots_[hole];
            if (slot.position == EMPTY) return;
            if (slot.key == key) break;
            hole = (hole + 1) & mask_;
        }
        // Every later entry of the run whose home does not lie in (hole, i] would become unreachable
        // behind the hole: it moves into the hole, which moves on to where it was.
        for (std::size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.position == EMPTY) break;
            const std::size_t h = home(slot.key);
            const bool reachable = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (reachable) continue;
            slots_[hole] = slot;
            hole = i;
        }
        slots_[hole].position = EMPTY;
        --size_;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr uint32_t EMPTY = std::numeric_limits<uint32_t>::max();

    struct Slot {
        Key key{};
        uint32_t position = EMPTY;
    };

    std::size_t home(const Key& key) const { return Hash{}(key) & mask_; }

    void place(const Key& key, uint32_t position) {
        std::size_t i = home(key);
        while (slots_[i].position != EMPTY) i = (i + 1) & mask_;
        slots_[i] = {key, position};
    }

    // Doubles the table (at least 16 slots), keeping it at most half full.
    void grow() {
        std::vector<Slot> old(slots_.size() < 8 ? 16 : slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.position != EMPTY) place(slot.key, slot.position);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace brandor
