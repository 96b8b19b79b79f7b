#include "engine/brandor/dynamics/solver/island_solver.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Quat;
using fendry3d::Vec3;

namespace {

// Stops when a body's `island_index` is not its position in the island's body list: the island
// manager and the body disagree about where the body is, and the solver would mix up bodies.
void assert_island_index(uint64_t island_index, std::size_t position) {
    if (island_index == position) return;
    fendry3d::panic("assertion `left == right` failed: the body's island_index (left: " +
                    std::to_string(island_index) + ") is not its position in the island (right: " +
                    std::to_string(position) + ")");
}

// Adds a substep's velocity increment (gravity and the other forces) to a solver velocity.
void add_increment(SolverVelRepr& vel, const SolverVelRepr& increment) {
    vel.linear += increment.linear;
    vel.angular += increment.angular;
}

// The velocity after damping `c` (1/s) over `dt` seconds: v / (1 + dt·c), the implicit form, which
// never overshoots zero however large the damping.
Vec3 damped(const Vec3& v, float dt, float c) { return v * (1.0f / (1.0f + dt * c)); }

// The substeps of the array-order solve, in exactly this order, over `contacts` and `joints` built
// on `solver_bodies`: `apply_increments()` adds each moved body's velocity increment, and
// `integrate(h)` moves each moved body over `h` seconds.
template <typename ApplyIncrements, typename Integrate>
void run_array_order_substeps(const StepSettings& settings, uint64_t substeps, const SubstepParameters& params,
                              ContactConstraintsSet& contacts, JointConstraintsSet& joints,
                              SolverBodies& solver_bodies, const ApplyIncrements& apply_increments,
                              const Integrate& integrate) {
    const float h = params.dt;
    const std::span<SolverVelRepr> vels(solver_bodies.vels);
    for (uint64_t s = 0; s < substeps; ++s) {
        apply_increments();
        joints.update(params, solver_bodies);
        if (settings.warm_start_factor != 0.0f) {
            contacts.update_and_warmstart(params, static_cast<float>(s) * h, solver_bodies);
        } else {
            contacts.update(params, static_cast<float>(s) * h, solver_bodies);
        }
        for (uint64_t i = 0; i < settings.pgs_iterations; ++i) {
            joints.solve(vels);
            contacts.solve(vels);
        }
        integrate(h);
        // Stabilization: the same sweeps without the position bias, so the bias's push does not stay
        // in the velocities. The next substep's update brings the bias back.
        for (uint64_t i = 0; i < settings.stabilization_iterations; ++i) {
            joints.remove_bias();
            joints.solve(vels);
            contacts.remove_cfm_and_bias();
            contacts.solve(vels);
        }
    }
}

}  // namespace

void VelocitySolver::apply_velocity_increments() {
    const std::size_t n = std::min(solver_bodies.vels.size(), solver_vels_increment.size());
    for (std::size_t k = 0; k < n; ++k) {
        add_increment(solver_bodies.vels[k], solver_vels_increment[k]);
    }
}

void VelocitySolver::integrate_positions(float h) {
    integrate_range(0, std::min(solver_bodies.vels.size(), solver_bodies.poses.size()), h);
}

void VelocitySolver::integrate_range(std::size_t begin, std::size_t end, float h) {
    integrate_solver_bodies(solver_bodies, begin, end, h);
}

void integrate_solver_bodies(SolverBodies& solver_bodies, std::size_t begin, std::size_t end, float h) {
    const float half = h / 2.0f;
    for (std::size_t k = begin; k < end; ++k) {
        const SolverVelRepr& vel = solver_bodies.vels[k];
        SolverPoseRepr& pose = solver_bodies.poses[k];
        const Vec3 w = vel.angular;
        const Quat q = pose.rotation;
        // q + (0, (h/2)·ω) ⊗ q, then back to unit length.
        const Quat next(q.x + half * (w.x * q.w + w.y * q.z - w.z * q.y),
                        q.y + half * (w.y * q.w + w.z * q.x - w.x * q.z),
                        q.z + half * (w.z * q.w + w.x * q.y - w.y * q.x),
                        q.w - half * (w.x * q.x + w.y * q.y + w.z * q.z));
        pose.rotation = next.normalize();
        pose.translation += vel.linear * h;
    }
}

void IslandSolver::init_and_solve(uint64_t island_id, const StepSettings& settings, float dt,
                                  const IslandManager& islands, RigidBodySet& bodies,
                                  std::span<ContactManifold* const> manifolds,
                                  std::span<const std::size_t> manifold_indices, JointStorage& joints,
                                  std::span<const std::size_t> joint_indices) {
    handed_on_every_body_ = false;
    // The island and the substep count.
    const Island& island = islands.island(island_id);
    const uint64_t substeps = settings.solver_iterations + island.extra_solver_iterations;
    // With no substep at all h is meaningless (infinite or NaN), but no substep then reads it.
    const float h = dt / static_cast<float>(substeps);
    const SubstepParameters params = SubstepParameters::from_settings(settings, h);

    // The solver bodies and their velocity increments.
    VelocitySolver& vs = velocity_solver;
    const std::size_t n = SolverBodies::padded_len(island.bodies.size());
    vs.solver_bodies.resize(n);
    vs.solver_vels_increment.assign(n, SolverVelRepr::zero());

    if (manifold_indices.size() >= COLOURED_SOLVE_MIN_MANIFOLDS) {
        solve_in_colours(island, island_id, settings, dt, substeps, params, islands, bodies, manifolds,
                         manifold_indices, joints, joint_indices);
        return;
    }

    // The manifolds' records, to tell the island's parts apart. A record that cannot be gathered is
    // gathered again by the array-order solve below, which reports the failure as it always has.
    bool gathered = false;
    if (island.bodies.size() > 1) {
        ContactConstraintsSet& contacts = contact_constraints;
        bool named = true;
        try {
            contacts.start_gathering(manifold_indices.size());
            for (std::size_t j = 0; j < manifold_indices.size(); ++j) {
                contacts.gather(j, island_id, bodies, manifolds, manifold_indices, island.bodies.size());
                named = named && IslandUnits::names_its_bodies(contacts.gathered_sides(j),
                                                               *contacts.gathered_record(j).data, island.bodies);
            }
            gathered = true;
        } catch (...) {
        }
        if (gathered && named && units_.split(island_id, island.bodies, contacts, manifold_indices.size(), bodies, joints,
                                     joint_indices, COLOURED_SOLVE_MIN_MANIFOLDS)) {
            solve_in_units(island, island_id, settings, dt, substeps, params, islands, bodies, manifolds, joints);
            return;
        }
    }

    for (std::size_t l = 0; l < island.bodies.size(); ++l) copy_body(island, l, dt, h, bodies);

    // Constraints.
    init_constraints(island_id, islands, bodies, manifolds, manifold_indices, joints, joint_indices, gathered);

    // The solver substeps.
    run_array_order_substeps(
        settings, substeps, params, contact_constraints, joint_constraints, vs.solver_bodies,
        [&] { vs.apply_velocity_increments(); }, [&](float step) { vs.integrate_positions(step); });

    // Writeback, also after zero substeps.
    writeback_joint_impulses(joints);
    writeback_contact_impulses(manifolds);

    for (const RigidBodyHandle handle : island.bodies) write_back_body(handle, dt, bodies);
}

void IslandSolver::solve_in_units(const Island& island, uint64_t island_id, const StepSettings& settings, float dt,
                                  uint64_t substeps, const SubstepParameters& params, const IslandManager& islands,
                                  RigidBodySet& bodies, std::span<ContactManifold* const> manifolds,
                                  JointStorage& joints) {
    const std::size_t units = units_.unit_count();
    // The units, then the runs of free bodies.
    const std::size_t count = units + units_.free_run_count();
    while (unit_solvers_.size() < units) unit_solvers_.push_back(std::make_unique<UnitSolver>());
    free_failures_.resize(units_.free_run_count());
    // The island's own contact constraints are not built by this solve: none is left from another.
    ContactConstraintsSet& whole = contact_constraints;
    whole.simd_constraints.clear();
    whole.simd_builders.clear();
    whole.constraints.clear();
    whole.builders.clear();
    // The joint rows name the island's solver bodies, so units with joints share the island's.
    const bool own_bodies = !units_.has_joints();
    const auto solve = [&](std::size_t p) {
        if (p >= units) {
            move_free_run(p - units, island, dt, substeps, params, bodies);
            return;
        }
        solve_unit(p, island, island_id, settings, dt, substeps, params, islands, bodies, manifolds, joints,
                   own_bodies);
    };
    // Only the free bodies are handed on as they are done.
    handed_on_every_body_ = written_visitor_ != nullptr && units == 0;
    const std::size_t threads = std::min({StagedRun::pool_width(), thread_share_, count});
    if (threads <= 1) {
        // In unit order: the first failure stops the solve, as in one solve of the whole island.
        for (std::size_t p = 0; p < count; ++p) solve(p);
        return;
    }

    // Each thread takes the next unit, the largest first, until none is left; then the free runs.
    const std::span<const uint32_t> order = units_.by_work();
    std::atomic<std::size_t> next{0};
    const FpControlWord mode = fp_mode_bits(fp_control_word());
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            const FpModeScope fp_mode(mode);
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < count;
                     p = next.fetch_add(1, std::memory_order_relaxed)) {
                    const std::size_t item = p < units ? order[p] : p;
                    try {
                        solve(item);
                    } catch (...) {
                        (item < units ? unit_solvers_[item]->failure : free_failures_[item - units]) =
                            std::current_exception();
                    }
                }
            }
        },
        tbb::simple_partitioner());
    std::exception_ptr first;
    for (std::size_t p = 0; p < count; ++p) {
        std::exception_ptr& failure = p < units ? unit_solvers_[p]->failure : free_failures_[p - units];
        if (!first) first = failure;
        failure = nullptr;
    }
    if (first) std::rethrow_exception(first);
}

void IslandSolver::move_free_run(std::size_t r, const Island& island, float dt, uint64_t substeps,
                                 const SubstepParameters& params, RigidBodySet& bodies) {
    VelocitySolver& vs = velocity_solver;
    const std::span<const uint32_t> run = units_.free_run(r);
    const float h = params.dt;
    // The bodies through the substeps as the array-order solve moves them, on their places among
    // the island's solver bodies: each substep's velocity increments, then the integration. A pass
    // over the run at a time, so that the bodies' integrations overlap.
    for (const uint32_t l : run) copy_body(island, l, dt, h, bodies);
    for (uint64_t s = 0; s < substeps; ++s) {
        for (const uint32_t l : run) add_increment(vs.solver_bodies.vels[l], vs.solver_vels_increment[l]);
        for (const uint32_t l : run) integrate_solver_bodies(vs.solver_bodies, l, l + 1, h);
    }
    for (const uint32_t l : run) write_back_body(island.bodies[l], dt, bodies);
    hand_on_written(run);
}

void IslandSolver::hand_on_written(std::span<const uint32_t> places) const {
    // The bodies are final and no other part of the island reads them: they are handed on while
    // still in this thread's cache, run by run of consecutive places.
    if (written_visitor_ == nullptr) return;
    for (std::size_t k = 0; k < places.size();) {
        std::size_t end = k + 1;
        while (end < places.size() && places[end] == places[end - 1] + 1) ++end;
        written_visitor_->visit(places[k], std::size_t{places[end - 1]} + 1);
        k = end;
    }
}

void IslandSolver::solve_unit(std::size_t u, const Island& island, uint64_t island_id, const StepSettings& settings,
                              float dt, uint64_t substeps, const SubstepParameters& params,
                              const IslandManager& islands, RigidBodySet& bodies,
                              std::span<ContactManifold* const> manifolds, JointStorage& joints, bool own_bodies) {
    VelocitySolver& vs = velocity_solver;
    UnitSolver& unit = *unit_solvers_[u];
    ContactConstraintsSet& contacts = unit.contacts;
    JointConstraintsSet& unit_joints = unit.joints;
    const std::span<const uint32_t> unit_bodies = units_.bodies(u);
    const float h = params.dt;
    // With `own_bodies` the unit's solver bodies are its own, numbered by their place in the unit
    // (compact, and on no cache line of another unit's); else the island's.
    SolverBodies& solver_bodies = own_bodies ? unit.solver_bodies : vs.solver_bodies;
    if (own_bodies) {
        const std::size_t n = SolverBodies::padded_len(unit_bodies.size());
        unit.solver_bodies.resize(n);
        unit.increments.assign(n, SolverVelRepr::zero());
    }
    const std::span<SolverVelRepr> increments(own_bodies ? unit.increments : vs.solver_vels_increment);
    const auto slot = [&](std::size_t k) -> std::size_t { return own_bodies ? k : unit_bodies[k]; };

    // The unit's bodies, then its constraints, from the records the island's gather took.
    for (std::size_t k = 0; k < unit_bodies.size(); ++k) {
        copy_body_to(island, unit_bodies[k], dt, h, bodies, solver_bodies, increments, slot(k));
    }
    contacts.take_gathered(contact_constraints, units_.manifold_positions(u),
                           own_bodies ? units_.unit_places() : std::span<const uint32_t>{});
    contacts.init(island_id, islands, bodies, manifolds, units_.manifold_indices(u), solver_bodies, true);
    unit_joints.init(island_id, islands, bodies, joints, units_.joint_indices(u));

    // The substeps of the array-order solve, over the unit's bodies and constraints.
    const std::span<SolverVelRepr> vels(solver_bodies.vels);
    run_array_order_substeps(
        settings, substeps, params, contacts, unit_joints, solver_bodies,
        [&] {
            for (std::size_t k = 0; k < unit_bodies.size(); ++k) add_increment(vels[slot(k)], increments[slot(k)]);
        },
        [&](float step) {
            if (own_bodies) {
                integrate_solver_bodies(solver_bodies, 0, unit_bodies.size(), step);
            } else {
                for (const uint32_t l : unit_bodies) integrate_solver_bodies(solver_bodies, l, l + 1, step);
            }
        });

    unit_joints.writeback_impulses(joints);
    contacts.writeback_impulses(manifolds);
    for (std::size_t k = 0; k < unit_bodies.size(); ++k) {
        RigidBody& body = bodies.index_mut_internal(island.bodies[unit_bodies[k]]);
        write_back_from(solver_bodies, own_bodies ? k : static_cast<std::size_t>(body.island_index), dt, body);
    }
}

void IslandSolver::copy_body(const Island& island, std::size_t l, float dt, float h, const RigidBodySet& bodies) {
    VelocitySolver& vs = velocity_solver;
    copy_body_to(island, l, dt, h, bodies, vs.solver_bodies, vs.solver_vels_increment, l);
}

void IslandSolver::copy_body_to(const Island& island, std::size_t l, float dt, float h, const RigidBodySet& bodies,
                                SolverBodies& to, std::span<SolverVelRepr> increments, std::size_t k) {
    const RigidBodyHandle handle = island.bodies[l];
    const RigidBody& body = bodies.index(handle);
    assert_island_index(body.island_index, l);
    check_solver_index(k, increments.size());
    to.copy_from(dt, k, body);

    // `force` and `torque` are the substep's effective values, gravity included. A fixed body
    // listed here still uses its own (zero) inverse mass and inertia.
    SolverVelRepr& increment = increments[k];
    increment.linear = body.force.component_mul(body.effective_inverse_mass) * h;
    increment.angular = (body.world_inverse_inertia * body.torque) * h;
}

void IslandSolver::write_back_body(RigidBodyHandle handle, float dt, RigidBodySet& bodies) const {
    RigidBody& body = bodies.index_mut_internal(handle);
    write_back_from(velocity_solver.solver_bodies, static_cast<std::size_t>(body.island_index), dt, body);
}

void IslandSolver::write_back_from(const SolverBodies& from, std::size_t k, float dt, RigidBody& body) {
    const float inv_dt = fendry3d::inv(dt);
    check_solver_index(k, from.vels.size());
    check_solver_index(k, from.poses.size());
    const SolverVelRepr& vel = from.vels[k];
    const SolverPoseRepr& pose = from.poses[k];

    // Damping uses the pipeline substep, not the solver substep: it acts once per pipeline substep.
    body.linear_velocity = damped(vel.linear, dt, body.linear_damping);
    body.angular_velocity = damped(vel.angular, dt, body.angular_damping);

    // A position-based kinematic body goes where its owner said, whatever its velocity.
    if (body.body_type != RigidBodyType::KinematicPositionBased) {
        body.next_position.rotation = pose.rotation;
        body.next_position.translation = pose.translation - pose.rotation.rotate(body.local_mass.local_center);
    }

    // A body the solve left non-finite (a system that ran away, far past any speed a host gives)
    // keeps its pose and comes to rest: a NaN would otherwise reach every body it touches, in every
    // chart of the world.
    if (!body.linear_velocity.is_finite() || !body.angular_velocity.is_finite() || !body.next_position.is_finite()) {
        body.linear_velocity = Vec3::zeros();
        body.angular_velocity = Vec3::zeros();
        body.next_position = body.position;
    }

    if (body.sweep_enabled) {
        const auto [linear_error, angular_error] = body.pose_errors(body.local_mass.local_center);
        body.solved_linear_velocity = linear_error * inv_dt;
        body.solved_angular_velocity = angular_error * inv_dt;
    } else {
        body.solved_linear_velocity = Vec3::zeros();
        body.solved_angular_velocity = Vec3::zeros();
    }
}

namespace {

// The kinds of work of a coloured solve, one per stage of `IslandSolver::solve_in_colours`.
enum class SolveStage : uint32_t {
    CopyBodies,
    GatherManifolds,
    PrepareConstraints,
    Generate,
    GenerateColoured,
    Increments,
    UpdateJoints,
    UpdateContacts,
    UpdateAndWarmstartContacts,
    WarmstartContacts,
    SolveJoints,
    SolveContacts,
    Integrate,
    StabilizeJoints,
    StabilizeContacts,
    WritebackContacts,
    WritebackColoured,
    WritebackJoints,
    WritebackBodies,
};

// The parameter of a stage over one colour: the colour in the low byte (there are at most
// PARALLEL_COLOURS + 1 of them), the substep above it, and the top bit for a sweep of a run of
// colours, one after the other on one thread, from the one it names (see `plan_colour_runs`).
constexpr uint32_t COLOUR_BITS = 8;
static_assert(PARALLEL_COLOURS + 1 < (1u << COLOUR_BITS), "a colour fits its byte of the stage parameter");
constexpr uint32_t RUN_BIT = 1u << 31;
// The parameter of a generation or a writeback over a colour swept by one thread, cut into one
// part per thread: the colour in the low byte, and this bit. Item t is the t-th part.
constexpr uint32_t PART_BIT = 1u << 30;
constexpr uint32_t colour_of(uint32_t param) { return param & ((1u << COLOUR_BITS) - 1); }
constexpr uint32_t substep_of(uint32_t param) { return (param & ~RUN_BIT) >> COLOUR_BITS; }
constexpr uint64_t MAX_COLOUR_STAGE_SUBSTEPS = uint64_t{1} << (31 - COLOUR_BITS);

// Items per chunk, at most: bodies, constraints in array order, and constraints of one colour.
constexpr uint32_t BODY_GRAIN = 256;
constexpr uint32_t CONSTRAINT_GRAIN = 32;
constexpr uint32_t COLOUR_GRAIN = 16;

// The grain that cuts `count` items into a multiple of `threads` chunks of about equal size, none
// larger than `grain`: each thread's share of a stage then ends at the same time.
uint32_t balanced_grain(uint32_t count, uint32_t grain, std::size_t threads) {
    const auto t = static_cast<uint32_t>(std::max<std::size_t>(threads, 1));
    const uint32_t rounds = (count + t * grain - 1) / (t * grain);
    const uint32_t chunks = std::max<uint32_t>(rounds, 1) * t;
    return std::max<uint32_t>((count + chunks - 1) / chunks, 1);
}

// Appends a stage of `count` items of `kind` to `run`, in chunks of at most `grain` items cut for
// `threads` threads (see `balanced_grain`).
void add_balanced(StagedRun& run, SolveStage kind, uint32_t param, std::size_t count, uint32_t grain,
                  std::size_t threads, bool barrier) {
    const auto n = static_cast<uint32_t>(count);
    run.add(static_cast<uint32_t>(kind), param, n, balanced_grain(n, grain, threads), barrier);
}

// A colour with fewer constraints than this is swept by one thread, and so is a run of such colours,
// one after the other, up to SERIAL_RUN_MAX constraints: a barrier per colour would cost more than
// the colour's sweep, while a longer run would keep the other threads waiting past their spin, to
// be woken late. The colour of constraints that found no free colour is swept by one thread
// whatever its size.
constexpr uint32_t SPLIT_COLOUR_MIN = COLOUR_GRAIN;
constexpr uint32_t SERIAL_RUN_MAX = 2 * COLOUR_GRAIN;
// The bodies' writeback beside the contacts' is cut into this many parts per thread.
constexpr uint32_t BODY_PARTS_PER_THREAD = 2;

}  // namespace

std::pair<uint32_t, uint32_t> IslandSolver::piece_places(std::size_t c, uint32_t q) const {
    const uint64_t size = contact_constraints.colour_size(c);
    const uint64_t n = colour_pieces_[c];
    // Piece j of thread t's share; a colour swept by one thread is one share. (Each run visits
    // every piece of every sweep, so the divisions are spared where they are by one.)
    const uint64_t threads = colour_serial_[c] != 0 ? 1 : piece_threads_;
    const uint64_t t = n == 1 ? q : q / n;
    const uint64_t j = n == 1 ? 0 : q % n;
    const uint64_t begin = threads == 1 ? 0 : size * t / threads;
    const uint64_t count = (threads == 1 ? size : size * (t + 1) / threads) - begin;
    if (n == 1) return {static_cast<uint32_t>(begin), static_cast<uint32_t>(begin + count)};
    return {static_cast<uint32_t>(begin + count * j / n), static_cast<uint32_t>(begin + count * (j + 1) / n)};
}

std::pair<uint32_t, uint32_t> IslandSolver::thread_part(std::size_t c, uint32_t t) const {
    const uint64_t size = contact_constraints.colour_size(c);
    return {static_cast<uint32_t>(size * t / piece_threads_), static_cast<uint32_t>(size * (t + 1) / piece_threads_)};
}

bool IslandSolver::plan_colour_runs() {
    const ContactConstraintsSet& contacts = contact_constraints;
    const std::size_t colour_count = contacts.colour_count();
    colour_runs_.clear();
    // Constraints in the last serial run so far.
    uint32_t run_size = 0;
    for (std::size_t c = 0; c < colour_count; ++c) {
        const uint32_t size = contacts.colour_size(c);
        const bool serial = size < SPLIT_COLOUR_MIN || (c + 1 == colour_count && contacts.last_colour_is_serial());
        if (!serial) {
            colour_runs_.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(c + 1), false});
        } else if (!colour_runs_.empty() && colour_runs_.back().serial && run_size + size <= SERIAL_RUN_MAX) {
            colour_runs_.back().end = static_cast<uint32_t>(c + 1);
            run_size += size;
        } else {
            colour_runs_.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(c + 1), true});
            run_size = size;
        }
    }
    // A serial run of one colour is that colour as a stage of one chunk; the end of a longer run is
    // found by its first colour.
    run_ends_.assign(colour_count, 0);
    for (const ColourRun& r : colour_runs_) run_ends_[r.begin] = r.end;
    return std::any_of(colour_runs_.begin(), colour_runs_.end(), [](const ColourRun& r) { return !r.serial; });
}

bool IslandSolver::plan_substeps(const StepSettings& settings, uint64_t substeps, bool has_joints,
                                 std::size_t threads, uint32_t body_count, uint32_t solver_count) {
    const ContactConstraintsSet& contacts = contact_constraints;
    const bool split = plan_colour_runs();
    const auto t_count = static_cast<uint32_t>(std::max<std::size_t>(threads, 1));
    // Chunks per thread in a colour of `size` constraints.
    const auto pieces = [&](uint32_t size) {
        return std::max<uint32_t>((size + t_count * COLOUR_GRAIN - 1) / (t_count * COLOUR_GRAIN), 1);
    };
    // The stages over colours count pieces of colours rather than constraints (see
    // `piece_places`), so that the list comes out as the one before whenever the colours split as
    // they did, whatever their sizes.
    piece_threads_ = t_count;
    const std::size_t colour_count = contacts.colour_count();
    colour_pieces_.resize(colour_count);
    colour_serial_.assign(colour_count, 0);
    for (const ColourRun& r : colour_runs_) {
        for (uint32_t c = r.begin; c < r.end; ++c) {
            const uint32_t size = contacts.colour_size(c);
            colour_serial_[c] = r.serial ? 1 : 0;
            colour_pieces_[c] = r.serial ? std::max<uint32_t>((size + CONSTRAINT_GRAIN - 1) / CONSTRAINT_GRAIN, 1)
                                         : pieces(size);
        }
    }
    // The number of constraints reaches the layout only through the stages that run over all of
    // them in array order, which a solve that splits its colours and warm-starts colour by colour
    // does not have.
    const bool by_constraint = !split || settings.warm_start_factor == 0.0f || substeps > MAX_COLOUR_STAGE_SUBSTEPS;
    const PlanInputs inputs{substeps,
                            settings.pgs_iterations,
                            settings.stabilization_iterations,
                            settings.warm_start_factor != 0.0f,
                            has_joints,
                            contacts.last_colour_is_serial(),
                            threads,
                            body_count,
                            solver_count,
                            by_constraint ? contacts.len() : 0};
    if (plan_kept_ && inputs == planned_ && colour_runs_ == planned_runs_ && colour_pieces_ == planned_pieces_) {
        return planned_split_;
    }
    // Until the new layout is complete there is none to keep.
    plan_kept_ = false;

    const auto add = [&](SolveStage kind, uint32_t param, std::size_t count, uint32_t grain, bool barrier) {
        add_balanced(substeps_, kind, param, count, grain, threads, barrier);
    };
    // Thread t's share of split colour `c`: its t-th T-th, in the same pieces in every stage over
    // the colour.
    const auto add_share = [&](SolveStage kind, uint32_t param, uint32_t c, uint32_t t, bool barrier) {
        const uint32_t n = colour_pieces_[c];
        substeps_.add_pieces(static_cast<uint32_t>(kind), param, t * n, (t + 1) * n, n, barrier);
    };
    // A split colour as a phase of one stage: thread t first sweeps its share, the t-th T-th of
    // the phase's pieces.
    const auto add_split_colour = [&](SolveStage kind, uint32_t param, uint32_t c) {
        substeps_.add(static_cast<uint32_t>(kind), param, t_count * colour_pieces_[c], 1, true);
    };
    // One pass over every constraint, laid out thread by thread in one phase: thread t takes, of
    // every split colour, the share it sweeps, so that a constraint is generated, swept and written
    // back by the same thread as long as every thread keeps up; then its t-th T-th of every colour
    // swept by one thread (a generation or a writeback touches only its own constraint, so these
    // may be cut at will); and, with the writeback of the contacts, its T-th of the bodies' (which
    // touches neither constraints nor manifolds). Every thread has as many chunks, so no share is
    // shifted, and no thread runs a part of the pass alone while the others wait. The pass's first
    // stage, whatever its kind, waits for everything before it.
    const auto add_by_thread = [&](SolveStage kind) {
        bool first = true;
        const auto add_part = [&](SolveStage part_kind, uint32_t param, uint32_t begin, uint32_t end, uint32_t count) {
            substeps_.add_pieces(static_cast<uint32_t>(part_kind), param, begin, end, count, first);
            first = false;
        };
        for (uint32_t t = 0; t < t_count; ++t) {
            for (const ColourRun& r : colour_runs_) {
                if (r.serial) continue;
                add_share(kind, r.begin, r.begin, t, first);
                first = false;
            }
            for (const ColourRun& r : colour_runs_) {
                if (!r.serial) continue;
                for (uint32_t c = r.begin; c < r.end; ++c) add_part(kind, PART_BIT | c, t, t + 1, 1);
            }
            if (kind == SolveStage::WritebackColoured) {
                add_part(SolveStage::WritebackBodies, BODY_PARTS_PER_THREAD * t_count, BODY_PARTS_PER_THREAD * t,
                         BODY_PARTS_PER_THREAD * (t + 1), BODY_PARTS_PER_THREAD);
            }
        }
    };
    const auto add_colours = [&](SolveStage kind, uint64_t substep) {
        substep = substep < MAX_COLOUR_STAGE_SUBSTEPS ? substep : 0;
        for (const ColourRun& r : colour_runs_) {
            const auto param = static_cast<uint32_t>(substep << COLOUR_BITS | r.begin);
            if (!r.serial) {
                add_split_colour(kind, param, r.begin);
            } else {
                substeps_.add(static_cast<uint32_t>(kind), RUN_BIT | param, 1, 1, true);
            }
        }
    };
    substeps_.clear();
    if (split) add_by_thread(SolveStage::GenerateColoured);
    for (uint64_t s = 0; s < substeps; ++s) {
        // The increments and both updates touch nothing in common: velocities, joint rows, contacts.
        add(SolveStage::Increments, 0, solver_count, BODY_GRAIN, true);
        if (has_joints) add(SolveStage::UpdateJoints, 0, 1, 1, false);
        // With a warm start each constraint is updated right before it is warm-started, colour by
        // colour: one visit of its memory instead of two, and the same result, as an update reads
        // only poses and writes only its own constraint.
        // (A substep number too large for the colour stages' parameter takes the two sweeps.)
        if (settings.warm_start_factor != 0.0f && s < MAX_COLOUR_STAGE_SUBSTEPS) {
            add_colours(SolveStage::UpdateAndWarmstartContacts, s);
        } else {
            add(SolveStage::UpdateContacts, static_cast<uint32_t>(s), contacts.len(), CONSTRAINT_GRAIN, false);
            if (settings.warm_start_factor != 0.0f) add_colours(SolveStage::WarmstartContacts, 0);
        }
        for (uint64_t i = 0; i < settings.pgs_iterations; ++i) {
            if (has_joints) add(SolveStage::SolveJoints, 0, 1, 1, true);
            add_colours(SolveStage::SolveContacts, s);
        }
        add(SolveStage::Integrate, 0, solver_count, BODY_GRAIN, true);
        for (uint64_t i = 0; i < settings.stabilization_iterations; ++i) {
            if (has_joints) add(SolveStage::StabilizeJoints, 0, 1, 1, true);
            add_colours(SolveStage::StabilizeContacts, s);
        }
    }
    // Contacts, joints and bodies are written back to different places.
    if (split) {
        add_by_thread(SolveStage::WritebackColoured);
        // In a phase of its own, so as not to shift the threads' shares of the one before.
        if (has_joints) add(SolveStage::WritebackJoints, 0, 1, 1, true);
    } else {
        add(SolveStage::WritebackContacts, 0, contacts.len(), CONSTRAINT_GRAIN, true);
        if (has_joints) add(SolveStage::WritebackJoints, 0, 1, 1, false);
        add(SolveStage::WritebackBodies, 0, body_count, BODY_GRAIN, false);
    }

    planned_ = inputs;
    planned_runs_ = colour_runs_;
    planned_pieces_ = colour_pieces_;
    planned_split_ = split;
    plan_kept_ = true;
    return split;
}

void IslandSolver::solve_in_colours(const Island& island, uint64_t island_id, const StepSettings& settings, float dt,
                                    uint64_t substeps, const SubstepParameters& params, const IslandManager& islands,
                                    RigidBodySet& bodies, std::span<ContactManifold* const> manifolds,
                                    std::span<const std::size_t> manifold_indices, JointStorage& joints,
                                    std::span<const std::size_t> joint_indices) {
    VelocitySolver& vs = velocity_solver;
    ContactConstraintsSet& contacts = contact_constraints;
    const float h = params.dt;
    const auto body_count = static_cast<uint32_t>(island.bodies.size());
    const auto solver_count = static_cast<uint32_t>(vs.solver_bodies.len());
    // Chunks of about equal size, a multiple of the threads in number.
    const std::size_t threads = std::min(StagedRun::pool_width(), thread_share_);
    const auto add = [&](SolveStage kind, uint32_t param, std::size_t count, uint32_t grain, bool barrier) {
        add_balanced(run_, kind, param, count, grain, threads, barrier);
    };

    std::exception_ptr prepare_failure;
    // Whether some colour is split over the threads (see `plan_substeps`).
    bool split = false;
    const auto work = [&](const WorkStage& stage, uint32_t begin, uint32_t end) {
        const auto kind = static_cast<SolveStage>(stage.kind);
        const std::span<SolverVelRepr> vels(vs.solver_bodies.vels);
        const bool sweep_stage = kind == SolveStage::UpdateAndWarmstartContacts ||
                                 kind == SolveStage::WarmstartContacts || kind == SolveStage::SolveContacts ||
                                 kind == SolveStage::StabilizeContacts;
        // Places `from` … `to` − 1 of colour `c`: the solves and the updates go to the contact set a
        // stretch at a time, to take neighbours side by side; the lone warm starts one at a time.
        const auto sweep_places = [&](std::size_t c, uint32_t from, uint32_t to) {
            if (kind == SolveStage::SolveContacts || kind == SolveStage::StabilizeContacts) {
                contacts.solve_colour(c, from, to, vels, kind == SolveStage::StabilizeContacts);
            } else if (kind == SolveStage::UpdateAndWarmstartContacts) {
                const float solved_time = static_cast<float>(substep_of(stage.param)) * h;
                contacts.update_and_warmstart_colour(c, from, to, params, solved_time, vs.solver_bodies, vels);
            } else {
                for (uint32_t k = from; k < to; ++k) contacts.warmstart_one(contacts.coloured(c, k), vels);
            }
        };
        if (sweep_stage) {
            const std::size_t c = colour_of(stage.param);
            if ((stage.param & RUN_BIT) != 0) {
                for (std::size_t d = c; d < run_ends_[c]; ++d) sweep_places(d, 0, contacts.colour_size(d));
            } else {
                for (uint32_t q = begin; q < end; ++q) {
                    const auto [from, to] = piece_places(c, q);
                    sweep_places(c, from, to);
                }
            }
            return;
        }
        if (kind == SolveStage::GenerateColoured || kind == SolveStage::WritebackColoured) {
            const std::size_t c = colour_of(stage.param);
            for (uint32_t q = begin; q < end; ++q) {
                const auto [from, to] = (stage.param & PART_BIT) != 0 ? thread_part(c, q) : piece_places(c, q);
                for (uint32_t k = from; k < to; ++k) {
                    if (kind == SolveStage::GenerateColoured) {
                        contacts.generate(contacts.coloured(c, k), island_id, bodies, manifolds, vs.solver_bodies);
                    } else {
                        contacts.writeback_one(contacts.coloured(c, k), manifolds);
                    }
                }
            }
            return;
        }
        for (uint32_t k = begin; k < end; ++k) {
            switch (kind) {
                case SolveStage::CopyBodies:
                    copy_body(island, k, dt, h, bodies);
                    break;
                case SolveStage::GatherManifolds:
                    contacts.gather(k, island_id, bodies, manifolds, manifold_indices, body_count);
                    break;
                case SolveStage::PrepareConstraints:
                    // A failure here is raised after the run, so that a failing body copy beside it
                    // is the one reported, as when the two run one after the other.
                    try {
                        for (const std::size_t i : joint_indices) check_solver_index(i, joints.size());
                        contacts.prepare(island_id, islands, bodies, manifolds, manifold_indices, true, true);
                        joint_constraints.init(island_id, islands, bodies, joints, joint_indices);
                        split = plan_substeps(settings, substeps, !joint_indices.empty(), threads, body_count,
                                              solver_count);
                    } catch (...) {
                        prepare_failure = std::current_exception();
                    }
                    break;
                case SolveStage::Generate:
                    contacts.generate(k, island_id, bodies, manifolds, vs.solver_bodies);
                    break;
                case SolveStage::Increments:
                    add_increment(vels[k], vs.solver_vels_increment[k]);
                    break;
                case SolveStage::UpdateJoints:
                    update_joint_constraints(params);
                    break;
                case SolveStage::UpdateContacts:
                    contacts.update_one(k, params, static_cast<float>(stage.param) * h, vs.solver_bodies);
                    break;
                case SolveStage::SolveJoints:
                    solve_joint_constraints();
                    break;
                case SolveStage::GenerateColoured:
                case SolveStage::UpdateAndWarmstartContacts:
                case SolveStage::WarmstartContacts:
                case SolveStage::SolveContacts:
                case SolveStage::StabilizeContacts:
                case SolveStage::WritebackColoured:
                    // Done above, a piece of a colour at a time.
                    break;
                case SolveStage::Integrate:
                    vs.integrate_range(k, k + 1, h);
                    break;
                case SolveStage::StabilizeJoints:
                    remove_joint_bias();
                    solve_joint_constraints();
                    break;
                case SolveStage::WritebackContacts:
                    contacts.writeback_one(k, manifolds);
                    break;
                case SolveStage::WritebackJoints:
                    writeback_joint_impulses(joints);
                    break;
                case SolveStage::WritebackBodies:
                    if (stage.param == 0) {
                        write_back_body(island.bodies[k], dt, bodies);
                    } else {
                        // Part k of `param` parts of the bodies.
                        const uint64_t parts = stage.param;
                        const auto from = static_cast<std::size_t>(body_count * uint64_t{k} / parts);
                        const auto to = static_cast<std::size_t>(body_count * (uint64_t{k} + 1) / parts);
                        for (std::size_t l = from; l < to; ++l) write_back_body(island.bodies[l], dt, bodies);
                        if (written_visitor_ != nullptr) written_visitor_->visit(from, to);
                    }
                    break;
            }
        }
    };

    // What the grouping reads of each manifold; then, on one thread, the grouping, the colours, the
    // joint set-up and the layout of the substeps, which read only those records and the bodies,
    // and beside them the solver bodies.
    run_.clear();
    contacts.start_gathering(manifold_indices.size());
    add(SolveStage::GatherManifolds, 0, manifold_indices.size(), CONSTRAINT_GRAIN, true);
    add(SolveStage::PrepareConstraints, 0, 1, 1, true);
    add(SolveStage::CopyBodies, 0, body_count, BODY_GRAIN, false);
    run_.run(work, threads);
    if (prepare_failure) std::rethrow_exception(prepare_failure);

    // With no colour worth splitting, the substeps run on this thread alone (see `plan_substeps`);
    // the constraints are generated over the threads before.
    if (!split) {
        run_.clear();
        add(SolveStage::Generate, 0, contacts.len(), CONSTRAINT_GRAIN, true);
        run_.run(work, threads);
    }
    substeps_.run(work, split ? threads : 1);
    handed_on_every_body_ = split && written_visitor_ != nullptr;
}

// ---- Constraint seams: each hands its step of the substep to the contact and joint constraint sets.

void IslandSolver::init_constraints(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                                    std::span<ContactManifold* const> manifolds,
                                    std::span<const std::size_t> manifold_indices, const JointStorage& joints,
                                    std::span<const std::size_t> joint_indices, bool gathered) {
    // The index lists must name entries of the arrays handed in, whatever builds on them later.
    for (const std::size_t i : joint_indices) check_solver_index(i, joints.size());
    contact_constraints.init(island_id, islands, bodies, manifolds, manifold_indices, velocity_solver.solver_bodies,
                             gathered);
    joint_constraints.init(island_id, islands, bodies, joints, joint_indices);
}

void IslandSolver::update_joint_constraints(const SubstepParameters& params) {
    joint_constraints.update(params, velocity_solver.solver_bodies);
}

void IslandSolver::solve_joint_constraints() { joint_constraints.solve(velocity_solver.solver_bodies.vels); }

void IslandSolver::remove_joint_bias() { joint_constraints.remove_bias(); }

void IslandSolver::writeback_joint_impulses(JointStorage& joints) { joint_constraints.writeback_impulses(joints); }

void IslandSolver::writeback_contact_impulses(std::span<ContactManifold* const> manifolds) {
    contact_constraints.writeback_impulses(manifolds);
}

}  // namespace brandor
