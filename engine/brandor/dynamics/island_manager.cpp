#include "engine/brandor/dynamics/island_manager.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

namespace {

constexpr uint64_t NO_ISLAND = RigidBodyIds::NO_ISLAND;

// Wakes a body that is moved between islands or whose island wakes: a sleeping body records the
// change in `SLEEP`, and every body becomes free to be queued again unless it is queued. The
// sleep-ready time is kept.
void wake_moved_body(RigidBody& body) {
    if (body.sleeping) body.changes.insert(RigidBodyChanges::SLEEP);
    body.sleeping = false;
    if (body.sleep_state != RigidBodyActivation::SLEEP_STATE_QUEUED) {
        body.sleep_state = RigidBodyActivation::SLEEP_STATE_FREE;
    }
}

// Puts a body to sleep: it stops moving and counts as having been ready for its whole delay.
void put_to_sleep(RigidBody& body) {
    body.sleeping = true;
    body.sleep_ready_time = body.sleep_delay;
    body.linear_velocity = fendry3d::Vec3::zeros();
    body.angular_velocity = fendry3d::Vec3::zeros();
}

// Whether a body moves slowly enough to count towards its sleep delay. `length_scale` scales the
// linear threshold (length units per second) into metres per second; the angular one is in radians
// per second. A negative threshold never allows sleep, since x·|x| is then negative.
bool is_sleep_ready(const RigidBody& body, float length_scale) {
    const float s = body.linear_velocity.norm_squared();
    const float w = body.angular_velocity.norm_squared();
    switch (body.body_type) {
        case RigidBodyType::Fixed:
            return true;
        case RigidBodyType::KinematicPositionBased:
        case RigidBodyType::KinematicVelocityBased:
            return s == 0.0f && w == 0.0f;
        case RigidBodyType::Dynamic:
            break;
    }
    const float linear = body.linear_threshold * length_scale;
    const float angular = body.angular_threshold;
    return linear * std::fabs(linear) > s && angular * std::fabs(angular) > w;
}

}  // namespace

// ---- Table bookkeeping -----------------------------------------------------------------------

const Island& IslandManager::island(uint64_t id) const {
    const Island* found = get_island(id);
    if (found == nullptr) fendry3d::panic("key not present");
    return *found;
}

Island& IslandManager::island_mut(uint64_t id) { return const_cast<Island&>(std::as_const(*this).island(id)); }

const std::vector<RigidBodyHandle>& IslandManager::active_bodies() {
    if (active_bodies_stale_) {
        active_bodies_.clear();
        for (const uint64_t id : awake_) {
            const std::vector<RigidBodyHandle>& members = islands_[id]->bodies;
            active_bodies_.insert(active_bodies_.end(), members.begin(), members.end());
        }
        active_bodies_stale_ = false;
        ++active_bodies_version_;
    }
    return active_bodies_;
}

std::size_t IslandManager::awake_index_of(uint64_t id) const {
    const Island& found = island(id);
    if (!found.awake_index) fendry3d::panic("Internal error: island should be awake.");
    return static_cast<std::size_t>(*found.awake_index);
}

uint64_t IslandManager::take_new_id() {
    if (!free_ids_.empty()) {
        const uint64_t id = free_ids_.back();
        free_ids_.pop_back();
        return id;
    }
    // Without freed slots every slot is live, so the next id is the end of the table.
    const uint64_t id = live_count_;
    if (islands_.size() <= id) islands_.resize(id + 1);
    return id;
}

void IslandManager::remove_from_awake(uint64_t awake_index) {
    active_bodies_stale_ = true;
    awake_[awake_index] = awake_.back();
    awake_.pop_back();
    if (awake_index < awake_.size()) islands_[awake_[awake_index]]->awake_index = awake_index;
}

void IslandManager::free_island(uint64_t id) {
    active_bodies_stale_ = true;
    const std::optional<uint64_t> awake_index = islands_[id]->awake_index;
    islands_[id].reset();
    --live_count_;
    free_ids_.push_back(id);
    if (awake_index) remove_from_awake(*awake_index);
}

// ---- Membership ------------------------------------------------------------------------------

void IslandManager::add_rigid_body(RigidBodySet& bodies, RigidBodyHandle handle) {
    RigidBody* body = bodies.get_mut_internal(handle);
    if (body == nullptr || !body->enabled || body->is_fixed() || body->island_id != NO_ISLAND) return;
    active_bodies_stale_ = true;

    // An awake body joins the most recent awake island while that is small, so bodies created
    // together are solved together without waiting for the optimizer.
    if (!body->sleeping && !awake_.empty()) {
        const uint64_t last = awake_.back();
        Island& target = *islands_[last];
        if (target.len() < merge_size_) {
            body->island_id = last;
            body->island_index = target.len();
            target.bodies.push_back(handle);
            target.extra_solver_iterations = std::max(target.extra_solver_iterations, body->extra_solver_iterations);
            return;
        }
    }

    const uint64_t id = take_new_id();
    Island fresh;
    fresh.bodies.push_back(handle);
    fresh.extra_solver_iterations = body->extra_solver_iterations;
    if (!body->sleeping) {
        fresh.awake_index = awake_.size();
        awake_.push_back(id);
    }
    islands_[id] = std::move(fresh);
    ++live_count_;
    body->island_id = id;
    body->island_index = 0;
}

void IslandManager::update_rigid_body_membership(RigidBodySet& bodies, RigidBodyHandle handle) {
    const RigidBody* body = bodies.get(handle);
    if (body == nullptr) return;
    if (body->is_fixed() || !body->enabled) {
        // A fixed body in an island would keep it awake for ever (the sleep test never visits it)
        // and stay behind in an empty island when the others fall asleep.
        if (body->island_id != NO_ISLAND) {
            const RigidBodyIds ids = *body;
            rigid_body_removed_or_disabled(handle, ids, bodies);
        }
        return;
    }
    add_rigid_body(bodies, handle);
}

void IslandManager::rigid_body_removed_or_disabled(RigidBodyHandle handle, const RigidBodyIds& ids,
                                                   RigidBodySet& bodies) {
    if (ids.island_id >= islands_.size() || !islands_[ids.island_id]) return;
    Island& isl = *islands_[ids.island_id];
    const uint64_t index = ids.island_index;
    // A membership that does not match the island's list is stale; moving another body out would
    // corrupt two islands.
    if (index >= isl.bodies.size() || isl.bodies[index] != handle) return;

    active_bodies_stale_ = true;
    if (RigidBody* body = bodies.get_mut_internal(handle)) {
        body->island_id = NO_ISLAND;
        body->island_index = NO_ISLAND;
    }

    isl.bodies[index] = isl.bodies.back();
    isl.bodies.pop_back();
    if (index < isl.bodies.size()) {
        RigidBody* moved = bodies.get_mut(isl.bodies[index]);
        if (moved == nullptr) fendry3d::panic("Internal error: bodies must be removed from islands on at a times");
        moved->island_index = index;
    }

    if (isl.bodies.empty()) free_island(ids.island_id);
}

// ---- Waking and joining ----------------------------------------------------------------------

void IslandManager::wake_up(RigidBodySet& bodies, RigidBodyHandle handle, bool strong) {
    RigidBody* body = bodies.get_mut_internal(handle);
    if (body == nullptr || body->is_fixed()) return;
    body->RigidBodyActivation::wake_up(strong);

    if (body->island_id == NO_ISLAND) return;
    const uint64_t id = body->island_id;
    Island& isl = island_mut(id);
    if (!isl.is_sleeping()) return;

    isl.awake_index = awake_.size();
    awake_.push_back(id);
    active_bodies_stale_ = true;
    // The whole island wakes, so that the bodies resting on this one are solved with it.
    for (const RigidBodyHandle member : isl.bodies) wake_moved_body(bodies.index_mut(member));
}

void IslandManager::interaction_started_or_stopped(RigidBodySet& bodies, std::optional<RigidBodyHandle> handle1,
                                                   std::optional<RigidBodyHandle> handle2, bool started,
                                                   bool wake_up) {
    if (!handle1 || !handle2) {
        const std::optional<RigidBodyHandle> only = handle1 ? handle1 : handle2;
        if (only && wake_up) this->wake_up(bodies, *only, false);
        return;
    }

    if (wake_up) {
        this->wake_up(bodies, *handle1, false);
        this->wake_up(bodies, *handle2, false);
    }
    if (!started) return;

    const RigidBody* body1 = bodies.get(*handle1);
    const RigidBody* body2 = bodies.get(*handle2);
    // A pair queued before one of its bodies was removed or disabled joins nothing: such a body has
    // no island to join.
    if (body1 == nullptr || body2 == nullptr || !body1->enabled || !body2->enabled) return;

    if (body1->is_fixed()) {
        if (!body2->is_fixed() && body2->island_id == NO_ISLAND) {
            fendry3d::panic("assertion failed: rb2.is_fixed() || rb2.ids.active_island_id != usize::MAX");
        }
        return;
    }
    if (body1->island_id == NO_ISLAND) {
        fendry3d::panic("assertion failed: rb1.is_fixed() || rb1.ids.active_island_id != usize::MAX");
    }
    if (body2->is_fixed()) return;
    if (body2->island_id == NO_ISLAND) {
        fendry3d::panic("assertion failed: rb2.is_fixed() || rb2.ids.active_island_id != usize::MAX");
    }
    if (body1->island_id != body2->island_id) merge_islands(bodies, body1->island_id, body2->island_id);
}

void IslandManager::merge_islands(RigidBodySet& bodies, uint64_t id1, uint64_t id2) {
    if (id1 == id2) return;
    const Island& island1 = island(id1);
    const Island& island2 = island(id2);
    if (island1.is_sleeping() != island2.is_sleeping()) {
        fendry3d::panic("Internal error: cannot merge two island with different sleeping statuses.");
    }

    active_bodies_stale_ = true;
    // Moving the smaller island touches fewer bodies.
    const bool keep_second = island1.len() < island2.len();
    const uint64_t to_id = keep_second ? id2 : id1;
    const uint64_t from_id = keep_second ? id1 : id2;
    Island& to = *islands_[to_id];
    Island& from = *islands_[from_id];
    // Two sleeping islands make one sleeping island: waking the moved bodies would leave awake
    // bodies in an island that is not solved.
    const bool awake = !to.is_sleeping();

    for (const RigidBodyHandle handle : from.bodies) {
        RigidBody& body = bodies.index_mut_internal(handle);
        if (awake) wake_moved_body(body);
        body.island_id = to_id;
        body.island_index = to.len();
        to.bodies.push_back(handle);
        to.extra_solver_iterations = std::max(to.extra_solver_iterations, body.extra_solver_iterations);
    }
    free_island(from_id);
}

uint64_t IslandManager::extract_sub_island(RigidBodySet& bodies, uint64_t island_id,
                                           const std::vector<RigidBodyHandle>& set, bool sleeping) {
    (void)island(island_id);
    active_bodies_stale_ = true;
    // Taking the id first: growing the table would move the old island.
    const uint64_t new_id = take_new_id();
    Island& old = *islands_[island_id];

    Island fresh;
    fresh.bodies.reserve(set.size());
    for (const RigidBodyHandle handle : set) {
        RigidBody& body = bodies.index_mut_internal(handle);
        if (body.island_id != island_id) fendry3d::panic("assertion `left == right` failed");

        const uint64_t index = body.island_index;
        old.bodies[index] = old.bodies.back();
        old.bodies.pop_back();
        if (index < old.bodies.size()) bodies.index_mut_internal(old.bodies[index]).island_index = index;

        body.island_id = new_id;
        body.island_index = fresh.len();
        fresh.bodies.push_back(handle);
        fresh.extra_solver_iterations = std::max(fresh.extra_solver_iterations, body.extra_solver_iterations);
        if (sleeping) put_to_sleep(body);
    }

    if (!sleeping) {
        fresh.awake_index = awake_.size();
        awake_.push_back(new_id);
    }
    islands_[new_id] = std::move(fresh);
    ++live_count_;

    // An island emptied by the extraction would stay behind as a live island without bodies.
    if (islands_[island_id]->bodies.empty()) free_island(island_id);
    return new_id;
}

// ---- Walking contacts and joints -------------------------------------------------------------

void IslandManager::push_contacting_bodies(const std::vector<ColliderHandle>& attached, const ColliderSet& colliders,
                                           const ActiveContactGraph& contacts, std::vector<RigidBodyHandle>& stack) {
    for (const ColliderHandle collider : attached) {
        partners_.clear();
        contacts.push_active_contact_partners(collider, partners_);
        for (const ColliderHandle other : partners_) {
            if (const std::optional<RigidBodyHandle> parent = colliders.index(other).parent_handle()) {
                stack.push_back(*parent);
            }
        }
    }
}

void IslandManager::push_linked_bodies(const ImpulseJointSet& impulse_joints, RigidBodyHandle handle,
                                       std::vector<RigidBodyHandle>& stack) {
    impulse_joints.for_each_attached_joint(handle, [&](const ImpulseJoint& joint) {
        if (!joint.data.is_enabled()) return;
        stack.push_back(joint.body1 == handle ? joint.body2 : joint.body1);
    });
}

// ---- The per-substep pass --------------------------------------------------------------------

void IslandManager::update_islands_and_sleep(float dt, float length_scale, RigidBodySet& bodies,
                                             const ColliderSet& colliders, const ActiveContactGraph& contacts,
                                             const ImpulseJointSet& impulse_joints, bool kinematic_velocities,
                                             const AwakeBodyVisitor* visitor) {
    update_sleep_states(dt, length_scale, bodies, kinematic_velocities, visitor);
    process_sleep_candidates(bodies, colliders, contacts, impulse_joints);
    optimize_islands(bodies, colliders, contacts, impulse_joints);
}

void IslandManager::update_sleep_states(float dt, float length_scale, RigidBodySet& bodies, bool kinematic_velocities,
                                        const AwakeBodyVisitor* visitor) {
    // A zero-length substep gives no velocity.
    const float inv_dt = fendry3d::inv(dt);
    const std::vector<RigidBodyHandle>& handles = active_bodies();
    // Each body's own state over the pool; the bodies that became candidates are queued afterwards
    // on this thread, in awake order.
    newly_queued_.assign(handles.size(), 0);
    // Whether any body was queued: a settled scene that keeps moving queues none.
    std::atomic<bool> any_queued{false};
    parallel_pass(handles.size(), [&](std::size_t i) {
        // The records are scattered: ask for one a few bodies ahead.
        if (handles.size() >= RigidBodySet::FETCH_MIN_BODIES && i + 8 < handles.size())
            bodies.prefetch(handles[i + 8]);
        RigidBody& body = bodies.index_mut_internal(handles[i]);
        if (kinematic_velocities) body.follow_next_kinematic_position(inv_dt);
        if (is_sleep_ready(body, length_scale)) {
            body.sleep_ready_time += dt;
        } else {
            body.sleep_ready_time = 0.0f;
        }

        if (body.sleep_ready_time < body.sleep_delay) {
            body.sleep_state = RigidBodyActivation::SLEEP_STATE_FREE;
        } else if (body.sleep_state == RigidBodyActivation::SLEEP_STATE_FREE) {
            newly_queued_[i] = 1;
            if (!any_queued.load(std::memory_order_relaxed)) any_queued.store(true, std::memory_order_relaxed);
            body.sleep_state = RigidBodyActivation::SLEEP_STATE_QUEUED;
        }
        if (visitor != nullptr) visitor->visit(i, handles[i], body);
    });
    if (!any_queued.load(std::memory_order_relaxed)) return;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (newly_queued_[i] != 0) sleep_candidates_.push_back(SleepCandidate{handles[i]});
    }
}

uint64_t IslandManager::process_sleep_candidates(RigidBodySet& bodies, const ColliderSet& colliders,
                                                 const ActiveContactGraph& contacts,
                                                 const ImpulseJointSet& impulse_joints) {
    uint64_t budget = 0;
    std::vector<RigidBodyHandle> visited;

    // A fill already begun runs to its end, so the budget may be overshot by one fill.
    while (budget < SLEEP_BUDGET && !sleep_candidates_.empty()) {
        const SleepCandidate candidate = sleep_candidates_.front();
        sleep_candidates_.pop_front();

        RigidBody* start = bodies.get_mut_internal(candidate.handle);
        if (start == nullptr || start->sleep_state != RigidBodyActivation::SLEEP_STATE_QUEUED) continue;
        const uint64_t island_id = start->island_id;
        const Island* home = get_island(island_id);
        if (home == nullptr || home->is_sleeping()) continue;
        start->sleep_state = RigidBodyActivation::SLEEP_STATE_EXAMINED;

        stack_.clear();
        visited.clear();
        ++visit_stamp_;
        stack_.push_back(candidate.handle);
        uint64_t count = 0;
        bool aborted = false;
        bool not_ready = false;

        while (!stack_.empty()) {
            const RigidBodyHandle handle = stack_.back();
            stack_.pop_back();
            RigidBody& body = bodies.index_mut_internal(handle);
            if (body.is_fixed() || body.visit_stamp == visit_stamp_) continue;

            // Touching an awake body of another island: that island is not finished yet, so its
            // bodies may be queued again.
            if (body.island_id != island_id) {
                if (!body.sleeping) body.sleep_state = RigidBodyActivation::SLEEP_STATE_FREE;
                aborted = true;
                break;
            }
            if (body.sleeping) {
                aborted = true;
                break;
            }

            body.visit_stamp = visit_stamp_;
            ++count;
            // A connected body still moving keeps the whole group awake; the visited bodies stay
            // examined until one of them is found not ready again or is woken.
            if (body.sleep_ready_time < body.sleep_delay) {
                not_ready = true;
                break;
            }

            body.sleep_state = RigidBodyActivation::SLEEP_STATE_EXAMINED;
            visited.push_back(handle);
            push_contacting_bodies(body.colliders, colliders, contacts, stack_);
            push_linked_bodies(impulse_joints, handle, stack_);
        }

        if (aborted) {
            for (const RigidBodyHandle handle : visited) {
                RigidBody& body = bodies.index_mut_internal(handle);
                if (!body.sleeping) body.sleep_state = RigidBodyActivation::SLEEP_STATE_FREE;
            }
        } else if (!not_ready) {
            Island& isl = *islands_[island_id];
            if (count == isl.len()) {
                for (const RigidBodyHandle handle : isl.bodies) put_to_sleep(bodies.index_mut_internal(handle));
                if (!isl.awake_index) fendry3d::panic("internal error: entered unreachable code");
                const uint64_t awake_index = *isl.awake_index;
                isl.awake_index.reset();
                remove_from_awake(awake_index);
            } else {
                extract_sub_island(bodies, island_id, visited, true);
                // An extraction moves every visited body once more.
                count *= 2;
            }
        }
        budget += count;
    }
    return budget;
}

void IslandManager::optimize_islands(RigidBodySet& bodies, const ColliderSet& colliders,
                                     const ActiveContactGraph& contacts, const ImpulseJointSet& impulse_joints) {
    if (optimizer_count_ % 2 == 1) {
        split_islands(bodies, colliders, contacts, impulse_joints);
    } else {
        merge_small_islands(bodies);
    }
    ++optimizer_count_;
}

IslandManager::SplitSearch IslandManager::collect_split_set(RigidBodySet& bodies, uint64_t id,
                                                            const ColliderSet& colliders,
                                                            const ActiveContactGraph& contacts,
                                                            const ImpulseJointSet& impulse_joints,
                                                            std::vector<RigidBodyHandle>& set) {
    set.clear();
    stack_.clear();
    ++visit_stamp_;

    // The island's list is not changed while the set is gathered, only once it is split off.
    const std::vector<RigidBodyHandle>& members = islands_[id]->bodies;
    for (std::size_t s = 0; s < members.size(); ++s) {
        stack_.push_back(members[s]);
        while (!stack_.empty()) {
            const RigidBodyHandle handle = stack_.back();
            stack_.pop_back();
            RigidBody& body = bodies.index_mut(handle);
            if (body.is_fixed() || body.visit_stamp == visit_stamp_) continue;
            // A group reaching into another island cannot be moved out whole: leave the island as it
            // is for this run.
            if (body.island_id != id) return SplitSearch::EndRun;
            if (body.sleeping) fendry3d::panic("assertion failed: !rb.activation.sleeping");

            body.visit_stamp = visit_stamp_;
            set.push_back(handle);
            // A connected group larger than the split size cannot go whole, and the part not yet
            // reached would be cut off from the rest if a later start body gathered it, so the
            // island is not split in this run.
            if (set.size() > split_size_) {
                set.clear();
                stack_.clear();
                return SplitSearch::EndRun;
            }
            push_contacting_bodies(body.colliders, colliders, contacts, stack_);
            push_linked_bodies(impulse_joints, handle, stack_);
        }

        if (set.empty()) return SplitSearch::EndRun;
        if (set.size() >= merge_size_) return SplitSearch::Found;
    }
    return SplitSearch::Exhausted;
}

void IslandManager::split_islands(RigidBodySet& bodies, const ColliderSet& colliders,
                                  const ActiveContactGraph& contacts, const ImpulseJointSet& impulse_joints) {
    if (split_cursor_ >= awake_.size()) split_cursor_ = 0;
    std::vector<RigidBodyHandle> set;
    for (std::size_t i = split_cursor_; i < awake_.size(); ++i) {
        const uint64_t id = awake_[i];
        if (islands_[id]->len() <= split_size_) {
            split_cursor_ = i + 1;
            continue;
        }
        switch (collect_split_set(bodies, id, colliders, contacts, impulse_joints, set)) {
            case SplitSearch::Found:
                // The cursor stays on this island: what is left of it may still be too large.
                extract_sub_island(bodies, id, set, false);
                return;
            case SplitSearch::EndRun:
                return;
            case SplitSearch::Exhausted:
                // Only small groups: none of them is worth its own island.
                break;
        }
    }
}

void IslandManager::merge_small_islands(RigidBodySet& bodies) {
    if (merge_cursor_ >= awake_.size()) merge_cursor_ = 0;
    for (std::size_t i = merge_cursor_; i < awake_.size(); ++i) {
        const Island& a = *islands_[awake_[i]];
        if (a.len() >= merge_size_) continue;
        merge_cursor_ = i + 1;

        bool cursor_moved = false;
        for (std::size_t j = i + 1; j < awake_.size(); ++j) {
            const Island& b = *islands_[awake_[j]];
            if (b.len() >= merge_size_) continue;
            // Islands asking for different iteration counts are kept apart: merging would make one
            // of them pay for iterations it did not ask for.
            if (b.extra_solver_iterations == a.extra_solver_iterations) {
                merge_islands(bodies, awake_[i], awake_[j]);
                return;
            }
            if (!cursor_moved) {
                merge_cursor_ = j;
                cursor_moved = true;
            }
        }
        return;
    }
    merge_cursor_ = 0;
}

}  // namespace brandor
