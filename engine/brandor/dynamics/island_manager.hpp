#pragma once

// Islands: groups of interacting bodies that are solved as one task and fall asleep together.
//
// Islands are not exact connected components. A body joins an island when it enters the world or
// starts touching (or is jointed to) a body of another island; the optimizer merges small islands
// even when their bodies do not touch, and an island is split only by the sleep pass and the
// optimizer. Fixed bodies belong to no island; kinematic and dynamic bodies do.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"

namespace brandor {

class ColliderSet;
class ImpulseJointSet;
class RigidBodySet;

// What the island manager needs of the contact graph: the colliders that touch a given collider.
// The narrow phase answers it; tests can answer it with a hand-made graph.
class ActiveContactGraph {
public:
    virtual ~ActiveContactGraph() = default;
    // Appends to `out` the other collider of every contact pair of `collider` that has at least one
    // manifold with solver contacts, once per pair. Appends nothing for a collider without pairs.
    virtual void push_active_contact_partners(ColliderHandle collider, std::vector<ColliderHandle>& out) const = 0;
};

// A contact graph without any contact, for worlds (and tests) that detect no collisions.
class EmptyContactGraph final : public ActiveContactGraph {
public:
    void push_active_contact_partners(ColliderHandle, std::vector<ColliderHandle>&) const override {}
};

// Work a caller adds to the sleep update's pass over the awake bodies, so that it reads each body
// once for both: called once for every awake body, on any thread of the pool, with the body's place
// in `IslandManager::active_bodies()`. A call may touch only that body and what belongs to its place.
class AwakeBodyVisitor {
public:
    virtual void visit(std::size_t place, RigidBodyHandle handle, RigidBody& body) const = 0;

protected:
    ~AwakeBodyVisitor() = default;
};

// One island: its bodies and where it stands in the awake list.
struct Island {
    // Position in the awake list; absent while the island sleeps.
    std::optional<uint64_t> awake_index;
    // A body's `island_index` is its position here.
    std::vector<RigidBodyHandle> bodies;
    // The largest `extra_solver_iterations` of the bodies that joined (not lowered when they leave).
    uint64_t extra_solver_iterations = 0;

    bool is_sleeping() const { return !awake_index.has_value(); }
    std::size_t len() const { return bodies.size(); }
};

// A body queued for the sleep test.
struct SleepCandidate {
    RigidBodyHandle handle;
};

// Keeps the islands, the list of awake ones, the queue of bodies that may fall asleep, and the
// optimizer that splits very large islands and merges small ones so the parallel solve gets
// balanced work.
class IslandManager {
public:
    // Islands below this many bodies are merge candidates; also the largest island a new body joins
    // and the smallest set the optimizer splits off.
    static constexpr uint64_t DEFAULT_MERGE_SIZE = 1024;
    // Islands above this many bodies are split; also the largest set split off.
    static constexpr uint64_t DEFAULT_SPLIT_SIZE = 4096;
    // The sleep pass takes no further candidate once it has counted this many bodies in one call.
    static constexpr uint64_t SLEEP_BUDGET = 1001;

    IslandManager() = default;

    // ---- Reading the islands -------------------------------------------------------------------

    // The island table; an island id is an index here, an empty slot is free.
    const std::vector<std::optional<Island>>& islands() const { return islands_; }
    // The island `id`, or null when the slot is free or out of range.
    const Island* get_island(uint64_t id) const {
        return id < islands_.size() && islands_[id] ? &*islands_[id] : nullptr;
    }
    // The island `id`; stops with "key not present" when it is not live.
    const Island& island(uint64_t id) const;
    // Number of live islands.
    uint64_t live_count() const { return live_count_; }

    // Ids of the awake islands; the solver's island i is `awake()[i]`.
    const std::vector<uint64_t>& awake() const { return awake_; }
    // Number of awake islands.
    std::size_t active_island_count() const { return awake_.size(); }
    // The i-th awake island and its bodies (i < `active_island_count()`).
    const Island& active_island(std::size_t i) const { return *islands_[awake_[i]]; }
    const std::vector<RigidBodyHandle>& active_island_bodies(std::size_t i) const { return active_island(i).bodies; }
    // Position in the awake list of the island `id`: stops with "key not present" when the island is
    // not live and with "Internal error: island should be awake." when it sleeps.
    std::size_t awake_index_of(uint64_t id) const;

    // Calls `f(handle)` for every body of every awake island, island by island in awake order.
    template <typename F>
    void for_each_active_body(F&& f) const {
        for (const uint64_t id : awake_) {
            for (const RigidBodyHandle handle : islands_[id]->bodies) f(handle);
        }
    }

    // The bodies of every awake island, island by island in awake order (the order of
    // `for_each_active_body`). The list is kept from call to call and made again only after the
    // awake islands or their bodies changed, which in a settled scene is seldom: the passes over the
    // awake bodies share it instead of each copying the islands' lists. It stays as it is until the
    // next call, whatever changes in between.
    const std::vector<RigidBodyHandle>& active_bodies();
    // Counts the times `active_bodies` made its list: two equal readings, each taken after a call,
    // mean the awake islands and their bodies did not change in between.
    uint64_t active_bodies_version() const { return active_bodies_version_; }

    // Freed island ids, reused last-in first-out.
    const std::vector<uint64_t>& free_ids() const { return free_ids_; }

    uint64_t merge_size() const { return merge_size_; }
    uint64_t split_size() const { return split_size_; }
    // Changes the optimizer's thresholds (the defaults suit the library; tests use smaller ones).
    void set_merge_size(uint64_t n) { merge_size_ = n; }
    void set_split_size(uint64_t n) { split_size_ = n; }
    // Number of optimizer runs so far: odd runs split, even runs merge.
    uint64_t optimizer_count() const { return optimizer_count_; }

    // ---- Membership ----------------------------------------------------------------------------

    // Puts a live, enabled body that is not fixed and has no island into one: it joins the last
    // awake island when that has fewer than `merge_size()` bodies and the body is awake; otherwise
    // it gets an island of its own (asleep when the body sleeps) with the body's extra solver
    // iterations. Does nothing for any other body.
    void add_rigid_body(RigidBodySet& bodies, RigidBodyHandle handle);

    // The membership rule of the step's user-change pass, for one modified body: a live body that is
    // enabled and not fixed gets an island when it has none (`add_rigid_body`); a body that is fixed
    // or disabled leaves the island it is in (`rigid_body_removed_or_disabled`), so a body turned
    // `Fixed` neither keeps its island awake nor leaves an empty island behind.
    void update_rigid_body_membership(RigidBodySet& bodies, RigidBodyHandle handle);

    // Takes a body that was removed from `bodies` (or disabled, or made fixed) out of the island
    // named by `ids`, its island membership at that moment. The last body of the island takes its
    // place; an island left empty is freed. A membership that names no live island, or a position
    // that does not hold `handle`, changes nothing.
    void rigid_body_removed_or_disabled(RigidBodyHandle handle, const RigidBodyIds& ids, RigidBodySet& bodies);

    // ---- Waking and joining --------------------------------------------------------------------

    // Wakes a live body that is not fixed: it stops sleeping, becomes free to be queued as a sleep
    // candidate again (unless it is queued) and, when `strong`, restarts its sleep-ready time. A
    // sleeping island of the body wakes with all its bodies, which are marked modified and keep their
    // sleep-ready times. Stale handles and fixed bodies are left alone.
    void wake_up(RigidBodySet& bodies, RigidBodyHandle handle, bool strong);

    // Two bodies started or stopped interacting (a contact or a joint). With both handles: when
    // `wake_up`, both are woken (not strong); when `started`, their islands are merged (nothing when
    // either is fixed). With one handle only, that body is woken when `wake_up`. A handle that names
    // no body, or a disabled body, is skipped.
    void interaction_started_or_stopped(RigidBodySet& bodies, std::optional<RigidBodyHandle> handle1,
                                        std::optional<RigidBodyHandle> handle2, bool started, bool wake_up);

    // Merges island `id2` into `id1` (or the other way round: the island with fewer bodies is
    // emptied into the other, `id2` on a tie). Both must be live ("key not present") and both awake
    // or both asleep. Nothing when the ids are equal.
    void merge_islands(RigidBodySet& bodies, uint64_t id1, uint64_t id2);

    // Moves `set` (bodies of island `island_id`, each once) into a new island and returns its id.
    // With `sleeping` the new island and its bodies fall asleep with zero velocities; otherwise the
    // new island is appended to the awake list.
    uint64_t extract_sub_island(RigidBodySet& bodies, uint64_t island_id, const std::vector<RigidBodyHandle>& set,
                                bool sleeping);

    // ---- The per-substep pass ------------------------------------------------------------------

    // The island work of one substep of `dt` seconds, in this order: `update_sleep_states`,
    // `process_sleep_candidates` and `optimize_islands`. `length_scale` is the scene's length unit,
    // which scales the linear sleep thresholds. With `kinematic_velocities`, see
    // `update_sleep_states`, which also runs `visitor` when given.
    void update_islands_and_sleep(float dt, float length_scale, RigidBodySet& bodies, const ColliderSet& colliders,
                                  const ActiveContactGraph& contacts, const ImpulseJointSet& impulse_joints,
                                  bool kinematic_velocities = false, const AwakeBodyVisitor* visitor = nullptr);

    // Advances the sleep-ready time of every body of every awake island by `dt` seconds (or resets it
    // when the body moves too fast) and queues the bodies that have been ready for their sleep delay.
    // With `kinematic_velocities`, each position-based kinematic body first gets the velocities
    // that carry it to its next pose within `dt` (`RigidBody::follow_next_kinematic_position`), the
    // step's kinematic velocities, taken here so that the substep reads each body once for both.
    // `visitor`, when given, visits every body of the pass after its sleep test.
    void update_sleep_states(float dt, float length_scale, RigidBodySet& bodies, bool kinematic_velocities = false,
                             const AwakeBodyVisitor* visitor = nullptr);

    // Tests queued candidates until the queue is empty or `SLEEP_BUDGET` bodies have been counted:
    // a candidate whose connected, sleep-ready bodies form its whole island puts the island to
    // sleep; a smaller such group becomes a sleeping island of its own. Returns the bodies counted.
    uint64_t process_sleep_candidates(RigidBodySet& bodies, const ColliderSet& colliders,
                                      const ActiveContactGraph& contacts, const ImpulseJointSet& impulse_joints);

    // One optimizer run: splits one set off an island above `split_size()` bodies on odd runs,
    // merges two islands below `merge_size()` bodies on even runs, then counts the run.
    void optimize_islands(RigidBodySet& bodies, const ColliderSet& colliders, const ActiveContactGraph& contacts,
                          const ImpulseJointSet& impulse_joints);

    // Pushes onto `stack` the parent body of every collider touching one of `attached` (a body's
    // colliders) through a contact pair with solver contacts. Stops with "No element at index" when a
    // touching collider does not exist.
    void push_contacting_bodies(const std::vector<ColliderHandle>& attached, const ColliderSet& colliders,
                                const ActiveContactGraph& contacts, std::vector<RigidBodyHandle>& stack);
    // Pushes onto `stack` the other body of every enabled impulse joint attached to `handle`.
    static void push_linked_bodies(const ImpulseJointSet& impulse_joints, RigidBodyHandle handle,
                                   std::vector<RigidBodyHandle>& stack);

private:
    // An id for a new island: the last freed one, else the next slot of the table.
    uint64_t take_new_id();
    // Frees the live slot `id` and takes it out of the awake list when it is there.
    void free_island(uint64_t id);
    // Takes the island at `awake_index` out of the awake list; the last awake island moves into its
    // place.
    void remove_from_awake(uint64_t awake_index);
    // The island `id` for change; stops with "key not present" when it is not live.
    Island& island_mut(uint64_t id);

    // What the split search made of one large island.
    enum class SplitSearch { Found, EndRun, Exhausted };
    // Gathers into `set` the bodies to split off island `id`.
    SplitSearch collect_split_set(RigidBodySet& bodies, uint64_t id, const ColliderSet& colliders,
                                  const ActiveContactGraph& contacts, const ImpulseJointSet& impulse_joints,
                                  std::vector<RigidBodyHandle>& set);
    void split_islands(RigidBodySet& bodies, const ColliderSet& colliders, const ActiveContactGraph& contacts,
                       const ImpulseJointSet& impulse_joints);
    void merge_small_islands(RigidBodySet& bodies);

    std::vector<std::optional<Island>> islands_;
    uint64_t live_count_ = 0;
    std::vector<uint64_t> awake_;
    std::vector<uint64_t> free_ids_;
    std::deque<SleepCandidate> sleep_candidates_;
    // Traversal stack of the flood fills, kept to reuse its storage.
    std::vector<RigidBodyHandle> stack_;
    // Scratch list of touching colliders, kept to reuse its storage.
    std::vector<ColliderHandle> partners_;
    // Scratch of the sleep update: which of the awake bodies it queued.
    std::vector<uint8_t> newly_queued_;
    // The list `active_bodies` hands out, and whether an island change since it was made has left
    // it behind. Every change to `awake_` or to an island's bodies sets the flag.
    std::vector<RigidBodyHandle> active_bodies_;
    bool active_bodies_stale_ = true;
    uint64_t active_bodies_version_ = 0;
    uint64_t split_cursor_ = 0;
    uint64_t merge_size_ = DEFAULT_MERGE_SIZE;
    uint64_t split_size_ = DEFAULT_SPLIT_SIZE;
    uint64_t optimizer_count_ = 0;
    uint64_t merge_cursor_ = 0;
    // Incremented at the start of every flood fill; visited bodies carry it in their `visit_stamp`.
    uint32_t visit_stamp_ = 0;
};

}  // namespace brandor
