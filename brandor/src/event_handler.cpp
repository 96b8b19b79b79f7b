/*
 * Turns forceful contacts between two level colliders into reports and hands them to the host as a
 * flat array of doubles. The force event picks the side state, gathers one report per contact
 * point, finds the chart through a sub-level's record and appends to that chart's buffer. The
 * host's call later drains the same buffer, oldest reports first. Appending and draining both hold
 * the buffer's report lock, which also keeps the count of dropped reports in step with the list.
 */
#include "brandor/src/event_handler.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vlx_brandor {

namespace {

void widen(const fendry3d::Vec3& v, double (&out)[3]) {
    out[0] = static_cast<double>(v.x);
    out[1] = static_cast<double>(v.y);
    out[2] = static_cast<double>(v.z);
}

// An absent id (a chart's world) is written as −1; present ids as the signed host id they were made
// from, so that a sub-level −5 reads −5.0.
double host_id(const std::optional<std::uint64_t>& id) {
    // The step through a signed integer matters: the id stored as 2^64 − 5 would otherwise come
    // out near 1.8e19.
    return id.has_value() ? static_cast<double>(static_cast<std::int64_t>(*id)) : -1.0;
}

}  // namespace

void CorvelEventHandler::handle_collision_event(const brandor::RigidBodySet&, const brandor::ColliderSet&,
                                                const brandor::CollisionEvent&, const brandor::ContactPair*) const {}

void CorvelEventHandler::handle_contact_force_event(float, const brandor::RigidBodySet&,
                                                    const brandor::ColliderSet& colliders,
                                                    const brandor::ContactPair& contact_pair,
                                                    float total_force_magnitude) const {
    // A NaN force is kept: only a force that compares below the threshold is dropped.
    if (total_force_magnitude < REPORT_FORCE_THRESHOLD) return;
    if (const CorvelSceneData* held = step_states_->side()) {
        file_reports(*held, colliders, contact_pair, total_force_magnitude);
        return;
    }
    // The guard stays in scope until filing ends, because records are read by reference out of the
    // side state.
    const auto side = side_state_->read();
    file_reports(*side, colliders, contact_pair, total_force_magnitude);
}

void CorvelEventHandler::file_reports(const CorvelSceneData& side, const brandor::ColliderSet& colliders,
                                      const brandor::ContactPair& contact_pair, float total_force_magnitude) const {
    // Tested again because this method is public and can be called without going through the
    // event.
    if (total_force_magnitude < REPORT_FORCE_THRESHOLD) return;
    std::vector<ReportedCollision> collected;
    for (const auto& manifold : contact_pair.manifolds) {
        // Two manifolds with 4 and 2 points give 6 reports.
        for (const auto& contact : manifold.points) {
            // A stale handle stops the step.
            const brandor::Collider& first = colliders[contact_pair.collider1];
            const brandor::Collider& second = colliders[contact_pair.collider2];
            const LevelCollider* level1 = as_level_collider(*first.shape);
            const LevelCollider* level2 = as_level_collider(*second.shape);
            // Both shapes must be levels; for any other pair the list stays empty and nothing is
            // filed.
            if (level1 == nullptr || level2 == nullptr) continue;
            ReportedCollision report;
            report.sub_level_a = level1->sub_level_id;
            report.sub_level_b = level2->sub_level_id;
            widen(contact.point1, report.local_p1);
            widen(contact.point2, report.local_p2);
            widen(manifold.local_normal1, report.local_n1);
            widen(manifold.local_normal2, report.local_n2);
            // This is the force of the whole pair, not a share of it: 80 N over 6 points gives 6
            // reports of 80 each, so adding them up would overcount.
            report.force = static_cast<double>(total_force_magnitude);
            collected.push_back(report);
        }
    }
    if (collected.empty()) return;

    // The chart is that of the first report naming a sub-level, its first id when it has one.
    std::optional<std::uint64_t> id;
    // All reports here come from one pair and carry the same two ids, so the first one settles the
    // matter. With no first id and a second id of 7, the chart is that of sub-level 7. Two chart
    // worlds have no id at all, and their reports are let go.
    for (const ReportedCollision& report : collected) {
        if (report.sub_level_a.has_value() || report.sub_level_b.has_value()) {
            id = report.sub_level_a.has_value() ? report.sub_level_a : report.sub_level_b;
            break;
        }
    }
    if (!id.has_value()) return;
    const auto record = side.level_records.find(static_cast<std::int64_t>(*id));
    if (record == side.level_records.end()) return;

    std::shared_ptr<ReportedCollisionBuffer> buffer;
    {
        // The accessor locks the map entry, so it is confined to this block and released before
        // the buffer's own lock is taken. The copied shared pointer keeps the buffer alive even if
        // the entry is erased meanwhile.
        ReportBufferMap::const_accessor slot;
        if (!report_buffers_->find(slot, record->second.chart)) return;  // the chart was disposed
        buffer = slot->second;
    }
    if (buffer == nullptr) return;
    file_into(*buffer, collected, record->second.chart);
}

void file_into(ReportedCollisionBuffer& buffer, const std::vector<ReportedCollision>& collected, std::uint16_t chart) {
    const auto reports = buffer.reports.lock();
    reports->insert(reports->end(), collected.begin(), collected.end());
    if (reports->size() <= MAX_BUFFERED_REPORTS) return;
    // A host that never drains would otherwise make the buffer grow without end.
    const std::size_t excess = reports->size() - MAX_BUFFERED_REPORTS;
    // New reports go to the end, so the oldest are at the front. With 9,995 held and 8 added, the
    // size is 10,003 and the first 3 are erased.
    reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(excess));
    // A previous count of zero marks the first drop since a drain reset it. Relaxed ordering is
    // enough because both sides touch the counter under the report lock.
    if (buffer.dropped.fetch_add(excess, std::memory_order_relaxed) == 0) {
        log_lazy(Level::Warn, EVENT_TARGET, [&] {
            return "collision reports of chart " + std::to_string(chart) + " reached " +
                   std::to_string(MAX_BUFFERED_REPORTS) + ": the oldest are dropped until the next clearCollisions";
        });
    }
}

std::vector<double> host_layout(std::span<const ReportedCollision> reports) {
    std::vector<double> out;
    out.reserve(reports.size() * DOUBLES_PER_REPORT);
    for (const ReportedCollision& report : reports) {
        // The order is the contract with the host: index 0 and 1 the ids, 2 the force, 3 to 5 and
        // 6 to 8 the normals, 9 to 11 and 12 to 14 the points.
        out.push_back(host_id(report.sub_level_a));
        out.push_back(host_id(report.sub_level_b));
        out.push_back(report.force);
        out.insert(out.end(), std::begin(report.local_n1), std::end(report.local_n1));
        out.insert(out.end(), std::begin(report.local_n2), std::end(report.local_n2));
        out.insert(out.end(), std::begin(report.local_p1), std::end(report.local_p1));
        out.insert(out.end(), std::begin(report.local_p2), std::end(report.local_p2));
    }
    return out;
}

std::vector<double> drain_reports(ReportedCollisionBuffer& buffer) {
    return drain_reports(buffer, [](std::vector<double> values) { return values; });
}

jdoubleArray clear_collisions(JNIEnv* env, jlong handle) {
    // The local pointer keeps the scene, and so its buffer, alive through the drain. With 250
    // reports waiting, three calls return 1500, 1500 and 750 doubles.
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    return drain_reports(*scene->report_buffer, [&](const std::vector<double>& values) {
        return new_double_array(env, values);
    });
}

}  // namespace vlx_brandor

extern "C" {

JNIEXPORT jdoubleArray JNICALL Java_velatrix_brandor_Brandor3D_clearCollisions(JNIEnv* env, jclass, jlong scene) {
    return vlx_brandor::run_export(env, [&] { return vlx_brandor::clear_collisions(env, scene); });
}

}  // extern "C"
