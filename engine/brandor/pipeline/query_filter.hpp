#pragma once

// Which colliders a query looks at: continuous collision passes every candidate collider through a
// `QueryFilter` before it casts against it.

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/brandor/data/flag_set.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/collider.hpp"

namespace brandor {

class RigidBodySet;

// Kinds of collider a query leaves out.
struct QueryFilterFlags : FlagSet<QueryFilterFlags, uint32_t> {
    using FlagSet::FlagSet;
    // Colliders without a body or on a fixed body.
    static const QueryFilterFlags EXCLUDE_FIXED;
    // Colliders on a kinematic body of either kind.
    static const QueryFilterFlags EXCLUDE_KINEMATIC;
    // Colliders on a dynamic body.
    static const QueryFilterFlags EXCLUDE_DYNAMIC;
    static const QueryFilterFlags EXCLUDE_SENSORS;
    // Colliders that are not sensors.
    static const QueryFilterFlags EXCLUDE_SOLIDS;
    static const QueryFilterFlags ONLY_DYNAMIC;
    static const QueryFilterFlags ONLY_KINEMATIC;
    static const QueryFilterFlags ONLY_FIXED;
};
inline constexpr QueryFilterFlags QueryFilterFlags::EXCLUDE_FIXED{0x1};
inline constexpr QueryFilterFlags QueryFilterFlags::EXCLUDE_KINEMATIC{0x2};
inline constexpr QueryFilterFlags QueryFilterFlags::EXCLUDE_DYNAMIC{0x4};
inline constexpr QueryFilterFlags QueryFilterFlags::EXCLUDE_SENSORS{0x8};
inline constexpr QueryFilterFlags QueryFilterFlags::EXCLUDE_SOLIDS{0x10};
inline constexpr QueryFilterFlags QueryFilterFlags::ONLY_DYNAMIC = EXCLUDE_FIXED | EXCLUDE_KINEMATIC;
inline constexpr QueryFilterFlags QueryFilterFlags::ONLY_KINEMATIC = EXCLUDE_FIXED | EXCLUDE_DYNAMIC;
inline constexpr QueryFilterFlags QueryFilterFlags::ONLY_FIXED = EXCLUDE_KINEMATIC | EXCLUDE_DYNAMIC;

// A filter over colliders: kinds to leave out, groups to match, one collider and one body to skip,
// and an optional predicate of the caller's. An empty filter lets every collider pass.
struct QueryFilter {
    // The caller's last word on a collider that passed every other rule.
    using Predicate = std::function<bool(ColliderHandle, const Collider&)>;

    QueryFilterFlags flags;
    std::optional<CollisionGroups> groups;
    std::optional<ColliderHandle> exclude_collider;
    std::optional<RigidBodyHandle> exclude_rigid_body;
    Predicate predicate;

    // Whether `collider` (named `handle`) passes the filter.
    bool test(const RigidBodySet& bodies, ColliderHandle handle, const Collider& collider) const;
};

}  // namespace brandor
