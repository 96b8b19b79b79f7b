#include "engine/brandor/geometry/broad_phase_bvh.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collision_scene.hpp"
#include "engine/brandor/dynamics/body_colliders.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/workers.hpp"

namespace brandor {
namespace {

using fendry3d::Pose;
using fendry3d::Vec3;
using testing::CollisionScene;

// Keeps the events of one kind in their reported order, so that a size check counts that kind
// alone.
std::vector<BroadPhasePairEvent> of_kind(const std::vector<BroadPhasePairEvent>& events, BroadPhasePairEvent::Kind kind) {
    std::vector<BroadPhasePairEvent> out;
    for (const BroadPhasePairEvent& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

// The top of the lower box and the bottom of the upper one both lie at y = 0.5, so the shapes
// merely touch, and that has to be enough for a pair.
TEST(BroadPhaseBvh, RestingBoxesAreReportedOnceAtTheirFirstDetection) {
    CollisionScene scene;
    const auto [ground_body, ground] = scene.add_dynamic_box({0, 0, 0}, {2, 0.5f, 2});
    const auto [box_body, box] = scene.add_dynamic_box({0, 1.0f, 0}, Vec3::repeat(0.5f));

    scene.detect();
    ASSERT_EQ(scene.pair_events.size(), 1u);
    EXPECT_EQ(scene.pair_events[0], BroadPhasePairEvent::add_pair(ColliderPair(ground, box)));
    EXPECT_EQ(scene.broad_phase.frame, 1u);

    // Nothing changes, then both are refreshed in place: no new event either way.
    scene.detect();
    EXPECT_TRUE(scene.pair_events.empty());
    scene.move_body(box_body, Vec3(0, 1.0f, 0));
    scene.move_body(ground_body, Vec3(0, 0, 0));
    scene.detect();
    EXPECT_TRUE(scene.pair_events.empty());
    EXPECT_EQ(scene.broad_phase.pairs.size(), 1u);
    // The frame counter advances on each detect(), also when nothing has changed: three calls give
    // 3.
    EXPECT_EQ(scene.broad_phase.frame, 3u);
}

TEST(BroadPhaseBvh, PairsAreStoredAndReportedSmallerSlotFirst) {
    CollisionScene scene;
    // Slots 0 … 5; only the colliders in slots 2 and 5 overlap.
    std::vector<ColliderHandle> handles;
    for (int i = 0; i < 6; ++i) {
        // Boxes 2 and 5 sit at z = 0.4 and z = 1.0, 0.6 apart with a width of 1, so they overlap.
        // The other four are at least 10 apart at y = 50, out of reach of each other and of that
        // pair.
        const Vec3 at = (i == 2 || i == 5) ? Vec3(100.0f, 0, 0.2f * float(i)) : Vec3(10.0f * float(i), 50.0f, 0);
        handles.push_back(scene.add_dynamic_box(at, Vec3::repeat(0.5f)).second);
    }
    // The order checks below rest on insertion having filled the slots in sequence, so that is
    // asserted first.
    ASSERT_EQ(handles[2].id.index, 2u);
    ASSERT_EQ(handles[5].id.index, 5u);

    scene.detect();
    ASSERT_EQ(scene.pair_events.size(), 1u);
    EXPECT_EQ(scene.pair_events[0].pair.collider1, handles[2]);
    EXPECT_EQ(scene.pair_events[0].pair.collider2, handles[5]);
    EXPECT_TRUE(scene.broad_phase.pairs.contains(ColliderPair(handles[2], handles[5])));
    // The stored key has a direction: the swapped pair is not found, so a lookup with handles in
    // unknown order has to go through ordered() first.
    EXPECT_FALSE(scene.broad_phase.pairs.contains(ColliderPair(handles[5], handles[2])));
    EXPECT_EQ(ColliderPair(handles[5], handles[2]).ordered(), ColliderPair(handles[2], handles[5]));
}

TEST(BroadPhaseBvh, MovingApartGivesOneRemovedEvent) {
    CollisionScene scene;
    const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
    const auto [b_body, b] = scene.add_dynamic_box({0.9f, 0, 0}, Vec3::repeat(0.5f));
    scene.detect();
    ASSERT_EQ(of_kind(scene.pair_events, BroadPhasePairEvent::Kind::AddPair).size(), 1u);

    // A small move stays inside the loosened leaf box: the pair is kept without an event.
    scene.move_body(b_body, Vec3(0.905f, 0, 0));
    scene.detect();
    EXPECT_TRUE(scene.pair_events.empty());
    EXPECT_EQ(scene.broad_phase.pairs.size(), 1u);

    // With half extents of 0.5 the faces are now 2 apart, well outside the loosening, so the pair
    // ends.
    scene.move_body(b_body, Vec3(3.0f, 0, 0));
    scene.detect();
    ASSERT_EQ(scene.pair_events.size(), 1u);
    EXPECT_EQ(scene.pair_events[0], BroadPhasePairEvent::delete_pair(ColliderPair(a, b)));
    EXPECT_TRUE(scene.broad_phase.pairs.empty());

    // The pair is already gone, so moving further away must not report its end a second time.
    scene.move_body(b_body, Vec3(3.1f, 0, 0));
    scene.detect();
    EXPECT_TRUE(scene.pair_events.empty());
}

TEST(BroadPhaseBvh, DisabledOrRemovedCollidersLeaveWithoutEvents) {
    struct Case {
        const char* name;
        bool remove;
    };
    for (const Case c : {Case{"disabled", false}, Case{"removed", true}}) {
        SCOPED_TRACE(c.name);
        CollisionScene scene;
        const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
        const auto [b_body, b] = scene.add_dynamic_box({0.9f, 0, 0}, Vec3::repeat(0.5f));
        scene.detect();
        ASSERT_EQ(scene.pair_events.size(), 1u);

        if (c.remove) {
            ASSERT_TRUE(remove_collider(scene.colliders, b, scene.islands, scene.bodies, true).has_value());
        } else {
            scene.set_enabled(b, false);
        }
        scene.detect();
        EXPECT_TRUE(scene.pair_events.empty());
        EXPECT_TRUE(scene.broad_phase.pairs.empty());
        EXPECT_EQ(scene.broad_phase.tree.leaf_node(b.id.index), nullptr);
        EXPECT_NE(scene.broad_phase.tree.leaf_node(a.id.index), nullptr);

        if (!c.remove) {
            // Enabled again, the pair comes back as new.
            scene.set_enabled(b, true);
            scene.detect();
            ASSERT_EQ(scene.pair_events.size(), 1u);
            EXPECT_EQ(scene.pair_events[0], BroadPhasePairEvent::add_pair(ColliderPair(a, b)));
        }
    }
}

TEST(BroadPhaseBvh, ColliderReplacedInItsSlotStartsItsOwnPairs) {
    // A collider removed and another added in the same arena slot before the next detection: the
    // old pair leaves without an event, the new collider's pair is reported as new, and a pair
    // that still names the removed collider is never kept.
    CollisionScene scene;
    const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
    const auto [b_body, b] = scene.add_dynamic_box({0.9f, 0, 0}, Vec3::repeat(0.5f));
    scene.detect();
    ASSERT_EQ(scene.pair_events.size(), 1u);

    ASSERT_TRUE(remove_collider(scene.colliders, b, scene.islands, scene.bodies, true).has_value());
    const auto [c_body, c] = scene.add_dynamic_box({-0.9f, 0, 0}, Vec3::repeat(0.5f));
    ASSERT_EQ(c.id.index, b.id.index);
    ASSERT_NE(c.id.generation, b.id.generation);
    scene.detect();
    ASSERT_EQ(scene.pair_events.size(), 1u);
    EXPECT_EQ(scene.pair_events[0], BroadPhasePairEvent::add_pair(ColliderPair(a, c).ordered()));
    EXPECT_EQ(scene.broad_phase.pairs.size(), 1u);
    EXPECT_FALSE(scene.broad_phase.pairs.contains(ColliderPair(a, b).ordered()));

    // Nothing moves: the new pair stays, with no event.
    scene.detect();
    EXPECT_TRUE(scene.pair_events.empty());
    EXPECT_TRUE(scene.broad_phase.pairs.contains(ColliderPair(a, c).ordered()));
}

TEST(BroadPhaseBvh, ColliderAddedBetweenDetectionsIsPairedAtTheNext) {
    // Added in a slot of its own, or in one that a removal freed before the last detection (so the
    // set's removal count has not moved since): either way its pair is reported as new.
    for (const bool reuse_freed_slot : {false, true}) {
        SCOPED_TRACE(reuse_freed_slot ? "freed slot" : "new slot");
        CollisionScene scene;
        const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
        const auto [far_body, far] = scene.add_dynamic_box({50, 0, 0}, Vec3::repeat(0.5f));
        scene.detect();
        EXPECT_TRUE(scene.pair_events.empty());
        if (reuse_freed_slot) {
            ASSERT_TRUE(remove_collider(scene.colliders, far, scene.islands, scene.bodies, true).has_value());
            scene.detect();
            EXPECT_TRUE(scene.pair_events.empty());
        }

        const auto [c_body, c] = scene.add_dynamic_box({0.9f, 0, 0}, Vec3::repeat(0.5f));
        EXPECT_EQ(c.id.index == far.id.index, reuse_freed_slot);
        scene.detect();
        ASSERT_EQ(scene.pair_events.size(), 1u);
        EXPECT_EQ(scene.pair_events[0], BroadPhasePairEvent::add_pair(ColliderPair(a, c).ordered()));
        scene.detect();
        EXPECT_TRUE(scene.pair_events.empty());
        EXPECT_TRUE(scene.broad_phase.pairs.contains(ColliderPair(a, c).ordered()));
    }
}

TEST(BroadPhaseBvh, NoOptimizationStillFindsPairs) {
    CollisionScene scene;
    scene.broad_phase.no_optimization = 1;
    for (int i = 0; i < 20; ++i) scene.add_dynamic_box({0.9f * float(i), 0, 0}, Vec3::repeat(0.5f));
    scene.detect();
    // Neighbours along the row overlap; boxes two apart are 0.8 apart.
    EXPECT_EQ(scene.pair_events.size(), 19u);
    EXPECT_EQ(scene.broad_phase.pairs.size(), 19u);
}

TEST(BroadPhaseBvh, EventsAndPairOrderDoNotDependOnTheWorkerCount) {
    // A block of overlapping boxes, most of which move every detection, some far: the events and
    // the map's walk order after every detection are the same with one worker as with eight, where
    // the search and the verdicts are shared out over the pool.
    struct Run {
        std::vector<std::vector<BroadPhasePairEvent>> events;
        std::vector<std::vector<ColliderPair>> orders;
    };
    const auto run = [](int workers) {
        Run out;
        test_support::with_workers(workers, [&] {
            CollisionScene scene;
            std::vector<RigidBodyHandle> bodies;
            constexpr int SIDE = 9;
            for (int x = 0; x < SIDE; ++x) {
                for (int y = 0; y < SIDE; ++y) {
                    for (int z = 0; z < SIDE; ++z) {
                        bodies.push_back(scene.add_dynamic_box({0.9f * x, 0.9f * y, 0.9f * z}, Vec3::repeat(0.5f)).first);
                    }
                }
            }
            for (int detection = 0; detection < 12; ++detection) {
                for (std::size_t i = 0; i < bodies.size(); ++i) {
                    const uint32_t k = static_cast<uint32_t>(i * 2654435761u + static_cast<uint32_t>(detection) * 40503u);
                    if (k % 5 == 0) continue;
                    const float far = k % 17 == 0 ? 30.0f : 0.0f;
                    const Vec3 step(0.03f * float(k % 7) - 0.09f + far, 0.02f * float(k % 5), -0.01f * float(k % 3));
                    const int x = static_cast<int>(i) / (SIDE * SIDE), y = static_cast<int>(i) / SIDE % SIDE, z = static_cast<int>(i) % SIDE;
                    scene.move_body(bodies[i], Vec3(0.9f * x, 0.9f * y, 0.9f * z) + step * float(detection % 4));
                }
                scene.detect();
                out.events.push_back(scene.pair_events);
                std::vector<ColliderPair> order;
                for (const BroadPhasePairMap::Entry& entry : scene.broad_phase.pairs.entries()) order.push_back(entry.pair);
                out.orders.push_back(order);
            }
        });
        return out;
    };
    const Run one = run(1);
    const Run eight = run(8);
    ASSERT_EQ(one.events.size(), eight.events.size());
    std::size_t removed = 0;
    for (std::size_t d = 0; d < one.events.size(); ++d) {
        SCOPED_TRACE("detection " + std::to_string(d));
        EXPECT_EQ(eight.events[d], one.events[d]);
        EXPECT_EQ(eight.orders[d], one.orders[d]);
        removed += of_kind(one.events[d], BroadPhasePairEvent::Kind::DeletePair).size();
    }
    // The moves did take pairs apart, so the verdicts were put to work.
    EXPECT_GT(removed, 0u);
}

TEST(BroadPhaseBvh, StoredMovedBoxesGrowTheTreeAsInListOrder) {
    // The end-of-step store of many moved boxes, shared out over the pool in pieces of the tree,
    // against the boxes written one by one in list order: the same tree to the bit, with one worker
    // or eight. The list holds a collider without a box, moves near and far, and bounds that land on
    // zero of either sign, where the order in which boxes reach an ancestor shows in its bits.
    CollisionScene scene;
    std::vector<ColliderHandle> handles;
    constexpr int SIDE = 9;
    for (int x = 0; x < SIDE; ++x) {
        for (int y = 0; y < SIDE; ++y) {
            for (int z = 0; z < SIDE; ++z) {
                handles.push_back(scene.add_dynamic_box({0.9f * x - 3.0f, 0.9f * y - 3.0f, 0.9f * z}, Vec3::repeat(0.5f)).second);
            }
        }
    }
    scene.detect();
    scene.detect();
    const float loosening = BroadPhaseBvh::loosening_margin(scene.settings);
    // With the loosening margin, and with none: the boxes are then stored as they are, and
    // bounds of -0 reach the ancestors too.
    for (const float margin : {loosening, 0.0f}) {
        SCOPED_TRACE("margin " + std::to_string(margin));
        std::vector<std::optional<fendry3d::Aabb>> boxes;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const fendry3d::BvhNode& leaf = *scene.broad_phase.tree.leaf_node(handles[i].id.index);
            const uint32_t k = static_cast<uint32_t>(i * 2654435761u);
            if (k % 11 == 0) {
                boxes.emplace_back();
                continue;
            }
            const Vec3 step(0.03f * float(k % 7) + (k % 17 == 0 ? 20.0f : 0.0f), 0.02f * float(k % 5), 0.0f);
            fendry3d::Aabb b{leaf.mins + step, leaf.maxs + step};
            // Bounds that land on zero of either sign once stored.
            if (k % 3 == 0) b.mins.x = margin + (k % 2 == 0 ? 0.0f : -0.0f);
            if (k % 5 == 0) b.mins.y = k % 2 == 0 ? -0.0f : 0.0f;
            boxes.push_back(b);
        }
        // The list as it is, and with one collider listed a second time, further on.
        std::vector<ColliderHandle> twice = handles;
        std::vector<std::optional<fendry3d::Aabb>> twice_boxes = boxes;
        twice.push_back(handles[3]);
        twice_boxes.push_back(fendry3d::Aabb{Vec3(0.5f, 0.5f, 0.5f), Vec3(9.0f, 1.5f, 1.5f)});
        for (const bool repeated : {false, true}) {
            const std::vector<ColliderHandle>& list = repeated ? twice : handles;
            const std::vector<std::optional<fendry3d::Aabb>>& list_boxes = repeated ? twice_boxes : boxes;
            fendry3d::Bvh expected = scene.broad_phase.tree;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list_boxes[i]) expected.insert_with_change_detection(*list_boxes[i], list[i].id.index, margin);
            }
            for (const int workers : {1, 8}) {
                BroadPhaseBvh broad_phase = scene.broad_phase;
                test_support::with_workers(workers, [&] { broad_phase.store_moved_boxes(list, list_boxes, margin); });
                ASSERT_EQ(broad_phase.tree.nodes.size(), expected.nodes.size());
                EXPECT_EQ(std::memcmp(broad_phase.tree.nodes.data(), expected.nodes.data(),
                                      sizeof(fendry3d::BvhNodeWide) * expected.nodes.size()),
                          0)
                    << workers << " workers" << (repeated ? ", one collider twice" : "");
            }
        }
    }

    // A box for a collider whose leaf is gone is a tree that lost a leaf.
    scene.broad_phase.tree.remove(handles[5].id.index);
    std::vector<std::optional<fendry3d::Aabb>> boxes(handles.size());
    boxes[5] = fendry3d::Aabb{Vec3::repeat(0.0f), Vec3::repeat(1.0f)};
    std::string failure;
    try {
        test_support::with_workers(8, [&] { scene.broad_phase.store_moved_boxes(handles, boxes, loosening); });
    } catch (const fendry3d::Panic& p) {
        failure = p.what();
    }
    EXPECT_EQ(failure, "key not present");
}

TEST(BroadPhaseBvh, PairsComingApartLeaveInWalkOrder) {
    // A row of boxes, each overlapping its two neighbours. Then some boxes jump far away, each to a
    // place of its own, and one may be switched off. The pairs of a box that jumped are reported
    // removed and those of the box switched off leave silently; the events come in the order of a
    // walk over the map's entries in which an entry that leaves is replaced by the last entry,
    // which is examined next; the entries left keep the order that walk leaves them in.
    constexpr int BOXES = 200;
    struct Case {
        const char* name;
        // The boxes that jump, from the map's entries before the jump (in walk order).
        std::function<std::set<uint32_t>(const std::vector<BroadPhasePairMap::Entry>&)> jumping;
        int switched_off;  // a box switched off, or -1
    };
    const auto last_entries = [](const std::vector<BroadPhasePairMap::Entry>& entries) {
        std::set<uint32_t> boxes;
        for (std::size_t i = entries.size() - 12; i < entries.size(); i += 3) boxes.insert(entries[i].pair.collider2.id.index);
        return boxes;
    };
    const auto every_third = [](const std::vector<BroadPhasePairMap::Entry>&) {
        std::set<uint32_t> boxes;
        for (uint32_t i = 0; i < BOXES; i += 3) boxes.insert(i);
        return boxes;
    };
    const auto all = [](const std::vector<BroadPhasePairMap::Entry>&) {
        std::set<uint32_t> boxes;
        for (uint32_t i = 0; i < BOXES; ++i) boxes.insert(i);
        return boxes;
    };
    for (const Case& c : {Case{"boxes of the last entries", last_entries, -1},
                          Case{"every third box, one switched off", every_third, 100},
                          Case{"every box", all, -1}}) {
        SCOPED_TRACE(c.name);
        CollisionScene scene;
        std::vector<std::pair<RigidBodyHandle, ColliderHandle>> boxes;
        for (int i = 0; i < BOXES; ++i) boxes.push_back(scene.add_dynamic_box({0.9f * float(i), 0, 0}, Vec3::repeat(0.5f)));
        scene.detect();
        ASSERT_EQ(scene.broad_phase.pairs.size(), std::size_t{BOXES - 1});

        const std::vector<BroadPhasePairMap::Entry> before = scene.broad_phase.pairs.entries();
        const std::set<uint32_t> jumping = c.jumping(before);
        for (const uint32_t i : jumping) {
            if (static_cast<int>(i) != c.switched_off) scene.move_body(boxes[i].first, Vec3(0.9f * float(i), 100.0f + 10.0f * float(i), 0));
        }
        if (c.switched_off >= 0) scene.set_enabled(boxes[static_cast<std::size_t>(c.switched_off)].second, false);
        scene.detect();

        const auto names = [&](const ColliderPair& pair, int box) {
            return static_cast<int>(pair.collider1.id.index) == box || static_cast<int>(pair.collider2.id.index) == box;
        };
        std::vector<BroadPhasePairMap::Entry> walk = before;
        std::vector<BroadPhasePairEvent> removed;
        for (std::size_t i = 0; i < walk.size();) {
            const ColliderPair pair = walk[i].pair;
            const bool silent = c.switched_off >= 0 && names(pair, c.switched_off);
            const bool apart = jumping.contains(pair.collider1.id.index) || jumping.contains(pair.collider2.id.index);
            if (!silent && !apart) {
                ++i;
                continue;
            }
            if (!silent) removed.push_back(BroadPhasePairEvent::delete_pair(pair));
            walk[i] = walk.back();
            walk.pop_back();
        }
        EXPECT_FALSE(removed.empty());
        EXPECT_EQ(scene.pair_events, removed);
        const std::vector<BroadPhasePairMap::Entry>& after = scene.broad_phase.pairs.entries();
        ASSERT_EQ(after.size(), walk.size());
        for (std::size_t i = 0; i < walk.size(); ++i) {
            EXPECT_EQ(after[i].pair, walk[i].pair) << "entry " << i;
            EXPECT_TRUE(scene.broad_phase.pairs.contains(walk[i].pair));
        }
    }
}

}  // namespace
}  // namespace brandor
