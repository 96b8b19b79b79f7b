/*
 * Carries out the host's portal calls on a scene: rims, clip regions, pair exclusions, image
 * colliders and their anchors, dormancy and the search for jointed bodies. Each exported function
 * passes its arguments to a function above it, which checks them, finds the scene, takes its holds
 * and changes the side state, the simulation or the process-wide rim tables. The contact filter
 * reads the rim tables during steps, so rim code releases the table locks before it touches the
 * simulation. Anchors and anchored clip regions are stored and first applied here;
 * moving_portals::refresh keeps them moving before each step.
 */
#include "brandor/src/nuv_ext.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/host_ranges.hpp"
#include "brandor/src/moving_portals.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vlx_brandor {
namespace {

using fendry3d::Vec3;

// ---- Portal rims ----

// Friction and restitution of a rim's bars.
constexpr float RIM_FRICTION = 0.45f;
constexpr float RIM_RESTITUTION = 0.0f;
// Bars per rim.
constexpr std::size_t RIM_BARS = 4;

// A rim is named by the scene that made it and its id.
struct RimKey {
    // The host's scene handle, as the bits of its jlong. A rim id therefore finds nothing when it
    // is used with another scene's handle.
    std::uint64_t scene = 0;
    // −2 or lower for a rim that was created. The sign is what tells a rim id from a body id in
    // set_body_pair_exclusion.
    jint rim = 0;
    bool operator==(const RimKey&) const = default;
};

// The id's hash is multiplied before the two are combined. Where std::hash returns an integer
// unchanged, a plain XOR would give the keys (1, −2) and (2, −3) the same hash, with every bit
// set.
struct RimKeyHash {
    std::size_t operator()(const RimKey& key) const noexcept {
        return std::hash<std::uint64_t>()(key.scene) ^ (std::hash<jint>()(key.rim) * 0x9E3779B97F4A7C15ull);
    }
};

// A body of one world: body handles are only meaningful inside the world that issued them.
struct WorldBody {
    std::uint64_t world = 0;
    brandor::RigidBodyHandle body = brandor::RigidBodyHandle::invalid();
    bool operator==(const WorldBody&) const = default;
};

// Combines the two parts as RimKeyHash does. Equality compares the world as well, so equal body
// handles issued by two worlds stay two separate entries.
struct WorldBodyHash {
    std::size_t operator()(const WorldBody& key) const noexcept {
        return std::hash<std::uint64_t>()(key.world) ^
               (std::hash<brandor::RigidBodyHandle>()(key.body) * 0x9E3779B97F4A7C15ull);
    }
};

// One portal rim: a kinematic body with four bars, and the bodies that pass through them.
struct PortalRim {
    // The four bars; the rim-shape set lists their identity numbers while the rim is listed.
    std::vector<fendry3d::SharedShape> rim_shapes;
    // Bodies exempt from contacts with this rim.
    std::unordered_set<brandor::RigidBodyHandle> passing_bodies;
    // The rim body, in the world `world`.
    brandor::RigidBodyHandle body = brandor::RigidBodyHandle::invalid();
    // The serial of the scene's world, kept with the rim because take needs it to build the
    // by_body key again.
    std::uint64_t world = 0;
    // False until the rim is first placed.
    bool transform_set = false;
};

// The rims of the process by (scene, rim id), with each rim's body leading to its key so that the
// contact-pair filter finds a pair's rim without scanning every rim.
struct PortalRimTable {
    // Both maps change under one write hold: creating a rim fills both and take empties both, so a
    // by_body entry leads to a listed rim. Code that changes only one of them breaks the contact
    // filter's lookup.
    std::unordered_map<RimKey, PortalRim, RimKeyHash> rims;
    std::unordered_map<WorldBody, RimKey, WorldBodyHash> by_body;

    // The rim whose body is `body` in world `world`, or null.
    const PortalRim* rim_of_body(std::uint64_t world, brandor::RigidBodyHandle body) const {
        // A body that is no rim's stops at this first lookup; the second turns the key into the
        // rim itself. The returned pointer is good only while the caller holds the table's lock.
        const auto key = by_body.find(WorldBody{world, body});
        if (key == by_body.end()) return nullptr;
        const auto rim = rims.find(key->second);
        return rim == rims.end() ? nullptr : &rim->second;
    }
    // Takes the rim out of both maps.
    std::optional<PortalRim> take(const RimKey& key) {
        const auto found = rims.find(key);
        if (found == rims.end()) return std::nullopt;
        // Moved out before the erase, which destroys the map's element. The by_body key below is
        // then built from the moved rim, not from the erased one.
        PortalRim rim = std::move(found->second);
        rims.erase(found);
        by_body.erase(WorldBody{rim.world, rim.body});
        return rim;
    }
};

// The identities of every rim bar of the process.
using RimShapeSet = std::unordered_set<std::uint64_t>;

// The rim tables, heap-allocated and never freed: steps may still run while the process exits.
// Lock order: the side state and the simulation world come before these tables, and the two are
// never held together.
using RimTableLock = RwLock<PortalRimTable, LockRank::portal_tables>;
using RimShapeLock = RwLock<RimShapeSet, LockRank::portal_tables>;
RimTableLock& NUV_PORTAL_RIMS = *new RimTableLock();
RimShapeLock& NUV_PORTAL_RIM_SHAPES = *new RimShapeLock();
// The number of listed rim bars, read without the lock: a process without rims asks nothing of the
// lock, which every level pair of every step would otherwise share.
std::atomic<std::size_t> RIM_SHAPE_COUNT{0};
// The next rim id; rims count down from −2, and −1 is never one.
std::atomic<jint> NUV_PORTAL_RIM_IDS{-2};

// The identities of a rim's bars.
std::array<std::uint64_t, RIM_BARS> bar_identities(const PortalRim& rim) {
    // Entries start at 0 and stay so for a bar the rim does not have. A rim from create_portal_rim
    // has all four, and listing and unlisting both use this function, so they name the same
    // identities.
    std::array<std::uint64_t, RIM_BARS> identities{};
    for (std::size_t k = 0; k < RIM_BARS && k < rim.rim_shapes.size(); ++k) {
        identities[k] = rim.rim_shapes[k]->identity();
    }
    return identities;
}


// The centre (body frame) and half extents of one bar, metres.
struct RimBar {
    Vec3 centre;
    Vec3 half_extents;
};

// The four bars of an opening `a` wide along X and `b` high along Z, the bars `c` thick and `2 d`
// deep along Y. The two side bars run the full height, corners included. Nothing when a size is not
// a number above 0 within the reach of a box's half extents (NaN and infinities are not).
std::optional<std::array<RimBar, RIM_BARS>> rim_bars(float a, float b, float c, float d) {
    for (const float size : {a, b, c, d}) {
        // Written as a negated comparison because NaN compares false with everything: NaN is
        // refused here together with 0 and negative sizes.
        if (!(size > 0.0f) || !host_ranges::HALF_EXTENT.contains(size)) return std::nullopt;
    }
    // For a = 2, b = 3, c = 0.5 and d = 0.25 the side bars are centred at x = ±1.25 with half
    // extents (0.25, 0.25, 2), so their inner faces lie at x = ±1, the edges of the opening. The
    // other two are centred at z = ±1.75 with half extents (1, 0.25, 0.25): they end at z = ±2,
    // level with the side bars, and fit between them without overlap.
    return std::array<RimBar, RIM_BARS>{{
        {{-(a / 2.0f + c / 2.0f), 0.0f, 0.0f}, {c / 2.0f, d, b / 2.0f + c}},
        {{a / 2.0f + c / 2.0f, 0.0f, 0.0f}, {c / 2.0f, d, b / 2.0f + c}},
        {{0.0f, 0.0f, -(b / 2.0f + c / 2.0f)}, {a / 2.0f, d, c / 2.0f}},
        {{0.0f, 0.0f, b / 2.0f + c / 2.0f}, {a / 2.0f, d, c / 2.0f}},
    }};
}

// Builds the rim in three stages, each under its own short hold: the body and its bars go into the
// simulation, the bars' identities into the shape set, and the rim into the table under its new
// id. Returns that id, or −1 when the handle is 0 or a size is refused, in which case nothing was
// created.
jint create_portal_rim(jlong handle, jdouble a, jdouble b, jdouble c, jdouble d) {
    constexpr jint REFUSED = -1;
    if (handle == 0) return REFUSED;
    // The check sees the narrowed values, the ones the boxes are built from. A positive double too
    // small for a float, such as 1e-60, has become 0 by then and is refused.
    const std::optional<std::array<RimBar, RIM_BARS>> bars = rim_bars(to_f32(a), to_f32(b), to_f32(c), to_f32(d));
    if (!bars.has_value()) return REFUSED;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::uint32_t chart_bit = groups::chart_bit(scene->chart_id);

    PortalRim rim;
    rim.world = scene->world->serial;
    {
        brandor::RigidBodyBuilder body_builder = brandor::RigidBodyBuilder::kinematic_position_based();
        // A rim that stands still may go to sleep like other bodies.
        body_builder.may_sleep = true;
        std::vector<brandor::Collider> colliders;
        for (const RimBar& bar : *bars) {
            brandor::ColliderBuilder builder =
                brandor::ColliderBuilder::cuboid(bar.half_extents.x, bar.half_extents.y, bar.half_extents.z);
            // The bar's place relative to the rim body. The body carries all four bars, so moving
            // a rim means moving one body.
            builder.position = fendry3d::Pose::from_translation(bar.centre);
            builder.friction = RIM_FRICTION;
            builder.restitution = RIM_RESTITUTION;
            // Asks for the contact-pair filter on the bars' pairs, which is where passing bodies
            // are let through, and for the solver-contact hook.
            builder.active_hooks = brandor::ActiveHooks::FILTER_CONTACT_PAIRS | brandor::ActiveHooks::MODIFY_SOLVER_CONTACTS;
            // Membership and filter both come from the chart bit of the scene that creates the
            // rim.
            builder.collision_groups = brandor::CollisionGroups(chart_bit, chart_bit * groups::ROPE_BIT_SPREAD);
            // Keeps a share of the shape that the collider is built with, so the identities listed
            // later are those of the bars in the simulation.
            rim.rim_shapes.push_back(builder.shape);
            colliders.push_back(builder.build());
        }
        // The write hold is a temporary and ends with this statement, before any rim table is
        // locked. Body and bars go in with one call, so no step sees a rim with some of its bars.
        rim.body = SimulationWrite(*scene).simulation().insert_body(body_builder, std::move(colliders));
    }
    // The id is taken only after the sizes passed, so a refused call uses none up. The fetch
    // returns the value before the decrement: the first rim is −2, the next −3.
    const jint rim_id = NUV_PORTAL_RIM_IDS.fetch_sub(1, std::memory_order_seq_cst);
    nuv_ext::add_portal_rim_shapes(bar_identities(rim));
    {
        const auto table = NUV_PORTAL_RIMS.write();
        const RimKey key{static_cast<std::uint64_t>(handle), rim_id};
        // Filled before the rim is moved into the other map, since the key is read from the local
        // rim.
        table->by_body.insert_or_assign(WorldBody{rim.world, rim.body}, key);
        table->rims.insert_or_assign(key, std::move(rim));
    }
    return rim_id;
}

// A host rotation that is zero or not finite, or a translation that is not finite, places nothing.
std::optional<fendry3d::Pose> rim_pose(jdouble x, jdouble y, jdouble z, jdouble qx, jdouble qy, jdouble qz,
                                       jdouble qw) {
    // A Panic raised by either call becomes an absent pose. The caller then returns before it
    // looks the rim up, so a bad pose neither moves the rim nor marks it as placed.
    try {
        fendry3d::Pose pose = host_pose(x, y, z, qx, qy, qz, qw);
        pose.rotation = pose.rotation.normalize();
        return pose;
    } catch (const fendry3d::Panic&) {
        return std::nullopt;
    }
}

// Places a rim for the first time or gives it its next target. Nothing happens for a handle of 0,
// an unusable pose, a rim the scene does not have, or a rim whose body is gone.
void set_portal_rim_transform(jlong handle, jint rim_id, jdouble x, jdouble y, jdouble z, jdouble qx, jdouble qy,
                              jdouble qz, jdouble qw) {
    if (handle == 0) return;
    const std::optional<fendry3d::Pose> pose = rim_pose(x, y, z, qx, qy, qz, qw);
    if (!pose.has_value()) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    bool placed_before = false;
    brandor::RigidBodyHandle body = brandor::RigidBodyHandle::invalid();
    {
        // The table is locked only to read the body and flip the flag. It must be released before
        // the simulation is taken, because the lock order puts the simulation first.
        const auto table = NUV_PORTAL_RIMS.write();
        const auto found = table->rims.find(RimKey{static_cast<std::uint64_t>(handle), rim_id});
        if (found == table->rims.end()) return;
        // Sets the flag and returns its old value in one step under the write hold, so of two
        // calls racing on a new rim just one sees false and does the first placement.
        placed_before = std::exchange(found->second.transform_set, true);
        body = found->second.body;
    }
    const SimulationWrite hold(*scene);
    brandor::RigidBody* rim_body = hold.simulation().bodies.get_mut(body);
    if (rim_body == nullptr) return;
    // A new rim still sits where its body was created, so it jumps to its first pose instead of
    // sweeping there and pushing what lies between. Later calls leave the current pose alone and
    // set only the kinematic target.
    if (!placed_before) rim_body->set_position(*pose, false);
    rim_body->set_next_kinematic_position(*pose);
}

// Undoes create_portal_rim. Taking the rim out of the table comes first and decides who removes
// it: a second call with the same id finds nothing and returns.
void remove_portal_rim(jlong handle, jint rim_id) {
    if (handle == 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    // The write hold lives only until the end of this statement. The shape set has the same lock
    // rank as this table and the simulation comes before both, so neither may be taken while it is
    // held.
    std::optional<PortalRim> rim = NUV_PORTAL_RIMS.write()->take(RimKey{static_cast<std::uint64_t>(handle), rim_id});
    if (!rim.has_value()) return;
    nuv_ext::remove_portal_rim_shapes(bar_identities(*rim));
    SimulationWrite(*scene).simulation().remove_body(rim->body);
}

// ---- Pair exclusion ----

void set_body_pair_exclusion(jlong handle, jint a, jint b, bool exclude) {
    if (handle == 0) return;
    if (a >= 0 && b >= 0) {
        // A body makes no pair with itself.
        if (a == b) return;
        const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
        // Stored with the smaller id first, so the order of the arguments does not matter:
        // excluding (7, 3) files the pair (3, 7), and a later call with (3, 7) can lift it.
        const std::pair<std::int64_t, std::int64_t> pair{body_key(std::min(a, b)), body_key(std::max(a, b))};
        const SideWrite hold(*scene);
        if (exclude) {
            hold.side().excluded_pairs.insert(pair);
        } else {
            hold.side().excluded_pairs.erase(pair);
        }
        return;
    }
    // The arguments may come either way round: (5, −2) and (−2, 5) both give rim −2 and body 5.
    // With two negative ids the second is taken for the body and refused below.
    const jint rim_id = a < 0 ? a : b;
    const jint body_id = a < 0 ? b : a;
    if (body_id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    brandor::RigidBodyHandle body = brandor::RigidBodyHandle::invalid();
    {
        // The host id is turned into a body handle under this hold, which ends before the rim
        // table is locked.
        const SideRead hold(*scene);
        const auto found = hold.side().body_ids.find(body_key(body_id));
        if (found == hold.side().body_ids.end()) return;
        body = found->second;
    }
    const auto table = NUV_PORTAL_RIMS.write();
    const auto rim = table->rims.find(RimKey{static_cast<std::uint64_t>(handle), rim_id});
    if (rim == table->rims.end()) return;
    if (exclude) {
        // Kept by body handle, not by host id, because portal_rim_contact_allowed is asked about
        // handles. Adding a body twice changes nothing.
        rim->second.passing_bodies.insert(body);
    } else {
        rim->second.passing_bodies.erase(body);
    }
}

// ---- Clip regions ----


// Stores `regions` as the list of collider `collider` of `record`, or removes the collider's list
// when there are none, so that the collider uses the body's list again.
void set_collider_regions(ActiveLevelColliderInfo& record, brandor::ColliderHandle collider,
                          std::vector<NuvClipRegion> regions) {
    // An empty list is erased, not stored, because a stored list, even an empty one, would stand
    // in the way of the body's.
    if (regions.empty()) {
        record.collider_clip_regions.erase(collider);
    } else {
        record.collider_clip_regions.insert_or_assign(collider, std::move(regions));
    }
}

// Replaces the clip regions of a whole body. An array that cannot be read leaves the old list in
// place.
void set_clip_regions(JNIEnv* env, jlong handle, jint body_id, jdoubleArray array) {
    if (handle == 0) return;
    // The Java array is copied and parsed before the side state is held, so no other thread waits
    // for that work.
    std::optional<std::vector<NuvClipRegion>> regions = nuv_ext::read_clip_regions(env, array);
    if (!regions.has_value()) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const SideWrite hold(*scene);
    ActiveLevelColliderInfo* record = find_level_record(hold.side(), body_key(body_id));
    if (record == nullptr) {
        std::fprintf(stderr, "[nuv-natives] setClipRegions MISS: body %d not in scene %" PRIx64 "\n",
                     static_cast<int>(body_id), static_cast<std::uint64_t>(handle));
        std::fflush(stderr);
        return;
    }
    // The old list goes as a whole, anchored regions included. The body may stay listed in
    // anchored_clip_regions: the refresh passes over regions that have no anchoring.
    record->clip_regions = std::move(*regions);
}

// Gives one image collider of a body its own clip regions. An array that yields no regions removes
// that list again, through set_collider_regions.
void set_image_clip_regions(JNIEnv* env, jlong handle, jint body_id, jlong collider_id, jdoubleArray array) {
    if (handle == 0 || collider_id < 0) return;
    std::optional<std::vector<NuvClipRegion>> regions = nuv_ext::read_clip_regions(env, array);
    if (!regions.has_value()) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const SideWrite hold(*scene);
    ActiveLevelColliderInfo* record = find_level_record(hold.side(), body_key(body_id));
    if (record == nullptr) return;
    set_collider_regions(*record, image_collider_handle(collider_id), std::move(*regions));
}

// Stores clip regions that follow another body. The array gives their geometry relative to the
// anchor body; a negative collider id puts them in the body's own list, any other id in the list
// of that collider.
void set_anchored_clip_regions(JNIEnv* env, jlong handle, jint body_id, jlong collider_id, jint anchor_id,
                               jdoubleArray array) {
    if (handle == 0 || body_id < 0 || anchor_id < 0) return;
    std::optional<std::vector<NuvClipRegion>> regions = nuv_ext::read_clip_regions(env, array);
    if (!regions.has_value()) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    // Write access to the side state and read access to the simulation, of which only the anchor
    // body's pose is needed.
    const Hold<Access::none, Access::write, Access::read> hold(*scene);
    CorvelSceneData& side = hold.side();
    const auto anchor = side.body_ids.find(body_key(anchor_id));
    if (anchor == side.body_ids.end()) return;
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(body_id));
    if (record == nullptr) return;

    const brandor::RigidBody* anchor_body = hold.simulation().bodies.get(anchor->second);
    for (NuvClipRegion& region : *regions) {
        // Keeps the geometry as it was given, next to the world values that place_at rewrites.
        // Each refresh can so start from the given values, and rounding does not build up from
        // step to step.
        region.anchoring = ClipAnchoring{anchor->second, region.origin, region.normal, region.axis_u, region.axis_v};
        // Without its anchor body the region keeps the given values as its world geometry.
        if (anchor_body != nullptr) region.place_at(anchor_body->position);
    }
    if (collider_id < 0) {
        record->clip_regions = std::move(*regions);
    } else {
        set_collider_regions(*record, image_collider_handle(collider_id), std::move(*regions));
    }
    // Lists the body for moving_portals::refresh, which looks only at listed bodies; without this
    // the regions would stay where they were just placed. Listing a body whose new list is empty
    // does no harm, as there is nothing to place.
    side.anchored_clip_regions.insert(body_key(body_id));
}

// ---- Dormancy and connected bodies ----

// A joint that locks at least one angular axis.
bool is_rigid(const brandor::ImpulseJoint& joint) {
    // Nonzero for a fixed joint or a hinge, which hold back at least one rotation; zero for a ball
    // joint, which leaves all three free.
    return (joint.data.locked_axes.bits & brandor::JointAxesMask::ANG_AXES.bits) != 0;
}

using HandleSet = std::unordered_set<brandor::RigidBodyHandle>;

// Finds the host bodies linked to body `id` by impulse joints, directly or through other bodies.
// With rigid_only, a joint counts only when it locks a rotation and both its bodies have host ids.
// The result is in ascending order and includes `id` itself; it is empty for a handle of 0 or an
// unknown id.
std::vector<jint> connected_ids(jlong handle, jint id, bool rigid_only) {
    if (handle == 0 || id < 0) return {};
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const brandor::RigidBodyHandle ground = scene->world->ground_body;
    const SideRead side_hold(*scene);
    const CorvelSceneData& side = side_hold.side();
    const auto start = side.body_ids.find(body_key(id));
    if (start == side.body_ids.end()) return {};
    // Taken while the side state is still held, so that ids and joints belong together; the side
    // state comes first and the simulation second.
    const SimulationRead simulation_hold(*scene);
    const brandor::World& simulation = simulation_hold.simulation();

    // The search starts from the body itself, which is why its own id is in the result even when
    // it has no joints.
    HandleSet reached{start->second};
    HandleSet host_bodies;
    // Gathered once as a set, since the joint loop asks for two bodies of each joint on each pass.
    if (rigid_only) {
        for (const auto& [key, body] : side.body_ids) host_bodies.insert(body);
    }
    bool changed = true;
    // Repeats until a pass adds nothing, because joints come in no useful order. With joints B–C
    // and A–B and a start at A, the first pass reaches only B, the second reaches C and the third
    // ends the loop. It must end: every further pass needs a newly reached body.
    while (changed) {
        changed = false;
        simulation.impulse_joints.for_each([&](const brandor::ImpulseJoint& joint) {
            // The ground body is shared by the world. Passing through it would link all bodies
            // that are jointed to the ground, however far apart they are.
            if (joint.body1 == ground || joint.body2 == ground) return;
            if (rigid_only &&
                (!host_bodies.contains(joint.body1) || !host_bodies.contains(joint.body2) || !is_rigid(joint))) {
                return;
            }
            // The insert reports true only for a new body, so a joint whose two ends are already
            // reached does not keep the loop going. Both directions are tried because either end
            // may be reached first.
            if (reached.contains(joint.body1) && reached.insert(joint.body2).second) changed = true;
            if (reached.contains(joint.body2) && reached.insert(joint.body1).second) changed = true;
        });
    }

    std::vector<jint> ids;
    // Bodies without a host id may have carried the search onward when rigid_only is off, but they
    // have no id to return and drop out here.
    for (const auto& [key, body] : side.body_ids) {
        if (reached.contains(body)) ids.push_back(static_cast<jint>(key));
    }
    // Makes the result independent of the order in which the id map is walked.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Makes a body dormant by turning it into a fixed one, and wakes it by turning it dynamic again. A
// body that already has the wanted type is left untouched, so repeated calls neither flag a change
// nor wake it anew.
void set_dormant(jlong handle, jint id, bool dormant) {
    if (handle == 0 || id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    brandor::RigidBodyHandle body_handle = brandor::RigidBodyHandle::invalid();
    {
        const SideRead side_hold(*scene);
        const CorvelSceneData& side = side_hold.side();
        const auto found = side.body_ids.find(body_key(id));
        if (found == side.body_ids.end()) return;
        body_handle = found->second;
    }
    const SimulationWrite simulation_hold(*scene);
    brandor::World& simulation = simulation_hold.simulation();
    brandor::RigidBody* body = simulation.bodies.get_mut(body_handle);
    // The side state was released before the simulation was taken, so the body may have been
    // removed in between.
    if (body == nullptr) return;
    if (dormant) {
        if (body->body_type == brandor::RigidBodyType::Fixed) return;
        body->body_type = brandor::RigidBodyType::Fixed;
        // Flags the change of type for the engine, as the waking branch does too.
        body->changes.insert(brandor::RigidBodyChanges::TYPE);
        // The motion is dropped and not kept anywhere, so a body that is woken later starts from
        // rest.
        body->linear_velocity = fendry3d::Vec3{};
        body->angular_velocity = fendry3d::Vec3{};
    } else {
        if (body->body_type == brandor::RigidBodyType::Dynamic) return;
        body->body_type = brandor::RigidBodyType::Dynamic;
        body->changes.insert(brandor::RigidBodyChanges::TYPE);
        // Changing the type alone could leave the body asleep, so it is woken explicitly.
        body->activation_wake();
    }
}

// The answer of create_image_collider when it makes nothing. The functions that remove, move or
// anchor an image return at once on a negative id, so the host may pass this value back to them.
constexpr jlong NO_IMAGE = -1;

// Writes one portal diagnostic line to standard error.
[[gnu::format(printf, 1, 2)]] void diagnostic(const char* format, ...) {
    // Flushed after each line, so the text is out even if the process ends soon afterwards.
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

// Whether `collider` is listed among the image colliders of some level record.
bool is_image_collider(const CorvelSceneData& side, brandor::ColliderHandle collider) {
    // Lets set_image_prefix and set_image_anchor refuse handles of other colliders, whose prefix
    // must not change. The search walks all level records, as those calls do not name the body.
    return std::any_of(side.level_records.begin(), side.level_records.end(), [&](const auto& entry) {
        return std::ranges::find(entry.second.image_colliders, collider) != entry.second.image_colliders.end();
    });
}

// Adds a second collider with the body's level shape to the same body, shown at prefix × body
// pose. Returns the image's id, or −1 when the pose is unusable, the body is unknown, or its own
// collider does not have a level shape.
jlong create_image_collider(jlong handle, jint id, double x, double y, double z, double qx, double qy, double qz,
                            double qw) {
    if (handle == 0 || id < 0) return NO_IMAGE;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::optional<fendry3d::Pose> prefix = portal_pose(x, y, z, qx, qy, qz, qw);
    if (!prefix.has_value()) return NO_IMAGE;

    // Both the side state and the simulation are written: the new collider and its entry in the
    // level record must appear together.
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const auto body = side.body_ids.find(body_key(id));
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    // The id map, the level record and the simulation must all know the body, since each of them
    // is used below.
    if (body == side.body_ids.end() || record == nullptr || !simulation.bodies.contains(body->second)) {
        diagnostic("[nuv-natives] createImageCollider MISS: body %d unknown\n", id);
        return NO_IMAGE;
    }
    const brandor::Collider* own = simulation.colliders.get(record->collider);
    const LevelCollider* level = own != nullptr ? as_level_collider(*own->shape) : nullptr;
    if (level == nullptr) {
        diagnostic("[nuv-natives] createImageCollider: body %d has no LevelCollider shape\n", id);
        return NO_IMAGE;
    }

    // The image belongs to the calling chart, whichever chart the body belongs to.
    const LevelCollider shape(level->sub_level_id, level->local_bounds, scene->chart_id, level->is_world);
    brandor::Collider built = level_collider(shape, SUB_LEVEL_FRICTION, SUB_LEVEL_RESTITUTION);
    // Enabled exactly when its level is: a level without its box yet takes no part in collisions.
    built.enabled_state = own->enabled_state;
    // Attached to the body that has the original collider, so the image follows that body and
    // pushes back on it.
    const brandor::ColliderHandle image = simulation.attach_collider(std::move(built), body->second);
    const fendry3d::Pose body_pose = simulation.bodies.index(body->second).position;
    brandor::Collider& collider = *simulation.colliders.get_mut(image);
    collider.parent->portal_prefix = *prefix;
    // The world pose is worked out again from the prefix just set; otherwise the image would stay
    // at the pose it was attached with.
    collider.refresh_portal_prefixed_pose(body_pose);

    // This entry is what makes the collider an image for the other calls: without it, it could not
    // be removed, moved or anchored.
    record->image_colliders.push_back(image);
    diagnostic("[nuv-natives] image collider created: body %d chart %u shift (%.1f,%.1f,%.1f)\n", id,
               static_cast<unsigned>(scene->chart_id), x, y, z);
    return image_collider_id(image);
}

// Removes an image together with what the side state holds for it: its entry in the record, its
// own clip regions and its anchor.
void remove_image_collider(jlong handle, jint id, jlong image_id) {
    if (handle == 0 || image_id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const brandor::ColliderHandle image = image_collider_handle(image_id);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    // Only an image of the named body goes: any other id could name a chart floor, a sub-level's
    // own collider or a box.
    if (record == nullptr || std::erase(record->image_colliders, image) == 0) return;
    // Cleared while the handle is still valid, so that no list or anchor is left under the handle
    // of a removed collider.
    record->collider_clip_regions.erase(image);
    side.image_anchors.erase(image);
    hold.simulation().remove_collider(image, true);
}

// Gives an image a fixed prefix and moves it there at once. Its anchor and prefix velocity stay as
// they are: an image with a living anchor body is placed by its anchor again at the next
// moving_portals::refresh, so release the anchor first if the new prefix is to last.
void set_image_prefix(jlong handle, jlong image_id, double x, double y, double z, double qx, double qy, double qz,
                      double qw) {
    if (handle == 0 || image_id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::optional<fendry3d::Pose> prefix = portal_pose(x, y, z, qx, qy, qz, qw);
    if (!prefix.has_value()) return;
    const brandor::ColliderHandle image = image_collider_handle(image_id);
    // The side state is only searched here, so a read hold on it is enough.
    const SideReadSimulationWrite hold(*scene);
    if (!is_image_collider(hold.side(), image)) return;
    brandor::World& simulation = hold.simulation();
    const brandor::Collider* found = simulation.colliders.get(image);
    if (found == nullptr || !found->parent.has_value()) return;
    const brandor::RigidBody* body = simulation.bodies.get(found->parent->handle);
    if (body == nullptr) return;
    const fendry3d::Pose body_pose = body->position;
    brandor::Collider& collider = *simulation.colliders.get_mut(image);
    collider.parent->portal_prefix = *prefix;
    // Moved at once: a body at rest would not carry the image to its new place.
    collider.refresh_portal_prefixed_pose(body_pose);
}

// Ties an image to an anchor body, or releases it when the anchor id is negative or unknown. The
// pose is the fixed offset between anchor and prefix, not the prefix itself.
void set_image_anchor(jlong handle, jlong image_id, jint anchor_id, jint mode, double x, double y, double z,
                      double qx, double qy, double qz, double qw) {
    if (handle == 0 || image_id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const brandor::ColliderHandle image = image_collider_handle(image_id);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    if (!is_image_collider(side, image)) return;

    const auto anchor_body = anchor_id >= 0 ? side.body_ids.find(body_key(anchor_id)) : side.body_ids.end();
    // Releasing drops the stored anchor and the prefix velocity but keeps the prefix, so the image
    // stays where it is and its contacts see a frame at rest.
    if (anchor_body == side.body_ids.end()) {
        side.image_anchors.erase(image);
        moving_portals::clear_prefix_velocity(simulation, image);
        return;
    }
    const std::optional<fendry3d::Pose> offset = portal_pose(x, y, z, qx, qy, qz, qw);
    // An unusable offset changes nothing: a previous anchor stays in force.
    if (!offset.has_value()) return;
    // Mode 1 carries the image with the anchor; any other value means seen from it. With an
    // unrotated anchor at x = 10 and an offset of x = 2, the prefix shift is 12 in mode 1 and 2 −
    // 10 = −8 otherwise.
    const ImageAnchor anchor{offset->rotation, offset->translation, anchor_body->second, mode == 1};
    // Applied at once so the image is in place before the next step, and stored below so that each
    // refresh applies it again.
    moving_portals::apply_image_anchor(simulation, image, anchor);
    side.image_anchors.insert_or_assign(image, anchor);
}

// Stores the parent frame number in the body's level record. Returns false, with nothing stored,
// when the body has no record.
bool set_parent_frame(jlong handle, jint id, jint frame) {
    if (handle == 0 || id < 0) return false;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const SideWrite hold(*scene);
    ActiveLevelColliderInfo* record = find_level_record(hold.side(), body_key(id));
    if (record == nullptr) return false;
    // The bits are taken over unsigned: −1 from the host is stored as 4294967295.
    record->parent_frame = static_cast<std::uint32_t>(frame);
    return true;
}

}  // namespace

// Turns a pose from the host into one fit for a prefix or an anchor offset, or into nothing when
// host_pose_fault finds a fault. The rotation is normalised because anchored_prefix multiplies
// rotations without normalising them again.
std::optional<fendry3d::Pose> portal_pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
    if (host_pose_fault(x, y, z, qx, qy, qz, qw).has_value()) return std::nullopt;
    fendry3d::Pose pose = host_pose(x, y, z, qx, qy, qz, qw);
    pose.rotation = pose.rotation.normalize();
    return pose;
}

// Removes all rims one scene has made. The caller passes the simulation it already holds, which
// fits the lock order, as the rim tables come after it.
void remove_scene_rims(std::uint64_t scene_handle, brandor::World& simulation) {
    std::vector<PortalRim> removed;
    {
        const auto table = NUV_PORTAL_RIMS.write();
        // Keys are gathered first because take erases from the map this loop walks, which would
        // invalidate its iterator. The dereference below is sound: the same write hold covers both
        // loops.
        std::vector<RimKey> keys;
        for (const auto& [key, rim] : table->rims) {
            if (key.scene == scene_handle) keys.push_back(key);
        }
        for (const RimKey& key : keys) removed.push_back(*table->take(key));
    }
    // Runs after the table is released, since the shape set has the same lock rank and is locked
    // here once per rim.
    for (const PortalRim& rim : removed) {
        nuv_ext::remove_portal_rim_shapes(bar_identities(rim));
        simulation.remove_body(rim.body);
    }
}

}  // namespace vlx_brandor

namespace vlx_brandor::nuv_ext {

// Copies a Java double array and parses it into clip regions. Absent for a null array or a failed
// JNI call, which the callers here take as leaving the present regions alone; an array of length 0
// still goes to the parser.
std::optional<std::vector<NuvClipRegion>> read_clip_regions(JNIEnv* env, jdoubleArray array) {
    if (array == nullptr) return std::nullopt;
    const jsize length = env->GetArrayLength(array);
    if (env->ExceptionCheck() || length < 0) {
        // A pending Java exception is cleared, as the failure is reported by the absent result and
        // further JNI calls must not run with one pending.
        env->ExceptionClear();
        return std::nullopt;
    }
    std::vector<double> values(static_cast<std::size_t>(length));
    env->GetDoubleArrayRegion(array, 0, length, values.data());
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return std::nullopt;
    }
    return parse_clip_regions(values);
}

// Answers the contact-pair filter: false only when one body is a rim and the other is listed as
// passing through it. A collider without a body cannot be either, so such a pair is allowed.
bool portal_rim_contact_allowed(std::uint64_t world_serial, std::optional<brandor::RigidBodyHandle> body1,
                                std::optional<brandor::RigidBodyHandle> body2) {
    if (!body1.has_value() || !body2.has_value()) return true;
    const auto table = NUV_PORTAL_RIMS.read();
    // The two bodies come in either order, so each is tried as the rim in turn.
    if (const PortalRim* rim = table->rim_of_body(world_serial, *body1); rim && rim->passing_bodies.contains(*body2)) {
        return false;
    }
    if (const PortalRim* rim = table->rim_of_body(world_serial, *body2); rim && rim->passing_bodies.contains(*body1)) {
        return false;
    }
    return true;
}

bool is_portal_rim_shape(const fendry3d::Shape& shape) {
    // Answers without the lock while no bars are listed. The acquire load pairs with the release
    // store made after each change of the set.
    if (RIM_SHAPE_COUNT.load(std::memory_order_acquire) == 0) return false;
    return NUV_PORTAL_RIM_SHAPES.read()->contains(shape.identity());
}

// Lists the bars of a rim. The count is taken from the set while the write hold lasts, not added
// up, so identities listed twice cannot make it drift.
void add_portal_rim_shapes(std::span<const std::uint64_t> identities) {
    const auto set = NUV_PORTAL_RIM_SHAPES.write();
    set->insert(identities.begin(), identities.end());
    RIM_SHAPE_COUNT.store(set->size(), std::memory_order_release);
}

void remove_portal_rim_shapes(std::span<const std::uint64_t> identities) {
    const auto set = NUV_PORTAL_RIM_SHAPES.write();
    // Erasing an identity that is not listed does nothing, and the count stored next is still the
    // set's true size.
    for (const std::uint64_t identity : identities) set->erase(identity);
    RIM_SHAPE_COUNT.store(set->size(), std::memory_order_release);
}

}  // namespace vlx_brandor::nuv_ext

extern "C" {

using vlx_brandor::run_export;

// The JVM finds this function by its name, which spells out the Java class and method, so it
// cannot be renamed on one side alone. The body runs inside run_export, like those of the other
// exports.
JNIEXPORT jint JNICALL Java_velatrix_brandor_BrandorExt_createPortalRim(JNIEnv* env, jclass, jlong scene, jdouble a,
                                                                        jdouble b, jdouble c, jdouble d) {
    return run_export(env, [&] { return vlx_brandor::create_portal_rim(scene, a, b, c, d); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setPortalRimTransform(JNIEnv* env, jclass, jlong scene,
                                                                              jint rim_id, jdouble x, jdouble y,
                                                                              jdouble z, jdouble qx, jdouble qy,
                                                                              jdouble qz, jdouble qw) {
    run_export(env, [&] { vlx_brandor::set_portal_rim_transform(scene, rim_id, x, y, z, qx, qy, qz, qw); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_removePortalRim(JNIEnv* env, jclass, jlong scene,
                                                                        jint rim_id) {
    run_export(env, [&] { vlx_brandor::remove_portal_rim(scene, rim_id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setBodyPairExclusion(JNIEnv* env, jclass, jlong scene, jint a,
                                                                             jint b, jboolean exclude) {
    run_export(env, [&] { vlx_brandor::set_body_pair_exclusion(scene, a, b, vlx_brandor::to_bool(exclude)); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setClipRegions(JNIEnv* env, jclass, jlong scene,
                                                                       jint body_id, jdoubleArray regions) {
    run_export(env, [&] { vlx_brandor::set_clip_regions(env, scene, body_id, regions); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImageClipRegions(JNIEnv* env, jclass, jlong scene,
                                                                            jint body_id, jlong image_collider_id,
                                                                            jdoubleArray regions) {
    run_export(env, [&] { vlx_brandor::set_image_clip_regions(env, scene, body_id, image_collider_id, regions); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setAnchoredClipRegions(JNIEnv* env, jclass, jlong scene,
                                                                               jint body_id, jlong collider_id,
                                                                               jint anchor_body_id,
                                                                               jdoubleArray regions) {
    run_export(env, [&] {
        // A negative collider_id is meaningful here: it selects the body's own list of clip
        // regions.
        vlx_brandor::set_anchored_clip_regions(env, scene, body_id, collider_id, anchor_body_id, regions);
    });
}

JNIEXPORT jlong JNICALL Java_velatrix_brandor_BrandorExt_createImageCollider(JNIEnv* env, jclass, jlong scene,
                                                                             jint id, jdouble shift_x,
                                                                             jdouble shift_y, jdouble shift_z,
                                                                             jdouble qx, jdouble qy, jdouble qz,
                                                                             jdouble qw) {
    return run_export(env, [&] {
        // The host's shift and rotation become the prefix, which is applied on top of the body's
        // pose.
        return vlx_brandor::create_image_collider(scene, id, shift_x, shift_y, shift_z, qx, qy, qz, qw);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_removeImageCollider(JNIEnv* env, jclass, jlong scene, jint id,
                                                                            jlong image_id) {
    run_export(env, [&] { vlx_brandor::remove_image_collider(scene, id, image_id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImagePrefix(JNIEnv* env, jclass, jlong scene,
                                                                       jlong image_id, jdouble x, jdouble y,
                                                                       jdouble z, jdouble qx, jdouble qy, jdouble qz,
                                                                       jdouble qw) {
    run_export(env, [&] { vlx_brandor::set_image_prefix(scene, image_id, x, y, z, qx, qy, qz, qw); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImageAnchor(JNIEnv* env, jclass, jlong scene,
                                                                       jlong image_id, jint anchor_id, jint mode,
                                                                       jdouble shift_x, jdouble shift_y,
                                                                       jdouble shift_z, jdouble qx, jdouble qy,
                                                                       jdouble qz, jdouble qw) {
    run_export(env, [&] {
        vlx_brandor::set_image_anchor(scene, image_id, anchor_id, mode, shift_x, shift_y, shift_z, qx, qy, qz, qw);
    });
}

JNIEXPORT jboolean JNICALL Java_velatrix_brandor_BrandorExt_setParentFrame(JNIEnv* env, jclass, jlong scene,
                                                                           jint id, jint frame) {
    return run_export(
        env, [&]() -> jboolean { return vlx_brandor::set_parent_frame(scene, id, frame) ? JNI_TRUE : JNI_FALSE; });
}

JNIEXPORT jintArray JNICALL Java_velatrix_brandor_BrandorExt_connectedCorvelBodyIds(JNIEnv* env, jclass, jlong scene,
                                                                                     jint id, jboolean rigid_only) {
    return vlx_brandor::run_export(env, [&]() -> jintArray {
        // The holds end when connected_ids returns, so the Java array is made without keeping a
        // step waiting.
        const std::vector<jint> ids = vlx_brandor::connected_ids(scene, id, vlx_brandor::to_bool(rigid_only));
        return vlx_brandor::new_int_array(env, ids);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setBodyDormant(JNIEnv* env, jclass, jlong scene, jint id,
                                                                       jboolean dormant) {
    vlx_brandor::run_export(env, [&] { vlx_brandor::set_dormant(scene, id, vlx_brandor::to_bool(dormant)); });
}

}  // extern "C"
