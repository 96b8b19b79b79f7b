#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/partitioning/bvh/bvh.hpp"

namespace fendry3d {

// Box query over a tree: iterates, depth first, over the ids of the leaves whose stored boxes
// intersect the query box (closed test, so touching counts). The tree must not change while the
// iteration runs. Internal boxes are exact after a refit and enclosing after insertions, removals
// and rebuilds; after `Bvh::insert_or_update_partially` they are stale until the next refit.
//
//     for (std::uint32_t id : Leaves(tree, query)) { ... }
class Leaves {
public:
    Leaves(const Bvh& tree, const Aabb& query);

    // The next leaf id, or nothing when the iteration is over.
    std::optional<std::uint32_t> next();

    // Input iterator over the remaining ids, for range-for.
    class Iterator {
    public:
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit Iterator(Leaves* owner) : owner_(owner) { ++*this; }

        std::uint32_t operator*() const { return *current_; }
        Iterator& operator++() {
            current_ = owner_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

    private:
        Leaves* owner_ = nullptr;
        std::optional<std::uint32_t> current_;
    };

    Iterator begin() { return Iterator(this); }
    std::default_sentinel_t end() const { return {}; }

private:
    // Number of node references the stack holds before it moves to the heap.
    static constexpr std::size_t INLINE_STACK = 32;

    // Takes the slots of `wide` that meet the query: the left one is visited next, the right one
    // next only when the left was not taken, and pushed otherwise.
    void take(const BvhNodeWide& wide);
    void push(const BvhNode* node);
    const BvhNode* pop();

    const Bvh* tree_;
    Aabb query_;
    const BvhNode* next_ = nullptr;
    std::array<const BvhNode*, INLINE_STACK> inline_stack_{};
    std::size_t inline_len_ = 0;
    std::vector<const BvhNode*> spilled_;
};

}  // namespace fendry3d
