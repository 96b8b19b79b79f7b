#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/query_filter.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/partitioning/bvh/leaves.hpp"

namespace brandor {

using fendry3d::Aabb;
using fendry3d::NonlinearRigidMotion;
using fendry3d::Pose;
using fendry3d::Vec3;

namespace {

constexpr const char* MISSING_PARENT = "Could not find the ColliderParent component.";
// A fast body's collider lost its parent between the collect pass and a later pass.
constexpr const char* MISSING_PARENT_LATE = "collider of a fast body has no parent";

// min and max that keep the other operand when one is NaN.
float min_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
float max_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// Calls `f(handle, body)` for every awake body, island by island in awake order and within an
// island in its body order. A dead island stops with "key not present", a stale body handle with
// "No element at index".
template <class Bodies, class F>
void for_each_awake_body(const IslandManager& islands, Bodies& bodies, F&& f) {
    for (const uint64_t id : islands.awake()) {
        for (const RigidBodyHandle handle : islands.island(id).bodies) {
            if constexpr (std::is_const_v<Bodies>) {
                f(handle, bodies.index(handle));
            } else {
                f(handle, bodies.index_mut_internal(handle));
            }
        }
    }
}

// The pose `body` reaches after `dt` seconds of its force and torque, starting from the velocities
// `velocity`.
Pose predicted_pose(const RigidBody& body, float dt, const RigidBodyVelocity& velocity) {
    return body.integrate_forces_and_velocities(dt, body, velocity, body);
}

// An unordered pair of collider slots, as one key.
uint64_t slot_pair_key(ColliderHandle a, ColliderHandle b) {
    const uint32_t lo = std::min(a.id.index, b.id.index);
    const uint32_t hi = std::max(a.id.index, b.id.index);
    return (uint64_t(hi) << 32) | uint64_t(lo);
}

// Stores the swept box of every enabled collider of a fast body in the broad phase's tree, from its
// current pose to the pose its body takes at `end_pose(body)`.
template <class EndPose>
void store_swept_boxes(const StepSettings& settings, const RigidBodySet& bodies, const ColliderSet& colliders,
                       BroadPhaseBvh& broad_phase, EndPose&& end_pose) {
    const float margin = settings.length_scale * 0.01f;
    for (const auto& [handle, collider] : colliders.iter()) {
        if (!collider.is_enabled() || !collider.parent) continue;
        const RigidBody& body = bodies.index(collider.parent->handle);
        if (!body.sweep_active) continue;
        const Pose end = end_pose(body) * collider.parent->pos_wrt_parent;
        const Aabb aabb = collider.shape->compute_swept_aabb(collider.position, end);
        broad_phase.tree.insert_with_change_detection(aabb, handle.id.index, margin);
    }
}

// Calls `f(handle, collider)` for every collider whose box in the broad phase's tree meets `query`,
// in traversal order. A leaf whose slot is past the arena or empty is skipped.
template <class F>
void for_each_candidate(const BroadPhaseBvh& broad_phase, const RigidBodySet& bodies, const ColliderSet& colliders,
                        const Aabb& query, F&& f) {
    // The search lets every collider through; the filter stays so that a search with a narrower
    // filter reads the same.
    const QueryFilter filter;
    const auto& items = colliders.arena().items();
    for (const uint32_t leaf : fendry3d::Leaves(broad_phase.tree, query)) {
        if (leaf >= items.size()) continue;
        const Collider* collider = items[leaf].value();
        if (collider == nullptr) continue;
        const ColliderHandle handle = ColliderHandle::from_raw_parts(leaf, items[leaf].generation());
        if (!filter.test(bodies, handle, *collider)) continue;
        f(handle, *collider);
    }
}

// The smallest contact distance the narrow phase holds for the pair, metres; 0 without a contact.
float smallest_contact_distance(const NarrowPhase& narrow_phase, ColliderHandle c1, ColliderHandle c2) {
    const ContactPair* pair = narrow_phase.contact_pair(c1, c2);
    if (pair == nullptr) return 0.0f;
    const std::optional<DeepestContact> deepest = pair->find_deepest_contact();
    return deepest ? deepest->contact->dist : 0.0f;
}

// Whether the filter hook, when either collider asks for it, keeps the pair.
bool hook_keeps_pair(const PhysicsHooks& hooks, const RigidBodySet& bodies, const ColliderSet& colliders,
                     ColliderHandle h1, const Collider& c1, std::optional<RigidBodyHandle> b1, ColliderHandle h2,
                     const Collider& c2, std::optional<RigidBodyHandle> b2) {
    const bool asked = c1.active_hooks.contains(ActiveHooks::FILTER_CONTACT_PAIRS) ||
                       c2.active_hooks.contains(ActiveHooks::FILTER_CONTACT_PAIRS);
    if (!asked) return true;
    const PairFilterContext context{bodies, colliders, h1, h2, b1, b2};
    return hooks.filter_contact_pair(context).has_value();
}

// Two optional handles name no body on either side, or the same body on both.
bool same_or_no_bodies(std::optional<RigidBodyHandle> b1, std::optional<RigidBodyHandle> b2) {
    return (!b1 && !b2) || (b1 && b2 && *b1 == *b2);
}

// The body a handle names, or null when there is no handle or it finds nothing.
const RigidBody* find_body(const RigidBodySet& bodies, std::optional<RigidBodyHandle> handle) {
    return handle ? bodies.get(*handle) : nullptr;
}

// The heap's order: smallest time on top. A NaN time counts as later than every number, so it
// cannot break the heap's ordering; it is only ever taken last.
struct LaterTime {
    bool operator()(const TOIEntry& a, const TOIEntry& b) const {
        if (std::isnan(a.time)) return !std::isnan(b.time);
        if (std::isnan(b.time)) return false;
        return a.time > b.time;
    }
};
using TOIHeap = std::priority_queue<TOIEntry, std::vector<TOIEntry>, LaterTime>;

// Which pairs a sweep over a whole substep looks at.
enum class SweptPairs : uint8_t {
    // Pairs that can stop a body: no sensor, solver groups that meet.
    Solid,
    // Every pair whose collision groups meet, sensors and pairs the solver ignores included.
    All,
};

// Calls `f(body, h1, c1, h2, c2, b1, b2)` once for every unordered pair of a collider `c1` of an
// awake sweeping body and another collider `c2` whose box in the broad phase's tree meets the box
// `c1` sweeps over `dt` seconds of the body's solved motion: the pair must join two bodies (or one
// body and a collider without one), have collision groups that meet, pass `kind` and be kept by the
// filter hook. Bodies are taken in awake order and colliders in body order. A pair is recorded as
// seen before it is tested, so a pair refused once is not tested again from its other side.
template <class F>
void for_each_swept_pair(float dt, SweptPairs kind, const IslandManager& islands, const RigidBodySet& bodies,
                         const ColliderSet& colliders, const BroadPhaseBvh& broad_phase, const PhysicsHooks& hooks,
                         F&& f) {
    const bool solid = kind == SweptPairs::Solid;
    std::unordered_set<uint64_t> seen;
    for_each_awake_body(islands, bodies, [&](RigidBodyHandle, const RigidBody& body) {
        if (!body.sweep_active) return;
        const Pose end = predicted_pose(body, dt, {body.solved_linear_velocity, body.solved_angular_velocity});
        for (const ColliderHandle h1 : body.colliders) {
            const Collider& c1 = colliders.index(h1);
            if (!c1.parent) fendry3d::panic(MISSING_PARENT);
            if (solid && c1.is_sensor()) continue;
            const Aabb query = c1.shape->compute_swept_aabb(c1.position, end * c1.parent->pos_wrt_parent);
            for_each_candidate(broad_phase, bodies, colliders, query, [&](ColliderHandle h2, const Collider& c2) {
                if (h2 == h1) return;
                if (!seen.insert(slot_pair_key(h1, h2)).second) return;
                const std::optional<RigidBodyHandle> b1 = c1.parent_handle();
                const std::optional<RigidBodyHandle> b2 = c2.parent_handle();
                if (same_or_no_bodies(b1, b2)) return;
                if (solid && (c1.is_sensor() || c2.is_sensor())) return;
                if (!c1.collision_groups.test(c2.collision_groups)) return;
                if (solid && !c1.solver_groups.test(c2.solver_groups)) return;
                if (!hook_keeps_pair(hooks, bodies, colliders, h1, c1, b1, h2, c2, b2)) return;
                f(body, h1, c1, h2, c2, b1, b2);
            });
        }
    });
}

}  // namespace

NonlinearRigidMotion solved_motion(const RigidBody& body) {
    return {body.position, body.local_mass.local_center, body.solved_linear_velocity, body.solved_angular_velocity};
}

std::optional<TOIEntry> TOIEntry::try_from_colliders(const fendry3d::QueryDispatcher& dispatcher,
                                                     ColliderHandle handle1, ColliderHandle handle2,
                                                     const Collider& collider1, const Collider& collider2,
                                                     const RigidBody* body1, const RigidBody* body2,
                                                     std::optional<float> frozen1, std::optional<float> frozen2,
                                                     float start_time, float end_time, float smallest_dist) {
    if (!(start_time <= end_time)) fendry3d::panic("assertion failed: start_time <= end_time");
    if (body1 == nullptr && body2 == nullptr) return std::nullopt;

    // How fast the pair can close at most: a frozen side or a side without a body does not move.
    const auto side_speeds = [](const RigidBody* body, std::optional<float> frozen) {
        const float k = frozen ? 0.0f : 1.0f;
        if (body == nullptr) return std::pair<Vec3, float>(Vec3::zeros(), 0.0f);
        return std::pair<Vec3, float>(body->solved_linear_velocity * k,
                                      (body->solved_angular_velocity * k).norm() * body->sweep_reach);
    };
    const auto [v1, w1] = side_speeds(body1, frozen1);
    const auto [v2, w2] = side_speeds(body2, frozen2);
    const float closing_speed = (v2 - v1).norm() + w1 + w2;

    // The pair cannot close its thicknesses within the interval: no cast.
    const float dist = std::isnan(smallest_dist) ? 0.0f : std::max(smallest_dist, 0.0f);
    const float thickness = collider1.shape->ccd_thickness() + collider2.shape->ccd_thickness() + dist;
    if (thickness > (end_time - start_time) * closing_speed) return std::nullopt;

    const bool overlap_only =
        collider1.is_sensor() || collider2.is_sensor() || !collider1.solver_groups.test(collider2.solver_groups);

    const auto motion_of = [](const Collider& collider, const RigidBody* body, std::optional<float> frozen) {
        NonlinearRigidMotion motion;
        if (body == nullptr) {
            motion = NonlinearRigidMotion::constant_position(Pose::identity());
        } else if (body->sweep_active) {
            motion = solved_motion(*body);
        } else {
            // A slow body stays where the solver put it.
            motion = NonlinearRigidMotion::constant_position(body->next_position);
        }
        if (frozen) motion.freeze(*frozen);
        return motion.prepend(collider.parent ? collider.parent->pos_wrt_parent : collider.position);
    };
    const NonlinearRigidMotion motion1 = motion_of(collider1, body1, frozen1);
    const NonlinearRigidMotion motion2 = motion_of(collider2, body2, frozen2);

    const fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> hit = dispatcher.cast_shapes_nonlinear(
        motion1, *collider1.shape, motion2, *collider2.shape, start_time, end_time, overlap_only);
    // A pair the dispatcher cannot cast (one with a level collider) never hits.
    if (hit.is_unsupported() || !hit.value()) return std::nullopt;

    return TOIEntry{collider1.parent_handle(), collider2.parent_handle(), hit.value()->time, handle1, handle2,
                    overlap_only};
}

bool CCDSolver::update_ccd_active_flags(const IslandManager& islands, RigidBodySet& bodies, float dt,
                                        bool include_forces) const {
    std::vector<RigidBodyHandle> handles;
    for (const uint64_t id : islands.awake()) {
        const std::vector<RigidBodyHandle>& island = islands.island(id).bodies;
        handles.insert(handles.end(), island.begin(), island.end());
    }
    return update_ccd_active_flags(handles, bodies, dt, include_forces);
}

bool CCDSolver::update_ccd_active_flags(std::span<const RigidBodyHandle> handles, RigidBodySet& bodies, float dt,
                                        bool include_forces) const {
    // Each body's flag is its own; only whether any is set is shared.
    std::atomic<bool> any{false};
    parallel_pass(handles.size(), [&](std::size_t i) {
        // The records are scattered: ask for one a few bodies ahead.
        if (handles.size() >= RigidBodySet::FETCH_MIN_BODIES && i + 8 < handles.size()) bodies.prefetch(handles[i + 8]);
        RigidBody& body = bodies.index_mut_internal(handles[i]);
        if (!body.sweep_enabled) return;
        const float threshold = body.sweep_thickness / 10.0f;
        bool fast = false;
        if (include_forces) {
            // The speeds after the forces, compared with the threshold as they are: this check is
            // the looser one, run before a substep to decide whether it is worth splitting.
            const Vec3 v = body.solved_linear_velocity + body.force * dt;
            const Vec3 w = body.solved_angular_velocity + body.torque * dt;
            fast = v.norm() + w.norm() * body.sweep_reach > threshold;
        } else {
            const float speed = body.solved_linear_velocity.norm() + body.solved_angular_velocity.norm() * body.sweep_reach;
            fast = speed * dt > threshold;
        }
        body.sweep_active = fast;
        if (fast) any.store(true, std::memory_order_relaxed);
    });
    return any.load();
}

std::optional<float> CCDSolver::find_first_impact(float dt, const StepSettings& settings,
                                                  const IslandManager& islands, const RigidBodySet& bodies,
                                                  const ColliderSet& colliders, BroadPhaseBvh& broad_phase,
                                                  const NarrowPhase& narrow_phase, const PhysicsHooks& hooks) const {
    store_swept_boxes(settings, bodies, colliders, broad_phase, [dt](const RigidBody& body) {
        return predicted_pose(body, dt, body);
    });

    const fendry3d::QueryDispatcher& dispatcher = *narrow_phase.query_dispatcher;
    float earliest = dt;
    for_each_swept_pair(dt, SweptPairs::Solid, islands, bodies, colliders, broad_phase, hooks,
                        [&](const RigidBody& body, ColliderHandle h1, const Collider& c1, ColliderHandle h2,
                            const Collider& c2, std::optional<RigidBodyHandle>, std::optional<RigidBodyHandle> b2) {
                            const float dist = smallest_contact_distance(narrow_phase, h1, h2);
                            const std::optional<TOIEntry> toi = TOIEntry::try_from_colliders(
                                dispatcher, h1, h2, c1, c2, &body, find_body(bodies, b2), std::nullopt,
                                std::nullopt, 0.0f, earliest, dist);
                            // Each later cast ends at the earliest impact found so far.
                            if (toi) earliest = min_ignoring_nan(earliest, toi->time);
                        });

    if (earliest < dt) return earliest;
    return std::nullopt;
}

PredictedImpacts CCDSolver::predict_impacts_at_next_positions(float dt, const StepSettings& settings,
                                                              const IslandManager& islands,
                                                              const RigidBodySet& bodies,
                                                              const ColliderSet& colliders,
                                                              BroadPhaseBvh& broad_phase,
                                                              const NarrowPhase& narrow_phase,
                                                              const PhysicsHooks& hooks,
                                                              const EventHandler& events) const {
    store_swept_boxes(settings, bodies, colliders, broad_phase,
                      [](const RigidBody& body) { return body.next_position; });

    const fendry3d::QueryDispatcher& dispatcher = *narrow_phase.query_dispatcher;
    PredictedImpacts::FrozenBodies frozen;
    TOIHeap heap;

    // Collect: the first impact of every pair with a fast side over the whole substep. Sensors and
    // pairs the solver ignores take part here, as overlap-only entries, so that a sensor crossed
    // within the substep is found.
    for_each_swept_pair(dt, SweptPairs::All, islands, bodies, colliders, broad_phase, hooks,
                        [&](const RigidBody&, ColliderHandle h1, const Collider& c1, ColliderHandle h2,
                            const Collider& c2, std::optional<RigidBodyHandle> b1,
                            std::optional<RigidBodyHandle> b2) {
                            const float dist = smallest_contact_distance(narrow_phase, h1, h2);
                            const RigidBody* p1 = b1 ? &bodies.index(*b1) : nullptr;
                            const RigidBody* p2 = b2 ? &bodies.index(*b2) : nullptr;
                            std::optional<TOIEntry> toi = TOIEntry::try_from_colliders(
                                dispatcher, h1, h2, c1, c2, p1, p2, std::nullopt, std::nullopt, 0.0f, dt, dist);
                            if (toi) heap.push(*toi);
                        });

    if (heap.empty()) return PredictedImpacts::nothing();

    // Resolve: take impacts earliest first. A body is frozen at its first impact; the colliders of
    // newly frozen bodies are swept again from that time, since what they meet afterwards changes.
    std::vector<TOIEntry> overlaps;
    std::vector<ColliderHandle> resweep;
    const auto is_moving = [&](const RigidBody* body, std::optional<RigidBodyHandle> handle) {
        return body != nullptr && body->sweep_active && !frozen.contains(*handle);
    };
    while (!heap.empty()) {
        const TOIEntry toi = heap.top();
        heap.pop();
        if (!(toi.time <= dt)) fendry3d::panic("assertion failed: toi.toi <= dt");

        const RigidBody* q1 = find_body(bodies, toi.body1);
        const RigidBody* q2 = find_body(bodies, toi.body2);
        const bool freeze1 = is_moving(q1, toi.body1);
        const bool freeze2 = is_moving(q2, toi.body2);
        if (!freeze1 && !freeze2) continue;
        if (toi.overlap_only) {
            overlaps.push_back(toi);
            continue;
        }

        resweep.clear();
        if (freeze1) {
            frozen[*toi.body1] = toi.time;
            resweep.insert(resweep.end(), q1->colliders.begin(), q1->colliders.end());
        }
        if (freeze2) {
            frozen[*toi.body2] = toi.time;
            resweep.insert(resweep.end(), q2->colliders.begin(), q2->colliders.end());
        }

        for (const ColliderHandle h1 : resweep) {
            const Collider& c1 = colliders.index(h1);
            if (!c1.parent) fendry3d::panic(MISSING_PARENT_LATE);
            const RigidBody& owner = bodies.index(c1.parent->handle);
            const Aabb query =
                c1.shape->compute_swept_aabb(c1.position, owner.next_position * c1.parent->pos_wrt_parent);
            // No set of seen pairs here: the pairs of a frozen body are worth a second look. The
            // collider itself is met as a candidate and skipped as a pair of one body.
            for_each_candidate(broad_phase, bodies, colliders, query, [&](ColliderHandle h2, const Collider& c2) {
                const std::optional<RigidBodyHandle> b1 = c1.parent_handle();
                const std::optional<RigidBodyHandle> b2 = c2.parent_handle();
                if (same_or_no_bodies(b1, b2)) return;
                if (!c1.collision_groups.test(c2.collision_groups)) return;
                if (!hook_keeps_pair(hooks, bodies, colliders, h1, c1, b1, h2, c2, b2)) return;
                const auto frozen_time = [&](std::optional<RigidBodyHandle> b) -> std::optional<float> {
                    if (!b) return std::nullopt;
                    const auto found = frozen.find(*b);
                    return found == frozen.end() ? std::nullopt : std::optional<float>(found->second);
                };
                const std::optional<float> t1 = frozen_time(b1);
                const std::optional<float> t2 = frozen_time(b2);
                const RigidBody* p1 = find_body(bodies, b1);
                const RigidBody* p2 = find_body(bodies, b2);
                const bool moving1 = !t1 && p1 != nullptr && p1->sweep_active;
                const bool moving2 = !t2 && p2 != nullptr && p2->sweep_active;
                if (!moving1 && !moving2) return;
                const float dist = smallest_contact_distance(narrow_phase, h1, h2);
                std::optional<TOIEntry> next =
                    TOIEntry::try_from_colliders(dispatcher, h1, h2, c1, c2, p1, p2, t1, t2, toi.time, dt, dist);
                if (next) heap.push(*next);
            });
        }
    }

    // Sensors crossed completely within the substep: the narrow phase saw them apart at both of its
    // detections, so the crossing is reported here as a started and a stopped event.
    for (const TOIEntry& overlap : overlaps) {
        const Collider& c1 = colliders.index(overlap.collider1);
        const Collider& c2 = colliders.index(overlap.collider2);
        if (!c1.is_sensor() && !c2.is_sensor()) continue;

        const auto end_pose = [&](const Collider& collider, std::optional<RigidBodyHandle> handle) {
            if (!handle) return collider.position;
            const RigidBody& body = bodies.index(*handle);
            if (!collider.parent) fendry3d::panic(MISSING_PARENT_LATE);
            const auto found = frozen.find(*handle);
            const Pose pose =
                found != frozen.end() ? solved_motion(body).position_at_time(found->second) : body.next_position;
            return pose * collider.parent->pos_wrt_parent;
        };
        const Pose end1 = end_pose(c1, overlap.body1);
        const Pose end2 = end_pose(c2, overlap.body2);

        const bool before =
            dispatcher.intersection_test(c1.position.inverse() * c2.position, *c1.shape, *c2.shape).value_or(false);
        const bool after = dispatcher.intersection_test(end1.inverse() * end2, *c1.shape, *c2.shape).value_or(false);
        const bool wants_events = c1.active_events.contains(ActiveEvents::COLLISION_EVENTS) ||
                                  c2.active_events.contains(ActiveEvents::COLLISION_EVENTS);
        if (before || after || !wants_events) continue;
        events.handle_collision_event(
            bodies, colliders,
            CollisionEvent::started(overlap.collider1, overlap.collider2, CollisionEventFlags::SENSOR), nullptr);
        events.handle_collision_event(
            bodies, colliders,
            CollisionEvent::stopped(overlap.collider1, overlap.collider2, CollisionEventFlags::SENSOR), nullptr);
    }

    return PredictedImpacts{std::move(frozen)};
}

void CCDSolver::clamp_motions(float dt, RigidBodySet& bodies, const PredictedImpacts& impacts) const {
    if (impacts.is_nothing()) return;
    for (const auto& [handle, frozen_time] : *impacts.frozen_bodies) {
        RigidBody& body = bodies.index_mut_internal(handle);
        // A body is not stopped earlier than it takes to cross a small part of its thickness, so
        // that a resting contact does not hold it still for good.
        const float speed = body.solved_linear_velocity.norm() + body.solved_angular_velocity.norm() * body.sweep_reach;
        const float min_time = 0.15f * body.sweep_thickness * fendry3d::inv_unless_tiny(speed);
        const float t = max_ignoring_nan(frozen_time, min_ignoring_nan(dt, min_time));
        body.next_position = solved_motion(body).position_at_time(t);
    }
}

}  // namespace brandor
