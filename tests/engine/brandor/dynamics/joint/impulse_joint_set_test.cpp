/*
 * Exercises the container that stores impulse joints between rigid bodies and keeps several
 * structures in step: an arena that turns a joint handle into a storage index, a graph with bodies
 * as nodes and joints as edges, a map from body to node, and queues of bodies to wake and body
 * pairs to join. Removal fills holes by moving the last element, so most tests remove something
 * and then check that the surviving handles, edges and nodes still lead to the right joints.
 * Insertion fills the queues as well, which is why many tests drain them before the step they
 * examine. Bodies appear only as handles, as the set needs no actual body.
 */
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/rope_joint.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {
namespace {

// Builds a body handle directly from slot and generation. The generation defaults to 0; tests pass
// another one to imitate a slot that was given to a later body.
RigidBodyHandle body(uint32_t slot, uint32_t generation = 0) { return RigidBodyHandle::from_raw_parts(slot, generation); }

// A joint told apart from the others by its rope length.
GenericJoint tagged(float tag) { return RopeJoint(tag).build(); }
// Reads back the rope length, which the builder puts into the maximum of limit 0. The tags are
// small whole numbers, so they compare exactly as floats.
float tag_of(const ImpulseJoint& j) { return j.data.limits[0].max; }

// Keeps the order in which the walk visits the joints, newest edge first within a direction.
// Callers compare whole vectors and so pin that order too.
std::vector<ImpulseJointHandle> attached_handles(const ImpulseJointSet& set, RigidBodyHandle b) {
    std::vector<ImpulseJointHandle> out;
    set.for_each_attached_joint(b, [&](const ImpulseJoint& j) { out.push_back(j.handle); });
    return out;
}

// Every live handle finds its own joint, and the storage holds exactly the live joints, each with the
// handle that names it.
void expect_consistent(const ImpulseJointSet& set, const std::vector<ImpulseJointHandle>& live) {
    // A failed ASSERT leaves this helper only, and the calling test goes on. It stops here before
    // a null joint could be dereferenced.
    ASSERT_EQ(set.len(), live.size());
    for (const ImpulseJointHandle h : live) {
        ASSERT_TRUE(set.contains(h));
        const ImpulseJoint* j = set.get(h);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->handle, h);
    }
    // The reverse direction: from storage back to handles. Together with the equal length this
    // excludes leftover joints as well as index entries that were not updated after a move.
    for (std::size_t i = 0; i < set.len(); ++i) {
        const ImpulseJoint& j = set.joint_at(i);
        EXPECT_NE(std::find(live.begin(), live.end(), j.handle), live.end()) << "storage index " << i;
        // Compares addresses, so the lookup must return this very element and not an equal joint
        // elsewhere.
        EXPECT_EQ(set.get(j.handle), &j) << "storage index " << i;
    }
}

TEST(ImpulseJointSet, HandlesFollowTheArenaGenerations) {
    ImpulseJointSet set;
    std::vector<ImpulseJointHandle> h;
    for (uint32_t i = 0; i < 4; ++i) h.push_back(set.insert(body(i), body(i + 1), FixedJoint().build()));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(h[i], ImpulseJointHandle::from_raw_parts(i, 0));

    // Removing a joint frees slot 2 and raises the arena's generation from 0 to 1. The next insert
    // takes that slot with the new generation, which gives handle (2, 1) and makes the old (2, 0)
    // distinguishable from it.
    ASSERT_TRUE(set.remove(h[2], false).has_value());
    const ImpulseJointHandle reused = set.insert(body(7), body(8), FixedJoint().build());
    EXPECT_EQ(reused, ImpulseJointHandle::from_raw_parts(2, 1));
    // No free slot is left: the arena grows, and the new joint carries the arena's generation 1.
    const ImpulseJointHandle grown = set.insert(body(7), body(9), FixedJoint().build());
    EXPECT_EQ(grown, ImpulseJointHandle::from_raw_parts(4, 1));

    // The removed handle is refused even though its slot holds a joint again.
    EXPECT_FALSE(set.contains(h[2]));
    EXPECT_EQ(set.get(h[2]), nullptr);
    EXPECT_EQ(set.get_mut(h[2], true), nullptr);
    EXPECT_FALSE(set.remove(h[2], true).has_value());
    EXPECT_TRUE(set.contains(reused));
    expect_consistent(set, {h[0], h[1], h[3], reused, grown});
}

TEST(ImpulseJointSet, InsertStoresTheJointWithZeroImpulses) {
    ImpulseJointSet set;
    GenericJoint data = FixedJoint().build();
    // Departs from the defaults, so the comparison below fails if insertion builds a fresh joint
    // instead of storing the given one.
    data.contacts_enabled = false;
    data.local_frame1.translation = fendry3d::Vec3(1, 2, 3);
    const ImpulseJointHandle h = set.insert(body(3), body(5), data);
    const ImpulseJoint* j = set.get(h);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->data, data);
    EXPECT_EQ(j->body1, body(3));
    EXPECT_EQ(j->body2, body(5));
    EXPECT_EQ(j->handle, h);
    for (float impulse : j->impulses) EXPECT_EQ(impulse, 0.0f);
    EXPECT_EQ(set.graph().node_count(), 2u);
    // Follows the chain a body lookup takes: body id to node index through body_nodes, then node
    // index to the body handle stored as the node's weight.
    EXPECT_EQ(*set.graph().node_weight(*set.body_nodes().get(body(3).id)), body(3));
}

TEST(ImpulseJointSet, SwapRemoveRepointsTheMovedJointsHandle) {
    // Removing each storage position of five joints: the last joint moves into the hole and every
    // remaining handle still finds its own joint.
    for (std::size_t removed_index = 0; removed_index < 5; ++removed_index) {
        ImpulseJointSet set;
        std::vector<ImpulseJointHandle> h;
        for (uint32_t i = 0; i < 5; ++i) h.push_back(set.insert(body(i), body(i + 1), tagged(float(i + 1))));
        // Before any removal, storage order equals insertion order, so removed_index names both
        // the position and the handle.
        ASSERT_EQ(set.joint_at(removed_index).handle, h[removed_index]);

        const auto removed = set.remove(h[removed_index], false);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(removed->handle, h[removed_index]);
        EXPECT_EQ(tag_of(*removed), float(removed_index + 1));

        std::vector<ImpulseJointHandle> live = h;
        // Erasing here shifts the later entries, whereas the set moves only its last one. Removing
        // index 1 leaves storage as h0, h4, h2, h3, so expect_consistent compares membership and
        // not positions.
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(removed_index));
        expect_consistent(set, live);
        for (std::size_t i = 0; i < h.size(); ++i) {
            if (i == removed_index) continue;
            EXPECT_EQ(tag_of(*set.get(h[i])), float(i + 1)) << "joint " << i;
        }
        // Position 4 is the last one, so nothing moves into it and storage index 4 no longer
        // exists.
        if (removed_index < 4) {
            EXPECT_EQ(set.joint_at(removed_index).handle, h[4]) << "the last joint fills the hole";
        }
    }
}

// Looks at the index behind the handle: c moves from storage index 2 to 0 while b stays at 1. If
// the arena entry of c still said 2, its lookup would point past the two remaining joints.
TEST(ImpulseJointSet, RemovingIndexZeroOfThreeMovesTheLast) {
    ImpulseJointSet set;
    const auto a = set.insert(body(0), body(1), tagged(1));
    const auto b = set.insert(body(1), body(2), tagged(2));
    const auto c = set.insert(body(2), body(3), tagged(3));
    ASSERT_TRUE(set.remove(a, false));
    EXPECT_EQ(set.joint_at(0).handle, c);
    EXPECT_EQ(*set.handles().get(c.id), 0u);
    EXPECT_EQ(tag_of(*set.get(c)), 3.0f);
    EXPECT_EQ(tag_of(*set.get(b)), 2.0f);
    // The graph still links the moved joint to its bodies.
    EXPECT_EQ(attached_handles(set, body(3)), std::vector<ImpulseJointHandle>{c});
    // Body 0 was attached only through a, so its walk comes up empty.
    EXPECT_EQ(attached_handles(set, body(0)), std::vector<ImpulseJointHandle>{});
}

TEST(ImpulseJointSet, WakeUpQueue) {
    ImpulseJointSet set;
    const auto j = set.insert(body(4), body(2), FixedJoint().build());
    // Insertion queues body1 before body2 and does not sort them: 4 comes before 2. The join queue
    // holds the same two as an ordered pair.
    EXPECT_EQ(set.to_wake_up().items(), (std::vector<RigidBodyHandle>{body(4), body(2)}));
    EXPECT_EQ(set.to_join().items(), (std::vector<BodyPair>{{body(4), body(2)}}));

    // Taking returns the queued items and empties the queue. A caller that drops the result loses
    // them.
    EXPECT_EQ(set.take_to_wake_up(), (std::vector<RigidBodyHandle>{body(4), body(2)}));
    EXPECT_EQ(set.take_to_join(), (std::vector<BodyPair>{{body(4), body(2)}}));
    EXPECT_TRUE(set.to_wake_up().empty());
    EXPECT_TRUE(set.to_join().empty());

    // Looking a joint up without the flag queues nothing; with it both bodies, changed or not.
    ASSERT_NE(set.get_mut(j, false), nullptr);
    EXPECT_TRUE(set.to_wake_up().empty());
    // The flag alone decides on waking. The set cannot tell whether the caller will change the
    // joint through the returned pointer, so asking for it with true is enough to queue both
    // bodies.
    ASSERT_NE(set.get_mut(j, true), nullptr);
    EXPECT_EQ(set.take_to_wake_up(), (std::vector<RigidBodyHandle>{body(4), body(2)}));
    ASSERT_NE(set.get(j), nullptr);
    EXPECT_TRUE(set.to_wake_up().empty());

    // Each body is queued once, however often it is named.
    set.insert(body(4), body(2), FixedJoint().build());
    set.insert(body(2), body(4), FixedJoint().build());
    set.insert(body(4), body(2), FixedJoint().build());
    EXPECT_EQ(set.to_wake_up().items(), (std::vector<RigidBodyHandle>{body(4), body(2)}));
    // Pairs are told apart by direction: (4, 2) was inserted twice and appears once, while (2, 4)
    // counts as a separate entry. The wake-up queue still holds just the two bodies.
    EXPECT_EQ(set.to_join().items(), (std::vector<BodyPair>{{body(4), body(2)}, {body(2), body(4)}}));
}

TEST(ImpulseJointSet, RemoveQueuesTheBodiesOnlyWithTheFlag) {
    struct Case {
        bool wake_up;
        std::vector<RigidBodyHandle> queued;
    };
    for (const Case& c : {Case{false, {}}, Case{true, {body(1), body(6)}}}) {
        ImpulseJointSet set;
        const auto j = set.insert(body(1), body(6), FixedJoint().build());
        // Insertion has queued both bodies and their pair. Without draining here, the case with
        // the flag off would see those leftovers.
        set.take_to_wake_up();
        set.take_to_join();
        ASSERT_TRUE(set.remove(j, c.wake_up).has_value());
        EXPECT_EQ(set.to_wake_up().items(), c.queued) << "wake_up " << c.wake_up;
        EXPECT_TRUE(set.to_join().empty());
        EXPECT_TRUE(set.is_empty());
    }
}

TEST(ImpulseJointSet, RemovingADeadHandleChangesNothing) {
    ImpulseJointSet set;
    const auto j = set.insert(body(0), body(1), FixedJoint().build());
    set.take_to_wake_up();
    ASSERT_TRUE(set.remove(j, true).has_value());
    set.take_to_wake_up();
    // Read after the successful removal, so the comparison below isolates the refused ones. If a
    // refused removal raised the generation, the handles given out later would change.
    const auto generation = set.handles().generation();

    // Covers the ways a handle can be dead: already removed, an existing slot with a wrong
    // generation, slots that were not handed out, and the invalid handle. Removal is asked to wake
    // bodies each time and must still queue nothing.
    for (const ImpulseJointHandle dead : {j, ImpulseJointHandle::from_raw_parts(0, 7), ImpulseJointHandle::from_raw_parts(3, 0),
                                          ImpulseJointHandle::from_raw_parts(99, 0), ImpulseJointHandle::invalid()}) {
        EXPECT_FALSE(set.remove(dead, true).has_value());
        EXPECT_FALSE(set.contains(dead));
        EXPECT_EQ(set.get(dead), nullptr);
    }
    EXPECT_EQ(set.handles().generation(), generation);
    EXPECT_TRUE(set.to_wake_up().empty());
    EXPECT_TRUE(set.is_empty());
}

TEST(ImpulseJointSet, RemovingABodyRemovesItsJointsFirstOnesFirst) {
    ImpulseJointSet set;
    const RigidBodyHandle a = body(0), b = body(1), c = body(2), d = body(3), e = body(4);
    // a gets node 0; e, added last, has the last node and moves into a's node index.
    const auto ab = set.insert(a, b, tagged(1));
    const auto bc = set.insert(b, c, tagged(2));
    const auto ac = set.insert(a, c, tagged(3));
    const auto da = set.insert(d, a, tagged(4));
    const auto ce = set.insert(c, e, tagged(5));
    const auto ea = set.insert(e, a, tagged(6));
    set.take_to_wake_up();

    // The removal takes no wake-up flag: it queues the bodies of the joints it removes. The
    // handles come back in removal order, which the next check pins.
    const std::vector<ImpulseJointHandle> removed = set.remove_joints_attached_to_rigid_body(a);

    // A node's lists hold the newest edge first: a's outgoing joints (ac, ab), then its incoming ones
    // (ea, da).
    EXPECT_EQ(removed, (std::vector<ImpulseJointHandle>{ac, ab, ea, da}));
    for (const auto h : {ab, ac, da, ea}) EXPECT_FALSE(set.contains(h));
    expect_consistent(set, {bc, ce});
    EXPECT_EQ(tag_of(*set.get(bc)), 2.0f);
    EXPECT_EQ(tag_of(*set.get(ce)), 5.0f);

    // Every body of a removed joint is queued for waking, a itself included.
    std::vector<RigidBodyHandle> woken = set.take_to_wake_up();
    // Sorting takes the queue's order out of the comparison. Here b is reached through ab, c
    // through ac, d through da and e through ea.
    std::sort(woken.begin(), woken.end());
    EXPECT_EQ(woken, (std::vector<RigidBodyHandle>{a, b, c, d, e}));

    // The other bodies' nodes still lead to their joints, the moved node of e included.
    EXPECT_EQ(set.graph().node_count(), 4u);
    // e was node 4 and now sits at index 0, so the body map has to be updated along with the
    // graph. With the old index, lookups for e would go past the four remaining nodes.
    EXPECT_EQ(*set.body_nodes().get(e.id), 0u);
    EXPECT_EQ(*set.graph().node_weight(0), e);
    EXPECT_EQ(attached_handles(set, e), std::vector<ImpulseJointHandle>{ce});
    EXPECT_EQ(attached_handles(set, b), std::vector<ImpulseJointHandle>{bc});
    EXPECT_EQ(attached_handles(set, d), std::vector<ImpulseJointHandle>{});
    // The map entry itself must be gone. Left in place it would still say 0, and a would appear to
    // own the joints of e.
    EXPECT_EQ(set.body_nodes().get(a.id), nullptr);
    EXPECT_EQ(attached_handles(set, a), std::vector<ImpulseJointHandle>{});

    // A new joint of e reuses e's node instead of adding one.
    const auto eb = set.insert(e, b, tagged(7));
    EXPECT_EQ(set.graph().node_count(), 4u);
    // eb leaves e and ce enters it. The walk lists outgoing joints before incoming ones, which
    // here is also newest first.
    EXPECT_EQ(attached_handles(set, e), (std::vector<ImpulseJointHandle>{eb, ce}));
    // And a's slot, given to a new body, starts without joints.
    EXPECT_EQ(attached_handles(set, body(0, 5)), std::vector<ImpulseJointHandle>{});
}

TEST(ImpulseJointSet, RemovingABodyDropsItsQueuedIslandJoins) {
    ImpulseJointSet set;
    const RigidBodyHandle a = body(0), b = body(1), c = body(2);
    set.insert(a, b, FixedJoint().build());
    set.insert(b, c, FixedJoint().build());
    const auto ca = set.insert(c, a, FixedJoint().build());
    // Removing a joint alone leaves its join queued; removing its body drops it all the same.
    ASSERT_TRUE(set.remove(ca, false));

    // Three pairs were queued: (a, b), (b, c) and (c, a). Both pairs naming a must go, wherever a
    // stands in them, or whoever takes the queue would be told to join a removed body.
    set.remove_joints_attached_to_rigid_body(a);
    EXPECT_EQ(set.to_join().items(), (std::vector<BodyPair>{{b, c}}));

    // A body whose node was already removed still has its queued joins dropped.
    ImpulseJointSet other;
    other.insert(a, b, FixedJoint().build());
    other.remove_joints_attached_to_rigid_body(a);
    other.insert(b, c, FixedJoint().build());
    // a has no node at this point, so there are no joints to remove. The queue has to be filtered
    // even on that path, and the pair (b, c), which does not name a, must survive it.
    other.remove_joints_attached_to_rigid_body(a);
    EXPECT_EQ(other.to_join().items(), (std::vector<BodyPair>{{b, c}}));
    // c is the second body of the remaining pair, so this covers a match in that position.
    other.remove_joints_attached_to_rigid_body(c);
    EXPECT_TRUE(other.to_join().empty());
}

TEST(ImpulseJointSet, SelfLoopIsRemovedOnceWithItsBody) {
    ImpulseJointSet set;
    const RigidBodyHandle a = body(3), b = body(4);
    // A joint from a body to itself is an edge in both the outgoing and the incoming list of one
    // node. Walks and removals that go through the two lists must therefore avoid handling it
    // twice.
    const auto aa = set.insert(a, a, FixedJoint().build());
    const auto ab = set.insert(a, b, FixedJoint().build());
    // Two nodes for two bodies: inserting (a, a) must add a single node and not one for each end.
    EXPECT_EQ(set.graph().node_count(), 2u);
    const auto& edge = set.joint_storage()[*set.handles().get(aa.id)];
    EXPECT_EQ(edge.source(), edge.target());
    EXPECT_EQ(set.to_wake_up().items(), (std::vector<RigidBodyHandle>{a, b}));
    EXPECT_EQ(attached_handles(set, a), (std::vector<ImpulseJointHandle>{ab, aa}));

    const auto removed = set.remove_joints_attached_to_rigid_body(a);
    EXPECT_EQ(removed, (std::vector<ImpulseJointHandle>{ab, aa}));
    EXPECT_TRUE(set.is_empty());
    EXPECT_EQ(set.graph().node_count(), 1u);
    // b was node 1 and moves to index 0 when the node of a is removed.
    EXPECT_EQ(*set.graph().node_weight(0), b);
}

TEST(ImpulseJointSet, RemovingABodyWithoutALiveEntryRemovesNothing) {
    ImpulseJointSet set;
    const auto j = set.insert(body(2, 0), body(3, 0), FixedJoint().build());
    set.take_to_wake_up();
    // (2, 1) is the important case: its slot has a live joint, but that joint belongs to
    // generation 0. A lookup by slot alone would remove the joint of another body. The others have
    // no node at all.
    for (const RigidBodyHandle stranger : {body(2, 1), body(9, 0), body(0, 0), RigidBodyHandle::invalid()}) {
        EXPECT_TRUE(set.remove_joints_attached_to_rigid_body(stranger).empty());
    }
    EXPECT_TRUE(set.contains(j));
    EXPECT_TRUE(set.to_wake_up().empty());
    EXPECT_EQ(set.graph().node_count(), 2u);
    // A second removal of the same body finds nothing.
    EXPECT_EQ(set.remove_joints_attached_to_rigid_body(body(2, 0)).size(), 1u);
    // The first removal also dropped the body's node entry, so repeating it is harmless and
    // returns an empty list.
    EXPECT_TRUE(set.remove_joints_attached_to_rigid_body(body(2, 0)).empty());
}

TEST(ImpulseJointSet, JointsBetweenTwoBodiesInEitherDirection) {
    ImpulseJointSet set;
    const RigidBodyHandle a = body(0), b = body(1), c = body(2);
    GenericJoint no_contacts = FixedJoint().build();
    // Only ba and ac have contacts turned off. For the pair a, b the flag below can therefore
    // become true only if the walk reaches ba, the joint stored in the opposite direction to ab.
    no_contacts.contacts_enabled = false;
    const auto ab = set.insert(a, b, RopeJoint(1).build());
    const auto ba = set.insert(b, a, no_contacts);
    const auto ac = set.insert(a, c, no_contacts);

    for (const auto& [x, y] : {BodyPair{a, b}, BodyPair{b, a}}) {
        std::vector<ImpulseJointHandle> between;
        bool contacts_off = false;
        set.for_each_joint_between(x, y, [&](const ImpulseJoint& j) {
            between.push_back(j.handle);
            contacts_off = contacts_off || !j.data.contacts_enabled;
        });
        // The order of the visits is not fixed by this test, so the handles are sorted before
        // comparing.
        std::sort(between.begin(), between.end());
        EXPECT_EQ(between, (std::vector<ImpulseJointHandle>{ab, ba}));
        EXPECT_TRUE(contacts_off);
    }
    int count = 0;
    // Two ways to have nothing in between: b and c both have nodes but share no joint, and body 7
    // has no node.
    set.for_each_joint_between(b, c, [&](const ImpulseJoint&) { ++count; });
    set.for_each_joint_between(a, body(7), [&](const ImpulseJoint&) { ++count; });
    EXPECT_EQ(count, 0);
    // The joint was inserted as a to c and is asked for as c to a, so the direction of storage
    // does not matter to the caller.
    set.for_each_joint_between(c, a, [&](const ImpulseJoint& j) { EXPECT_EQ(j.handle, ac); ++count; });
    EXPECT_EQ(count, 1);
}

TEST(ImpulseJointSet, IterationFollowsStorageOrder) {
    ImpulseJointSet set;
    std::vector<ImpulseJointHandle> h;
    for (uint32_t i = 0; i < 4; ++i) h.push_back(set.insert(body(i), body(i + 1), tagged(float(i))));
    set.remove(h[1], false);

    std::vector<ImpulseJointHandle> seen;
    set.for_each([&](const ImpulseJoint& j) { seen.push_back(j.handle); });
    // Removing h[1] moved the last joint, h[3], into index 1. Iteration therefore does not follow
    // insertion order once something has been removed.
    EXPECT_EQ(seen, (std::vector<ImpulseJointHandle>{h[0], h[3], h[2]}));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(set.joint_storage()[i].weight.handle, seen[i]);

    // Changes through the mutable walks land in the joints.
    set.for_each_mut([](ImpulseJoint& j) { j.impulses[5] = 2.0f; });
    // Body 3 is the second body of h[2] and the first of h[3], so both directions are changed.
    // h[0] joins bodies 0 and 1 and stays enabled.
    set.for_each_attached_joint_mut(body(3), [](ImpulseJoint& j) { j.data.enabled_state = JointEnabled::DisabledByAttachedBody; });
    EXPECT_EQ(set.get(h[0])->impulses[5], 2.0f);
    EXPECT_TRUE(set.get(h[0])->data.is_enabled());
    EXPECT_FALSE(set.get(h[2])->data.is_enabled());
    EXPECT_FALSE(set.get(h[3])->data.is_enabled());
    // Writes by storage index and reads back by handle, which shows that both lead to the same
    // stored joint.
    set.joint_at_mut(0).impulses[0] = 4.0f;
    EXPECT_EQ(set.get(h[0])->impulses[0], 4.0f);
}

TEST(ImpulseJointSet, StorageIndexOutsideTheJointsStops) {
    ImpulseJointSet set;
    set.insert(body(0), body(1), FixedJoint().build());
    try {
        // Index 1 equals the number of joints and is thus the first one out of range. A dead
        // handle yields a null pointer from get, but a bad storage index panics, so callers must
        // stay below len(). The message is compared word for word.
        set.joint_at(1);
        ADD_FAILURE() << "no stop";
    } catch (const fendry3d::Panic& p) {
        EXPECT_STREQ(p.what(), "No element at index");
    }
    EXPECT_THROW(set.joint_at_mut(5), fendry3d::Panic);
}

}  // namespace
}  // namespace brandor
