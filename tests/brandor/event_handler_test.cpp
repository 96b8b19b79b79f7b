/*
 * Feeds hand-built contact pairs to the contact-force handler and checks what lands in a chart's
 * report buffer, then drains such buffers directly and through the JNI entry points. The fixture
 * keeps its own pointers to the side state, the buffer map and the step states the handler was
 * built with, so a test can change one and see the effect on the next raised event. To be filed, a
 * report needs a sub-level id on a shape, the level record under that id and a buffer for the
 * record's chart. Draining flattens the oldest reports into doubles and removes what was
 * delivered.
 */
#include "brandor/src/event_handler.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The library's event handler, fed constructed contact pairs between level colliders, and the
// draining of a chart's report buffer in the host's layout.

namespace vlx_brandor {
namespace {

using fendry3d::Vec3;
using testing::FakeJni;
using test_support::panic_message;

// Key under which the buffer is filed and which the shapes and level records carry. No buffer is
// filed under 0, so a chart number that fell back to zero would find none.
constexpr std::uint16_t CHART = 3;

class EventHandlerTest : public ::testing::Test {
protected:
    // Files the chart's buffer before each test. The fixture keeps a second owner of it, so a test
    // can still look into the buffer once the map entry is erased.
    void SetUp() override {
        buffer = std::make_shared<ReportedCollisionBuffer>();
        ReportBufferMap::accessor slot;
        buffers->insert(slot, CHART);
        slot->second = buffer;
    }

    // With an id, inserts a level shape and the matching record in the side state; without one, a
    // world shape and no record. A pair therefore gets its chart from whichever side has an id.
    brandor::ColliderHandle insert_level(std::optional<std::int64_t> id) {
        const LevelCollider shape = id.has_value() ? LevelCollider::level(*id, CHART) : LevelCollider::world(CHART);
        const brandor::ColliderHandle handle =
            colliders.insert(brandor::ColliderBuilder(fendry3d::SharedShape::make(shape)).build());
        // The write guard is a temporary that ends with this statement, so it is released before
        // an event is raised.
        if (id.has_value()) side->write()->level_records.emplace(*id, ActiveLevelColliderInfo(handle, CHART));
        return handle;
    }

    // A collider whose shape is not a level collider, so it can supply neither an id nor a chart.
    brandor::ColliderHandle insert_cuboid() {
        return colliders.insert(
            brandor::ColliderBuilder(fendry3d::SharedShape::make(fendry3d::Cuboid(Vec3{0.5f, 0.5f, 0.5f}))).build());
    }

    // A pair with `manifolds` manifolds of `contacts` contacts each; contact j of manifold m has
    // points (m, j, 1) and (m, j, 2) and the manifold normals (0, 1, 0) and (0, −1, 0).
    static brandor::ContactPair pair_of(brandor::ColliderHandle a, brandor::ColliderHandle b, int manifolds,
                                        int contacts) {
        brandor::ContactPair pair(a, b);
        for (int m = 0; m < manifolds; ++m) {
            brandor::ContactManifold manifold;
            manifold.local_normal1 = Vec3{0.0f, 1.0f, 0.0f};
            manifold.local_normal2 = Vec3{0.0f, -1.0f, 0.0f};
            for (int j = 0; j < contacts; ++j) {
                brandor::ContactManifold::Contact contact;
                contact.point1 = Vec3{static_cast<float>(m), static_cast<float>(j), 1.0f};
                contact.point2 = Vec3{static_cast<float>(m), static_cast<float>(j), 2.0f};
                manifold.points.push_back(contact);
            }
            pair.manifolds.push_back(manifold);
        }
        return pair;
    }

    // No body is ever added to the fixture's set and the colliders have no parent, so the handler
    // has to work from the shapes, the pair and the side state.
    void raise(const brandor::ContactPair& pair, float force) {
        handler.handle_contact_force_event(0.016f, bodies, colliders, pair, force);
    }

    std::shared_ptr<SideState> side = std::make_shared<SideState>();
    std::shared_ptr<ReportBufferMap> buffers = std::make_shared<ReportBufferMap>();
    std::shared_ptr<ReportedCollisionBuffer> buffer;
    std::shared_ptr<StepStates> step_states = std::make_shared<StepStates>();
    // Built from the three pointers above, so it has to be declared after them: members are
    // initialised in the order of their declaration.
    CorvelEventHandler handler{side, buffers, step_states};
    brandor::RigidBodySet bodies;
    brandor::ColliderSet colliders;
};

TEST_F(EventHandlerTest, ForceBelowThresholdFilesNothing) {
    // C++ leaves open which of the two inserts runs first, but the handles still reach their sides
    // of the pair by position.
    const auto pair = pair_of(insert_level(7), insert_level(std::nullopt), 1, 2);
    raise(pair, 0.05f);
    // The largest float below 0.1, which pins the threshold to the exact value and not merely to
    // its neighbourhood.
    raise(pair, std::nextafter(0.1f, 0.0f));
    EXPECT_TRUE(buffer->reports.lock()->empty());
}

TEST_F(EventHandlerTest, ThresholdForceFilesOneReportPerContact) {
    const auto pair = pair_of(insert_level(7), insert_level(std::nullopt), 1, 3);
    // Equal to the threshold, so together with the test above this fixes the comparison as
    // inclusive.
    raise(pair, 0.1f);
    ASSERT_EQ(buffer->reports.lock()->size(), 3u);
    // The third contact of manifold 0, with points (0, 2, 1) and (0, 2, 2): hence 2 at index 1 of
    // the first point and 2 at index 2 of the second.
    const ReportedCollision& report = (*buffer->reports.lock())[2];
    EXPECT_EQ(report.sub_level_a, std::optional<std::uint64_t>(7));
    EXPECT_EQ(report.sub_level_b, std::nullopt);
    // The force is widened from float to double. The literal 0.1 would not compare equal, as the
    // float nearest to 0.1 is a different number.
    EXPECT_EQ(report.force, static_cast<double>(0.1f));
    EXPECT_EQ(report.local_p1[1], 2.0);
    EXPECT_EQ(report.local_p2[2], 2.0);
    EXPECT_EQ(report.local_n1[1], 1.0);
    EXPECT_EQ(report.local_n2[1], -1.0);
}

// NaN compares false with everything, so the threshold check has to drop on "below" and not keep
// on "at least"; the second form would lose this report.
TEST_F(EventHandlerTest, NanForceIsKept) {
    raise(pair_of(insert_level(7), insert_level(std::nullopt), 1, 1), std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(buffer->reports.lock()->size(), 1u);
    EXPECT_TRUE(std::isnan((*buffer->reports.lock())[0].force));
}

TEST_F(EventHandlerTest, TwoManifoldsOfFourContactsGiveEightReportsInOrder) {
    // Both sides have an id and a record here, and each contact still gives one report, not one
    // for each side.
    raise(pair_of(insert_level(1), insert_level(2), 2, 4), 12.5f);
    ASSERT_EQ(buffer->reports.lock()->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ((*buffer->reports.lock())[i].force, 12.5);
        // Report i comes from manifold i / 4 and contact i % 4. Report 6, for example, has x = 1
        // and y = 2, so manifolds are walked in the outer loop and contacts in the inner one.
        EXPECT_EQ((*buffer->reports.lock())[i].local_p1[0], static_cast<double>(i / 4));
        EXPECT_EQ((*buffer->reports.lock())[i].local_p1[1], static_cast<double>(i % 4));
    }
}

// The other shape is tried on either side of the pair. The force is far above the threshold and
// the level side has its record, so the shape alone is the reason for dropping.
TEST_F(EventHandlerTest, PairWithANonLevelShapeFilesNothing) {
    raise(pair_of(insert_cuboid(), insert_level(7), 1, 2), 50.0f);
    raise(pair_of(insert_level(8), insert_cuboid(), 1, 2), 50.0f);
    EXPECT_TRUE(buffer->reports.lock()->empty());
}

TEST_F(EventHandlerTest, ReportsWithoutIdOrRecordOrBufferAreDropped) {
    // Two worlds: no sub-level id names the chart.
    raise(pair_of(insert_level(std::nullopt), insert_level(std::nullopt), 1, 1), 5.0f);
    // An id without a level record.
    const brandor::ColliderHandle unrecorded =
        colliders.insert(brandor::ColliderBuilder(fendry3d::SharedShape::make(LevelCollider::level(9, CHART))).build());
    raise(pair_of(unrecorded, insert_level(std::nullopt), 1, 1), 5.0f);
    EXPECT_TRUE(buffer->reports.lock()->empty());
    // A disposed chart's buffer is gone from the map.
    const auto pair = pair_of(insert_level(7), insert_level(std::nullopt), 1, 1);
    // Id and record are in place for this pair, so the missing map entry is what stops the report.
    // The fixture's own pointer keeps the buffer alive for the check below.
    buffers->erase(CHART);
    raise(pair, 5.0f);
    EXPECT_TRUE(buffer->reports.lock()->empty());
}

// The fallback to the second id concerns the chart lookup alone: the report keeps the pair's
// order, with the first id left empty and 7 in second place.
TEST_F(EventHandlerTest, ChartComesFromTheSecondIdWhenTheFirstIsAbsent) {
    raise(pair_of(insert_level(std::nullopt), insert_level(7), 1, 1), 5.0f);
    ASSERT_EQ(buffer->reports.lock()->size(), 1u);
    EXPECT_EQ((*buffer->reports.lock())[0].sub_level_a, std::nullopt);
    EXPECT_EQ((*buffer->reports.lock())[0].sub_level_b, std::optional<std::uint64_t>(7));
}

TEST_F(EventHandlerTest, StaleColliderHandleFails) {
    const brandor::ColliderHandle level = insert_level(7);
    brandor::ContactPair pair = pair_of(level, insert_level(std::nullopt), 1, 1);
    // The first handle stays valid, so the failure comes from looking up the second collider, and
    // it must come before anything is filed.
    pair.collider2 = brandor::ColliderHandle::invalid();
    EXPECT_NE(panic_message([&] { raise(pair, 5.0f); }), "<no panic>");
    EXPECT_TRUE(buffer->reports.lock()->empty());
}

TEST_F(EventHandlerTest, CollisionEventsFileNothing) {
    // This pair would give a report if raised as a force event, so an empty buffer shows that
    // collision events are ignored whatever the pair holds.
    const auto pair = pair_of(insert_level(7), insert_level(std::nullopt), 1, 1);
    handler.handle_collision_event(bodies, colliders,
                                   brandor::CollisionEvent::started(pair.collider1, pair.collider2, {}), &pair);
    EXPECT_TRUE(buffer->reports.lock()->empty());
}

TEST_F(EventHandlerTest, HeldSideStateIsReadWithoutLockingAgain) {
    const auto pair = pair_of(insert_level(7), insert_level(std::nullopt), 1, 2);
    // Held across the raise. A handler that tried to lock the side state again on this thread
    // could not get it, so it has to use the data announced through the scope below.
    const SideState::WriteGuard held = side->write();
    const PhysicsState state;
    // Declared after the state and the guard it refers to, so it is destroyed first and never
    // points at released data.
    const StepStates::Scope scope(*step_states, state, *held);
    raise(pair, 1.0f);
    EXPECT_EQ(buffer->reports.lock()->size(), 2u);
}

// ---- Draining ----

ReportedCollision numbered_report(std::uint64_t n) {
    // The tens digit names the vector and the units digit the component, so a swapped field shows
    // in the flattened output: 32 is the last component of the first point. The second id stays
    // empty.
    ReportedCollision report;
    report.sub_level_a = n;
    report.force = static_cast<double>(n) * 0.5;
    for (int i = 0; i < 3; ++i) {
        report.local_n1[i] = 10.0 + i;
        report.local_n2[i] = 20.0 + i;
        report.local_p1[i] = 30.0 + i;
        report.local_p2[i] = 40.0 + i;
    }
    return report;
}

TEST(DrainReports, LayoutIsFifteenDoublesPerReport) {
    ReportedCollisionBuffer buffer;
    ReportedCollision report = numbered_report(7);
    buffer.reports.lock()->push_back(report);
    report.sub_level_a = std::nullopt;
    // Wraps to the largest 64-bit value. Turned straight into a double it would be about 1.8e19,
    // so draining has to go back through the signed type to give −1.
    report.sub_level_b = static_cast<std::uint64_t>(std::int64_t{-1});
    buffer.reports.lock()->push_back(report);
    const std::vector<double> values = drain_reports(buffer);
    // The order is first id, second id, force, first normal, second normal, first point, second
    // point. The empty second id is written as −1, which is also how an id of −1 reads.
    const std::vector<double> expected = {7.0,  -1.0, 3.5,  10.0, 11.0, 12.0, 20.0, 21.0,
                                          22.0, 30.0, 31.0, 32.0, 40.0, 41.0, 42.0};
    ASSERT_EQ(values.size(), 30u);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(values[i], expected[i]) << i;
    EXPECT_EQ(values[15], -1.0);
    EXPECT_EQ(values[16], -1.0);  // the sub-level of host id −1, read back as the host's id
    EXPECT_TRUE(buffer.reports.lock()->empty());
}

TEST(DrainReports, NegativeSubLevelIdsReadAsTheHostsIds) {
    ReportedCollisionBuffer buffer;
    ReportedCollision report = numbered_report(0);
    // Sign extension to 64 bits followed by the unsigned cast is the form in which negative host
    // ids are stored; the values are small enough for a double to hold them exactly.
    for (const std::int64_t id : {-5, -2, INT32_MIN}) {
        report.sub_level_a = static_cast<std::uint64_t>(id);
        buffer.reports.lock()->push_back(report);
    }
    const std::vector<double> values = drain_reports(buffer);
    ASSERT_EQ(values.size(), 45u);
    EXPECT_EQ(values[0], -5.0);
    EXPECT_EQ(values[15], -2.0);
    EXPECT_EQ(values[30], -2147483648.0);
}

TEST(DrainReports, AtMostTheFirstHundredAreReturnedAndTheRestKeptForTheNextDrain) {
    ReportedCollisionBuffer buffer;
    for (std::uint64_t n = 0; n < 130; ++n) buffer.reports.lock()->push_back(numbered_report(n));
    const std::vector<double> values = drain_reports(buffer);
    // One hundred reports of fifteen doubles; the other thirty make the 450 of the next drain.
    ASSERT_EQ(values.size(), 1500u);
    EXPECT_EQ(values[0], 0.0);
    // Start of the hundredth report, so the oldest come out first and in order.
    EXPECT_EQ(values[99 * 15], 99.0);
    const std::vector<double> rest = drain_reports(buffer);
    ASSERT_EQ(rest.size(), 450u);
    EXPECT_EQ(rest[0], 100.0);
    EXPECT_EQ(rest[29 * 15], 129.0);
    EXPECT_TRUE(buffer.reports.lock()->empty());
    EXPECT_TRUE(drain_reports(buffer).empty());
}

TEST(DrainReports, AFailedDeliveryTakesNothingOut) {
    ReportedCollisionBuffer buffer;
    for (std::uint64_t n = 0; n < 3; ++n) buffer.reports.lock()->push_back(numbered_report(n));
    // The callback stands for handing the values to the host. Its return type is spelled out
    // because a body that only throws would be deduced as void.
    EXPECT_THROW(drain_reports(buffer, [](const std::vector<double>&) -> int { throw std::runtime_error("full"); }),
                 std::runtime_error);
    EXPECT_EQ(buffer.reports.lock()->size(), 3u);
    // The same three reports come out on the second try, so removal has to wait until the delivery
    // has returned.
    EXPECT_EQ(drain_reports(buffer).size(), 45u);
}

TEST(FileInto, ABufferKeepsTheNewestReportsUpToItsBoundAndCountsTheDropped) {
    ReportedCollisionBuffer buffer;
    std::vector<ReportedCollision> batch;
    // Seven more than fit, numbered from 0, so this one batch already pushes out reports 0 to 6.
    for (std::uint64_t n = 0; n < MAX_BUFFERED_REPORTS + 7; ++n) batch.push_back(numbered_report(n));
    file_into(buffer, batch, 3);
    // One more report in a full buffer pushes out number 7, which leaves 8 at the front and makes
    // eight dropped in all.
    file_into(buffer, {numbered_report(MAX_BUFFERED_REPORTS + 7)}, 3);
    {
        // The guard is confined to this block, since the drain below has to take the same lock.
        const auto reports = buffer.reports.lock();
        ASSERT_EQ(reports->size(), MAX_BUFFERED_REPORTS);
        EXPECT_EQ(reports->front().sub_level_a, std::optional<std::uint64_t>(8));
        EXPECT_EQ(reports->back().sub_level_a, std::optional<std::uint64_t>(MAX_BUFFERED_REPORTS + 7));
    }
    EXPECT_EQ(buffer.dropped.load(), 8u);
    EXPECT_EQ(drain_reports(buffer)[0], 8.0);
    // Draining also resets the count, so it covers the time since the last drain.
    EXPECT_EQ(buffer.dropped.load(), 0u);
}

// ---- The export ----

TEST(ClearCollisionsExport, NullHandleFails) {
    FakeJni jni;
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, 0), nullptr);
    // The failure reaches the host as a pending exception, and the null return is just the
    // placeholder that goes with it.
    EXPECT_EQ(jni.take_thrown_message().value_or(""), "Brandor native panic: null scene handle");
}

TEST(ClearCollisionsExport, DrainsTheScenesBuffer) {
    FakeJni jni;
    const jlong handle = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), nullptr, 0.0, -9.81, 0.0, 0.0);
    ASSERT_EQ(jni.take_thrown_message().value_or(""), "");
    const std::shared_ptr<PhysicsScene> scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
    ASSERT_NE(scene, nullptr);

    jdoubleArray empty = Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, handle);
    // An empty buffer gives an array of length zero, not null, so null is left for failures.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(jni.array(empty).doubles.size(), 0u);

    // Pushed straight into the buffer, past the filing function, to have more reports than one
    // drain returns.
    for (std::uint64_t n = 0; n < 130; ++n) scene->report_buffer->reports.lock()->push_back(numbered_report(n));
    // A host array that cannot be made takes nothing out of the buffer.
    jni.fail_array_creation = true;
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, handle), nullptr);
    EXPECT_NE(jni.take_thrown_message(), std::nullopt);
    // Taking the message does not end the pending state, and a host call made while it lasts would
    // be recorded as a violation.
    jni.pending = false;
    jni.fail_array_creation = false;
    EXPECT_EQ(scene->report_buffer->reports.lock()->size(), 130u);

    jdoubleArray full = Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, handle);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(jni.array(full).doubles.size(), 1500u);
    jdoubleArray rest = Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, handle);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(jni.array(rest).doubles.size(), 450u);
    EXPECT_EQ(jni.array(rest).doubles[0], 100.0);
    EXPECT_EQ(jni.array(Java_velatrix_brandor_Brandor3D_clearCollisions(jni.env(), nullptr, handle)).doubles.size(),
              0u);
    // Covers the failed call too: nothing more was asked of the host while its exception was
    // pending.
    EXPECT_TRUE(jni.violations.empty());
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), nullptr, handle);
}

}  // namespace
}  // namespace vlx_brandor
