#include "engine/brandor/dynamics/solver/contact_constraint/contact_with_twist_friction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"
#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "scenes/benchmark_scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using fendry3d::MassProperties;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

constexpr float GRAVITY = 9.81f;

// ---- Four lanes against one lane ---------------------------------------------------------------

// Dynamic bodies in one island, with hand-set solver bodies, and one manifold per disjoint pair
// (0, 1), (2, 3), …, each manifold different in every respect.
struct LaneScene {
    RigidBodySet bodies;
    IslandManager islands;
    uint64_t island_id = 0;
    SolverBodies solver_bodies;
    std::vector<ContactManifold> manifolds;

    LaneScene(std::size_t contacts, bool with_prefix, std::size_t pair_count = 4) {
        for (std::size_t i = 0; i < 2 * pair_count; ++i) {
            const RigidBodyHandle h = bodies.insert(RigidBodyBuilder::dynamic());
            islands.add_rigid_body(bodies, h);
            handles.push_back(h);
        }
        island_id = bodies.index(handles[0]).island_id;
        solver_bodies.resize(SolverBodies::padded_len(2 * pair_count));
        for (std::size_t k = 0; k < 2 * pair_count; ++k) {
            const float f = static_cast<float>(k);
            SolverPoseRepr& pose = solver_bodies.poses[k];
            pose.rotation = Quat::from_axis_angle(Vec3(0.3f, 1.0f, 0.2f * f).normalize(), 0.1f + 0.2f * f);
            pose.translation = Vec3(f, 0.5f * f, (k % 2 == 0) ? 0.0f : 1.0f);
            pose.effective_inverse_mass = Vec3::repeat(1.0f / (1.0f + f));
            pose.world_inverse_inertia = SymMat3{0.9f + 0.1f * f, 0.05f, -0.02f, 1.1f, 0.03f, 0.7f + 0.05f * f};
            solver_bodies.vels[k] = {Vec3(0.1f * f, -0.2f, (k % 2 == 0) ? 0.3f : -1.0f - 0.1f * f),
                                     Vec3(0.05f * f, 0.3f, -0.1f)};
        }

        manifolds.resize(pair_count);
        for (std::size_t m = 0; m < pair_count; ++m) {
            const float f = static_cast<float>(m);
            ContactManifoldData& d = manifolds[m].data;
            d.rigid_body1 = handles[2 * m];
            d.rigid_body2 = handles[2 * m + 1];
            d.normal = Vec3(0.1f * f, -0.2f, 1.0f).normalize();
            const float m4 = static_cast<float>(m % 4);
            if (with_prefix && m % 4 == 2) {
                d.prefix_rotation1 = Quat::from_axis_angle(Vec3::z_axis(), 0.4f);
                d.prefix_translation1 = Vec3(0.2f, -0.1f, 0.3f);
                d.prefix_motion2.linear_velocity = Vec3(0.0f, 0.5f, 0.0f);
            }
            manifolds[m].points.resize(contacts);
            for (std::size_t i = 0; i < contacts; ++i) {
                const float g = static_cast<float>(i);
                SolverContact sc;
                sc.point = Vec3(2.0f * f + 0.3f * std::cos(2.0f * g), f + 0.3f * std::sin(2.0f * g), 0.5f);
                sc.dist = -0.01f + 0.004f * g - 0.002f * f;
                sc.friction = 0.3f + 0.2f * m4;
                sc.restitution = (m % 4 == 1) ? 0.5f : (m % 4 == 3 ? 1.2f : 0.0f);
                sc.tangent_velocity = (m == 0) ? Vec3(0.2f, 0.0f, 0.0f) : Vec3::zeros();
                sc.warmstart_impulse = 0.1f * g + 0.05f * f;
                sc.warmstart_tangent_impulse = {0.02f * f, -0.01f * g};
                sc.warmstart_twist_impulse = 0.003f * f;
                sc.is_new = (m == 1) ? 1.0f : 0.0f;
                // Tracked contacts in reverse order, so the writeback must follow the ids.
                sc.contact_id = static_cast<uint32_t>(contacts - 1 - i);
                d.solver_contacts.push_back(sc);
            }
        }
    }

    std::vector<ContactManifold*> refs() {
        std::vector<ContactManifold*> out;
        for (ContactManifold& m : manifolds) out.push_back(&m);
        return out;
    }

    std::vector<RigidBodyHandle> handles;
};

SubstepParameters lane_params() {
    StepSettings settings;
    return SubstepParameters::from_settings(settings, 0.0125f);
}

// Runs one island solve of four substeps over `scene` with the given constraints, the way the island
// solver drives them.
template <class Builder, class Constraint>
void run_substeps(LaneScene& scene, std::vector<Builder>& builders, std::vector<Constraint>& constraints) {
    const SubstepParameters params = lane_params();
    VelocitySolver vs;
    vs.solver_bodies = scene.solver_bodies;
    for (int s = 0; s < 4; ++s) {
        for (std::size_t i = 0; i < builders.size(); ++i) {
            builders[i].update(params, static_cast<float>(s) * params.dt, vs.solver_bodies, constraints[i]);
        }
        for (const Constraint& c : constraints) c.warmstart(vs.solver_bodies.vels);
        for (Constraint& c : constraints) c.solve(vs.solver_bodies.vels, true, true);
        vs.integrate_positions(params.dt);
        for (Constraint& c : constraints) {
            c.remove_cfm_and_bias_from_rhs();
            c.solve(vs.solver_bodies.vels, true, true);
        }
    }
    const std::vector<ContactManifold*> refs = scene.refs();
    for (const Constraint& c : constraints) c.writeback_impulses(refs);
    scene.solver_bodies = vs.solver_bodies;
}

struct LaneCase {
    std::size_t contacts;
    bool with_prefix;
};

void PrintTo(const LaneCase& c, std::ostream* os) {
    *os << c.contacts << " points" << (c.with_prefix ? ", with a portal prefix" : "");
}

// The impulses written back into the first `contacts` tracked contacts of every manifold agree bit
// for bit (equal as floats).
void expect_same_impulses(const LaneScene& a, const LaneScene& b, std::size_t contacts) {
    for (std::size_t m = 0; m < a.manifolds.size(); ++m) {
        for (std::size_t i = 0; i < contacts; ++i) {
            const ContactData& x = a.manifolds[m].points[i].data;
            const ContactData& y = b.manifolds[m].points[i].data;
            SCOPED_TRACE("manifold " + std::to_string(m) + " point " + std::to_string(i));
            EXPECT_EQ(x.normal_impulse, y.normal_impulse);
            EXPECT_EQ(x.start_normal_impulse, y.start_normal_impulse);
            EXPECT_EQ(x.start_friction_impulse.x, y.start_friction_impulse.x);
            EXPECT_EQ(x.start_friction_impulse.y, y.start_friction_impulse.y);
            EXPECT_EQ(x.start_twist_impulse, y.start_twist_impulse);
        }
    }
}

class FourLanesAgainstOneLane : public ::testing::TestWithParam<LaneCase> {};

TEST_P(FourLanesAgainstOneLane, GroupOfFourGivesTheImpulsesOfFourSolvedOneByOne) {
    const LaneCase param = GetParam();
    const LaneScene initial(param.contacts, param.with_prefix);
    LaneScene grouped(param.contacts, param.with_prefix);
    LaneScene single(param.contacts, param.with_prefix);

    {
        std::vector<ContactWithTwistFrictionBuilder> builders(1);
        std::vector<ContactWithTwistFriction> constraints(1);
        const std::vector<ContactManifold*> refs = grouped.refs();
        ContactWithTwistFrictionBuilder::generate({0, 1, 2, 3}, {refs[0], refs[1], refs[2], refs[3]}, grouped.bodies,
                                                  grouped.island_id, grouped.solver_bodies, builders[0],
                                                  constraints[0]);
        EXPECT_EQ(constraints[0].has_prefix, param.with_prefix ? 1 : 0);
        run_substeps(grouped, builders, constraints);
    }
    {
        std::vector<ContactWithTwistFrictionBuilderOneLane> builders(4);
        std::vector<ContactWithTwistFrictionOneLane> constraints(4);
        const std::vector<ContactManifold*> refs = single.refs();
        for (std::size_t m = 0; m < 4; ++m) {
            ContactWithTwistFrictionBuilderOneLane::generate({static_cast<int64_t>(m)}, {refs[m]}, single.bodies,
                                                             single.island_id, single.solver_bodies, builders[m],
                                                             constraints[m]);
        }
        run_substeps(single, builders, constraints);
    }

    // The lanes must agree bit for bit (equal as floats).
    expect_same_impulses(grouped, single, param.contacts);
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE("body " + std::to_string(k));
        // The contacts did act.
        EXPECT_NE(grouped.solver_bodies.vels[k].linear, initial.solver_bodies.vels[k].linear);
        EXPECT_EQ(grouped.solver_bodies.vels[k].linear, single.solver_bodies.vels[k].linear);
        EXPECT_EQ(grouped.solver_bodies.vels[k].angular, single.solver_bodies.vels[k].angular);
        EXPECT_EQ(grouped.solver_bodies.poses[k].translation, single.solver_bodies.poses[k].translation);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FourLanesAgainstOneLane,
                         ::testing::Values(LaneCase{1, false}, LaneCase{2, false}, LaneCase{3, false},
                                           LaneCase{4, false}, LaneCase{2, true}, LaneCase{4, true}),
                         [](const ::testing::TestParamInfo<LaneCase>& info) {
                             return std::to_string(info.param.contacts) + "Points" +
                                    (info.param.with_prefix ? "WithPrefix" : "");
                         });

// Two four-lane constraints over eight disjoint body pairs, driven through the island solver's
// operations, their updates with warm starts and their solves either one after the other or side by
// side (as one of eight lanes where the processor has them).
void run_two_constraints(LaneScene& scene, bool side_by_side_ops) {
    std::vector<ContactWithTwistFrictionBuilder> builders(2);
    std::vector<ContactWithTwistFriction> constraints(2);
    const std::vector<ContactManifold*> refs = scene.refs();
    for (std::size_t g = 0; g < 2; ++g) {
        const auto m = static_cast<int64_t>(4 * g);
        ContactWithTwistFrictionBuilder::generate({m, m + 1, m + 2, m + 3},
                                                  {refs[4 * g], refs[4 * g + 1], refs[4 * g + 2], refs[4 * g + 3]},
                                                  scene.bodies, scene.island_id, scene.solver_bodies, builders[g],
                                                  constraints[g]);
    }
    ContactWithTwistFriction& a = constraints[0];
    ContactWithTwistFriction& b = constraints[1];
    // The eight lanes are taken wherever the processor has them.
    EXPECT_EQ(side_by_side(a, b), wide_lanes_enabled());

    const SubstepParameters params = lane_params();
    VelocitySolver vs;
    vs.solver_bodies = scene.solver_bodies;
    const auto vels = std::span<SolverVelRepr>(vs.solver_bodies.vels);
    const auto solve = [&](bool without_bias) {
        if (side_by_side_ops) {
            solve_side_by_side(a, b, vels, without_bias);
        } else {
            a.solve_pass(vels, without_bias);
            b.solve_pass(vels, without_bias);
        }
    };
    for (int s = 0; s < 4; ++s) {
        const float solved_time = static_cast<float>(s) * params.dt;
        if (side_by_side_ops) {
            update_and_warmstart_side_by_side(builders[0], a, builders[1], b, params, solved_time, vs.solver_bodies,
                                              vels);
        } else {
            for (std::size_t g = 0; g < 2; ++g) builders[g].update(params, solved_time, vs.solver_bodies, constraints[g]);
            a.warmstart(vels);
            b.warmstart(vels);
        }
        solve(false);
        vs.integrate_positions(params.dt);
        solve(true);
    }
    for (const ContactWithTwistFriction& c : constraints) c.writeback_impulses(refs);
    scene.solver_bodies = vs.solver_bodies;
}

class EightLanesAgainstFourLanes : public ::testing::TestWithParam<LaneCase> {};

TEST_P(EightLanesAgainstFourLanes, TwoConstraintsSideBySideGiveTheBitsOfOneAfterTheOther) {
    const LaneCase param = GetParam();
    const LaneScene initial(param.contacts, param.with_prefix, 8);
    LaneScene wide(param.contacts, param.with_prefix, 8);
    LaneScene narrow(param.contacts, param.with_prefix, 8);
    run_two_constraints(wide, true);
    run_two_constraints(narrow, false);

    expect_same_impulses(wide, narrow, param.contacts);
    for (std::size_t k = 0; k < 16; ++k) {
        SCOPED_TRACE("body " + std::to_string(k));
        // Every contact did act, on at least one of its bodies.
        const std::size_t other = k ^ 1;
        EXPECT_TRUE(narrow.solver_bodies.vels[k].linear != initial.solver_bodies.vels[k].linear ||
                    narrow.solver_bodies.vels[other].linear != initial.solver_bodies.vels[other].linear);
        EXPECT_EQ(wide.solver_bodies.vels[k].linear, narrow.solver_bodies.vels[k].linear);
        EXPECT_EQ(wide.solver_bodies.vels[k].angular, narrow.solver_bodies.vels[k].angular);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EightLanesAgainstFourLanes,
                         ::testing::Values(LaneCase{1, false}, LaneCase{2, false}, LaneCase{3, false},
                                           LaneCase{4, false}, LaneCase{4, true}),
                         [](const ::testing::TestParamInfo<LaneCase>& info) {
                             return std::to_string(info.param.contacts) + "Points" +
                                    (info.param.with_prefix ? "WithPrefix" : "");
                         });

TEST(ContactConstraintsSet, EightDisjointPairsMakeTwoFourLaneConstraints) {
    LaneScene a(3, false, 8);
    const std::vector<ContactManifold*> refs = a.refs();
    std::vector<std::size_t> indices(8);
    std::iota(indices.begin(), indices.end(), 0);

    ContactConstraintsSet set;
    set.init(a.island_id, a.islands, a.bodies, refs, indices, a.solver_bodies);
    EXPECT_EQ(set.simd_constraints.size(), 2u);
    EXPECT_TRUE(set.constraints.empty());
    EXPECT_EQ(set.simd_constraints[0].manifold_id, (std::array<int64_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(set.simd_constraints[1].manifold_id, (std::array<int64_t, 4>{4, 5, 6, 7}));

    // An island without manifolds has no constraints at all.
    set.init(a.island_id, a.islands, a.bodies, refs, {}, a.solver_bodies);
    EXPECT_EQ(set.len(), 0u);
}

// A portal prefix in any one form alone reaches the constraints the set builds, for a manifold
// solved on its own and for one in a group of four whose other manifolds have no prefix: a prefix
// rotation turns that lane's frame, a prefix translation moves its side, and a moving prefix frame
// moves the contact surface, so the friction patch targets the frame's relative velocity.
enum class PrefixForm { Rotation, Translation, MovingFrame };

struct PrefixCase {
    PrefixForm form;
    std::size_t manifolds;
};

void PrintTo(const PrefixCase& c, std::ostream* os) {
    static const char* const names[] = {"rotation", "translation", "moving frame"};
    *os << names[static_cast<int>(c.form)] << " alone, " << c.manifolds << " manifold(s)";
}

class PrefixFormAlone : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixFormAlone, ReachesTheConstraintOfItsManifold) {
    const PrefixCase& pc = GetParam();
    LaneScene a(2, false, pc.manifolds);
    // The manifold with the prefix, the last one; its contacts carry no surface velocity of their own.
    const std::size_t m = pc.manifolds - 1;
    ContactManifoldData& d = a.manifolds[m].data;
    for (SolverContact& sc : d.solver_contacts) sc.tangent_velocity = Vec3::zeros();
    const Quat rotation = Quat::from_axis_angle(Vec3::z_axis(), 0.4f);
    const Vec3 shift(0.2f, -0.1f, 0.3f);
    const Vec3 frame_velocity(0.0f, 0.5f, 0.0f);
    if (pc.form == PrefixForm::Rotation) d.prefix_rotation1 = rotation;
    if (pc.form == PrefixForm::Translation) d.prefix_translation1 = shift;
    if (pc.form == PrefixForm::MovingFrame) d.prefix_motion2.linear_velocity = frame_velocity;

    const std::vector<ContactManifold*> refs = a.refs();
    std::vector<std::size_t> indices(pc.manifolds);
    std::iota(indices.begin(), indices.end(), 0);
    ContactConstraintsSet set;
    set.init(a.island_id, a.islands, a.bodies, refs, indices, a.solver_bodies);

    // The lane of manifold `m` and what its constraint and builder hold there.
    Quat got_rotation;
    Vec3 got_shift, got_surface;
    uint8_t has_prefix = 0;
    const auto lane_values = [&](const auto& c, const auto& b, int k) {
        using R = std::remove_cvref_t<decltype(c.dir1.x)>;
        const auto get = [&](const R& r) { return Lanes<R>::get(r, k); };
        has_prefix = c.has_prefix;
        got_rotation = Quat(get(c.prefix_rotation1.x), get(c.prefix_rotation1.y), get(c.prefix_rotation1.z),
                            get(c.prefix_rotation1.w));
        got_shift = Vec3(get(b.prefix_translation1.x), get(b.prefix_translation1.y), get(b.prefix_translation1.z));
        got_surface = Vec3(get(b.tangent_velocity.x), get(b.tangent_velocity.y), get(b.tangent_velocity.z));
    };
    if (pc.manifolds == 1) {
        ASSERT_EQ(set.constraints.size(), 1u);
        lane_values(set.constraints[0], set.builders[0], 0);
    } else {
        ASSERT_EQ(set.simd_constraints.size(), 1u);
        const auto& ids = set.simd_constraints[0].manifold_id;
        const auto lane = std::find(ids.begin(), ids.end(), static_cast<int64_t>(m)) - ids.begin();
        ASSERT_LT(lane, 4);
        lane_values(set.simd_constraints[0], set.simd_builders[0], static_cast<int>(lane));
    }

    EXPECT_EQ(has_prefix, pc.form == PrefixForm::Rotation ? 1 : 0);
    const Quat identity = Quat::identity();
    const Quat want_rotation = pc.form == PrefixForm::Rotation ? rotation : identity;
    EXPECT_EQ(got_rotation.x, want_rotation.x);
    EXPECT_EQ(got_rotation.y, want_rotation.y);
    EXPECT_EQ(got_rotation.z, want_rotation.z);
    EXPECT_EQ(got_rotation.w, want_rotation.w);
    const Vec3 want_shift = pc.form == PrefixForm::Translation ? shift : Vec3::zeros();
    EXPECT_EQ(got_shift.x, want_shift.x);
    EXPECT_EQ(got_shift.y, want_shift.y);
    EXPECT_EQ(got_shift.z, want_shift.z);
    // Side 1's surface moves relative to the frame of side 2, which moves at the frame velocity.
    const Vec3 want_surface = pc.form == PrefixForm::MovingFrame ? -frame_velocity : Vec3::zeros();
    EXPECT_NEAR(got_surface.x, want_surface.x, 1e-6f);
    EXPECT_NEAR(got_surface.y, want_surface.y, 1e-6f);
    EXPECT_NEAR(got_surface.z, want_surface.z, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(OneAndFourLanes, PrefixFormAlone,
                         ::testing::Values(PrefixCase{PrefixForm::Rotation, 1}, PrefixCase{PrefixForm::Translation, 1},
                                           PrefixCase{PrefixForm::MovingFrame, 1},
                                           PrefixCase{PrefixForm::Rotation, 4}, PrefixCase{PrefixForm::Translation, 4},
                                           PrefixCase{PrefixForm::MovingFrame, 4}));

// Scenes stepped with the eight-lane kernels and without them end bit-identical: a pyramid on a
// plank, one island whose sweeps go colour by colour and end with constraints that found no colour
// (neighbours there may share a body), and a field of small pyramids, whose islands are swept in
// array order, where neighbours often share a body; and an implosion's heap, swept colour by
// colour, whose colours mix constraints of every point count.
TEST(ContactConstraintsSet, ScenesEndTheSameWithAndWithoutEightLanes) {
    if (!wide_lanes_supported()) GTEST_SKIP() << "this build or processor has no eight-lane kernels";
    const auto run = [](bool wide, auto build) {
        set_wide_lanes_enabled(wide);
        test_support::TestWorld world;
        const std::vector<RigidBodyHandle> handles = build(world);
        for (int s = 0; s < 40; ++s) world.step(brandor_scenes::SCENE_TIME_STEP);
        set_wide_lanes_enabled(true);
        std::vector<float> values;
        for (const RigidBodyHandle handle : handles) {
            const RigidBody& body = world.body(handle);
            const Pose& pose = body.position;
            for (const float v : {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w,
                                  pose.translation.x, pose.translation.y, pose.translation.z, body.linear_velocity.x,
                                  body.linear_velocity.y, body.linear_velocity.z, body.angular_velocity.x,
                                  body.angular_velocity.y, body.angular_velocity.z})
                values.push_back(v);
        }
        return test_support::float_bits(values);
    };
    const auto pyramid_on_plank = [](test_support::TestWorld& w) {
        brandor_scenes::add_floor(w);
        RigidBodyBuilder plank = RigidBodyBuilder::dynamic();
        plank.translation(Vec3(0.0f, 0.25f, 0.0f));
        std::vector<RigidBodyHandle> handles = {brandor_scenes::add_box(w, plank, Vec3(6.0f, 0.25f, 6.0f), 200.0f)};
        const std::vector<RigidBodyHandle> boxes = brandor_scenes::add_square_pyramid(w, 12, Vec3(0.0f, 0.5f, 0.0f));
        handles.insert(handles.end(), boxes.begin(), boxes.end());
        return handles;
    };
    const auto pyramid_field = [](test_support::TestWorld& w) {
        // Islands of a few dozen bodies, below the size that is swept colour by colour.
        w.islands.set_merge_size(16);
        w.islands.set_split_size(64);
        return brandor_scenes::add_pyramid_field(w, 4, 8, 12.0f);
    };
    const auto implosion = [](test_support::TestWorld& w) {
        // A heap of boxes met at every angle: one island swept colour by colour, whose colours mix
        // constraints of one to four points, so that neighbours of other point counts go alone.
        return brandor_scenes::add_implosion(w, 10);
    };
    test_support::expect_same_bits(run(true, pyramid_on_plank), run(false, pyramid_on_plank), "pyramid on a plank");
    test_support::expect_same_bits(run(true, pyramid_field), run(false, pyramid_field), "pyramid field");
    test_support::expect_same_bits(run(true, implosion), run(false, implosion), "implosion");
}

// ---- Physics through the island solver --------------------------------------------------------

// A unit cube of 2 kg resting on (or moving toward) a fixed ground body, with a hand-made manifold of
// its four bottom corners (or of one point below its centre), solved by the island solver. The test plays the narrow phase: it refreshes
// the contact distances and copies the written-back impulses into next step's warm start.
struct CubeOnGround {
    static constexpr float MASS = 2.0f;
    RigidBodySet bodies;
    IslandManager islands;
    ImpulseJointSet joints;
    RigidBodyHandle ground, cube;
    ContactManifold manifold;
    StepSettings settings;
    // Length of one pipeline substep, seconds.
    float dt = 0.05f;
    IslandSolver solver;

    // Four corner points, or one point below the centre of mass, which takes the whole impulse in
    // one row (one Gauss-Seidel pass over four coupled corner rows overshoots a little).
    std::size_t point_count = 4;
    // Surface velocity of the contacts (a conveyor belt), m/s.
    Vec3 surface_velocity;

    explicit CubeOnGround(float restitution = 0.0f, float friction = 0.5f, std::size_t points = 4)
        : point_count(points) {
        ground = bodies.insert(RigidBodyBuilder::fixed());
        cube = bodies.insert(RigidBodyBuilder::dynamic().translation(Vec3(0.0f, 0.0f, 0.5f)));
        RigidBody& body = bodies.index_mut_internal(cube);
        // Inertia of a unit cube: m (1² + 1²) / 12 about each axis.
        body.local_mass = MassProperties::create(Vec3::zeros(), MASS, Vec3::repeat(MASS / 6.0f));
        body.update_world_mass_properties();
        islands.add_rigid_body(bodies, cube);

        manifold.data.rigid_body1 = ground;
        manifold.data.rigid_body2 = cube;
        manifold.data.normal = Vec3::z_axis();
        manifold.data.relative_dominance = 128;
        manifold.points.resize(point_count);
        refresh_contacts(restitution, friction);
    }

    RigidBody& body() { return bodies.index_mut_internal(cube); }

    // Solver contacts at the cube's bottom corners, with the warm start of the last solve.
    void refresh_contacts(float restitution, float friction) {
        const Pose pose = body().position;
        manifold.data.solver_contacts.clear();
        for (uint32_t i = 0; i < point_count; ++i) {
            const Vec3 corner = point_count == 1 ? Vec3(0.0f, 0.0f, -0.5f)
                                                 : Vec3((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, -0.5f);
            const Vec3 world = pose.transform_point(corner);
            const ContactData& data = manifold.points[i].data;
            SolverContact sc;
            sc.point = Vec3(world.x, world.y, 0.5f * world.z);
            sc.dist = world.z;
            sc.friction = friction;
            sc.restitution = restitution;
            sc.tangent_velocity = surface_velocity;
            sc.warmstart_impulse = data.start_normal_impulse;
            sc.warmstart_tangent_impulse = data.start_friction_impulse;
            sc.warmstart_twist_impulse = data.start_twist_impulse;
            sc.is_new = data.normal_impulse == 0.0f ? 1.0f : 0.0f;
            sc.contact_id = i;
            manifold.data.solver_contacts.push_back(sc);
        }
    }

    // One pipeline substep of `dt` under gravity, then the cube moves to its next pose.
    void step(float gravity, float restitution = 0.0f, float friction = 0.5f) {
        refresh_contacts(restitution, friction);
        body().force = Vec3(0.0f, 0.0f, -MASS * gravity);
        ContactManifold* refs[] = {&manifold};
        const std::size_t indices[] = {0};
        solver.init_and_solve(body().island_id, settings, dt, islands, bodies, refs, indices,
                              joints.joint_storage_mut(), {});
        body().position = body().next_position;
        body().update_world_mass_properties();
    }

    float total_normal_impulse() const {
        float sum = 0.0f;
        for (const TrackedContact& c : manifold.points) sum += c.data.normal_impulse;
        return sum;
    }
};

TEST(TwistContactPhysics, ReportedNormalImpulseBalancesTheMomentumOfTheStep) {
    // The normal impulse a contact reports is the impulse of the whole step: with gravity g over dt,
    // Σ impulse = m (g dt + Δv). The warm start carried in from the last step is no impulse of this
    // one, so it must not be counted again (which would inflate the report by a quarter with four
    // substeps).
    CubeOnGround scene;
    const float dt = scene.dt;
    for (int s = 0; s < 40; ++s) {
        const float v_before = scene.body().linear_velocity.z;
        scene.step(GRAVITY);
        const float v_after = scene.body().linear_velocity.z;
        const float expected = CubeOnGround::MASS * (GRAVITY * dt + (v_after - v_before));
        ASSERT_NEAR(scene.total_normal_impulse(), expected, 1e-3f * CubeOnGround::MASS * GRAVITY * dt) << "step " << s;
    }
    // At rest the contact carries the weight: m g dt per step.
    EXPECT_NEAR(scene.total_normal_impulse(), CubeOnGround::MASS * GRAVITY * dt, 0.01f * CubeOnGround::MASS * GRAVITY * dt);
    EXPECT_NEAR(scene.body().linear_velocity.z, 0.0f, 1e-3f);
}

TEST(TwistContactPhysics, RestingCubeSettlesWithinTheAllowedPenetration) {
    CubeOnGround scene;
    for (int s = 0; s < 100; ++s) scene.step(GRAVITY);
    const float bottom = scene.body().position.translation.z - 0.5f;
    // Penetration up to the allowed error is left alone; the soft contact holds it close to that.
    EXPECT_LT(bottom, 0.0f);
    EXPECT_GT(bottom, -2.0f * scene.settings.allowed_linear_error);
    EXPECT_NEAR(scene.body().linear_velocity.norm(), 0.0f, 1e-3f);
}

TEST(TwistContactPhysics, ZeroSolverIterationsWriteNothingBack) {
    // With no solver substep nothing was solved; the tracked contacts keep what they held.
    CubeOnGround scene;
    for (int s = 0; s < 5; ++s) scene.step(GRAVITY);
    const std::vector<TrackedContact> before = scene.manifold.points;
    scene.settings.solver_iterations = 0;
    scene.step(GRAVITY);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(scene.manifold.points[i].data, before[i].data);
}

TEST(TwistContactPhysics, ConveyorSurfaceCarriesTheCubeAtItsSpeed) {
    // The surface velocity moves the ground's (side 1's) contact points: friction drags the cube
    // along at μ g until it moves with the belt, and from then on it keeps exactly that speed.
    CubeOnGround scene;
    scene.surface_velocity = Vec3(0.0f, -2.0f, 0.0f);
    const float dt = scene.dt;
    for (int s = 0; s < static_cast<int>(0.2f / dt); ++s) scene.step(GRAVITY);
    EXPECT_NEAR(scene.body().linear_velocity.y, -0.5f * GRAVITY * 0.2f, 0.05f * 0.5f * GRAVITY * 0.2f);
    for (int s = 0; s < static_cast<int>(1.0f / dt); ++s) scene.step(GRAVITY);
    EXPECT_NEAR(scene.body().linear_velocity.y, -2.0f, 1e-3f);
    EXPECT_NEAR(scene.body().linear_velocity.x, 0.0f, 1e-3f);
    EXPECT_LT(scene.body().angular_velocity.norm(), 1e-2f);
}

struct BounceCase {
    float restitution;
};

void PrintTo(const BounceCase& c, std::ostream* os) { *os << "restitution " << c.restitution; }

class Restitution : public ::testing::TestWithParam<BounceCase> {};

TEST_P(Restitution, NewContactReturnsTheRestitutionTimesTheApproachSpeed) {
    const float e = GetParam().restitution;
    CubeOnGround scene(e, 0.0f, 1);
    scene.body().position.translation.z = 0.5f;
    scene.body().linear_velocity = Vec3(0.0f, 0.0f, -2.0f);
    scene.step(0.0f, e, 0.0f);
    EXPECT_NEAR(scene.body().linear_velocity.z, 2.0f * e, 0.01f * 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, Restitution, ::testing::Values(BounceCase{0.0f}, BounceCase{0.5f}, BounceCase{1.0f}),
                         [](const ::testing::TestParamInfo<BounceCase>& info) {
                             return "Restitution" + std::to_string(static_cast<int>(info.param.restitution * 10.0f)) +
                                    "Tenths";
                         });

TEST(TwistContactPhysics, SideOfAnotherIslandIsFixedNeverIndexed) {
    // Two cubes in two islands, each first (index 0) in its island. A manifold between them solved
    // with the falling cube's island must treat the other cube as fixed: it stops the falling cube
    // and leaves the other one alone. Read by its island index, the other cube would be the falling
    // cube itself, and the contact would push the cube against itself.
    RigidBodySet bodies;
    IslandManager islands;
    islands.set_merge_size(1);
    ImpulseJointSet joints;
    const auto make_cube = [&](float z) {
        const RigidBodyHandle h = bodies.insert(RigidBodyBuilder::dynamic().translation(Vec3(0.0f, 0.0f, z)));
        RigidBody& b = bodies.index_mut_internal(h);
        b.local_mass = MassProperties::create(Vec3::zeros(), 1.0f, Vec3::repeat(1.0f / 6.0f));
        b.update_world_mass_properties();
        islands.add_rigid_body(bodies, h);
        return h;
    };
    const RigidBodyHandle lower = make_cube(0.5f);
    const RigidBodyHandle upper = make_cube(1.5f);
    ASSERT_NE(bodies.index(lower).island_id, bodies.index(upper).island_id);
    ASSERT_EQ(bodies.index(lower).island_index, bodies.index(upper).island_index);
    bodies.index_mut_internal(upper).linear_velocity = Vec3(0.0f, 0.0f, -1.0f);

    ContactManifold manifold;
    manifold.data.rigid_body1 = lower;
    manifold.data.rigid_body2 = upper;
    manifold.data.normal = Vec3::z_axis();
    manifold.points.resize(1);
    SolverContact sc;
    sc.point = Vec3(0.0f, 0.0f, 1.0f);
    sc.is_new = 1.0f;
    manifold.data.solver_contacts.push_back(sc);

    IslandSolver solver;
    StepSettings settings;
    ContactManifold* refs[] = {&manifold};
    const std::size_t indices[] = {0};
    const Pose lower_next = bodies.index(lower).next_position;
    solver.init_and_solve(bodies.index(upper).island_id, settings, 0.05f, islands, bodies, refs, indices,
                          joints.joint_storage_mut(), {});

    EXPECT_NEAR(bodies.index(upper).linear_velocity.z, 0.0f, 1e-3f);
    EXPECT_EQ(bodies.index(lower).linear_velocity, Vec3::zeros());
    EXPECT_EQ(bodies.index(lower).next_position, lower_next);
}

}  // namespace
}  // namespace brandor
