#include "engine/brandor/dynamics/solver/island_solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"
#include "fendry3d/panic.hpp"
#include "scenes/benchmark_scenes.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"
#include "tests/support/workers.hpp"

namespace brandor {
namespace {

using test_support::expect_vec_near;
using test_support::panic_message;

using brandor_scenes::add_box;
using test_support::TestWorld;
using test_support::with_workers;
using fendry3d::MassProperties;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

// ---- Substep constants --------------------------------------------------------------------------

// ω = 2π·f, erp_inv_dt = ω / (h·ω + 2ζ), erp = h·erp_inv_dt, k = 1/erp − 1,
// cfm_factor = 1 / (1 + k² / ((k + 1)·4ζ²)): with the default 30 Hz, ratio 5 and a 0.05 s step in
// four substeps (h = 0.0125 s) that is 15.2551 s⁻¹ and 0.966792.
TEST(SubstepParameters, ContactSoftnessOfTheDefaults) {
    const StepSettings settings;
    // Takes the length of one substep, not of the whole step: 0.05 s over four substeps is 0.0125
    // s, hence inv_dt = 80 and half_dt = 0.00625.
    const SubstepParameters p = SubstepParameters::from_settings(settings, 0.05f / 4.0f);
    EXPECT_FLOAT_EQ(p.dt, 0.0125f);
    EXPECT_FLOAT_EQ(p.inv_dt, 80.0f);
    EXPECT_FLOAT_EQ(p.half_dt, 0.00625f);
    EXPECT_NEAR(p.erp_inv_dt, 15.2551, 1e-3);
    EXPECT_NEAR(p.cfm_factor, 0.966792, 1e-5);
    EXPECT_NEAR(p.allowed_linear_error, 0.0025, 1e-9);
    // The bound is stored negated, so code that uses it has to treat it as a lower limit.
    EXPECT_NEAR(p.max_corrective_velocity_bound, -50.0, 1e-5);
    EXPECT_EQ(p.warm_start_factor, 1.0f);
}

// With h = 0, erp is 0 and 1/erp infinite, so the softness formula yields no usable number. The
// expected results are fixed values instead: 0 in place of an infinite inverse, and a factor of 1,
// the value the formula gives for k = 0.
TEST(SubstepParameters, ZeroTimeGivesNoInverseAndRigidContacts) {
    const SubstepParameters p = SubstepParameters::from_settings(StepSettings{}, 0.0f);
    EXPECT_EQ(p.inv_dt, 0.0f);
    EXPECT_EQ(p.cfm_factor, 1.0f);
}

// Settings the host may store (finite frequency and positive ratio) never make the softness NaN,
// whatever the time step: an intermediate k² or 4ζ² used to overflow or underflow into 0/0 or inf/inf.
TEST(SubstepParameters, ExtremeAcceptedSoftnessStaysFiniteAndInRange) {
    struct Case {
        float frequency, damping, h;
    };
    // In the first case erp is about 9.4e-34 and k about 1e33, so k² and (k + 1)·4ζ² both exceed
    // the float range and their plain quotient would be inf/inf. In the fourth, 4ζ² = 4e-60
    // underflows to 0 while k is about 0, which leads towards 0/0.
    const Case cases[] = {{30.0f, 1e5f, 1e-30f}, {1e-30f, 1e3f, 0.0125f}, {1e30f, 1e-15f, 0.0125f},
                          {30.0f, 1e-30f, 0.0125f}, {1e-20f, 1e-20f, 1e-20f}, {30.0f, 5.0f, 1e10f}};
    for (const Case& c : cases) {
        StepSettings settings;
        settings.contact_frequency = c.frequency;
        settings.contact_damping = c.damping;
        const SubstepParameters p = SubstepParameters::from_settings(settings, c.h);
        EXPECT_TRUE(std::isfinite(p.cfm_factor)) << c.frequency << " " << c.damping << " " << c.h;
        EXPECT_GE(p.cfm_factor, 0.0f);
        EXPECT_LE(p.cfm_factor, 1.0f);
    }
}

TEST(SubstepParameters, LengthScaleScalesDistancesButNotAnUncappedVelocity) {
    StepSettings settings;
    // Doubling the scale doubles both values of the default settings: 0.0025 becomes 0.005 and -50
    // becomes -100.
    settings.length_scale = 2.0f;
    SubstepParameters p = SubstepParameters::from_settings(settings, 0.01f);
    EXPECT_NEAR(p.allowed_linear_error, 0.005, 1e-9);
    EXPECT_NEAR(p.max_corrective_velocity_bound, -100.0, 1e-5);

    // F32_MAX stands for no cap. The scale is still 2 here, and multiplying would overflow to
    // infinity, so the value has to pass through unscaled.
    settings.max_corrective_velocity = fendry3d::F32_MAX;
    p = SubstepParameters::from_settings(settings, 0.01f);
    EXPECT_EQ(p.max_corrective_velocity_bound, -fendry3d::F32_MAX);
}

// ---- Solver bodies ------------------------------------------------------------------------------

TEST(SolverBodies, ArraysArePaddedToMultiplesOfFour) {
    struct Case {
        std::size_t count, padded;
    };
    // Counts round up to the next multiple of four and exact multiples stay as they are: 5 gives
    // 8, 4 stays 4, and 0 needs no entries at all.
    for (const Case c : {Case{0, 0}, Case{1, 4}, Case{3, 4}, Case{4, 4}, Case{5, 8}, Case{9, 12}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(SolverBodies::padded_len(c.count), c.padded);
    }
}

TEST(SolverBodies, ResizeKeepsOldEntriesAndFillsNewOnes) {
    SolverBodies sb;
    sb.resize(4);
    sb.vels[1].linear = Vec3(1, 2, 3);
    sb.poses[1].translation = Vec3(4, 5, 6);
    sb.resize(8);
    ASSERT_EQ(sb.vels.size(), 8u);
    ASSERT_EQ(sb.poses.size(), 8u);
    EXPECT_EQ(sb.vels[1].linear, Vec3(1, 2, 3));
    EXPECT_EQ(sb.poses[1].translation, Vec3(4, 5, 6));
    // New entries start at rest, unrotated and with zero inverse mass, so padding slots hold
    // harmless values until a body is copied in.
    EXPECT_EQ(sb.vels[7].linear, Vec3::zeros());
    EXPECT_EQ(sb.poses[7].rotation, Quat::identity());
    EXPECT_EQ(sb.poses[7].effective_inverse_mass, Vec3::zeros());
    // The length follows the request exactly, here 2. Rounding up to four is left to the caller,
    // through padded_len.
    sb.resize(2);
    EXPECT_EQ(sb.len(), 2u);
}

TEST(SolverBodies, CopyFromTakesTheCentreOfMassAndZeroesFixedMass) {
    RigidBody body;
    // A quarter turn about z takes the local centre of mass (1, 0, 0) to (0, 1, 0). Adding the
    // position (1, 0, 0) gives (1, 1, 0), the translation expected below; the solver pose sits at
    // the centre of mass, not at the body origin.
    body.position = Pose(Quat::from_axis_angle(Vec3::z_axis(), fendry3d::PI / 2.0f), Vec3(1, 0, 0));
    body.local_mass = MassProperties::create(Vec3(1, 0, 0), 2.0f, Vec3(1, 1, 1));
    // Has to come after the position and local mass are set, since the world-space centre and
    // inverse mass (1/2 = 0.5) are derived from both.
    body.update_world_mass_properties();
    body.linear_velocity = Vec3(0, 3, 0);
    body.angular_velocity = Vec3(0, 0, 1);

    SolverBodies sb;
    sb.resize(4);
    sb.copy_from(0.05f, 2, body);
    expect_vec_near(sb.poses[2].translation, Vec3(1, 1, 0), 1e-6);
    EXPECT_EQ(sb.poses[2].effective_inverse_mass, Vec3::repeat(0.5f));
    EXPECT_EQ(sb.vels[2].linear, Vec3(0, 3, 0));
    EXPECT_EQ(sb.vels[2].angular, Vec3(0, 0, 1));

    // Only the type changes. The mass of 2 is still set and nothing is recomputed here, so the
    // zeros expected below depend on the body type alone.
    body.body_type = RigidBodyType::Fixed;
    sb.copy_from(0.05f, 3, body);
    EXPECT_EQ(sb.poses[3].effective_inverse_mass, Vec3::zeros());
    EXPECT_EQ(sb.poses[3].world_inverse_inertia, SymMat3::zeros());
    // A fixed body's velocity is still copied and integrated.
    EXPECT_EQ(sb.vels[3].linear, Vec3(0, 3, 0));

    // Four entries make 3 the last valid index. Writing to 4 panics, unlike the reads through
    // vel_or_fixed and pose_or_fixed, which accept an index past the end.
    EXPECT_NE(panic_message([&] { sb.copy_from(0.05f, 4, body); }).find("index out of bounds"), std::string::npos);
}

TEST(SolverBodies, FixedSidesReadAsZeroVelocityAndIdentityPose) {
    SolverBodies sb;
    sb.resize(4);
    // A non-zero velocity in a real entry tells a stored value apart from the fixed fallback.
    sb.vels[0].linear = Vec3(1, 1, 1);
    EXPECT_EQ(sb.vel_or_fixed(SOLVER_INDEX_FIXED).linear, Vec3::zeros());
    // Index 4 is the first one past the end, so the fallback covers an index equal to the length
    // as well as SOLVER_INDEX_FIXED.
    EXPECT_EQ(sb.vel_or_fixed(4).linear, Vec3::zeros());
    EXPECT_EQ(sb.vel_or_fixed(0).linear, Vec3(1, 1, 1));
    EXPECT_EQ(sb.pose_or_fixed(9).rotation, Quat::identity());
    EXPECT_EQ(sb.pose_or_fixed(9).world_inverse_inertia, SymMat3::zeros());
}

// ---- Pose integration ---------------------------------------------------------------------------

// About a fixed axis the normalised first-order quaternion step turns by exactly 2·atan(h·ω/2).
TEST(VelocitySolver, IntegratesEveryEntryPaddingIncluded) {
    VelocitySolver vs;
    vs.solver_bodies.resize(4);
    vs.solver_bodies.vels[3].angular = Vec3(0, 2, 0);
    vs.solver_bodies.vels[3].linear = Vec3(1, 0, 0);
    // The call takes no body count and advances the whole array. Unused slots stay put only
    // because their velocity is zero, as entry 0 shows below.
    vs.integrate_positions(0.1f);
    const Quat q = vs.solver_bodies.poses[3].rotation;
    // Here h·ω/2 = 0.1, so the turn is 2·atan(0.1) ≈ 0.19934 and not the 0.2 of an exact rotation.
    EXPECT_NEAR(q.angle(), 2.0 * std::atan(0.1 * 2.0 / 2.0), 1e-6);
    EXPECT_NEAR(q.norm(), 1.0, 1e-6);
    expect_vec_near(vs.solver_bodies.poses[3].translation, Vec3(0.1f, 0, 0), 1e-7);
    EXPECT_EQ(vs.solver_bodies.poses[0].rotation, Quat::identity());
}

// ---- Island solves ------------------------------------------------------------------------------

// A world whose bodies already sit in one awake island (after one step without gravity).
struct IslandFixture {
    TestWorld world;
    std::vector<RigidBodyHandle> handles;

    // Boxes with half extent 0.5 stand 2 apart, which leaves gaps of 1, and gravity is off. The
    // bodies therefore stay at rest without contacts, and a test sees only the forces and
    // velocities it sets itself.
    explicit IslandFixture(std::size_t count) {
        world.gravity = Vec3::zeros();
        for (std::size_t i = 0; i < count; ++i) {
            RigidBodyBuilder b = RigidBodyBuilder::dynamic();
            b.translation(Vec3(2.0f * static_cast<float>(i), 0.0f, 0.0f));
            handles.push_back(add_box(world, b, Vec3(0.5f, 0.5f, 0.5f), 1.0f));
        }
        // The step is what gets the bodies into an awake island; island() reads the first entry of
        // that list and relies on it.
        world.step(0.05f);
    }

    uint64_t island() const { return world.islands.awake().at(0); }

    void solve(IslandSolver& solver, const StepSettings& settings, float dt,
               std::span<ContactManifold* const> manifolds = {}, std::span<const std::size_t> manifold_indices = {},
               std::span<const std::size_t> joint_indices = {}) {
        solver.init_and_solve(island(), settings, dt, world.islands, world.bodies, manifolds, manifold_indices,
                              world.impulse_joints.joint_storage_mut(), joint_indices);
    }
};

TEST(IslandSolver, FiveBodiesUseArraysOfEightAndPaddingIsNeverWrittenBack) {
    IslandFixture f(5);
    ASSERT_EQ(f.world.islands.active_island_count(), 1u);
    ASSERT_EQ(f.world.islands.island(f.island()).len(), 5u);
    for (std::size_t i = 0; i < 5; ++i) f.world.bodies.get_mut_internal(f.handles[i])->force = Vec3(1, 0, 0);

    IslandSolver solver;
    StepSettings settings;
    const float dt = 0.05f;
    f.solve(solver, settings, dt);
    EXPECT_EQ(solver.velocity_solver.solver_bodies.len(), 8u);
    EXPECT_EQ(solver.velocity_solver.solver_vels_increment.size(), 8u);
    for (std::size_t k = 5; k < 8; ++k) {
        EXPECT_EQ(solver.velocity_solver.solver_vels_increment[k].linear, Vec3::zeros());
        EXPECT_EQ(solver.velocity_solver.solver_bodies.vels[k].linear, Vec3::zeros());
    }
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(f.world.body(f.handles[i]).linear_velocity.x, 0.05f, 1e-6f);
}

TEST(IslandSolver, ZeroSubstepsOnlyDampAndKeepThePose) {
    IslandFixture f(1);
    RigidBody& body = *f.world.bodies.get_mut_internal(f.handles[0]);
    body.linear_velocity = Vec3(1, 0, 0);
    body.angular_velocity = Vec3(0, 2, 0);
    body.linear_damping = 1.0f;
    body.angular_damping = 3.0f;
    body.force = Vec3(100, 0, 0);
    const Pose start = body.position;

    StepSettings settings;
    settings.solver_iterations = 0;
    const float dt = 0.1f;
    IslandSolver solver;
    f.solve(solver, settings, dt);
    const RigidBody& after = f.world.body(f.handles[0]);
    EXPECT_EQ(after.next_position, start);
    EXPECT_NEAR(after.linear_velocity.x, 1.0 / 1.1, 1e-6);
    EXPECT_NEAR(after.angular_velocity.y, 2.0 / 1.3, 1e-6);
}

TEST(IslandSolver, ZeroTimeStepLeavesVelocitiesUndampedAndSolvedVelocitiesZero) {
    IslandFixture f(1);
    RigidBody& body = *f.world.bodies.get_mut_internal(f.handles[0]);
    body.linear_velocity = Vec3(1, 0, 0);
    body.linear_damping = 5.0f;
    body.sweep_enabled = true;
    StepSettings settings;
    const float dt = 0.0f;
    IslandSolver solver;
    f.solve(solver, settings, dt);
    const RigidBody& after = f.world.body(f.handles[0]);
    EXPECT_EQ(after.linear_velocity, Vec3(1, 0, 0));
    EXPECT_EQ(after.solved_linear_velocity, Vec3::zeros());
    EXPECT_EQ(after.solved_angular_velocity, Vec3::zeros());
}

TEST(IslandSolver, SweptBodiesGetTheVelocityOfTheirSolvedMotion) {
    IslandFixture f(2);
    for (const RigidBodyHandle h : f.handles) {
        RigidBody& body = *f.world.bodies.get_mut_internal(h);
        body.linear_velocity = Vec3(2, 0, 0);
        body.angular_velocity = Vec3(0, 0, 1);
    }
    f.world.bodies.get_mut_internal(f.handles[0])->sweep_enabled = true;
    StepSettings settings;
    const float dt = 0.05f;
    IslandSolver solver;
    f.solve(solver, settings, dt);

    const RigidBody& swept = f.world.body(f.handles[0]);
    expect_vec_near(swept.solved_linear_velocity, Vec3(2, 0, 0), 1e-4);
    // Four quaternion steps of 2·atan(h·ω/2) about z, over dt.
    EXPECT_NEAR(swept.solved_angular_velocity.z, 4.0 * 2.0 * std::atan(0.0125 / 2.0) / 0.05, 1e-4);
    EXPECT_EQ(f.world.body(f.handles[1]).solved_linear_velocity, Vec3::zeros());
    // `position` is the pipeline's to advance.
    EXPECT_NE(swept.position, swept.next_position);
}

TEST(IslandSolver, PositionBasedKinematicKeepsTheNextPoseItWasGiven) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle k = add_box(world, RigidBodyBuilder::kinematic_position_based(), Vec3(0.5f, 0.5f, 0.5f), 1);
    world.step(0.05f);
    RigidBody& body = *world.bodies.get_mut_internal(k);
    const Pose target = Pose::from_translation(Vec3(0, 3, 0));
    body.next_position = target;
    body.linear_velocity = Vec3(0, 60, 0);
    body.linear_damping = 1.0f;

    StepSettings settings;
    const float dt = 0.05f;
    IslandSolver solver;
    solver.init_and_solve(world.islands.awake().at(0), settings, dt, world.islands, world.bodies, {}, {},
                          world.impulse_joints.joint_storage_mut(), {});
    EXPECT_EQ(world.body(k).next_position, target);
    // Its velocity is still damped like any other.
    EXPECT_NEAR(world.body(k).linear_velocity.y, 60.0 / 1.05, 1e-4);
}

TEST(IslandSolver, BrokenInvariantsStopTheSolve) {
    IslandFixture f(2);
    IslandSolver solver;
    StepSettings settings;
    const float dt = 0.05f;

    EXPECT_EQ(panic_message([&] {
                  solver.init_and_solve(99, settings, dt, f.world.islands, f.world.bodies, {}, {},
                                        f.world.impulse_joints.joint_storage_mut(), {});
              }),
              "key not present");

    const std::vector<std::size_t> bad_manifold{0};
    EXPECT_NE(panic_message([&] { f.solve(solver, settings, dt, {}, bad_manifold); }).find("index out of bounds"),
              std::string::npos);
    const std::vector<std::size_t> bad_joint{3};
    EXPECT_NE(panic_message([&] { f.solve(solver, settings, dt, {}, {}, bad_joint); }).find("index out of bounds"),
              std::string::npos);

    f.world.bodies.get_mut_internal(f.handles[1])->island_index = 0;
    const std::string message = panic_message([&] { f.solve(solver, settings, dt); });
    EXPECT_NE(message.find("assertion `left == right` failed"), std::string::npos) << message;
}

// A square pyramid of 204 boxes on a floor after one step: one island with enough manifolds to be
// solved colour by colour.
struct PyramidIsland {
    TestWorld world;
    std::vector<RigidBodyHandle> pyramid;
    uint64_t island = 0;
    // The island's manifolds with solver contacts, as the pipeline hands them over.
    std::vector<ContactManifold*> manifolds;

    PyramidIsland() {
        brandor_scenes::add_floor(world);
        pyramid = brandor_scenes::add_square_pyramid(world, 8, Vec3::zeros());
        world.step(0.05f);
        if (world.islands.active_island_count() != 1) fendry3d::panic("the pyramid is not one awake island");
        island = world.islands.awake().at(0);
        for (std::size_t e = 0; e < world.narrow_phase.contact_pair_edges().size(); ++e) {
            for (ContactManifold& m : world.narrow_phase.contact_pair_at_mut(e).manifolds) {
                if (!m.data.solver_contacts.empty()) manifolds.push_back(&m);
            }
        }
    }
};

// Appends what a solve writes into each of `bodies`: its velocities and next pose.
void append_written(const TestWorld& world, const std::vector<RigidBodyHandle>& bodies, std::vector<float>& written) {
    for (const RigidBodyHandle h : bodies) {
        const RigidBody& b = world.body(h);
        const Pose& next = b.next_position;
        for (const float v : {b.linear_velocity.x, b.linear_velocity.y, b.linear_velocity.z, b.angular_velocity.x,
                              b.angular_velocity.y, b.angular_velocity.z, next.rotation.x, next.rotation.y,
                              next.rotation.z, next.rotation.w, next.translation.x, next.translation.y,
                              next.translation.z})
            written.push_back(v);
    }
}

TEST(IslandSolver, ColouredSolveReportsABrokenBodyBeforeABadJointIndex) {
    // A pyramid whose island has enough manifolds to be solved colour by colour, where the joint
    // indices are checked beside the copy of the bodies: whichever finishes first, the solve stops
    // as it would with the two one after the other, on one thread as on eight.
    for (const int workers : {1, 8}) {
        PyramidIsland p;
        TestWorld& world = p.world;
        const std::vector<RigidBodyHandle>& pyramid = p.pyramid;
        const uint64_t island = p.island;
        std::vector<ContactManifold*>& manifolds = p.manifolds;
        std::vector<std::size_t> manifold_indices(manifolds.size());
        for (std::size_t j = 0; j < manifolds.size(); ++j) manifold_indices[j] = j;
        ASSERT_GE(manifold_indices.size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
        const std::vector<std::size_t> bad_joint{3};
        const auto solve = [&] {
            with_workers(workers, [&] {
                IslandSolver solver;
                solver.init_and_solve(island, StepSettings{}, 0.05f, world.islands, world.bodies, manifolds,
                                      manifold_indices, world.impulse_joints.joint_storage_mut(), bad_joint);
            });
        };
        EXPECT_NE(panic_message(solve).find("index out of bounds"), std::string::npos) << workers << " workers";
        world.bodies.get_mut_internal(pyramid[5])->island_index += 1;
        const std::string message = panic_message(solve);
        EXPECT_NE(message.find("assertion `left == right` failed"), std::string::npos) << workers << " workers: " << message;
    }
}

TEST(IslandSolver, AWorkspaceSolvingOneCaseAfterAnotherGivesWhatAFreshOneGives) {
    // One workspace keeps what it laid out for a solve while the next has the same inputs; a case
    // that differs in its manifolds (and so its colours), its settings or its threads must be solved
    // as by a workspace that never solved anything. Every case starts from the same bodies and
    // contacts.
    PyramidIsland p;
    TestWorld& world = p.world;
    const std::vector<RigidBodyHandle>& pyramid = p.pyramid;
    const std::vector<ContactManifold*>& manifolds = p.manifolds;
    std::vector<std::size_t> all(manifolds.size()), most;
    for (std::size_t j = 0; j < manifolds.size(); ++j) {
        all[j] = j;
        if (j % 7 != 3) most.push_back(j);
    }
    ASSERT_GE(most.size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);

    std::vector<RigidBody> bodies_before;
    for (const RigidBodyHandle h : pyramid) bodies_before.push_back(world.body(h));
    std::vector<decltype(manifolds[0]->points)> contacts_before;
    for (const ContactManifold* m : manifolds) contacts_before.push_back(m->points);
    // Solves one case, returns the bits of what it wrote and puts the bodies and contacts back.
    const auto solve = [&](IslandSolver& solver, const StepSettings& settings, const std::vector<std::size_t>& listed,
                           int workers) {
        with_workers(workers, [&] {
            solver.init_and_solve(p.island, settings, 0.05f, world.islands, world.bodies, manifolds, listed,
                                  world.impulse_joints.joint_storage_mut(), {});
        });
        std::vector<float> written;
        append_written(world, pyramid, written);
        for (const ContactManifold* m : manifolds) {
            for (const auto& point : m->points) {
                written.push_back(point.data.normal_impulse);
                written.push_back(point.data.start_twist_impulse);
            }
        }
        for (std::size_t i = 0; i < pyramid.size(); ++i) *world.bodies.get_mut_internal(pyramid[i]) = bodies_before[i];
        for (std::size_t j = 0; j < manifolds.size(); ++j) manifolds[j]->points = contacts_before[j];
        return test_support::float_bits(written);
    };

    StepSettings two_iterations;
    two_iterations.pgs_iterations = 2;
    StepSettings cold;
    cold.warm_start_factor = 0.0f;
    struct Case {
        const char* what;
        const StepSettings* settings;
        const std::vector<std::size_t>* listed;
        int workers;
    };
    const StepSettings defaults;
    const Case cases[] = {
        {"every manifold", &defaults, &all, 8},
        {"the same again", &defaults, &all, 8},
        {"fewer manifolds", &defaults, &most, 8},
        {"every manifold, two iterations", &two_iterations, &all, 8},
        {"every manifold, no warm start", &cold, &all, 8},
        {"every manifold on two threads", &defaults, &all, 2},
        {"fewer manifolds on one thread", &defaults, &most, 1},
        {"every manifold again", &defaults, &all, 8},
    };
    IslandSolver reused;
    for (const Case& c : cases) {
        const std::vector<uint32_t> kept = solve(reused, *c.settings, *c.listed, c.workers);
        IslandSolver fresh;
        const std::vector<uint32_t> expected = solve(fresh, *c.settings, *c.listed, c.workers);
        test_support::expect_same_bits(kept, expected, std::string("reused workspace, ") + c.what);
    }
}

TEST(IslandSolver, ColouredSolveWithJointsWritesTheSameOnAnyNumberOfThreads) {
    // The pyramid's top box hangs from the box under it by a fixed joint at their touching faces:
    // every body, every contact impulse and the joint's impulses come out bit for bit alike
    // whether the colours are swept on one thread or split over two or eight.
    const auto solve = [](int workers) {
        PyramidIsland p;
        TestWorld& world = p.world;
        const RigidBodyHandle top = p.pyramid.back();
        RigidBodyHandle below = p.pyramid.front();
        const Vec3 top_at = world.body(top).position.translation;
        for (const RigidBodyHandle h : p.pyramid) {
            const Vec3 at = world.body(h).position.translation;
            const Vec3 best = world.body(below).position.translation;
            if (h != top && (at - top_at).norm() < (best - top_at).norm()) below = h;
        }
        FixedJoint fixed;
        const Pose to_top = world.body(below).position.inverse() * world.body(top).position;
        fixed.data.local_frame1 = to_top;
        world.impulse_joints.insert(below, top, fixed.build());
        std::vector<std::size_t> listed(p.manifolds.size());
        for (std::size_t j = 0; j < listed.size(); ++j) listed[j] = j;
        const std::vector<std::size_t> joint_indices{0};
        with_workers(workers, [&] {
            IslandSolver solver;
            solver.init_and_solve(p.island, StepSettings{}, 0.05f, world.islands, world.bodies, p.manifolds, listed,
                                  world.impulse_joints.joint_storage_mut(), joint_indices);
        });
        std::vector<float> written;
        append_written(world, p.pyramid, written);
        for (const ContactManifold* m : p.manifolds) {
            for (const auto& point : m->points) written.push_back(point.data.normal_impulse);
        }
        const ImpulseJoint& joint = world.impulse_joints.joint_storage().at(0).weight;
        for (const float impulse : joint.impulses) written.push_back(impulse);
        // The joint held the top box up: some impulse went through it.
        float held = 0.0f;
        for (const float impulse : joint.impulses) held += std::abs(impulse);
        EXPECT_GT(held, 0.0f) << workers << " workers";
        return test_support::float_bits(written);
    };
    const std::vector<uint32_t> one = solve(1);
    ASSERT_GE(PyramidIsland().manifolds.size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
    for (const int workers : {2, 8}) {
        test_support::expect_same_bits(solve(workers), one, std::to_string(workers) + " workers against one");
    }
}

TEST(IslandSolver, BouncyLayerSolvedColourByColourStaysAtRest) {
    // Contacts of restitution 1 give back the approach speed their bodies had when the step began.
    // A layer of boxes placed side by side, resting on the floor, approaches nothing, so it stays
    // at rest, on one thread as with its colours split over eight: its constraints must be built
    // from the velocities before the first substep's gravity, also where they are built during
    // that substep (gravity alone would be taken for an approach and thrown back).
    for (const int workers : {1, 8}) {
        with_workers(workers, [&] {
            TestWorld world;
            brandor_scenes::add_floor(world);
            std::vector<RigidBodyHandle> layer;
            for (int i = 0; i < 16; ++i) {
                for (int j = 0; j < 16; ++j) {
                    brandor_scenes::BoxDesc box;
                    box.pose = Pose::from_translation(Vec3(static_cast<float>(i), 0.5f, static_cast<float>(j)));
                    layer.push_back(brandor_scenes::add_box(world, box));
                }
            }
            for (const auto [handle, collider] : world.colliders.iter_mut()) collider.restitution = 1.0f;
            float fastest = 0.0f;
            for (int step = 0; step < 10; ++step) {
                world.step(1.0f / 60.0f);
                for (const RigidBodyHandle h : layer) {
                    fastest = std::max(fastest, world.body(h).linear_velocity.norm());
                }
            }
            // One substep of gravity, 9.81 m/s² over 1/240 s, thrown back would be 0.04 m/s.
            EXPECT_LT(fastest, 0.01f) << workers << " workers";
            // One island, with enough manifolds to be solved colour by colour.
            EXPECT_EQ(world.islands.active_island_count(), 1u);
            std::size_t touching = 0;
            for (std::size_t e = 0; e < world.narrow_phase.contact_pair_edges().size(); ++e) {
                for (const ContactManifold& m : world.narrow_phase.contact_pair_at_mut(e).manifolds) {
                    if (!m.data.solver_contacts.empty()) ++touching;
                }
            }
            EXPECT_GE(touching, IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
        });
    }
}

// Separate groups of boxes in one awake island: three small pyramids far apart on the floor, a
// box falling freely high above them and, with `plank`, a velocity-based kinematic plank sliding
// under two more pyramids, so that it touches both. Stepped once, so the contacts are there; then,
// with `joint`, the first pyramid's top box is held to the box under it by a fixed joint.
struct SeparateGroups {
    TestWorld world;
    std::vector<std::vector<RigidBodyHandle>> pyramids;
    RigidBodyHandle free_box;
    uint64_t island = 0;
    std::vector<ContactManifold*> manifolds;
    // The joints of the island, and those of each pyramid.
    std::vector<std::size_t> joints;
    std::vector<std::vector<std::size_t>> pyramid_joints;

    explicit SeparateGroups(bool plank, bool joint = false) {
        brandor_scenes::add_floor(world);
        for (const float x : {-20.0f, 0.0f, 20.0f}) {
            pyramids.push_back(brandor_scenes::add_square_pyramid(world, 5, Vec3(x, 0.0f, 0.0f)));
        }
        RigidBodyBuilder falling = RigidBodyBuilder::dynamic();
        falling.translation(Vec3(40.0f, 30.0f, 0.0f));
        free_box = add_box(world, falling, Vec3(0.5f, 0.5f, 0.5f), 1.0f);
        if (plank) {
            RigidBodyBuilder k = RigidBodyBuilder::kinematic_velocity_based();
            k.translation(Vec3(0.0f, 0.25f, 20.0f));
            k.linear_velocity = Vec3(0.2f, 0.0f, 0.0f);
            add_box(world, k, Vec3(8.0f, 0.25f, 2.0f), 1.0f);
            for (const float x : {-4.0f, 4.0f}) {
                pyramids.push_back(brandor_scenes::add_square_pyramid(world, 3, Vec3(x, 0.5f, 20.0f)));
            }
        }
        world.step(1.0f / 60.0f);
        if (world.islands.active_island_count() != 1) fendry3d::panic("the groups are not one awake island");
        island = world.islands.awake().at(0);
        pyramid_joints.resize(pyramids.size());
        if (joint) {
            const std::vector<RigidBodyHandle>& first = pyramids.front();
            const RigidBodyHandle top = first.back();
            const RigidBodyHandle below = first[first.size() - 2];
            FixedJoint fixed;
            fixed.data.local_frame1 = world.body(below).position.inverse() * world.body(top).position;
            world.impulse_joints.insert(below, top, fixed.build());
            joints = {0};
            pyramid_joints.front() = {0};
        }
        for (std::size_t e = 0; e < world.narrow_phase.contact_pair_edges().size(); ++e) {
            for (ContactManifold& m : world.narrow_phase.contact_pair_at_mut(e).manifolds) {
                if (!m.data.solver_contacts.empty()) manifolds.push_back(&m);
            }
        }
    }

    // The listed manifolds that touch a body of `group`.
    std::vector<std::size_t> touching(const std::vector<RigidBodyHandle>& group) const {
        std::vector<std::size_t> listed;
        for (std::size_t j = 0; j < manifolds.size(); ++j) {
            const ContactManifoldData& d = manifolds[j]->data;
            const auto in = [&](const std::optional<RigidBodyHandle>& h) {
                return h && std::find(group.begin(), group.end(), *h) != group.end();
            };
            if (in(d.rigid_body1) || in(d.rigid_body2)) listed.push_back(j);
        }
        return listed;
    }

    // Solves the island with `listed` manifolds and `joint_list` joints on `workers` threads;
    // returns the bits of what it wrote into the bodies of `group`, their manifolds and joints, and
    // puts bodies and contacts back.
    std::vector<uint32_t> solve(const std::vector<std::size_t>& listed, const std::vector<std::size_t>& joint_list,
                                int workers, const std::vector<RigidBodyHandle>& group) {
        std::vector<RigidBody> before;
        for (const auto entry : world.bodies.iter()) before.push_back(entry.second);
        std::vector<decltype(manifolds[0]->points)> contacts_before;
        for (const ContactManifold* m : manifolds) contacts_before.push_back(m->points);
        with_workers(workers, [&] {
            IslandSolver solver;
            solver.init_and_solve(island, StepSettings{}, 1.0f / 60.0f, world.islands, world.bodies, manifolds, listed,
                                  world.impulse_joints.joint_storage_mut(), joint_list);
        });
        std::vector<float> written;
        append_written(world, group, written);
        for (const std::size_t j : touching(group)) {
            for (const auto& point : manifolds[j]->points) written.push_back(point.data.normal_impulse);
        }
        for (const std::size_t j : joint_list) {
            const ImpulseJoint& joint = world.impulse_joints.joint_storage().at(j).weight;
            if (std::find(group.begin(), group.end(), joint.body1) == group.end()) continue;
            for (const float impulse : joint.impulses) written.push_back(impulse);
        }
        std::size_t i = 0;
        for (auto entry : world.bodies.iter_mut()) entry.second = before[i++];
        for (std::size_t j = 0; j < manifolds.size(); ++j) manifolds[j]->points = contacts_before[j];
        return test_support::float_bits(written);
    }
};

TEST(IslandSolver, SeparateGroupsOfOneIslandAreSolvedApartAndAlikeOnAnyNumberOfThreads) {
    // Groups that touch no common moving body are solved each on its own: what a group gets is
    // what it gets with the other groups' contacts (and joints) left out of the island, bit for
    // bit, and the same on one thread as on eight. The groups that touch the kinematic plank are one
    // group.
    struct Case {
        bool plank, joint;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SeparateGroups g(c.plank, c.joint);
        const std::string what = std::string(c.plank ? "with the plank" : "") + (c.joint ? "with a joint" : "");
        std::vector<std::size_t> all(g.manifolds.size());
        for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
        ASSERT_LT(all.size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS) << what;
        std::vector<RigidBodyHandle> everything;
        for (const auto& p : g.pyramids) everything.insert(everything.end(), p.begin(), p.end());
        everything.push_back(g.free_box);
        const std::vector<uint32_t> one = g.solve(all, g.joints, 1, everything);
        test_support::expect_same_bits(g.solve(all, g.joints, 8, everything), one, what + ", eight threads against one");

        // Each group of the floor, alone: its own contacts only.
        for (std::size_t p = 0; p < 3; ++p) {
            const std::vector<std::size_t> own = g.touching(g.pyramids[p]);
            ASSERT_GE(own.size(), IslandUnits::UNIT_MIN_CONSTRAINTS);
            ASSERT_LT(own.size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
            const std::vector<uint32_t> among_all = g.solve(all, g.joints, 1, g.pyramids[p]);
            for (const int workers : {1, 8}) {
                test_support::expect_same_bits(g.solve(own, g.pyramid_joints[p], workers, g.pyramids[p]), among_all,
                                               what + ", pyramid " + std::to_string(p) + " alone, " +
                                                   std::to_string(workers) + " workers");
            }
        }
    }
}

TEST(IslandSolver, SeparateGroupsRestAndAFreeBoxAmongThemFallsFreely) {
    // Over one second the free box falls g t²/2 (up to the first-order error of the steps), while
    // the pyramids and the ones riding the kinematic plank stay up, on one thread as on eight.
    for (const int workers : {1, 8}) {
        with_workers(workers, [&] {
            SeparateGroups g(true);
            const float dt = 1.0f / 60.0f;
            std::vector<float> tops;
            for (const auto& p : g.pyramids) tops.push_back(g.world.body(p.back()).position.translation.y);
            const float y0 = g.world.body(g.free_box).position.translation.y;
            const float v0 = g.world.body(g.free_box).linear_velocity.y;
            const int steps = 60;
            for (int s = 0; s < steps; ++s) g.world.step(dt);
            const float t = dt * static_cast<float>(steps);
            const float g_y = g.world.gravity.y;
            const float expected = y0 + v0 * t + 0.5f * g_y * t * t;
            EXPECT_NEAR(g.world.body(g.free_box).position.translation.y, expected, std::abs(g_y) * t * dt)
                << workers << " workers";
            for (std::size_t p = 0; p < g.pyramids.size(); ++p) {
                EXPECT_NEAR(g.world.body(g.pyramids[p].back()).position.translation.y, tops[p], 0.02f)
                    << "pyramid " << p << ", " << workers << " workers";
            }
            // The two on the plank slid with it, 0.2 m/s for a second.
            for (std::size_t p = 3; p < 5; ++p) {
                const float x0 = p == 3 ? -4.0f : 4.0f;
                EXPECT_NEAR(g.world.body(g.pyramids[p].back()).position.translation.x, x0 + 0.2f * (t + dt), 0.03f)
                    << "pyramid " << p << ", " << workers << " workers";
            }
        });
    }
}

TEST(IslandSolver, ACloudOfFreeBoxesInOneIslandFallsFreelyWithItsColliders) {
    // 150 boxes that touch nothing share one island, alone or beside a resting pyramid: each falls
    // g t²/2 (up to the first-order error of the steps), its collider goes with it, and one thread
    // moves every box as eight do, bit for bit.
    for (const bool pyramid : {false, true}) {
        std::vector<std::vector<uint32_t>> poses;
        for (const int workers : {1, 8}) {
            with_workers(workers, [&] {
                TestWorld world;
                std::vector<RigidBodyHandle> top;
                if (pyramid) {
                    brandor_scenes::add_floor(world);
                    top.push_back(brandor_scenes::add_square_pyramid(world, 4, Vec3::zeros()).back());
                }
                std::vector<RigidBodyHandle> cloud;
                for (int i = 0; i < 150; ++i) {
                    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
                    const auto column = static_cast<float>(i % 10);
                    const auto row = static_cast<float>(i / 10);
                    b.translation(Vec3(30.0f + 3.0f * column, 40.0f + 3.0f * row, 0.0f));
                    cloud.push_back(add_box(world, b, Vec3(0.5f, 0.5f, 0.5f), 1.0f));
                }
                const float dt = 1.0f / 60.0f;
                world.step(dt);
                ASSERT_EQ(world.islands.active_island_count(), 1u);
                const float rest = pyramid ? world.body(top[0]).position.translation.y : 0.0f;
                std::vector<float> y0, v0;
                for (const RigidBodyHandle h : cloud) {
                    y0.push_back(world.body(h).position.translation.y);
                    v0.push_back(world.body(h).linear_velocity.y);
                }
                const int steps = 30;
                for (int s = 0; s < steps; ++s) world.step(dt);
                const float t = dt * static_cast<float>(steps);
                const float g_y = world.gravity.y;
                std::vector<float> translations;
                for (std::size_t i = 0; i < cloud.size(); ++i) {
                    const RigidBody& body = world.body(cloud[i]);
                    EXPECT_NEAR(body.position.translation.y, y0[i] + v0[i] * t + 0.5f * g_y * t * t,
                                std::abs(g_y) * t * dt)
                        << "box " << i << ", " << workers << " workers";
                    const Collider* collider = world.colliders.get(body.colliders.at(0));
                    ASSERT_NE(collider, nullptr);
                    expect_vec_near(collider->position.translation, body.position.translation, 1e-5f);
                    translations.insert(translations.end(), {body.position.translation.x, body.position.translation.y,
                                                             body.position.translation.z});
                }
                if (pyramid) {
                    EXPECT_NEAR(world.body(top[0]).position.translation.y, rest, 0.02f) << workers << " workers";
                }
                poses.push_back(test_support::float_bits(translations));
            });
        }
        const std::string where = pyramid ? "beside a pyramid" : "alone";
        test_support::expect_same_bits(poses.at(1), poses.at(0), where + ", eight threads against one");
    }
}

TEST(IslandSolver, SeparateGroupsReportABrokenBodyAsOneSolveOfTheIsland) {
    // The free box claims another body's place in the island: the solve stops with the assertion a
    // solve of the whole island gives, once the other groups are done, on one thread as on eight.
    for (const int workers : {1, 8}) {
        SeparateGroups g(false);
        std::vector<std::size_t> all(g.manifolds.size());
        for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
        RigidBody& box = *g.world.bodies.get_mut_internal(g.free_box);
        const uint64_t place = box.island_index;
        box.island_index = place == 0 ? 1 : 0;
        const std::string expected = "assertion `left == right` failed: the body's island_index (left: " +
                                     std::to_string(box.island_index) + ") is not its position in the island (right: " +
                                     std::to_string(place) + ")";
        const std::string message = panic_message([&] {
            with_workers(workers, [&] {
                IslandSolver solver;
                solver.init_and_solve(g.island, StepSettings{}, 1.0f / 60.0f, g.world.islands, g.world.bodies,
                                      g.manifolds, all, g.world.impulse_joints.joint_storage_mut(), {});
            });
        });
        EXPECT_EQ(message, expected) << workers << " workers";
    }
}

TEST(IslandSolver, RemovedBodyStopsTheSolveWithNoElementAtIndex) {
    IslandFixture f(2);
    // Take the body out of the arena behind the island manager's back.
    RigidBodySet& bodies = f.world.bodies;
    IslandManager unrelated;
    ColliderSet colliders;
    ImpulseJointSet joints;
    remove_rigid_body(bodies, f.handles[1], unrelated, colliders, joints, false);
    IslandSolver solver;
    EXPECT_EQ(panic_message([&] { f.solve(solver, StepSettings{}, 0.05f); }), "No element at index");
}

// ---- Floating-point scope -----------------------------------------------------------------------

TEST(FpModeScope, FlushesToZeroAndRestoresTheModeOnEveryExit) {
    const FpControlWord before = fp_mode_bits(fp_control_word());
    {
        const FpModeScope scope(flush_to_zero_mode());
        EXPECT_EQ(fp_mode_bits(scope.saved()), before);
        if (fp_flush_to_zero_supported()) {
            EXPECT_EQ(fp_control_word() & FP_FLUSH_TO_ZERO_BIT, FP_FLUSH_TO_ZERO_BIT);
            EXPECT_EQ(fp_control_word() & FP_DENORMALS_ARE_ZERO_BIT, FP_DENORMALS_ARE_ZERO_BIT);
            volatile float tiny = 1.0e-30f;
            volatile float product = tiny * 1.0e-10f;
            EXPECT_EQ(product, 0.0f);
        }
    }
    EXPECT_EQ(fp_mode_bits(fp_control_word()), before);

    EXPECT_THROW(
        {
            const FpModeScope scope(flush_to_zero_mode());
            fendry3d::panic("failure inside the scope");
        },
        fendry3d::Panic);
    EXPECT_EQ(fp_mode_bits(fp_control_word()), before);

    EXPECT_THROW(
        {
            const FpModeScope outer(flush_to_zero_mode());
            const FpModeScope inner(flush_to_zero_mode());
            throw std::runtime_error("any failure");
        },
        std::runtime_error);
    EXPECT_EQ(fp_mode_bits(fp_control_word()), before);
}

}  // namespace
}  // namespace brandor
