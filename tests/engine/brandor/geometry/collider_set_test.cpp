/*
 * Google Test cases pin down how a collider set, a rigid body set and the colliders attached to
 * bodies stay consistent as colliders are inserted, re-parented, moved and removed. Each test
 * builds its own world, uses a settle step to discard the marks left by the setup, performs one
 * operation, then reads poses, change flags and the modified and removed lists. Collider and body
 * refer to each other: the collider holds the body handle and a relative pose, and the body holds
 * a list of collider handles plus the mass derived from them. Stale handles, repeated calls and
 * detached colliders are covered beside the ordinary paths, and the last test follows a running
 * count of colliders that ask for contact-force events.
 */
#include "engine/brandor/geometry/collider_set.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::panic_message;

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// Rotations are compared through the absolute dot product because a quaternion and its negation
// describe the same rotation. The dot product is the cosine of half the angle between them, so the
// tolerance is looser for angles than for translations: 1e-5 still admits about 0.009 rad.
void expect_pose_near(const Pose& actual, const Pose& expected, float tol) {
    EXPECT_NEAR(actual.translation.x, expected.translation.x, tol);
    EXPECT_NEAR(actual.translation.y, expected.translation.y, tol);
    EXPECT_NEAR(actual.translation.z, expected.translation.z, tol);
    EXPECT_NEAR(std::fabs(actual.rotation.dot(expected.rotation)), 1.0f, tol);
}

// Handles are meaningful only in the sets that issued them, so every operation in a test must be
// given the sets of the same world.
struct World {
    RigidBodySet bodies;
    ColliderSet colliders;
    IslandManager islands;
    ImpulseJointSet joints;

    RigidBodyHandle body_at(const Pose& pose, bool sleeping = false) {
        RigidBodyBuilder b = RigidBodyBuilder::dynamic();
        b.position = pose;
        b.sleeping = sleeping;
        return bodies.insert(b);
    }
    // Clears every change flag and empties the modified and removed lists, as the end of a step does.
    void settle() {
        // Flags and lists have to be reset together, since the tests afterwards expect a touched
        // item to be queued afresh and to carry only the flags of the new change.
        for (auto [h, rb] : bodies.iter_mut_internal()) rb.changes = RigidBodyChanges::empty();
        for (auto [h, c] : colliders.iter_mut_internal()) c.changes = ColliderChanges::empty();
        (void)bodies.take_modified();
        (void)colliders.take_modified();
        (void)colliders.take_removed();
    }
};

// The axis has length 3 and is normalized to (1/3, 2/3, 2/3). With both a rotation and an offset,
// body * relative differs from relative * body, so a swapped multiplication would show up in the
// pose checks.
const Pose BODY_POSE(Quat::from_axis_angle(Vec3(1, 2, 2).normalize(), 0.8f), Vec3(3, -1, 2));
const Pose OTHER_POSE(Quat::from_axis_angle(Vec3::x_axis(), -0.3f), Vec3(-5, 0, 0));

TEST(ColliderSet, InsertSetsEveryFlagAndQueuesTheColliderOnce) {
    World w;
    const ColliderHandle free = w.colliders.insert(ColliderBuilder::cuboid(1, 1, 1).build());
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    const ColliderHandle attached =
        w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);

    // 0x1ff is the nine lowest bits and 0xff the eight lowest. Both are compared as whole values,
    // so adding or removing a flag that takes part in insertion means changing these constants.
    EXPECT_EQ(static_cast<uint32_t>(w.colliders.index(free).changes), 0x1ffu);
    EXPECT_EQ(static_cast<uint32_t>(w.colliders.index(attached).changes), 0x1ffu);
    EXPECT_EQ(static_cast<uint32_t>(w.bodies.index(body).changes), 0xffu);
    (void)w.colliders.get_mut(free);
    (void)w.colliders.index_mut(attached);
    // The two look-ups for change above find colliders that are already queued, so the list keeps
    // insertion order without repeats.
    EXPECT_EQ(w.colliders.modified().handles(), (std::vector<ColliderHandle>{free, attached}));
    // insert_with_parent looked the body up for change; it is still queued once.
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{body}));
    EXPECT_FALSE(w.colliders.index(free).parent.has_value());
}

TEST(ColliderSet, InsertWithParentKeepsTheColliderPoseAsItsRelativePose) {
    World w;
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    // Without this the body would still carry its own insertion flags, and the COLLIDERS check
    // below would pass whatever insert_with_parent did.
    w.settle();
    ColliderBuilder cb = ColliderBuilder::cuboid(1, 1, 1);
    const Pose relative(Quat::from_axis_angle(Vec3::z_axis(), 0.4f), Vec3(0, 2, 0));
    cb.position = relative;
    const ColliderHandle h = w.colliders.insert_with_parent(cb.build(), body, w.bodies);

    const Collider& c = w.colliders.index(h);
    ASSERT_TRUE(c.parent.has_value());
    EXPECT_EQ(c.parent->handle, body);
    // The relative pose is compared exactly because it is stored as given; the world pose further
    // down is a product of two poses and needs a tolerance.
    EXPECT_EQ(c.parent->pos_wrt_parent, relative);
    EXPECT_FALSE(c.parent->portal_prefix.has_value());
    expect_pose_near(c.position, BODY_POSE * relative, 1e-5f);

    const RigidBody& rb = w.bodies.index(body);
    EXPECT_EQ(rb.colliders, (std::vector<ColliderHandle>{h}));
    EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::COLLIDERS));
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{body}));
}

TEST(ColliderSet, InsertUnderAMissingBodyFailsAndInsertsNothing) {
    World w;
    const RigidBodyHandle body = w.body_at(Pose::identity());
    // The body is inserted and then removed so that the handle is well formed but no longer names
    // a live body.
    remove_rigid_body(w.bodies, body, w.islands, w.colliders, w.joints, true);
    EXPECT_EQ(panic_message([&] { w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies); }),
              "Parent rigid body not found.");
    // The failure must leave no half-inserted collider behind, neither stored nor queued.
    EXPECT_EQ(w.colliders.len(), 0u);
    EXPECT_TRUE(w.colliders.modified().empty());
}

TEST(ColliderSet, SetParentOnAParentlessColliderUsesTheIdentityRelativePose) {
    World w;
    ColliderBuilder cb = ColliderBuilder::cuboid(1, 1, 1);
    // This world position is dropped on attachment: the collider ends up at the body's pose, not
    // at (7, 7, 7), and no offset is derived to keep it in place.
    cb.position = Pose::from_translation({7, 7, 7});
    const ColliderHandle h = w.colliders.insert(cb.build());
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    w.settle();

    w.colliders.set_parent(h, body, w.bodies);
    const Collider& c = w.colliders.index(h);
    ASSERT_TRUE(c.parent.has_value());
    EXPECT_EQ(c.parent->pos_wrt_parent, Pose::identity());
    EXPECT_EQ(c.parent->handle, body);
    expect_pose_near(c.position, BODY_POSE, 1e-6f);
    EXPECT_TRUE(c.changes.contains(ColliderChanges::PARENT));
    EXPECT_EQ(w.bodies.index(body).colliders, (std::vector<ColliderHandle>{h}));
    // A 2 x 2 x 2 box at unit density has mass 8, hence an inverse mass of 0.125. The value is
    // read straight after set_parent, so the mass is refreshed by the call itself and not by a
    // later step.
    EXPECT_NEAR(w.bodies.index(body).local_mass.inverse_mass, 1.0f / 8, 1e-7f);
    EXPECT_EQ(w.colliders.modified().handles(), (std::vector<ColliderHandle>{h}));
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{body}));
}

TEST(ColliderSet, SetParentToTheSameBodyOnlyMarksTheCollider) {
    World w;
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    const ColliderHandle h = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
    w.settle();

    w.colliders.set_parent(h, body, w.bodies);
    // Exact equality rules out the PARENT flag: the look-up for change queues the collider, but an
    // unchanged parent is not reported as a new one.
    EXPECT_EQ(w.colliders.index(h).changes, ColliderChanges::IN_MODIFIED_SET);
    EXPECT_EQ(w.colliders.modified().handles(), (std::vector<ColliderHandle>{h}));
    EXPECT_TRUE(w.bodies.modified().empty());
    EXPECT_EQ(w.bodies.index(body).colliders, (std::vector<ColliderHandle>{h}));
}

TEST(ColliderSet, SetParentMovesTheColliderKeepingItsRelativePoseAndPrefix) {
    World w;
    const RigidBodyHandle from = w.body_at(BODY_POSE);
    const RigidBodyHandle to = w.body_at(OTHER_POSE);
    Collider c = ColliderBuilder::cuboid(1, 1, 1).build();
    const Pose relative = Pose::from_translation({0, 0, 3});
    const Pose prefix = Pose::from_translation({50, 0, 0});
    // The parent record is filled in before insertion, unlike in the tests that pass only a
    // position, because this is how the collider gets a portal prefix.
    c.parent = ColliderParent{prefix, relative, std::nullopt, from};
    const ColliderHandle h = w.colliders.insert_with_parent(c, from, w.bodies);
    const float mass_before = w.bodies.index(to).local_mass.inverse_mass;
    w.settle();

    w.colliders.set_parent(h, to, w.bodies);
    const Collider& moved = w.colliders.index(h);
    EXPECT_EQ(moved.parent->handle, to);
    EXPECT_EQ(moved.parent->pos_wrt_parent, relative);
    EXPECT_EQ(moved.parent->portal_prefix, prefix);
    // Read from the right: the relative offset (0, 0, 3) is turned by -0.3 rad about x to roughly
    // (0, 0.887, 2.866), the body shifts it by -5 in x, and the prefix adds 50, giving about (45,
    // 0.887, 2.866).
    expect_pose_near(moved.position, prefix * OTHER_POSE * relative, 1e-5f);
    EXPECT_TRUE(w.bodies.index(from).colliders.empty());
    EXPECT_TRUE(w.bodies.index(from).changes.contains(RigidBodyChanges::COLLIDERS));
    EXPECT_EQ(w.bodies.index(to).colliders, (std::vector<ColliderHandle>{h}));
    // A body without colliders has an inverse mass of zero here, so the 1/8 on the next line comes
    // entirely from the collider that moved in.
    EXPECT_EQ(mass_before, 0.0f);
    EXPECT_NEAR(w.bodies.index(to).local_mass.inverse_mass, 1.0f / 8, 1e-7f);
    // Both bodies changed and both are queued, the one losing the collider ahead of the one
    // gaining it.
    EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{from, to}));
}

TEST(ColliderSet, SetParentToNothingDetaches) {
    World w;
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    const ColliderHandle h = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
    w.settle();

    w.colliders.set_parent(h, std::nullopt, w.bodies);
    EXPECT_FALSE(w.colliders.index(h).parent.has_value());
    EXPECT_TRUE(w.colliders.index(h).changes.contains(ColliderChanges::PARENT));
    EXPECT_TRUE(w.bodies.index(body).colliders.empty());

    // Detaching a parentless collider again only marks it.
    w.settle();
    w.colliders.set_parent(h, std::nullopt, w.bodies);
    EXPECT_EQ(w.colliders.index(h).changes, ColliderChanges::IN_MODIFIED_SET);

    // A stale handle changes nothing.
    w.settle();
    // The slot is occupied but the generation is one too high, so the handle matches nothing. The
    // body is live, which leaves the collider handle as the only reason for the call to have no
    // effect, and it returns quietly instead of panicking.
    w.colliders.set_parent(ColliderHandle::from_raw_parts(h.id.index, h.id.generation + 1), body, w.bodies);
    EXPECT_TRUE(w.colliders.modified().empty());
    EXPECT_TRUE(w.bodies.index(body).colliders.empty());
}

TEST(ColliderSet, RemoveDetachesFromTheBodyAndWakesItOnRequest) {
    // Each pass builds a new world, because the first removal changes the body and the removed
    // list that the checks read.
    for (const bool wake_up : {false, true}) {
        World w;
        const RigidBodyHandle body = w.body_at(BODY_POSE, /*sleeping=*/true);
        const ColliderHandle a = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
        const ColliderHandle b = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
        w.settle();

        const std::optional<Collider> removed = remove_collider(w.colliders, a, w.islands, w.bodies, wake_up);
        ASSERT_TRUE(removed.has_value());
        // The collider is handed back with its parent link intact, so a caller can still tell
        // which body it belonged to.
        EXPECT_EQ(removed->parent->handle, body);
        EXPECT_FALSE(w.colliders.contains(a));
        EXPECT_EQ(w.colliders.removed(), (std::vector<ColliderHandle>{a}));
        const RigidBody& rb = w.bodies.index(body);
        EXPECT_EQ(rb.colliders, (std::vector<ColliderHandle>{b}));
        EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::COLLIDERS));
        EXPECT_EQ(w.bodies.modified().handles(), (std::vector<RigidBodyHandle>{body}));
        // The body was inserted asleep and then given two colliders. With wake_up false it must
        // still be asleep, so neither attaching nor removing a collider wakes it unasked.
        EXPECT_EQ(rb.sleeping, !wake_up) << "wake_up " << wake_up;
        if (wake_up) {
            EXPECT_EQ(rb.sleep_ready_time, 0.0f);
        }

        // The second removal finds nothing and records nothing.
        EXPECT_FALSE(remove_collider(w.colliders, a, w.islands, w.bodies, wake_up).has_value());
        EXPECT_EQ(w.colliders.removed().size(), 1u);
    }
}

TEST(ColliderSet, RemovingAParentlessColliderIsRecorded) {
    World w;
    const ColliderHandle h = w.colliders.insert(ColliderBuilder::cuboid(1, 1, 1).build());
    ASSERT_TRUE(remove_collider(w.colliders, h, w.islands, w.bodies, true).has_value());
    EXPECT_EQ(w.colliders.take_removed(), (std::vector<ColliderHandle>{h}));
    EXPECT_TRUE(w.colliders.removed().empty());
    // The two ways of looking up a dead handle differ: index panics, while get and get_mut return
    // null and leave the decision to the caller.
    EXPECT_EQ(panic_message([&] { (void)w.colliders.index(h); }), "No element at index");
    EXPECT_EQ(w.colliders.get(h), nullptr);
    EXPECT_EQ(w.colliders.get_mut(h), nullptr);
}

TEST(ColliderSet, UpdatePositionsMovesAttachedCollidersAndQueuesEachOnce) {
    World w;
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    ColliderBuilder cb = ColliderBuilder::cuboid(1, 1, 1);
    cb.position = Pose::from_translation({1, 0, 0});
    const ColliderHandle a = w.colliders.insert_with_parent(cb.build(), body, w.bodies);
    const ColliderHandle b = w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
    w.settle();

    ModifiedColliders modified;
    const RigidBody& rb = w.bodies.index(body);
    // The pose comes from the argument, not from the body, which stays at BODY_POSE throughout.
    // The repeated call must move nothing further and must not queue the colliders a second time.
    update_collider_positions(rb, w.colliders, modified, OTHER_POSE);
    update_collider_positions(rb, w.colliders, modified, OTHER_POSE);
    EXPECT_EQ(modified.handles(), (std::vector<ColliderHandle>{a, b}));
    expect_pose_near(w.colliders.index(a).position, OTHER_POSE * Pose::from_translation({1, 0, 0}), 1e-5f);
    expect_pose_near(w.colliders.index(b).position, OTHER_POSE, 1e-6f);
    EXPECT_EQ(w.colliders.index(a).changes, ColliderChanges::IN_MODIFIED_SET | ColliderChanges::POSITION);
    // The set's own list is not touched: the caller's list is the one that holds them.
    EXPECT_TRUE(w.colliders.modified().empty());
}

TEST(ColliderSet, UpdatePositionsFailsOnAStaleAttachedHandle) {
    World w;
    const RigidBodyHandle body = w.body_at(BODY_POSE);
    w.colliders.insert_with_parent(ColliderBuilder::cuboid(1, 1, 1).build(), body, w.bodies);
    // Working on a copy keeps the bad handle out of the body stored in the set.
    RigidBody rb = w.bodies.index(body);
    // Only one collider was ever inserted, so slot 9 does not exist. A dangling entry in a body's
    // list is a broken invariant and has to panic, not be skipped.
    rb.colliders.push_back(ColliderHandle::from_raw_parts(9, 0));
    ModifiedColliders modified;
    EXPECT_EQ(panic_message([&] { update_collider_positions(rb, w.colliders, modified, BODY_POSE); }),
              "No element at index");
}

TEST(ColliderSet, IterationVisitsEveryLiveCollider) {
    World w;
    std::vector<ColliderHandle> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(w.colliders.insert(ColliderBuilder::cuboid(1, 1, 1).build()));
    // Removing the second of five leaves a gap, which iteration must step over while keeping the
    // order of the rest.
    remove_collider(w.colliders, handles[1], w.islands, w.bodies, false);
    w.settle();

    std::vector<ColliderHandle> seen;
    for (auto [h, c] : w.colliders.iter()) {
        seen.push_back(h);
        EXPECT_EQ(&c, w.colliders.get(h));
    }
    EXPECT_EQ(seen, (std::vector<ColliderHandle>{handles[0], handles[2], handles[3], handles[4]}));
    // Plain iteration leaves the colliders unqueued, whereas iter_mut below queues each one it
    // visits, in the same order, even if the caller were to write nothing.
    EXPECT_TRUE(w.colliders.modified().empty());
    for (auto [h, c] : w.colliders.iter_mut()) c.friction = 0.1f;
    EXPECT_EQ(w.colliders.modified().handles(), seen);
}

// The count of colliders asking for contact-force events, after every take of the modified list,
// equals a count over the live colliders: through insertions with and without a parent, changes
// made through a look-up for change, removals and slots reused by new colliders.
TEST(ColliderSet, ContactForceEventCountFollowsTheLiveColliders) {
    World w;
    const RigidBodyHandle body = w.body_at(Pose::identity());
    // Recounts from scratch as the reference value. It goes through iter, which does not queue
    // colliders, so checking does not disturb the state being checked.
    const auto live_count = [&] {
        std::size_t n = 0;
        for (const auto entry : w.colliders.iter())
            n += entry.second.active_events.contains(ActiveEvents::CONTACT_FORCE_EVENTS) ? 1 : 0;
        return n;
    };
    const auto built = [](ActiveEvents events) {
        ColliderBuilder b = ColliderBuilder::cuboid(1, 1, 1);
        b.active_events = events;
        return b.build();
    };
    // Settling comes first because the stored count is compared only after the modified list has
    // been taken.
    const auto settle_and_check = [&](const char* what, std::size_t expected) {
        w.settle();
        EXPECT_EQ(live_count(), expected) << what;
        EXPECT_EQ(w.colliders.contact_force_event_count(), expected) << what;
    };
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda, not
    // the whole test.
    const auto remove = [&](ColliderHandle h) {
        ASSERT_TRUE(remove_collider(w.colliders, h, w.islands, w.bodies, false).has_value());
    };

    const ColliderHandle a = w.colliders.insert_with_parent(built(ActiveEvents::CONTACT_FORCE_EVENTS), body, w.bodies);
    const ColliderHandle b = w.colliders.insert(built(ActiveEvents::COLLISION_EVENTS));
    const ColliderHandle c = w.colliders.insert(built(ActiveEvents::CONTACT_FORCE_EVENTS));
    settle_and_check("inserted", 2);
    // Two look-ups for change before a single take must count once: with a and c already asking,
    // the total goes from 2 to 3, not 4.
    w.colliders.get_mut(b)->active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
    w.colliders.index_mut(b).active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
    settle_and_check("turned on twice", 3);
    w.colliders.get_mut(a)->active_events = ActiveEvents::COLLISION_EVENTS;
    settle_and_check("turned off", 2);
    remove(c);
    settle_and_check("asking collider removed", 1);
    // The new collider takes the freed slot, and is changed and removed before any take.
    const ColliderHandle d = w.colliders.insert(built(ActiveEvents{}));
    EXPECT_EQ(d.id.index, c.id.index);
    w.colliders.get_mut(d)->active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
    remove(d);
    // Only b still asks at this point. The brief request by d must neither be added nor be
    // subtracted, so the count stays at 1.
    settle_and_check("changed then removed", 1);
    // Removing a, which stopped asking earlier, must not lower the count; removing b takes it from
    // 1 to 0.
    remove(a);
    remove(b);
    settle_and_check("all removed", 0);
}

}  // namespace
}  // namespace brandor
