/*
 * Runs collision detection on small scenes and checks the pairs, manifolds, solver contacts,
 * events and island messages it leaves behind. A test adds bodies and boxes, calls detect(), and
 * reads the result by collider pair; detect() clears the change flags at its end, so a later call
 * skips an untouched pair, and a test that wants it recomputed moves a body or raises a flag
 * first. Events pile up in the recording handler until take() empties it, so tests drain it
 * between steps. Scripted points replace the real geometry where exact distances matter, and a
 * dispatcher that fails on pool threads checks how errors travel back.
 */
#include "engine/brandor/geometry/narrow_phase.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collision_scene.hpp"
#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {
namespace {

using test_support::expect_vec_near;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec2;
using fendry3d::Vec3;
using testing::CollisionScene;
using testing::RecordingEventHandler;

constexpr float PI = fendry3d::PI;

// Counts what the solver is given over all manifolds, not the tracked points: a point too far away
// can stay in the manifold without becoming a solver contact.
std::size_t solver_contact_count(const ContactPair& pair) {
    std::size_t n = 0;
    for (const ContactManifold& m : pair.manifolds) n += m.data.solver_contacts.size();
    return n;
}

// One collider of a pair asking for events is enough: RestingBox puts this on the box alone and
// still gets its events.
void with_events(ColliderBuilder& b) { b.active_events = ActiveEvents::COLLISION_EVENTS; }

// A dispatcher that hands every pair one manifold holding the scripted points, so a test decides
// exactly what the narrow phase gets to reduce and admit.
class ScriptedDispatcher final : public PersistentQueryDispatcher {
public:
    // Handed out in this order, and a solver contact's contact_id is an index into it, so expected
    // ids in the tests are positions in this list.
    std::vector<TrackedContact> points;
    Vec3 normal1 = Vec3::y_axis();

    fendry3d::QueryResult<bool> intersection_test(const Pose&, const fendry3d::Shape&,
                                                  const fendry3d::Shape&) const override {
        return true;
    }
    // Distance, contact, closest-point and cast queries answer Unsupported and not a made-up
    // value, so a test that came to rely on one would not be given a plausible number.
    fendry3d::QueryResult<float> distance(const Pose&, const fendry3d::Shape&, const fendry3d::Shape&) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::Contact>> contact(const Pose&, const fendry3d::Shape&, const fendry3d::Shape&,
                                                        float) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<fendry3d::ClosestPoints> closest_points(const Pose&, const fendry3d::Shape&, const fendry3d::Shape&,
                                                      float) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes(const Pose&, const fendry3d::Vec3&, const fendry3d::Shape&,
                                                                 const fendry3d::Shape&,
                                                                 const fendry3d::CastOptions&) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes_nonlinear(const fendry3d::NonlinearRigidMotion&,
                                                                           const fendry3d::Shape&,
                                                                           const fendry3d::NonlinearRigidMotion&,
                                                                           const fendry3d::Shape&, float, float,
                                                                           bool) const override {
        return fendry3d::Unsupported{};
    }
    fendry3d::QueryResult<void> contact_manifolds(const Pose& pos12, const fendry3d::Shape&, const fendry3d::Shape&,
                                                  float, std::vector<ContactManifold>& manifolds,
                                                  std::unique_ptr<fendry3d::ContactManifoldsWorkspace>&) const override {
        // Resizing to one keeps a manifold left from an earlier detection along with its data, but
        // the points are replaced whole, so impulses stored in them do not survive.
        manifolds.resize(1);
        manifolds[0].points = points;
        manifolds[0].local_normal1 = normal1;
        // The second normal is the opposite direction expressed in the second shape's frame. Only
        // the rotation of pos12 counts, as a normal has no position.
        manifolds[0].local_normal2 = pos12.inverse_transform_vector(-normal1);
        return {};
    }
    fendry3d::QueryResult<void> contact_manifold_convex_convex(const Pose&, const fendry3d::Shape&,
                                                               const fendry3d::Shape&,
                                                               const fendry3d::NormalConstraints*,
                                                               const fendry3d::NormalConstraints*, float,
                                                               ContactManifold&) const override {
        return fendry3d::Unsupported{};
    }
};

// Lowers point1 by one unit and raises it by the distance, which is how it looks from a shape one
// unit higher: (0, 0.5, 0) with a distance of −0.01 gives (0, −0.51, 0).
TrackedContact scripted_point(const Vec3& point1, float dist) {
    TrackedContact c;
    c.point1 = point1;
    c.point2 = point1 - Vec3::y_axis() * 1.0f + Vec3::y_axis() * dist;
    c.dist = dist;
    return c;
}

// A ground box (fixed) and a unit box resting on it, 0.01 deep: its four bottom corners touch.
struct RestingBox {
    CollisionScene scene;
    RigidBodyHandle ground_body, box_body;
    ColliderHandle ground, box;

    // The ground goes in first, and the tests expect it as collider1. Its top lies at 0.5 and the
    // box's bottom at 0.99 − 0.5 = 0.49. A caller's tweak replaces with_events, so a test that
    // passes its own must switch the events on itself if it wants them.
    explicit RestingBox(const std::function<void(ColliderBuilder&)>& box_tweak = with_events) {
        ground_body = scene.add_body(RigidBodyBuilder::fixed(), Vec3(0, 0, 0));
        ground = scene.add_box(ground_body, {2.0f, 0.5f, 2.0f});
        box_body = scene.add_body(RigidBodyBuilder::dynamic(), Vec3(0, 0.99f, 0));
        box = scene.add_box(box_body, Vec3::repeat(0.5f), box_tweak);
    }
    // Throws when the pair is gone, which ends the test with a message instead of a null
    // dereference. The reference is to the narrow phase's own pair, so ask again after a detection
    // that may drop it.
    const ContactPair& pair() const {
        const ContactPair* p = scene.narrow_phase.contact_pair(ground, box);
        if (p == nullptr) throw std::runtime_error("no contact pair");
        return *p;
    }
};

TEST(NarrowPhase, OverlappingCuboidsKeepAPersistentManifoldWithWarmStartData) {
    RestingBox w;
    w.scene.detect();
    // The broad phase reports changes and not standing pairs: one added pair now, and nothing in
    // the next detection, where the boxes still overlap.
    ASSERT_EQ(w.scene.pair_events.size(), 1u);
    EXPECT_EQ(w.scene.pair_events[0], BroadPhasePairEvent::add_pair(ColliderPair(w.ground, w.box)));
    EXPECT_EQ(w.scene.narrow_phase.contact_pair_count(), 1u);
    // Found in either order.
    EXPECT_EQ(w.scene.narrow_phase.contact_pair(w.box, w.ground), &w.pair());

    {
        const ContactPair& pair = w.pair();
        EXPECT_EQ(pair.collider1, w.ground);
        EXPECT_EQ(pair.collider2, w.box);
        ASSERT_EQ(pair.manifolds.size(), 1u);
        const ContactManifold& m = pair.manifolds[0];
        ASSERT_EQ(m.points.size(), 4u);
        ASSERT_EQ(m.data.solver_contacts.size(), 4u);
        expect_vec_near(m.data.normal, Vec3::y_axis(), 1e-6f);
        EXPECT_EQ(m.data.rigid_body1, std::optional<RigidBodyHandle>(w.ground_body));
        EXPECT_EQ(m.data.rigid_body2, std::optional<RigidBodyHandle>(w.box_body));
        EXPECT_EQ(m.data.solver_flags, SolverFlags::COMPUTE_IMPULSES);
        for (const SolverContact& c : m.data.solver_contacts) {
            // A first contact has no earlier point to match, so it is marked new and starts
            // without warm-start impulses. The mark is a float, 1 or 0, not a bool.
            EXPECT_EQ(c.is_new, 1.0f);
            EXPECT_EQ(c.warmstart_impulse, 0.0f);
            EXPECT_NEAR(c.dist, -0.01f, 1e-5f);
            EXPECT_NEAR(c.point.y, 0.495f, 1e-5f);  // midway between the two surfaces
            EXPECT_EQ(c.friction, 0.5f);
        }
    }

    // The solver leaves its impulses in the tracked contacts.
    std::map<std::pair<uint32_t, uint32_t>, ContactData> impulses;
    {
        ContactManifold& m = w.scene.narrow_phase.contact_pair_mut(w.ground, w.box)->manifolds[0];
        // Plays the solver's part. Each point gets its own multiple, so data attached to the wrong
        // point would show: the first gets a start normal impulse of 0.1 and the fourth 0.4. The
        // normal impulse is twice the start value, which tells the two apart when the warm start
        // is read below.
        for (std::size_t k = 0; k < m.points.size(); ++k) {
            const float s = float(k + 1);
            ContactData& d = m.points[k].data;
            d.start_friction_impulse = Vec2(0.01f * s, -0.02f * s);
            d.normal_impulse = 0.2f * s;
            d.start_normal_impulse = 0.1f * s;
            d.start_twist_impulse = 0.003f * s;
            // Keyed by the pair of features, because a recomputed manifold may list the same
            // corners in another order.
            impulses[{m.points[k].feature1.value, m.points[k].feature2.value}] = d;
        }
    }

    // A sideways move of 0.002 forces the full computation; the same corners touch again.
    w.scene.move_body(w.box_body, Vec3(0.002f, 0.99f, 0));
    w.scene.detect();
    EXPECT_TRUE(w.scene.pair_events.empty());
    // The first round looks at the manifold recomputed after the move. The detect() at the end of
    // the loop body changes nothing, so the second round looks at what a skipped pair has kept.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "recomputed" : "skipped");
        const ContactManifold& m = w.pair().manifolds.at(0);
        ASSERT_EQ(m.points.size(), 4u);
        for (const TrackedContact& c : m.points) {
            const auto found = impulses.find({c.feature1.value, c.feature2.value});
            ASSERT_NE(found, impulses.end()) << "a feature pair did not reappear";
            EXPECT_EQ(c.data, found->second);
        }
        ASSERT_EQ(m.data.solver_contacts.size(), 4u);
        for (const SolverContact& sc : m.data.solver_contacts) {
            // contact_id leads from a solver contact back to its tracked point. The two lists need
            // not run in parallel, since the selection can drop and reorder points.
            const ContactData& d = m.points.at(sc.contact_id).data;
            // The warm start reads the start impulses stored with the point, 0.1 for the first
            // one, and not its normal_impulse of 0.2.
            EXPECT_EQ(sc.warmstart_impulse, d.start_normal_impulse);
            EXPECT_EQ(sc.warmstart_tangent_impulse, d.start_friction_impulse);
            EXPECT_EQ(sc.warmstart_twist_impulse, d.start_twist_impulse);
            EXPECT_EQ(sc.is_new, 0.0f);
        }
        // Nothing changes in the next detection: the pair is skipped and keeps all of it.
        w.scene.detect();
    }
}

TEST(NarrowPhase, SeparatingProducesTheLostPairEventAfterTheStart) {
    RestingBox w;
    w.scene.detect();
    const auto started = w.scene.events.take();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].event.is_started());
    EXPECT_EQ(started[0].event.flags, CollisionEventFlags::empty());
    EXPECT_TRUE(started[0].with_pair);
    // The flag is set before the handler runs, so a handler that reads the pair already finds it
    // marked as started.
    EXPECT_TRUE(started[0].pair_start_event_emitted);

    w.scene.move_body(w.box_body, Vec3(0, 3.0f, 0));
    // At a height of 3 the boxes are 2 apart, far beyond the loosened broad-phase boxes, so the
    // pair is deleted in the same detection.
    w.scene.detect();
    ASSERT_EQ(w.scene.pair_events.size(), 1u);
    EXPECT_EQ(w.scene.pair_events[0], BroadPhasePairEvent::delete_pair(ColliderPair(w.ground, w.box)));
    EXPECT_EQ(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
    const auto stopped = w.scene.events.take();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_TRUE(stopped[0].event.is_stopped());
    EXPECT_EQ(stopped[0].event.collider1, w.ground);
    EXPECT_EQ(stopped[0].event.collider2, w.box);
    // The handler still receives the pair although the lookup above finds nothing afterwards: the
    // event is raised before the pair goes, with its start mark already taken back.
    EXPECT_TRUE(stopped[0].with_pair);
    EXPECT_FALSE(stopped[0].pair_start_event_emitted);
}

// A pair the broad phase loses raises a stopped event exactly when it had solver contacts, whether
// or not the solver took them: a pair whose solver groups do not meet has contacts all the same.
TEST(NarrowPhase, ALostPairStopsWhenItHadSolverContacts) {
    struct Case {
        const char* what;
        // Where the box goes after the first detection, which finds the pair touching.
        std::optional<float> then_height;
        // When false, the box has groups 0x2 and the ground 0x1, which share no bit, so the
        // contacts exist but get no impulses.
        bool solver_groups_meet;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"touching", std::nullopt, true, true},
        {"touching, solver groups apart", std::nullopt, false, true},
        // 0.01 apart: its contacts stopped then, and the broad phase still keeps the pair.
        {"apart", 1.01f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This tweak takes the place of with_events, so it has to ask for the events as well.
        RestingBox w([&](ColliderBuilder& b) {
            b.active_events = ActiveEvents::COLLISION_EVENTS;
            if (!c.solver_groups_meet) b.solver_groups = CollisionGroups(0x2, 0x2);
        });
        if (!c.solver_groups_meet) w.scene.colliders.index_mut(w.ground).solver_groups = CollisionGroups(0x1, 0x1);
        w.scene.detect();
        if (c.then_height) {
            w.scene.move_body(w.box_body, Vec3(0, *c.then_height, 0));
            w.scene.detect();
        }
        // The pair must still be there before the last move, or its loss would not be tested. The
        // events so far are then thrown away, so that the count below belongs to the final
        // detection.
        ASSERT_NE(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
        (void)w.scene.events.take();

        w.scene.move_body(w.box_body, Vec3(0, 3.0f, 0));
        w.scene.detect();
        ASSERT_EQ(w.scene.pair_events.size(), 1u);
        EXPECT_EQ(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
        const auto stopped = w.scene.events.take();
        ASSERT_EQ(stopped.size(), c.stops ? 1u : 0u);
        if (c.stops) {
            EXPECT_TRUE(stopped[0].event.is_stopped());
            EXPECT_TRUE(stopped[0].with_pair);
        }
    }
}

// A row of overlapping boxes (each touches the next), a sensor among them and a collider removed
// since, for the pair-event tests; `handles` lists them all in that order.
struct PairEventScene {
    CollisionScene scene;
    std::vector<ColliderHandle> handles;

    PairEventScene() {
        // Boxes one unit wide set 0.9 apart overlap their neighbours by 0.1, while those two
        // places apart leave a gap of 0.8.
        for (int i = 0; i < 24; ++i) {
            handles.push_back(scene.add_dynamic_box({0.9f * float(i), 0, 0}, Vec3::repeat(0.5f), with_events).second);
        }
        handles.push_back(
            scene.add_dynamic_box({0, 2.0f, 0}, Vec3::repeat(0.5f), [](ColliderBuilder& b) { b.sensor = true; })
                .second);
        const ColliderHandle gone = scene.add_dynamic_box({0, 4.0f, 0}, Vec3::repeat(0.5f)).second;
        (void)scene.colliders.remove_internal(gone);
        // The stale handle is listed on purpose: batches then name a collider that is no longer in
        // the set.
        handles.push_back(gone);
        // detect() would do this step, but these scenes call the narrow phase directly, so the
        // bodies must join their islands here before pairs and contacts refer to them.
        for (const RigidBodyHandle body : scene.bodies.take_modified()) {
            scene.islands.update_rigid_body_membership(scene.bodies, body);
        }
    }

    void detect_contacts() {
        // Runs the contact pass alone. No broad phase finds pairs here, so the graph holds just
        // what the test's batches put into it.
        scene.narrow_phase.compute_contacts(0.002f, scene.dt, scene.islands, scene.bodies, scene.colliders, scene.joints,
                                            scene.hooks, scene.events);
    }

    // Every edge's colliders in edge order, then each collider's pairs in the order its lists give.
    std::vector<ColliderPair> graph_walk() const {
        const NarrowPhase& np = scene.narrow_phase;
        std::vector<ColliderPair> walk;
        for (const auto& edge : np.contact_pair_edges()) walk.emplace_back(edge.weight.collider1, edge.weight.collider2);
        for (const ColliderHandle handle : handles) {
            const ColliderGraphIndices* ids = np.graph_indices.get(handle.id);
            // A collider with no place in the contact graph, such as one not paired so far, adds
            // nothing to the walk.
            if (ids == nullptr || !ids->is_in_contact_graph()) continue;
            np.contact_graph.for_each_interaction_with(
                ids->contact_graph_index, [&](const ColliderHandle& c1, const ColliderHandle& c2, const ContactPair&) {
                    walk.emplace_back(c1, c2);
                });
        }
        return walk;
    }
};

// The broad phase's events of one detection are applied together; the result must be exactly that
// of applying them one by one in their order (a lost pair by `remove_pair` by sensor, a found one
// by `add_pair`): the same edges in the same order, the same order of every collider's pairs (the
// contact pass, the solver and the islands walk both), the same stopped events and the same
// bodies woken. The batches mix finding and losing the same pairs, repeats, pairs either way
// round, pairs of a sensor and of a removed collider, and are long enough to be looked up on the
// pool as well as short.
TEST(NarrowPhase, PairEventsAppliedTogetherMatchThemAppliedOneByOne) {
    for (const std::size_t width : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE("pool width " + std::to_string(width));
        // The limit lasts as long as this object, one turn of the loop. A width of 1 leaves the
        // work to the calling thread.
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, width);
        PairEventScene together;
        PairEventScene one_by_one;
        // A fixed seed gives the same batches on each run, so a failure can be repeated.
        uint32_t state = 12345;
        const auto next = [&] {
            state = state * 1103515245u + 12345u;
            // Takes the upper bits of the state, as the low bits of such a generator repeat after
            // a short period. The result lies between 0 and 32767.
            return (state >> 16) & 0x7fff;
        };
        const std::size_t n = together.handles.size();
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<BroadPhasePairEvent> batch;
            const std::size_t length = round % 2 == 0 ? 600 : 40;
            for (std::size_t k = 0; k < length; ++k) {
                // Half of the pairs are neighbours in the row, which touch, so that losing them stops
                // contacts; the others any two colliders.
                std::size_t a = next() % n;
                std::size_t b = next() % 2 == 0 ? (a + 1) % n : next() % n;
                // Avoids a pair of a collider with itself. With 26 handles the next index, wrapped
                // at the end, differs from a.
                if (a == b) b = (a + 1) % n;
                if (next() % 2 == 0) std::swap(a, b);
                // Handles of one scene serve for both. The two are built by the same steps, so
                // equal handles mean matching colliders, and the walks can be compared directly.
                const ColliderPair pair(together.handles[a], together.handles[b]);
                // Five in nine events add a pair and four lose one, so the graph tends to fill and
                // there is something to lose.
                batch.push_back(next() % 9 < 5 ? BroadPhasePairEvent::add_pair(pair)
                                               : BroadPhasePairEvent::delete_pair(pair));
            }
            together.scene.narrow_phase.apply_pair_events(together.scene.islands, together.scene.colliders,
                                                          together.scene.bodies, batch, together.scene.events);
            CollisionScene& s = one_by_one.scene;
            // The reference result: the same batch, one event at a time through the single-pair
            // calls.
            for (const BroadPhasePairEvent& event : batch) {
                if (event.kind == BroadPhasePairEvent::Kind::AddPair) {
                    s.narrow_phase.add_pair(s.colliders, event.pair);
                } else {
                    s.narrow_phase.remove_pair(s.islands, s.colliders, s.bodies, event.pair, s.events,
                                               PairRemovalMode::BySensor);
                }
            }
            // Stops at the first difference in edges or in their order, because later rounds build
            // on this graph and would only repeat the failure.
            ASSERT_EQ(together.graph_walk(), one_by_one.graph_walk());
            const auto events_together = together.scene.events.take();
            const auto events_one_by_one = s.events.take();
            ASSERT_EQ(events_together.size(), events_one_by_one.size());
            for (std::size_t k = 0; k < events_together.size(); ++k) {
                EXPECT_EQ(events_together[k].event, events_one_by_one[k].event) << "event " << k;
                EXPECT_EQ(events_together[k].with_pair, events_one_by_one[k].with_pair) << "event " << k;
            }
            for (const ColliderHandle handle : together.handles) {
                const Collider* collider = together.scene.colliders.get(handle);
                if (collider == nullptr) continue;
                const RigidBodyHandle body = *collider->parent_handle();
                // Waking a body shows in its sleep timer, so equal timers mean that the same
                // bodies were woken in both scenes. The removed collider was passed over above,
                // and those left all have a parent.
                EXPECT_EQ(together.scene.bodies.index(body).sleep_ready_time, s.bodies.index(body).sleep_ready_time);
            }
            // Contacts on the pairs found, so that the next round's losses stop some.
            together.detect_contacts();
            // Both scenes need this pass, or the next batch would find touching pairs in one and
            // not in the other.
            one_by_one.detect_contacts();
            (void)together.scene.events.take();
            (void)s.events.take();
            // Lost pairs raise stopped events: the rounds must lose touching pairs at all.
            if (round == 2) {
                // Guards the test itself: with no stopped event, the comparisons of events would
                // hold for two empty lists.
                EXPECT_FALSE(events_together.empty());
            }
            // The bodies' sleep timers count again, so that a wake-up shows in the next round.
            for (auto [handle, body] : together.scene.bodies.iter_mut_internal()) body.sleep_ready_time = 1.0f;
            for (auto [handle, body] : s.bodies.iter_mut_internal()) body.sleep_ready_time = 1.0f;
        }
    }
}

TEST(NarrowPhase, ContactsLostWithinTheBroadPhaseStopBeforeThePairGoes) {
    RestingBox w;
    w.scene.detect();
    (void)w.scene.events.take();

    // 0.01 apart: beyond the prediction, but the loosened boxes still overlap.
    w.scene.move_body(w.box_body, Vec3(0, 1.01f, 0));
    // The box's bottom is now at 0.51 over a ground top of 0.5, so the contact ends while the pair
    // stays.
    w.scene.detect();
    EXPECT_TRUE(w.scene.pair_events.empty());
    ASSERT_NE(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
    EXPECT_FALSE(w.pair().has_any_active_contact());
    // The mark is taken back with the stopped event, which is why losing the pair later stays
    // silent.
    EXPECT_FALSE(w.pair().start_event_emitted);
    const auto stopped = w.scene.events.take();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_TRUE(stopped[0].event.is_stopped());

    // Then the broad phase loses it: no second stopped event, since nothing touched.
    w.scene.move_body(w.box_body, Vec3(0, 3.0f, 0));
    w.scene.detect();
    ASSERT_EQ(w.scene.pair_events.size(), 1u);
    EXPECT_TRUE(w.scene.events.take().empty());
}

TEST(NarrowPhase, ContactKindsGiveTheirSolverContactsAndNormals) {
    // Distance from the centre of a unit box to its edge once it is turned by 45 degrees, about
    // 0.707. The next value is the distance from the centre of a 0.4 cube to its corner, about
    // 0.346.
    const float reach2 = 0.5f * std::sqrt(2.0f);
    const float reach3 = 0.2f * std::sqrt(3.0f);
    // Turned about x, the first box points an edge along x upwards; turned about y, the second
    // points an edge along y downwards. The two edges cross at a single place.
    const Quat about_x = Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f);
    const Quat about_y = Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f);
    const Vec3 corner = Vec3::repeat(-0.2f);
    // Turns the direction of one corner to −z, so that the cube stands on that corner.
    const Quat balanced = Quat::rotation_between(corner.normalize(), -Vec3::z_axis());
    struct Case {
        const char* name;
        Pose pose1, pose2;
        Vec3 h1, h2;
        // Zero means that the number of tracked points is not checked, as it depends on how the
        // faces are clipped.
        std::size_t points;
        std::size_t solver_contacts;
        Vec3 normal;
    };
    // The heights place each pair 0.01 deep: 0.5 + 0.3 − 0.01 = 0.79 for the faces, about 1.404
    // for the crossed edges, and about 0.836 for the cube on its corner.
    const Case cases[] = {
        {"face_face", Pose::identity(), Pose::from_translation({0.1f, 0, 0.79f}), Vec3(1.0f, 1.0f, 0.5f),
         Vec3::repeat(0.3f), 4, 4, Vec3::z_axis()},
        // Equal faces give every corner twice; the reduction keeps four of the eight.
        {"equal_faces", Pose::identity(), Pose::from_translation({0, 0, 0.99f}), Vec3::repeat(0.5f),
         Vec3::repeat(0.5f), 8, 4, Vec3::z_axis()},
        // Only the crossing lies within the prediction; the far clipped points give no contact.
        {"edge_edge", Pose::from_rotation(about_x), Pose(about_y, Vec3(0, 0, 2.0f * reach2 - 0.01f)),
         Vec3::repeat(0.5f), Vec3::repeat(0.5f), 0, 1, Vec3::z_axis()},
        {"vertex_face", Pose::identity(), Pose(balanced, Vec3(0.1f, -0.05f, 0.5f + reach3 - 0.01f)),
         Vec3(1.0f, 1.0f, 0.5f), Vec3::repeat(0.2f), 0, 1, Vec3::z_axis()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollisionScene scene;
        const RigidBodyHandle b1 = scene.add_body(RigidBodyBuilder::dynamic(), c.pose1);
        const ColliderHandle c1 = scene.add_box(b1, c.h1);
        const RigidBodyHandle b2 = scene.add_body(RigidBodyBuilder::dynamic(), c.pose2);
        const ColliderHandle c2 = scene.add_box(b2, c.h2);
        scene.detect();
        const ContactPair* pair = scene.narrow_phase.contact_pair(c1, c2);
        ASSERT_NE(pair, nullptr);
        ASSERT_EQ(pair->manifolds.size(), 1u);
        if (c.points != 0) {
            EXPECT_EQ(pair->manifolds[0].points.size(), c.points);
        }
        EXPECT_EQ(solver_contact_count(*pair), c.solver_contacts);
        expect_vec_near(pair->manifolds[0].data.normal, c.normal, 1e-5f);
        for (const SolverContact& sc : pair->manifolds[0].data.solver_contacts) EXPECT_NEAR(sc.dist, -0.01f, 1e-4f);
    }
}

TEST(NarrowPhase, SelectionOfSolverContactPoints) {
    // The largest distance at which a point still counts as a candidate.
    const float p = 0.005f;
    // Eight points in the plane y = 0 with the normal along y. Point 2 is the deepest; of the
    // others within the prediction, point 3 is farthest from it (point 5 is farther but beyond the
    // prediction); about the line 2–3, point 7 has the smallest signed value and point 1 the
    // largest.
    const std::vector<TrackedContact> eight = {
        scripted_point({0, 0, 0}, -0.001f),    scripted_point({1, 0, 0}, -0.002f),
        scripted_point({0.2f, 0, 0.5f}, -0.01f), scripted_point({-1, 0, -1}, 0.0f),
        scripted_point({1, 0, 1}, -0.003f),   scripted_point({-2, 0, 2}, 0.1f),
        scripted_point({0.5f, 0, -0.5f}, 0.004f), scripted_point({-0.5f, 0, 0.8f}, 0.0f),
    };
    struct Case {
        const char* name;
        std::vector<TrackedContact> points;
        // The order counts: the deepest point, the one farthest from it, then the smallest and the
        // largest signed value about the line through those two.
        std::vector<uint32_t> expected;
    };
    // In the first row point 3 lies at a squared distance of 3.69 from point 2. Taking 1.5·dx −
    // 1.2·dz from point 2 as the signed value gives −1.41 for point 7, 1.65 for point 6 and 1.8
    // for point 1. With four points or fewer all are taken in order, even one 0.1 away, so
    // distance has to be checked elsewhere.
    const Case cases[] = {
        {"eight", eight, {2, 3, 7, 1}},
        {"four_all_in_order",
         {eight[5], eight[0], eight[2], eight[1]},
         {0, 1, 2, 3}},
        // One candidate left after a and b: it is both the smallest and the largest.
        {"single_candidate",
         {scripted_point({0, 0, 0}, -0.01f), scripted_point({1, 0, 0}, 0.1f), scripted_point({2, 0, 0}, 0.0f),
          scripted_point({0, 0, 1}, 0.0f), scripted_point({3, 0, 3}, 0.2f)},
         {0, 2, 3}},
        // Nothing but a and b within the prediction.
        {"two_only",
         {scripted_point({0, 0, 0}, 0.001f), scripted_point({1, 0, 0}, 0.1f), scripted_point({2, 0, 0}, -0.004f),
          scripted_point({0, 0, 1}, 0.1f), scripted_point({3, 0, 3}, 0.2f)},
         {2, 0}},
        // The only other point within the prediction coincides with the deepest one.
        {"b_at_a",
         {scripted_point({1, 0, 1}, -0.02f), scripted_point({1, 0, 1}, 0.0f), scripted_point({2, 0, 0}, 0.1f),
          scripted_point({0, 0, 1}, 0.1f), scripted_point({3, 0, 3}, 0.2f)},
         {0}},
        // Ties keep the first candidate: two equally deep points, then two equally far ones.
        {"ties",
         {scripted_point({0, 0, 0}, 0.0f), scripted_point({1, 0, 0}, -0.01f), scripted_point({2, 0, 0}, -0.01f),
          scripted_point({0, 0, 1}, 0.1f), scripted_point({3, 0, 3}, 0.2f)},
         {1, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContactManifold m;
        m.points = c.points;
        m.local_normal1 = Vec3::y_axis();
        std::array<uint32_t, MAX_SOLVER_CONTACTS> chosen{};
        const std::size_t n = select_solver_contact_points(m, p, chosen);
        // The array has a fixed size, and just its first n entries are a result; the rest are
        // still the zeros it began with.
        EXPECT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.begin() + n), c.expected);
    }
}

TEST(NarrowPhase, EightPointsAreReducedToFourSolverContactsInOrder) {
    auto dispatcher = std::make_shared<ScriptedDispatcher>();
    // The points of the previous test raised to y = 0.5, the top of the lower box. Height does not
    // affect the choice, so the same four indices are expected after a whole detection.
    dispatcher->points = {
        scripted_point({0, 0.5f, 0}, -0.001f),      scripted_point({1, 0.5f, 0}, -0.002f),
        scripted_point({0.2f, 0.5f, 0.5f}, -0.01f), scripted_point({-1, 0.5f, -1}, 0.0f),
        scripted_point({1, 0.5f, 1}, -0.003f),      scripted_point({-2, 0.5f, 2}, 0.1f),
        scripted_point({0.5f, 0.5f, -0.5f}, 0.004f), scripted_point({-0.5f, 0.5f, 0.8f}, 0.0f),
    };
    CollisionScene scene(dispatcher);
    const auto [b1, c1] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
    const auto [b2, c2] = scene.add_dynamic_box({0, 0.99f, 0}, Vec3::repeat(0.5f));
    scene.detect();
    const ContactPair* pair = scene.narrow_phase.contact_pair(c1, c2);
    ASSERT_NE(pair, nullptr);
    const std::vector<SolverContact>& contacts = pair->manifolds.at(0).data.solver_contacts;
    std::vector<uint32_t> ids;
    for (const SolverContact& sc : contacts) ids.push_back(sc.contact_id);
    // The ids still refer to the eight tracked points, not to places in the reduced list, which is
    // what lets impulses find their way back.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 7, 1}));
    ASSERT_EQ(contacts.size(), 4u);
    // Without skins the distance is passed on unchanged, so it can be compared exactly: the
    // deepest point comes first and point 1 last.
    EXPECT_EQ(contacts[0].dist, -0.01f);
    EXPECT_EQ(contacts[3].dist, -0.002f);
}

TEST(NarrowPhase, SpeculativeContactsAreAdmittedWithinThePrediction) {
    struct Case {
        const char* name;
        float dist;
        float skin;
        // Velocity of the upper body; the lower one is at rest. At −0.01 m/s it covers 0.0005 m in
        // the substep, short of the missing 0.001, while at −1 m/s it covers 0.05 m. Sliding adds
        // nothing along the normal.
        Vec3 velocity2;
        bool admitted;
    };
    // Prediction 0.005, substep 0.05 s: a point 0.006 away needs an approach faster than
    // 0.001 / 0.05 = 0.02 m/s along the normal.
    const Case cases[] = {
        {"within", 0.004f, 0.0f, Vec3::zeros(), true},
        {"beyond_at_rest", 0.006f, 0.0f, Vec3::zeros(), false},
        {"beyond_slowly_approaching", 0.006f, 0.0f, Vec3(0, -0.01f, 0), false},
        {"beyond_closing_in_time", 0.006f, 0.0f, Vec3(0, -1.0f, 0), true},
        {"beyond_receding", 0.006f, 0.0f, Vec3(0, 1.0f, 0), false},
        {"beyond_sliding", 0.006f, 0.0f, Vec3(3.0f, 0, 0), false},
        // Skins are taken off the distance: 0.008 − 2 × 0.002 = 0.004.
        {"within_after_skins", 0.008f, 0.002f, Vec3::zeros(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dispatcher = std::make_shared<ScriptedDispatcher>();
        dispatcher->points = {scripted_point({0.1f, 0.5f, 0.2f}, c.dist)};
        CollisionScene scene(dispatcher);
        // Both boxes get the skin, so it comes off the distance twice.
        const auto skin = [&](ColliderBuilder& b) { b.contact_skin = c.skin; };
        const RigidBodyHandle b1 = scene.add_body(RigidBodyBuilder::dynamic(), Vec3(0, 0, 0));
        const ColliderHandle c1 = scene.add_box(b1, Vec3::repeat(0.5f), skin);
        RigidBodyBuilder moving = RigidBodyBuilder::dynamic();
        moving.linear_velocity = c.velocity2;
        // Overlapping boxes, so the broad phase pairs them; the points are the script's.
        const RigidBodyHandle b2 = scene.add_body(moving, Vec3(0, 0.99f, 0));
        const ColliderHandle c2 = scene.add_box(b2, Vec3::repeat(0.5f), skin);
        scene.detect();
        const ContactPair* pair = scene.narrow_phase.contact_pair(c1, c2);
        // Asserted apart from the contact count, so that a refused point is not mistaken for a
        // pair the broad phase missed.
        ASSERT_NE(pair, nullptr);
        ASSERT_EQ(solver_contact_count(*pair), c.admitted ? 1u : 0u);
        if (c.admitted) {
            EXPECT_NEAR(pair->manifolds[0].data.solver_contacts[0].dist, c.dist - 2.0f * c.skin, 1e-7f);
        }
    }
}

TEST(NarrowPhase, SweepingBodiesWidenThePredictionTowardsEachOther) {
    struct Case {
        const char* name;
        float gap;
        float sweep;
        Vec3 velocity;
        std::size_t contacts;
    };
    // A box above the ground. Sweeping 1 m ahead at 1 m/s towards it, a gap of 0.006 beyond the
    // prediction is closed within the 0.05 s substep, so the four corners count. A sweeping box
    // whose box cannot reach the ground within a second at its velocity gets no contacts, even
    // within the prediction; without sweeping it keeps them.
    const Case cases[] = {
        {"approaching", 0.006f, 1.0f, Vec3(0, -1.0f, 0), 4},
        {"receding", 0.004f, 1.0f, Vec3(0, 1.0f, 0), 0},
        {"sweeping_at_rest", 0.004f, 1.0f, Vec3::zeros(), 0},
        {"not_sweeping_receding", 0.004f, 0.0f, Vec3(0, 1.0f, 0), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollisionScene scene;
        const RigidBodyHandle ground_body = scene.add_body(RigidBodyBuilder::fixed(), Vec3(0, 0, 0));
        const ColliderHandle ground = scene.add_box(ground_body, {2.0f, 0.5f, 2.0f});
        RigidBodyBuilder sweeping = RigidBodyBuilder::dynamic();
        // Zero leaves the body without sweeping, which the last row uses for comparison: the same
        // gap and velocity as the receding box, but with its contacts kept.
        sweeping.sweep_prediction = c.sweep;
        sweeping.linear_velocity = c.velocity;
        // The ground's top is at 0.5 and the box is half a unit from centre to bottom, so a height
        // of 1 + gap leaves exactly the gap between them.
        const RigidBodyHandle box_body = scene.add_body(sweeping, Vec3(0, 1.0f + c.gap, 0));
        const ColliderHandle box = scene.add_box(box_body, Vec3::repeat(0.5f));
        scene.detect();
        const ContactPair* pair = scene.narrow_phase.contact_pair(ground, box);
        // The pair exists in each row, also where no contact is expected, so a count of zero comes
        // from the contact pass and not from the broad phase.
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(solver_contact_count(*pair), c.contacts);
        for (const ContactManifold& m : pair->manifolds) {
            for (const SolverContact& sc : m.data.solver_contacts) EXPECT_NEAR(sc.dist, c.gap, 1e-5f);
        }
    }
}

// A default dispatcher that fails on every pool thread and, on the calling thread, waits for a
// pool thread to have failed first, so the failure that reaches the caller surely comes from the pool.
class FailingOnPoolThreads final : public PersistentQueryDispatcher {
public:
    // Takes the id of the thread that will call detect(); a manifold call from another thread is
    // then known to come from the pool.
    explicit FailingOnPoolThreads(std::thread::id caller) : caller_(caller) {}

    // Set by pool threads and read by the caller, hence atomic; mutable because the dispatcher's
    // methods are const.
    mutable std::atomic<bool> failed{false};

    // This and the other queries go straight to the default dispatcher. The one that misbehaves is
    // contact_manifolds.
    fendry3d::QueryResult<bool> intersection_test(const Pose& p, const fendry3d::Shape& s1,
                                                  const fendry3d::Shape& s2) const override {
        return inner_.intersection_test(p, s1, s2);
    }
    fendry3d::QueryResult<float> distance(const Pose& p, const fendry3d::Shape& s1,
                                          const fendry3d::Shape& s2) const override {
        return inner_.distance(p, s1, s2);
    }
    fendry3d::QueryResult<std::optional<fendry3d::Contact>> contact(const Pose& p, const fendry3d::Shape& s1,
                                                                    const fendry3d::Shape& s2,
                                                                    float prediction) const override {
        return inner_.contact(p, s1, s2, prediction);
    }
    fendry3d::QueryResult<fendry3d::ClosestPoints> closest_points(const Pose& p, const fendry3d::Shape& s1,
                                                                  const fendry3d::Shape& s2,
                                                                  float max_dist) const override {
        return inner_.closest_points(p, s1, s2, max_dist);
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes(
        const Pose& p, const fendry3d::Vec3& v, const fendry3d::Shape& s1, const fendry3d::Shape& s2,
        const fendry3d::CastOptions& options) const override {
        return inner_.cast_shapes(p, v, s1, s2, options);
    }
    fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> cast_shapes_nonlinear(
        const fendry3d::NonlinearRigidMotion& m1, const fendry3d::Shape& s1, const fendry3d::NonlinearRigidMotion& m2,
        const fendry3d::Shape& s2, float start, float end, bool stop_at_penetration) const override {
        return inner_.cast_shapes_nonlinear(m1, s1, m2, s2, start, end, stop_at_penetration);
    }
    fendry3d::QueryResult<void> contact_manifolds(const Pose& p, const fendry3d::Shape& s1, const fendry3d::Shape& s2,
                                                  float prediction, std::vector<ContactManifold>& ms,
                                                  std::unique_ptr<fendry3d::ContactManifoldsWorkspace>& ws) const override {
        if (std::this_thread::get_id() != caller_) {
            // Set before the panic, since nothing after the panic runs and the calling thread is
            // waiting for it.
            failed = true;
            fendry3d::panic("manifold routine failed on a pool thread");
        }
        // Bounds the wait at ten seconds, so that a run in which no pool thread picks up a pair
        // goes on to report a failure instead of hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!failed && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        return inner_.contact_manifolds(p, s1, s2, prediction, ms, ws);
    }
    fendry3d::QueryResult<void> contact_manifold_convex_convex(const Pose& p, const fendry3d::Shape& s1,
                                                               const fendry3d::Shape& s2,
                                                               const fendry3d::NormalConstraints* n1,
                                                               const fendry3d::NormalConstraints* n2, float prediction,
                                                               ContactManifold& m) const override {
        return inner_.contact_manifold_convex_convex(p, s1, s2, n1, n2, prediction, m);
    }

private:
    std::thread::id caller_;
    DefaultQueryDispatcher inner_;
};

// Many separate resting pairs, far enough apart not to meet each other.
void add_resting_pairs(CollisionScene& scene, int count, const std::function<void(ColliderBuilder&)>& tweak = {}) {
    for (int i = 0; i < count; ++i) {
        // Pairs stand 10 apart, leaving 9 between unit boxes, so each box meets its own partner
        // alone. The tweak runs twice per pair, first for the lower box and then for the upper
        // one.
        const float x = 10.0f * float(i);
        scene.add_dynamic_box({x, 0, 0}, Vec3::repeat(0.5f), tweak);
        scene.add_dynamic_box({x, 0.99f, 0}, Vec3::repeat(0.5f), tweak);
    }
}

TEST(NarrowPhase, FailureOnAPoolThreadReachesTheCaller) {
    // With a single hardware thread the caller does all the work itself, and the failure under
    // test cannot happen.
    if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "the pool has no worker thread";
    auto dispatcher = std::make_shared<FailingOnPoolThreads>(std::this_thread::get_id());
    CollisionScene scene(dispatcher);
    // Enough pairs that some are left for the pool while the caller is held up in its first
    // manifold.
    add_resting_pairs(scene, 256);
    try {
        scene.detect();
        ADD_FAILURE() << "the failure was lost";
    } catch (const fendry3d::Panic& p) {
        // The panic must arrive with its type and its message intact. TBB cancels the remaining
        // work and rethrows the exception on the thread that waits for it.
        EXPECT_STREQ(p.what(), "manifold routine failed on a pool thread");
    }
    EXPECT_TRUE(dispatcher->failed);
}

TEST(NarrowPhase, SolverContactHookRunsOnlyOnTheCallingThread) {
    CollisionScene scene;
    add_resting_pairs(scene, 64, [](ColliderBuilder& b) {
        b.active_hooks = ActiveHooks::MODIFY_SOLVER_CONTACTS | ActiveHooks::FILTER_CONTACT_PAIRS;
    });
    scene.detect();
    // One call per pair, although both boxes of a pair ask for the hook.
    EXPECT_EQ(scene.hooks.filter_calls(), 64);
    EXPECT_EQ(scene.hooks.modify_calls(), 64);
    for (const std::thread::id id : scene.hooks.modify_threads()) EXPECT_EQ(id, std::this_thread::get_id());
    for (std::size_t e = 0; e < scene.narrow_phase.contact_pair_count(); ++e) {
        // The hook's default action halves the friction of 0.5 that two boxes with default
        // friction get. A value of 0.125 would mean that it ran twice.
        for (const SolverContact& c : scene.narrow_phase.contact_pair_at(EdgeIndex(e)).manifolds.at(0).data.solver_contacts)
            EXPECT_EQ(c.friction, 0.25f);
    }
}

// The hook calls the host, which sees its calls in the order of the pairs' edges, whichever pool
// tasks finish first. Only some pairs ask for it.
TEST(NarrowPhase, SolverContactHookRunsInTheOrderOfThePairsEdges) {
    CollisionScene scene;
    // Counts tweak calls. Boxes 0 and 1 belong to pair 0, boxes 2 and 3 to pair 1, so half the
    // count is the pair's number, and pairs 0, 3 and so on up to 117 get the hook: 40 of 120.
    int boxes = 0;
    add_resting_pairs(scene, 120, [&](ColliderBuilder& b) {
        b.active_hooks = ActiveHooks::FILTER_CONTACT_PAIRS;
        // Every third pair (two boxes each).
        if ((boxes++ / 2) % 3 == 0) b.active_hooks = b.active_hooks | ActiveHooks::MODIFY_SOLVER_CONTACTS;
    });
    // The first pairs created finish last.
    scene.hooks.contact_filter = [](const PairFilterContext& ctx) -> std::optional<SolverFlags> {
        // Index below 8 means the boxes of the first four pairs in this fresh scene. Delaying them
        // makes the order of finishing differ from the order of the edges.
        if (ctx.collider1.id.index < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return SolverFlags::COMPUTE_IMPULSES;
    };
    std::vector<ColliderPair> called;
    // Appends without a lock, which relies on this hook running on the calling thread alone, as
    // the test above checks.
    scene.hooks.modifier = [&](ContactModificationContext& ctx) { called.emplace_back(ctx.collider1, ctx.collider2); };
    scene.detect();

    const NarrowPhase& np = scene.narrow_phase;
    ASSERT_EQ(np.contact_pair_count(), 120u);
    std::vector<ColliderPair> expected;
    for (std::size_t e = 0; e < np.contact_pair_count(); ++e) {
        const ContactPair& pair = np.contact_pair_at(EdgeIndex(e));
        // Looking at one collider is enough here, since both boxes of a pair were given the same
        // hooks.
        if (scene.colliders[pair.collider1].active_hooks.contains(ActiveHooks::MODIFY_SOLVER_CONTACTS)) {
            expected.emplace_back(pair.collider1, pair.collider2);
        }
    }
    EXPECT_EQ(expected.size(), 40u);
    EXPECT_EQ(called, expected);
}

// Friction factors of the hook must not compound on a pair whose contacts were kept from an
// earlier detection, and the hook must not read those contacts again.
TEST(NarrowPhase, SolverContactHookRunsOnlyOnPairsRecomputedInThisDetection) {
    RestingBox w([](ColliderBuilder& b) { b.active_hooks = ActiveHooks::MODIFY_SOLVER_CONTACTS; });
    w.scene.hooks.modifier = [](ContactModificationContext& ctx) {
        for (SolverContact& c : ctx.solver_contacts) c.friction *= 0.5f;
        // Counts the hook's runs on this manifold in the word that travels with it.
        ctx.user_data += 1;
    };
    w.scene.detect();
    ASSERT_EQ(w.scene.hooks.modify_calls(), 1);
    // A copy, so that the comparison after the next two detections is with the contacts as they
    // were and not with themselves.
    const std::vector<SolverContact> hooked = w.pair().manifolds.at(0).data.solver_contacts;
    ASSERT_EQ(hooked.size(), 4u);
    for (const SolverContact& c : hooked) EXPECT_EQ(c.friction, 0.25f);

    // Nothing changed (a resting, sleeping pair): skipped, and its contacts stay exactly as hooked.
    w.scene.detect();
    w.scene.detect();
    EXPECT_EQ(w.scene.hooks.modify_calls(), 1);
    EXPECT_EQ(w.pair().manifolds.at(0).data.solver_contacts, hooked);
    EXPECT_EQ(w.pair().manifolds.at(0).data.user_data, 1u);

    // Recomputed: rebuilt from the colliders' friction, then hooked once more.
    w.scene.move_body(w.box_body, Vec3(0, 0.99f, 0));
    w.scene.detect();
    // The box was moved to where it already stood. That still marks its collider as moved, so the
    // pair is recomputed with the same geometry and the hook runs again. The friction is 0.25 once
    // more and not 0.125.
    EXPECT_EQ(w.scene.hooks.modify_calls(), 2);
    for (const SolverContact& c : w.pair().manifolds.at(0).data.solver_contacts) EXPECT_EQ(c.friction, 0.25f);
    // The user word is kept across recomputations.
    EXPECT_EQ(w.pair().manifolds.at(0).data.user_data, 2u);
}

// The pair's note of the manifold the solver takes must hold what its manifolds hold after every
// kind of detection: recomputed (by the pass alone, or then emptied by the solver-contact hook) or
// skipped, when nothing of the pair is read.
TEST(NarrowPhase, NoteOfTheSolvedManifoldFollowsRecomputedAndSkippedPairs) {
    using Solved = ContactPair::SolvedManifolds;
    struct Case {
        const char* what;
        // The box's new height, which makes the pair recomputed; none leaves everything as it was.
        std::optional<float> height;
        // The hook (where present) drops every solver contact.
        bool drop;
        // What the pair should note once the detection is done. In these scenes it is either one
        // manifold or none.
        Solved solved;
    };
    constexpr float TOUCHING = 0.99f;
    // 0.01 apart: no solver contact, and the broad phase keeps the pair.
    constexpr float APART = 1.01f;
    const std::vector<Case> plain = {
        {"first detection", std::nullopt, false, Solved::One},
        {"skipped", std::nullopt, false, Solved::One},
        {"recomputed apart", APART, false, Solved::None},
        {"skipped apart", std::nullopt, false, Solved::None},
        {"recomputed touching", TOUCHING, false, Solved::One},
        {"skipped touching", std::nullopt, false, Solved::One},
    };
    // The rows marked as skipped switch the drop on or off without moving the box. The note must
    // not react, since the hook is not called for a pair that is not recomputed.
    const std::vector<Case> hooked = {
        {"first detection", std::nullopt, false, Solved::One},
        {"skipped", std::nullopt, true, Solved::One},
        {"recomputed, the hook drops every contact", TOUCHING, true, Solved::None},
        {"skipped after the drop", std::nullopt, false, Solved::None},
        {"recomputed, kept", TOUCHING, false, Solved::One},
        {"skipped after the recomputation", std::nullopt, true, Solved::One},
    };
    for (const bool with_hook : {false, true}) {
        SCOPED_TRACE(with_hook ? "with the solver-contact hook" : "without hooks");
        // The hook reads this by reference, so each row can switch it after the scene has been
        // built.
        bool drop = false;
        RestingBox w([&](ColliderBuilder& b) {
            if (with_hook) b.active_hooks = ActiveHooks::MODIFY_SOLVER_CONTACTS;
        });
        w.scene.hooks.modifier = [&](ContactModificationContext& ctx) {
            if (drop) ctx.solver_contacts.clear();
        };
        for (const Case& c : with_hook ? hooked : plain) {
            SCOPED_TRACE(c.what);
            drop = c.drop;
            if (c.height) w.scene.move_body(w.box_body, Vec3(0, *c.height, 0));
            w.scene.detect();
            const ContactPair& pair = w.pair();
            EXPECT_EQ(pair.solved, c.solved);
            // The note must agree with the manifolds themselves; the second detection of a row
            // pair shows that skipping leaves both alone.
            EXPECT_EQ(pair.has_any_active_contact(), c.solved == Solved::One);
            // Without a solved manifold there are no solved bodies to compare.
            if (c.solved != Solved::One) continue;
            ASSERT_EQ(pair.manifolds.size(), 1u);
            ASSERT_NE(pair.solved_body1(), nullptr);
            ASSERT_NE(pair.solved_body2(), nullptr);
            EXPECT_EQ(*pair.solved_body1(), w.ground_body);
            EXPECT_EQ(*pair.solved_body2(), w.box_body);
        }
    }
}

TEST(NarrowPhase, HookSeesTheManifoldAndItsChangesAreStoredBack) {
    RestingBox w([](ColliderBuilder& b) { b.active_hooks = ActiveHooks::MODIFY_SOLVER_CONTACTS; });
    ColliderHandle seen1, seen2;
    std::size_t seen_points = 0;
    w.scene.hooks.modifier = [&](ContactModificationContext& ctx) {
        seen1 = ctx.collider1;
        seen2 = ctx.collider2;
        seen_points = ctx.manifold.points.size();
        // Drops two of the four contacts, to check that the shorter list is what the manifold ends
        // up with.
        ctx.solver_contacts.resize(2);
        ctx.solver_contacts[0].tangent_velocity = Vec3(1, 0, 0);
        ctx.normal = -ctx.normal;
        ctx.user_data = 77;
    };
    w.scene.detect();
    EXPECT_EQ(seen1, w.ground);
    EXPECT_EQ(seen2, w.box);
    EXPECT_EQ(seen_points, 4u);
    // Read again from the pair after the detection, so it shows what was stored and not what the
    // hook held in its context.
    const ContactManifoldData& data = w.pair().manifolds.at(0).data;
    ASSERT_EQ(data.solver_contacts.size(), 2u);
    EXPECT_EQ(data.solver_contacts[0].tangent_velocity, Vec3(1, 0, 0));
    expect_vec_near(data.normal, -Vec3::y_axis(), 1e-6f);
    EXPECT_EQ(data.user_data, 77u);
}

// The island messages found in parallel must be applied in the order of their pairs' edges,
// whichever pairs finish first.
TEST(NarrowPhase, IslandMessagesAreAppliedInTheOrderOfTheirPairsEdges) {
    CollisionScene scene;
    add_resting_pairs(scene, 40, [](ColliderBuilder& b) { b.active_hooks = ActiveHooks::FILTER_CONTACT_PAIRS; });
    // The first pairs created finish last.
    scene.hooks.contact_filter = [](const PairFilterContext& ctx) -> std::optional<SolverFlags> {
        // Holds up the first four pairs, so messages gathered in the order of finishing would come
        // out in a different order.
        if (ctx.collider1.id.index < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return SolverFlags::COMPUTE_IMPULSES;
    };
    scene.detect();

    const NarrowPhase& np = scene.narrow_phase;
    ASSERT_EQ(np.contact_pair_count(), 40u);
    std::vector<IslandMessage> expected;
    for (std::size_t e = 0; e < np.contact_pair_count(); ++e) {
        const ContactPair& pair = np.contact_pair_at(EdgeIndex(e));
        // One message per pair, naming both bodies and saying that they now touch. The next test,
        // which gives each body an island of its own, gets a second message for its pair.
        expected.push_back({scene.colliders[pair.collider1].parent_handle(),
                            scene.colliders[pair.collider2].parent_handle(), true});
    }
    EXPECT_EQ(np.island_messages(), expected);
}

TEST(NarrowPhase, TouchingBodiesInDifferentIslandsAreMergedEvenWithoutChange) {
    CollisionScene scene;
    // Every new body gets an island of its own.
    scene.islands.set_merge_size(1);
    const auto [lower_body, lower] = scene.add_dynamic_box({0, 0, 0}, {2.0f, 0.5f, 2.0f});
    const auto [upper_body, upper] = scene.add_dynamic_box({0, 0.99f, 0}, Vec3::repeat(0.5f));
    const auto island_of = [&](RigidBodyHandle h) { return scene.bodies[h].island_id; };

    // Contact starts: the status message, then the merge message for the two islands.
    scene.detect();
    // The status message and the merge message carry the same three values, so one constant stands
    // for both.
    const IslandMessage merge{lower_body, upper_body, true};
    EXPECT_EQ(scene.narrow_phase.island_messages(), (std::vector<IslandMessage>{merge, merge}));
    ASSERT_NE(island_of(lower_body), RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(island_of(lower_body), island_of(upper_body));

    // Split apart while still touching (as the sleep pass or the optimizer may do): the contact
    // status does not change, yet the merge message joins them again.
    (void)scene.islands.extract_sub_island(scene.bodies, island_of(upper_body), {upper_body}, false);
    // Makes sure that the split took place; without it the merge expected below would prove
    // nothing.
    ASSERT_NE(island_of(lower_body), island_of(upper_body));
    // The same position as before. The move is needed to have the pair looked at again, as an
    // unchanged pair is skipped.
    scene.move_body(upper_body, Vec3(0, 0.99f, 0));
    scene.detect();
    // One message and not two: the contact had already started, so just the merge is reported.
    EXPECT_EQ(scene.narrow_phase.island_messages(), (std::vector<IslandMessage>{merge}));
    EXPECT_EQ(island_of(lower_body), island_of(upper_body));

    // In one island and still touching: nothing to say.
    scene.move_body(upper_body, Vec3(0, 0.99f, 0));
    scene.detect();
    EXPECT_TRUE(scene.narrow_phase.island_messages().empty());

    // Apart: the stopped message.
    scene.move_body(upper_body, Vec3(0, 1.01f, 0));
    scene.detect();
    // The last value is false for a contact that ended.
    EXPECT_EQ(scene.narrow_phase.island_messages(),
              (std::vector<IslandMessage>{IslandMessage{lower_body, upper_body, false}}));
    (void)lower;
    (void)upper;
}

TEST(NarrowPhase, TheIslandManagerSeesWhichCollidersTouch) {
    CollisionScene scene;
    // The boxes stand 0.99 apart in a row, so neighbours overlap by 0.01 and the outer two are
    // well clear of each other.
    const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
    const auto [b_body, b] = scene.add_dynamic_box({0.99f, 0, 0}, Vec3::repeat(0.5f));
    // In the broad phase with `b` but never touching it: its groups do not meet.
    const auto [c_body, c] = scene.add_dynamic_box({1.98f, 0, 0}, Vec3::repeat(0.5f),
                                                   [](ColliderBuilder& cb) { cb.collision_groups = CollisionGroups(0x2, 0x0); });
    scene.detect();
    // The pair of b and c is in the graph, so leaving c out of the partners below has to come from
    // its lack of contacts.
    ASSERT_NE(scene.narrow_phase.contact_pair(b, c), nullptr);
    // Read through the interface and not the narrow phase's own type, since the question is what
    // the island manager gets to see.
    const ActiveContactGraph& graph = scene.narrow_phase;
    std::vector<ColliderHandle> partners;
    graph.push_active_contact_partners(b, partners);
    EXPECT_EQ(partners, std::vector<ColliderHandle>{a});
    // The call appends to the list, so it has to be emptied between questions.
    partners.clear();
    graph.push_active_contact_partners(a, partners);
    EXPECT_EQ(partners, std::vector<ColliderHandle>{b});
    partners.clear();
    graph.push_active_contact_partners(c, partners);
    EXPECT_TRUE(partners.empty());
}

// A disabled collider keeps its handle; its graph indices must go with its nodes, or enabling it
// again would attach its pairs to whichever collider's node had moved into its old index.
TEST(NarrowPhase, DisabledColliderHasItsGraphIndicesReset) {
    CollisionScene scene;
    const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f));
    const auto [b_body, b] = scene.add_dynamic_box({0.99f, 0, 0}, Vec3::repeat(0.5f));
    const auto [c_body, c] = scene.add_dynamic_box({1.98f, 0, 0}, Vec3::repeat(0.5f));
    scene.detect();
    NarrowPhase& np = scene.narrow_phase;
    // Pairs a–b and b–c. The outer boxes have a gap of 0.98 and form no pair, which leaves two
    // edges between three nodes.
    ASSERT_EQ(np.contact_pair_count(), 2u);
    ASSERT_EQ(np.contact_graph.graph.node_count(), 3u);

    scene.set_enabled(a, false);
    // detect() passes a disabled collider on as removed, so its node and its pairs leave the graph
    // although the collider stays in its set.
    scene.detect();
    EXPECT_EQ(np.graph_indices.get(a.id), nullptr);
    EXPECT_EQ(np.contact_pair(a, b), nullptr);
    EXPECT_EQ(np.contact_graph.graph.node_count(), 2u);
    // The other pair must outlive the removal, even if its nodes were given new indices.
    ASSERT_NE(np.contact_pair(b, c), nullptr);

    scene.set_enabled(a, true);
    scene.detect();
    ASSERT_EQ(np.contact_pair_count(), 2u);
    ASSERT_EQ(np.contact_graph.graph.node_count(), 3u);
    for (const ColliderHandle h : {a, b, c}) {
        const ColliderGraphIndices* ids = np.graph_indices.get(h.id);
        ASSERT_NE(ids, nullptr);
        // Follows each collider's stored index to a node and back. A stale index would end at
        // another collider's handle.
        EXPECT_EQ(*np.contact_graph.graph.node_weight(ids->contact_graph_index), h);
    }
    const ContactPair* ab = np.contact_pair(a, b);
    ASSERT_NE(ab, nullptr);
    // The pair was made anew and may hold its colliders either way round, so both sides are put in
    // order before comparing.
    EXPECT_EQ(ColliderPair(ab->collider1, ab->collider2).ordered(), ColliderPair(a, b));
    const ContactPair* bc = np.contact_pair(b, c);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(ColliderPair(bc->collider1, bc->collider2).ordered(), ColliderPair(b, c));
    EXPECT_EQ(np.contact_pair(a, c), nullptr);
    EXPECT_TRUE(ab->has_any_active_contact());
}

TEST(NarrowPhase, RemovingAColliderStopsOnlyThePairsThatStarted) {
    CollisionScene scene;
    const auto [a_body, a] = scene.add_dynamic_box({0, 0, 0}, Vec3::repeat(0.5f), with_events);
    const auto [b_body, b] = scene.add_dynamic_box({0.99f, 0, 0}, Vec3::repeat(0.5f), with_events);
    // In the broad phase with `b` but never touching it: its groups do not meet.
    const auto [c_body, c] = scene.add_dynamic_box({1.98f, 0, 0}, Vec3::repeat(0.5f), [](ColliderBuilder& cb) {
        cb.active_events = ActiveEvents::COLLISION_EVENTS;
        // An empty filter shares no bit with any memberships, so this box gets no contacts
        // whatever the other one allows.
        cb.collision_groups = CollisionGroups(0x2, 0x0);
    });
    scene.detect();
    ASSERT_NE(scene.narrow_phase.contact_pair(b, c), nullptr);
    EXPECT_FALSE(scene.narrow_phase.contact_pair(b, c)->has_any_active_contact());
    // One started event, for a and b. It is taken out here so that the next batch holds just the
    // results of the removal.
    ASSERT_EQ(scene.events.take().size(), 1u);

    ASSERT_TRUE(remove_collider(scene.colliders, b, scene.islands, scene.bodies, true).has_value());
    scene.detect();
    const auto records = scene.events.take();
    // Both pairs of b go, but the one with c had not started, so it ends without an event.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].event.is_stopped());
    // The flag tells a removal from a mere separation, which
    // SeparatingProducesTheLostPairEventAfterTheStart expects to come with no flags.
    EXPECT_EQ(records[0].event.flags, CollisionEventFlags::REMOVED);
    EXPECT_EQ(ColliderPair(records[0].event.collider1, records[0].event.collider2).ordered(), ColliderPair(a, b));
    EXPECT_TRUE(records[0].with_pair);
    EXPECT_EQ(scene.narrow_phase.contact_pair_count(), 0u);
    // The removed collider must leave no graph indices behind, as with a disabled one.
    EXPECT_EQ(scene.narrow_phase.graph_indices.get(b.id), nullptr);
}

TEST(NarrowPhase, FiltersClearThePairAndStopItsContacts) {
    struct Case {
        const char* name;
        std::function<void(CollisionScene&, RigidBodyHandle, RigidBodyHandle, ColliderHandle)> apply;
    };
    const Case cases[] = {
        {"collision_groups_stop_matching",
         [](CollisionScene& s, RigidBodyHandle, RigidBodyHandle, ColliderHandle box) {
             Collider& c = s.colliders.index_mut(box);
             c.collision_groups = CollisionGroups(0x2, 0x0);
             c.changes.insert(ColliderChanges::GROUPS);
         }},
        {"joint_without_contacts",
         [](CollisionScene& s, RigidBodyHandle b1, RigidBodyHandle b2, ColliderHandle box) {
             GenericJoint joint = FixedJoint().build();
             joint.contacts_enabled = false;
             s.joints.insert(b1, b2, joint);
             // The joint changes nothing on the collider itself, so a flag is raised by hand;
             // otherwise the pair would be skipped and keep its contacts.
             s.colliders.index_mut(box).changes.insert(ColliderChanges::POSITION);
         }},
        {"hook_refuses",
         [](CollisionScene& s, RigidBodyHandle, RigidBodyHandle, ColliderHandle box) {
             // An empty optional refuses the pair, which differs from returning flags with no
             // impulses.
             s.hooks.contact_filter = [](const PairFilterContext&) { return std::optional<SolverFlags>(); };
             Collider& c = s.colliders.index_mut(box);
             c.active_hooks = ActiveHooks::FILTER_CONTACT_PAIRS;
             c.changes.insert(ColliderChanges::POSITION);
         }},
        {"collision_types_refuse",
         [](CollisionScene& s, RigidBodyHandle, RigidBodyHandle, ColliderHandle box) {
             Collider& c = s.colliders.index_mut(box);
             // Leaves out dynamic against fixed. That is not enough alone, as the pair passes when
             // either collider allows it, so the loop changes the ground as well.
             c.active_collision_types = ActiveCollisionTypes::DYNAMIC_DYNAMIC;
             c.changes.insert(ColliderChanges::POSITION);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestingBox w;
        w.scene.detect();
        // The pair has to be touching first, or there would be nothing to stop.
        ASSERT_TRUE(w.pair().has_any_active_contact());
        (void)w.scene.events.take();

        // The ground collider refuses fixed pairs too in the last case, so neither allows it.
        if (std::string(c.name) == "collision_types_refuse") {
            Collider& g = w.scene.colliders.index_mut(w.ground);
            g.active_collision_types = ActiveCollisionTypes::DYNAMIC_DYNAMIC;
        }
        c.apply(w.scene, w.ground_body, w.box_body, w.box);
        w.scene.detect();
        // The pair itself stays, since the boxes still overlap for the broad phase; pair() would
        // throw if it were gone. Just its manifolds are cleared.
        EXPECT_TRUE(w.pair().manifolds.empty());
        const auto records = w.scene.events.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].event.is_stopped());
        // No flags: a refused pair stops like one that came apart, not like one whose collider was
        // removed.
        EXPECT_EQ(records[0].event.flags, CollisionEventFlags::empty());
    }
}

TEST(NarrowPhase, SolverGroupsOnlyTurnOffTheImpulses) {
    RestingBox w([](ColliderBuilder& b) { b.solver_groups = CollisionGroups(0x2, 0x2); });
    // Groups 0x1 and 0x2 share no bit. The collision groups are left alone, so the pair is still
    // computed and all four contacts are there for others to read.
    w.scene.colliders.index_mut(w.ground).solver_groups = CollisionGroups(0x1, 0x1);
    w.scene.detect();
    const ContactManifoldData& data = w.pair().manifolds.at(0).data;
    EXPECT_EQ(data.solver_contacts.size(), 4u);
    EXPECT_FALSE(data.solver_flags.contains(SolverFlags::COMPUTE_IMPULSES));
}

TEST(NarrowPhase, RelativeDominanceOfTheTwoBodies) {
    struct Case {
        const char* name;
        RigidBodyType type1;
        int8_t dominance1;
        RigidBodyType type2;
        int8_t dominance2;
        // The first body's dominance minus the second's. A fixed body counts as 128, one above the
        // largest int8_t, whatever its own group: 128 − 2 = 126 in the last row. The result needs
        // 16 bits, as 128 − (−128) would be 256.
        int16_t expected;
    };
    const Case cases[] = {
        {"fixed_vs_dynamic", RigidBodyType::Fixed, 0, RigidBodyType::Dynamic, 0, 128},
        {"dynamic_vs_fixed", RigidBodyType::Dynamic, 0, RigidBodyType::Fixed, 0, -128},
        {"dynamic_groups", RigidBodyType::Dynamic, 5, RigidBodyType::Dynamic, -3, 8},
        {"fixed_ignores_its_group", RigidBodyType::Fixed, -7, RigidBodyType::Dynamic, 2, 126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollisionScene scene;
        RigidBodyBuilder first(c.type1);
        first.dominance = c.dominance1;
        RigidBodyBuilder second(c.type2);
        second.dominance = c.dominance2;
        const RigidBodyHandle b1 = scene.add_body(first, Vec3(0, 0, 0));
        const ColliderHandle c1 = scene.add_box(b1, Vec3::repeat(0.5f));
        const RigidBodyHandle b2 = scene.add_body(second, Vec3(0, 0.99f, 0));
        const ColliderHandle c2 = scene.add_box(b2, Vec3::repeat(0.5f));
        scene.detect();
        const ContactPair* pair = scene.narrow_phase.contact_pair(c1, c2);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->manifolds.at(0).data.relative_dominance, c.expected);
    }

    // A collider without a body counts as fixed.
    CollisionScene scene;
    ColliderBuilder ground = ColliderBuilder::cuboid(2.0f, 0.5f, 2.0f);
    // Inserted without a parent, so the builder's pose is already the world pose, here the origin.
    const ColliderHandle g = scene.colliders.insert(ground.build());
    const auto [body, box] = scene.add_dynamic_box({0, 0.99f, 0}, Vec3::repeat(0.5f));
    scene.detect();
    ASSERT_NE(scene.narrow_phase.contact_pair(g, box), nullptr);
    const ContactManifoldData& data = scene.narrow_phase.contact_pair(g, box)->manifolds.at(0).data;
    EXPECT_EQ(data.relative_dominance, 128);
    // The manifold names no first body, so code that reads it has to allow for an empty handle.
    EXPECT_FALSE(data.rigid_body1.has_value());
    EXPECT_EQ(data.solver_contacts.size(), 4u);
}

TEST(NarrowPhase, SensorsIntersectWithoutContacts) {
    CollisionScene scene;
    ColliderBuilder sensor = ColliderBuilder::cuboid(1.0f, 1.0f, 1.0f);
    sensor.sensor = true;
    const ColliderHandle s = scene.colliders.insert(sensor.build());
    const auto [body, box] = scene.add_dynamic_box({0.5f, 0.5f, 0}, Vec3::repeat(0.5f), with_events);
    scene.detect();
    // A pair with a sensor goes to the intersection graph and has no entry among the contact
    // pairs.
    EXPECT_EQ(scene.narrow_phase.contact_pair(s, box), nullptr);
    const IntersectionPair* pair = scene.narrow_phase.intersection_pair(s, box);
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(pair->intersecting);
    EXPECT_TRUE(pair->start_event_emitted);
    auto records = scene.events.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].event.is_started());
    EXPECT_EQ(records[0].event.flags, CollisionEventFlags::SENSOR);
    // There is no contact pair to hand over, so a handler must be ready for a null pointer when
    // the event carries the SENSOR flag.
    EXPECT_FALSE(records[0].with_pair);

    scene.move_body(body, Vec3(5.0f, 0, 0));
    // At x = 5 the box is 3.5 away from the sensor. The pair is lost in the broad phase, and the
    // stopped event comes from its removal.
    scene.detect();
    EXPECT_EQ(scene.narrow_phase.intersection_pair(s, box), nullptr);
    records = scene.events.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].event.is_stopped());
    EXPECT_EQ(records[0].event.flags, CollisionEventFlags::SENSOR);
}

TEST(NarrowPhase, BecomingASensorMovesThePairToTheIntersectionGraph) {
    RestingBox w;
    w.scene.detect();
    ASSERT_NE(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);

    const auto set_sensor = [&](bool on) {
        Collider& c = w.scene.colliders.index_mut(w.box);
        c.sensor = on;
        // Writing the field does not announce the change; the TYPE flag is what tells the narrow
        // phase to move the pair to the other graph.
        c.changes.insert(ColliderChanges::TYPE);
    };
    set_sensor(true);
    w.scene.detect();
    EXPECT_EQ(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
    const IntersectionPair* overlap = w.scene.narrow_phase.intersection_pair(w.ground, w.box);
    // The overlap is found in the same detection that moved the pair, so there is no step in which
    // neither graph reports it.
    ASSERT_NE(overlap, nullptr);
    EXPECT_TRUE(overlap->intersecting);

    set_sensor(false);
    w.scene.detect();
    EXPECT_EQ(w.scene.narrow_phase.intersection_pair(w.ground, w.box), nullptr);
    ASSERT_NE(w.scene.narrow_phase.contact_pair(w.ground, w.box), nullptr);
    // Going back starts from a new contact pair, and it is touching again after a single
    // detection.
    EXPECT_TRUE(w.pair().has_any_active_contact());
}

TEST(NarrowPhase, PortalPrefixIsCarriedIntoTheManifold) {
    RestingBox w;
    // A quarter turn about the y axis, on which the box stands. Its centre stays where it was and
    // the square base covers the same area, so the box still rests on the ground.
    const Pose prefix(Quat::from_axis_angle(Vec3::y_axis(), PI / 2.0f), Vec3(0, 0, 0));
    const PrefixVelocity motion{Vec3(1, 2, 3), Vec3(0, 0.5f, 0), Vec3(4, 5, 6)};
    Collider& c = w.scene.colliders.index_mut(w.box);
    c.parent->portal_prefix = prefix;
    c.parent->prefix_velocity = motion;
    // The fields of the parent were changed directly, which does not update the world pose, so the
    // prefix is put in front of it here by hand.
    c.position = prefix * c.position;
    w.scene.detect();
    const ContactManifoldData& data = w.pair().manifolds.at(0).data;
    // The ground has no portal, so its side holds the neutral values, and any mix-up of the two
    // sides would show.
    EXPECT_EQ(data.prefix_rotation1, Quat::identity());
    EXPECT_EQ(data.prefix_translation1, Vec3::zeros());
    EXPECT_EQ(data.prefix_motion1, PrefixVelocity{});
    EXPECT_EQ(data.prefix_rotation2, prefix.rotation);
    EXPECT_EQ(data.prefix_translation2, prefix.translation);
    EXPECT_EQ(data.prefix_motion2, motion);
}

TEST(ContactPair, DeepestContactAndSolverContactLanes) {
    ContactPair pair;
    EXPECT_FALSE(pair.find_deepest_contact().has_value());
    pair.manifolds.resize(2);
    pair.manifolds[0].points = {scripted_point({0, 0, 0}, 0.01f), scripted_point({1, 0, 0}, -0.02f)};
    // A NaN distance must not win, and the point after it ties with the −0.02 of the first
    // manifold. The earlier of two equal points is the one returned.
    pair.manifolds[1].points = {scripted_point({2, 0, 0}, std::nanf("")), scripted_point({3, 0, 0}, -0.02f)};
    const auto deepest = pair.find_deepest_contact();
    ASSERT_TRUE(deepest.has_value());
    EXPECT_EQ(deepest->manifold, &pair.manifolds[0]);
    EXPECT_EQ(deepest->contact, &pair.manifolds[0].points[1]);
    // Tracked points do not make a pair active, however deep they are; a single solver contact in
    // any manifold does, as the next lines show.
    EXPECT_FALSE(pair.has_any_active_contact());
    pair.manifolds[1].data.solver_contacts.resize(1);
    EXPECT_TRUE(pair.has_any_active_contact());
    pair.clear();
    EXPECT_TRUE(pair.manifolds.empty());

    std::array<std::vector<SolverContact>, 4> arrays;
    for (int lane = 0; lane < 4; ++lane) {
        arrays[lane].resize(2);
        // Values go into the second contact of each array and the first keeps its defaults, so
        // gathering the wrong index would show.
        SolverContact& sc = arrays[lane][1];
        sc.point = Vec3(float(lane), 10.0f + float(lane), 20.0f + float(lane));
        sc.dist = -0.1f * float(lane);
        sc.warmstart_tangent_impulse = Vec2(float(lane), -float(lane));
        sc.contact_id = uint32_t(lane + 5);
    }
    // Takes the contact at index 1 from each of the four arrays and lays them side by side, one
    // lane per array. The arrays must reach that index, which is why they were sized to two.
    const SolverContactGeneric wide = SolverContactGeneric::gather_unchecked(
        {std::span<const SolverContact>(arrays[0]), std::span<const SolverContact>(arrays[1]),
         std::span<const SolverContact>(arrays[2]), std::span<const SolverContact>(arrays[3])},
        1);
    for (int lane = 0; lane < 4; ++lane) {
        // The gather copies the numbers without arithmetic, so exact comparison is right. Lane 3,
        // for example, holds the point (3, 13, 23) and the id 8.
        EXPECT_EQ(wide.point.x[lane], float(lane));
        EXPECT_EQ(wide.point.y[lane], 10.0f + float(lane));
        EXPECT_EQ(wide.point.z[lane], 20.0f + float(lane));
        EXPECT_EQ(wide.dist[lane], -0.1f * float(lane));
        EXPECT_EQ(wide.warmstart_tangent_impulse.y[lane], -float(lane));
        EXPECT_EQ(wide.contact_id[lane], uint32_t(lane + 5));
    }
}

}  // namespace
}  // namespace brandor
