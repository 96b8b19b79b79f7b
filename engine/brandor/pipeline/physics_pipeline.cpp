#include "engine/brandor/pipeline/physics_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "engine/brandor/data/prefetch.hpp"
#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"
#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Vec3;

namespace {

// Adds the wall-clock time from its making to `stop` (or its end) to `slot`, nanoseconds. Made with
// `on` false it reads no clock, so a step without counting pays one branch per phase.
class PhaseTimer {
public:
    PhaseTimer(bool on, uint64_t& slot) : slot_(on ? &slot : nullptr) {
        if (slot_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;
    ~PhaseTimer() { stop(); }

    void stop() {
        if (slot_ == nullptr) return;
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        *slot_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        slot_ = nullptr;
    }

private:
    uint64_t* slot_;
    std::chrono::steady_clock::time_point start_;
};

// The smaller of two thresholds, ignoring a NaN side.
float min_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// Sets or clears, on a collider or joint attached to a body, the switch that the body's own switch
// drives: `enabled` turns on what the body had turned off, and otherwise turns off what is on.
// Colliders that the caller turned off stay off.
void follow_parent_enabled(Collider& collider, bool enabled) {
    if (enabled) {
        if (collider.enabled_state == ColliderEnabled::DisabledByParent)
            collider.enabled_state = ColliderEnabled::Enabled;
    } else if (collider.enabled_state == ColliderEnabled::Enabled) {
        collider.enabled_state = ColliderEnabled::DisabledByParent;
    }
}

void follow_body_enabled(ImpulseJoint& joint, bool enabled) {
    if (enabled) {
        if (joint.data.enabled_state == JointEnabled::DisabledByAttachedBody)
            joint.data.enabled_state = JointEnabled::Enabled;
    } else if (joint.data.enabled_state == JointEnabled::Enabled) {
        joint.data.enabled_state = JointEnabled::DisabledByAttachedBody;
    }
}

// How far ahead of the body it works on a pass over the awake bodies asks for the records it reads:
// a body's record first, then the list of its colliders, then those colliders' records (and, for a
// pass that computes their boxes, their shapes), each stage a few bodies before the next one needs
// it. The records are large and scattered enough that waiting for each in turn costs more than the
// work done on it; a pass over fewer than `RigidBodySet::FETCH_MIN_BODIES` bodies asks for nothing.
constexpr std::size_t FETCH_BODY_AHEAD = 12;
constexpr std::size_t FETCH_LIST_AHEAD = 6;
constexpr std::size_t FETCH_COLLIDERS_AHEAD = 3;
constexpr std::size_t FETCH_SHAPES_AHEAD = 1;
constexpr std::size_t FETCH_MIN_BODIES = RigidBodySet::FETCH_MIN_BODIES;
// The shapes are asked for only in passes over more bodies than this: below it they stay in cache.
constexpr std::size_t FETCH_SHAPES_MIN_BODIES = 8192;

void fetch_body_ahead(const RigidBodySet& bodies, std::span<const RigidBodyHandle> handles, std::size_t i) {
    if (handles.size() >= FETCH_MIN_BODIES && i + FETCH_BODY_AHEAD < handles.size())
        bodies.prefetch(handles[i + FETCH_BODY_AHEAD]);
}

// `listed`, when not 0, is the size of the whole pass, which decides what is asked for, when
// `handles` is only the part of it whose records may be asked for. With `tree`, the colliders'
// leaves in it are asked for too.
void fetch_body_and_colliders_ahead(const RigidBodySet& bodies, const ColliderSet& colliders,
                                    std::span<const RigidBodyHandle> handles, std::size_t i, bool shapes = false,
                                    std::size_t listed = 0, const fendry3d::Bvh* tree = nullptr) {
    if (listed == 0) listed = handles.size();
    if (listed < FETCH_MIN_BODIES) return;
    if (i + FETCH_BODY_AHEAD < handles.size()) bodies.prefetch(handles[i + FETCH_BODY_AHEAD]);
    if (i + FETCH_LIST_AHEAD < handles.size()) {
        if (const RigidBody* body = bodies.get(handles[i + FETCH_LIST_AHEAD]))
            prefetch_bytes(body->colliders.data(), body->colliders.size() * sizeof(ColliderHandle));
    }
    if (i + FETCH_COLLIDERS_AHEAD < handles.size()) {
        if (const RigidBody* body = bodies.get(handles[i + FETCH_COLLIDERS_AHEAD])) {
            for (const ColliderHandle c : body->colliders) {
                colliders.prefetch(c);
                if (tree == nullptr) continue;
                if (const fendry3d::BvhNode* leaf = tree->leaf_node(c.id.index)) prefetch_bytes(leaf, sizeof(*leaf));
            }
        }
    }
    if (shapes && listed >= FETCH_SHAPES_MIN_BODIES && i + FETCH_SHAPES_AHEAD < handles.size()) {
        if (const RigidBody* body = bodies.get(handles[i + FETCH_SHAPES_AHEAD])) {
            for (const ColliderHandle c : body->colliders)
                if (const Collider* collider = colliders.get(c)) __builtin_prefetch(collider->shape.get());
        }
    }
}

// Marks an attached collider modified (queued once in `modified`) with `change`.
void mark_collider(ColliderSet& colliders, ModifiedColliders& modified, ColliderHandle handle,
                   ColliderChanges change) {
    Collider& collider = colliders.index_mut_internal(handle);
    modified.push_once(handle, collider);
    collider.changes.insert(change);
}

}  // namespace

void handle_user_changes_to_colliders(RigidBodySet& bodies, ColliderSet& colliders,
                                      std::span<const ColliderHandle> modified_colliders) {
    for (const ColliderHandle handle : modified_colliders) {
        Collider* collider = colliders.get_mut_internal(handle);
        if (collider == nullptr || !collider->parent) continue;

        if (collider->changes.contains(ColliderChanges::PARENT)) {
            const RigidBody& parent = bodies.index(collider->parent->handle);
            collider->refresh_portal_prefixed_pose(parent.position);
        }

        if (collider->changes.intersects(ColliderChanges::PARENT_MASS_MASK)) {
            if (RigidBody* body = bodies.get_mut(collider->parent->handle)) {
                body->changes.insert(RigidBodyChanges::LOCAL_MASS_PROPERTIES);
            }
        }
    }
}

void handle_user_changes_to_rigid_bodies(IslandManager& islands, RigidBodySet& bodies, ColliderSet& colliders,
                                         ImpulseJointSet& impulse_joints,
                                         std::span<const RigidBodyHandle> modified_bodies,
                                         ModifiedColliders& modified_colliders) {
    // Waking one body marks the bodies of its island modified with `SLEEP`; each body is handled by
    // the flags it carried when the step began, so take them all before anything changes.
    std::vector<RigidBodyChanges> initial_changes;
    initial_changes.reserve(modified_bodies.size());
    for (const RigidBodyHandle handle : modified_bodies) {
        const RigidBody* body = bodies.get(handle);
        initial_changes.push_back(body != nullptr ? body->changes : RigidBodyChanges::empty());
    }

    for (std::size_t i = 0; i < modified_bodies.size(); ++i) {
        const RigidBodyHandle handle = modified_bodies[i];
        if (bodies.get(handle) == nullptr) continue;
        const RigidBodyChanges changes = initial_changes[i];

        // Island membership: an enabled body that is not fixed gets an island when it has
        // none; a disabled body, and one made fixed, leaves its island. (A fixed body left in its
        // island would keep it awake for ever, and an island emptied that way would never be freed.)
        islands.update_rigid_body_membership(bodies, handle);

        RigidBody& body = bodies.index_mut_internal(handle);

        // A body whose sleep state or type the caller changed wakes its island.
        if (changes.intersects(RigidBodyChanges::SLEEP | RigidBodyChanges::TYPE) && body.is_enabled() &&
            !body.is_sleeping()) {
            islands.wake_up(bodies, handle, false);
        }

        // Colliders follow a body that was moved or got new colliders.
        if (changes.intersects(RigidBodyChanges::POSITION | RigidBodyChanges::COLLIDERS)) {
            update_collider_positions(body, colliders, modified_colliders, body.position);
        }

        // The narrow phase recomputes the dominance of the body's pairs.
        if (changes.intersects(RigidBodyChanges::TYPE | RigidBodyChanges::DOMINANCE)) {
            for (const ColliderHandle c : body.colliders)
                mark_collider(colliders, modified_colliders, c, ColliderChanges::PARENT_EFFECTIVE_DOMINANCE);
        }

        // Colliders and joints follow the body's enabled state.
        if (changes.contains(RigidBodyChanges::ENABLED_OR_DISABLED)) {
            const bool enabled = body.is_enabled();
            for (const ColliderHandle c : body.colliders) {
                mark_collider(colliders, modified_colliders, c, ColliderChanges::ENABLED_OR_DISABLED);
                follow_parent_enabled(colliders.index_mut_internal(c), enabled);
            }
            impulse_joints.for_each_attached_joint_mut(handle,
                                                       [&](ImpulseJoint& joint) { follow_body_enabled(joint, enabled); });
        }

        // The mass follows the colliders and the caller's extra mass.
        if (changes.intersects(RigidBodyChanges::LOCAL_MASS_PROPERTIES | RigidBodyChanges::COLLIDERS)) {
            recompute_mass_properties_from_colliders(body, colliders);
        }
    }
}

// The preparation of the bodies as the sleep pass's work on each body it visits.
class PhysicsPipeline::PreparingVisitor final : public AwakeBodyVisitor {
public:
    PreparingVisitor(PhysicsPipeline& pipeline, const Vec3& gravity, uint32_t mass_current_from)
        : pipeline_(pipeline), gravity_(gravity), mass_current_from_(mass_current_from) {}
    void visit(std::size_t place, RigidBodyHandle handle, RigidBody& body) const override {
        pipeline_.prepare_body(place, handle, body, gravity_, mass_current_from_);
    }

private:
    PhysicsPipeline& pipeline_;
    Vec3 gravity_;
    uint32_t mass_current_from_;
};

void PhysicsPipeline::step(StepContext& ctx) {
    RigidBodySet& bodies = ctx.bodies;
    ColliderSet& colliders = ctx.colliders;
    ImpulseJointSet& impulse_joints = ctx.impulse_joints;
    IslandManager& islands = ctx.islands;
    CCDSolver& ccd_solver = ctx.ccd_solver;
    const StepSettings& settings = ctx.settings;

    // Counting restarts with every step.
    if (counting_) timings_ = PipelineTimings{};
    const PhaseTimer total_timer(counting_, timings_.total);
    PhaseTimer user_changes_timer(counting_, timings_.user_changes);

    // Bodies whose joints changed wake up. A queued body that has been removed since is skipped.
    for (const RigidBodyHandle handle : impulse_joints.take_to_wake_up()) {
        if (bodies.contains(handle)) islands.wake_up(bodies, handle, true);
    }

    // The colliders' user changes.
    modified_colliders_.clear();
    for (const ColliderHandle handle : colliders.take_modified()) modified_colliders_.push_unchecked(handle);
    std::vector<ColliderHandle> removed_colliders = colliders.take_removed();
    handle_user_changes_to_colliders(bodies, colliders, modified_colliders_.handles());

    // The bodies' user changes; they may queue more colliders.
    const std::vector<RigidBodyHandle> modified_bodies = bodies.take_modified();
    // A new step: the world masses of the last step's end are current for the bodies nobody changed.
    if (++mass_step_ == 0) {
        mass_notes_.assign(mass_notes_.size(), MassNote{});
        mass_step_ = 1;
    }
    for (const RigidBodyHandle handle : modified_bodies) {
        if (handle.id.index < mass_notes_.size()) mass_notes_[handle.id.index] = MassNote{};
    }
    handle_user_changes_to_rigid_bodies(islands, bodies, colliders, impulse_joints, modified_bodies,
                                        modified_colliders_);

    // A disabled collider leaves collision detection as if removed.
    for (const ColliderHandle handle : modified_colliders_.handles()) {
        const Collider* collider = colliders.get(handle);
        if (collider != nullptr && !collider->is_enabled()) removed_colliders.push_back(handle);
    }

    // Jointed bodies share an island. A pair queued before one of its bodies was removed is
    // skipped: there is nothing left to join.
    for (const auto& [body1, body2] : impulse_joints.take_to_join()) {
        if (!bodies.contains(body1) || !bodies.contains(body2)) continue;
        islands.interaction_started_or_stopped(bodies, body1, body2, true, false);
    }

    user_changes_timer.stop();

    // Collision detection with the user changes, looking one whole step ahead.
    ctx.substep_dt = ctx.dt;
    detect_collisions(ctx, modified_colliders_.handles(), removed_colliders, true);

    // Every change has been seen. Only bodies with continuous collision enabled can split the step.
    const bool ccd_on = settings.ccd_max_substeps != 0;
    const bool one_substep = !ccd_on || bodies.sweep_enabled_count() == 0;
    // In a step of one substep, the colliders the last step moved keep their `POSITION` until the
    // advance, which sets it again on the colliders it moves and clears it on the others: their
    // records are then written once instead of twice. Every other change flag is on a collider of
    // the modified list.
    bool moved_flags_left = one_substep && moved_flags_set_ != 0 && moved_flags_set_ == colliders.identity();
    if (moved_flags_left) {
        colliders.clear_changes(modified_colliders_.handles());
    } else {
        colliders.clear_all_changes();
    }
    // Until the last advance has listed the colliders it moved, the list does not say which ones
    // carry `POSITION`.
    moved_flags_set_ = 0;
    for (const RigidBodyHandle handle : modified_bodies) {
        if (RigidBody* body = bodies.get_mut_internal(handle)) body->changes = RigidBodyChanges::empty();
    }
    modified_colliders_.clear();
    removed_colliders.clear();

    // The substeps. Continuous collision may split the step at the earliest impact.
    float remaining = ctx.dt;
    uint64_t substeps_left = ccd_on ? settings.ccd_max_substeps : 1;
    bool first_substep = true;

    while (substeps_left > 0) {
        float t = 0.0f;
        if (ccd_on && substeps_left != 1) {
            const PhaseTimer ccd_timer(counting_, timings_.ccd);
            std::optional<float> toi;
            // Only bodies with continuous collision enabled are ever marked: without one in the
            // set, no body is fast and the step is not split.
            if (bodies.sweep_enabled_count() != 0) {
                // The awake bodies as the substep finds them.
                awake_bodies_ = islands.active_bodies();
                if (ccd_solver.update_ccd_active_flags(awake_bodies_, bodies, remaining, true)) {
                    toi = ccd_solver.find_first_impact(remaining, settings, islands, bodies, colliders,
                                                       ctx.broad_phase, ctx.narrow_phase, ctx.hooks);
                }
            }
            if (toi) {
                const float share = remaining / static_cast<float>(substeps_left);
                t = *toi < share ? share : *toi + (remaining - *toi) / static_cast<float>(substeps_left);
                substeps_left -= 1;
            } else {
                t = remaining;
                substeps_left = 0;
            }
            remaining -= t;
            // A tiny remainder is not worth a substep of its own.
            if (remaining <= settings.ccd_min_substep) {
                t += remaining;
                substeps_left = 0;
            }
        } else {
            t = remaining;
            remaining = 0.0f;
            substeps_left = 0;
        }
        ctx.substep_dt = t;
        ++substep_count_;

        bool prepared = false;
        bool advanced_in_solves = false;
        {
            const PhaseTimer islands_timer(counting_, timings_.islands);
            // The sleep pass first sets each position-based kinematic body's velocity from the pose it
            // must reach by the end of the substep, which its own sleep test then reads; then it
            // prepares the body for the solve, while the body is at hand.
            const std::size_t listed = islands.active_bodies().size();
            const uint64_t listed_version = islands.active_bodies_version();
            const PreparingVisitor preparing(*this, ctx.gravity, begin_preparation(bodies, listed, first_substep));
            islands.update_islands_and_sleep(t, settings.length_scale, bodies, colliders, ctx.narrow_phase,
                                             impulse_joints, true, &preparing);
            // The awake bodies as the rest of the substep finds them: nothing after the sleep pass
            // and the optimizer changes the awake islands before the next substep.
            awake_bodies_ = islands.active_bodies();
            // Bodies put to sleep, or moved to other islands, by the sleep pass or the optimizer
            // leave the notes and places of the preparation behind.
            prepared = islands.active_bodies_version() == listed_version;
        }
        if (!prepared) {
            // Preparing the bodies also notes what the contact look-up needs of each of them.
            const PhaseTimer solver_timer(counting_, timings_.solver);
            prepare_bodies(ctx, first_substep);
        }
        first_substep = false;
        {
            const PhaseTimer islands_timer(counting_, timings_.islands);
            collect_active_contacts(islands, bodies, ctx.narrow_phase);
            collect_active_joints(islands, bodies, impulse_joints);
        }
        {
            const PhaseTimer solver_timer(counting_, timings_.solver);
            // In the last substep, when nothing runs between the solves and the advance (no
            // fast-motion clamping, no contact-force events) and no island's solve reads a body that
            // another island moves (a joint across islands), the bodies of each solved island may be
            // moved while other islands are still being solved.
            const bool may_advance = substeps_left == 0 && one_substep && colliders.contact_force_event_count() == 0 &&
                                     !cross_island_joints_;
            advanced_in_solves = build_islands_and_solve_velocity_constraints(ctx, may_advance, moved_flags_left);
        }
        {
            const PhaseTimer advance_timer(counting_, timings_.advance);
            raise_contact_force_events(ctx);
        }

        // Only bodies with continuous collision enabled are ever marked: without one in the set,
        // there is nothing to mark.
        if (ccd_on && bodies.sweep_enabled_count() != 0) {
            const PhaseTimer ccd_timer(counting_, timings_.ccd);
            if (ccd_solver.update_ccd_active_flags(awake_bodies_, bodies, t, false)) {
                const PredictedImpacts impacts = ccd_solver.predict_impacts_at_next_positions(
                    t, settings, islands, bodies, colliders, ctx.broad_phase, ctx.narrow_phase, ctx.hooks,
                    ctx.events);
                ccd_solver.clamp_motions(t, bodies, impacts);
            }
        }

        {
            const PhaseTimer advance_timer(counting_, timings_.advance);
            if (substeps_left > 0) {
                // The detection after this advance must see only what moved in this substep.
                if (moved_flags_left) colliders.clear_changes(moved_handles_);
                moved_flags_left = false;
                advance_bodies(bodies, colliders);
            } else {
                advance_bodies_last(ctx, moved_flags_left, advanced_in_solves);
            }
        }

        if (substeps_left > 0) {
            detect_collisions(ctx, modified_colliders_.handles(), {}, false);
            colliders.clear_all_changes();
        } else {
            const PhaseTimer broad_phase_timer(counting_, timings_.broad_phase);
            store_moved_boxes(ctx);
        }
        modified_colliders_.clear();
    }
}

void PhysicsPipeline::detect_collisions(const StepContext& ctx, std::span<const ColliderHandle> modified_colliders,
                                        std::span<const ColliderHandle> removed_colliders,
                                        bool handle_user_changes) {
    IslandManager& islands = ctx.islands;
    NarrowPhase& narrow_phase = ctx.narrow_phase;
    const StepSettings& settings = ctx.settings;

    broad_phase_events_.clear();
    {
        const PhaseTimer broad_phase_timer(counting_, timings_.broad_phase);
        ctx.broad_phase.update(settings, ctx.substep_dt, ctx.colliders, ctx.bodies, modified_colliders,
                               removed_colliders, broad_phase_events_);
    }
    const PhaseTimer narrow_phase_timer(counting_, timings_.narrow_phase);

    if (handle_user_changes) {
        narrow_phase.handle_user_changes(islands, modified_colliders, removed_colliders, ctx.colliders, ctx.bodies,
                                         ctx.events);
    }

    narrow_phase.apply_pair_events(islands, ctx.colliders, ctx.bodies, broad_phase_events_, ctx.events);

    narrow_phase.compute_contacts(settings.length_scale * settings.prediction_distance, ctx.substep_dt, islands,
                                  ctx.bodies, ctx.colliders, ctx.impulse_joints, ctx.hooks, ctx.events);
    narrow_phase.compute_intersections(ctx.bodies, ctx.colliders, ctx.hooks, ctx.events);
}

namespace {

// The island whose solver takes `manifold`, or nothing when no awake island does: a manifold that
// does not compute impulses or has no solver contact, one between two dynamic bodies of different
// islands, or one whose moving side sleeps. `side_of` gives what the manifold's optional body
// handles name.
template <typename Side>
std::optional<uint64_t> solving_island_of(const Side& side1, const Side& side2);

template <typename SideOf>
std::optional<uint64_t> solving_island(const ContactManifold& manifold, const SideOf& side_of) {
    if (!manifold.data.solver_flags.contains(SolverFlags::COMPUTE_IMPULSES) || manifold.data.solver_contacts.empty())
        return std::nullopt;
    return solving_island_of(side_of(manifold.data.rigid_body1), side_of(manifold.data.rigid_body2));
}

// The island whose solver takes a manifold that computes impulses and has solver contacts, from
// what its two sides are.
template <typename Side>
std::optional<uint64_t> solving_island_of(const Side& side1, const Side& side2) {
    if (side1.dynamic) {
        if (side2.dynamic && side2.island_id != side1.island_id) return std::nullopt;
        if (side1.sleeping || (side2.dynamic && side2.sleeping)) return std::nullopt;
        return side1.island_id;
    }
    if (side2.dynamic && !side2.sleeping) return side2.island_id;
    return std::nullopt;
}

// The pairs lie in order in the graph, but each pair's manifolds are on the heap, and the look-up
// waits on nothing else: it asks for the first manifold's solver contacts, body handles and flags
// (the bytes from its manifold data's solver contacts on) this many pairs ahead.
constexpr std::size_t FETCH_MANIFOLD_AHEAD = 16;

void fetch_manifold_ahead(const NarrowPhase& narrow_phase, std::size_t pair_count, std::size_t e) {
    if (e + FETCH_MANIFOLD_AHEAD >= pair_count) return;
    const ContactPair& ahead = narrow_phase.contact_pair_at(static_cast<EdgeIndex>(e + FETCH_MANIFOLD_AHEAD));
    // A noted pair is looked up from its own record.
    if (ahead.solved != ContactPair::SolvedManifolds::Unknown || ahead.manifolds.empty()) return;
    const ContactManifoldData& data = ahead.manifolds.front().data;
    const char* from = reinterpret_cast<const char*>(&data.solver_contacts);
    const char* to = reinterpret_cast<const char*>(&data.solver_flags + 1);
    prefetch_bytes(from, static_cast<std::size_t>(to - from));
}

// What the parallel look-up found for a pair: no island (the pair is inactive) ...
constexpr uint64_t NO_ISLAND = ~uint64_t{0};
// ... or nothing yet: a pair of several manifolds, or one whose island must be looked up with the
// checks (and failures) of the calling thread. Any other value is the awake index of the island
// that solves the pair's one manifold.
constexpr uint64_t LOOK_UP_HERE = ~uint64_t{0} - 1;
// Pairs per chunk of the chunked look-up: fixed, so that the lists do not depend on how the pool
// runs the chunks, and small enough for the chunks to share out evenly.
constexpr std::size_t ACTIVE_CONTACT_CHUNK = 512;
// The fewest chunks worth the pool: with fewer pairs than that many full chunks, the pairs are cut
// into that many smaller chunks, down to the smallest chunk below.
constexpr std::size_t ACTIVE_CONTACT_MIN_CHUNKS = 12;
constexpr std::size_t ACTIVE_CONTACT_MIN_CHUNK = 128;

// Pairs per chunk for `pair_count` pairs.
std::size_t active_contact_chunk(std::size_t pair_count) {
    if (pair_count >= ACTIVE_CONTACT_MIN_CHUNKS * ACTIVE_CONTACT_CHUNK) return ACTIVE_CONTACT_CHUNK;
    return std::max(ACTIVE_CONTACT_MIN_CHUNK, (pair_count + ACTIVE_CONTACT_MIN_CHUNKS - 1) / ACTIVE_CONTACT_MIN_CHUNKS);
}

}  // namespace

PhysicsPipeline::ManifoldSide PhysicsPipeline::manifold_side(const RigidBodyHandle* handle,
                                                             const RigidBodySet& bodies) const {
    if (handle == nullptr) return {};
    // The note taken when the body was prepared in this substep, which holds its fields as they are.
    const uint32_t slot = handle->id.index;
    if (slot < body_notes_.size()) {
        const BodyNote& note = body_notes_[slot];
        if (note.stamp == note_stamp_ && note.generation == handle->id.generation)
            return {(note.flags & BodyNote::DYNAMIC) != 0, (note.flags & BodyNote::SLEEPING) != 0, note.island_id};
    }
    const RigidBody* body = bodies.get(*handle);
    if (body == nullptr) return {};
    return {body->is_dynamic(), body->is_sleeping(), body->island_id};
}

void PhysicsPipeline::collect_active_contacts(const IslandManager& islands, const RigidBodySet& bodies,
                                              NarrowPhase& narrow_phase) {
    const auto side_of = [&](const std::optional<RigidBodyHandle>& handle) {
        return manifold_side(handle ? &*handle : nullptr, bodies);
    };
    const std::size_t awake = islands.active_island_count();
    manifold_indices_.resize(awake);
    // What the last look-up left of a lone island's lists holds only while every look-up since
    // took that path to its end: anything else, a failure included, forgets it.
    const bool lone_kept = lone_kept_;
    lone_kept_ = false;

    // The pairs of one manifold (nearly all of them) are looked up over the pool, down to the awake
    // index of their island and their manifold; the lists are then filled in edge order, so they
    // come out as a single pass makes them.
    const std::size_t pair_count = narrow_phase.contact_pair_count();
    pair_islands_.resize(pair_count);
    pair_manifolds_.resize(pair_count);
    std::atomic<bool> any_here{false};
    // The awake index of the island that solves the pair's one manifold (then also set in
    // `manifold`), or `NO_ISLAND`, or `LOOK_UP_HERE`.
    const auto find = [&](std::size_t e, ContactManifold*& manifold) -> uint64_t {
        fetch_manifold_ahead(narrow_phase, pair_count, e);
        ContactPair& pair = narrow_phase.contact_pair_at_mut(static_cast<EdgeIndex>(e));
        using Solved = ContactPair::SolvedManifolds;
        // The contact pass noted which manifolds the solver takes; without a note the manifolds
        // themselves tell.
        const Solved solved = pair.solved != Solved::Unknown ? pair.solved
                              : pair.manifolds.empty()      ? Solved::None
                              : pair.manifolds.size() > 1   ? Solved::Several
                                                            : Solved::Unknown;
        if (solved == Solved::None || solved == Solved::Several) {
            if (solved == Solved::Several) any_here.store(true, std::memory_order_relaxed);
            return solved == Solved::None ? NO_ISLAND : LOOK_UP_HERE;
        }
        const uint64_t island_id =
            (solved == Solved::One ? solving_island_of(manifold_side(pair.solved_body1(), bodies),
                                                       manifold_side(pair.solved_body2(), bodies))
                                   : solving_island(pair.manifolds.front(), side_of))
                .value_or(NO_ISLAND);
        if (island_id == NO_ISLAND) return NO_ISLAND;
        const Island* island = islands.get_island(island_id);
        const bool awake_here = island != nullptr && island->awake_index && *island->awake_index < awake;
        if (!awake_here) any_here.store(true, std::memory_order_relaxed);
        manifold = &pair.manifolds.front();
        return awake_here ? *island->awake_index : LOOK_UP_HERE;
    };
    // `find`, noted for the pair.
    const auto look_up = [&](std::size_t e) {
        ContactManifold* manifold = nullptr;
        const uint64_t found = find(e, manifold);
        if (manifold != nullptr) pair_manifolds_[e] = manifold;
        return pair_islands_[e] = found;
    };

    // With enough pairs, and islands few enough for a count per island and chunk, the look-up runs
    // in fixed chunks of pairs that also count their pairs per island, so that the lists can be
    // filled in parallel after it (`fill_active_contacts_in_chunks`).
    const std::size_t chunk = active_contact_chunk(pair_count);
    const std::size_t chunks = (pair_count + chunk - 1) / chunk;
    const bool in_chunks = chunks >= ACTIVE_CONTACT_MIN_CHUNKS && worth_parallel(pair_count) &&
                           chunks * (awake + 1) <= pair_count;
    if (in_chunks) {
        chunk_counts_.assign(chunks * (awake + 1), 0);
        // With one awake island, each chunk also lists its active pairs from its first place on:
        // the lists are then the chunks' lists one after the other.
        const bool lone = awake == 1;
        // A chunk with as many active pairs as in the last look-up, cut alike, has them at the
        // same place in the lists as long as every chunk before it does too (a resting scene keeps
        // its pairs step after step): it copies its list there itself, while the list is in its
        // cache, and the calling thread copies only the lists that moved.
        const bool placing = lone && lone_kept && lone_chunk_ == chunk && lone_counts_.size() == chunks;
        if (lone) {
            lone_pairs_.resize(pair_count);
            lone_manifolds_.resize(pair_count);
            lone_placed_.assign(chunks, 0);
        }
        if (placing) {
            lone_firsts_.resize(chunks);
            std::size_t at = 0;
            for (std::size_t c = 0; c < chunks; ++c) {
                lone_firsts_[c] = at;
                at += lone_counts_[c];
            }
            manifolds_.resize(at);
            contact_pair_indices_.resize(at);
        }
        parallel_tasks(chunks, [&](std::size_t c) {
            uint64_t* counts = &chunk_counts_[c * (awake + 1)];
            const std::size_t first = c * chunk;
            const std::size_t end = std::min(pair_count, first + chunk);
            for (std::size_t e = first; e < end; ++e) {
                // A lone island's lists are made from the chunks' own: nothing is noted per pair
                // unless a pair is left to the single pass below.
                ContactManifold* manifold = nullptr;
                const uint64_t found = lone ? find(e, manifold) : look_up(e);
                if (found == NO_ISLAND || found == LOOK_UP_HERE) continue;
                if (lone) {
                    lone_pairs_[first + counts[awake]] = static_cast<uint32_t>(e);
                    lone_manifolds_[first + counts[awake]] = manifold;
                }
                ++counts[found];
                ++counts[awake];
            }
            // The places [lone_firsts_[c], + count) are this chunk's alone when its count is the
            // last one: every chunk's guessed places follow the last counts.
            if (placing && counts[awake] == lone_counts_[c]) {
                const auto n = static_cast<std::size_t>(counts[awake]);
                std::copy_n(&lone_manifolds_[first], n, &manifolds_[lone_firsts_[c]]);
                std::copy_n(&lone_pairs_[first], n, &contact_pair_indices_[lone_firsts_[c]]);
                lone_placed_[c] = 1;
            }
        });
        // Pairs left to this thread need the single pass.
        if (!any_here.load()) {
            if (lone) {
                fill_lone_island_contacts(chunk, chunks, placing, lone_kept);
            } else {
                fill_active_contacts_in_chunks(awake, chunk, chunks, pair_count);
            }
            return;
        }
        if (lone) parallel_pass(pair_count, look_up);
    } else {
        parallel_pass(pair_count, look_up);
    }

    for (std::vector<std::size_t>& list : manifold_indices_) list.clear();
    manifolds_.clear();
    contact_pair_indices_.clear();
    for (std::size_t e = 0; e < pair_count; ++e) {
        const uint64_t found = pair_islands_[e];
        if (found == NO_ISLAND) continue;
        if (found != LOOK_UP_HERE) {
            manifold_indices_[found].push_back(manifolds_.size());
            manifolds_.push_back(pair_manifolds_[e]);
            contact_pair_indices_.push_back(static_cast<uint32_t>(e));
            continue;
        }
        ContactPair& pair = narrow_phase.contact_pair_at_mut(static_cast<EdgeIndex>(e));
        bool pair_active = false;
        for (ContactManifold& manifold : pair.manifolds) {
            const std::optional<uint64_t> island_id = solving_island(manifold, side_of);
            if (!island_id) continue;
            const std::size_t awake_index = islands.awake_index_of(*island_id);
            manifold_indices_[awake_index].push_back(manifolds_.size());
            manifolds_.push_back(&manifold);
            pair_active = true;
        }
        if (pair_active) contact_pair_indices_.push_back(static_cast<uint32_t>(e));
    }
}

void PhysicsPipeline::fill_lone_island_contacts(std::size_t chunk, std::size_t chunks, bool placing, bool kept) {
    // The count of chunk c is in the second column of its row.
    std::size_t total = 0;
    for (std::size_t c = 0; c < chunks; ++c) total += chunk_counts_[c * 2 + 1];
    // Resizing keeps what the chunks placed below the new end.
    manifolds_.resize(total);
    contact_pair_indices_.resize(total);
    lone_counts_.resize(chunks);
    std::size_t at = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const auto n = static_cast<std::size_t>(chunk_counts_[c * 2 + 1]);
        // A chunk that placed its list where it belongs has nothing left to copy.
        if (!(placing && lone_placed_[c] != 0 && lone_firsts_[c] == at)) {
            std::copy_n(&lone_manifolds_[c * chunk], n, &manifolds_[at]);
            std::copy_n(&lone_pairs_[c * chunk], n, &contact_pair_indices_[at]);
        }
        lone_counts_[c] = static_cast<uint32_t>(n);
        at += n;
    }
    // The island solves every active manifold, in list order: 0, 1, ... as the last look-up left
    // them, up to the shorter of the two lists.
    std::vector<std::size_t>& indices = manifold_indices_[0];
    const std::size_t listed = kept ? std::min(indices.size(), total) : 0;
    indices.resize(total);
    for (std::size_t k = listed; k < total; ++k) indices[k] = k;
    lone_chunk_ = chunk;
    lone_kept_ = true;
}

void PhysicsPipeline::fill_active_contacts_in_chunks(std::size_t awake, std::size_t chunk, std::size_t chunks,
                                                     std::size_t pair_count) {
    // Each chunk's count becomes its first place: in each island's list, and (last column) in the
    // flat lists; the chunks then fill their places as the single pass in edge order would. The
    // lists are sized, not emptied first: every place is written, so nothing is cleared for nothing.
    for (std::size_t i = 0; i <= awake; ++i) {
        uint64_t running = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            uint64_t& count = chunk_counts_[c * (awake + 1) + i];
            const uint64_t n = count;
            count = running;
            running += n;
        }
        if (i < awake) {
            manifold_indices_[i].resize(running);
        } else {
            manifolds_.resize(running);
            contact_pair_indices_.resize(running);
        }
    }
    parallel_tasks(chunks, [&](std::size_t c) {
        uint64_t* places = &chunk_counts_[c * (awake + 1)];
        const std::size_t end = std::min(pair_count, (c + 1) * chunk);
        for (std::size_t e = c * chunk; e < end; ++e) {
            const uint64_t found = pair_islands_[e];
            if (found == NO_ISLAND) continue;
            const uint64_t at = places[awake]++;
            manifold_indices_[found][places[found]++] = at;
            manifolds_[at] = pair_manifolds_[e];
            contact_pair_indices_[at] = static_cast<uint32_t>(e);
        }
    });
}

void PhysicsPipeline::collect_active_joints(const IslandManager& islands, const RigidBodySet& bodies,
                                            ImpulseJointSet& impulse_joints) {
    joint_indices_.resize(islands.active_island_count());
    for (std::vector<std::size_t>& list : joint_indices_) list.clear();

    cross_island_joints_ = false;
    const JointStorage& joints = impulse_joints.joint_storage();
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const ImpulseJoint& joint = joints[j].weight;
        if (!joint.data.is_enabled()) continue;
        const RigidBody& body1 = bodies.index(joint.body1);
        const RigidBody& body2 = bodies.index(joint.body2);

        uint64_t island_id = 0;
        if (body1.is_fixed()) {
            if (body2.is_fixed() || body2.is_sleeping()) continue;
            island_id = body2.island_id;
        } else {
            if (body1.is_sleeping() || (!body2.is_fixed() && body2.is_sleeping())) continue;
            island_id = body1.island_id;
            // The island's solve then reads a body that another island's task may move.
            if (!body2.is_fixed() && body2.island_id != island_id) cross_island_joints_ = true;
        }
        joint_indices_[islands.awake_index_of(island_id)].push_back(j);
    }
}

uint32_t PhysicsPipeline::begin_preparation(const RigidBodySet& bodies, std::size_t count, bool first_substep) {
    // A new stamp leaves the notes of earlier substeps behind; when it wraps round, they are cleared.
    if (++note_stamp_ == 0) {
        body_notes_.assign(body_notes_.size(), BodyNote{});
        note_stamp_ = 1;
    }
    if (body_notes_.size() < bodies.arena().capacity()) body_notes_.resize(bodies.arena().capacity());
    if (mass_notes_.size() < bodies.arena().capacity()) mass_notes_.resize(bodies.arena().capacity());
    collider_offsets_.resize(count + 1);
    collider_offsets_[0] = 0;
    // Only the first substep can find the world masses of the last step's end: every later one
    // follows an advance that moved the bodies.
    return first_substep ? mass_step_ - 1 : 0;
}

void PhysicsPipeline::prepare_body(std::size_t place, RigidBodyHandle handle, RigidBody& body, const Vec3& gravity,
                                   uint32_t mass_current_from) {
    collider_offsets_[place + 1] = static_cast<uint32_t>(body.colliders.size());
    const uint8_t flags = (body.is_dynamic() ? BodyNote::DYNAMIC : 0) | (body.is_sleeping() ? BodyNote::SLEEPING : 0);
    body_notes_[handle.id.index] = BodyNote{body.island_id, handle.id.generation, note_stamp_, flags};
    // Non-dynamic bodies get zero inverse mass and inertia; locked axes zero theirs.
    const MassNote mass = mass_notes_[handle.id.index];
    if (mass_current_from == 0 || mass.step != mass_current_from || mass.generation != handle.id.generation)
        body.update_world_mass_properties();

    // Gravity as a force, per axis, so a locked axis (infinite mass there) feels none.
    Vec3 axis_mass;
    for (int a = 0; a < 3; ++a) {
        const float inv_mass = body.effective_inverse_mass[a];
        axis_mass[a] = fendry3d::inv_unless_tiny(inv_mass);
    }
    body.force = body.user_force + (gravity * body.gravity_scale).component_mul(axis_mass);
    body.torque = body.user_torque;
}

void PhysicsPipeline::prepare_bodies(const StepContext& ctx, bool first_substep) {
    RigidBodySet& bodies = ctx.bodies;
    const std::span<const RigidBodyHandle> handles(awake_bodies_);
    const uint32_t mass_current_from = begin_preparation(bodies, handles.size(), first_substep);
    // Each body's preparation reads and writes that body (and its own note and count) only.
    parallel_pass(handles.size(), [&](std::size_t i) {
        fetch_body_ahead(bodies, handles, i);
        const RigidBodyHandle handle = handles[i];
        prepare_body(i, handle, bodies.index_mut_internal(handle), ctx.gravity, mass_current_from);
    });
}

// Moves the bodies of the one awake island as the solve writes them back (see
// `advance_places_in_solves`), in the calling thread's floating-point mode.
class PhysicsPipeline::AdvancingVisitor final : public WrittenBodiesVisitor {
public:
    AdvancingVisitor(PhysicsPipeline& pipeline, const StepContext& ctx, FpControlWord mode)
        : pipeline_(pipeline), ctx_(ctx), mode_(mode) {}
    void visit(std::size_t begin, std::size_t end) const override {
        const FpModeScope moving(mode_);
        // The records ahead are asked for within the range: the bodies after it are another
        // thread's.
        pipeline_.advance_places_in_solves(ctx_, begin, end, begin, end, pipeline_.awake_bodies_.size());
    }

private:
    PhysicsPipeline& pipeline_;
    const StepContext& ctx_;
    FpControlWord mode_;
};

bool PhysicsPipeline::build_islands_and_solve_velocity_constraints(const StepContext& ctx, bool may_advance,
                                                                   bool moved_flags_left) {
    const IslandManager& islands = ctx.islands;
    const std::size_t awake = islands.active_island_count();
    if (solvers_.size() < awake) solvers_.resize(awake);
    JointStorage& joints = ctx.impulse_joints.joint_storage_mut();
    const std::span<ContactManifold* const> manifolds(manifolds_);

    // The islands with the most work start first, so that the small ones fill the gaps at the end
    // instead of a large one starting last; each island's result depends on nothing but itself.
    solve_order_.resize(awake);
    for (std::size_t i = 0; i < awake; ++i) solve_order_[i] = i;
    const auto work_of = [&](std::size_t i) {
        const std::size_t contacts = i < manifold_indices_.size() ? manifold_indices_[i].size() : 0;
        return contacts + islands.active_island_bodies(i).size();
    };
    std::stable_sort(solve_order_.begin(), solve_order_.end(),
                     [&](std::size_t a, std::size_t b) { return work_of(a) > work_of(b); });
    // A large island solved beside others gets the share of the pool its work is of all the work:
    // the others keep the rest of the pool busy.
    std::size_t total = 0;
    for (std::size_t i = 0; i < awake; ++i) total += work_of(i);
    const std::size_t width = StagedRun::pool_width();
    // Islands solved on one thread each (no island big enough for a share of the pool) are the
    // ones whose bodies may be moved as soon as they are solved.
    bool one_thread_each = awake > 1 && width > 1;
    island_starts_.resize(awake + 1);
    island_starts_[0] = 0;
    for (std::size_t i = 0; i < awake; ++i) {
        const std::size_t share = total == 0 ? width : (width * work_of(i) + total / 2) / total;
        solvers_[i].set_thread_share(share);
        if (share > 1) one_thread_each = false;
        island_starts_[i + 1] = island_starts_[i] + islands.active_island_bodies(i).size();
    }
    const bool listed_alike = island_starts_[awake] == awake_bodies_.size();
    const bool advancing = may_advance && one_thread_each && listed_alike;
    // One island alone: its bodies are moved in the solve's writeback, by the threads that wrote
    // them back, when the solve splits its colours over the threads.
    const bool advancing_one = may_advance && awake == 1 && listed_alike;

    const auto solve = [&](std::size_t position) {
        const std::size_t i = solve_order_[position];
        check_solver_index(i, islands.awake().size());
        check_solver_index(i, manifold_indices_.size());
        check_solver_index(i, joint_indices_.size());
        solvers_[i].init_and_solve(islands.awake()[i], ctx.settings, ctx.substep_dt, islands, ctx.bodies, manifolds,
                                   manifold_indices_[i], joints, joint_indices_[i]);
    };
    // The bodies are moved in the calling thread's own mode, as the advance's pass moves them.
    const FpControlWord advance_mode = fp_mode_bits(fp_control_word());
    if (advancing || advancing_one) {
        begin_last_advance(moved_flags_left);
        moved_places_.assign(awake_bodies_.size(), 0);
        left_in_solves_.store(false, std::memory_order_relaxed);
    }
    // The scope restores the calling thread's control word on every exit, a failed island included.
    const FpControlWord mode = flush_to_zero_mode();
    const FpModeScope flush_to_zero(mode);
    if (advancing) {
        solve_and_advance(ctx, solve, mode, advance_mode);
        return true;
    }
    if (awake == 1) {
        // One island needs no task of its own: it is solved from this thread, over the pool when
        // it is large.
        if (!advancing_one) {
            solve(0);
            return false;
        }
        const AdvancingVisitor advancing_visitor(*this, ctx, advance_mode);
        // The workspace forgets the visitor on every exit, a failed solve included.
        struct Forget {
            IslandSolver& solver;
            ~Forget() { solver.set_written_bodies_visitor(nullptr); }
        } forget{solvers_[0]};
        solvers_[0].set_written_bodies_visitor(&advancing_visitor);
        solve(0);
        // A solve that wrote some bodies back without the visitor (one that did not split its
        // colours, or the units of a solve in units) leaves them to the advance.
        if (!solvers_[0].handed_on_every_body()) left_in_solves_.store(true, std::memory_order_relaxed);
        return true;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, awake, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        // Every island is solved under the same floating-point mode whichever thread runs it, so the
        // results do not depend on how the pool schedules the islands.
        const FpModeScope task_flush_to_zero(mode);
        for (std::size_t position = r.begin(); position != r.end(); ++position) solve(position);
    });
    return false;
}

template <typename Solve>
void PhysicsPipeline::solve_and_advance(const StepContext& ctx, const Solve& solve, FpControlWord solve_mode,
                                        FpControlWord advance_mode) {
    const std::size_t awake = ctx.islands.active_island_count();
    if (island_runs_capacity_ < awake) {
        island_runs_ = std::make_unique<IslandRun[]>(awake);
        island_runs_capacity_ = awake;
    }
    for (std::size_t k = 0; k < awake; ++k) {
        island_runs_[k].solved.store(0, std::memory_order_relaxed);
        island_runs_[k].next_chunk.store(0, std::memory_order_relaxed);
    }

    // Each thread takes the next island to solve while there is one; then it moves the bodies of
    // the solved islands chunk by chunk, so that the threads the last islands leave idle move the
    // bodies of the others. An island's bodies and colliders are touched by no other island's solve,
    // so moving them beside the other solves changes nothing they compute.
    std::atomic<std::size_t> next_island{0};
    // The islands solved so far take the places of `island_runs_` in the order they are finished,
    // so that the threads looking for bodies to move find the unfinished ones at the end.
    std::atomic<std::size_t> finished{0};
    // Counts the islands solved (and failures), for the threads that wait for one.
    std::atomic<uint32_t> solved_count{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
        std::size_t first_open = 0;
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t p = next_island.fetch_add(1, std::memory_order_relaxed);
            if (p < awake) {
                // A thread that waits inside the solve takes no other task of this run meanwhile:
                // it could wait there for the island it is solving.
                tbb::this_task_arena::isolate([&] { solve(p); });
                const std::size_t i = solve_order_[p];
                IslandRun& run = island_runs_[finished.fetch_add(1, std::memory_order_relaxed)];
                run.island = static_cast<uint32_t>(i);
                run.chunks =
                    static_cast<uint32_t>((island_starts_[i + 1] - island_starts_[i] + ADVANCE_CHUNK - 1) / ADVANCE_CHUNK);
                run.solved.store(1, std::memory_order_release);
                solved_count.fetch_add(1, std::memory_order_release);
                solved_count.notify_all();
                continue;
            }
            const uint32_t seen = solved_count.load(std::memory_order_acquire);
            bool took = false;
            bool waiting = false;
            for (std::size_t q = first_open; q < awake && !took; ++q) {
                IslandRun& run = island_runs_[q];
                // A place not written yet: its island, and those of the places after it, are still
                // being solved.
                if (run.solved.load(std::memory_order_acquire) == 0) {
                    waiting = true;
                    break;
                }
                if (run.next_chunk.load(std::memory_order_relaxed) >= run.chunks) {
                    if (q == first_open) ++first_open;
                    continue;
                }
                const uint32_t k = run.next_chunk.fetch_add(1, std::memory_order_relaxed);
                if (k >= run.chunks) continue;
                const FpModeScope moving(advance_mode);
                advance_chunk_in_solves(ctx, run.island, k);
                took = true;
            }
            if (took) continue;
            // Every chunk is taken: the threads that took the last ones finish them.
            if (!waiting) return;
            // Nothing to move until another island is solved: the thread sleeps until then.
            solved_count.wait(seen, std::memory_order_acquire);
        }
    };
    const std::size_t threads = std::min(StagedRun::pool_width(), awake);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            const FpModeScope task_mode(solve_mode);
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                try {
                    work();
                } catch (...) {
                    {
                        const std::lock_guard<std::mutex> hold(failure_mutex);
                        if (!failure) failure = std::current_exception();
                    }
                    failed.store(true, std::memory_order_relaxed);
                    solved_count.fetch_add(1, std::memory_order_release);
                    solved_count.notify_all();
                }
            }
        },
        tbb::simple_partitioner());
    if (failure) std::rethrow_exception(failure);
}

void PhysicsPipeline::advance_chunk_in_solves(const StepContext& ctx, std::size_t island, uint32_t chunk) {
    const std::size_t first = island_starts_[island];
    const std::size_t end = island_starts_[island + 1];
    const std::size_t from = first + static_cast<std::size_t>(chunk) * ADVANCE_CHUNK;
    advance_places_in_solves(ctx, from, std::min(end, from + ADVANCE_CHUNK), first, end, end - first);
}

void PhysicsPipeline::advance_places_in_solves(const StepContext& ctx, std::size_t from, std::size_t to,
                                               std::size_t fetch_first, std::size_t fetch_end,
                                               std::size_t fetch_listed) {
    bool inserts = false;
    bool differs = false;
    bool left = false;
    for (std::size_t place = from; place < to; ++place) {
        // Another island's solve may read a kinematic body of this one (through a contact between
        // the two): it is moved by the advance's own pass, after every solve.
        if (advance_body_last(ctx, place, fetch_first, fetch_end, fetch_listed, true, inserts, differs)) {
            moved_places_[place] = 1;
        } else {
            left = true;
        }
    }
    if (inserts) any_inserts_.store(true, std::memory_order_relaxed);
    if (differs) any_differs_.store(true, std::memory_order_relaxed);
    if (left) left_in_solves_.store(true, std::memory_order_relaxed);
}

void PhysicsPipeline::raise_contact_force_events(const StepContext& ctx) {
    const float dt = ctx.substep_dt;
    const ColliderSet& colliders = ctx.colliders;
    // Without a collider asking for these events no pair has a threshold to pass. The pair list is
    // left as it is: the next substep's look-up makes it again.
    if (colliders.contact_force_event_count() == 0) return;
    const float inv_dt = fendry3d::inv_unless_tiny(dt);
    using Outcome = ContactForceCheck::Outcome;

    // The forces and thresholds of the pairs, which only read, split over the pool; then the events
    // on this thread in pair order.
    force_checks_.assign(contact_pair_indices_.size(), ContactForceCheck{});
    parallel_pass(contact_pair_indices_.size(), [&](std::size_t i) {
        const ContactPair& pair = ctx.narrow_phase.contact_pair_at(contact_pair_indices_[i]);
        const Collider* collider1 = colliders.get(pair.collider1);
        const Collider* collider2 = colliders.get(pair.collider2);
        if (collider1 == nullptr || collider2 == nullptr) {
            force_checks_[i].outcome = Outcome::StaleCollider;
            return;
        }
        const auto threshold_of = [](const Collider& c) {
            return c.active_events.contains(ActiveEvents::CONTACT_FORCE_EVENTS) ? c.contact_force_event_threshold
                                                                                 : fendry3d::F32_MAX;
        };
        const float threshold = min_ignoring_nan(threshold_of(*collider1), threshold_of(*collider2));
        if (!(threshold < fendry3d::F32_MAX)) return;

        float impulse = 0.0f;
        for (const ContactManifold& manifold : pair.manifolds)
            for (const TrackedContact& contact : manifold.points) impulse += contact.data.normal_impulse;
        const float total_force = impulse * inv_dt;
        if (total_force > threshold) force_checks_[i] = {total_force, Outcome::Raise};
    });

    for (std::size_t i = 0; i < contact_pair_indices_.size(); ++i) {
        const ContactForceCheck& check = force_checks_[i];
        if (check.outcome == Outcome::None) continue;
        const ContactPair& pair = ctx.narrow_phase.contact_pair_at(contact_pair_indices_[i]);
        if (check.outcome == Outcome::StaleCollider) {
            // Stops with the set's own message, after the events of the pairs before it.
            colliders.index(pair.collider1);
            colliders.index(pair.collider2);
        }
        ctx.events.handle_contact_force_event(dt, ctx.bodies, colliders, pair, check.force);
    }
}

void PhysicsPipeline::advance_bodies(RigidBodySet& bodies, ColliderSet& colliders) {
    const std::span<const RigidBodyHandle> handles(awake_bodies_);
    if (!worth_parallel(handles.size())) {
        // One pass on this thread: the same poses, flags and list as the passes below.
        for (std::size_t i = 0; i < handles.size(); ++i) {
            fetch_body_and_colliders_ahead(bodies, colliders, handles, i);
            RigidBody& body = bodies.index_mut_internal(handles[i]);
            body.position = body.next_position;
            update_collider_positions(body, colliders, modified_colliders_, body.position);
        }
        return;
    }
    // The new poses, of each body and of its own colliders, in parallel: a collider belongs to one
    // body. Each body counts its colliders that are not in the modified list yet.
    const auto not_queued = [](const Collider& collider) {
        return !collider.changes.contains(ColliderChanges::IN_MODIFIED_SET);
    };
    moved_offsets_.resize(handles.size() + 1);
    parallel_pass(handles.size(), [&](std::size_t i) {
        fetch_body_and_colliders_ahead(bodies, colliders, handles, i);
        RigidBody& body = bodies.index_mut_internal(handles[i]);
        body.position = body.next_position;
        uint32_t fresh = 0;
        for (const ColliderHandle c : body.colliders) {
            Collider& collider = colliders.index_mut_internal(c);
            if (collider.parent) collider.position = collider.parent->world_pose(body.position);
            if (not_queued(collider)) ++fresh;
        }
        moved_offsets_[i + 1] = fresh;
    });
    // Their places in the modified list, body by body in awake order as one pass would queue them;
    // then each body queues its colliders there and marks them.
    moved_offsets_[0] = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) moved_offsets_[i + 1] += moved_offsets_[i];
    moved_handles_.resize(moved_offsets_.back());
    parallel_pass(handles.size(), [&](std::size_t i) {
        const RigidBody& body = bodies.index(handles[i]);
        uint32_t at = moved_offsets_[i];
        for (const ColliderHandle c : body.colliders) {
            Collider& collider = colliders.index_mut_internal(c);
            if (not_queued(collider)) {
                collider.changes.insert(ColliderChanges::IN_MODIFIED_SET);
                moved_handles_[at++] = c;
            }
            collider.changes.insert(ColliderChanges::POSITION);
        }
    });
    for (const ColliderHandle c : moved_handles_) modified_colliders_.push_unchecked(c);
}

void PhysicsPipeline::begin_last_advance(bool moved_flags_left) {
    // The colliders the last step moved, which may still carry its `POSITION`.
    if (moved_flags_left) previous_moved_.swap(moved_handles_);
    // Each body's places in the list, body by body in awake order, from the collider counts taken
    // when the bodies were prepared (no collider is attached or detached within a step).
    const std::size_t count = awake_bodies_.size();
    for (std::size_t i = 0; i < count; ++i) collider_offsets_[i + 1] += collider_offsets_[i];
    moved_handles_.resize(collider_offsets_.back());
    moved_boxes_.resize(collider_offsets_.back());
    compare_moved_ = moved_flags_left;
    any_inserts_.store(false, std::memory_order_relaxed);
    // Whether the list differs from the last step's, which it is compared with place by place.
    any_differs_.store(!moved_flags_left || previous_moved_.size() != moved_handles_.size(), std::memory_order_relaxed);
}

bool PhysicsPipeline::advance_body_last(const StepContext& ctx, std::size_t place, std::size_t first, std::size_t end,
                                        std::size_t listed, bool skip_kinematic, bool& inserts, bool& differs) {
    RigidBodySet& bodies = ctx.bodies;
    ColliderSet& colliders = ctx.colliders;
    const std::span<const RigidBodyHandle> handles(awake_bodies_);
    const float margin = BroadPhaseBvh::loosening_margin(ctx.settings);
    // The records ahead are asked for within the places [first, end) of this pass only.
    fetch_body_and_colliders_ahead(bodies, colliders, handles.subspan(first, end - first), place - first, true, listed,
                                   &ctx.broad_phase.tree);
    const RigidBodyHandle handle = handles[place];
    RigidBody& body = bodies.index_mut_internal(handle);
    if (skip_kinematic && body.is_kinematic()) return false;
    body.position = body.next_position;
    // Every collider's change flags were cleared after the last detection (but for the `POSITION`
    // of the colliders the last step moved), and no detection follows this advance: the moved
    // colliders are listed in `moved_handles_` for their boxes alone, without `IN_MODIFIED_SET`, and
    // leave the step with their `POSITION` change for the next step's contact pass.
    std::size_t at = collider_offsets_[place];
    for (const ColliderHandle c : body.colliders) {
        Collider& collider = colliders.index_mut_internal(c);
        if (collider.parent) collider.position = collider.parent->world_pose(body.position);
        collider.changes.insert(ColliderChanges::POSITION);
        if (compare_moved_ && (at >= previous_moved_.size() || !(previous_moved_[at] == c))) differs = true;
        moved_handles_[at] = c;
        moved_boxes_[at].reset();
        if (collider.is_enabled()) {
            const fendry3d::Aabb box = collider.compute_broad_phase_aabb(ctx.settings, ctx.substep_dt, bodies);
            const fendry3d::BvhNode* leaf = ctx.broad_phase.tree.leaf_node(c.id.index);
            if (leaf == nullptr) inserts = true;
            // A box its leaf keeps would leave the leaf as it is (nothing writes the tree before the
            // boxes are stored): it is not stored at all.
            if (leaf == nullptr || !fendry3d::Bvh::keeps_box(*leaf, box, margin)) moved_boxes_[at] = box;
        }
        ++at;
    }
    // The boxes sweep with the mass the substep was solved with; the body's world mass follows its
    // new pose only after them.
    body.update_world_mass_properties();
    mass_notes_[handle.id.index] = MassNote{handle.id.generation, mass_step_};
    return true;
}

void PhysicsPipeline::advance_bodies_last(const StepContext& ctx, bool moved_flags_left, bool begun) {
    if (!begun) begin_last_advance(moved_flags_left);
    const std::size_t count = awake_bodies_.size();
    // The bodies the solves have moved are left alone; the others are moved here, each by itself.
    if (!begun || left_in_solves_.load(std::memory_order_relaxed)) {
        parallel_pass(count, [&](std::size_t place) {
            if (begun && moved_places_[place] != 0) return;
            bool inserts = false;
            bool differs = false;
            advance_body_last(ctx, place, 0, count, count, false, inserts, differs);
            if (inserts) any_inserts_.store(true, std::memory_order_relaxed);
            if (differs) any_differs_.store(true, std::memory_order_relaxed);
        });
    }
    moved_inserts_ = any_inserts_.load(std::memory_order_relaxed);

    if (moved_flags_left && any_differs_.load(std::memory_order_relaxed)) clear_changes_left_behind(ctx.colliders);
    moved_flags_set_ = ctx.colliders.identity();
}

void PhysicsPipeline::clear_changes_left_behind(ColliderSet& colliders) {
    if (++moved_stamp_ == 0) {
        moved_stamps_.assign(moved_stamps_.size(), 0);
        moved_stamp_ = 1;
    }
    if (moved_stamps_.size() < colliders.arena().capacity()) moved_stamps_.resize(colliders.arena().capacity());
    for (const ColliderHandle handle : moved_handles_) moved_stamps_[handle.id.index] = moved_stamp_;
    for (const ColliderHandle handle : previous_moved_) {
        if (handle.id.index < moved_stamps_.size() && moved_stamps_[handle.id.index] == moved_stamp_) continue;
        Collider* collider = colliders.get_mut_internal(handle);
        // A collider queued since it moved keeps its flags for the step that takes the queue.
        if (collider != nullptr && !collider->changes.contains(ColliderChanges::IN_MODIFIED_SET))
            collider->changes = ColliderChanges::empty();
    }
}

void PhysicsPipeline::store_moved_boxes(const StepContext& ctx) {
    const float margin = BroadPhaseBvh::loosening_margin(ctx.settings);
    const std::span<const ColliderHandle> moved(moved_handles_);
    fendry3d::Bvh& tree = ctx.broad_phase.tree;
    if (moved_inserts_) {
        // A new leaf reshapes the tree for the boxes after it: all in list order on this thread.
        for (std::size_t i = 0; i < moved.size(); ++i) {
            if (moved_boxes_[i]) tree.insert_with_change_detection(*moved_boxes_[i], moved[i].id.index, margin);
        }
        return;
    }
    // Each leaf stores its own box and the ancestors of those that outgrew their loosened boxes
    // grow as they would in list order, over the pool.
    ctx.broad_phase.store_moved_boxes(moved, moved_boxes_, margin);
}

}  // namespace brandor
