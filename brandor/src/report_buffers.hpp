#pragma once

// The collision reports of each chart, filed during steps and drained by the host.

#include "brandor/src/locks.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vlx_brandor {

// One contact of a reported pair, in the local frames of the pair's two colliders.
struct ReportedCollision {
    // Sub-level id of the first collider's level shape; absent for a chart's world collider.
    std::optional<std::uint64_t> sub_level_a;
    // The same for the second collider.
    std::optional<std::uint64_t> sub_level_b;
    // The contact point in the first and in the second collider's local frame, length units.
    double local_p1[3] = {0.0, 0.0, 0.0};
    double local_p2[3] = {0.0, 0.0, 0.0};
    // The manifold normal in the first and in the second collider's local frame.
    double local_n1[3] = {0.0, 0.0, 0.0};
    double local_n2[3] = {0.0, 0.0, 0.0};
    // The pair's total contact force magnitude, N.
    double force = 0.0;
};

// The reports of one chart, behind its own lock (fifth in the lock order); created with room for
// 16 reports.
struct ReportedCollisionBuffer {
    ReportedCollisionBuffer() { reports.lock()->reserve(16); }

    Mutex<std::vector<ReportedCollision>, LockRank::report_buffer> reports;
    // Reports dropped past the buffer's bound since the last drain; changed under `reports`' lock.
    std::atomic<std::uint64_t> dropped{0};
};

// The report buffers of one world by chart id, a sharded concurrent map.
using ReportBufferMap = tbb::concurrent_hash_map<std::uint16_t, std::shared_ptr<ReportedCollisionBuffer>>;

}  // namespace vlx_brandor
