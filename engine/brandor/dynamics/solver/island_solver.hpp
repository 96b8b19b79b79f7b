#pragma once

// The solver of one awake island for one pipeline substep: it copies the island's bodies into the
// solver arrays, runs a fixed number of solver substeps (velocity increments from forces, constraint
// update, warm start, projected Gauss-Seidel with bias, pose integration, stabilization without
// bias) and writes velocities and next poses back into the bodies. Everything in one call runs on one
// thread and touches only this island's bodies, joints and manifolds.
//
// Contact and joint constraints plug into the marked seams of `IslandSolver`, which call them at
// their places in the substep.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"
#include "engine/brandor/dynamics/solver/island_units.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraints_set.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "engine/brandor/dynamics/solver/staged_run.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"

namespace brandor {

class IslandManager;
struct Island;
class RigidBodySet;

// The joint storage of the impulse joint set, as the solver reads and writes it.
using JointStorage = std::vector<ImpulseJointGraph::Edge>;

// The solver bodies and their velocity increments.
class VelocitySolver {
public:
    SolverBodies solver_bodies;
    // Velocity change per solver substep from the forces, one per solver body.
    std::vector<SolverVelRepr> solver_vels_increment;

    // Adds the velocity increments of one solver substep.
    void apply_velocity_increments();
    // Moves every solver body (padding included) by its velocity over `h` seconds: the rotation by
    // the first-order quaternion step, normalised, and the centre of mass in a straight line.
    void integrate_positions(float h);
    // The same for solver bodies [begin, end) only.
    void integrate_range(std::size_t begin, std::size_t end, float h);
};

// Moves solver bodies [begin, end) of `solver_bodies` by their velocities over `h` seconds, as
// `VelocitySolver::integrate_range` does.
void integrate_solver_bodies(SolverBodies& solver_bodies, std::size_t begin, std::size_t end, float h);

// Work a caller adds to the bodies' writeback of a coloured solve split over the threads, so that
// it finds each body still in the cache of the thread that wrote it: called for every range of the
// island's bodies (positions [begin, end) in the island's list) once their velocities and next
// poses are written, on any thread of the solve, beside the other ranges and after every sweep.
// A call may touch only those bodies and what belongs to them.
class WrittenBodiesVisitor {
public:
    virtual void visit(std::size_t begin, std::size_t end) const = 0;

protected:
    ~WrittenBodiesVisitor() = default;
};

// The workspace of one awake island, kept by the pipeline and reused from step to step; only the
// storage of its arrays survives a call.
class IslandSolver {
public:
    // The island's contact constraints (four-lane groups and single manifolds).
    ContactConstraintsSet contact_constraints;
    // The island's joint builders and rows (one-lane rows and four-lane groups).
    JointConstraintsSet joint_constraints;
    VelocitySolver velocity_solver;

    // Advances the island `island_id` through one pipeline substep of `dt` seconds.
    // `manifolds` is the substep's flat list of active manifolds and `manifold_indices` the island's
    // indices into it; `joints` is the impulse joint set's storage and `joint_indices` the island's
    // indices into it. Writes each body's velocities (damped), next pose (except position-based
    // kinematic bodies, whose owner set it) and solved velocities; `position` is left to the pipeline.
    // Stops with "key not present" for an island that is not live, "No element at index" for a body
    // that no longer exists, and an assertion failure for a body whose `island_index` is not its
    // place in the island.
    void init_and_solve(uint64_t island_id, const StepSettings& settings, float dt, const IslandManager& islands,
                        RigidBodySet& bodies, std::span<ContactManifold* const> manifolds,
                        std::span<const std::size_t> manifold_indices, JointStorage& joints,
                        std::span<const std::size_t> joint_indices);

    // Islands with at least this many manifolds are solved colour by colour (see `solve_in_colours`),
    // whatever the number of threads; smaller ones visit their constraints in array order, the
    // whole island at once when it is one part, else unit by unit (see `solve_in_units`). (The
    // colour sweeps take constraints two by two in eight lanes where the array order cannot, so an
    // island large enough for them keeps them whatever its parts.)
    static constexpr std::size_t COLOURED_SOLVE_MIN_MANIFOLDS = 512;

    // The most pool threads a coloured solve of this workspace may use (at least one), for an island
    // solved beside others that keep the rest of the pool busy. The result does not depend on it.
    void set_thread_share(std::size_t threads) { thread_share_ = std::max<std::size_t>(threads, 1); }

    // The visitor of the bodies written back by the coloured solves that split some colour, and of
    // the free bodies of a solve in units (none: null). The others are written back without it.
    void set_written_bodies_visitor(const WrittenBodiesVisitor* visitor) { written_visitor_ = visitor; }
    // Whether the last solve handed every body of its island to the visitor.
    bool handed_on_every_body() const { return handed_on_every_body_; }

private:
    // The solve of an island of several separate parts (see `IslandUnits`), too small in all for a
    // coloured solve: each unit of parts is solved as the array-order solve would solve
    // an island of the unit's bodies, manifolds and joints (in island order), its bodies copied and
    // written back by the same call; the units move no common body, so they are spread over the
    // pool (or solved in order on this thread with a thread share of one). A failing unit stops
    // nothing else; once every unit is done, the first failure in unit order is thrown. Every body
    // is moved through the substeps as the array-order solve moves it, constrained or not; the free
    // bodies, in runs beside the units, are handed to the written-bodies visitor as they are done.
    void solve_in_units(const Island& island, uint64_t island_id, const StepSettings& settings, float dt,
                        uint64_t substeps, const SubstepParameters& params, const IslandManager& islands,
                        RigidBodySet& bodies, std::span<ContactManifold* const> manifolds, JointStorage& joints);
    // Moves the free bodies of run `r` (see `IslandUnits`) through the substeps, on their places
    // among the island's solver bodies, and writes them back.
    void move_free_run(std::size_t r, const Island& island, float dt, uint64_t substeps,
                       const SubstepParameters& params, RigidBodySet& bodies);
    // Hands the written bodies at `places` (island order) to the written-bodies visitor, if any.
    void hand_on_written(std::span<const uint32_t> places) const;
    // Unit `u`'s solve, in workspace `unit_solvers_[u]`, on its own solver bodies with `own_bodies`
    // (the result is the same either way).
    void solve_unit(std::size_t u, const Island& island, uint64_t island_id, const StepSettings& settings, float dt,
                    uint64_t substeps, const SubstepParameters& params, const IslandManager& islands,
                    RigidBodySet& bodies, std::span<ContactManifold* const> manifolds, JointStorage& joints,
                    bool own_bodies);
    // The solve of a large island, on as many pool threads as are free: the same steps as the
    // array-order solve, except that each sweep of the contact constraints (warm start, solve,
    // stabilization) visits them colour by colour, the constraints of one colour moving no common
    // body, so each colour can be split over threads. Per-body and per-constraint steps (copying
    // bodies, generating, updating, integrating, writing back) are split too. The result depends
    // on the island alone, never on the number of threads.
    void solve_in_colours(const Island& island, uint64_t island_id, const StepSettings& settings, float dt,
                          uint64_t substeps, const SubstepParameters& params, const IslandManager& islands,
                          RigidBodySet& bodies, std::span<ContactManifold* const> manifolds,
                          std::span<const std::size_t> manifold_indices, JointStorage& joints,
                          std::span<const std::size_t> joint_indices);
    // Fills solver body `l` and its velocity increment from the island's `l`-th body.
    void copy_body(const Island& island, std::size_t l, float dt, float h, const RigidBodySet& bodies);
    // The same into entry `k` of `to` and of `increments`.
    static void copy_body_to(const Island& island, std::size_t l, float dt, float h, const RigidBodySet& bodies,
                             SolverBodies& to, std::span<SolverVelRepr> increments, std::size_t k);
    // Writes the solved velocities and next pose back into the body `handle`.
    void write_back_body(RigidBodyHandle handle, float dt, RigidBodySet& bodies) const;
    // The same from entry `k` of `from` into `body`.
    static void write_back_from(const SolverBodies& from, std::size_t k, float dt, RigidBody& body);

    // Sorts the colours of a coloured solve into runs: a colour split over the threads, or
    // consecutive colours swept one after the other by one thread. False when no colour is split.
    bool plan_colour_runs();
    // Lays out the substeps of a coloured solve and its writeback, over `threads` threads, in
    // `substeps_`, from the colours; the island has `body_count` bodies and `solver_count` solver
    // bodies. False when no colour is split: then the substeps are meant for one thread, since the
    // sweeps would keep every other thread waiting and the velocities would move between threads
    // at every stage. Keeps the last layout when it was made from the same inputs.
    bool plan_substeps(const StepSettings& settings, uint64_t substeps, bool has_joints, std::size_t threads,
                       uint32_t body_count, uint32_t solver_count);

    // Colours [begin, end), split over the threads or swept by one.
    struct ColourRun {
        uint32_t begin, end;
        bool serial;

        bool operator==(const ColourRun&) const = default;
    };
    // The places [first, second) of colour `c` that piece `q` of a stage over the colour covers:
    // of a split colour, piece q mod n of thread q / n's share, with n the colour's pieces per
    // share; of a colour swept by one thread, its q-th n-th.
    std::pair<uint32_t, uint32_t> piece_places(std::size_t c, uint32_t q) const;
    // The places of colour `c` in thread t's part of a generation or writeback over the colour cut
    // into one part per thread: its t-th T-th (empty for a colour of fewer constraints than threads).
    std::pair<uint32_t, uint32_t> thread_part(std::size_t c, uint32_t t) const;

    // The stages of a coloured solve, reused from solve to solve: those before the substeps, and
    // the substeps with the writeback, which are laid out while the bodies are copied.
    StagedRun run_;
    StagedRun substeps_;
    std::vector<ColourRun> colour_runs_;
    // Per colour that begins a run, the end of its run.
    std::vector<uint32_t> run_ends_;
    // Per colour its pieces (per thread's share when it is split) and whether it is swept by one
    // thread, and the threads the shares were cut for.
    std::vector<uint32_t> colour_pieces_;
    std::vector<uint8_t> colour_serial_;
    uint32_t piece_threads_ = 1;
    // Everything the layout of the substeps is made from, apart from the colours: a solve whose
    // inputs, colour runs and pieces per colour are those of the last layout keeps it (a resting
    // stack colours alike step after step, and colours that only grow or shrink a little are cut
    // into as many pieces).
    struct PlanInputs {
        uint64_t substeps = 0, pgs_iterations = 0, stabilization_iterations = 0;
        bool warm_start = false, has_joints = false, last_colour_serial = false;
        std::size_t threads = 0;
        uint32_t body_count = 0, solver_count = 0;
        std::size_t constraint_count = 0;

        bool operator==(const PlanInputs&) const = default;
    };
    PlanInputs planned_;
    std::vector<ColourRun> planned_runs_;
    std::vector<uint32_t> planned_pieces_;
    // Whether `substeps_` holds the layout of `planned_`, and whether it splits some colour.
    bool plan_kept_ = false;
    bool planned_split_ = false;
    std::size_t thread_share_ = SIZE_MAX;
    const WrittenBodiesVisitor* written_visitor_ = nullptr;
    bool handed_on_every_body_ = false;

    // The units of the last island split, and one workspace per unit, reused from solve to solve
    // (a unit's sets keep what they built while the unit at that place is built of the same).
    struct UnitSolver {
        ContactConstraintsSet contacts;
        JointConstraintsSet joints;
        SolverBodies solver_bodies;
        std::vector<SolverVelRepr> increments;
        std::exception_ptr failure;
    };
    IslandUnits units_;
    std::vector<std::unique_ptr<UnitSolver>> unit_solvers_;
    // The failure of each run of free bodies in the last solve in units.
    std::vector<std::exception_ptr> free_failures_;

    // ---- Constraint seams ------------------------------------------------------------------------
    // The contact constraints (four-wide twist-friction contacts) and the joint constraints (one- and
    // four-lane rows) plug in here. The substeps of the array-order solves call the sets themselves
    // (see `run_array_order_substeps`), those of the coloured solve the joint seams and the contact
    // set's colour sweeps.

    // Sorts, groups and builds the island's contact and joint constraints from the solver bodies.
    // With `gathered`, from the records the contact set's gather left for every listed manifold.
    void init_constraints(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                          std::span<ContactManifold* const> manifolds, std::span<const std::size_t> manifold_indices,
                          const JointStorage& joints, std::span<const std::size_t> joint_indices, bool gathered);
    // Rebuilds every joint row from the current solver poses.
    void update_joint_constraints(const SubstepParameters& params);
    // One projected Gauss-Seidel sweep over the joint rows.
    void solve_joint_constraints();
    // Drops the position bias from every joint row.
    void remove_joint_bias();
    // Stores every joint row's impulse into its joint.
    void writeback_joint_impulses(JointStorage& joints);
    // Stores every contact constraint's impulses into its manifolds' tracked contacts.
    void writeback_contact_impulses(std::span<ContactManifold* const> manifolds);
};

}  // namespace brandor
