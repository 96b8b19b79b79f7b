/*
 * Checks what a collider derives from its fields: mass properties, group and body-type pair tests,
 * combined coefficients, and the box handed to the broad phase. Settings pass from a
 * ColliderBuilder through build() into a Collider, and the tests that need a body then give it to
 * insert_with_parent, with the body already in its set, and read the stored collider back by
 * handle. Change flags gather on a collider until something clears them, so a test that checks
 * which flag a call raises empties them first. Rules with many inputs are laid out as tables of
 * cases with their expected values.
 */
#include "engine/brandor/geometry/collider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::expect_vec_near;
using test_support::panic_message;

using fendry3d::Aabb;
using fendry3d::MassProperties;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

TEST(ColliderBuilder, NewBuilderHoldsTheDefaults) {
    const ColliderBuilder b = ColliderBuilder::cuboid(1, 2, 3);
    EXPECT_EQ(b.mass_source.kind, ColliderMassSource::Kind::Density);
    EXPECT_EQ(b.mass_source.value, 1.0f);
    EXPECT_EQ(b.shape->shape_type(), fendry3d::ShapeType::Cuboid);
    EXPECT_EQ(b.position, Pose::identity());
    EXPECT_TRUE(b.user_data == 0);
    EXPECT_EQ(b.collision_groups, CollisionGroups(0xFFFFFFFF, 0xFFFFFFFF, InteractionTestMode::And));
    EXPECT_EQ(b.solver_groups, CollisionGroups(0xFFFFFFFF, 0xFFFFFFFF, InteractionTestMode::And));
    EXPECT_EQ(b.friction, 0.5f);
    EXPECT_EQ(b.restitution, 0.0f);
    EXPECT_TRUE(b.active_hooks.is_empty());
    EXPECT_TRUE(b.active_events.is_empty());
    EXPECT_EQ(b.contact_force_event_threshold, 0.0f);
    EXPECT_EQ(b.contact_skin, 0.0f);
    // The four low bits and no others. The table in APairPassesWhenEitherMaskAllowsIt shows what
    // this default mask lets through and what it refuses.
    EXPECT_EQ(static_cast<uint32_t>(b.active_collision_types), 0x000fu);
    EXPECT_FALSE(b.sensor);
    EXPECT_TRUE(b.enabled);
    EXPECT_EQ(b.friction_rule, CoefficientRule::Average);
    EXPECT_EQ(b.restitution_rule, CoefficientRule::Average);
}

// Values are set away from their defaults before build(), so a setting that was not carried over
// would show up as the default instead.
TEST(ColliderBuilder, BuildSharesTheShapeAndCopiesTheSettings) {
    ColliderBuilder b = ColliderBuilder::cuboid(1, 2, 3);
    b.position = Pose::from_translation({1, 0, 0});
    // The top bit of the 128-bit word; it would be lost if the value passed through a 64-bit
    // integer on its way into the collider.
    b.user_data = static_cast<u128>(1) << 127;
    b.friction = 0.45f;
    b.restitution = 0.25f;
    b.collision_groups = CollisionGroups(0x2, 0x20002);
    b.active_hooks = ActiveHooks::MODIFY_SOLVER_CONTACTS;
    b.active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
    b.contact_force_event_threshold = 0.1f;
    b.contact_skin = 0.01f;
    b.sensor = true;
    b.friction_rule = CoefficientRule::Maximum;
    b.mass(7.0f);
    // Counted before build(), so the extra holder found below is the new collider itself: it takes
    // a reference to the same shape and does not clone it.
    const long holders = b.shape.use_count();

    const Collider c = b.build();
    EXPECT_TRUE(c.shape.ptr_eq(b.shape));
    EXPECT_EQ(c.shape.use_count(), holders + 1);
    // A built collider belongs to no body; a parent comes from setting one or from insertion into
    // a set with a body.
    EXPECT_FALSE(c.parent.has_value());
    EXPECT_EQ(c.position, b.position);
    EXPECT_TRUE(c.user_data == b.user_data);
    EXPECT_EQ(c.friction, 0.45f);
    EXPECT_EQ(c.restitution, 0.25f);
    EXPECT_EQ(c.collision_groups, CollisionGroups(0x2, 0x20002));
    EXPECT_EQ(c.active_hooks, ActiveHooks::MODIFY_SOLVER_CONTACTS);
    EXPECT_EQ(c.active_events, ActiveEvents::CONTACT_FORCE_EVENTS);
    EXPECT_EQ(c.contact_force_event_threshold, 0.1f);
    EXPECT_EQ(c.contact_skin, 0.01f);
    EXPECT_TRUE(c.sensor);
    EXPECT_EQ(c.friction_rule, CoefficientRule::Maximum);
    EXPECT_EQ(c.mass_source.kind, ColliderMassSource::Kind::Mass);
    EXPECT_EQ(c.mass_source.value, 7.0f);
    EXPECT_EQ(c.enabled_state, ColliderEnabled::Enabled);
    // 0x1ff is nine low bits set: a fresh collider starts out flagged as changed, not clean.
    EXPECT_EQ(static_cast<uint32_t>(c.changes), 0x1ffu);

    // The builder stays usable after build(), so the same one can be altered and built again. Its
    // bool turns into one of the ColliderEnabled states.
    b.enabled = false;
    EXPECT_EQ(b.build().enabled_state, ColliderEnabled::Disabled);
}

// The builder holds a single mass source, so the last call wins: full properties give way to a
// density, and the density to a mass. Nothing of the earlier source is mixed in.
TEST(ColliderBuilder, DensityAndMassReplaceTheMassSource) {
    ColliderBuilder b = ColliderBuilder::cuboid(1, 1, 1);
    b.mass_properties(MassProperties::create({}, 3.0f, {1, 1, 1}));
    b.density(2.0f);
    EXPECT_EQ(b.mass_source.kind, ColliderMassSource::Kind::Density);
    EXPECT_EQ(b.mass_source.value, 2.0f);
    b.mass(4.0f);
    EXPECT_EQ(b.mass_source.kind, ColliderMassSource::Kind::Mass);
    EXPECT_EQ(b.mass_source.value, 4.0f);
}

TEST(Collider, MassPropertiesFromEachSource) {
    // A box of half extents (1, 0.5, 0.25): volume 1 m³.
    const Vec3 h(1.0f, 0.5f, 0.25f);
    // Principal moments of a solid box about its centre, from half extents: a third of the mass
    // times the sum of the other two squares. For m = 3 this gives (0.3125, 1.0625, 1.25).
    auto moments = [&](float m) {
        return Vec3(m / 3 * (h.y * h.y + h.z * h.z), m / 3 * (h.x * h.x + h.z * h.z), m / 3 * (h.x * h.x + h.y * h.y));
    };
    struct Case {
        const char* name;
        ColliderMassSource source;
        float mass;  // 0: the zero record
    };
    // With a volume of 1 the density and the mass are the same number, so both kinds of source can
    // share one expected column.
    const Case cases[] = {
        {"density 3", ColliderMassSource::from_density(3.0f), 3.0f},
        {"mass 6", ColliderMassSource::from_mass(6.0f), 6.0f},
        {"density 0", ColliderMassSource::from_density(0.0f), 0.0f},
        {"mass 0", ColliderMassSource::from_mass(0.0f), 0.0f},
    };
    for (const Case& c : cases) {
        Collider collider = ColliderBuilder::cuboid(h.x, h.y, h.z).build();
        collider.mass_source = c.source;
        const MassProperties mp = collider.mass_properties();
        // A zero mass has no inverse to compare and would divide by zero below, so these rows
        // check for the zero record and go on.
        if (c.mass == 0.0f) {
            EXPECT_TRUE(mp.is_zero()) << c.name;
            continue;
        }
        EXPECT_NEAR(mp.inverse_mass, 1 / c.mass, 1e-7f) << c.name;
        expect_vec_near(mp.principal_inertia(), moments(c.mass), 1e-5f);
        EXPECT_EQ(mp.local_center, Vec3::zeros()) << c.name;
    }

    Collider given = ColliderBuilder::cuboid(h.x, h.y, h.z).build();
    const MassProperties props = MassProperties::create({1, 2, 3}, 9.0f, {4, 5, 6});
    given.mass_source = ColliderMassSource::from_mass_properties(props);
    // Properties given outright pass through unchanged, even the centre (1, 2, 3), which is not
    // the centre of the box. Exact comparison holds because nothing is recomputed.
    EXPECT_EQ(given.mass_properties().local_center, props.local_center);
    EXPECT_EQ(given.mass_properties().inverse_mass, props.inverse_mass);
    EXPECT_EQ(given.mass_properties().inverse_principal_inertia, props.inverse_principal_inertia);
}

TEST(Collider, AGivenMassMatchesTheDensityThatGivesIt) {
    // Volume 8 · 0.3 · 0.7 · 1.1 m³; a mass of 5 kg is the density 5 / V.
    Collider by_mass = ColliderBuilder::cuboid(0.3f, 0.7f, 1.1f).build();
    by_mass.mass_source = ColliderMassSource::from_mass(5.0f);
    // The copy has the same box, so the mass source is the one difference between the two. The
    // volume is 1.848, which makes the density about 2.706.
    Collider by_density = by_mass;
    by_density.mass_source = ColliderMassSource::from_density(5.0f / (8 * 0.3f * 0.7f * 1.1f));
    const MassProperties a = by_mass.mass_properties(), b = by_density.mass_properties();
    EXPECT_NEAR(a.inverse_mass, b.inverse_mass, 1e-6f);
    // The tolerance is relative, one part in ten thousand, because the three inverse moments of
    // this uneven box differ in size.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a.inverse_principal_inertia[i], b.inverse_principal_inertia[i], 1e-4f * b.inverse_principal_inertia[i]);
}

TEST(CollisionGroups, BothMasksMustMeet) {
    using M = InteractionTestMode;
    struct Case {
        CollisionGroups a, b;
        bool expected;
    };
    // Each group reads {memberships, filter, mode}, with And when the mode is left out. And needs
    // a's memberships to share a bit with b's filter and b's memberships with a's filter. In the
    // chart rows 0x2 & 0x20002 leaves 0x2 on both sides, while 0x2 & 0x40004 leaves nothing.
    const Case cases[] = {
        {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, true},
        {{0x1, 0x2}, {0x2, 0x1}, true},
        {{0x1, 0x2}, {0x2, 0x4}, false},  // b's filter misses a's memberships
        {{0x1, 0x4}, {0x2, 0x1}, false},  // a's filter misses b's memberships
        {{0x0, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, false},
        // The chart groups of the library: the chart bit, and the chart and rope bits as the filter.
        {{0x2, 0x20002}, {0x2, 0x20002}, true},
        {{0x2, 0x20002}, {0x4, 0x40004}, false},
        {{0x2, 0x20002}, {0x20000, 0xFFFFFFFF}, true},
        // Or-mode needs both sides to ask for it; then one meeting is enough.
        {{0x1, 0x2, M::Or}, {0x2, 0x4, M::Or}, true},
        {{0x1, 0x2, M::Or}, {0x2, 0x4, M::And}, false},
        {{0x1, 0x2, M::And}, {0x2, 0x4, M::Or}, false},
        {{0x1, 0x8, M::Or}, {0x2, 0x4, M::Or}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.test(c.b), c.expected) << std::hex << c.a.memberships << "/" << c.a.filter << " vs "
                                             << c.b.memberships << "/" << c.b.filter;
        EXPECT_EQ(c.b.test(c.a), c.expected) << "the test is symmetric";
    }
}

TEST(CoefficientRule, TheLargerRuleWins) {
    using R = CoefficientRule;
    // A NaN coefficient must give way to the other one in either position. A plain std::max or
    // std::min would not do, as what they return for NaN depends on the argument order.
    const float nan = std::nanf("");
    struct Case {
        float a;
        R ra;
        float b;
        R rb;
        float expected;
    };
    // When the rules differ, the higher one is used for both values: Product beats Minimum, so 0.5
    // and 0.4 give 0.2 and not 0.4. Minimum drops the sign of its result, so −0.2 becomes 0.2.
    // ClampedSum stays within 0 and 1: 1.3 becomes 1 and −0.3 becomes 0.
    const Case cases[] = {
        {0.5f, R::Average, 0.3f, R::Maximum, 0.5f},
        {-0.2f, R::Minimum, 0.4f, R::Minimum, 0.2f},
        {0.2f, R::Average, 0.4f, R::Average, 0.3f},
        {0.5f, R::Product, 0.4f, R::Minimum, 0.2f},
        {0.7f, R::ClampedSum, 0.6f, R::Average, 1.0f},
        {-0.5f, R::ClampedSum, 0.2f, R::ClampedSum, 0.0f},
        {0.3f, R::ClampedSum, 0.4f, R::Maximum, 0.7f},
        {nan, R::Maximum, 0.4f, R::Average, 0.4f},
        {0.4f, R::Minimum, nan, R::Minimum, 0.4f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(combine_coefficients(c.a, c.ra, c.b, c.rb), c.expected, 1e-6f)
            << c.a << " rule " << int(c.ra) << " with " << c.b << " rule " << int(c.rb);
    }
}

TEST(ActiveCollisionTypes, APairPassesWhenEitherMaskAllowsIt) {
    using T = RigidBodyType;
    using A = ActiveCollisionTypes;
    struct Case {
        A mask1, mask2;
        T type1, type2;
        bool expected;
    };
    // The first three rows show bit 0x2 admitting a dynamic and a fixed body, in either order and
    // from either mask. The default mask refuses two fixed bodies, yet the pair passes once the
    // other collider's mask allows it.
    const Case cases[] = {
        {A(0x1), A(0x1), T::Dynamic, T::Fixed, false},
        {A(0x2), A(0x1), T::Dynamic, T::Fixed, true},
        {A(0x1), A(0x2), T::Fixed, T::Dynamic, true},
        {A::DEFAULT, A::DEFAULT, T::Dynamic, T::Dynamic, true},
        {A::DEFAULT, A::DEFAULT, T::KinematicPositionBased, T::Dynamic, true},
        {A::DEFAULT, A::DEFAULT, T::Fixed, T::Fixed, false},
        {A::DEFAULT, A::DEFAULT, T::KinematicVelocityBased, T::Fixed, false},
        {A::DEFAULT, A::FIXED_FIXED, T::Fixed, T::Fixed, true},
        {A::KINEMATIC_FIXED, A(0), T::Fixed, T::KinematicVelocityBased, true},
        {A::KINEMATIC_KINEMATIC, A(0), T::KinematicPositionBased, T::KinematicVelocityBased, true},
        {A::DYNAMIC_KINEMATIC, A(0), T::KinematicVelocityBased, T::Dynamic, true},
        {A::DYNAMIC_KINEMATIC, A(0), T::KinematicVelocityBased, T::KinematicPositionBased, false},
    };
    for (const Case& c : cases) {
        const bool pass = c.mask1.test(c.type1, c.type2) || c.mask2.test(c.type1, c.type2);
        EXPECT_EQ(pass, c.expected) << std::hex << c.mask1.bits << " " << c.mask2.bits << " types " << int(c.type1)
                                    << "," << int(c.type2);
    }
}

TEST(Collider, BroadPhaseBoxGrowsByHalfThePredictionPlusTheSkin) {
    const Vec3 h(1, 2, 3);
    const Vec3 center(10, 0, 0);
    struct Case {
        float skin;
        float prediction;
        float length_scale;
        float growth;  // < 0: the margin is refused
    };
    // The growth is prediction × length scale / 2 + skin: 0.005 × 4 / 2 = 0.01 in the fourth row.
    // A negative skin may shrink the margin, as in 0.0025 − 0.002 = 0.0005, but in the last row
    // 0.0025 − 0.003 falls below zero.
    const Case cases[] = {
        {0.0f, 0.005f, 1.0f, 0.0025f},
        {0.01f, 0.005f, 1.0f, 0.0125f},
        {-0.002f, 0.005f, 1.0f, 0.0005f},
        {0.0f, 0.005f, 4.0f, 0.01f},
        {-0.003f, 0.005f, 1.0f, -1.0f},
    };
    // Stays empty: these colliders have no body, so no sweep is added to the box.
    RigidBodySet bodies;
    for (const Case& c : cases) {
        ColliderBuilder b = ColliderBuilder::cuboid(h.x, h.y, h.z);
        b.position = Pose::from_translation(center);
        b.contact_skin = c.skin;
        const Collider collider = b.build();
        StepSettings settings;
        settings.prediction_distance = c.prediction;
        settings.length_scale = c.length_scale;
        if (c.growth < 0) {
            EXPECT_EQ(panic_message([&] { collider.compute_broad_phase_aabb(settings, 0.05f, bodies); }),
                      "The loosening margin must be positive.");
            continue;
        }
        const Aabb box = collider.compute_broad_phase_aabb(settings, 0.05f, bodies);
        expect_vec_near(box.mins, center - h - Vec3::repeat(c.growth), 1e-6f);
        expect_vec_near(box.maxs, center + h + Vec3::repeat(c.growth), 1e-6f);
    }
}

TEST(Collider, BroadPhaseBoxOfARotatedColliderBoundsTheTurnedShape) {
    RigidBodySet bodies;
    ColliderBuilder b = ColliderBuilder::cuboid(1, 2, 3);
    b.position = Pose(Quat::from_axis_angle(Vec3::z_axis(), fendry3d::PI / 2), Vec3(10, 0, 0));
    StepSettings settings;
    // Leaves no growth at all, so the box is that of the turned shape. The quarter turn about z
    // swaps the x and y half extents, (1, 2, 3) to (2, 1, 3), which around x = 10 gives 8 to 12. A
    // margin of exactly zero is accepted.
    settings.prediction_distance = 0.0f;
    const Aabb box = b.build().compute_broad_phase_aabb(settings, 0.05f, bodies);
    expect_vec_near(box.mins, {8, -1, -3}, 1e-5f);
    expect_vec_near(box.maxs, {12, 1, 3}, 1e-5f);
}

TEST(Collider, BroadPhaseBoxSweepsAheadWithTheBody) {
    struct Case {
        float speed;        // m/s along x
        float prediction;   // the body's sweep_prediction, metres
        float expected_ahead;
    };
    const float dt = 0.1f;
    const Case cases[] = {
        {2.0f, 0.5f, 0.2f},  // 0.2 m in the step, within the limit
        {20.0f, 0.5f, 0.5f}, // 2 m in the step, clamped to 0.5
        {20.0f, 0.0f, 0.0f}, // no sweep
    };
    for (const Case& c : cases) {
        RigidBodySet bodies;
        ColliderSet colliders;
        RigidBodyBuilder bb = RigidBodyBuilder::dynamic();
        bb.position = Pose::from_translation({0, 1, 0});
        bb.linear_velocity = {c.speed, 0, 0};
        bb.sweep_prediction = c.prediction;
        const RigidBodyHandle body = bodies.insert(bb);
        ColliderBuilder cb = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
        cb.position = Pose::from_translation({1, 0, 0});
        // On insertion the collider's own pose is taken relative to the body: (1, 0, 0) on a body
        // at (0, 1, 0) puts the box centre at (1, 1, 0).
        const ColliderHandle h = colliders.insert_with_parent(cb.build(), body, bodies);

        StepSettings settings;
        settings.prediction_distance = 0.01f;
        settings.length_scale = 1.0f;
        const float growth = 0.01f * 0.5f;
        const Aabb box = colliders.index(h).compute_broad_phase_aabb(settings, dt, bodies);
        // The low side does not follow the motion. The box covers both the start and the end of
        // the sweep, so the movement along x stretches the high side alone.
        expect_vec_near(box.mins, Vec3(0.5f, 0.5f, -0.5f) - Vec3::repeat(growth), 1e-5f);
        expect_vec_near(box.maxs, Vec3(1.5f + c.expected_ahead, 1.5f, 0.5f) + Vec3::repeat(growth), 1e-5f);
    }
}

TEST(Collider, PortalPrefixGoesInFrontOfTheBodyPose) {
    RigidBodySet bodies;
    ColliderSet colliders;
    RigidBodyBuilder bb = RigidBodyBuilder::dynamic();
    bb.position = Pose(Quat::from_axis_angle(Vec3::y_axis(), 0.5f), Vec3(1, 2, 3));
    const RigidBodyHandle body = bodies.insert(bb);

    Collider c = ColliderBuilder::cuboid(1, 1, 1).build();
    const Pose relative = Pose::from_translation({0, 0, 2});
    const Pose prefix(Quat::from_axis_angle(Vec3::z_axis(), 1.0f), Vec3(100, 0, 0));
    // The parent names no body yet; the body comes from the argument of insert_with_parent, and
    // the stored pose is built from that body's position.
    c.parent = ColliderParent{prefix, relative, std::nullopt, RigidBodyHandle::invalid()};
    const ColliderHandle h = colliders.insert_with_parent(c, body, bodies);

    // The order matters, since the prefix both turns and shifts: it must act on the finished world
    // pose, not between the body and the relative pose.
    const Pose expected = prefix * (bodies.index(body).position * relative);
    const Collider& stored = colliders.index(h);
    expect_vec_near(stored.position.translation, expected.translation, 1e-5f);
    // A quaternion and its negative are the same rotation, so the absolute dot product is compared
    // with 1.
    EXPECT_NEAR(std::fabs(stored.position.rotation.dot(expected.rotation)), 1.0f, 1e-6f);

    // Refreshing from a new body pose keeps the prefix in front.
    Collider& mutable_collider = colliders.index_mut(h);
    // Cleared so that the check at the end sees just the flag raised by the refresh.
    mutable_collider.changes = ColliderChanges::empty();
    const Pose moved = Pose::from_translation({0, 10, 0});
    mutable_collider.refresh_portal_prefixed_pose(moved);
    // The body and relative pose give (0, 10, 2). The prefix turns that by 1 rad about z and adds
    // 100 to x, which comes to about (91.585, 5.403, 2).
    expect_vec_near(mutable_collider.position.translation, (prefix * moved * relative).translation, 1e-5f);
    EXPECT_EQ(mutable_collider.changes, ColliderChanges::POSITION);
}

TEST(Collider, SetShapeReleasesTheOldShape) {
    Collider c = ColliderBuilder::cuboid(1, 1, 1).build();
    // A second reference keeps the old shape alive after the collider lets go of it, so its count
    // can still be read: 2 before the change and 1 after.
    const fendry3d::SharedShape old = c.shape;
    EXPECT_EQ(old.use_count(), 2);
    c.changes = ColliderChanges::empty();
    c.set_shape(fendry3d::SharedShape::cuboid(2, 2, 2));
    EXPECT_EQ(old.use_count(), 1);
    EXPECT_EQ(c.changes, ColliderChanges::SHAPE);
    EXPECT_EQ(c.shape->compute_local_aabb().maxs, Vec3(2, 2, 2));
}

}  // namespace
}  // namespace brandor
