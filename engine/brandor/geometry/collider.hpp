#pragma once

// A collider gives a body its shape for collision: the shape, its pose relative to the body, the
// material, the filtering masks, the hooks and events it asks for, and its change flags. A collider
// may carry a portal prefix, a pose applied in front of its body's pose, which places an image of the
// body on the other side of a portal: its world pose is prefix × body pose × pose relative to the body.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "engine/brandor/data/flag_set.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/shape/shape.hpp"

namespace brandor {

class RigidBodySet;

// What a caller changed on a collider since the last step; the pipeline applies and clears them.
struct ColliderChanges : FlagSet<ColliderChanges, uint32_t> {
    using FlagSet::FlagSet;
    static const ColliderChanges IN_MODIFIED_SET;
    static const ColliderChanges LOCAL_MASS_PROPERTIES;
    static const ColliderChanges PARENT;
    static const ColliderChanges POSITION;
    static const ColliderChanges GROUPS;
    static const ColliderChanges SHAPE;
    static const ColliderChanges TYPE;
    static const ColliderChanges PARENT_EFFECTIVE_DOMINANCE;
    static const ColliderChanges ENABLED_OR_DISABLED;
    // Every flag: what a new collider carries.
    static const ColliderChanges ALL;
    // The changes that make the broad phase refresh the collider's box.
    static const ColliderChanges BROAD_PHASE_MASK;
    // The changes that make the parent body recompute its mass.
    static const ColliderChanges PARENT_MASS_MASK;
};
inline constexpr ColliderChanges ColliderChanges::IN_MODIFIED_SET{0x1};
inline constexpr ColliderChanges ColliderChanges::LOCAL_MASS_PROPERTIES{0x2};
inline constexpr ColliderChanges ColliderChanges::PARENT{0x4};
inline constexpr ColliderChanges ColliderChanges::POSITION{0x8};
inline constexpr ColliderChanges ColliderChanges::GROUPS{0x10};
inline constexpr ColliderChanges ColliderChanges::SHAPE{0x20};
inline constexpr ColliderChanges ColliderChanges::TYPE{0x40};
inline constexpr ColliderChanges ColliderChanges::PARENT_EFFECTIVE_DOMINANCE{0x80};
inline constexpr ColliderChanges ColliderChanges::ENABLED_OR_DISABLED{0x100};
inline constexpr ColliderChanges ColliderChanges::ALL = IN_MODIFIED_SET | LOCAL_MASS_PROPERTIES | PARENT | POSITION |
                                                        GROUPS | SHAPE | TYPE | PARENT_EFFECTIVE_DOMINANCE |
                                                        ENABLED_OR_DISABLED;
inline constexpr ColliderChanges ColliderChanges::BROAD_PHASE_MASK = PARENT | POSITION | SHAPE | ENABLED_OR_DISABLED;
inline constexpr ColliderChanges ColliderChanges::PARENT_MASS_MASK =
    LOCAL_MASS_PROPERTIES | PARENT | SHAPE | ENABLED_OR_DISABLED;

// The physics hooks a collider asks to be called for its pairs.
struct ActiveHooks : FlagSet<ActiveHooks, uint32_t> {
    using FlagSet::FlagSet;
    static const ActiveHooks FILTER_CONTACT_PAIRS;
    static const ActiveHooks FILTER_INTERSECTION_PAIR;
    static const ActiveHooks MODIFY_SOLVER_CONTACTS;
};
inline constexpr ActiveHooks ActiveHooks::FILTER_CONTACT_PAIRS{0x1};
inline constexpr ActiveHooks ActiveHooks::FILTER_INTERSECTION_PAIR{0x2};
inline constexpr ActiveHooks ActiveHooks::MODIFY_SOLVER_CONTACTS{0x4};

// The events a collider asks to be raised for its pairs.
struct ActiveEvents : FlagSet<ActiveEvents, uint32_t> {
    using FlagSet::FlagSet;
    static const ActiveEvents COLLISION_EVENTS;
    static const ActiveEvents CONTACT_FORCE_EVENTS;
};
inline constexpr ActiveEvents ActiveEvents::COLLISION_EVENTS{0x1};
inline constexpr ActiveEvents ActiveEvents::CONTACT_FORCE_EVENTS{0x2};

// Which body-type pairs a collider lets touch: bit 4 × A + B allows a body of type A against one of
// type B (a collider without a body counts as Fixed).
struct ActiveCollisionTypes : FlagSet<ActiveCollisionTypes, uint16_t> {
    using FlagSet::FlagSet;
    static const ActiveCollisionTypes DYNAMIC_DYNAMIC;
    static const ActiveCollisionTypes DYNAMIC_FIXED;
    static const ActiveCollisionTypes DYNAMIC_KINEMATIC;
    static const ActiveCollisionTypes FIXED_FIXED;
    static const ActiveCollisionTypes KINEMATIC_FIXED;
    static const ActiveCollisionTypes KINEMATIC_KINEMATIC;
    // Everything that involves a dynamic body.
    static const ActiveCollisionTypes DEFAULT;

    // The bit of the ordered pair (a, b).
    static constexpr ActiveCollisionTypes bit(RigidBodyType a, RigidBodyType b) {
        return ActiveCollisionTypes(static_cast<uint16_t>(1u << (4u * static_cast<unsigned>(a) + static_cast<unsigned>(b))));
    }
    // Whether this mask allows a body of type `a` against one of type `b`, in either order.
    constexpr bool test(RigidBodyType a, RigidBodyType b) const { return intersects(bit(a, b) | bit(b, a)); }
};
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::DYNAMIC_DYNAMIC =
    bit(RigidBodyType::Dynamic, RigidBodyType::Dynamic);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::DYNAMIC_FIXED =
    bit(RigidBodyType::Dynamic, RigidBodyType::Fixed);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::DYNAMIC_KINEMATIC =
    bit(RigidBodyType::Dynamic, RigidBodyType::KinematicPositionBased) |
    bit(RigidBodyType::Dynamic, RigidBodyType::KinematicVelocityBased);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::FIXED_FIXED = bit(RigidBodyType::Fixed, RigidBodyType::Fixed);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::KINEMATIC_FIXED =
    bit(RigidBodyType::KinematicPositionBased, RigidBodyType::Fixed) |
    bit(RigidBodyType::KinematicVelocityBased, RigidBodyType::Fixed);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::KINEMATIC_KINEMATIC =
    bit(RigidBodyType::KinematicPositionBased, RigidBodyType::KinematicPositionBased) |
    bit(RigidBodyType::KinematicPositionBased, RigidBodyType::KinematicVelocityBased) |
    bit(RigidBodyType::KinematicVelocityBased, RigidBodyType::KinematicPositionBased) |
    bit(RigidBodyType::KinematicVelocityBased, RigidBodyType::KinematicVelocityBased);
inline constexpr ActiveCollisionTypes ActiveCollisionTypes::DEFAULT =
    DYNAMIC_DYNAMIC | DYNAMIC_FIXED | DYNAMIC_KINEMATIC;

// How two pairs of masks are combined by `CollisionGroups::test`.
enum class InteractionTestMode : uint8_t {
    // Each side's memberships must meet the other's filter.
    And = 0,
    // When both sides use it, one of the two meetings is enough.
    Or = 1,
};

// Filtering masks of a collider: the groups it belongs to and the groups it may interact with.
struct CollisionGroups {
    uint32_t memberships = 0xFFFFFFFF;
    uint32_t filter = 0xFFFFFFFF;
    InteractionTestMode test_mode = InteractionTestMode::And;

    constexpr CollisionGroups() = default;
    constexpr CollisionGroups(uint32_t memberships_, uint32_t filter_,
                              InteractionTestMode test_mode_ = InteractionTestMode::And)
        : memberships(memberships_), filter(filter_), test_mode(test_mode_) {}
    // Belongs to every group and interacts with every group.
    static constexpr CollisionGroups all() { return {}; }

    // Whether colliders with these groups may interact: each side's memberships must meet the other's
    // filter, or, when both sides use the or-mode, one of the two meetings is enough.
    constexpr bool test(const CollisionGroups& other) const {
        const bool a = (memberships & other.filter) != 0;
        const bool b = (other.memberships & filter) != 0;
        if (test_mode == InteractionTestMode::Or && other.test_mode == InteractionTestMode::Or) return a || b;
        return a && b;
    }
    constexpr bool operator==(const CollisionGroups&) const = default;
};

// How the coefficients of two colliders merge into one; of the two colliders' rules the larger wins.
enum class CoefficientRule : uint8_t {
    // (a + b) / 2.
    Average = 0,
    // |min(a, b)|.
    Minimum = 1,
    // a × b.
    Product = 2,
    // max(a, b).
    Maximum = 3,
    // min(max(a + b, 0), 1).
    ClampedSum = 4,
};

// The coefficient of a pair from each collider's coefficient and rule. Minimum and maximum ignore a
// NaN operand.
inline float combine_coefficients(float a, CoefficientRule rule_a, float b, CoefficientRule rule_b) {
    const CoefficientRule rule = rule_a > rule_b ? rule_a : rule_b;
    switch (rule) {
        case CoefficientRule::Average: return (a + b) / 2.0f;
        case CoefficientRule::Minimum: return std::fabs(std::fmin(a, b));
        case CoefficientRule::Product: return a * b;
        case CoefficientRule::Maximum: return std::fmax(a, b);
        case CoefficientRule::ClampedSum: return std::fmin(std::fmax(a + b, 0.0f), 1.0f);
    }
    return (a + b) / 2.0f;
}

// Whether a collider takes part in collision detection.
enum class ColliderEnabled : uint8_t {
    Enabled = 0,
    // Switched off because its parent body is switched off.
    DisabledByParent = 1,
    // Switched off by the caller.
    Disabled = 2,
};

// How a moving portal prefix frame moves: a linear velocity (m/s), an angular velocity (rad/s) and
// the world point about which that angular velocity turns.
struct PrefixVelocity {
    fendry3d::Vec3 linear_velocity;
    fendry3d::Vec3 angular_velocity;
    fendry3d::Vec3 point;

    constexpr bool operator==(const PrefixVelocity&) const = default;
};

// The attachment of a collider to its body.
struct ColliderParent {
    // Pose applied in front of the body's pose (an image on the other side of a portal).
    std::optional<fendry3d::Pose> portal_prefix;
    // Pose relative to the body.
    fendry3d::Pose pos_wrt_parent;
    std::optional<PrefixVelocity> prefix_velocity;
    RigidBodyHandle handle;

    // World pose of the collider on a body at `body_pose`: prefix × body pose × pose relative to the body.
    fendry3d::Pose world_pose(const fendry3d::Pose& body_pose) const {
        const fendry3d::Pose pose = body_pose * pos_wrt_parent;
        return portal_prefix ? *portal_prefix * pose : pose;
    }
};

// Where a collider's mass comes from: a density (kg/m³) over its shape, a total mass (kg) spread
// uniformly over it, or given mass properties.
struct ColliderMassSource {
    enum class Kind : uint8_t { Density, Mass, MassProperties };

    Kind kind = Kind::Density;
    // The density or the mass.
    float value = 1.0f;
    // The given properties (Kind::MassProperties only).
    fendry3d::MassProperties properties;

    static ColliderMassSource from_density(float density) { return {Kind::Density, density, {}}; }
    static ColliderMassSource from_mass(float mass) { return {Kind::Mass, mass, {}}; }
    static ColliderMassSource from_mass_properties(const fendry3d::MassProperties& properties) {
        return {Kind::MassProperties, 0.0f, properties};
    }
};

// One collider. The fields the contact pass and the pair events read for every pair (parent, pose,
// change flags, shape, masks, coefficients, skin) come first and lie together, the pose and the
// change flags (rewritten by every advance of the body) side by side; the mass source and the user
// data, read rarely, come last.
class Collider {
public:
    // Present only while attached to a body.
    std::optional<ColliderParent> parent;
    // World pose (prefix × body pose × pose relative to the body), kept current by the body and the pipeline.
    fendry3d::Pose position;
    ColliderChanges changes = ColliderChanges::ALL;
    fendry3d::SharedShape shape;
    ActiveHooks active_hooks;
    ActiveEvents active_events;
    // Decide whether a pair is considered at all.
    CollisionGroups collision_groups;
    // Decide whether a pair's contacts are solved.
    CollisionGroups solver_groups;
    ActiveCollisionTypes active_collision_types = ActiveCollisionTypes::DEFAULT;
    ColliderEnabled enabled_state = ColliderEnabled::Enabled;
    CoefficientRule friction_rule = CoefficientRule::Average;
    CoefficientRule restitution_rule = CoefficientRule::Average;
    // Sensors detect intersections and produce no contacts.
    bool sensor = false;
    float friction = 0.5f;
    float restitution = 0.0f;
    // Extra thickness around the shape for the broad phase and contacts, metres.
    float contact_skin = 0.0f;
    // Force (N) above which contact-force events are raised.
    float contact_force_event_threshold = 0.0f;
    ColliderMassSource mass_source;
    u128 user_data = 0;

    explicit Collider(fendry3d::SharedShape shape_) : shape(std::move(shape_)) {}

    bool is_enabled() const { return enabled_state == ColliderEnabled::Enabled; }
    bool is_sensor() const { return sensor; }
    // The body the collider is attached to, if any.
    std::optional<RigidBodyHandle> parent_handle() const {
        return parent ? std::optional<RigidBodyHandle>(parent->handle) : std::nullopt;
    }
    // Pose relative to the parent body, when attached.
    std::optional<fendry3d::Pose> position_wrt_parent() const {
        return parent ? std::optional<fendry3d::Pose>(parent->pos_wrt_parent) : std::nullopt;
    }

    // A collider about to enter a set carries every change flag.
    void reset_internal_references() { changes = ColliderChanges::ALL; }

    // Mass properties in the collider's own frame, from its mass source. A density or a mass of exactly
    // 0 gives the zero record (a NaN counts as not 0).
    fendry3d::MassProperties mass_properties() const;

    // Replaces the shape (the old one is released when nobody else holds it) and sets `SHAPE`.
    void set_shape(fendry3d::SharedShape new_shape) {
        changes.insert(ColliderChanges::SHAPE);
        shape = std::move(new_shape);
    }

    // Recomputes the world pose of an attached collider from its body's pose, with the prefix, and
    // sets `POSITION`. Nothing for a collider without a parent.
    void refresh_portal_prefixed_pose(const fendry3d::Pose& body_pose) {
        if (!parent) return;
        position = parent->world_pose(body_pose);
        changes.insert(ColliderChanges::POSITION);
    }

    // The collider's box for the broad phase, metres: its shape's box grown by half the world
    // prediction distance (`prediction_distance` × `length_scale` of the settings) plus its contact
    // skin. When its body sweeps ahead (`sweep_prediction` > 0), the box also covers the pose the
    // collider would have after `dt` seconds of the body's motion, limited to
    // that distance. Stops with "The loosening margin must be positive." when a negative skin outweighs
    // the margin.
    fendry3d::Aabb compute_broad_phase_aabb(const StepSettings& settings, float dt, const RigidBodySet& bodies) const;
};

// The bytes at the front of a collider that the passes over pairs and moving bodies read for every
// collider: everything before `contact_force_event_threshold`.
static_assert(std::is_standard_layout_v<Collider>, "the front of a collider is found with offsetof");
inline constexpr std::size_t COLLIDER_FRONT_BYTES = offsetof(Collider, contact_force_event_threshold);

// Attaches `collider` (named `handle`) to `body`, as the collider set does when it inserts or
// re-parents a collider: places the collider in the world, widens the body's continuous-collision
// data by its shape, records the handle with `COLLIDERS` and adds the collider's mass moved into the
// body frame.
void attach_collider_to_body(RigidBody& body, ColliderHandle handle, Collider& collider);

}  // namespace brandor
