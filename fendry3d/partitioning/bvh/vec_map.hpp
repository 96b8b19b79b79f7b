#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fendry3d {

// A map from small integer keys to values, stored as a dense array indexed by key: look-ups are
// one bounds check and one load. The array grows on demand with absent entries and never shrinks,
// so it suits keys that are arena slot numbers.
template <class T>
class VecMap {
public:
    // One slot of the array; `present` is 1 or 0.
    struct Entry {
        std::uint64_t present = 0;
        T value{};
    };

    // The value under `key`, or null when the key is absent or beyond the array.
    const T* get(std::uint32_t key) const {
        if (key >= entries_.size() || entries_[key].present == 0) return nullptr;
        return &entries_[key].value;
    }
    T* get_mut(std::uint32_t key) {
        if (key >= entries_.size() || entries_[key].present == 0) return nullptr;
        return &entries_[key].value;
    }

    // Stores `value` under `key`, growing the array as needed; returns the value it replaced.
    std::optional<T> insert(std::uint32_t key, const T& value) {
        if (key >= entries_.size()) entries_.resize(static_cast<std::size_t>(key) + 1);
        Entry& entry = entries_[key];
        std::optional<T> old;
        if (entry.present != 0) {
            old = entry.value;
        } else {
            entry.present = 1;
            ++len_;
        }
        entry.value = value;
        return old;
    }

    // Marks `key` absent; returns the value it held, or nothing when it was absent already.
    std::optional<T> remove(std::uint32_t key) {
        if (key >= entries_.size() || entries_[key].present == 0) return std::nullopt;
        Entry& entry = entries_[key];
        entry.present = 0;
        --len_;
        return entry.value;
    }

    // Number of present entries.
    std::uint64_t len() const { return len_; }
    bool is_empty() const { return len_ == 0; }
    const std::vector<Entry>& entries() const { return entries_; }

    void clear() {
        entries_.clear();
        len_ = 0;
    }

private:
    std::vector<Entry> entries_;
    std::uint64_t len_ = 0;
};

}  // namespace fendry3d
