#pragma once

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"

namespace brandor {

class RigidBodySet;

// Groups interacting bodies into islands that are solved and put to sleep together.
//
// The island table, the awake list and the sleep queue are not kept yet: every body belongs to no
// island, so only the parts of the operations that touch a single body do anything. The operations
// keep the signatures that the body and collider sets call, so the island bookkeeping can grow behind
// them.
class IslandManager {
public:
    IslandManager() = default;

    // Takes a body that was removed from `bodies` (or disabled) out of the island named by `ids`, its
    // island membership at that moment. Without an island table no body is in an island, so there is
    // nothing to undo.
    void rigid_body_removed_or_disabled(RigidBodyHandle handle, const RigidBodyIds& ids, RigidBodySet& bodies);

    // Wakes a live body that is not fixed: it stops sleeping, becomes free to be queued as a sleep
    // candidate again (unless it is queued) and, when `strong`, restarts its sleep-ready time. Stale
    // handles and fixed bodies are left alone.
    void wake_up(RigidBodySet& bodies, RigidBodyHandle handle, bool strong);
};

}  // namespace brandor
