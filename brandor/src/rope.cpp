#include "brandor/src/rope.hpp"

#include "brandor/src/groups.hpp"
#include "brandor/src/host_ranges.hpp"
#include "brandor/src/joints.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/rope_joint.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace vlx_brandor {
namespace {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// Segment material: mass (kg), friction coefficient and restitution.
constexpr float SEGMENT_MASS = 0.35f;
constexpr float SEGMENT_FRICTION = 0.15f;
constexpr float SEGMENT_RESTITUTION = 0.0f;

// Rest length of every link but the first, metres.
constexpr float INNER_REST_LENGTH = 1.0f;
// The rope link's pull towards its rest length: stiffness and damping of its position motor.
constexpr float LINK_STIFFNESS = 150.0f;
constexpr float LINK_DAMPING = 10.0f;
// The damping link's brake on the relative linear velocity of a link's two segments.
constexpr float LINK_BRAKE_FACTOR = 18.0f;
// Ropes resting at most this long (metres) are never reported as over-stretched.
constexpr float SHORTEST_STRETCHABLE_REST = 0.01f;

constexpr std::size_t POINT_LENGTH = 3;

constexpr const char* CAPACITY_OVERFLOW = "capacity overflow";
constexpr const char* NO_ROPE = "no rope for id";
constexpr const char* NO_SEGMENT = "rope segment body is missing";
constexpr const char* NO_LINK = "rope has no link at its start";
constexpr const char* NO_GROUND = "scene has no ground body";
constexpr const char* HALF_SIZE_NOT_POSITIVE = "rope half size must be finite and greater than zero";
constexpr const char* HALF_SIZE_TOO_SMALL = "rope half size is too small to simulate";

// Rest lengths of links, metres: within the reach of positions.
constexpr host_ranges::Range ROPE_LENGTH{-host_ranges::REACH, host_ranges::REACH,
                                         "rope length must be within -33554432 and 33554432 m"};

// A host rotation narrowed to f32 and divided by its length, with the translation narrowed; the
// pose must be finite and the rotation must not be of zero length.
Pose host_unit_pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
    Pose pose = host_pose(x, y, z, qx, qy, qz, qw);
    pose.rotation = pose.rotation.normalize();
    return pose;
}

// anchor − origin, computed in doubles and narrowed to f32.
Vec3 offset_from(const std::array<double, 3>& anchor, const std::array<double, 3>& origin) {
    return {to_f32(anchor[0] - origin[0]), to_f32(anchor[1] - origin[1]), to_f32(anchor[2] - origin[2])};
}

// The description of a segment's collider, without its groups and user data.
brandor::ColliderBuilder segment_collider(float half_size) {
    brandor::ColliderBuilder builder = brandor::ColliderBuilder::cuboid(half_size, half_size, half_size);
    builder.mass(SEGMENT_MASS);
    builder.friction = SEGMENT_FRICTION;
    builder.restitution = SEGMENT_RESTITUTION;
    return builder;
}

// A host half size (metres) narrowed to f32: finite, greater than zero, within the reach of
// positions, and large enough that the segment's mass properties stay finite (the inertia of a
// cube of a few nanometres overflows when inverted).
float host_half_size(double half_size) {
    const float positive = to_f32(half_size);
    if (!std::isfinite(positive) || !(positive > 0.0f)) fendry3d::panic(HALF_SIZE_NOT_POSITIVE);
    const float narrowed = host_ranges::narrowed(half_size, host_ranges::HALF_EXTENT);
    const fendry3d::MassProperties mass = segment_collider(narrowed).build().mass_properties();
    if (!std::isfinite(mass.inverse_mass) || !mass.inverse_principal_inertia.is_finite()) {
        fendry3d::panic(HALF_SIZE_TOO_SMALL);
    }
    return narrowed;
}

// The groups of a segment of chart `chart`: it belongs to the chart's rope bit (16 above the chart
// bit), which boxes and levels take in their filter, and meets only the chart bit, which no segment
// carries, so segments never meet each other.
brandor::CollisionGroups segment_groups(std::uint16_t chart) {
    const std::uint32_t bit = groups::chart_bit(chart);
    return brandor::CollisionGroups(bit << groups::CHART_GROUP_BITS, bit);
}

// Rest length `length` (metres) for a rope link: the limit [0, length] and the position motor
// pulling towards it.
void set_rest_length(brandor::GenericJoint& link, float length) {
    link.set_limits(brandor::JointAxis::LinX, 0.0f, length);
    link.set_motor_position(brandor::JointAxis::LinX, length, LINK_STIFFNESS, LINK_DAMPING);
}

// The softness of every rope joint.
constexpr brandor::JointSoftness ROPE_SOFTNESS{joints::JOINT_NATURAL_FREQUENCY, joints::JOINT_DAMPING_RATIO};

// The joint of an attachment: the end segment's centre held onto `point` in the first body's frame
// (its origin when there is none: a box's centre). The point is set here and not left to the next
// upkeep, because any chart's step moves the rope, and only the rope's own chart keeps it up: until
// then a joint at the origin would pull the end to the world's origin. The segment and its attach
// body do not collide: the segment is held at a point of the body (a box's centre, an anchor on a
// sub-level's blocks), where their contacts would push against the joint without end.
brandor::GenericJoint attachment_joint(const std::optional<Vec3>& point) {
    brandor::GenericJoint joint = brandor::RopeJoint(0.0f).build();
    joint.softness = ROPE_SOFTNESS;
    joint.contacts_enabled = false;
    if (point.has_value()) joint.local_frame1.translation = *point;
    return joint;
}

// The rope of host rope id `id` in a side state held for reading or writing; null for an unknown id.
template <class Side>
auto* rope_or_null(Side& side, jlong id) {
    const auto found = side.ropes.find(static_cast<std::uint64_t>(id));
    return found == side.ropes.end() ? nullptr : &found->second;
}

// The rope of host rope id `id` in a side state held for reading or writing; an unknown id fails.
template <class Side>
auto& find_rope(Side& side, jlong id) {
    auto* strand = rope_or_null(side, id);
    if (strand == nullptr) fendry3d::panic(NO_ROPE);
    return *strand;
}

// Whether an export on an unknown rope id fails or does nothing.
enum class UnknownRope { fails, does_nothing };

// One rope of a scene's world held for change: the side state, then the world, both for writing,
// and the rope of the host's id. An unknown id fails, or, with `UnknownRope::does_nothing`, leaves
// `found()` false.
class RopeWrite {
public:
    RopeWrite(const PhysicsScene& scene, jlong rope_id, UnknownRope unknown = UnknownRope::fails)
        : hold_(scene), strand_(rope_or_null(hold_.side(), rope_id)) {
        if (strand_ == nullptr && unknown == UnknownRope::fails) fendry3d::panic(NO_ROPE);
    }

    bool found() const { return strand_ != nullptr; }
    CorvelSceneData& side() const { return hold_.side(); }
    brandor::World& simulation() const { return hold_.simulation(); }
    RopeStrand& strand() const { return *strand_; }

private:
    WorldWrite hold_;
    RopeStrand* strand_ = nullptr;
};

// The world's ground body; a scene without one fails.
brandor::RigidBodyHandle ground_of(const PhysicsScene& scene) {
    if (!scene.ground_body.has_value()) fendry3d::panic(NO_GROUND);
    return *scene.ground_body;
}

// The engine joint of rope link `index` (the first by default), for change; a rope without that
// link, or whose link is gone from the engine, fails.
brandor::ImpulseJoint& rope_link(const RopeStrand& strand, brandor::World& simulation, bool wake_up,
                                 std::size_t index = 0) {
    if (strand.links.size() <= index) fendry3d::panic(NO_LINK);
    brandor::ImpulseJoint* joint = simulation.impulse_joints.get_mut(strand.links[index].first, wake_up);
    if (joint == nullptr) fendry3d::panic(NO_LINK);
    return *joint;
}

// Makes a rope's start loose, removing its attachment joint (waking its bodies) if it has one.
void loosen_start(brandor::World& simulation, RopeStrand& strand) {
    if (!strand.start.has_value()) return;
    simulation.remove_joint(strand.start->joint, true);
    strand.start.reset();
}

// Removes a segment body with its collider and every joint on it (links and attachments).
void remove_segment(brandor::World& simulation, brandor::RigidBodyHandle body) {
    simulation.remove_body(body);
}

// Replaces an attachment's joint with a new one from `first` to `segment` holding the end at
// `point`, waking the old joint's bodies.
void rejoin(brandor::World& simulation, RopeAttachment& attachment, brandor::RigidBodyHandle first,
            brandor::RigidBodyHandle segment, const std::optional<Vec3>& point) {
    simulation.remove_joint(attachment.joint, true);
    attachment.joint = simulation.insert_joint(first, segment, attachment_joint(point));
}

// The body of host id `id` when it is mapped and still in the world.
std::optional<brandor::RigidBodyHandle> live_body(const CorvelSceneData& side, const brandor::World& simulation,
                                                  std::int64_t id) {
    const auto found = side.body_ids.find(id);
    if (found == side.body_ids.end() || simulation.bodies.get(found->second) == nullptr) return std::nullopt;
    return found->second;
}

// Every segment body of a rope, from the start; nothing when one is missing.
std::optional<std::vector<const brandor::RigidBody*>> find_segment_bodies(const RopeStrand& strand,
                                                                          const brandor::World& simulation) {
    std::vector<const brandor::RigidBody*> bodies;
    bodies.reserve(strand.bodies.size());
    for (const brandor::RigidBodyHandle handle : strand.bodies) {
        const brandor::RigidBody* body = simulation.bodies.get(handle);
        if (body == nullptr) return std::nullopt;
        bodies.push_back(body);
    }
    return bodies;
}

// Every segment body of a rope, from the start; a missing one fails.
std::vector<const brandor::RigidBody*> segment_bodies(const RopeStrand& strand,
                                                      const brandor::World& simulation) {
    std::optional<std::vector<const brandor::RigidBody*>> bodies = find_segment_bodies(strand, simulation);
    if (!bodies.has_value()) fendry3d::panic(NO_SEGMENT);
    return std::move(*bodies);
}

// Refreshes the fastening points of chart `chart`'s ropes and makes loose every end whose joint is
// gone (its attach body was removed, for instance).
void refresh_attachments(CorvelSceneData& side, brandor::World& simulation, std::uint16_t chart) {
    for (auto& [id, strand] : side.ropes) {
        if (strand.chart != chart) continue;
        for (std::optional<RopeAttachment>* end : {&strand.start, &strand.end}) {
            if (!end->has_value()) continue;
            brandor::ImpulseJoint* joint = simulation.impulse_joints.get_mut((*end)->joint, false);
            if (joint == nullptr) {
                end->reset();
                continue;
            }
            const std::optional<Vec3> anchor = rope::attachment_anchor(**end, side, simulation);
            if (anchor.has_value()) joint->data.local_frame1.translation = *anchor;
        }
    }
}

// The rope length (metres) between a rope's segment centres and from its ends to their fastening
// points; nothing when a body it needs is missing.
std::optional<float> stretched_length(const RopeStrand& strand, const CorvelSceneData& side,
                                      const brandor::World& simulation) {
    const std::optional<std::vector<const brandor::RigidBody*>> found = find_segment_bodies(strand, simulation);
    if (!found.has_value() || found->empty()) return std::nullopt;
    const std::vector<const brandor::RigidBody*>& bodies = *found;
    float length = 0.0f;
    for (std::size_t k = 1; k < bodies.size(); ++k) {
        length += (bodies[k]->position.translation - bodies[k - 1]->position.translation).norm();
    }
    const std::pair<const std::optional<RopeAttachment>*, const brandor::RigidBody*> ends[] = {
        {&strand.start, bodies.front()}, {&strand.end, bodies.back()}};
    for (const auto& [end, segment] : ends) {
        if (!end->has_value()) continue;
        std::optional<Vec3> point = rope::attachment_anchor(**end, side, simulation);
        if (!point.has_value()) continue;
        if ((*end)->body.has_value() && !(*end)->portal_prefix.has_value()) {
            // A body fastening without a prefix is held at a point in the body's frame.
            const std::optional<brandor::RigidBodyHandle> body = live_body(side, simulation, *(*end)->body);
            if (!body.has_value()) continue;
            point = simulation.bodies.get(*body)->position.transform_point(*point);
        }
        length += (*point - segment->position.translation).norm();
    }
    return length;
}

jlong create_rope(JNIEnv* env, jlong handle, jdoubleArray points, jint count, jdouble half, jdouble first) {
    if (count < 0) fendry3d::panic(CAPACITY_OVERFLOW);
    // The array's length is checked against the needed one before anything is allocated.
    const std::vector<double> values =
        read_double_vector(env, points, POINT_LENGTH * static_cast<std::size_t>(count), "points");
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    if (count == 0) fendry3d::panic(CAPACITY_OVERFLOW);
    const float half_size = host_half_size(half);
    const float first_length = host_ranges::narrowed(first, ROPE_LENGTH);
    std::vector<Vec3> positions;
    positions.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); i += POINT_LENGTH) {
        positions.push_back(host_ranges::narrowed(values[i], values[i + 1], values[i + 2], host_ranges::POSITION));
    }

    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const std::uint64_t id = side.last_rope_id + 1;
    RopeStrand strand;
    strand.half_size = half_size;
    strand.first_segment_length = first_length;
    strand.chart = scene->chart_id;
    strand.bodies.reserve(positions.size());
    strand.links.reserve(positions.size() - 1);
    for (const Vec3& position : positions) {
        strand.bodies.push_back(
            rope::create_rope_body(simulation, position, scene->chart_id, id, scene->body_damping, half_size));
    }
    for (std::size_t k = 1; k < strand.bodies.size(); ++k) {
        strand.links.push_back(rope::add_rope_joint(simulation, strand.bodies[k - 1],
                                                    strand.bodies[k], k == 1 ? first_length : INNER_REST_LENGTH));
    }
    side.ropes.emplace(id, std::move(strand));
    side.last_rope_id = id;
    return static_cast<jlong>(id);
}

void add_rope_point_at_start(jlong handle, jlong rope_id, jdouble x, jdouble y, jdouble z) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Vec3 point = host_ranges::narrowed(x, y, z, host_ranges::POSITION);
    const RopeWrite rope(*scene, rope_id);
    RopeStrand& strand = rope.strand();
    brandor::World& simulation = rope.simulation();
    set_rest_length(rope_link(strand, simulation, false).data, INNER_REST_LENGTH);
    const brandor::RigidBodyHandle body = rope::create_rope_body(
        simulation, point, strand.chart, static_cast<std::uint64_t>(rope_id), scene->body_damping, strand.half_size);
    const RopeLink link =
        rope::add_rope_joint(simulation, body, strand.bodies.front(), strand.first_segment_length);
    strand.links.insert(strand.links.begin(), link);
    strand.bodies.insert(strand.bodies.begin(), body);
    loosen_start(simulation, strand);
}

// A rope of one segment is refused with no change; a rope of two keeps its end segment alone.
void remove_rope_point_at_start(jlong handle, jlong rope_id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const RopeWrite rope(*scene, rope_id);
    RopeStrand& strand = rope.strand();
    brandor::World& simulation = rope.simulation();
    if (strand.links.empty() || strand.bodies.empty()) fendry3d::panic(NO_LINK);
    // The link that becomes the first is found before anything changes.
    brandor::ImpulseJoint* next_link = strand.links.size() > 1 ? &rope_link(strand, simulation, false, 1) : nullptr;
    if (next_link != nullptr) set_rest_length(next_link->data, strand.first_segment_length);
    const brandor::RigidBodyHandle body = strand.bodies.front();
    strand.bodies.erase(strand.bodies.begin());
    strand.links.erase(strand.links.begin());
    // The body takes its links and the start attachment's joint with it.
    remove_segment(simulation, body);
    loosen_start(simulation, strand);
}

void remove_rope(jlong handle, jlong rope_id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const RopeWrite rope(*scene, rope_id);
    const std::vector<brandor::RigidBodyHandle> bodies = std::move(rope.strand().bodies);
    rope.side().ropes.erase(static_cast<std::uint64_t>(rope_id));
    for (const brandor::RigidBodyHandle body : bodies) remove_segment(rope.simulation(), body);
}

void set_rope_first_segment_length(jlong handle, jlong rope_id, jdouble length) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const float rest = host_ranges::narrowed(length, ROPE_LENGTH);
    const RopeWrite rope(*scene, rope_id);
    // Stored first: a rope without links keeps it for the link a new start point brings.
    rope.strand().first_segment_length = rest;
    set_rest_length(rope_link(rope.strand(), rope.simulation(), true).data, rest);
}

void set_rope_attachment(jlong handle, jlong rope_id, jint body_id, jboolean at_end, jdouble x, jdouble y,
                         jdouble z) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    for (const double c : {x, y, z}) host_ranges::kept(c, host_ranges::ANCHOR);
    const brandor::RigidBodyHandle ground = ground_of(*scene);
    const RopeWrite rope(*scene, rope_id);
    RopeStrand& strand = rope.strand();
    brandor::World& simulation = rope.simulation();
    if (strand.bodies.empty()) fendry3d::panic(NO_SEGMENT);
    const bool end = to_bool(at_end);
    const brandor::RigidBodyHandle segment = end ? strand.bodies.back() : strand.bodies.front();
    RopeAttachment attachment{std::nullopt, std::nullopt, brandor::ImpulseJointHandle::invalid(), {x, y, z}};
    brandor::RigidBodyHandle attach = ground;
    if (body_id != -1) {
        attachment.body = body_key(body_id);
        const std::optional<brandor::RigidBodyHandle> found = live_body(rope.side(), simulation, *attachment.body);
        if (!found.has_value()) fendry3d::panic(NO_ENTRY_FOR_KEY);
        attach = *found;
    }
    attachment.joint = simulation.insert_joint(
        attach, segment, attachment_joint(rope::attachment_anchor(attachment, rope.side(), simulation)));
    std::optional<RopeAttachment>& slot = end ? strand.end : strand.start;
    if (slot.has_value()) simulation.remove_joint(slot->joint, true);
    slot = attachment;
}

// The pose is checked only when switching on: switching off ignores it, whatever the host passes.
void set_rope_portal_prefix(jlong handle, jlong rope_id, jboolean at_end, jboolean enable, jdouble x, jdouble y,
                            jdouble z, jdouble qx, jdouble qy, jdouble qz, jdouble qw) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const bool switch_on = to_bool(enable);
    const std::optional<Pose> prefix =
        switch_on ? std::optional<Pose>(host_unit_pose(x, y, z, qx, qy, qz, qw)) : std::nullopt;
    if (!scene->ground_body.has_value()) return;
    const RopeWrite rope(*scene, rope_id, UnknownRope::does_nothing);
    if (!rope.found()) return;
    RopeStrand& strand = rope.strand();
    const CorvelSceneData& side = rope.side();
    brandor::World& simulation = rope.simulation();
    if (strand.bodies.empty()) fendry3d::panic(NO_SEGMENT);
    const bool end = to_bool(at_end);
    const brandor::RigidBodyHandle segment = end ? strand.bodies.back() : strand.bodies.front();
    std::optional<RopeAttachment>& slot = end ? strand.end : strand.start;
    if (!slot.has_value() || !slot->body.has_value()) return;
    if (switch_on) {
        const bool had_prefix = slot->portal_prefix.has_value();
        slot->portal_prefix = prefix;
        if (had_prefix) return;
        // The point through the prefix needs the attach body: once it is gone the end keeps its
        // joint (one that went with the body leaves the end loose at the next upkeep).
        const std::optional<Vec3> point = rope::attachment_anchor(*slot, side, simulation);
        if (point.has_value()) rejoin(simulation, *slot, *scene->ground_body, segment, point);
        return;
    }
    if (!slot->portal_prefix.has_value()) return;
    slot->portal_prefix.reset();
    // Without its body the end stays held from the ground.
    const std::optional<brandor::RigidBodyHandle> body = live_body(side, simulation, *slot->body);
    if (body.has_value()) rejoin(simulation, *slot, *body, segment, rope::attachment_anchor(*slot, side, simulation));
}

jdoubleArray query_rope(JNIEnv* env, jlong handle, jlong rope_id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    std::vector<double> values;
    {
        const WorldRead hold(*scene);
        const CorvelSceneData& side = hold.side();
        const brandor::World& simulation = hold.simulation();
        const RopeStrand& strand = find_rope(side, rope_id);
        for (const brandor::RigidBody* body : segment_bodies(strand, simulation)) {
            const Vec3& t = body->position.translation;
            values.insert(values.end(), {to_f64(t.x), to_f64(t.y), to_f64(t.z)});
        }
    }
    // The host array is made after the holds are released.
    return new_double_array(env, values);
}

void wake_up_rope(jlong handle, jlong rope_id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const SideReadSimulationWrite hold(*scene);
    const CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const RopeStrand& strand = find_rope(side, rope_id);
    // Every segment is checked before the first is woken.
    segment_bodies(strand, simulation);
    for (const brandor::RigidBodyHandle body : strand.bodies) simulation.bodies.get_mut(body)->activation_wake();
}

jlongArray overstretched_ropes(JNIEnv* env, jlong handle, jdouble ratio) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    std::vector<jlong> ids;
    {
        const WorldRead hold(*scene);
        const CorvelSceneData& side = hold.side();
        const brandor::World& simulation = hold.simulation();
        for (const auto& [id, strand] : side.ropes) {
            const std::size_t n = strand.bodies.size();
            if (n < 2) continue;
            // Every link but the first rests at 1 m; the fastening gaps add to no rest length.
            const float rest = static_cast<float>(n - 2) * INNER_REST_LENGTH + strand.first_segment_length;
            if (!(rest > SHORTEST_STRETCHABLE_REST)) continue;
            const std::optional<float> stretched = stretched_length(strand, side, simulation);
            if (!stretched.has_value()) continue;
            // Strict: a rope exactly at the ratio is not reported.
            if (ratio < static_cast<double>(*stretched / rest)) ids.push_back(static_cast<jlong>(id));
        }
    }
    return new_long_array(env, ids);
}

jlongArray ropes_attached_to_corvel_body(JNIEnv* env, jlong handle, jint body_id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::int64_t key = body_key(body_id);
    std::vector<jlong> ends;
    {
        const SideRead hold(*scene);
        const CorvelSceneData& side = hold.side();
        for (const auto& [id, strand] : side.ropes) {
            const auto reference = static_cast<jlong>(id * 2);
            if (strand.start.has_value() && strand.start->body == key) ends.push_back(reference);
            if (strand.end.has_value() && strand.end->body == key) ends.push_back(reference + 1);
        }
    }
    return new_long_array(env, ends);
}

void remap_rope(jlong handle, jlong rope_id, jlong target, jdouble x, jdouble y, jdouble z, jdouble qx, jdouble qy,
                jdouble qz, jdouble qw) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Pose transform = host_unit_pose(x, y, z, qx, qy, qz, qw);
    // The target is looked up like any scene handle, so a stale or forged one is refused.
    const std::uint16_t chart = target == 0 ? scene->chart_id : scene_from_handle(target)->chart_id;
    const RopeWrite rope(*scene, rope_id, UnknownRope::does_nothing);
    if (!rope.found()) return;
    RopeStrand& strand = rope.strand();
    brandor::World& simulation = rope.simulation();
    const Quat& q = transform.rotation;
    for (const brandor::RigidBodyHandle handle_of_segment : strand.bodies) {
        brandor::RigidBody* body = simulation.bodies.get_mut(handle_of_segment);
        if (body == nullptr) continue;
        const Pose moved{(q * body->position.rotation).normalize(),
                         transform.transform_point(body->position.translation)};
        body->set_position(moved, true);
        const Vec3 velocity = q.rotate(body->linear_velocity);
        const bool takes_velocity =
            body->is_dynamic() || body->body_type == brandor::RigidBodyType::KinematicVelocityBased;
        if (!(velocity == body->linear_velocity) && takes_velocity) {
            body->linear_velocity = velocity;
            body->activation_wake();
        }
    }
    strand.chart = chart;
    const brandor::CollisionGroups groups = segment_groups(chart);
    for (const brandor::RigidBodyHandle segment : strand.bodies) {
        const brandor::RigidBody* body = simulation.bodies.get(segment);
        if (body == nullptr) continue;
        for (const brandor::ColliderHandle collider : body->colliders) {
            const brandor::Collider* current = simulation.colliders.get(collider);
            if (current == nullptr || current->collision_groups == groups) continue;
            brandor::Collider* changed = simulation.colliders.get_mut(collider);
            changed->collision_groups = groups;
            changed->changes.insert(brandor::ColliderChanges::GROUPS);
        }
    }
}

}  // namespace

namespace rope {

brandor::RigidBodyHandle create_rope_body(brandor::World& simulation, const Vec3& point, std::uint16_t chart,
                                          std::uint64_t rope_id, float damping, float half_size) {
    brandor::RigidBodyBuilder body = brandor::RigidBodyBuilder::dynamic();
    body.translation(point);
    body.gravity_scale = 1.0f;
    body.linear_damping = damping;
    body.angular_damping = damping;
    body.locked_axes = brandor::LockedAxes::ROTATION_LOCKED;
    body.may_sleep = true;
    body.sleeping = false;
    body.sweep_enabled = false;

    brandor::ColliderBuilder collider = segment_collider(half_size);
    collider.collision_groups = segment_groups(chart);
    collider.user_data = static_cast<brandor::u128>(rope_id) | ROPE_MARKER;

    return simulation.insert_body(body, {collider.build()});
}

RopeLink add_rope_joint(brandor::World& simulation, brandor::RigidBodyHandle first,
                        brandor::RigidBodyHandle second, float rest_length) {
    brandor::GenericJoint rope_link = brandor::RopeJoint(rest_length).build();
    rope_link.softness = ROPE_SOFTNESS;
    set_rest_length(rope_link, rest_length);
    brandor::GenericJoint damping_link = brandor::GenericJointBuilder(brandor::JointAxesMask{}).build();
    damping_link.softness = ROPE_SOFTNESS;
    using brandor::JointAxis;
    for (const JointAxis axis : {JointAxis::LinX, JointAxis::LinY, JointAxis::LinZ}) {
        damping_link.set_motor_velocity(axis, 0.0f, LINK_BRAKE_FACTOR);
    }
    const brandor::ImpulseJointHandle rope_handle = simulation.insert_joint(first, second, rope_link);
    const brandor::ImpulseJointHandle damping_handle = simulation.insert_joint(first, second, damping_link);
    return {rope_handle, damping_handle};
}

std::optional<Vec3> attachment_anchor(const RopeAttachment& attachment, const CorvelSceneData& side,
                                      const brandor::World& simulation) {
    // The ground's anchor is a world point already.
    if (!attachment.body.has_value()) return offset_from(attachment.anchor, {0.0, 0.0, 0.0});
    const auto record = side.level_records.find(*attachment.body);
    const std::optional<std::array<double, 3>> origin =
        record == side.level_records.end() ? std::nullopt : record->second.origin;
    if (!attachment.portal_prefix.has_value()) {
        // A body without a recorded origin (a box) holds the end at its centre.
        if (!origin.has_value()) return std::nullopt;
        return offset_from(attachment.anchor, *origin);
    }
    const std::optional<brandor::RigidBodyHandle> body = live_body(side, simulation, *attachment.body);
    if (!body.has_value()) return std::nullopt;
    // A body without a level record or origin counts its block coordinates from the origin.
    const Vec3 local = offset_from(attachment.anchor, origin.value_or(std::array<double, 3>{0.0, 0.0, 0.0}));
    return attachment.portal_prefix->transform_point(simulation.bodies.get(*body)->position.transform_point(local));
}

void tick(const PhysicsScene& scene) {
    const WorldWrite hold(scene);
    refresh_attachments(hold.side(), hold.simulation(), scene.chart_id);
}

RopeClipOwners clip_owners(const CorvelSceneData& side, std::uint64_t rope_id) {
    const auto found = side.ropes.find(rope_id);
    if (found == side.ropes.end()) return {};
    const RopeStrand& strand = found->second;
    const auto owner = [&](const std::optional<RopeAttachment>& end) -> std::optional<std::int64_t> {
        if (!end.has_value() || end->portal_prefix.has_value() || !end->body.has_value()) return std::nullopt;
        const auto record = side.level_records.find(*end->body);
        if (record == side.level_records.end() || record->second.chart != strand.chart) return std::nullopt;
        return end->body;
    };
    return {owner(strand.start), owner(strand.end)};
}

}  // namespace rope
}  // namespace vlx_brandor

using namespace vlx_brandor;

extern "C" {

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_createRope(JNIEnv* env, jclass, jlong scene,
                                                                   jdoubleArray points, jint count,
                                                                   jdouble half_size,
                                                                   jdouble first_segment_length) {
    return run_export(env, [&] { return create_rope(env, scene, points, count, half_size, first_segment_length); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addRopePointAtStart(JNIEnv* env, jclass, jlong scene,
                                                                           jlong rope, jdouble x, jdouble y,
                                                                           jdouble z) {
    run_export(env, [&] { add_rope_point_at_start(scene, rope, x, y, z); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeRopePointAtStart(JNIEnv* env, jclass, jlong scene,
                                                                              jlong rope) {
    run_export(env, [&] { remove_rope_point_at_start(scene, rope); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeRope(JNIEnv* env, jclass, jlong scene, jlong rope) {
    run_export(env, [&] { remove_rope(scene, rope); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setRopeFirstSegmentLength(JNIEnv* env, jclass, jlong scene,
                                                                                 jlong rope, jdouble length) {
    run_export(env, [&] { set_rope_first_segment_length(scene, rope, length); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setRopeAttachment(JNIEnv* env, jclass, jlong scene,
                                                                         jlong rope, jint body, jboolean at_end,
                                                                         jdouble anchor_x, jdouble anchor_y,
                                                                         jdouble anchor_z) {
    run_export(env, [&] { set_rope_attachment(scene, rope, body, at_end, anchor_x, anchor_y, anchor_z); });
}

JNIEXPORT jdoubleArray JNICALL Java_velatrix_brandor_Brandor3D_queryRope(JNIEnv* env, jclass, jlong scene,
                                                                         jlong rope) {
    return run_export(env, [&] { return query_rope(env, scene, rope); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_wakeUpRope(JNIEnv* env, jclass, jlong scene, jlong rope) {
    run_export(env, [&] { wake_up_rope(scene, rope); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setRopePortalPrefix(JNIEnv* env, jclass, jlong scene,
                                                                            jlong rope, jboolean at_end,
                                                                            jboolean enable, jdouble x, jdouble y,
                                                                            jdouble z, jdouble qx, jdouble qy,
                                                                            jdouble qz, jdouble qw) {
    run_export(env, [&] { set_rope_portal_prefix(scene, rope, at_end, enable, x, y, z, qx, qy, qz, qw); });
}

JNIEXPORT jlongArray JNICALL Java_velatrix_brandor_BrandorExt_overstretchedRopes(JNIEnv* env, jclass, jlong scene,
                                                                                 jdouble ratio) {
    return run_export(env, [&] { return overstretched_ropes(env, scene, ratio); });
}

JNIEXPORT jlongArray JNICALL Java_velatrix_brandor_BrandorExt_ropesAttachedToCorvelBody(JNIEnv* env, jclass,
                                                                                        jlong scene, jint body) {
    return run_export(env, [&] { return ropes_attached_to_corvel_body(env, scene, body); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_remapRope(JNIEnv* env, jclass, jlong scene, jlong rope,
                                                                  jlong target_scene, jdouble x, jdouble y,
                                                                  jdouble z, jdouble qx, jdouble qy, jdouble qz,
                                                                  jdouble qw) {
    run_export(env, [&] { remap_rope(scene, rope, target_scene, x, y, z, qx, qy, qz, qw); });
}

}  // extern "C"
