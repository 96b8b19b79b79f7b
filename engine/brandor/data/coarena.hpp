#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/brandor/data/index.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

// A side table co-indexed with another arena: it attaches a value to the objects of that arena by
// their slot numbers. An entry belongs to a handle only while its generation equals the handle's, so
// data left behind by a removed object is never read as the data of the object that reuses its slot.
template <typename T>
class Coarena {
public:
    // The generation of an entry that belongs to no handle.
    static constexpr uint32_t NO_GENERATION = std::numeric_limits<uint32_t>::max();

    // One entry: the generation of the handle it belongs to, and the value.
    struct Entry {
        uint32_t generation;
        T value;
    };

    Coarena() = default;

    // The value attached to `i`, or null when there is none for its generation.
    const T* get(Index i) const {
        if (i.index >= data_.size()) return nullptr;
        const Entry& entry = data_[i.index];
        return entry.generation == i.generation ? &entry.value : nullptr;
    }
    T* get_mut(Index i) { return const_cast<T*>(std::as_const(*this).get(i)); }

    // The value of `i`, first growing the table with (NO_GENERATION, default) entries and resetting a
    // stale entry to (the handle's generation, default).
    T& ensure_element_exists(Index i, const T& default_value) {
        grow_to(i.index, default_value);
        claim(i, default_value);
        return data_[i.index].value;
    }

    // Mutable access to the values of two handles of different slots, each made to exist as by
    // `ensure_element_exists`.
    std::pair<T&, T&> ensure_pair_exists(Index a, Index b, const T& default_value) {
        if (a.index == b.index) fendry3d::panic("Cannot index the same object twice.");
        grow_to(a.index > b.index ? a.index : b.index, default_value);
        claim(a, default_value);
        claim(b, default_value);
        return {data_[a.index].value, data_[b.index].value};
    }

    // Attaches `value` to `i`, growing the table with (NO_GENERATION, fill) entries as needed.
    void insert(Index i, T value, const T& fill) {
        grow_to(i.index, fill);
        data_[i.index] = Entry{i.generation, std::move(value)};
    }

    // Detaches the value of `i`, leaving (NO_GENERATION, removed_value) in its place; nothing when
    // the entry does not belong to `i`.
    std::optional<T> remove(Index i, T removed_value) {
        T* value = get_mut(i);
        if (value == nullptr) return std::nullopt;
        std::optional<T> old(std::move(*value));
        data_[i.index] = Entry{NO_GENERATION, std::move(removed_value)};
        return old;
    }

    // Number of entries (the largest slot number seen plus one).
    std::size_t len() const { return data_.size(); }
    const std::vector<Entry>& entries() const { return data_; }

private:
    // Grows the table so that `slot` is inside it.
    void grow_to(uint32_t slot, const T& fill) {
        if (slot >= data_.size()) data_.resize(static_cast<std::size_t>(slot) + 1, Entry{NO_GENERATION, fill});
    }
    // Makes the entry of `i` (inside the table) belong to `i`, resetting it when it belonged to another.
    void claim(Index i, const T& default_value) {
        Entry& entry = data_[i.index];
        if (entry.generation != i.generation) entry = Entry{i.generation, default_value};
    }

    std::vector<Entry> data_;
};

}  // namespace brandor
