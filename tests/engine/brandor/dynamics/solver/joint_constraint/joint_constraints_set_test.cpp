#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraints_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using fendry3d::Pose;
using fendry3d::SymMat3;
using fendry3d::Vec3;

// Bodies, islands and joints, without the rest of a world: the joints' constraints are built and
// solved by hand against solver bodies filled here.
struct JointScene {
    RigidBodySet bodies;
    IslandManager islands;
    ImpulseJointSet joints;
    JointConstraintsSet set;
    SolverBodies solver_bodies;

    RigidBodyHandle add_body(const Vec3& at, RigidBodyType type = RigidBodyType::Dynamic) {
        RigidBodyBuilder builder(type);
        builder.translation(at);
        const RigidBodyHandle handle = bodies.insert(builder);
        islands.add_rigid_body(bodies, handle);
        return handle;
    }

    const RigidBody& body(RigidBodyHandle handle) const { return bodies.index(handle); }

    // Solver bodies for island `island_id`: each body at its position, with unit mass and inertia
    // and velocity `velocity`.
    void fill_solver_bodies(uint64_t island_id, const Vec3& velocity) {
        const Island& island = islands.island(island_id);
        solver_bodies.resize(SolverBodies::padded_len(island.len()));
        for (std::size_t l = 0; l < island.len(); ++l) {
            const RigidBody& b = body(island.bodies[l]);
            solver_bodies.poses[l] = {b.position.rotation, b.position.translation, Vec3::repeat(1.0f),
                                      SymMat3::identity()};
            solver_bodies.vels[l] = {velocity, Vec3::zeros()};
        }
    }

    void init(uint64_t island_id, const std::vector<std::size_t>& joint_indices) {
        set.init(island_id, islands, bodies, joints.joint_storage(), joint_indices);
    }

    void solve_substep(float h, int sweeps) {
        SubstepParameters params;
        params.dt = h;
        params.inv_dt = 1.0f / h;
        set.update(params, solver_bodies);
        for (int i = 0; i < sweeps; ++i) set.solve(solver_bodies.vels);
    }

    ImpulseJoint& joint(ImpulseJointHandle handle) { return *joints.get_mut(handle, false); }
};

constexpr float SENTINEL = 7.0f;

void mark_impulses(ImpulseJoint& joint) {
    joint.impulses.fill(SENTINEL);
    for (auto& limit : joint.data.limits) limit.impulse = SENTINEL;
    for (auto& motor : joint.data.motors) motor.impulse = SENTINEL;
}

bool impulses_untouched(const ImpulseJoint& joint) {
    for (std::size_t a = 0; a < JOINT_AXIS_COUNT; ++a) {
        if (joint.impulses[a] != SENTINEL || joint.data.limits[a].impulse != SENTINEL ||
            joint.data.motors[a].impulse != SENTINEL) {
            return false;
        }
    }
    return true;
}

// A joint to a body of another island: that body's place in its own island names a body of this one
// (here the same place, 0), so it must be treated as fixed, at its world pose, and never indexed here.
TEST(JointConstraintsSet, SideInAnotherIslandIsFixed) {
    JointScene scene;
    scene.islands.set_merge_size(1);
    const RigidBodyHandle a = scene.add_body(Vec3(0.0f, 0.0f, 0.0f));
    const RigidBodyHandle b = scene.add_body(Vec3(0.0f, -2.0f, 0.0f));
    ASSERT_NE(scene.body(a).island_id, scene.body(b).island_id);
    ASSERT_EQ(scene.body(a).island_index, scene.body(b).island_index);

    // A spherical joint whose anchor is A's origin, 2 m above B.
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LOCKED_SPHERICAL_AXES).build();
    joint.local_frame2.translation = Vec3(0.0f, 2.0f, 0.0f);
    scene.joints.insert(a, b, joint);

    const uint64_t island = scene.body(a).island_id;
    scene.init(island, {0});
    ASSERT_EQ(scene.set.velocity_constraints_builder.size(), 1u);
    const JointConstraintBuilder& builder = scene.set.velocity_constraints_builder[0];
    EXPECT_EQ(builder.body1, 0u);
    EXPECT_EQ(builder.body2, SOLVER_INDEX_FIXED);
    EXPECT_EQ(builder.joint.local_frame2.translation, Vec3::zeros());

    // A falls at 1 m/s; the joint to the (here immovable) B stops it.
    scene.fill_solver_bodies(island, Vec3(0.0f, -1.0f, 0.0f));
    scene.solve_substep(0.0125f, 4);
    for (const JointConstraint<float>& row : scene.set.velocity_constraints) {
        EXPECT_EQ(row.vel_index2, SOLVER_INDEX_FIXED);
    }
    EXPECT_NEAR(scene.solver_bodies.vels[0].linear.norm(), 0.0f, 1e-5);
}

// With no update (no substep ran) nothing is written back, so a joint that another island solves at
// the same time, or that no island solves, keeps what it holds.
TEST(JointConstraintsSet, RowsNoUpdateFilledAreNotWrittenBack) {
    JointScene scene;
    const RigidBodyHandle a = scene.add_body(Vec3(0.0f, 0.0f, 0.0f));
    const RigidBodyHandle b = scene.add_body(Vec3(0.0f, -1.0f, 0.0f));
    const ImpulseJointHandle j = scene.joints.insert(a, b, FixedJoint().build());
    mark_impulses(scene.joint(j));

    scene.init(scene.body(a).island_id, {0});
    ASSERT_EQ(scene.set.row_count(), 6u);
    scene.set.writeback_impulses(scene.joints.joint_storage_mut());
    EXPECT_TRUE(impulses_untouched(scene.joint(j)));
}

// A motor on coupled angular axes gets a reserved row but no row from the update. That row must not
// act, nor write its zero into joint 0, which here belongs to no island being solved.
TEST(JointConstraintsSet, ReservedRowThatNoUpdateNeedsStaysInert) {
    JointScene scene;
    const RigidBodyHandle a = scene.add_body(Vec3(0.0f, 0.0f, 0.0f));
    const RigidBodyHandle b = scene.add_body(Vec3(0.0f, -1.0f, 0.0f));
    const RigidBodyHandle c = scene.add_body(Vec3(3.0f, 0.0f, 0.0f), RigidBodyType::Fixed);
    const RigidBodyHandle d = scene.add_body(Vec3(3.0f, 1.0f, 0.0f), RigidBodyType::Fixed);
    const ImpulseJointHandle other = scene.joints.insert(c, d, FixedJoint().build());
    mark_impulses(scene.joint(other));

    GenericJoint joint = GenericJointBuilder(JointAxesMask::LIN_AXES).build();
    joint.coupled_axes = JointAxesMask::ANG_Y | JointAxesMask::ANG_Z;
    joint.set_motor_velocity(JointAxis::AngY, 1.0f, 10.0f);
    joint.local_frame2.translation = Vec3(0.0f, 1.0f, 0.0f);
    const ImpulseJointHandle j = scene.joints.insert(a, b, joint);

    const uint64_t island = scene.body(a).island_id;
    scene.init(island, {1});
    ASSERT_EQ(scene.set.velocity_constraints.size(), 4u);
    scene.fill_solver_bodies(island, Vec3::zeros());
    scene.solver_bodies.vels[scene.body(b).island_index].linear = Vec3(0.0f, -1.0f, 0.0f);
    scene.solve_substep(0.0125f, 4);
    EXPECT_EQ(scene.set.velocity_constraints_builder[0].rows_written, 3u);
    const JointConstraint<float>& spare = scene.set.velocity_constraints[3];
    EXPECT_EQ(spare.vel_index1, SOLVER_INDEX_FIXED);
    EXPECT_EQ(spare.vel_index2, SOLVER_INDEX_FIXED);

    scene.set.writeback_impulses(scene.joints.joint_storage_mut());
    EXPECT_TRUE(impulses_untouched(scene.joint(other)));
    EXPECT_NE(scene.joint(j).impulses[1], 0.0f);
}

// Four equal joints between disjoint pairs of one island are solved as one four-lane group, and each
// lane's impulses go back to its own joint.
TEST(JointConstraintsSet, FourDisjointJointsShareAFourLaneGroup) {
    JointScene scene;
    std::vector<std::size_t> indices;
    std::vector<ImpulseJointHandle> handles;
    for (int k = 0; k < 4; ++k) {
        const float x = 3.0f * static_cast<float>(k);
        const RigidBodyHandle a = scene.add_body(Vec3(x, 0.0f, 0.0f));
        const RigidBodyHandle b = scene.add_body(Vec3(x, -1.0f, 0.0f));
        GenericJoint joint = FixedJoint().build();
        joint.local_frame2.translation = Vec3(0.0f, 1.0f, 0.0f);
        handles.push_back(scene.joints.insert(a, b, joint));
        indices.push_back(static_cast<std::size_t>(k));
    }
    const uint64_t island = scene.body(scene.joint(handles[0]).body1).island_id;
    scene.init(island, indices);
    EXPECT_TRUE(scene.set.velocity_constraints_builder.empty());
    ASSERT_EQ(scene.set.simd_velocity_constraints_builder.size(), 1u);
    EXPECT_EQ(scene.set.simd_velocity_constraints.size(), 6u);

    // Body 2k + 1 moves down, body 2k up: each joint must stop the pair's relative motion.
    scene.fill_solver_bodies(island, Vec3::zeros());
    for (std::size_t l = 0; l < 8; ++l) scene.solver_bodies.vels[l].linear.y = l % 2 == 0 ? 1.0f : -1.0f;
    scene.solve_substep(0.0125f, 20);
    for (std::size_t l = 0; l < 8; ++l) EXPECT_NEAR(scene.solver_bodies.vels[l].linear.y, 0.0f, 1e-4) << l;

    scene.set.writeback_impulses(scene.joints.joint_storage_mut());
    // Each unit-mass body lost 1 m/s: the joint's impulse along Y is 1 N·s.
    for (const ImpulseJointHandle handle : handles) EXPECT_NEAR(std::fabs(scene.joint(handle).impulses[1]), 1.0f, 1e-3);
}

// A sweep of the set holds each joint's (or group's) velocities in registers across its rows. It must
// leave every velocity and impulse exactly as solving the rows one by one does, for groups of
// disjoint bodies, groups with a fixed side, a body hinged to itself and joints left ungrouped.
TEST(JointConstraintsSet, SweepMatchesRowByRowSolves) {
    struct Case {
        const char* name;
        bool anchored;   // the first link hangs on a fixed body
        bool self_loop;  // one body is also hinged to itself
        int links;
    };
    const Case cases[] = {
        {"free chain", false, false, 13},
        {"anchored chain", true, false, 13},
        {"chain with a self-hinge", false, true, 10},
        {"single hinge", false, false, 2},
        {"single hinge beside a self-hinge", false, true, 2},
    };
    for (const Case& c : cases) {
        JointScene scene;
        std::vector<RigidBodyHandle> links;
        if (c.anchored) links.push_back(scene.add_body(Vec3(-0.5f, 0.0f, 0.0f), RigidBodyType::Fixed));
        for (int k = 0; k < c.links; ++k) {
            links.push_back(scene.add_body(Vec3(0.5f * static_cast<float>(k), 0.05f * static_cast<float>(k % 3), 0.0f)));
        }
        std::vector<std::size_t> indices;
        if (c.self_loop) {
            GenericJoint self_hinge = RevoluteJointBuilder(Vec3(1.0f, 0.0f, 0.0f)).build();
            self_hinge.local_frame1.translation = Vec3(0.2f, 0.1f, 0.0f);
            self_hinge.local_frame2.translation = Vec3(-0.2f, 0.0f, 0.1f);
            const RigidBodyHandle looped = links[std::min<std::size_t>(3, links.size() - 1)];
            scene.joints.insert(looped, looped, self_hinge);
            indices.push_back(indices.size());
        }
        for (std::size_t k = 1; k < links.size(); ++k) {
            GenericJoint hinge = RevoluteJointBuilder(Vec3(0.0f, 0.0f, 1.0f)).build();
            hinge.local_frame1.translation = Vec3(0.25f, 0.0f, 0.0f);
            hinge.local_frame2.translation = Vec3(-0.25f, 0.0f, 0.0f);
            scene.joints.insert(links[k - 1], links[k], hinge);
            indices.push_back(indices.size());
        }
        const uint64_t island = scene.body(links.back()).island_id;
        scene.init(island, indices);
        scene.fill_solver_bodies(island, Vec3::zeros());
        for (std::size_t l = 0; l < scene.solver_bodies.len(); ++l) {
            const float s = static_cast<float>(l);
            scene.solver_bodies.vels[l] = {Vec3(0.3f * s, -1.0f + 0.5f * s, 0.2f), Vec3(0.1f, -0.2f * s, 0.05f * s)};
        }
        SubstepParameters params;
        params.dt = 0.0125f;
        params.inv_dt = 80.0f;
        scene.set.update(params, scene.solver_bodies);

        std::vector<JointConstraint<float>> rows = scene.set.velocity_constraints;
        std::vector<JointConstraint<SimdReal>> simd_rows = scene.set.simd_velocity_constraints;
        std::vector<SolverVelRepr> by_row = scene.solver_bodies.vels;
        for (int sweep = 0; sweep < 3; ++sweep) {
            scene.set.solve(scene.solver_bodies.vels);
            for (auto& row : rows) row.solve(by_row);
            for (auto& row : simd_rows) row.solve(by_row);
        }
        for (std::size_t l = 0; l < by_row.size(); ++l) {
            EXPECT_EQ(scene.solver_bodies.vels[l].linear, by_row[l].linear) << c.name << ", body " << l;
            EXPECT_EQ(scene.solver_bodies.vels[l].angular, by_row[l].angular) << c.name << ", body " << l;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(scene.set.velocity_constraints[i].impulse, rows[i].impulse) << c.name << ", row " << i;
        }
        for (std::size_t i = 0; i < simd_rows.size(); ++i) {
            for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
                EXPECT_EQ(scene.set.simd_velocity_constraints[i].impulse.lane(lane), simd_rows[i].impulse.lane(lane))
                    << c.name << ", row " << i << ", lane " << lane;
            }
        }
        if (c.links == 13) {
            EXPECT_FALSE(scene.set.simd_velocity_constraints_builder.empty()) << c.name;
        }
    }
}

// Every field of two one-lane rows, bit for bit.
void expect_same_row(const JointConstraint<float>& a, const JointConstraint<float>& b, const std::string& where) {
    const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
    const auto same_vec = [&](const LaneVec3<float>& x, const LaneVec3<float>& y, const char* field) {
        EXPECT_EQ(bits(x.x), bits(y.x)) << field << ", " << where;
        EXPECT_EQ(bits(x.y), bits(y.y)) << field << ", " << where;
        EXPECT_EQ(bits(x.z), bits(y.z)) << field << ", " << where;
    };
    EXPECT_EQ(a.kind, b.kind) << where;
    EXPECT_EQ(a.axis, b.axis) << where;
    EXPECT_EQ(a.joint_index, b.joint_index) << where;
    EXPECT_EQ(a.vel_index1, b.vel_index1) << where;
    EXPECT_EQ(a.vel_index2, b.vel_index2) << where;
    for (const auto& [x, y, field] : {std::tuple{a.impulse_bounds[0], b.impulse_bounds[0], "lower bound"},
                                      std::tuple{a.impulse_bounds[1], b.impulse_bounds[1], "upper bound"},
                                      std::tuple{a.impulse, b.impulse, "impulse"},
                                      std::tuple{a.inverse_lhs, b.inverse_lhs, "inverse_lhs"},
                                      std::tuple{a.rhs, b.rhs, "rhs"},
                                      std::tuple{a.rhs_wo_bias, b.rhs_wo_bias, "rhs_wo_bias"},
                                      std::tuple{a.cfm, b.cfm, "cfm"},
                                      std::tuple{a.cfm_scale, b.cfm_scale, "cfm_scale"}}) {
        EXPECT_EQ(bits(x), bits(y)) << field << ", " << where;
    }
    same_vec(a.lin_dir, b.lin_dir, "lin_dir");
    same_vec(a.ang_dir1, b.ang_dir1, "ang_dir1");
    same_vec(a.ang_dir2, b.ang_dir2, "ang_dir2");
    same_vec(a.ii_ang_dir1, b.ii_ang_dir1, "ii_ang_dir1");
    same_vec(a.ii_ang_dir2, b.ii_ang_dir2, "ii_ang_dir2");
    same_vec(a.inv_mass1, b.inv_mass1, "inv_mass1");
    same_vec(a.inv_mass2, b.inv_mass2, "inv_mass2");
}

// Joints left out of the groups that only lock axes are updated several at a time. Each must still
// get, field for field, the rows its own update writes: full and partial batches of two locked-axes
// masks, a joint of a mask left alone, and a joint with a limit.
TEST(JointConstraintsSet, UngroupedLockJointsGetTheRowsOfTheirOwnUpdate) {
    JointScene scene;
    // Every joint holds the hub, so no two can share a group.
    const RigidBodyHandle hub = scene.add_body(Vec3(0.0f, 0.0f, 0.0f));
    std::vector<std::size_t> indices;
    for (int k = 0; k < 10; ++k) {
        const float a = 0.9f * static_cast<float>(k);
        const RigidBodyHandle spoke = scene.add_body(Vec3(std::cos(a), 0.3f * static_cast<float>(k), std::sin(a)));
        // Four revolute joints, five fixed ones and one fixed joint with a limit as well.
        GenericJoint joint = k % 3 == 0 ? RevoluteJointBuilder(Vec3(0.0f, 0.6f, 0.8f)).build() : FixedJoint().build();
        if (k == 5) joint.set_limits(JointAxis::LinY, -0.5f, 0.5f);
        joint.local_frame1.translation = Vec3(0.1f * static_cast<float>(k), 0.2f, -0.1f);
        joint.local_frame2.translation = Vec3(-0.3f, 0.05f * static_cast<float>(k), 0.0f);
        scene.joints.insert(hub, spoke, joint);
        indices.push_back(indices.size());
    }
    const uint64_t island = scene.body(hub).island_id;
    scene.init(island, indices);
    ASSERT_EQ(scene.set.velocity_constraints_builder.size(), 10u);
    ASSERT_TRUE(scene.set.simd_velocity_constraints_builder.empty());

    // Turned bodies of unequal masses and inertias, so that every field of a row is worked.
    scene.fill_solver_bodies(island, Vec3::zeros());
    for (std::size_t l = 0; l < scene.set.velocity_constraints_builder.size() + 1; ++l) {
        const float s = static_cast<float>(l);
        SolverPoseRepr& pose = scene.solver_bodies.poses[l];
        pose.rotation = fendry3d::Quat(0.1f * s, -0.2f, 0.3f + 0.05f * s, 1.0f).normalize();
        pose.effective_inverse_mass = Vec3(0.5f + 0.1f * s, 0.7f, 0.9f - 0.05f * s);
        pose.world_inverse_inertia = {1.0f + 0.1f * s, 0.05f, -0.02f, 0.8f, 0.03f * s, 1.2f};
    }
    SubstepParameters params;
    params.dt = 0.0125f;
    params.inv_dt = 80.0f;
    scene.set.update(params, scene.solver_bodies);

    for (std::size_t k = 0; k < scene.set.velocity_constraints_builder.size(); ++k) {
        const JointConstraintBuilder& builder = scene.set.velocity_constraints_builder[k];
        JointConstraintBuilder alone = builder;
        std::vector<JointConstraint<float>> rows = scene.set.velocity_constraints;
        alone.update(params, scene.solver_bodies, rows);
        ASSERT_EQ(builder.rows_written, alone.rows_written) << "joint " << k;
        for (std::size_t r = builder.constraint_id; r < builder.constraint_id + builder.row_count; ++r) {
            expect_same_row(scene.set.velocity_constraints[r], rows[r],
                            "joint " + std::to_string(k) + ", row " + std::to_string(r));
        }
    }
}

// The set solves its grouped joints in an order of its own (wave by wave, and where the processor
// has eight lanes, two packs at once). Every body must still see its joints in the groups' order:
// the velocities and impulses must be, bit for bit, those of solving each joint's rows alone in the
// order of the grouping, with eight lanes and without. Long chains make every group share bodies
// with the next; a second chain of fixed joints and a branch mix two masks in one wave, and a link
// on a fixed body gives a lane with a fixed side.
TEST(JointConstraintsSet, PackedSweepKeepsEveryBodysJointOrder) {
    // Hinges alone (one locked-axes mask, so the packing may also move joints to later waves), and
    // hinges with fixed joints.
    for (const bool with_fixed : {false, true}) {
        SCOPED_TRACE(with_fixed ? "hinges and fixed joints" : "hinges");
        JointScene scene;
        const RigidBodyHandle anchor = scene.add_body(Vec3(-0.5f, 0.0f, 0.0f), RigidBodyType::Fixed);
        std::vector<RigidBodyHandle> hinged{anchor}, fixed;
        for (int k = 0; k < 45; ++k) {
            const float x = 0.5f * static_cast<float>(k);
            hinged.push_back(scene.add_body(Vec3(x, 0.05f * static_cast<float>(k % 3), 0.0f)));
        }
        for (int k = 0; k < (with_fixed ? 23 : 0); ++k) {
            const float x = 0.5f * static_cast<float>(k);
            fixed.push_back(scene.add_body(Vec3(x, -2.0f, 0.1f * static_cast<float>(k % 2))));
        }
        std::vector<std::size_t> indices;
        const auto join = [&](RigidBodyHandle a, RigidBodyHandle b, GenericJoint joint) {
            joint.local_frame1.translation = Vec3(0.25f, 0.0f, 0.02f);
            joint.local_frame2.translation = Vec3(-0.25f, 0.01f, 0.0f);
            scene.joints.insert(a, b, joint);
            indices.push_back(indices.size());
        };
        for (std::size_t k = 1; k < hinged.size(); ++k) {
            join(hinged[k - 1], hinged[k], RevoluteJointBuilder(Vec3(0.0f, 0.0f, 1.0f)).build());
            // Fixed joints between the two chains, one every few links, in the middle of the list.
            if (k % 7 == 0 && k / 7 < fixed.size()) join(hinged[k], fixed[k / 7], FixedJoint().build());
        }
        for (std::size_t k = 1; k < fixed.size(); ++k) join(fixed[k - 1], fixed[k], FixedJoint().build());

        const uint64_t island = scene.body(hinged.back()).island_id;
        scene.fill_solver_bodies(island, Vec3::zeros());
        const std::vector<SolverVelRepr> start = [&] {
            std::vector<SolverVelRepr> vels = scene.solver_bodies.vels;
            for (std::size_t l = 0; l < vels.size(); ++l) {
                const float s = static_cast<float>(l);
                vels[l] = {Vec3(0.3f * std::sin(s), -1.0f + 0.05f * s, 0.2f), Vec3(0.1f, -0.02f * s, std::cos(s))};
            }
            return vels;
        }();
        SubstepParameters params;
        params.dt = 0.0125f;
        params.inv_dt = 80.0f;
        constexpr int SWEEPS = 3;

        // The set's own sweeps, with and without eight lanes: velocities and written-back impulses.
        struct Result {
            std::vector<SolverVelRepr> vels;
            std::vector<std::array<float, JOINT_AXIS_COUNT>> impulses;
        };
        const auto run_set = [&](bool wide) {
            set_wide_lanes_enabled(wide);
            scene.init(island, indices);
            scene.set.update(params, scene.solver_bodies);
            Result r{start, {}};
            for (int i = 0; i < SWEEPS; ++i) scene.set.solve(r.vels);
            scene.set.writeback_impulses(scene.joints.joint_storage_mut());
            for (const auto& edge : scene.joints.joint_storage()) r.impulses.push_back(edge.weight.impulses);
            return r;
        };
        const Result wide = run_set(true);
        if (wide_lanes_supported()) {
            EXPECT_LT(scene.set.velocity_constraints.size() + scene.set.simd_velocity_constraints.size(),
                      scene.set.row_count());
        }
        const Result narrow = run_set(false);
        set_wide_lanes_enabled(true);
        ASSERT_FALSE(scene.set.simd_velocity_constraints_builder.empty());
        ASSERT_FALSE(scene.set.velocity_constraints_builder.empty());

        // The reference: each joint's rows as one-lane rows, ungrouped joints first, then the grouped
        // ones in the grouping's order, each solved alone. (The update makes the rows anew, with no
        // impulse yet.)
        scene.set.update(params, scene.solver_bodies);
        std::vector<std::vector<JointConstraint<float>>> rows_of(indices.size());
        for (const JointConstraintBuilderSimd& pack : scene.set.simd_velocity_constraints_builder) {
            for (std::size_t r = 0; r < pack.rows_written; ++r) {
                std::array<JointConstraint<float>, SIMD_WIDTH> lanes;
                scene.set.simd_velocity_constraints[pack.constraint_id + r].to_lanes(
                    {&lanes[0], &lanes[1], &lanes[2], &lanes[3]});
                for (int lane = 0; lane < pack.lanes; ++lane) rows_of[pack.joint_id[lane]].push_back(lanes[lane]);
            }
        }
        std::vector<SolverVelRepr> by_joint = start;
        std::vector<JointConstraint<float>> ungrouped = scene.set.velocity_constraints;
        for (int i = 0; i < SWEEPS; ++i) {
            for (const JointConstraintBuilder& builder : scene.set.velocity_constraints_builder) {
                for (std::size_t r = 0; r < builder.rows_written; ++r) {
                    ungrouped[builder.constraint_id + r].solve(by_joint);
                }
            }
            for (const std::size_t joint : scene.set.interaction_groups.grouped_interactions) {
                ASSERT_FALSE(rows_of[joint].empty()) << "joint " << joint;
                for (JointConstraint<float>& row : rows_of[joint]) row.solve(by_joint);
            }
        }
        for (std::size_t l = 0; l < by_joint.size(); ++l) {
            for (const Result* r : {&wide, &narrow}) {
                const char* form = r == &wide ? "eight lanes" : "four lanes";
                EXPECT_EQ(r->vels[l].linear, by_joint[l].linear) << form << ", body " << l;
                EXPECT_EQ(r->vels[l].angular, by_joint[l].angular) << form << ", body " << l;
            }
        }
        EXPECT_EQ(wide.impulses, narrow.impulses);
        for (std::size_t j = 0; j < indices.size(); ++j) {
            if (rows_of[j].empty()) continue;
            const JointConstraint<float>& last = rows_of[j].back();
            EXPECT_EQ(narrow.impulses[j][last.axis], last.impulse) << "joint " << j;
        }
    }
}

// A set that solves the same island step after step keeps what it built while the island's joints
// and bodies stay the same. Whatever changes between two steps (joints added, removed or changed,
// bodies moved, woken, made fixed or removed, the island's bodies reordered, the other form of rows,
// another island solved in between), each step's rows, velocities and impulses must be, bit for bit,
// those of a set that builds everything anew.
TEST(JointConstraintsSet, SetKeptAcrossStepsMatchesAFreshBuild) {
    JointScene scene;
    const RigidBodyHandle anchor = scene.add_body(Vec3(-0.5f, 0.0f, 0.0f), RigidBodyType::Fixed);
    // A body without joints, early in the chain's island.
    const RigidBodyHandle loose = scene.add_body(Vec3(0.0f, -3.0f, 0.0f));
    std::vector<RigidBodyHandle> links{anchor};
    for (int k = 0; k < 30; ++k) {
        links.push_back(scene.add_body(Vec3(0.5f * static_cast<float>(k), 0.05f * static_cast<float>(k % 3), 0.0f)));
    }
    const auto hinge = [](float lean) {
        GenericJoint joint = RevoluteJointBuilder(Vec3(0.0f, 0.0f, 1.0f)).build();
        joint.local_frame1.translation = Vec3(0.25f, lean, 0.02f);
        joint.local_frame2.translation = Vec3(-0.25f, 0.01f, 0.0f);
        return joint;
    };
    std::vector<ImpulseJointHandle> chain;
    for (std::size_t k = 1; k < links.size(); ++k) chain.push_back(scene.joints.insert(links[k - 1], links[k], hinge(0.0f)));
    // A second island with joints of its own, solved by the same set in some steps.
    scene.islands.set_merge_size(1);
    std::vector<RigidBodyHandle> apart;
    for (int k = 0; k < 6; ++k) apart.push_back(scene.add_body(Vec3(0.5f * static_cast<float>(k), 5.0f, 0.0f)));
    for (std::size_t k = 1; k < apart.size(); ++k) scene.joints.insert(apart[k - 1], apart[k], FixedJoint().build());
    // The chain's bodies join one island, the others another.
    const auto join_chain_island = [&](RigidBodyHandle body) {
        scene.islands.merge_islands(scene.bodies, scene.body(links[1]).island_id, scene.body(body).island_id);
    };
    join_chain_island(loose);
    for (std::size_t k = 2; k < links.size(); ++k) join_chain_island(links[k]);
    for (std::size_t k = 1; k < apart.size(); ++k) {
        scene.islands.merge_islands(scene.bodies, scene.body(apart[0]).island_id, scene.body(apart[k]).island_id);
    }
    const RigidBodyHandle kept_link = links[10];
    ASSERT_NE(scene.body(kept_link).island_id, scene.body(apart[0]).island_id);

    const auto remove_body = [&](RigidBodyHandle handle) {
        const RigidBodyIds ids = scene.body(handle);
        scene.joints.remove_joints_attached_to_rigid_body(handle);
        scene.islands.rigid_body_removed_or_disabled(handle, ids, scene.bodies);
        scene.bodies.remove_internal(handle);
    };
    bool solve_apart_first = false;
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"nothing", [] {}},
        {"nothing again", [] {}},
        {"links moved", [&] {
             for (std::size_t k = 1; k < links.size(); ++k) {
                 if (RigidBody* b = scene.bodies.get_mut_internal(links[k])) b->position.translation.y += 0.01f;
             }
         }},
        {"a frame changed", [&] { scene.joint(chain[7]).data.local_frame1.translation.x += 0.03f; }},
        {"a frame's zero signed", [&] { scene.joint(chain[8]).data.local_frame2.translation.z = -0.0f; }},
        {"softness changed", [&] { scene.joint(chain[4]).data.softness.natural_frequency = 50.0f; }},
        {"a hinge made fixed", [&] { scene.joint(chain[12]).data.locked_axes = JointAxesMask::LOCKED_FIXED_AXES; }},
        {"a limit added", [&] { scene.joint(chain[15]).data.set_limits(JointAxis::AngX, -0.2f, 0.2f); }},
        {"a joint added", [&] { chain.push_back(scene.joints.insert(links[5], links[9], hinge(0.1f))); }},
        {"a joint removed", [&] { scene.joints.remove(chain[2], false); }},
        {"the anchor moved", [&] { scene.bodies.index_mut_internal(anchor).position.translation.x -= 0.02f; }},
        {"a centre of mass moved",
         [&] { scene.bodies.index_mut_internal(links[6]).local_mass.local_center = Vec3(0.0f, 0.05f, 0.0f); }},
        {"one loose body for another", [&] {
             // The island's last body takes the removed one's place: one link's solver index
             // changes, and the island keeps its length.
             const std::size_t len = scene.islands.island(scene.body(kept_link).island_id).len();
             remove_body(loose);
             join_chain_island(scene.add_body(Vec3(1.0f, -3.0f, 0.0f)));
             ASSERT_EQ(scene.islands.island(scene.body(kept_link).island_id).len(), len);
         }},
        {"another island solved in between", [&] { solve_apart_first = true; }},
        {"nothing after the other island", [&] { solve_apart_first = false; }},
        {"four lanes only", [&] { set_wide_lanes_enabled(false); }},
        {"eight lanes again", [&] { set_wide_lanes_enabled(true); }},
        {"a link made fixed", [&] {
             RigidBody& b = scene.bodies.index_mut_internal(links[20]);
             b.body_type = RigidBodyType::Fixed;
             scene.islands.update_rigid_body_membership(scene.bodies, links[20]);
         }},
        {"a link removed", [&] { remove_body(links[25]); }},
        {"the island reordered", [&] {
             const uint64_t from = scene.body(kept_link).island_id;
             std::vector<RigidBodyHandle> bodies = scene.islands.island(from).bodies;
             std::reverse(bodies.begin(), bodies.end());
             const uint64_t to = scene.islands.extract_sub_island(scene.bodies, from, bodies, false);
             ASSERT_NE(scene.islands.get_island(to), nullptr);
         }},
        {"a body woken into the island", [&] {
             const RigidBodyHandle woken = scene.add_body(Vec3(2.0f, -1.0f, 0.0f));
             chain.push_back(scene.joints.insert(links[4], woken, FixedJoint().build()));
             scene.islands.interaction_started_or_stopped(scene.bodies, links[4], woken, true, true);
         }},
        {"the island slept and woke", [&] {
             const uint64_t from = scene.body(kept_link).island_id;
             const std::vector<RigidBodyHandle> bodies = scene.islands.island(from).bodies;
             scene.islands.extract_sub_island(scene.bodies, from, bodies, true);
             scene.islands.wake_up(scene.bodies, kept_link, true);
         }},
        {"nothing at the end", [] {}},
    };

    // The joints with a body in island `island`, in storage order.
    const auto joints_of = [&](uint64_t island) {
        std::vector<std::size_t> indices;
        const auto& storage = scene.joints.joint_storage();
        for (std::size_t j = 0; j < storage.size(); ++j) {
            const RigidBody& a = scene.body(storage[j].weight.body1);
            const RigidBody& b = scene.body(storage[j].weight.body2);
            if ((!a.is_fixed() && a.island_id == island) || (!b.is_fixed() && b.island_id == island)) indices.push_back(j);
        }
        return indices;
    };
    SubstepParameters params;
    params.dt = 0.0125f;
    params.inv_dt = 80.0f;
    const auto bits = [](const Vec3& v) {
        return std::array{std::bit_cast<uint32_t>(v.x), std::bit_cast<uint32_t>(v.y), std::bit_cast<uint32_t>(v.z)};
    };
    // Two substeps with sweeps and a stabilising sweep, then the writeback into a copy of the storage.
    struct Result {
        std::vector<SolverVelRepr> vels;
        JointStorage storage;
    };
    const auto run = [&](JointConstraintsSet& set, uint64_t island, const std::vector<std::size_t>& indices) {
        set.init(island, scene.islands, scene.bodies, scene.joints.joint_storage(), indices);
        scene.fill_solver_bodies(island, Vec3::zeros());
        for (std::size_t l = 0; l < scene.solver_bodies.len(); ++l) {
            const float s = static_cast<float>(l);
            scene.solver_bodies.vels[l] = {Vec3(0.3f * std::sin(s), -1.0f + 0.05f * s, 0.2f),
                                           Vec3(0.1f, -0.02f * s, std::cos(s))};
        }
        for (int substep = 0; substep < 2; ++substep) {
            set.update(params, scene.solver_bodies);
            for (int i = 0; i < 3; ++i) set.solve(scene.solver_bodies.vels);
            set.remove_bias();
            set.solve(scene.solver_bodies.vels);
        }
        Result r{scene.solver_bodies.vels, scene.joints.joint_storage()};
        set.writeback_impulses(r.storage);
        return r;
    };
    const auto expect_same = [&](const Result& got, const Result& want) {
        ASSERT_EQ(got.vels.size(), want.vels.size());
        for (std::size_t l = 0; l < want.vels.size(); ++l) {
            EXPECT_EQ(bits(got.vels[l].linear), bits(want.vels[l].linear)) << "body " << l;
            EXPECT_EQ(bits(got.vels[l].angular), bits(want.vels[l].angular)) << "body " << l;
        }
        for (std::size_t j = 0; j < want.storage.size(); ++j) {
            const ImpulseJoint& g = got.storage[j].weight;
            const ImpulseJoint& w = want.storage[j].weight;
            for (std::size_t a = 0; a < JOINT_AXIS_COUNT; ++a) {
                EXPECT_EQ(std::bit_cast<uint32_t>(g.impulses[a]), std::bit_cast<uint32_t>(w.impulses[a]))
                    << "joint " << j << ", axis " << a;
                EXPECT_EQ(std::bit_cast<uint32_t>(g.data.limits[a].impulse), std::bit_cast<uint32_t>(w.data.limits[a].impulse))
                    << "joint " << j << ", axis " << a;
            }
        }
    };
    JointConstraintsSet kept;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        const uint64_t island = scene.body(kept_link).island_id;
        const std::vector<std::size_t> indices = joints_of(island);
        if (solve_apart_first) {
            const uint64_t other = scene.body(apart[0]).island_id;
            JointConstraintsSet fresh_apart;
            const Result a = run(kept, other, joints_of(other));
            const Result b = run(fresh_apart, other, joints_of(other));
            ASSERT_EQ(a.vels.size(), b.vels.size());
        }
        JointConstraintsSet fresh;
        const Result got = run(kept, island, indices);
        const Result want = run(fresh, island, indices);
        ASSERT_EQ(kept.row_count(), fresh.row_count());
        // The same form of rows: eight lanes only where a fresh build takes them.
        EXPECT_EQ(kept.simd_velocity_constraints.size(), fresh.simd_velocity_constraints.size());
        expect_same(got, want);
        // The world keeps what the solve wrote back, as a step does.
        scene.joints.joint_storage_mut() = want.storage;
        // Set up again with no substep after it, the kept set writes nothing back.
        kept.init(island, scene.islands, scene.bodies, scene.joints.joint_storage(), indices);
        JointStorage untouched = scene.joints.joint_storage();
        for (auto& edge : untouched) mark_impulses(edge.weight);
        kept.writeback_impulses(untouched);
        for (std::size_t j = 0; j < untouched.size(); ++j) EXPECT_TRUE(impulses_untouched(untouched[j].weight)) << j;
    }
    set_wide_lanes_enabled(true);

    // A set-up that stops half-way keeps nothing: the same bad joint stops every set-up, and once
    // mended the set builds what a fresh one does.
    const uint64_t island = scene.body(kept_link).island_id;
    const std::vector<std::size_t> indices = joints_of(island);
    const JointAxesMask hinge_axes = scene.joint(chain[3]).data.locked_axes;
    scene.joint(chain[3]).data.locked_axes.bits = 0x7f;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(test_support::panic_message([&] {
                      kept.init(island, scene.islands, scene.bodies, scene.joints.joint_storage(), indices);
                  }),
                  "index out of bounds: the locked-axes mask is above 63")
            << "attempt " << attempt;
    }
    scene.joint(chain[3]).data.locked_axes = hinge_axes;
    JointConstraintsSet fresh;
    const Result got = run(kept, island, indices);
    expect_same(got, run(fresh, island, indices));
}

}  // namespace
}  // namespace brandor
