#pragma once

// Collision reports: contacts of forceful level-against-level pairs, buffered per chart until the
// host drains them.

#include "engine/brandor/geometry/event_handler.hpp"

#include <jni.h>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// The reports of one chart, behind its own mutex; created with room for 16 reports.
struct ReportedCollisionBuffer {
    ReportedCollisionBuffer() { reports.reserve(16); }

    std::mutex mutex;
    std::vector<ReportedCollision> reports;
};

// The report buffers of one world by chart id, a sharded concurrent map.
using ReportBufferMap = tbb::concurrent_hash_map<std::uint16_t, std::shared_ptr<ReportedCollisionBuffer>>;

template <class T>
class RwLock;
struct CorvelSceneData;
struct PhysicsScene;

// Events below this total force (newtons, compared in single precision) file no report.
inline constexpr float REPORT_FORCE_THRESHOLD = 0.1f;
// The most reports one drain of a buffer returns; later ones are discarded.
inline constexpr std::size_t MAX_DRAINED_REPORTS = 100;
// Doubles per report in the host's array.
inline constexpr std::size_t DOUBLES_PER_REPORT = 15;

// Makes the side state that a step holds visible to the event handler on this thread while the
// guard lives, since the handler runs inside that hold and may not take the lock again.
class StepSideStateScope {
public:
    explicit StepSideStateScope(const CorvelSceneData& side);
    ~StepSideStateScope();
    StepSideStateScope(const StepSideStateScope&) = delete;
    StepSideStateScope& operator=(const StepSideStateScope&) = delete;

    // The side state held by the step running on this thread, or null.
    static const CorvelSceneData* current();

private:
    const CorvelSceneData* previous_;
};

// The library's event handler: files the contacts of forceful pairs of two level colliders into the
// report buffer of the chart of their sub-level.
class CorvelEventHandler final : public brandor::EventHandler {
public:
    CorvelEventHandler(std::shared_ptr<RwLock<CorvelSceneData>> side_state,
                       std::shared_ptr<ReportBufferMap> report_buffers)
        : side_state_(std::move(side_state)), report_buffers_(std::move(report_buffers)) {}

    // Collision events file nothing.
    void handle_collision_event(const brandor::RigidBodySet& bodies, const brandor::ColliderSet& colliders,
                                const brandor::CollisionEvent& event,
                                const brandor::ContactPair* contact_pair) const override;
    // Runs under the step's holds, so the side state is read without locking it again.
    void handle_contact_force_event(float dt, const brandor::RigidBodySet& bodies,
                                    const brandor::ColliderSet& colliders, const brandor::ContactPair& contact_pair,
                                    float total_force_magnitude) const override;

    // The same work on a side state the caller already holds.
    void file_reports(const CorvelSceneData& side, const brandor::ColliderSet& colliders,
                      const brandor::ContactPair& contact_pair, float total_force_magnitude) const;

private:
    std::shared_ptr<RwLock<CorvelSceneData>> side_state_;
    std::shared_ptr<ReportBufferMap> report_buffers_;
};

// Takes out at most the first 100 reports of `buffer` (discarding any later ones) and empties it;
// 15 doubles per report, oldest first.
std::vector<double> drain_reports(ReportedCollisionBuffer& buffer);

// The reports of one chart in the host's layout, emptying its buffer.
jdoubleArray clear_collisions(JNIEnv* env, jlong handle);

extern "C" {

// Drains the chart's collision reports: 15 doubles per report, at most 100 reports.
JNIEXPORT jdoubleArray JNICALL Java_velatrix_brandor_Brandor3D_clearCollisions(JNIEnv* env, jclass, jlong scene);

}  // extern "C"

}  // namespace vlx_brandor
