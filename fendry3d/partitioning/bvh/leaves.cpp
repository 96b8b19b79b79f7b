#include "fendry3d/partitioning/bvh/leaves.hpp"

namespace fendry3d {

Leaves::Leaves(const Bvh& tree, const Aabb& query) : tree_(&tree), query_(query) {
    if (!tree.nodes.empty()) take(tree.nodes[0]);
}

void Leaves::take(const BvhNodeWide& wide) {
    // The empty right slot of a one-leaf root is never taken: its all-zero box could meet the
    // query, and following it would lead back to the root.
    const bool left = !wide.left.is_empty() && wide.left.intersects(query_);
    const bool right = !wide.right.is_empty() && wide.right.intersects(query_);
    if (left) {
        next_ = &wide.left;
        if (right) push(&wide.right);
    } else if (right) {
        next_ = &wide.right;
    }
}

void Leaves::push(const BvhNode* node) {
    if (inline_len_ < INLINE_STACK) {
        inline_stack_[inline_len_++] = node;
    } else {
        spilled_.push_back(node);
    }
}

const BvhNode* Leaves::pop() {
    if (!spilled_.empty()) {
        const BvhNode* node = spilled_.back();
        spilled_.pop_back();
        return node;
    }
    if (inline_len_ == 0) return nullptr;
    return inline_stack_[--inline_len_];
}

std::optional<std::uint32_t> Leaves::next() {
    while (true) {
        const BvhNode* node = next_;
        next_ = nullptr;
        if (node == nullptr) {
            node = pop();
            if (node == nullptr) return std::nullopt;
        }
        if (node->is_leaf()) return node->children;
        take(tree_->wide_node(node->children));
    }
}

}  // namespace fendry3d
