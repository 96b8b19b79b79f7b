/*
 * Exercises a body set together with its colliders, islands and joints: which handles stay valid,
 * which changes get queued, how mass follows the attached colliders, and what a removal takes with
 * it. Change tracking rests on two pieces of state, the flags inside each body or collider and the
 * modified list of its set, and a look-up for change touches both. Tests that ask what one later
 * step queues therefore settle the World first, since inserting already queues everything. Mass
 * tests attach colliders through insert_with_parent, which updates the parent body, and compare
 * the result with tensors computed by hand.
 */
#include "engine/brandor/dynamics/rigid_body_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::expect_mat_near;
using test_support::expect_vec_near;
using test_support::panic_message;

using fendry3d::Mat3;
using fendry3d::MassProperties;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// A world of the parts the sets work with.
struct World {
    RigidBodySet bodies;
    ColliderSet colliders;
    IslandManager islands;
    ImpulseJointSet joints;

    // Clears every change flag and empties both modified lists, as the end of a step does.
    void settle() {
        // Flags and list have to be cleared together: a body whose IN_MODIFIED_SET flag stayed set
        // while the list was emptied would count as already queued, and later look-ups would not
        // queue it.
        for (auto [h, rb] : bodies.iter_mut_internal()) rb.changes = RigidBodyChanges::empty();
        for (auto [h, c] : colliders.iter_mut_internal()) c.changes = ColliderChanges::empty();
        (void)bodies.take_modified();
        (void)colliders.take_modified();
        (void)colliders.take_removed();
    }
};

// The inertia tensor of a solid box of mass m and half extents h about its centre, kg·m².
Mat3 box_inertia(float m, const Vec3& h) {
    // The usual m/12 factor applies to full edges; with half extents the squares grow by 4, which
    // leaves m/3. A 1 kg box with half extents of 0.5 gets 1/3 * (0.25 + 0.25) = 1/6 on each axis.
    return Mat3::from_diagonal({m / 3 * (h.y * h.y + h.z * h.z), m / 3 * (h.x * h.x + h.z * h.z),
                                m / 3 * (h.x * h.x + h.y * h.y)});
}

// The parallel-axis term m (|d|² E − d dᵀ) of a point mass m at offset d.
Mat3 parallel_axis(float m, const Vec3& d) { return (Mat3::identity() * d.norm_squared() - Mat3::outer(d, d)) * m; }

TEST(RigidBodySet, InsertSetsEveryFlagAndQueuesTheBodyOnce) {
    RigidBodySet bodies;
    const RigidBodyHandle h = bodies.insert(RigidBodyBuilder::dynamic());
    // Compares the raw bits, so this also pins the width of the flag set: all eight low bits are
    // set and nothing above them.
    EXPECT_EQ(static_cast<uint32_t>(bodies.index(h).changes), 0xffu);
    // Looking the body up for change again does not queue it twice.
    ASSERT_NE(bodies.get_mut(h), nullptr);
    (void)bodies.index_mut(h);
    EXPECT_EQ(bodies.modified().handles(), (std::vector<RigidBodyHandle>{h}));
}

TEST(RigidBodySet, InsertResetsTheInternalReferencesOfAFinishedBody) {
    RigidBodySet bodies;
    RigidBody rb = RigidBodyBuilder::dynamic().build();
    // These fields belong to the set, not to the caller. Each gets a value that differs from what
    // insert must store, so a field copied through unchanged would show up below.
    rb.colliders = {ColliderHandle::from_raw_parts(3, 0)};
    rb.island_id = 7;
    rb.island_index = 2;
    rb.visit_stamp = 9;
    rb.changes = RigidBodyChanges::POSITION;
    const RigidBodyHandle h = bodies.insert(rb);
    const RigidBody& stored = bodies.index(h);
    EXPECT_TRUE(stored.colliders.empty());
    // NO_ISLAND marks both the island and the place within it as unassigned; keeping 7 and 2 would
    // tie the new body to an island that does not list it.
    EXPECT_EQ(stored.island_id, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(stored.island_index, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(stored.visit_stamp, 0u);
    EXPECT_EQ(stored.changes, RigidBodyChanges::ALL);
    EXPECT_EQ(bodies.modified().size(), 1u);
}

TEST(RigidBodySet, ModifiedListQueuesAgainOnlyAfterTheFlagIsCleared) {
    World w;
    const RigidBodyHandle a = w.bodies.insert(RigidBodyBuilder::dynamic());
    const RigidBodyHandle b = w.bodies.insert(RigidBodyBuilder::dynamic());
    w.settle();
    EXPECT_TRUE(w.bodies.modified().empty());

    // Body b is looked up before a on purpose: the expected list {b, a} shows that order follows
    // the first look-up, not the slot.
    w.bodies.get_mut(b)->linear_velocity = {1, 0, 0};
    // The returned pointer goes unused, yet the body is queued: handing out mutable access counts
    // as a change, whether or not anything is written.
    w.bodies.get_mut(a);
    w.bodies.get_mut(b);
    w.bodies.index_mut(a);
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{b, a}));
    EXPECT_TRUE(w.bodies.index(a).changes.contains(RigidBodyChanges::IN_MODIFIED_SET));

    // Read-only look-ups and read-only iteration queue nothing.
    w.settle();
    (void)w.bodies.get(a);
    (void)w.bodies.index(b);
    for (auto [h, rb] : w.bodies.iter()) (void)rb;
    EXPECT_TRUE(w.bodies.modified().empty());

    // Iteration for change queues every body once.
    for (auto [h, rb] : w.bodies.iter_mut()) (void)rb;
    // The second pass meets bodies whose flag is already set, so the list still holds two entries
    // and not four.
    for (auto [h, rb] : w.bodies.iter_mut()) (void)rb;
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{a, b}));
}

TEST(RigidBodySet, StaleHandlesFindNothing) {
    World w;
    const RigidBodyHandle h = w.bodies.insert(RigidBodyBuilder::dynamic());
    // The last argument decides what happens to attached colliders: true removes them with the
    // body, false detaches them and leaves them in the world.
    ASSERT_TRUE(remove_rigid_body(w.bodies, h, w.islands, w.colliders, w.joints, true).has_value());
    const RigidBodyHandle reused = w.bodies.insert(RigidBodyBuilder::fixed());
    // The freed slot is used again with its generation raised by one. Index alone would make the
    // old handle name the new body; the generation tells the two apart.
    EXPECT_EQ(reused, RigidBodyHandle::from_raw_parts(h.id.index, h.id.generation + 1));

    EXPECT_FALSE(w.bodies.contains(h));
    EXPECT_EQ(w.bodies.get(h), nullptr);
    EXPECT_EQ(w.bodies.get_mut(h), nullptr);
    // The two look-up styles fail differently: get and get_mut return null for a stale handle,
    // while index and index_mut panic.
    EXPECT_EQ(panic_message([&] { (void)w.bodies.index(h); }), "No element at index");
    EXPECT_EQ(panic_message([&] { (void)w.bodies.index_mut(h); }), "No element at index");
    // A second removal through the stale handle returns an empty optional and must not touch the
    // body now in that slot. The new body is fixed where the old one was dynamic, so the check
    // below can tell which one is stored.
    EXPECT_FALSE(remove_rigid_body(w.bodies, h, w.islands, w.colliders, w.joints, true).has_value());
    EXPECT_EQ(w.bodies.len(), 1u);
    EXPECT_TRUE(w.bodies.index(reused).is_fixed());
}

TEST(RigidBodySet, IterationVisitsEveryLiveBodyWithItsHandle) {
    World w;
    std::vector<RigidBodyHandle> handles;
    for (int i = 0; i < 6; ++i) {
        RigidBodyBuilder b = RigidBodyBuilder::dynamic();
        b.position = Pose::from_translation({float(i), 0, 0});
        handles.push_back(w.bodies.insert(b));
    }
    // Leaves a hole in the middle of the slots. Iteration has to step over it without shifting the
    // handles of the bodies behind it.
    remove_rigid_body(w.bodies, handles[2], w.islands, w.colliders, w.joints, true);
    std::vector<RigidBodyHandle> seen;
    for (auto [h, rb] : w.bodies.iter()) {
        seen.push_back(h);
        // Compares addresses, so iteration must give references to the stored bodies and not
        // copies.
        EXPECT_EQ(&rb, w.bodies.get(h));
    }
    EXPECT_EQ(seen, (std::vector<RigidBodyHandle>{handles[0], handles[1], handles[3], handles[4], handles[5]}));
}

TEST(RigidBodySet, MassOfABoxColliderFollowsItsDensity) {
    World w;
    const Vec3 h(0.5f, 1.0f, 1.5f);
    const float density = 2.0f;
    const RigidBodyHandle body = w.bodies.insert(RigidBodyBuilder::dynamic());
    ColliderBuilder cb = ColliderBuilder::cuboid(h.x, h.y, h.z);
    cb.density(density);
    w.colliders.insert_with_parent(cb.build(), body, w.bodies);

    const RigidBody& rb = w.bodies.index(body);
    // The extents are halves, so the volume is 8 * 0.5 * 1 * 1.5 = 6 m³.
    const float mass = density * 8 * h.x * h.y * h.z;  // 12 kg
    EXPECT_NEAR(rb.local_mass.inverse_mass, 1 / mass, 1e-7f);
    // The body stores inverse values, so the tensor is rebuilt before comparing. Here the diagonal
    // is 4 * (1 + 2.25) = 13, 4 * (0.25 + 2.25) = 10 and 4 * (0.25 + 1) = 5.
    expect_mat_near(rb.local_mass.reconstruct_inertia_matrix(), box_inertia(mass, h), 1e-4f);
    expect_vec_near(rb.local_mass.local_center, Vec3::zeros(), 0);
    EXPECT_EQ(rb.effective_inverse_mass, Vec3::repeat(rb.local_mass.inverse_mass));
    EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::COLLIDERS));

    // Rebuilding from the colliders gives the same.
    RigidBody copy = rb;
    // Zeroed first, so that the values checked below can come only from the rebuild. The copy
    // keeps the collider handles of the original, which the rebuild needs to find the shapes.
    copy.local_mass = MassProperties::zero();
    recompute_mass_properties_from_colliders(copy, w.colliders);
    EXPECT_NEAR(copy.local_mass.inverse_mass, 1 / mass, 1e-7f);
    expect_mat_near(copy.local_mass.reconstruct_inertia_matrix(), box_inertia(mass, h), 1e-4f);
}

TEST(RigidBodySet, OffsetCollidersShiftTheCentreAndAddTheParallelAxisTerm) {
    World w;
    const Vec3 h(0.5f, 0.5f, 0.5f);
    const RigidBodyHandle body = w.bodies.insert(RigidBodyBuilder::dynamic());
    ColliderBuilder right = ColliderBuilder::cuboid(h.x, h.y, h.z);
    right.position = Pose::from_translation({2, 0, 0});
    w.colliders.insert_with_parent(right.build(), body, w.bodies);
    {
        // One unit box (1 kg at density 1) two metres out: the centre moves there, the inertia about it
        // is the box's own.
        const RigidBody& rb = w.bodies.index(body);
        expect_vec_near(rb.local_mass.local_center, {2, 0, 0}, 1e-6f);
        EXPECT_NEAR(rb.local_mass.inverse_mass, 1.0f, 1e-6f);
        // Inertia is held about the centre of mass, not the body origin. With a single collider
        // the two metres of offset therefore add nothing.
        expect_mat_near(rb.local_mass.reconstruct_inertia_matrix(), box_inertia(1, h), 1e-5f);
    }

    ColliderBuilder left = ColliderBuilder::cuboid(h.x, h.y, h.z);
    left.position = Pose::from_translation({-1, 0, 0});
    // The box has a volume of 1 m³, so a density of 3 gives 3 kg.
    left.density(3.0f);
    w.colliders.insert_with_parent(left.build(), body, w.bodies);

    // 1 kg at x = 2 and 3 kg at x = −1: centre at (2 − 3) / 4 = −0.25.
    const RigidBody& rb = w.bodies.index(body);
    const Vec3 c(-0.25f, 0, 0);
    expect_vec_near(rb.local_mass.local_center, c, 1e-6f);
    EXPECT_NEAR(rb.local_mass.inverse_mass, 0.25f, 1e-6f);
    // Both boxes must be measured from the new shared centre, including the one attached earlier.
    // The offsets are 2.25 and −0.75, so y and z each gain 1 * 5.0625 + 3 * 0.5625 = 6.75, while
    // x, along the offset, gains nothing.
    const Mat3 expected = box_inertia(1, h) + parallel_axis(1, Vec3(2, 0, 0) - c) + box_inertia(3, h) +
                          parallel_axis(3, Vec3(-1, 0, 0) - c);
    expect_mat_near(rb.local_mass.reconstruct_inertia_matrix(), expected, 1e-4f);
    // The world centre of mass follows the body pose.
    expect_vec_near(rb.world_center_of_mass, c, 1e-6f);
}

TEST(RigidBodySet, RotatedColliderGivesARotatedInertia) {
    World w;
    // Three different extents give three different moments. With equal ones a missing or reversed
    // rotation could pass unnoticed.
    const Vec3 h(1.0f, 0.25f, 0.5f);
    RigidBodyBuilder bb = RigidBodyBuilder::dynamic();
    // The body turn must not show in local_mass, which is in body space; it enters only the world
    // inverse inertia checked at the end.
    const Quat body_turn = Quat::from_axis_angle(Vec3::x_axis(), 0.9f);
    bb.position = Pose::from_rotation(body_turn);
    const RigidBodyHandle body = w.bodies.insert(bb);
    ColliderBuilder cb = ColliderBuilder::cuboid(h.x, h.y, h.z);
    const Quat collider_turn = Quat::from_axis_angle(Vec3(0, 0, 1), 0.6f);
    cb.position = Pose::from_rotation(collider_turn);
    cb.mass(4.0f);
    w.colliders.insert_with_parent(cb.build(), body, w.bodies);

    const RigidBody& rb = w.bodies.index(body);
    const Mat3 rc = collider_turn.to_matrix();
    // A tensor turns as R I Rᵀ. The turn about z mixes the x and y moments, 0.417 and 1.667, and
    // so creates off-diagonal terms that a purely diagonal result would miss.
    const Mat3 local = rc * box_inertia(4, h) * rc.transpose();
    expect_mat_near(rb.local_mass.reconstruct_inertia_matrix(), local, 1e-4f);
    // The solver's world inverse inertia is R I⁻¹ Rᵀ with the body rotation.
    const Mat3 rb_rot = body_turn.to_matrix();
    Mat3 local_inverse;
    // try_inverse writes through its argument and reports success, so the test stops here if there
    // is no inverse to compare with.
    ASSERT_TRUE(local.try_inverse(local_inverse));
    expect_mat_near(rb.world_inverse_inertia.to_mat3(), rb_rot * local_inverse * rb_rot.transpose(), 1e-4f);
}

TEST(RigidBodySet, RecomputeSkipsDisabledCollidersAndAddsTheExtraMass) {
    World w;
    const RigidBodyHandle body = w.bodies.insert(RigidBodyBuilder::dynamic());
    ColliderBuilder a = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
    a.mass(5.0f);
    w.colliders.insert_with_parent(a.build(), body, w.bodies);
    ColliderBuilder disabled = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
    disabled.mass(100.0f);
    // The large mass and offset make a mistake obvious: if this collider counted, the inverse mass
    // would be 1/105 instead of 0.2 and the centre would move to x = 300/105, about 2.86.
    disabled.enabled = false;
    disabled.position = Pose::from_translation({3, 0, 0});
    w.colliders.insert_with_parent(disabled.build(), body, w.bodies);

    RigidBody& rb = w.bodies.index_mut(body);
    recompute_mass_properties_from_colliders(rb, w.colliders);
    EXPECT_NEAR(rb.local_mass.inverse_mass, 0.2f, 1e-7f);
    // Taken by value, because rb is a reference and the next rebuild overwrites the field it is
    // compared with.
    const Vec3 inverse_inertia = rb.local_mass.inverse_principal_inertia;
    expect_vec_near(rb.local_mass.local_center, Vec3::zeros(), 1e-7f);

    // An extra 5 kg on 5 kg of colliders: inverse mass 0.1, inverse inertia halved, same centre.
    rb.do_set_additional_mass_properties(ExtraMass::mass(5.0f), false);
    // A bare extra mass has no shape of its own, so it scales the colliders' inertia by the ratio
    // of masses: (5 + 5) / 5 = 2, which halves the inverse.
    recompute_mass_properties_from_colliders(rb, w.colliders);
    EXPECT_NEAR(rb.local_mass.inverse_mass, 0.1f, 1e-7f);
    expect_vec_near(rb.local_mass.inverse_principal_inertia, inverse_inertia * 0.5f, 1e-6f);
    EXPECT_EQ(rb.effective_inverse_mass, Vec3::repeat(rb.local_mass.inverse_mass));

    // Full extra properties are added like another collider.
    rb.do_set_additional_mass_properties(
        ExtraMass::mass_properties(MassProperties::create({2, 0, 0}, 5.0f, {1, 1, 1})), false);
    // The new extra replaces the earlier 5 kg instead of adding to it: the total is 10 kg, not 15.
    // The centre lies at (5 * 0 + 5 * 2) / 10 = 1.
    recompute_mass_properties_from_colliders(rb, w.colliders);
    EXPECT_NEAR(rb.local_mass.inverse_mass, 0.1f, 1e-7f);
    expect_vec_near(rb.local_mass.local_center, {1, 0, 0}, 1e-6f);
}

TEST(RigidBodySet, ExtraMassAloneGivesMassButNoRotationalInertia) {
    World w;
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.additional_mass(4.0f);
    const RigidBodyHandle body = w.bodies.insert(b);
    RigidBody& rb = w.bodies.index_mut(body);
    recompute_mass_properties_from_colliders(rb, w.colliders);
    EXPECT_EQ(rb.local_mass.inverse_mass, 0.25f);
    // Without colliders there is no inertia for the extra mass to scale, so the inverse stays
    // exactly zero.
    EXPECT_EQ(rb.local_mass.inverse_principal_inertia, Vec3::zeros());
}

TEST(RigidBodySet, AttachingWidensTheSweepData) {
    World w;
    const RigidBodyHandle body = w.bodies.insert(RigidBodyBuilder::dynamic());
    ColliderBuilder thin = ColliderBuilder::cuboid(1.0f, 0.1f, 0.5f);
    w.colliders.insert_with_parent(thin.build(), body, w.bodies);
    ColliderBuilder far = ColliderBuilder::cuboid(0.3f, 0.4f, 1.2f);  // bounding radius 1.3
    far.position = Pose::from_translation({0, 3, 4});                // 5 m out
    w.colliders.insert_with_parent(far.build(), body, w.bodies);

    const RigidBody& rb = w.bodies.index(body);
    // Thickness keeps the smallest half extent among the colliders, 0.1 against 0.3, so attaching
    // the second, thicker box must not raise it.
    EXPECT_NEAR(rb.sweep_thickness, 0.1f, 1e-7f);
    // Reach keeps the largest distance plus bounding radius. The distance runs from the body
    // origin, √(3² + 4²) = 5, even though the second box also pulls the centre of mass away from
    // there.
    EXPECT_NEAR(rb.sweep_reach, 5.0f + 1.3f, 1e-5f);
}

TEST(RigidBodySet, RemovingABodyRemovesItsCollidersAndJoints) {
    World w;
    const RigidBodyHandle a = w.bodies.insert(RigidBodyBuilder::dynamic());
    const RigidBodyHandle b = w.bodies.insert(RigidBodyBuilder::dynamic());
    const ColliderHandle ca1 = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), a, w.bodies);
    const ColliderHandle ca2 = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), a, w.bodies);
    const ColliderHandle cb = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), b, w.bodies);
    const ImpulseJointHandle ab = w.joints.insert(a, b, FixedJoint().build());
    // Joins b to itself, so it does not involve a and has to survive the removal.
    const ImpulseJointHandle bb = w.joints.insert(b, b, FixedJoint().build());
    w.settle();

    const std::optional<RigidBody> removed = remove_rigid_body(w.bodies, a, w.islands, w.colliders, w.joints, true);
    ASSERT_TRUE(removed.has_value());
    // The returned body still lists its former colliders, although the checks below find those
    // handles gone from the collider set.
    EXPECT_EQ(removed->colliders, (std::vector<ColliderHandle>{ca1, ca2}));
    EXPECT_FALSE(w.bodies.contains(a));

    EXPECT_FALSE(w.colliders.contains(ca1));
    EXPECT_FALSE(w.colliders.contains(ca2));
    EXPECT_TRUE(w.colliders.contains(cb));
    EXPECT_EQ(w.colliders.removed(), (std::vector<ColliderHandle>{ca1, ca2}));

    EXPECT_FALSE(w.joints.contains(ab));
    EXPECT_TRUE(w.joints.contains(bb));
    // No queued island join names the removed body.
    for (const BodyPair& pair : w.joints.to_join()) {
        // Either side of a pair could name the removed body, so both are checked.
        EXPECT_NE(pair.first, a);
        EXPECT_NE(pair.second, a);
    }
    // The other body keeps its collider and its mass.
    EXPECT_EQ(w.bodies.index(b).colliders, (std::vector<ColliderHandle>{cb}));
}

TEST(RigidBodySet, RemovingABodyCanLeaveItsCollidersInTheWorld) {
    World w;
    RigidBodyBuilder bb = RigidBodyBuilder::dynamic();
    bb.position = Pose::from_translation({0, 5, 0});
    const RigidBodyHandle a = w.bodies.insert(bb);
    ColliderBuilder cb = ColliderBuilder::cuboid(1, 1, 1);
    cb.position = Pose::from_translation({1, 0, 0});
    const ColliderHandle c = w.colliders.insert_with_parent(cb.build(), a, w.bodies);
    // Empties the lists filled by the insertions, so what is found in them afterwards comes from
    // the removal alone.
    w.settle();

    ASSERT_TRUE(remove_rigid_body(w.bodies, a, w.islands, w.colliders, w.joints, false).has_value());
    const Collider* detached = w.colliders.get(c);
    ASSERT_NE(detached, nullptr);
    EXPECT_FALSE(detached->parent.has_value());
    EXPECT_TRUE(detached->changes.contains(ColliderChanges::PARENT));
    // Detaching counts as a change to the collider: it is queued once, with its PARENT flag set,
    // so whoever reads the list can learn that the parent is gone.
    EXPECT_EQ(w.colliders.modified().handles(), (std::vector<ColliderHandle>{c}));
    // The stored position is in world space: body at (0, 5, 0) plus local offset (1, 0, 0).
    // Falling back to the local offset would make the collider jump to (1, 0, 0).
    EXPECT_EQ(detached->position.translation, Vec3(1, 5, 0)) << "the collider stays where it was";
    EXPECT_TRUE(w.colliders.removed().empty());
}

// The count of bodies asking for continuous collision, after every take of the modified list,
// equals a count over the live bodies: through insertions, changes made through a look-up for change,
// removals and slots reused by new bodies.
TEST(RigidBodySet, SweepEnabledCountFollowsTheLiveBodies) {
    World w;
    // Counts from scratch by visiting the live bodies, as an independent value for the set's own
    // running count.
    const auto live_count = [&] {
        std::size_t n = 0;
        for (const auto entry : w.bodies.iter()) n += entry.second.sweep_enabled ? 1 : 0;
        return n;
    };
    const auto insert = [&](bool sweep) {
        RigidBodyBuilder b = RigidBodyBuilder::dynamic();
        b.sweep_enabled = sweep;
        return w.bodies.insert(b);
    };
    const auto settle_and_check = [&](const char* what, std::size_t expected) {
        // Settling takes the modified list, and the two counts are required to agree only after
        // such a take.
        w.settle();
        EXPECT_EQ(live_count(), expected) << what;
        EXPECT_EQ(w.bodies.sweep_enabled_count(), expected) << what;
    };

    const RigidBodyHandle a = insert(true);
    const RigidBodyHandle b = insert(false);
    const RigidBodyHandle c = insert(true);
    settle_and_check("inserted", 2);
    w.bodies.get_mut(b)->sweep_enabled = true;
    // Turning it on again while the body is already queued must still raise the count by one, from
    // 2 to 3.
    w.bodies.index_mut(b).sweep_enabled = true;
    settle_and_check("turned on twice", 3);
    w.bodies.get_mut(a)->sweep_enabled = false;
    settle_and_check("turned off", 2);
    ASSERT_TRUE(remove_rigid_body(w.bodies, c, w.islands, w.colliders, w.joints, true).has_value());
    settle_and_check("asking body removed", 1);
    // The new body takes the freed slot, and is changed and removed before any take.
    const RigidBodyHandle d = insert(false);
    EXPECT_EQ(d.id.index, c.id.index);
    // Body d starts asking and is gone before the next take, so no take finds it alive. The count
    // has to stay at 1, for b alone, although d had the slot of c, which was counted earlier.
    w.bodies.get_mut(d)->sweep_enabled = true;
    ASSERT_TRUE(remove_rigid_body(w.bodies, d, w.islands, w.colliders, w.joints, true).has_value());
    settle_and_check("changed then removed", 1);
    ASSERT_TRUE(remove_rigid_body(w.bodies, a, w.islands, w.colliders, w.joints, true).has_value());
    ASSERT_TRUE(remove_rigid_body(w.bodies, b, w.islands, w.colliders, w.joints, true).has_value());
    // With a already turned off, only the removal of b may lower the count, from 1 to 0.
    settle_and_check("all removed", 0);
}

}  // namespace
}  // namespace brandor
