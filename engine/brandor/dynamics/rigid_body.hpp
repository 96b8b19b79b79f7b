#pragma once

// The engine's record of one moving or fixed thing. A `RigidBody` is assembled from small component
// records (pose, mass, velocity, forces, ...) so that the pipeline and the solver can hand one part of
// a body to an operation while another part is being written; every field is still reachable as
// `body.field`.

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/brandor/data/flag_set.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

// The caller's 128 bits of data on bodies and colliders.
__extension__ typedef unsigned __int128 u128;

// How a body moves: under forces (Dynamic), not at all (Fixed), or as the caller drives it, either by
// giving its next pose or its velocity (the two kinematic kinds).
enum class RigidBodyType : uint8_t {
    Dynamic = 0,
    Fixed = 1,
    KinematicPositionBased = 2,
    KinematicVelocityBased = 3,
};

// True for both kinds of kinematic body.
constexpr bool is_kinematic(RigidBodyType type) {
    return type == RigidBodyType::KinematicPositionBased || type == RigidBodyType::KinematicVelocityBased;
}

// The world axes along or about which a body may not move.
struct LockedAxes : FlagSet<LockedAxes, uint8_t> {
    using FlagSet::FlagSet;
    static const LockedAxes TRANSLATION_LOCKED_X;
    static const LockedAxes TRANSLATION_LOCKED_Y;
    static const LockedAxes TRANSLATION_LOCKED_Z;
    static const LockedAxes TRANSLATION_LOCKED;
    static const LockedAxes ROTATION_LOCKED_X;
    static const LockedAxes ROTATION_LOCKED_Y;
    static const LockedAxes ROTATION_LOCKED_Z;
    static const LockedAxes ROTATION_LOCKED;
};
inline constexpr LockedAxes LockedAxes::TRANSLATION_LOCKED_X{0x1};
inline constexpr LockedAxes LockedAxes::TRANSLATION_LOCKED_Y{0x2};
inline constexpr LockedAxes LockedAxes::TRANSLATION_LOCKED_Z{0x4};
inline constexpr LockedAxes LockedAxes::TRANSLATION_LOCKED =
    TRANSLATION_LOCKED_X | TRANSLATION_LOCKED_Y | TRANSLATION_LOCKED_Z;
inline constexpr LockedAxes LockedAxes::ROTATION_LOCKED_X{0x8};
inline constexpr LockedAxes LockedAxes::ROTATION_LOCKED_Y{0x10};
inline constexpr LockedAxes LockedAxes::ROTATION_LOCKED_Z{0x20};
inline constexpr LockedAxes LockedAxes::ROTATION_LOCKED = ROTATION_LOCKED_X | ROTATION_LOCKED_Y | ROTATION_LOCKED_Z;

// What a caller changed on a body since the last step; the pipeline applies and clears them.
struct RigidBodyChanges : FlagSet<RigidBodyChanges, uint32_t> {
    using FlagSet::FlagSet;
    static const RigidBodyChanges IN_MODIFIED_SET;
    static const RigidBodyChanges POSITION;
    static const RigidBodyChanges SLEEP;
    static const RigidBodyChanges COLLIDERS;
    static const RigidBodyChanges TYPE;
    static const RigidBodyChanges DOMINANCE;
    static const RigidBodyChanges LOCAL_MASS_PROPERTIES;
    static const RigidBodyChanges ENABLED_OR_DISABLED;
    // Every flag: what a new body carries.
    static const RigidBodyChanges ALL;
};
inline constexpr RigidBodyChanges RigidBodyChanges::IN_MODIFIED_SET{0x1};
inline constexpr RigidBodyChanges RigidBodyChanges::POSITION{0x2};
inline constexpr RigidBodyChanges RigidBodyChanges::SLEEP{0x4};
inline constexpr RigidBodyChanges RigidBodyChanges::COLLIDERS{0x8};
inline constexpr RigidBodyChanges RigidBodyChanges::TYPE{0x10};
inline constexpr RigidBodyChanges RigidBodyChanges::DOMINANCE{0x20};
inline constexpr RigidBodyChanges RigidBodyChanges::LOCAL_MASS_PROPERTIES{0x40};
inline constexpr RigidBodyChanges RigidBodyChanges::ENABLED_OR_DISABLED{0x80};
inline constexpr RigidBodyChanges RigidBodyChanges::ALL = IN_MODIFIED_SET | POSITION | SLEEP | COLLIDERS | TYPE |
                                                          DOMINANCE | LOCAL_MASS_PROPERTIES | ENABLED_OR_DISABLED;

// Mass properties the caller adds on top of those of the colliders: a mass alone (kg, spread like
// the colliders' mass) or a full record.
struct ExtraMass {
    std::variant<float, fendry3d::MassProperties> value;

    static ExtraMass mass(float m) { return {m}; }
    static ExtraMass mass_properties(const fendry3d::MassProperties& properties) { return {properties}; }
    // The full all-zero record: no additional mass.
    static ExtraMass none() { return {fendry3d::MassProperties::zero()}; }

    bool is_mass() const { return std::holds_alternative<float>(value); }
    // True when the value adds nothing: a mass of exactly 0, or the zero record (a NaN counts as
    // something).
    bool is_zero() const;
    // Exact comparison, field by field (a NaN never equals anything).
    bool operator==(const ExtraMass& other) const;
};

// Linear and angular velocity, metres per second and radians per second, world frame.
struct RigidBodyVelocity {
    fendry3d::Vec3 linear_velocity;
    fendry3d::Vec3 angular_velocity;

    // `pose` moved for `dt` seconds: turned by the angular velocity about the world centre of mass
    // (the pose applied to `local_com`) and that centre moved by the linear velocity.
    fendry3d::Pose integrate(float dt, const fendry3d::Pose& pose, const fendry3d::Vec3& local_com) const;
};

struct RigidBodyMassProps;

// The forces on a body. `force` and `torque` are the effective values of the running substep
// (newtons and newton-metres, gravity included); the caller accumulates into `user_force` and
// `user_torque`.
struct RigidBodyForces {
    fendry3d::Vec3 force;
    fendry3d::Vec3 torque;
    // Whether the solver adds the gyroscopic term for this body.
    bool gyroscopic = false;
    // Multiplies the world gravity for this body.
    float gravity_scale = 1.0f;
    fendry3d::Vec3 user_force;
    fendry3d::Vec3 user_torque;

    // The velocities after `dt` seconds of `force` and `torque`.
    RigidBodyVelocity integrate(float dt, const RigidBodyVelocity& velocity, const RigidBodyMassProps& mass) const;
};

// Mass properties of a body: the local ones summed from the colliders (plus the caller's extra), and
// the world-space values the solver reads, refreshed from them and the pose. The solver's gather
// reads the world inverse inertia, the effective inverse mass and the local centre together, so they
// lie side by side; the caller's extra mass, read only when the mass is recomputed, comes last.
struct RigidBodyMassProps {
    // Symmetric world inverse inertia, 1/(kg·m²).
    fendry3d::SymMat3 world_inverse_inertia;
    // Inverse mass along each world axis after the locked axes, 1/kg.
    fendry3d::Vec3 effective_inverse_mass;
    fendry3d::MassProperties local_mass;
    // World centre of mass, metres.
    fendry3d::Vec3 world_center_of_mass;
    LockedAxes locked_axes;
    // Added by the caller on top of the colliders' mass; absent when nothing is added.
    std::optional<ExtraMass> extra_mass;

    // World centre of mass, world inverse inertia and effective inverse mass from `local_mass` and
    // `pose`. Bodies that are not dynamic get zero inverse mass and inertia (they cannot be pushed);
    // locked axes zero their component, or their row and column of the inverse inertia.
    void update_world_mass_properties(RigidBodyType body_type, const fendry3d::Pose& pose);
};

// Where a body is: `position` now, and `next_position` at the end of the running substep (written
// by the solver, clamped by continuous collision, copied into `position` when the substep ends).
struct RigidBodyPosition {
    fendry3d::Pose position;
    fendry3d::Pose next_position;

    // The motion from `position` to `next_position`: the displacement of the centre of mass
    // (`local_com` in body coordinates), metres, and the rotation as a scaled axis, radians.
    std::pair<fendry3d::Vec3, fendry3d::Vec3> pose_errors(const fendry3d::Vec3& local_com) const;

    // The pose after `dt` seconds under the given forces, starting from `position`.
    fendry3d::Pose integrate_forces_and_velocities(float dt, const RigidBodyForces& forces,
                                                   const RigidBodyVelocity& velocity,
                                                   const RigidBodyMassProps& mass) const;
};

// What continuous collision needs of a body.
struct RigidBodyCcd {
    // Smallest continuous-collision thickness of the attached shapes, metres (the largest f32 when none).
    float sweep_thickness = fendry3d::F32_MAX;
    // Largest distance from the body origin to the far side of an attached shape's bounding sphere, metres.
    float sweep_reach = 0.0f;
    // Distance over which the broad-phase box is swept ahead, metres (0: no sweep).
    float sweep_prediction = 0.0f;
    // Set by continuous collision for the current step.
    bool sweep_active = false;
    // Continuous collision wanted for this body.
    bool sweep_enabled = false;
};

// The body's place in the island manager.
struct RigidBodyIds {
    // `island_id` and `island_index` of a body that belongs to no island.
    static constexpr uint64_t NO_ISLAND = std::numeric_limits<uint64_t>::max();

    uint64_t island_id = NO_ISLAND;
    // Position in the island's body list.
    uint64_t island_index = NO_ISLAND;
    // Last traversal stamp of the island manager.
    uint32_t visit_stamp = 0;
};

// Velocity damping coefficients, 1/s, applied by the solver.
struct RigidBodyDamping {
    float linear_damping = 0.0f;
    float angular_damping = 0.0f;
};

// Sleep bookkeeping of a body.
struct RigidBodyActivation {
    // `sleep_state` values: the island manager examined the body; it is queued as a sleep candidate;
    // it is free to be queued.
    static constexpr uint8_t SLEEP_STATE_EXAMINED = 0;
    static constexpr uint8_t SLEEP_STATE_QUEUED = 1;
    static constexpr uint8_t SLEEP_STATE_FREE = 2;

    // Linear sleep threshold, length units per second; negative: never sleep-ready.
    float linear_threshold = 0.4f;
    // Angular sleep threshold, radians per second; negative: never sleep-ready.
    float angular_threshold = 0.5f;
    // Seconds of sleep-ready motion before the body may sleep.
    float sleep_delay = 2.0f;
    // Seconds the body has been sleep-ready.
    float sleep_ready_time = 0.0f;
    uint8_t sleep_state = SLEEP_STATE_FREE;
    bool sleeping = false;

    // Wakes the body: not sleeping, free to be queued again unless already queued; a strong wake
    // also restarts the sleep-ready time. Waking its island is the island manager's business.
    void wake_up(bool strong) {
        sleeping = false;
        if (sleep_state != SLEEP_STATE_QUEUED) sleep_state = SLEEP_STATE_FREE;
        if (strong) sleep_ready_time = 0.0f;
    }
};

// Velocity implied by the last solved pose change (bodies with `sweep_enabled`, zero for the
// others), m/s and rad/s; written with the velocities at the end of every solve.
struct RigidBodySolvedVelocity {
    fendry3d::Vec3 solved_linear_velocity;
    fendry3d::Vec3 solved_angular_velocity;
};

// What kind of body this is; set by its owner, read by every pass.
struct RigidBodyKind {
    // Dominance group used by the narrow phase.
    int8_t dominance = 0;
    RigidBodyType body_type = RigidBodyType::Dynamic;
    bool enabled = true;
};

// The colliders attached to a body.
struct RigidBodyColliders {
    std::vector<ColliderHandle> colliders;
};

// The caller's data on a body.
struct RigidBodyUserData {
    u128 user_data = 0;
};

class RigidBodyBuilder;

// One rigid body. The components are laid out for the caches of the passes that run at once on
// several threads; an arena slot of a body is 7 cache lines, with the slot's generation and state
// in the first 16 bytes of the first. An odd number of lines matters: at 8 the first lines of all
// slots would fall in an eighth of the cache sets, and a pass that reads only them (the contact
// pass) would have an eighth of the caches for them.
// - First line: what its owner sets and the engine seldom writes, the kind, the sweep settings, the
//   damping and both island ids. The contact pass and the constraint set-up find all they read of
//   a body there, beside the slot's head, and the solver's gather and writeback what they read
//   first, on a line that the advance and the solver, which rewrite the pose, the velocities and
//   the forces of every body each substep, leave clean.
// - Second line: the island manager's traversal stamp, the sleep state, the collider list and the
//   caller's data, which fill it so that the pose starts the third.
// - Then the pose, the solved and the current velocities, the forces and the mass properties: the
//   gather reads four lines of them, the writeback three, and the contact pass finds the
//   velocities and the world centre of mass on two.
// - The body ends with fields as seldom written (the extra mass, the changes, the extra iterations).
struct RigidBody : RigidBodyKind,
                   RigidBodyCcd,
                   RigidBodyDamping,
                   RigidBodyIds,
                   RigidBodyActivation,
                   RigidBodyColliders,
                   RigidBodyUserData,
                   RigidBodyPosition,
                   RigidBodySolvedVelocity,
                   RigidBodyVelocity,
                   RigidBodyForces,
                   RigidBodyMassProps {
    // The changes fill the mass properties' tail, so that the body is 432 bytes and its slot 7 lines.
    RigidBodyChanges changes = RigidBodyChanges::ALL;
    // Extra solver iterations asked for this body's island.
    uint64_t extra_solver_iterations = 0;

    RigidBody() = default;
    // The body a builder describes (the same as `RigidBodyBuilder::build`).
    explicit RigidBody(const RigidBodyBuilder& builder);

    bool is_dynamic() const { return body_type == RigidBodyType::Dynamic; }
    bool is_fixed() const { return body_type == RigidBodyType::Fixed; }
    bool is_kinematic() const { return brandor::is_kinematic(body_type); }
    bool is_enabled() const { return enabled; }
    bool is_sleeping() const { return sleeping; }
    // Mass from the local mass properties, kg (0 for an infinite mass).
    float mass() const { return local_mass.mass(); }

    // The activation wake: a sleeping body gets `SLEEP` in its changes, then it is woken strongly.
    // Its island is woken by the island manager at the next step, not here.
    void activation_wake() {
        if (sleeping) changes.insert(RigidBodyChanges::SLEEP);
        RigidBodyActivation::wake_up(true);
    }

    // Teleports the body: both `position` and `next_position` become `pose`. Nothing happens when
    // the body is already exactly there; otherwise `POSITION` is set and, with `wake_up`, a body
    // that is not fixed is woken.
    void set_position(const fendry3d::Pose& pose, bool wake_up);

    // The pose a kinematic body must reach at the end of the step; wakes it when that differs from
    // where it is. Nothing for other body types.
    void set_next_kinematic_position(const fendry3d::Pose& pose);

    // For a position-based kinematic body, the velocities that carry it from `position` to
    // `next_position` over a time whose inverse is `inv_dt` (0 gives none). Other bodies keep theirs.
    void follow_next_kinematic_position(float inv_dt) {
        if (body_type != RigidBodyType::KinematicPositionBased) return;
        const auto [linear_error, angular_error] = pose_errors(local_mass.local_center);
        linear_velocity = linear_error * inv_dt;
        angular_velocity = angular_error * inv_dt;
    }

    // Replaces the caller's extra mass; the body's mass follows at the next step. An exactly equal
    // value changes nothing; otherwise `LOCAL_MASS_PROPERTIES` is set and, with `wake_up`, a body
    // that is not fixed is woken.
    void do_set_additional_mass_properties(const ExtraMass& properties, bool wake_up);

    // Forgets an attached collider (the last one takes its place) and sets `COLLIDERS`; nothing when
    // the handle is not attached.
    void remove_collider_internal(ColliderHandle handle);

    // A body about to enter a set: no colliders, no island, traversal stamp 0.
    void reset_internal_references() {
        colliders.clear();
        island_id = NO_ISLAND;
        island_index = NO_ISLAND;
        visit_stamp = 0;
    }

    // Refreshes the world mass properties from the local ones and the current pose.
    void update_world_mass_properties() { RigidBodyMassProps::update_world_mass_properties(body_type, position); }

    // Velocity of the body's material point at world point `p`, metres per second.
    fendry3d::Vec3 velocity_at_point(const fendry3d::Vec3& p) const {
        return linear_velocity + angular_velocity.cross(p - world_center_of_mass);
    }

    // The angular velocity after `dt` seconds of the gyroscopic torque −ω × Iω (no external torque),
    // keeping the length of the angular momentum. The inertia is applied in the principal-axes frame
    // (body rotation × principal frame), the frame the solver's world inverse inertia uses.
    fendry3d::Vec3 angvel_with_gyroscopic_forces(float dt) const;

    // The pose after `dt` seconds under the current velocities and forces, with the time shortened so
    // that the centre of mass travels at most `max_dist` metres. Used to sweep broad-phase boxes ahead.
    fendry3d::Pose predict_position_using_velocity_and_forces_with_max_dist(float dt, float max_dist) const;
};

// The rotation operations the joint constraints need.
struct RotationOps {
    // ½ (a bᵀ + s t I − (t [a]× + s [b]×) + [a]× [b]×) for q1 = (a, s) and q2 = (b, t), [x]× being the
    // cross-product matrix of x.
    static fendry3d::Mat3 diff_conj1_2(const fendry3d::Quat& q1, const fendry3d::Quat& q2);
};

}  // namespace brandor
