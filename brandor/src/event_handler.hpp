#pragma once

// Collision reports: contacts of forceful level-against-level pairs, buffered per chart until the
// host drains them.

#include "brandor/src/logging.hpp"
#include "brandor/src/report_buffers.hpp"
#include "brandor/src/side_state.hpp"
#include "brandor/src/step_states.hpp"
#include "engine/brandor/geometry/event_handler.hpp"

#include <jni.h>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx_brandor {

struct CorvelSceneData;
struct PhysicsScene;

// Events below this total force (newtons, compared in single precision) file no report.
inline constexpr float REPORT_FORCE_THRESHOLD = 0.1f;
// The most reports one drain of a buffer returns; later ones stay for the next drain.
inline constexpr std::size_t MAX_DRAINED_REPORTS = 100;
// The most reports a buffer keeps between drains; past it the oldest are dropped.
inline constexpr std::size_t MAX_BUFFERED_REPORTS = 10000;
// Target of the event handler's log records.
inline constexpr std::string_view EVENT_TARGET = "vlx_brandor::event_handler";
// Doubles per report in the host's array.
inline constexpr std::size_t DOUBLES_PER_REPORT = 15;

// The library's event handler: files the contacts of forceful pairs of two level colliders into the
// report buffer of the chart of their sub-level.
class CorvelEventHandler final : public brandor::EventHandler {
public:
    CorvelEventHandler(std::shared_ptr<SideState> side_state, std::shared_ptr<ReportBufferMap> report_buffers,
                       std::shared_ptr<const StepStates> step_states)
        : side_state_(std::move(side_state)),
          report_buffers_(std::move(report_buffers)),
          step_states_(std::move(step_states)) {}

    // Collision events file nothing.
    void handle_collision_event(const brandor::RigidBodySet& bodies, const brandor::ColliderSet& colliders,
                                const brandor::CollisionEvent& event,
                                const brandor::ContactPair* contact_pair) const override;
    // Inside a step the side state is read through the step's hold (the world's step states);
    // called on its own, the handler takes it itself.
    void handle_contact_force_event(float dt, const brandor::RigidBodySet& bodies,
                                    const brandor::ColliderSet& colliders, const brandor::ContactPair& contact_pair,
                                    float total_force_magnitude) const override;

    // The same work on a side state the caller already holds.
    void file_reports(const CorvelSceneData& side, const brandor::ColliderSet& colliders,
                      const brandor::ContactPair& contact_pair, float total_force_magnitude) const;

private:
    std::shared_ptr<SideState> side_state_;
    std::shared_ptr<ReportBufferMap> report_buffers_;
    std::shared_ptr<const StepStates> step_states_;
};

// Appends `collected` to the buffer of chart `chart`. Past `MAX_BUFFERED_REPORTS` the oldest reports
// are dropped; the first drop since the last drain is told in a log line, and the drain tells how
// many were dropped.
void file_into(ReportedCollisionBuffer& buffer, const std::vector<ReportedCollision>& collected, std::uint16_t chart);

// `reports` in the host's layout: 15 doubles per report, in order.
std::vector<double> host_layout(std::span<const ReportedCollision> reports);

// Hands the oldest reports of `buffer`, at most 100, in the host's layout to `deliver`, and only
// then takes them out of the buffer, so that a failing `deliver` loses none; later reports stay for
// the next drain, oldest first. `deliver`'s result.
template <class Deliver>
auto drain_reports(ReportedCollisionBuffer& buffer, Deliver&& deliver) {
    const auto reports = buffer.reports.lock();
    const std::size_t count = std::min(reports->size(), MAX_DRAINED_REPORTS);
    auto delivered = deliver(host_layout(std::span<const ReportedCollision>(reports->data(), count)));
    reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(count));
    if (const std::uint64_t dropped = buffer.dropped.exchange(0, std::memory_order_relaxed); dropped != 0) {
        log_lazy(Level::Warn, EVENT_TARGET, [&] {
            return std::to_string(dropped) + " collision reports were dropped since the last clearCollisions";
        });
    }
    return delivered;
}

// As above, returning the doubles.
std::vector<double> drain_reports(ReportedCollisionBuffer& buffer);

// The oldest reports of one chart, at most 100, in a new host array.
jdoubleArray clear_collisions(JNIEnv* env, jlong handle);

extern "C" {

// Drains the chart's collision reports: 15 doubles per report, at most 100 reports.
JNIEXPORT jdoubleArray JNICALL Java_velatrix_brandor_Brandor3D_clearCollisions(JNIEnv* env, jclass, jlong scene);

}  // extern "C"

}  // namespace vlx_brandor
