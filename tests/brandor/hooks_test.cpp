/*
 * Runs the solver-contact hook on contacts built by hand and checks how it rewrites them, along
 * with the parsing, placing and refreshing of the clip regions it consults. The fixture builds a
 * world, adds sub-levels and block kinds to it, then calls the hook with references to its own
 * contact list, normal and user word, so the edits can be read back from the fixture. The user
 * word links a manifold to its block record, while clip regions come from the level record of the
 * collider. Setup takes the world's write locks and has to release them before the hook runs under
 * a read lock.
 */
#include "brandor/src/hooks.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/dispatcher.hpp"
#include "brandor/src/moving_portals.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/nuv_world_registry.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

// The physics hooks on constructed manifolds: clip regions and their host layout, neutralised
// contacts, and the block parameters of level manifolds combined side by side.

namespace vlx_brandor {
namespace {

using fendry3d::Vec3;

constexpr std::uint16_t CHART = 0;
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// A region 1 m either side of the origin along x and z, reaching from `lo` below to `hi` above.
NuvClipRegion slab(float lo, float hi) {
    // The lower bound is given as a positive distance behind the origin: slab(0.5, 2) accepts
    // heights from −0.5 to 2.
    NuvClipRegion region;
    region.origin = Vec3{0.0f, 0.0f, 0.0f};
    region.normal = Vec3{0.0f, 1.0f, 0.0f};
    region.axis_u = Vec3{1.0f, 0.0f, 0.0f};
    region.half_u = 1.0f;
    region.axis_v = Vec3{0.0f, 0.0f, 1.0f};
    region.half_v = 1.0f;
    region.range_lo = lo;
    region.range_hi = hi;
    return region;
}

// The fields the hook may overwrite start at values other than zero, so a write of zero can be
// told from a field left alone.
brandor::SolverContact contact_at(const Vec3& point) {
    brandor::SolverContact contact;
    contact.point = point;
    contact.dist = -0.01f;
    contact.friction = 0.7f;
    contact.restitution = 0.2f;
    contact.tangent_velocity = Vec3{0.5f, 0.0f, 0.0f};
    contact.warmstart_impulse = 3.0f;
    return contact;
}

TEST(NuvClipRegion, BoundsAreInclusiveAndNanIsNeverInside) {
    // These bounds and the extent of 1 are exact in binary, so the points placed on the edges test
    // inclusion without rounding.
    const NuvClipRegion region = slab(0.5f, 2.0f);
    const struct {
        Vec3 point;
        bool inside;
    } cases[] = {
        {{0.0f, 0.0f, 0.0f}, true},     {{0.0f, -0.5f, 0.0f}, true},  // exactly range_lo behind
        {{0.0f, 2.0f, 0.0f}, true},     {{1.0f, 1.0f, -1.0f}, true},  // on the edges
        {{0.0f, -0.51f, 0.0f}, false},  {{0.0f, 2.01f, 0.0f}, false}, {{1.01f, 0.0f, 0.0f}, false},
        {{0.0f, 0.0f, -1.01f}, false},  {{NAN_F, 0.0f, 0.0f}, false},
    };
    // The NaN point is rejected because a comparison with NaN is false; the check has to be
    // phrased as "inside if within", since "outside if beyond" would let it through.
    for (const auto& c : cases) {
        EXPECT_EQ(region.contains(c.point), c.inside) << c.point.x << " " << c.point.y << " " << c.point.z;
    }
}

TEST(NuvClipRegion, HostRecordsOfSixteenOrFourteenDoubles) {
    // Record r: origin (r, 0, 0), normal y, axes x and z with half extents 1 + r and 2 + r, then the
    // range (0.25, 3) in the long form.
    const auto records = [](std::size_t count, bool with_range, std::size_t extra) {
        // Builds a list of `count` records in either form. Extents grow with the record number, so
        // a wrong stride shows up in the values, and `extra` appends a tail that belongs to no
        // record.
        std::vector<double> values;
        for (std::size_t r = 0; r < count; ++r) {
            const double x = static_cast<double>(r);
            values.insert(values.end(), {x, 0, 0, 0, 1, 0, 1, 0, 0, 1 + x, 0, 0, 1, 2 + x});
            if (with_range) values.insert(values.end(), {0.25, 3.0});
        }
        values.insert(values.end(), extra, 9.0);
        return values;
    };
    // The form is told from the length alone. A multiple of 16 is read as long records, even 112,
    // which would also make eight short ones; other lengths are read as short records and a
    // remainder is dropped, so 30 gives two.
    const struct {
        std::vector<double> values;
        std::size_t regions;
        bool with_range;
    } cases[] = {
        {records(2, false, 0), 2, false},  // 28 doubles
        {records(2, true, 0), 2, true},    // 32 doubles
        {records(2, false, 2), 2, false},  // 30 doubles: the last 2 are ignored
        {records(7, true, 0), 7, true},    // 112 doubles, divisible by both 14 and 16
        {{}, 0, false},
    };
    for (const auto& c : cases) {
        const std::optional<std::vector<NuvClipRegion>> regions = parse_clip_regions(c.values);
        ASSERT_TRUE(regions.has_value());
        ASSERT_EQ(regions->size(), c.regions) << c.values.size();
        for (std::size_t r = 0; r < c.regions; ++r) {
            const NuvClipRegion& region = (*regions)[r];
            // Host records carry no anchor, so parsed regions stay where they were given.
            EXPECT_FALSE(region.anchoring.has_value());
            EXPECT_EQ(region.origin, (Vec3{static_cast<float>(r), 0.0f, 0.0f}));
            EXPECT_EQ(region.half_u, 1.0f + static_cast<float>(r));
            EXPECT_EQ(region.axis_v, (Vec3{0.0f, 0.0f, 1.0f}));
            EXPECT_EQ(region.half_v, 2.0f + static_cast<float>(r));
            // Short records have no range of their own and get these defaults: a thin margin
            // behind the plane and no practical limit in front.
            EXPECT_EQ(region.range_lo, c.with_range ? 0.25f : 0.001f);
            EXPECT_EQ(region.range_hi, c.with_range ? 3.0f : std::numeric_limits<float>::max());
        }
    }
    std::vector<double> bad = records(2, true, 0);
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // Index 20 is the y component of the second record's normal (20 − 16 = 4). One value that
        // is not finite rejects the whole list, not just its region.
        bad[20] = value;
        EXPECT_FALSE(parse_clip_regions(bad).has_value());
    }
}

TEST(NuvClipRegion, AnchoredRegionsFollowTheirAnchorsPose) {
    NuvClipRegion region = slab(0.1f, 1.0f);
    // The anchor handle may be invalid because the pose is passed in directly. The local origin
    // (1, 0, 0) differs from the region's current one, which shows that placing starts from the
    // anchored values.
    region.anchoring = ClipAnchoring{brandor::RigidBodyHandle::invalid(), Vec3{1.0f, 0.0f, 0.0f},
                                     Vec3{0.0f, 1.0f, 0.0f}, Vec3{1.0f, 0.0f, 0.0f}, Vec3{0.0f, 0.0f, 1.0f}};
    // A quarter turn about z and a shift of (0, 5, 0): local x goes to world y.
    const float h = std::sqrt(0.5f);
    region.place_at(fendry3d::Pose(fendry3d::Quat{0.0f, 0.0f, h, h}, Vec3{0.0f, 5.0f, 0.0f}));
    const float tolerance = 1e-6f;
    EXPECT_NEAR(region.origin.x, 0.0f, tolerance);
    // Local (1, 0, 0) turns into (0, 1, 0), and the shift adds 5. Starting from the region's old
    // origin would have given 5. Directions are turned but not shifted, so the normal y becomes
    // −x.
    EXPECT_NEAR(region.origin.y, 6.0f, tolerance);
    EXPECT_NEAR(region.normal.x, -1.0f, tolerance);
    EXPECT_NEAR(region.axis_u.y, 1.0f, tolerance);
    EXPECT_NEAR(region.axis_v.z, 1.0f, tolerance);
    // Extents and ranges are lengths, which a rigid pose leaves as they were.
    EXPECT_EQ(region.half_u, 1.0f);
    EXPECT_EQ(region.range_hi, 1.0f);
}

TEST(ClipSwitch, OnlyTheSingleCharacterOneSwitchesClippingOff) {
    const struct {
        const char* value;
        bool disabled;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {"11", false}, {" 1", false}};
    for (const auto& c : cases) {
        // Set anew for each case, so the function has to read the environment on every call and
        // not keep its first answer.
        ASSERT_EQ(setenv("NUV_DISABLE_CLIP", c.value, 1), 0);
        EXPECT_EQ(nuv_clip_disabled(), c.disabled) << '"' << c.value << '"';
    }
    // The environment belongs to the process, so a value left here would carry over into the tests
    // that follow.
    unsetenv("NUV_DISABLE_CLIP");
    EXPECT_FALSE(nuv_clip_disabled());
}

// A world's engine sets and side state with the library's hooks, and manifolds built by hand.
class HooksTest : public ::testing::Test {
protected:
    HooksTest()
        : world(build_world({0.0f, -9.81f, 0.0f}, nullptr)),
          hooks(world->side_state, world->manifold_records, nullptr, world->serial, world->step_states) {}

    // A voxel collider with this friction and restitution and no callback; its block id.
    std::uint64_t block_kind(float friction, float restitution) {
        VoxelColliderData data;
        data.friction = friction;
        data.restitution = restitution;
        state.voxel_colliders.colliders.emplace_back(std::move(data));
        return state.voxel_colliders.colliders.size();
    }

    // A sub-level: a dynamic body moving at `velocity` with its level collider and a level record
    // whose origin is set.
    brandor::ColliderHandle sub_level(std::int64_t id, const Vec3& velocity = Vec3::zeros()) {
        // Covers both the engine sets and the side state, so collider and record appear together,
        // and is released on return before a test runs the hook.
        const WorldWrite hold(*world);
        brandor::RigidBody body = brandor::RigidBodyBuilder::dynamic().build();
        body.linear_velocity = velocity;
        const brandor::RigidBodyHandle body_handle = hold.simulation().insert_body(std::move(body));
        // The body goes in first because the collider needs its handle as parent.
        const brandor::ColliderHandle collider =
            hold.simulation().attach_collider(level_record_collider(id, CHART, 0.525f, 0.0f), body_handle);
        ActiveLevelColliderInfo record(collider, CHART);
        record.origin = std::array<double, 3>{0.0, 0.0, 0.0};
        hold.side().level_records.insert_or_assign(id, std::move(record));
        return collider;
    }

    // The chart's static side: a world shape with neither a parent body nor a level record.
    brandor::ColliderHandle chart_world() {
        return SimulationWrite(*world).simulation().colliders.insert(
            brandor::ColliderBuilder(fendry3d::SharedShape::make(LevelCollider::world(CHART))).build());
    }

    ActiveLevelColliderInfo& record(std::int64_t id) { return SideWrite(*world).side().level_records.at(id); }

    // Runs the solver-contact hook on one manifold of the pair (a, b) inside a step's scope.
    void modify(brandor::ColliderHandle a, brandor::ColliderHandle b) {
        const WorldRead hold(*world);
        const brandor::World& simulation = hold.simulation();
        const CorvelSceneData& side = hold.side();
        // Makes the state and the side data already locked above available to the hook for the
        // length of this call.
        const StepStates::Scope scope(*world->step_states, state, side);
        // Stays empty: the hook is tested on the solver contacts, which are passed in separately.
        brandor::ContactManifold manifold;
        brandor::ContactModificationContext context{simulation.bodies,
                                                    simulation.colliders,
                                                    a,
                                                    b,
                                                    simulation.colliders.get(a)->parent_handle(),
                                                    simulation.colliders.get(b)->parent_handle(),
                                                    manifold,
                                                    contacts,
                                                    normal,
                                                    user_word};
        hooks.modify_solver_contacts(context);
    }

    // Files a record for a manifold between blocks `id1` and `id2` and marks the user word.
    void file_manifold(std::uint64_t id1, std::uint64_t id2) {
        const std::uint64_t id = world->manifold_records->take_id();
        world->manifold_records->insert(id, CorvelManifoldInfo{id1, id2, {1, 2, 3}, {4, 5, 6}});
        // The lowest bit says that block parameters apply and the bits above hold the record id:
        // id 5 gives 11. The hook has to shift the bit away before its lookup.
        user_word = static_cast<std::uint32_t>(id * 2 + 1);
    }

    PhysicsState state;
    // Declared before the hooks, which are constructed from its shared parts.
    std::shared_ptr<WorldCore> world;
    CorvelPhysicsHooks hooks;
    std::vector<brandor::SolverContact> contacts;
    Vec3 normal{0.0f, 1.0f, 0.0f};
    // Zero means no block parameters, so a test that files no manifold sees the effect of clipping
    // alone.
    std::uint32_t user_word = 0;
};

TEST_F(HooksTest, ContactsInsideARegionOfTheBodyAreNeutralisedAndKeptTheOthersUnchanged) {
    const brandor::ColliderHandle ship = sub_level(7);
    const brandor::ColliderHandle floor = chart_world();
    // Reaches 1 along x, so the contact at 0.2 is inside and the one at 3 is outside.
    record(7).clip_regions = {slab(0.5f, 0.5f)};
    const brandor::SolverContact outside = contact_at(Vec3{3.0f, 0.0f, 0.0f});
    contacts = {contact_at(Vec3{0.2f, 0.0f, 0.0f}), outside};
    // The collider may be either side of the pair.
    for (const bool ship_first : {true, false}) {
        // The hook edits in place, so the first contact has to be restored before the second
        // round.
        contacts[0] = contact_at(Vec3{0.2f, 0.0f, 0.0f});
        ship_first ? modify(ship, floor) : modify(floor, ship);
        ASSERT_EQ(contacts.size(), 2u);
        // The contact is not removed but moved far apart and stripped of friction and bounce, so
        // the list keeps its length and order.
        EXPECT_EQ(contacts[0].dist, 10.0f);
        EXPECT_EQ(contacts[0].friction, 0.0f);
        EXPECT_EQ(contacts[0].restitution, 0.0f);
        EXPECT_EQ(contacts[0].tangent_velocity, Vec3::zeros());
        EXPECT_EQ(contacts[0].warmstart_impulse, 3.0f);  // the other fields are kept
        EXPECT_EQ(contacts[1], outside);
    }
}

TEST_F(HooksTest, AColliderOfItsOwnUsesItsListInPlaceOfTheBodys) {
    const brandor::ColliderHandle ship = sub_level(7);
    const brandor::ColliderHandle floor = chart_world();
    record(7).clip_regions = {slab(0.5f, 0.5f)};
    NuvClipRegion elsewhere = slab(0.5f, 0.5f);
    elsewhere.origin = Vec3{3.0f, 0.0f, 0.0f};
    // The collider's own entry replaces the body's list and is not added to it: the contact at the
    // origin lies in the body's region and still comes through untouched.
    record(7).collider_clip_regions[ship] = {elsewhere};
    const brandor::SolverContact at_origin = contact_at(Vec3::zeros());
    contacts = {at_origin, contact_at(Vec3{3.0f, 0.0f, 0.0f})};
    modify(ship, floor);
    EXPECT_EQ(contacts[0], at_origin);
    EXPECT_EQ(contacts[1].dist, 10.0f);
}

TEST_F(HooksTest, BlockFrictionsMultiplyAndRestitutionsTakeTheLargest) {
    const brandor::ColliderHandle a = sub_level(1);
    const brandor::ColliderHandle b = sub_level(2);
    const struct {
        float friction1, restitution1, friction2, restitution2, contact_restitution;
        float friction_factor, restitution;
    } cases[] = {
        {0.5f, 0.3f, 0.4f, 0.6f, 0.1f, 0.2f, 0.6f},
        {0.5f, 0.3f, 0.4f, 0.6f, 0.8f, 0.2f, 0.8f},
        {2.0f, NAN_F, 1.0f, 0.4f, 0.0f, 2.0f, 0.4f},  // a NaN restitution is ignored
        {1.0f, -0.5f, 1.0f, NAN_F, 0.0f, 1.0f, 0.0f},
    };
    // In the first case friction becomes 0.7 × 0.5 × 0.4 = 0.14 and restitution the largest of
    // 0.3, 0.6 and the contact's 0.1. In the second the contact's own 0.8 wins. In the last, −0.5
    // and NaN leave the contact's 0.
    for (const auto& c : cases) {
        file_manifold(block_kind(c.friction1, c.restitution1), block_kind(c.friction2, c.restitution2));
        brandor::SolverContact contact = contact_at(Vec3{0.0f, 0.0f, 0.0f});
        contact.restitution = c.contact_restitution;
        // Two equal contacts show that the factor is applied once to each and does not build up
        // along the list.
        contacts = {contact, contact};
        modify(a, b);
        ASSERT_EQ(contacts.size(), 2u);
        for (const brandor::SolverContact& modified : contacts) {
            EXPECT_FLOAT_EQ(modified.friction, 0.7f * c.friction_factor);
            EXPECT_EQ(modified.restitution, c.restitution);
            // Both bodies are at rest, so the preset surface velocity of 0.5 is overwritten with
            // zero.
            EXPECT_EQ(modified.tangent_velocity, Vec3::zeros());
        }
    }
}

TEST_F(HooksTest, WithoutTheBlockParameterFlagOrARecordTheEngineContactStands) {
    const brandor::ColliderHandle a = sub_level(1);
    const brandor::ColliderHandle floor = chart_world();
    const brandor::SolverContact engine_contact = contact_at(Vec3::zeros());
    // Flag clear: the record is not even looked at.
    file_manifold(block_kind(0.5f, 0.9f), 0);
    // Clears the flag but keeps the id, so a valid record is still there to be found if the hook
    // looked without checking the flag.
    user_word &= ~1u;
    contacts = {engine_contact};
    modify(a, floor);
    EXPECT_EQ(contacts[0], engine_contact);
    // Flag set but no record under the id: friction factor 1, restitution 0, no surface velocity.
    user_word = 999u * 2 + 1;
    contacts = {engine_contact};
    modify(a, floor);
    EXPECT_FLOAT_EQ(contacts[0].friction, engine_contact.friction);
    // The missing record counts as restitution 0, and the larger of that and the contact's 0.2 is
    // kept.
    EXPECT_EQ(contacts[0].restitution, engine_contact.restitution);
    // Unlike the case with the flag clear, the surface velocity is written here, replacing the
    // preset 0.5 with zero.
    EXPECT_EQ(contacts[0].tangent_velocity, Vec3::zeros());
}

TEST_F(HooksTest, AContraptionsMovingFrameGivesItsTangentialVelocityAndNoHostCall) {
    // A contraption moving at (3, 5, 4) m/s; the contact normal is y, so only (3, 0, 4) reaches the
    // contact, and its own blocks give their friction.
    const brandor::ColliderHandle contraption = sub_level(3);
    // The first three values are the linear velocity; the rest are zero, so the result does not
    // depend on where the contact lies.
    record(3).velocity = std::array<float, 6>{3.0f, 5.0f, 4.0f, 0.0f, 0.0f, 0.0f};
    record(3).own_chunks.emplace();
    const brandor::ColliderHandle floor = chart_world();
    VoxelColliderData with_callback;
    with_callback.friction = 0.5f;
    // A callback object that must never be called: the contraption's blocks do not ask the host.
    with_callback.callback = reinterpret_cast<jobject>(&with_callback);
    state.voxel_colliders.colliders.emplace_back(with_callback);
    // The size is the id of the kind just added; 0 leaves the floor without a block of its own.
    file_manifold(state.voxel_colliders.colliders.size(), 0);
    contacts = {contact_at(Vec3{1.0f, 0.0f, 0.0f})};
    modify(contraption, floor);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].tangent_velocity, (Vec3{3.0f, 0.0f, 4.0f}));
    // The side without a block counts as factor 1, so the contraption's 0.5 applies alone.
    EXPECT_FLOAT_EQ(contacts[0].friction, 0.7f * 0.5f);
    // On the pair's second side the surface velocity counts against the first.
    file_manifold(0, state.voxel_colliders.colliders.size());
    contacts = {contact_at(Vec3{1.0f, 0.0f, 0.0f})};
    modify(floor, contraption);
    // The surface velocity is that of the first side relative to the second, so swapping the pair
    // flips the sign while the size stays the same.
    EXPECT_EQ(contacts[0].tangent_velocity, (Vec3{-3.0f, 0.0f, -4.0f}));
}

TEST_F(HooksTest, AnchoredRegionsAreMovedWithTheirAnchorBeforeTheStep) {
    sub_level(7);
    const WorldWrite hold(*world);
    brandor::World& simulation = hold.simulation();
    const brandor::RigidBodyHandle anchor =
        simulation.insert_body(brandor::RigidBodyBuilder::kinematic_position_based());
    NuvClipRegion region = slab(0.5f, 0.5f);
    // The anchor-local origin is zero, so after a refresh the region's origin equals the anchor's
    // position.
    region.anchoring = ClipAnchoring{anchor, Vec3{0.0f, 0.0f, 0.0f}, region.normal, region.axis_u, region.axis_v};
    NuvClipRegion orphan = region;
    // No body has this handle, so there is no pose to follow.
    orphan.anchoring->anchor_body = brandor::RigidBodyHandle::from_raw_parts(77, 0);
    {
        CorvelSceneData& side = hold.side();
        side.level_records.at(7).clip_regions = {region, orphan};
        // Regions listed for a single collider have to be refreshed as well as the body's. The key
        // need not name an existing collider for that.
        side.level_records.at(7).collider_clip_regions[brandor::ColliderHandle::from_raw_parts(9, 0)] = {region};
        // The refresh has to cope with an id in this set whose record is gone, as the next line
        // arranges.
        side.anchored_clip_regions.insert(7);
        side.anchored_clip_regions.insert(8);  // no record: skipped
    }
    simulation.bodies.get_mut(anchor)->set_position(fendry3d::Pose::from_translation(Vec3{2.0f, 3.0f, 4.0f}), false);
    // Moving the anchor does not touch the regions; their world placement changes when this runs,
    // which is why it has to come after the new pose is set and before contacts are modified.
    moving_portals::refresh(hold.side(), simulation);
    const ActiveLevelColliderInfo& moved = hold.side().level_records.at(7);
    EXPECT_EQ(moved.clip_regions[0].origin, (Vec3{2.0f, 3.0f, 4.0f}));
    // Keeping the last placement means that a lost anchor leaves its region where it was and does
    // not disturb the others in the same list.
    EXPECT_EQ(moved.clip_regions[1].origin, Vec3::zeros());  // its anchor is gone: kept
    EXPECT_EQ(moved.collider_clip_regions.begin()->second[0].origin, (Vec3{2.0f, 3.0f, 4.0f}));
}

}  // namespace
}  // namespace vlx_brandor
