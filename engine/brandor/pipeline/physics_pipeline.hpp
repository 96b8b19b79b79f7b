#pragma once

// One step of the simulation world: apply what callers changed since the last step, detect
// collisions, then run one or more substeps, each of which forms islands and puts them to sleep,
// solves the awake islands in parallel (one task per island), reports contact forces, clamps fast
// motions and moves the bodies to their new poses.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"
#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/step_context.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

// Applies the changes recorded on the modified colliders: a collider whose parent changed is placed
// on its body again, and a collider whose enabled state, shape, parent or mass changed marks its
// body for a mass update. Stops with "No element at index" when a parent handle finds no body.
void handle_user_changes_to_colliders(RigidBodySet& bodies, ColliderSet& colliders,
                                      std::span<const ColliderHandle> modified_colliders);

// Applies the changes recorded on the modified bodies, with their change flags as they were when the
// step began: island membership, waking, collider placement, dominance, enabling and disabling (of
// the attached colliders and joints too) and mass. Colliders it changes are queued in
// `modified_colliders`. Stops with "No element at index" when an attached collider does not exist.
void handle_user_changes_to_rigid_bodies(IslandManager& islands, RigidBodySet& bodies, ColliderSet& colliders,
                                         ImpulseJointSet& impulse_joints,
                                         std::span<const RigidBodyHandle> modified_bodies,
                                         ModifiedColliders& modified_colliders);

// Wall-clock time of each phase of the last step, nanoseconds, summed over its substeps. Filled only
// while the pipeline's counting is on (for profiling); the library itself never reads it.
struct PipelineTimings {
    // The user-change passes, joint wake-ups and island joins before the first detection.
    uint64_t user_changes = 0;
    // Broad-phase updates and the final refresh of the moved boxes.
    uint64_t broad_phase = 0;
    // Pair bookkeeping, the contact pass (with the solver-contact hook) and the intersection pass.
    uint64_t narrow_phase = 0;
    // Kinematic velocities, island update and sleep, and the per-island contact and joint lists.
    uint64_t islands = 0;
    // Body preparation and the island solves.
    uint64_t solver = 0;
    // Continuous collision: impact search, prediction and motion clamping.
    uint64_t ccd = 0;
    // Contact-force events, moving the bodies and their colliders, the final mass update.
    uint64_t advance = 0;
    // The whole step.
    uint64_t total = 0;
};

// The pipeline keeps only scratch storage reused from step to step, a substep counter and optional
// timing counters.
class PhysicsPipeline {
public:
    PhysicsPipeline() = default;

    // Advances the parts of `ctx` by `ctx.dt` seconds under `ctx.gravity`; `ctx.substep_dt` follows
    // the substeps as they are cut. Runs on the calling thread; the island solves and the narrow
    // phase's per-pair work run on the oneTBB pool. A broken invariant stops the step with its
    // message; the world is then left as far as the step got.
    void step(StepContext& ctx);

    // One collision detection over `ctx.substep_dt`: the broad phase's update with the modified and
    // removed colliders, the narrow phase's user-change pass (when `handle_user_changes`), the pairs
    // the broad phase found and lost, then the contact and intersection passes.
    void detect_collisions(const StepContext& ctx, std::span<const ColliderHandle> modified_colliders,
                           std::span<const ColliderHandle> removed_colliders, bool handle_user_changes);

    // Number of substeps run since the pipeline was made.
    uint64_t substep_count() const { return substep_count_; }

    // Switches the timing counters on or off; while on, each step zeroes and fills them. Off by
    // default, and then a step reads no clock.
    void set_counting(bool on) { counting_ = on; }
    bool counting() const { return counting_; }
    // The phase times of the last step taken with counting on.
    const PipelineTimings& timings() const { return timings_; }

    // The active-manifold indices of the i-th awake island in the last substep.
    const std::vector<std::size_t>& island_manifold_indices(std::size_t i) const { return manifold_indices_[i]; }
    // The active-joint storage indices of the i-th awake island in the last substep.
    const std::vector<std::size_t>& island_joint_indices(std::size_t i) const { return joint_indices_[i]; }
    // Number of per-island index lists of the last substep (the awake island count then).
    std::size_t island_list_count() const { return manifold_indices_.size(); }
    // The island solver workspaces: grown to the largest awake island count seen, never shrunk.
    std::size_t solver_workspace_count() const { return solvers_.size(); }

private:
    // Lists the manifolds and joints the solver must handle, per awake island.
    void collect_active_contacts(const IslandManager& islands, const RigidBodySet& bodies, NarrowPhase& narrow_phase);
    // What the island choice of a manifold needs of one of its bodies. A missing body counts as a
    // sleeping body that is not dynamic.
    struct ManifoldSide {
        bool dynamic = false;
        bool sleeping = true;
        uint64_t island_id = RigidBodyIds::NO_ISLAND;
    };
    // What the island choice of a manifold needs of the body `handle` names (none when null), from
    // the body's note when it has one from this substep, else from the body itself.
    ManifoldSide manifold_side(const RigidBodyHandle* handle, const RigidBodySet& bodies) const;
    // The lists of `collect_active_contacts` filled over the pool in the `chunks` chunks of `chunk`
    // pairs whose counts per island the look-up left in `chunk_counts_`, when every active pair has
    // one manifold of a known awake island.
    void fill_active_contacts_in_chunks(std::size_t awake, std::size_t chunk, std::size_t chunks,
                                        std::size_t pair_count);
    // The lists of `collect_active_contacts` for one awake island, from the chunks' own lists of
    // their active pairs (`lone_pairs_`, `lone_manifolds_`) and their counts in `chunk_counts_`;
    // with `placing`, but for the chunks that placed their lists themselves where they belong.
    // `kept`: the island's index list is still the one the last such fill made.
    void fill_lone_island_contacts(std::size_t chunk, std::size_t chunks, bool placing, bool kept);
    void collect_active_joints(const IslandManager& islands, const RigidBodySet& bodies,
                               ImpulseJointSet& impulse_joints);
    // World mass, effective inverse mass and effective force and torque of every awake body; also
    // takes each body's note for the contact look-up and its collider count. In the first substep
    // of a step, a body whose world mass the last step's end computed and that no caller changed
    // since keeps that mass.
    void prepare_bodies(const StepContext& ctx, bool first_substep);
    // The start of a preparation of `count` awake bodies: a new note stamp, the notes and the
    // collider counts sized. Returns the step whose world masses the preparation may keep (0: none).
    uint32_t begin_preparation(const RigidBodySet& bodies, std::size_t count, bool first_substep);
    // The preparation of the awake body at `place` in the awake list.
    void prepare_body(std::size_t place, RigidBodyHandle handle, RigidBody& body, const fendry3d::Vec3& gravity,
                      uint32_t mass_current_from);
    // `prepare_body` as the sleep pass's work on each awake body.
    class PreparingVisitor;
    // Solves every awake island over the substep, one task per island on the pool. With
    // `may_advance`, when every island is solved on one thread, the bodies of each solved island are
    // moved as the last advance moves them (`advance_body_last`, kinematic bodies left to the
    // advance's own pass) while other islands are still being solved; a lone awake island has its
    // bodies moved in its solve's writeback instead. In both cases it returns true.
    bool build_islands_and_solve_velocity_constraints(const StepContext& ctx, bool may_advance, bool moved_flags_left);
    // The islands solved by the pool's threads, each taking the next island in solve order while
    // there is one and then the chunks of bodies of the solved islands to move.
    template <typename Solve>
    void solve_and_advance(const StepContext& ctx, const Solve& solve, FpControlWord solve_mode,
                           FpControlWord advance_mode);
    // Moves the chunk `chunk` of the bodies of the awake island `island`, but for kinematic bodies.
    void advance_chunk_in_solves(const StepContext& ctx, std::size_t island, uint32_t chunk);
    // Moves the bodies at the places [from, to) of the awake list, but for kinematic bodies, which
    // it leaves to the advance; asks for records ahead within [fetch_first, fetch_end) only, as a
    // pass over `fetch_listed` bodies would.
    void advance_places_in_solves(const StepContext& ctx, std::size_t from, std::size_t to, std::size_t fetch_first,
                                  std::size_t fetch_end, std::size_t fetch_listed);
    // `advance_places_in_solves` as the writeback's work on the bodies of a lone island.
    class AdvancingVisitor;
    // Raises the contact-force events of the pairs solved in the substep.
    void raise_contact_force_events(const StepContext& ctx);
    // Moves every awake body to its next pose and its colliders with it.
    void advance_bodies(RigidBodySet& bodies, ColliderSet& colliders);
    // The advance of the last substep: besides moving every awake body and its colliders, it
    // computes the moved colliders' final broad-phase boxes and the bodies' world mass properties
    // at their final poses, while each body and its colliders are at hand.
    // With `moved_flags_left`, the colliders the last step's advance moved still carry its
    // `POSITION`: it is cleared on those this advance does not move. As a rule the same colliders
    // move step after step, in the same order, and the advance finds it out as it lists them.
    // `begun`: the solves have moved the bodies they could (`begin_last_advance` ran before them).
    void advance_bodies_last(const StepContext& ctx, bool moved_flags_left, bool begun);
    // The start of the last advance: the moved colliders' places, the lists sized.
    void begin_last_advance(bool moved_flags_left);
    // The last advance of the awake body at `place`, unless `skip_kinematic` and it is kinematic
    // (then false), in a pass over `listed` bodies of which it may ask ahead for the records of the
    // places [first, end); `inserts` becomes true when one of its colliders has no leaf yet,
    // `differs` when its colliders are not where the last step listed them.
    bool advance_body_last(const StepContext& ctx, std::size_t place, std::size_t first, std::size_t end,
                           std::size_t listed, bool skip_kinematic, bool& inserts, bool& differs);
    // Clears the flags of the colliders in `previous_moved_` that this advance did not move, unless
    // they have been queued as modified since.
    void clear_changes_left_behind(ColliderSet& colliders);
    // After the last substep: stores the boxes of the colliders that moved in the broad phase.
    void store_moved_boxes(const StepContext& ctx);

    // The bodies of the awake islands in awake order, the island manager's list as the substep's
    // sleep pass left it (and as the substep found it, for the fast-motion check ahead of it).
    // Nothing between taking it and the substep's advance changes the islands.
    std::span<const RigidBodyHandle> awake_bodies_;
    // What the contact look-up reads of a body, taken by `prepare_bodies` for every awake body and
    // kept by arena slot: a few bytes read together instead of fields spread over the body's record.
    // A note holds while its stamp is the substep's and its generation the handle's.
    struct BodyNote {
        static constexpr uint8_t DYNAMIC = 0x1;
        static constexpr uint8_t SLEEPING = 0x2;
        uint64_t island_id = RigidBodyIds::NO_ISLAND;
        uint32_t generation = 0;
        uint32_t stamp = 0;
        uint8_t flags = 0;
    };
    std::vector<BodyNote> body_notes_;
    uint32_t note_stamp_ = 0;
    // Per body slot, the step whose last advance computed the body's world mass at its final pose,
    // and the body's generation then. The next step's first substep finds that mass current unless
    // the body was changed in between: a caller's change queues the body in the modified list,
    // whose bodies lose their note when the step takes the list. Step 0 is no step.
    struct MassNote {
        uint32_t generation = 0;
        uint32_t step = 0;
    };
    std::vector<MassNote> mass_notes_;
    uint32_t mass_step_ = 0;
    // Edge indices of the contact pairs with an active manifold in the current substep.
    std::vector<uint32_t> contact_pair_indices_;
    // What the contact-force pass found for each of those pairs: its total force, and whether it
    // raises an event (or names a collider that is gone).
    struct ContactForceCheck {
        float force = 0.0f;
        enum class Outcome : uint8_t { None, Raise, StaleCollider } outcome = Outcome::None;
    };
    std::vector<ContactForceCheck> force_checks_;
    // Per contact pair, what the parallel look-up found: the awake index of the island that solves
    // its one manifold (and that manifold), or what is left to the calling thread.
    std::vector<uint64_t> pair_islands_;
    std::vector<ContactManifold*> pair_manifolds_;
    // Per chunk of pairs, per awake island (and one column for all), its count of active pairs and
    // then its first place in the lists.
    std::vector<uint64_t> chunk_counts_;
    // With one awake island, per chunk of pairs from its first place on, the edge indices and the
    // one manifold of its active pairs.
    std::vector<uint32_t> lone_pairs_;
    std::vector<ContactManifold*> lone_manifolds_;
    // What the last such look-up found, per chunk of `lone_chunk_` pairs: its count of active pairs
    // (and so, in this look-up, the first place of its pairs in the lists, and whether the chunk
    // copied them there). Holds, with the island's index list 0, 1, ..., while `lone_kept_`.
    std::vector<uint32_t> lone_counts_;
    std::vector<std::size_t> lone_firsts_;
    std::vector<uint8_t> lone_placed_;
    std::size_t lone_chunk_ = 0;
    bool lone_kept_ = false;
    // Broad-phase boxes of the colliders moved in the last substep, by their place in
    // `moved_handles_` (none for a disabled collider).
    std::vector<std::optional<fendry3d::Aabb>> moved_boxes_;
    // Whether a collider moved in the last substep has no leaf in the tree yet.
    bool moved_inserts_ = false;
    // Per awake body, its collider count, noted when the bodies are prepared; the last substep's
    // advance sums them into each body's first place in `moved_handles_`.
    std::vector<uint32_t> collider_offsets_;
    // Scratch of the advances: per body, where its newly queued colliders start in
    // `moved_handles_`, the colliders queued by the advance in queue order.
    std::vector<uint32_t> moved_offsets_;
    std::vector<ColliderHandle> moved_handles_;
    // The set whose colliders the last step's advance moved, listed in `moved_handles_` with its
    // `POSITION` on them, or 0 when no such list is known (before the first step, or when a step
    // stopped on the way).
    uint64_t moved_flags_set_ = 0;
    // The colliders moved by the step before, during the last advance.
    std::vector<ColliderHandle> previous_moved_;
    // Per collider slot, the stamp of the last advance that moved it, when it had to be told apart
    // from the colliders of the step before.
    std::vector<uint32_t> moved_stamps_;
    uint32_t moved_stamp_ = 0;
    // What the last advance's passes found: a collider without a leaf, a moved list that differs
    // from the last step's (compared only when `compare_moved_`).
    std::atomic<bool> any_inserts_{false};
    std::atomic<bool> any_differs_{false};
    bool compare_moved_ = false;
    // Per awake island, its first place in the awake list (and the end of the last).
    std::vector<std::size_t> island_starts_;
    // Bodies per chunk of an island's bodies moved beside the solves.
    static constexpr std::size_t ADVANCE_CHUNK = 256;
    // The solved islands in the order they were finished: whether the place is written yet, the
    // next chunk of the island's bodies to move, the island (awake index) and its chunk count; each
    // on its own cache line, since the threads poll them.
    struct alignas(64) IslandRun {
        std::atomic<uint32_t> solved{0};
        std::atomic<uint32_t> next_chunk{0};
        uint32_t island = 0;
        uint32_t chunks = 0;
    };
    std::unique_ptr<IslandRun[]> island_runs_;
    std::size_t island_runs_capacity_ = 0;
    // Per awake body, whether it was moved beside the solves; whether one was left to the advance.
    std::vector<uint8_t> moved_places_;
    std::atomic<bool> left_in_solves_{false};
    // Whether the last look-up of the active joints found one whose island's solve reads a body of
    // another island.
    bool cross_island_joints_ = false;
    // The current substep's active manifolds, and per awake island the indices into that list.
    std::vector<ContactManifold*> manifolds_;
    std::vector<std::vector<std::size_t>> manifold_indices_;
    // Per awake island, the storage indices of its active joints.
    std::vector<std::vector<std::size_t>> joint_indices_;
    // One workspace per awake island (by awake-list position).
    std::vector<IslandSolver> solvers_;
    // The awake-list positions in the order their solves are started: largest islands first.
    std::vector<std::size_t> solve_order_;
    // The broad phase's pair events of the running collision detection.
    std::vector<BroadPhasePairEvent> broad_phase_events_;
    // Colliders changed during the step (by callers, then by the moving bodies).
    ModifiedColliders modified_colliders_;
    uint64_t substep_count_ = 0;
    PipelineTimings timings_;
    bool counting_ = false;
};

}  // namespace brandor
