#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace brandor {

// Bit 0x1 of an object's change flags: set exactly while the object is queued in its set's
// modified list (`IN_MODIFIED_SET` of the body and of the collider changes).
inline constexpr uint32_t IN_MODIFIED_SET_BIT = 0x1;

// How a modified list reads and sets an object's `IN_MODIFIED_SET` flag. The default works for any
// object whose public `changes` member converts to and from uint32_t with static_cast (an integer,
// an enum, or a flag type with explicit conversions); specialise it for anything else.
template <typename T>
struct ModifiedSetFlag {
    static bool is_set(const T& object) { return (static_cast<uint32_t>(object.changes) & IN_MODIFIED_SET_BIT) != 0; }
    static void set(T& object) {
        using Changes = decltype(object.changes);
        object.changes = static_cast<Changes>(static_cast<uint32_t>(object.changes) | IN_MODIFIED_SET_BIT);
    }
};

// The handles of the objects changed since the pipeline last looked, each at most once: an object is
// in the list exactly when its `IN_MODIFIED_SET` flag is set. The pipeline takes the whole list and
// clears the flags itself.
template <typename H, typename T>
class ModifiedObjects {
public:
    // Queues `handle` unless its object is already queued, and marks the object queued.
    void push_once(H handle, T& object) {
        if (ModifiedSetFlag<T>::is_set(object)) return;
        ModifiedSetFlag<T>::set(object);
        handles_.push_back(handle);
    }
    // Appends `handle` without looking at any flag (for objects whose flag the caller has just set).
    void push_unchecked(H handle) { handles_.push_back(handle); }

    // Hands over the whole list, leaving it empty.
    std::vector<H> take() { return std::exchange(handles_, {}); }
    void clear() { handles_.clear(); }

    const std::vector<H>& handles() const { return handles_; }
    std::size_t size() const { return handles_.size(); }
    bool empty() const { return handles_.empty(); }
    auto begin() const { return handles_.begin(); }
    auto end() const { return handles_.end(); }

private:
    std::vector<H> handles_;
};

}  // namespace brandor
