#pragma once

// A small world for the collision-detection tests: body and collider sets, islands, the broad and
// narrow phases, and a `detect` that runs one collision detection the way the pipeline step does
// (island membership of changed bodies, user changes, broad phase, pair events, contact and
// intersection passes, then all change flags cleared), so the tests drive the two phases through
// their own interfaces.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

namespace brandor::testing {

// Records every collision event, from whichever thread raises it.
class RecordingEventHandler final : public EventHandler {
public:
    struct Record {
        CollisionEvent event;
        bool with_pair = false;
        // The pair's `start_event_emitted` as the handler saw it.
        bool pair_start_event_emitted = false;
    };

    void handle_collision_event(const RigidBodySet&, const ColliderSet&, const CollisionEvent& event,
                                const ContactPair* pair) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({event, pair != nullptr, pair != nullptr && pair->start_event_emitted});
    }
    void handle_contact_force_event(float, const RigidBodySet&, const ColliderSet&, const ContactPair&,
                                    float) const override {}

    std::vector<Record> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Record> records_;
};

// Hooks with switchable behaviour that count their calls and remember the threads they ran on.
class RecordingHooks final : public PhysicsHooks {
public:
    // What `filter_contact_pair` answers; by default every pair is solved.
    std::function<std::optional<SolverFlags>(const PairFilterContext&)> contact_filter;
    // What `modify_solver_contacts` does; by default it halves every contact's friction.
    std::function<void(ContactModificationContext&)> modifier = [](ContactModificationContext& ctx) {
        for (SolverContact& c : ctx.solver_contacts) c.friction *= 0.5f;
    };

    std::optional<SolverFlags> filter_contact_pair(const PairFilterContext& context) const override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++filter_calls_;
        }
        return contact_filter ? contact_filter(context) : std::optional<SolverFlags>(SolverFlags::COMPUTE_IMPULSES);
    }
    bool filter_intersection_pair(const PairFilterContext&) const override { return true; }
    void modify_solver_contacts(ContactModificationContext& context) const override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++modify_calls_;
            modify_threads_.push_back(std::this_thread::get_id());
        }
        modifier(context);
    }

    int filter_calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return filter_calls_;
    }
    int modify_calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return modify_calls_;
    }
    std::vector<std::thread::id> modify_threads() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return modify_threads_;
    }

private:
    mutable std::mutex mutex_;
    mutable int filter_calls_ = 0;
    mutable int modify_calls_ = 0;
    mutable std::vector<std::thread::id> modify_threads_;
};

struct CollisionScene {
    StepSettings settings;
    // Length of the step each detection looks ahead over, seconds.
    float dt = 0.05f;
    RigidBodySet bodies;
    ColliderSet colliders;
    IslandManager islands;
    ImpulseJointSet joints;
    BroadPhaseBvh broad_phase;
    NarrowPhase narrow_phase;
    RecordingEventHandler events;
    RecordingHooks hooks;
    // The broad phase's events of the last detection.
    std::vector<BroadPhasePairEvent> pair_events;

    CollisionScene() = default;
    explicit CollisionScene(std::shared_ptr<const PersistentQueryDispatcher> dispatcher)
        : narrow_phase(std::move(dispatcher)) {}

    RigidBodyHandle add_body(RigidBodyBuilder builder, const fendry3d::Vec3& at) {
        builder.position = fendry3d::Pose::from_translation(at);
        return bodies.insert(builder);
    }
    RigidBodyHandle add_body(RigidBodyBuilder builder, const fendry3d::Pose& at) {
        builder.position = at;
        return bodies.insert(builder);
    }
    // A box collider of half extents `half` (metres) on `body`, at the body's origin.
    ColliderHandle add_box(RigidBodyHandle body, const fendry3d::Vec3& half,
                           const std::function<void(ColliderBuilder&)>& tweak = {}) {
        ColliderBuilder builder = ColliderBuilder::cuboid(half.x, half.y, half.z);
        if (tweak) tweak(builder);
        return colliders.insert_with_parent(builder.build(), body, bodies);
    }
    // A dynamic body at `at` carrying one box collider.
    std::pair<RigidBodyHandle, ColliderHandle> add_dynamic_box(const fendry3d::Vec3& at, const fendry3d::Vec3& half,
                                                               const std::function<void(ColliderBuilder&)>& tweak = {}) {
        const RigidBodyHandle body = add_body(RigidBodyBuilder::dynamic(), at);
        return {body, add_box(body, half, tweak)};
    }

    // Teleports a body and its colliders, marking the colliders moved.
    void move_body(RigidBodyHandle handle, const fendry3d::Pose& pose) {
        RigidBody& body = bodies.index_mut_internal(handle);
        body.position = pose;
        body.next_position = pose;
        body.update_world_mass_properties();
        update_collider_positions(body, colliders, colliders.modified_mut(), pose);
    }
    void move_body(RigidBodyHandle handle, const fendry3d::Vec3& at) {
        move_body(handle, fendry3d::Pose::from_translation(at));
    }

    // Switches a collider off or on as a caller would.
    void set_enabled(ColliderHandle handle, bool enabled) {
        Collider& collider = colliders.index_mut(handle);
        collider.enabled_state = enabled ? ColliderEnabled::Enabled : ColliderEnabled::Disabled;
        collider.changes.insert(ColliderChanges::ENABLED_OR_DISABLED);
    }

    // One collision detection, as the pipeline step runs it; new bodies first join their islands.
    void detect() {
        for (const RigidBodyHandle handle : bodies.take_modified()) islands.update_rigid_body_membership(bodies, handle);
        const std::vector<ColliderHandle> modified = colliders.take_modified();
        std::vector<ColliderHandle> removed = colliders.take_removed();
        for (const ColliderHandle handle : modified) {
            const Collider* collider = colliders.get(handle);
            if (collider != nullptr && !collider->is_enabled()) removed.push_back(handle);
        }
        pair_events.clear();
        broad_phase.update(settings, dt, colliders, bodies, modified, removed, pair_events);
        narrow_phase.handle_user_changes(islands, modified, removed, colliders, bodies, events);
        narrow_phase.apply_pair_events(islands, colliders, bodies, pair_events, events);
        narrow_phase.compute_contacts(settings.length_scale * settings.prediction_distance, dt,
                                      islands, bodies, colliders, joints, hooks, events);
        narrow_phase.compute_intersections(bodies, colliders, hooks, events);
        for (auto [handle, collider] : colliders.iter_mut_internal()) collider.changes = ColliderChanges::empty();
        for (auto [handle, body] : bodies.iter_mut_internal()) body.changes = RigidBodyChanges::empty();
        (void)bodies.take_modified();
    }
};

}  // namespace brandor::testing
