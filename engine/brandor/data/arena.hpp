#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/brandor/data/index.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

// A generational arena: values live in numbered slots and are named by (slot, generation) indices.
// The generation is one counter for the whole arena, bumped by every removal, so an index of a
// removed value never matches again even after its slot is reused.
template <typename T>
class Arena {
public:
    // A slot that holds no value: the next slot of the free list, if any.
    struct Free {
        std::optional<uint32_t> next_free;
    };

private:
    // The natural layout of a slot, for its size: the generation its value was inserted under and
    // whether it holds one, then the value or the free-list link.
    struct SlotLayout {
        uint32_t generation;
        bool occupied;
        union Body {
            Free free;
            T value;
            Body() {}
            ~Body() {}
        } body;
    };

public:
    // Where a slot's value starts, in bytes from the start of the slot.
    static constexpr std::size_t VALUE_OFFSET =
        (sizeof(uint32_t) + sizeof(bool) + alignof(typename SlotLayout::Body) - 1) /
        alignof(typename SlotLayout::Body) * alignof(typename SlotLayout::Body);
    static constexpr std::size_t CACHE_LINE_BYTES = 64;
    // The alignment of a slot. A slot of a cache line or more starts on a line, so that every slot
    // lies on the lines the same way: its head and the value's first bytes on the first line. A
    // slot that was not a whole number of lines would start at another line offset than its
    // neighbour, and in some slots a look-up would read two lines, the first of them shared with the
    // end of the slot before. Smaller slots keep their natural alignment.
    static constexpr std::size_t ENTRY_ALIGNMENT =
        sizeof(SlotLayout) >= CACHE_LINE_BYTES ? CACHE_LINE_BYTES : alignof(SlotLayout);

    // One slot of the arena, free or occupied, laid out as `SlotLayout`. The generation and the state
    // come first and together, so that a look-up reads both and the value's first bytes from one
    // cache line: a tag kept after a large value (as `std::variant` keeps it) would cost every
    // look-up a line of its own.
    class alignas(ENTRY_ALIGNMENT) Entry {
    public:
        Entry(std::in_place_type_t<Free>, Free free) : free_(free) {}
        Entry(const Entry& other)
            requires std::is_copy_constructible_v<T>
            : generation_(other.generation_), occupied_(other.occupied_) {
            if (occupied_) {
                new (&value_) T(other.value_);
            } else {
                new (&free_) Free(other.free_);
            }
        }
        Entry(Entry&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
            : generation_(other.generation_), occupied_(other.occupied_) {
            if (occupied_) {
                new (&value_) T(std::move(other.value_));
            } else {
                new (&free_) Free(other.free_);
            }
        }
        Entry& operator=(const Entry& other)
            requires std::is_copy_constructible_v<T>
        {
            if (this == &other) return *this;
            if (other.occupied_) {
                set_occupied(other.generation_, T(other.value_));
            } else {
                set_free(other.free_);
            }
            return *this;
        }
        Entry& operator=(Entry&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
            if (this == &other) return *this;
            if (other.occupied_) {
                set_occupied(other.generation_, std::move(other.value_));
            } else {
                set_free(other.free_);
            }
            return *this;
        }
        ~Entry() {
            if (occupied_) value_.~T();
        }

        bool is_occupied() const { return occupied_; }
        // The generation the value was inserted under; only meaningful while the slot is occupied.
        uint32_t generation() const { return generation_; }
        // The value, or null when the slot is free.
        const T* value() const { return occupied_ ? &value_ : nullptr; }
        T* value() { return occupied_ ? &value_ : nullptr; }
        const Free* free() const { return occupied_ ? nullptr : &free_; }

        // Makes the slot free, destroying the value it held.
        void set_free(Free free) {
            if (occupied_) {
                value_.~T();
                occupied_ = false;
            }
            new (&free_) Free(free);
        }
        // Makes the slot hold `value` under `generation`. Should the value's construction throw,
        // the slot is left free and out of the free list.
        void set_occupied(uint32_t generation, T&& value) {
            set_free(Free{});
            try {
                new (&value_) T(std::move(value));
            } catch (...) {
                new (&free_) Free{};
                throw;
            }
            generation_ = generation;
            occupied_ = true;
        }

    private:
        uint32_t generation_ = 0;
        bool occupied_ = false;
        union {
            Free free_;
            T value_;
        };
    };
    static_assert(sizeof(Entry) == (sizeof(SlotLayout) + ENTRY_ALIGNMENT - 1) / ENTRY_ALIGNMENT * ENTRY_ALIGNMENT);

    // An arena with max(n, 1) free slots chained 0 → 1 → … → last, so it never starts without a slot.
    static Arena with_capacity(std::size_t n) {
        Arena arena(Empty{});
        const std::size_t count = n < 1 ? 1 : n;
        arena.items_.reserve(count);
        arena.push_free_slots(count, std::nullopt);
        return arena;
    }
    // The same as `with_capacity(1)`.
    Arena() : Arena(with_capacity(1)) {}

    // Stores `value` in the slot at the head of the free list (doubling the slot count when there is
    // none) and returns its index.
    Index insert(T value) {
        if (!free_list_head_) return insert_slow_path(std::move(value));
        const uint32_t slot = *free_list_head_;
        const Free* free = items_[slot].free();
        if (free == nullptr) fendry3d::panic("corrupt free list");
        free_list_head_ = free->next_free;
        ++len_;
        items_[slot].set_occupied(generation_, std::move(value));
        return Index(slot, generation_);
    }

    // Doubles the slot count, chaining the new slots k … 2k−1 in front of the old free list, then
    // inserts as usual.
    Index insert_slow_path(T value) {
        const std::size_t k = items_.size();
        const std::size_t added = k < 1 ? 1 : k;
        push_free_slots(added, free_list_head_);
        return insert(std::move(value));
    }

    // Takes the value out when `i` names a live value; otherwise changes nothing.
    std::optional<T> remove(Index i) {
        if (!contains(i)) return std::nullopt;
        Entry& entry = items_[i.index];
        std::optional<T> value(std::move(*entry.value()));
        entry.set_free(Free{free_list_head_});
        free_list_head_ = i.index;
        ++generation_;
        --len_;
        return value;
    }

    // The value named by `i`, or null when the slot is free or holds a value of another generation.
    const T* get(Index i) const {
        if (i.index >= items_.size()) return nullptr;
        const Entry& entry = items_[i.index];
        if (!entry.is_occupied() || entry.generation() != i.generation) return nullptr;
        return entry.value();
    }
    T* get_mut(Index i) { return const_cast<T*>(std::as_const(*this).get(i)); }
    bool contains(Index i) const { return get(i) != nullptr; }

    // The value named by `i`; stops with "No element at index" when there is none.
    const T& index(Index i) const {
        const T* value = get(i);
        if (value == nullptr) fendry3d::panic("No element at index");
        return *value;
    }
    T& index_mut(Index i) { return const_cast<T&>(std::as_const(*this).index(i)); }
    const T& operator[](Index i) const { return index(i); }
    T& operator[](Index i) { return index_mut(i); }

    // The value in `slot` whatever its generation, with the index that names it.
    std::optional<std::pair<Index, T*>> get_unknown_gen(uint32_t slot) {
        if (slot >= items_.size()) return std::nullopt;
        Entry& entry = items_[slot];
        if (!entry.is_occupied()) return std::nullopt;
        return std::pair<Index, T*>(Index(slot, entry.generation()), entry.value());
    }

    // Number of live values.
    std::size_t len() const { return static_cast<std::size_t>(len_); }
    bool is_empty() const { return len_ == 0; }
    // Number of slots, free or occupied.
    std::size_t capacity() const { return items_.size(); }
    // The generation the next insertion will carry.
    uint32_t generation() const { return generation_; }
    std::optional<uint32_t> free_list_head() const { return free_list_head_; }
    const std::vector<Entry>& items() const { return items_; }

    // Walks the occupied slots in slot order, yielding (index, value) pairs.
    template <bool Const>
    class Iter {
    public:
        using Value = std::conditional_t<Const, const T, T>;
        using Items = std::conditional_t<Const, const std::vector<Entry>, std::vector<Entry>>;
        using value_type = std::pair<Index, Value&>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iter() = default;
        Iter(Items* items, std::size_t slot) : items_(items), slot_(slot) { skip_free(); }

        value_type operator*() const {
            auto& entry = (*items_)[slot_];
            return value_type(Index(static_cast<uint32_t>(slot_), entry.generation()), *entry.value());
        }
        Iter& operator++() {
            ++slot_;
            skip_free();
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iter& o) const { return slot_ == o.slot_; }

    private:
        void skip_free() {
            while (slot_ < items_->size() && !(*items_)[slot_].is_occupied()) ++slot_;
        }
        Items* items_ = nullptr;
        std::size_t slot_ = 0;
    };

    Iter<false> begin() { return Iter<false>(&items_, 0); }
    Iter<false> end() { return Iter<false>(&items_, items_.size()); }
    Iter<true> begin() const { return Iter<true>(&items_, 0); }
    Iter<true> end() const { return Iter<true>(&items_, items_.size()); }

private:
    struct Empty {};
    explicit Arena(Empty) {}

    // Appends `count` free slots chained in order, the last pointing to `tail`, and makes the first
    // of them the head of the free list.
    void push_free_slots(std::size_t count, std::optional<uint32_t> tail) {
        const std::size_t first = items_.size();
        for (std::size_t s = first; s < first + count; ++s) {
            const bool last = s + 1 == first + count;
            const std::optional<uint32_t> next = last ? tail : std::optional<uint32_t>(static_cast<uint32_t>(s + 1));
            items_.emplace_back(std::in_place_type<Free>, Free{next});
        }
        free_list_head_ = static_cast<uint32_t>(first);
    }

    std::vector<Entry> items_;
    std::optional<uint32_t> free_list_head_;
    uint64_t len_ = 0;
    uint32_t generation_ = 0;
};

}  // namespace brandor
