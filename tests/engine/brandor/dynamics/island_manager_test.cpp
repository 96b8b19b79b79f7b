#include "engine/brandor/dynamics/island_manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::panic_message;

using fendry3d::Vec3;

constexpr uint64_t NO_ISLAND = RigidBodyIds::NO_ISLAND;

// A contact graph made by hand: pairs of colliders that touch with solver contacts.
class TestContacts final : public ActiveContactGraph {
public:
    void touch(ColliderHandle a, ColliderHandle b) {
        partners_[a].push_back(b);
        partners_[b].push_back(a);
    }
    void push_active_contact_partners(ColliderHandle collider, std::vector<ColliderHandle>& out) const override {
        const auto it = partners_.find(collider);
        if (it != partners_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }

private:
    std::map<ColliderHandle, std::vector<ColliderHandle>> partners_;
};

// The parts of a world the island manager works with, and the island work of a step done in the
// order the pipeline does it.
struct World {
    RigidBodySet bodies;
    ColliderSet colliders;
    ImpulseJointSet joints;
    IslandManager islands;
    TestContacts contacts;

    // A body with one unit cube collider.
    RigidBodyHandle add_body(RigidBodyBuilder builder = RigidBodyBuilder::dynamic()) {
        const RigidBodyHandle h = bodies.insert(builder);
        colliders.insert_with_parent(ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f).build(), h, bodies);
        return h;
    }
    ColliderHandle collider_of(RigidBodyHandle h) const { return bodies.index(h).colliders.at(0); }
    void touch(RigidBodyHandle a, RigidBodyHandle b) { contacts.touch(collider_of(a), collider_of(b)); }

    // The start of a step: the joints' bodies to wake, the modified bodies' island membership and
    // wake-ups, then the joints' island joins. Change flags are cleared as the step does.
    void user_changes() {
        for (const RigidBodyHandle h : joints.take_to_wake_up()) islands.wake_up(bodies, h, true);
        const std::vector<RigidBodyHandle> modified = bodies.take_modified();
        for (const RigidBodyHandle h : modified) {
            islands.update_rigid_body_membership(bodies, h);
            const RigidBody* rb = bodies.get(h);
            if (rb != nullptr && rb->changes.intersects(RigidBodyChanges::SLEEP | RigidBodyChanges::TYPE) &&
                rb->enabled && !rb->sleeping) {
                islands.wake_up(bodies, h, false);
            }
        }
        for (const BodyPair& pair : joints.take_to_join()) {
            islands.interaction_started_or_stopped(bodies, pair.first, pair.second, true, false);
        }
        for (const RigidBodyHandle h : modified) {
            if (RigidBody* rb = bodies.get_mut_internal(h)) rb->changes = RigidBodyChanges::empty();
        }
    }

    // The island work of one substep of `dt` seconds.
    void substep(float dt, float length_scale = 1.0f) {
        islands.update_islands_and_sleep(dt, length_scale, bodies, colliders, contacts, joints);
    }
    void substeps(int n, float dt, float length_scale = 1.0f) {
        for (int i = 0; i < n; ++i) substep(dt, length_scale);
    }

    // `n` bodies that form a new island of their own (the last awake island is not joined).
    std::vector<RigidBodyHandle> make_island(std::size_t n, uint64_t extra_iterations = 0) {
        const uint64_t merge_size = islands.merge_size();
        RigidBodyBuilder builder = RigidBodyBuilder::dynamic();
        builder.extra_solver_iterations = extra_iterations;
        std::vector<RigidBodyHandle> made;
        islands.set_merge_size(0);
        made.push_back(add_body(builder));
        user_changes();
        islands.set_merge_size(n);
        for (std::size_t i = 1; i < n; ++i) made.push_back(add_body(builder));
        user_changes();
        islands.set_merge_size(merge_size);
        return made;
    }

    uint64_t island_of(RigidBodyHandle h) const { return bodies.index(h).island_id; }
    bool asleep(RigidBodyHandle h) const { return bodies.index(h).sleeping; }
};

// Chains the bodies [first, first + n) of `all` with contacts, one after the other.
void chain(World& w, const std::vector<RigidBodyHandle>& all, std::size_t first, std::size_t n) {
    for (std::size_t i = first + 1; i < first + n; ++i) w.touch(all[i - 1], all[i]);
}

// Checks the books: awake list and awake indices agree, every body of an island knows its place
// and sleeps exactly when its island does, freed ids name empty slots, the live count is right,
// and (with `all_placed`) every enabled body that is not fixed is in an island.
void expect_consistent(const World& w, bool all_placed = true) {
    const IslandManager& m = w.islands;
    uint64_t live = 0;
    for (std::size_t id = 0; id < m.islands().size(); ++id) {
        const std::optional<Island>& slot = m.islands()[id];
        if (!slot) continue;
        ++live;
        EXPECT_FALSE(slot->bodies.empty()) << "island " << id << " is live without bodies";
        if (slot->awake_index) {
            ASSERT_LT(*slot->awake_index, m.awake().size());
            EXPECT_EQ(m.awake()[*slot->awake_index], id);
        }
        for (std::size_t k = 0; k < slot->bodies.size(); ++k) {
            const RigidBody& rb = w.bodies.index(slot->bodies[k]);
            EXPECT_EQ(rb.island_id, id);
            EXPECT_EQ(rb.island_index, k);
            EXPECT_EQ(rb.sleeping, slot->is_sleeping()) << "island " << id << " body " << k;
            EXPECT_FALSE(rb.is_fixed());
        }
    }
    EXPECT_EQ(live, m.live_count());
    for (std::size_t i = 0; i < m.awake().size(); ++i) {
        const Island* isl = m.get_island(m.awake()[i]);
        ASSERT_NE(isl, nullptr);
        ASSERT_TRUE(isl->awake_index.has_value());
        EXPECT_EQ(*isl->awake_index, i);
    }
    for (const uint64_t id : m.free_ids()) EXPECT_FALSE(m.islands().at(id).has_value());
    EXPECT_EQ(m.islands().size(), m.live_count() + m.free_ids().size());
    if (all_placed) {
        for (const auto [h, rb] : w.bodies.iter()) {
            if (rb.is_fixed()) {
                EXPECT_EQ(rb.island_id, NO_ISLAND);
            } else if (rb.enabled) {
                EXPECT_NE(rb.island_id, NO_ISLAND);
            }
        }
    }
}

// The distinct islands that a set of bodies lies in.
std::set<uint64_t> islands_of(const World& w, const std::vector<RigidBodyHandle>& hs, std::size_t first,
                              std::size_t n) {
    std::set<uint64_t> ids;
    for (std::size_t i = first; i < first + n; ++i) ids.insert(w.island_of(hs[i]));
    return ids;
}

// ---- Membership ----------------------------------------------------------------------------------

TEST(IslandManager, NewBodiesJoinTheLastAwakeIslandUntilItHoldsMergeSizeBodies) {
    World w;
    std::vector<RigidBodyHandle> hs;
    for (uint64_t i = 0; i <= IslandManager::DEFAULT_MERGE_SIZE; ++i) hs.push_back(w.add_body());
    w.user_changes();

    const uint64_t first = w.island_of(hs[0]);
    for (uint64_t i = 0; i < IslandManager::DEFAULT_MERGE_SIZE; ++i) EXPECT_EQ(w.island_of(hs[i]), first);
    // The island is full: the next body starts one of its own.
    EXPECT_NE(w.island_of(hs.back()), first);
    EXPECT_EQ(w.islands.live_count(), 2u);
    EXPECT_EQ(w.islands.active_island_count(), 2u);
    expect_consistent(w);
}

TEST(IslandManager, SleepingAndFixedNewBodies) {
    World w;
    const RigidBodyHandle awake = w.add_body();
    RigidBodyBuilder sleeping = RigidBodyBuilder::dynamic();
    sleeping.sleeping = true;
    const RigidBodyHandle sleeper = w.add_body(sleeping);
    const RigidBodyHandle ground = w.add_body(RigidBodyBuilder::fixed());
    const RigidBodyHandle kinematic = w.add_body(RigidBodyBuilder::kinematic_velocity_based());
    w.user_changes();

    EXPECT_EQ(w.island_of(ground), NO_ISLAND);
    // A sleeping body does not join the awake island: it gets a sleeping island of its own.
    EXPECT_NE(w.island_of(sleeper), w.island_of(awake));
    EXPECT_TRUE(w.islands.island(w.island_of(sleeper)).is_sleeping());
    // Kinematic bodies join islands like dynamic ones.
    EXPECT_EQ(w.island_of(kinematic), w.island_of(awake));
    expect_consistent(w);
}

TEST(IslandManager, RemovingBodiesMovesTheLastIntoTheHoleAndFreesEmptyIslands) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(3);
    const uint64_t id = w.island_of(hs[0]);

    // Removing the first body moves the last into its place, which marks that body modified.
    remove_rigid_body(w.bodies, hs[0], w.islands, w.colliders, w.joints, true);
    EXPECT_EQ(w.islands.island(id).bodies, (std::vector<RigidBodyHandle>{hs[2], hs[1]}));
    EXPECT_TRUE(w.bodies.index(hs[2]).changes.contains(RigidBodyChanges::IN_MODIFIED_SET));
    expect_consistent(w);

    remove_rigid_body(w.bodies, hs[1], w.islands, w.colliders, w.joints, true);
    remove_rigid_body(w.bodies, hs[2], w.islands, w.colliders, w.joints, true);
    EXPECT_EQ(w.islands.live_count(), 0u);
    EXPECT_TRUE(w.islands.awake().empty());
    EXPECT_EQ(w.islands.free_ids(), (std::vector<uint64_t>{id}));

    // The freed id is the next one handed out.
    const RigidBodyHandle next = w.add_body();
    w.user_changes();
    EXPECT_EQ(w.island_of(next), id);
    EXPECT_TRUE(w.islands.free_ids().empty());
    expect_consistent(w);
}

TEST(IslandManager, DisabledBodyLeavesItsIsland) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(2);
    RigidBody& rb = w.bodies.index_mut(hs[1]);
    rb.enabled = false;
    rb.changes.insert(RigidBodyChanges::ENABLED_OR_DISABLED);
    w.user_changes();
    EXPECT_EQ(w.island_of(hs[1]), NO_ISLAND);
    EXPECT_EQ(w.islands.island(w.island_of(hs[0])).len(), 1u);
    expect_consistent(w);
}

// A body made `Fixed` used to stay in its island: the sleep test never visits fixed bodies, so the
// island never fell asleep whole, and every time the others fell asleep the fixed body was left
// behind in an awake island of its own.
TEST(IslandManager, BodyMadeFixedLeavesItsIslandAndLetsTheRestSleep) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(2);
    w.touch(hs[0], hs[1]);

    RigidBody& rb = w.bodies.index_mut(hs[1]);
    rb.body_type = RigidBodyType::Fixed;
    rb.changes.insert(RigidBodyChanges::TYPE);
    w.user_changes();
    EXPECT_EQ(w.island_of(hs[1]), NO_ISLAND);
    EXPECT_EQ(w.islands.live_count(), 1u);

    for (int cycle = 0; cycle < 3; ++cycle) {
        w.substeps(8, 0.25f);
        EXPECT_TRUE(w.asleep(hs[0])) << "cycle " << cycle;
        EXPECT_TRUE(w.islands.awake().empty()) << "cycle " << cycle;
        EXPECT_EQ(w.islands.live_count(), 1u) << "cycle " << cycle;
        expect_consistent(w);
        w.islands.wake_up(w.bodies, hs[0], true);
    }

    // Made dynamic again, the body gets an island back.
    RigidBody& back = w.bodies.index_mut(hs[1]);
    back.body_type = RigidBodyType::Dynamic;
    back.changes.insert(RigidBodyChanges::TYPE);
    w.user_changes();
    EXPECT_NE(w.island_of(hs[1]), NO_ISLAND);
    expect_consistent(w);
}

// ---- Joining -------------------------------------------------------------------------------------

TEST(IslandManager, BodiesJoinedByAJointShareAnIsland) {
    World w;
    const std::vector<RigidBodyHandle> a = w.make_island(3);
    const std::vector<RigidBodyHandle> b = w.make_island(5);
    ASSERT_NE(w.island_of(a[0]), w.island_of(b[0]));

    w.joints.insert(a[1], b[2], FixedJoint().build());
    w.user_changes();
    const uint64_t id = w.island_of(a[0]);
    for (const RigidBodyHandle h : a) EXPECT_EQ(w.island_of(h), id);
    for (const RigidBodyHandle h : b) EXPECT_EQ(w.island_of(h), id);
    EXPECT_EQ(w.islands.island(id).len(), 8u);
    EXPECT_EQ(w.islands.live_count(), 1u);
    expect_consistent(w);
}

TEST(IslandManager, JointToASleepingIslandWakesAndJoinsIt) {
    World w;
    const std::vector<RigidBodyHandle> sleeper = w.make_island(2);
    w.touch(sleeper[0], sleeper[1]);
    w.substeps(8, 0.25f);
    ASSERT_TRUE(w.asleep(sleeper[0]));
    const std::vector<RigidBodyHandle> mover = w.make_island(1);

    w.joints.insert(mover[0], sleeper[1], FixedJoint().build());
    w.user_changes();
    EXPECT_FALSE(w.asleep(sleeper[0]));
    EXPECT_FALSE(w.asleep(sleeper[1]));
    EXPECT_EQ(w.island_of(mover[0]), w.island_of(sleeper[0]));
    EXPECT_FALSE(w.islands.island(w.island_of(mover[0])).is_sleeping());
    expect_consistent(w);
}

TEST(IslandManager, InteractionWithAFixedBodyMergesNothing) {
    World w;
    const std::vector<RigidBodyHandle> a = w.make_island(1);
    const std::vector<RigidBodyHandle> b = w.make_island(1);
    const RigidBodyHandle ground = w.add_body(RigidBodyBuilder::fixed());
    w.user_changes();

    w.islands.interaction_started_or_stopped(w.bodies, ground, a[0], true, true);
    w.islands.interaction_started_or_stopped(w.bodies, b[0], ground, true, true);
    EXPECT_NE(w.island_of(a[0]), w.island_of(b[0]));
    w.islands.interaction_started_or_stopped(w.bodies, a[0], b[0], false, true);
    EXPECT_NE(w.island_of(a[0]), w.island_of(b[0]));
    w.islands.interaction_started_or_stopped(w.bodies, a[0], b[0], true, false);
    EXPECT_EQ(w.island_of(a[0]), w.island_of(b[0]));
    expect_consistent(w);
}

TEST(IslandManager, MergedBodiesKeepTheLargestExtraIterations) {
    World w;
    const std::vector<RigidBodyHandle> a = w.make_island(2, 3);
    const std::vector<RigidBodyHandle> b = w.make_island(4, 1);
    w.islands.interaction_started_or_stopped(w.bodies, a[0], b[0], true, false);
    const Island& merged = w.islands.island(w.island_of(a[0]));
    EXPECT_EQ(merged.len(), 6u);
    EXPECT_EQ(merged.extra_solver_iterations, 3u);
    // The smaller island was emptied into the larger one, whose id survives.
    EXPECT_EQ(w.island_of(a[0]), w.island_of(b[3]));
    EXPECT_EQ(merged.bodies[0], b[0]);
    expect_consistent(w);
}

// Pairs queued before one of their bodies went away must not stop the step.
TEST(IslandManager, StaleJoinAndWakePairsAreSkipped) {
    World w;
    const std::vector<RigidBodyHandle> a = w.make_island(1);
    const std::vector<RigidBodyHandle> b = w.make_island(1);
    const RigidBodyHandle gone = w.add_body();
    w.user_changes();
    remove_rigid_body(w.bodies, gone, w.islands, w.colliders, w.joints, true);
    RigidBody& off = w.bodies.index_mut(b[0]);
    off.enabled = false;
    off.changes.insert(RigidBodyChanges::ENABLED_OR_DISABLED);
    w.user_changes();
    ASSERT_EQ(w.island_of(b[0]), NO_ISLAND);

    const uint64_t live = w.islands.live_count();
    EXPECT_NO_THROW(w.islands.wake_up(w.bodies, gone, true));
    EXPECT_NO_THROW(w.islands.interaction_started_or_stopped(w.bodies, a[0], gone, true, true));
    EXPECT_NO_THROW(w.islands.interaction_started_or_stopped(w.bodies, gone, a[0], true, false));
    EXPECT_NO_THROW(w.islands.interaction_started_or_stopped(w.bodies, a[0], b[0], true, false));
    EXPECT_NO_THROW(w.islands.interaction_started_or_stopped(w.bodies, std::nullopt, gone, false, true));
    EXPECT_EQ(w.islands.live_count(), live);

    // Through the joint set: a joint queued for joining, then one of its bodies removed.
    const RigidBodyHandle c = w.add_body();
    w.user_changes();
    w.joints.insert(a[0], c, FixedJoint().build());
    remove_rigid_body(w.bodies, c, w.islands, w.colliders, w.joints, true);
    EXPECT_NO_THROW(w.user_changes());
    expect_consistent(w, false);
}

// ---- Sleeping ------------------------------------------------------------------------------------

// One body moving at a constant velocity, stepped in substeps of 0.25 s.
struct SleepCase {
    const char* name;
    RigidBodyType type;
    Vec3 linvel;
    Vec3 angvel;
    float length_scale;
    bool sleeps;
};

TEST(IslandManager, BodySleepsAfterTheSleepDelayWhenSlowerThanTheThresholds) {
    // Default thresholds: 0.4 length units per second, 0.5 rad/s; only the linear one scales.
    const SleepCase cases[] = {
        {"at rest", RigidBodyType::Dynamic, {}, {}, 1.0f, true},
        {"slow", RigidBodyType::Dynamic, {0.39f, 0, 0}, {}, 1.0f, true},
        {"too fast", RigidBodyType::Dynamic, {0, 0.41f, 0}, {}, 1.0f, false},
        {"fast but in a scene of large units", RigidBodyType::Dynamic, {0, 0, 0.79f}, {}, 2.0f, true},
        {"too fast for large units", RigidBodyType::Dynamic, {0.81f, 0, 0}, {}, 2.0f, false},
        {"slow spin", RigidBodyType::Dynamic, {}, {0, 0.49f, 0}, 1.0f, true},
        {"fast spin", RigidBodyType::Dynamic, {}, {0.51f, 0, 0}, 1.0f, false},
        {"spin threshold does not scale", RigidBodyType::Dynamic, {}, {0, 0, 0.51f}, 2.0f, false},
        {"kinematic at rest", RigidBodyType::KinematicVelocityBased, {}, {}, 1.0f, true},
        {"kinematic creeping", RigidBodyType::KinematicVelocityBased, {1e-6f, 0, 0}, {}, 1.0f, false},
        {"kinematic turning", RigidBodyType::KinematicPositionBased, {}, {0, 1e-6f, 0}, 1.0f, false},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        RigidBodyBuilder builder(c.type);
        builder.linear_velocity = c.linvel;
        builder.angular_velocity = c.angvel;
        const RigidBodyHandle h = w.add_body(builder);
        w.user_changes();

        // 7 × 0.25 s is short of the 2 s delay.
        w.substeps(7, 0.25f, c.length_scale);
        EXPECT_FALSE(w.asleep(h));
        w.substep(0.25f, c.length_scale);
        EXPECT_EQ(w.asleep(h), c.sleeps);
        if (c.sleeps) {
            const RigidBody& rb = w.bodies.index(h);
            EXPECT_EQ(rb.linear_velocity, Vec3::zeros());
            EXPECT_EQ(rb.angular_velocity, Vec3::zeros());
            EXPECT_EQ(rb.sleep_ready_time, rb.sleep_delay);
            EXPECT_TRUE(w.islands.awake().empty());
            EXPECT_EQ(w.islands.live_count(), 1u);
        } else {
            EXPECT_EQ(w.bodies.index(h).sleep_ready_time, 0.0f);
        }
        expect_consistent(w);
    }
}

TEST(IslandManager, BodyThatMayNotSleepNeverSleeps) {
    World w;
    RigidBodyBuilder builder = RigidBodyBuilder::dynamic();
    builder.may_sleep = false;
    const RigidBodyHandle h = w.add_body(builder);
    w.user_changes();
    w.substeps(40, 0.25f);
    EXPECT_FALSE(w.asleep(h));
}

TEST(IslandManager, ConnectedBodiesSleepTogetherAndOnlyWhenAllAreReady) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(3);
    w.touch(hs[0], hs[1]);
    w.joints.insert(hs[1], hs[2], FixedJoint().build());
    w.user_changes();
    // The last body starts moving a second later than the others.
    w.bodies.index_mut_internal(hs[2]).linear_velocity = Vec3(1.0f, 0, 0);
    w.substeps(4, 0.25f);
    w.bodies.index_mut_internal(hs[2]).linear_velocity = Vec3::zeros();

    w.substeps(7, 0.25f);
    for (const RigidBodyHandle h : hs) EXPECT_FALSE(w.asleep(h));
    w.substep(0.25f);
    for (const RigidBodyHandle h : hs) EXPECT_TRUE(w.asleep(h));
    EXPECT_EQ(w.islands.live_count(), 1u);
    expect_consistent(w);
}

TEST(IslandManager, ReadyBodyTouchingAnotherIslandStaysAwake) {
    World w;
    // Different iteration counts keep the optimizer from merging the two islands.
    const std::vector<RigidBodyHandle> a = w.make_island(1, 1);
    const std::vector<RigidBodyHandle> b = w.make_island(2, 2);
    w.touch(a[0], b[0]);
    // The other island is kept busy by a body that keeps moving.
    w.bodies.index_mut_internal(b[1]).linear_velocity = Vec3(5.0f, 0, 0);

    w.substeps(12, 0.25f);
    EXPECT_FALSE(w.asleep(a[0]));
    EXPECT_FALSE(w.asleep(b[0]));
    // The touched body was handed back to the queue.
    EXPECT_EQ(w.bodies.index(b[0]).sleep_state, RigidBodyActivation::SLEEP_STATE_FREE);
    expect_consistent(w);
}

TEST(IslandManager, SeparateRestingGroupsOfOneIslandSleepAsIslandsOfTheirOwn) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(6);
    chain(w, hs, 0, 3);
    chain(w, hs, 3, 3);
    ASSERT_EQ(w.islands.live_count(), 1u);

    w.substeps(8, 0.25f);
    for (const RigidBodyHandle h : hs) EXPECT_TRUE(w.asleep(h));
    EXPECT_EQ(w.islands.live_count(), 2u);
    EXPECT_EQ(islands_of(w, hs, 0, 3).size(), 1u);
    EXPECT_EQ(islands_of(w, hs, 3, 3).size(), 1u);
    EXPECT_NE(w.island_of(hs[0]), w.island_of(hs[3]));
    expect_consistent(w);
}

TEST(IslandManager, DisabledJointIsNotFollowedBySleepTest) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(2);
    GenericJoint joint = FixedJoint().build();
    joint.enabled_state = JointEnabled::DisabledByAttachedBody;
    w.joints.insert(hs[0], hs[1], joint);
    w.user_changes();
    w.substeps(8, 0.25f);
    EXPECT_TRUE(w.asleep(hs[0]));
    EXPECT_TRUE(w.asleep(hs[1]));
    // Not linked, the two bodies were put to sleep one at a time.
    EXPECT_NE(w.island_of(hs[0]), w.island_of(hs[1]));
    expect_consistent(w);
}

// ---- Waking --------------------------------------------------------------------------------------

TEST(IslandManager, WakingOneBodyWakesItsWholeIsland) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(3);
    chain(w, hs, 0, 3);
    w.substeps(8, 0.25f);
    ASSERT_TRUE(w.asleep(hs[0]));
    (void)w.bodies.take_modified();
    for (const RigidBodyHandle h : hs) w.bodies.index_mut_internal(h).changes = RigidBodyChanges::empty();

    w.islands.wake_up(w.bodies, hs[1], false);
    for (const RigidBodyHandle h : hs) {
        const RigidBody& rb = w.bodies.index(h);
        EXPECT_FALSE(rb.sleeping);
        EXPECT_EQ(rb.sleep_state, RigidBodyActivation::SLEEP_STATE_FREE);
        // A weak wake keeps every sleep-ready time.
        EXPECT_EQ(rb.sleep_ready_time, rb.sleep_delay);
        EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::IN_MODIFIED_SET));
    }
    // The bodies woken with the island record it; the body woken directly does not need to.
    EXPECT_TRUE(w.bodies.index(hs[0]).changes.contains(RigidBodyChanges::SLEEP));
    EXPECT_TRUE(w.bodies.index(hs[2]).changes.contains(RigidBodyChanges::SLEEP));
    EXPECT_EQ(w.bodies.modified().size(), 3u);
    EXPECT_EQ(w.islands.active_island_count(), 1u);
    expect_consistent(w);
}

TEST(IslandManager, WeakWakeSleepsAgainAtOnceStrongWakeWaitsTheDelay) {
    for (const bool strong : {false, true}) {
        SCOPED_TRACE(strong ? "strong" : "weak");
        World w;
        const std::vector<RigidBodyHandle> hs = w.make_island(2);
        w.touch(hs[0], hs[1]);
        w.substeps(8, 0.25f);
        ASSERT_TRUE(w.asleep(hs[0]));

        w.islands.wake_up(w.bodies, hs[0], strong);
        const float delay = w.bodies.index(hs[0]).sleep_delay;
        EXPECT_EQ(w.bodies.index(hs[0]).sleep_ready_time, strong ? 0.0f : delay);
        EXPECT_EQ(w.bodies.index(hs[1]).sleep_ready_time, delay);
        w.substep(0.25f);
        EXPECT_EQ(w.asleep(hs[0]), !strong);
        if (strong) {
            w.substeps(6, 0.25f);
            EXPECT_FALSE(w.asleep(hs[0]));
            EXPECT_FALSE(w.asleep(hs[1]));
            w.substep(0.25f);
            EXPECT_TRUE(w.asleep(hs[0]));
            EXPECT_TRUE(w.asleep(hs[1]));
        }
        expect_consistent(w);
    }
}

TEST(IslandManager, WakingAFixedOrStaleBodyDoesNothing) {
    World w;
    const RigidBodyHandle ground = w.add_body(RigidBodyBuilder::fixed());
    w.user_changes();
    w.bodies.index_mut_internal(ground).sleep_ready_time = 1.0f;
    w.islands.wake_up(w.bodies, ground, true);
    EXPECT_EQ(w.bodies.index(ground).sleep_ready_time, 1.0f);
    EXPECT_NO_THROW(w.islands.wake_up(w.bodies, RigidBodyHandle::from_raw_parts(77, 3), true));
}

// ---- The sleep budget ----------------------------------------------------------------------------

struct BudgetCase {
    const char* name;
    // Bodies per island and islands; `connected` chains each island's bodies with contacts.
    std::size_t per_island;
    std::size_t islands;
    bool connected;
    // Bodies asleep after the substep in which all of them became ready, and after the next one.
    std::size_t asleep_first;
    std::size_t asleep_second;
};

TEST(IslandManager, SleepPassStopsTakingCandidatesAtItsBudget) {
    const BudgetCase cases[] = {
        // Each candidate puts one body to sleep and counts 1: 1001 of them fit.
        {"single bodies", 1, 1500, false, 1001, 1500},
        // Each candidate is extracted from the big island and counts twice: the 501st crosses 1001.
        {"unconnected bodies of one island", 1500, 1, false, 501, 1002},
        // A fill already begun is not cut short.
        {"one connected island", 1500, 1, true, 1500, 1500},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        std::vector<RigidBodyHandle> all;
        for (std::size_t i = 0; i < c.islands; ++i) {
            const std::vector<RigidBodyHandle> made = w.make_island(c.per_island);
            if (c.connected) chain(w, made, 0, made.size());
            all.insert(all.end(), made.begin(), made.end());
        }
        auto asleep = [&] {
            std::size_t n = 0;
            for (const RigidBodyHandle h : all) n += w.asleep(h) ? 1 : 0;
            return n;
        };
        // Only the sleep pass, without the optimizer, so islands keep the sizes made here.
        for (int i = 0; i < 7; ++i) w.islands.update_sleep_states(0.25f, 1.0f, w.bodies);
        EXPECT_EQ(w.islands.process_sleep_candidates(w.bodies, w.colliders, w.contacts, w.joints), 0u);
        w.islands.update_sleep_states(0.25f, 1.0f, w.bodies);
        const uint64_t counted = w.islands.process_sleep_candidates(w.bodies, w.colliders, w.contacts, w.joints);
        EXPECT_GE(counted, IslandManager::SLEEP_BUDGET);
        EXPECT_EQ(asleep(), c.asleep_first);
        w.islands.update_sleep_states(0.25f, 1.0f, w.bodies);
        w.islands.process_sleep_candidates(w.bodies, w.colliders, w.contacts, w.joints);
        EXPECT_EQ(asleep(), c.asleep_second);
        expect_consistent(w);
    }
}

// ---- The optimizer: merging ----------------------------------------------------------------------

struct MergeCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<uint64_t> extra_iterations;
    // Island sizes after one even (merging) optimizer run, sorted.
    std::multiset<std::size_t> after;
};

TEST(IslandManager, EvenOptimizerRunMergesTwoSmallIslandsWithEqualIterations) {
    const MergeCase cases[] = {
        {"two small islands far apart", {10, 10}, {0, 0}, {20}},
        {"different extra iterations", {10, 10}, {0, 2}, {10, 10}},
        {"just below the merge size", {1023, 1023}, {0, 0}, {2046}},
        {"one at the merge size", {1024, 10}, {0, 0}, {1024, 10}},
        {"only one pair per run", {5, 6, 7, 8}, {0, 0, 0, 0}, {11, 7, 8}},
        {"the first matching island is taken", {5, 6, 7}, {1, 2, 1}, {12, 6}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) w.make_island(c.sizes[i], c.extra_iterations[i]);
        ASSERT_EQ(w.islands.optimizer_count() % 2, 0u);
        w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);
        std::multiset<std::size_t> sizes;
        for (const uint64_t id : w.islands.awake()) sizes.insert(w.islands.island(id).len());
        EXPECT_EQ(sizes, c.after);
        EXPECT_EQ(w.islands.optimizer_count(), 1u);
        expect_consistent(w);
    }
}

TEST(IslandManager, OddOptimizerRunDoesNotMerge) {
    World w;
    w.make_island(10);
    w.make_island(10);
    w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);  // even: merges
    w.make_island(10);
    w.make_island(10);
    w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);  // odd: splits only
    EXPECT_EQ(w.islands.live_count(), 3u);
    w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);  // even again
    EXPECT_EQ(w.islands.live_count(), 2u);
    expect_consistent(w);
}

// ---- The optimizer: splitting --------------------------------------------------------------------

// One awake island whose bodies form connected groups of the given sizes, in island order.
std::vector<RigidBodyHandle> grouped_island(World& w, const std::vector<std::size_t>& groups) {
    std::size_t total = 0;
    for (const std::size_t g : groups) total += g;
    std::vector<RigidBodyHandle> hs = w.make_island(total);
    std::size_t first = 0;
    for (const std::size_t g : groups) {
        chain(w, hs, first, g);
        first += g;
    }
    return hs;
}

// Runs the optimizer until it has made one odd (splitting) run.
void run_split(World& w) {
    if (w.islands.optimizer_count() % 2 == 0) w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);
    w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);
}

struct SplitCase {
    const char* name;
    std::vector<std::size_t> groups;
    // Number of groups, from the start, that end up split off together.
    std::size_t split_groups;
};

TEST(IslandManager, OddOptimizerRunSplitsGroupsOffAnIslandAboveTheSplitSize) {
    const SplitCase cases[] = {
        // 600 is below the merge size, so a second group is gathered before the set is split off.
        {"eight groups of 600", {600, 600, 600, 600, 600, 600, 600, 600}, 2},
        {"a first group above the merge size", {1100, 3900}, 1},
        {"single bodies", std::vector<std::size_t>(4200, 1), 1024},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::vector<RigidBodyHandle> hs = grouped_island(w, c.groups);
        const uint64_t old_id = w.island_of(hs[0]);
        run_split(w);

        std::size_t moved = 0;
        for (std::size_t g = 0; g < c.split_groups; ++g) moved += c.groups[g];
        EXPECT_EQ(w.islands.live_count(), 2u);
        const uint64_t new_id = w.island_of(hs[0]);
        EXPECT_NE(new_id, old_id);
        EXPECT_EQ(islands_of(w, hs, 0, moved), std::set<uint64_t>{new_id});
        EXPECT_EQ(islands_of(w, hs, moved, hs.size() - moved), std::set<uint64_t>{old_id});
        // The set split off is awake and is solved as an island of its own.
        EXPECT_FALSE(w.islands.island(new_id).is_sleeping());
        EXPECT_EQ(w.islands.active_island_count(), 2u);
        expect_consistent(w);
    }
}

TEST(IslandManager, IslandAtTheSplitSizeIsNotSplit) {
    World w;
    const std::vector<RigidBodyHandle> hs = w.make_island(IslandManager::DEFAULT_SPLIT_SIZE);
    for (int i = 0; i < 4; ++i) run_split(w);
    EXPECT_EQ(w.islands.live_count(), 1u);
    EXPECT_EQ(w.islands.island(w.island_of(hs[0])).len(), IslandManager::DEFAULT_SPLIT_SIZE);
}

// A fill that outgrew the split size used to be dropped while the search went on with the next
// start body, which could gather the part of the same group the first fill had not reached yet and
// split it off: one connected group cut in two, its contacts left between two islands.
TEST(IslandManager, ConnectedGroupAboveTheSplitSizeIsNeverCut) {
    const std::vector<std::vector<std::size_t>> layouts = {
        {600, 4200},
        {5000},
        {300, 300, 4500},
    };
    for (const std::vector<std::size_t>& groups : layouts) {
        SCOPED_TRACE(groups.size());
        World w;
        const std::vector<RigidBodyHandle> hs = grouped_island(w, groups);
        for (int i = 0; i < 6; ++i) run_split(w);
        const std::size_t big = groups.back();
        EXPECT_EQ(islands_of(w, hs, hs.size() - big, big).size(), 1u);
        EXPECT_EQ(w.islands.live_count(), 1u);
        expect_consistent(w);
    }
}

TEST(IslandManager, SplitPassesOverSmallIslandsToTheFirstLargeOne) {
    World w;
    const std::vector<RigidBodyHandle> small = w.make_island(10, 1);
    const std::vector<RigidBodyHandle> large = grouped_island(w, {2100, 2100});
    run_split(w);
    EXPECT_EQ(w.islands.live_count(), 3u);
    EXPECT_NE(w.island_of(large[0]), w.island_of(large[2100]));
    EXPECT_EQ(w.islands.island(w.island_of(small[0])).len(), 10u);
    expect_consistent(w);
}

// ---- Failures ------------------------------------------------------------------------------------

TEST(IslandManager, BrokenInvariantsStopWithTheirMessages) {
    struct FailureCase {
        const char* expected;
        std::function<void(World&)> run;
    };
    const FailureCase cases[] = {
        {"key not present", [](World& w) { w.islands.merge_islands(w.bodies, 0, 99); }},
        {"key not present", [](World& w) { (void)w.islands.awake_index_of(99); }},
        {"Internal error: island should be awake.",
         [](World& w) {
             const std::vector<RigidBodyHandle> hs = w.make_island(1);
             w.substeps(8, 0.25f);
             (void)w.islands.awake_index_of(w.island_of(hs[0]));
         }},
        {"Internal error: cannot merge two island with different sleeping statuses.",
         [](World& w) {
             const std::vector<RigidBodyHandle> a = w.make_island(1);
             w.substeps(8, 0.25f);
             const std::vector<RigidBodyHandle> b = w.make_island(1);
             w.islands.merge_islands(w.bodies, w.island_of(a[0]), w.island_of(b[0]));
         }},
        {"assertion failed: rb1.is_fixed() || rb1.ids.active_island_id != usize::MAX",
         [](World& w) {
             const std::vector<RigidBodyHandle> b = w.make_island(1);
             const RigidBodyHandle loose = w.add_body();  // not yet placed by a step
             w.islands.interaction_started_or_stopped(w.bodies, loose, b[0], true, false);
         }},
        {"assertion failed: rb2.is_fixed() || rb2.ids.active_island_id != usize::MAX",
         [](World& w) {
             const RigidBodyHandle ground = w.add_body(RigidBodyBuilder::fixed());
             w.user_changes();
             const RigidBodyHandle loose = w.add_body();
             w.islands.interaction_started_or_stopped(w.bodies, ground, loose, true, false);
         }},
        {"assertion failed: rb2.is_fixed() || rb2.ids.active_island_id != usize::MAX",
         [](World& w) {
             const std::vector<RigidBodyHandle> a = w.make_island(1);
             const RigidBodyHandle loose = w.add_body();
             w.islands.interaction_started_or_stopped(w.bodies, a[0], loose, true, false);
         }},
        {"assertion failed: !rb.activation.sleeping",
         [](World& w) {
             const std::vector<RigidBodyHandle> hs = w.make_island(IslandManager::DEFAULT_SPLIT_SIZE + 1);
             w.bodies.index_mut_internal(hs[0]).sleeping = true;
             run_split(w);
         }},
        {"assertion `left == right` failed",
         [](World& w) {
             const std::vector<RigidBodyHandle> a = w.make_island(2);
             const std::vector<RigidBodyHandle> b = w.make_island(2);
             w.islands.extract_sub_island(w.bodies, w.island_of(a[0]), {a[0], b[0]}, false);
         }},
        {"No element at index",
         [](World& w) {
             const std::vector<RigidBodyHandle> hs = w.make_island(1);
             w.contacts.touch(w.collider_of(hs[0]), ColliderHandle::from_raw_parts(50, 0));
             w.substeps(8, 0.25f);
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.expected);
        World w;
        EXPECT_EQ(panic_message([&] { c.run(w); }), c.expected);
    }
}

TEST(IslandManager, AwakeIndexOfNamesThePositionInTheAwakeList) {
    World w;
    const std::vector<RigidBodyHandle> a = w.make_island(1, 1);
    const std::vector<RigidBodyHandle> b = w.make_island(1, 2);
    for (std::size_t i = 0; i < w.islands.active_island_count(); ++i) {
        EXPECT_EQ(w.islands.awake_index_of(w.islands.awake()[i]), i);
    }
    std::vector<RigidBodyHandle> seen;
    w.islands.for_each_active_body([&](RigidBodyHandle h) { seen.push_back(h); });
    EXPECT_EQ(seen, (std::vector<RigidBodyHandle>{a[0], b[0]}));
}

// The bodies of the awake islands walked island by island, as the kept list must hold them.
std::vector<RigidBodyHandle> walked_active_bodies(const World& w) {
    std::vector<RigidBodyHandle> walked;
    w.islands.for_each_active_body([&](RigidBodyHandle h) { walked.push_back(h); });
    return walked;
}

// The bodies of a world that has an awake island of two bodies, then an awake island of three and
// a sleeping island of two.
struct ThreeIslands {
    std::vector<RigidBodyHandle> small;
    std::vector<RigidBodyHandle> large;
    std::vector<RigidBodyHandle> sleeper;
};

struct ActiveListCase {
    const char* name;
    std::function<void(World&, const ThreeIslands&)> change;
};

// The passes over the awake bodies read the manager's kept list: after any change to the islands it
// must again hold the islands' bodies in awake order.
TEST(IslandManager, KeptListOfAwakeBodiesFollowsEveryIslandChange) {
    const ActiveListCase cases[] = {
        {"a new body joins the last awake island",
         [](World& w, const ThreeIslands&) {
             w.add_body();
             w.user_changes();
         }},
        {"a new body gets an island of its own", [](World& w, const ThreeIslands&) { w.make_island(1); }},
        {"a body is removed",
         [](World& w, const ThreeIslands& t) {
             remove_rigid_body(w.bodies, t.large[0], w.islands, w.colliders, w.joints, true);
         }},
        {"a body is disabled",
         [](World& w, const ThreeIslands& t) {
             RigidBody& rb = w.bodies.index_mut(t.large[1]);
             rb.enabled = false;
             rb.changes.insert(RigidBodyChanges::ENABLED_OR_DISABLED);
             w.user_changes();
         }},
        {"the sleeping island wakes",
         [](World& w, const ThreeIslands& t) { w.islands.wake_up(w.bodies, t.sleeper[1], true); }},
        {"a joint merges two awake islands",
         [](World& w, const ThreeIslands& t) {
             w.joints.insert(t.large[2], t.small[0], FixedJoint().build());
             w.user_changes();
         }},
        {"the awake islands fall asleep", [](World& w, const ThreeIslands&) { w.substeps(8, 0.25f); }},
        {"the optimizer merges",
         [](World& w, const ThreeIslands&) {
             w.islands.optimize_islands(w.bodies, w.colliders, w.contacts, w.joints);
         }},
        {"the optimizer splits",
         [](World& w, const ThreeIslands&) {
             w.islands.set_split_size(2);
             w.islands.set_merge_size(1);
             run_split(w);
         }},
    };
    for (const ActiveListCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ThreeIslands t;
        t.small = w.make_island(2);
        t.large = w.make_island(3);
        t.sleeper = w.make_island(2);
        // The last island has been still for longer than its delay: the sleep pass puts it to sleep
        // (and, with the optimizer not run, leaves the others as they are).
        for (const RigidBodyHandle h : t.sleeper) w.bodies.index_mut_internal(h).sleep_ready_time = 10.0f;
        w.islands.update_sleep_states(0.0f, 1.0f, w.bodies);
        w.islands.process_sleep_candidates(w.bodies, w.colliders, w.contacts, w.joints);
        ASSERT_TRUE(w.asleep(t.sleeper[0]));
        ASSERT_TRUE(w.asleep(t.sleeper[1]));
        const std::vector<RigidBodyHandle> before = w.islands.active_bodies();
        ASSERT_EQ(before, walked_active_bodies(w));
        ASSERT_EQ(before.size(), 5u);

        c.change(w, t);
        EXPECT_EQ(w.islands.active_bodies(), walked_active_bodies(w));
        EXPECT_NE(w.islands.active_bodies(), before);
        expect_consistent(w);
    }
}

}  // namespace
}  // namespace brandor
