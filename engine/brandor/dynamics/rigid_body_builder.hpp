#pragma once

#include <cstdint>

#include "engine/brandor/dynamics/rigid_body.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

// The description of a body to create. A new builder holds the defaults below; callers change the
// fields they need and call `build` (or insert the builder into the body set).
class RigidBodyBuilder {
public:
    // Mass added on top of the colliders' (the zero record by default: nothing added).
    ExtraMass extra_mass = ExtraMass::none();
    fendry3d::Pose position = fendry3d::Pose::identity();
    u128 user_data = 0;
    uint64_t extra_solver_iterations = 0;
    // Metres per second and radians per second, world frame.
    fendry3d::Vec3 linear_velocity;
    fendry3d::Vec3 angular_velocity;
    float gravity_scale = 1.0f;
    // 1/s.
    float linear_damping = 0.0f;
    float angular_damping = 0.0f;
    // Metres the broad-phase box is swept ahead (0: none).
    float sweep_prediction = 0.0f;
    // False makes the body never sleep-ready.
    bool may_sleep = true;
    // True creates the body asleep.
    bool sleeping = false;
    bool sweep_enabled = false;
    bool enabled = true;
    bool gyroscopic = false;
    RigidBodyType body_type = RigidBodyType::Dynamic;
    LockedAxes locked_axes;
    int8_t dominance = 0;

    // A builder with the defaults for a body of `type`.
    explicit RigidBodyBuilder(RigidBodyType type) : body_type(type) {}
    static RigidBodyBuilder dynamic() { return RigidBodyBuilder(RigidBodyType::Dynamic); }
    static RigidBodyBuilder fixed() { return RigidBodyBuilder(RigidBodyType::Fixed); }
    static RigidBodyBuilder kinematic_position_based() { return RigidBodyBuilder(RigidBodyType::KinematicPositionBased); }
    static RigidBodyBuilder kinematic_velocity_based() { return RigidBodyBuilder(RigidBodyType::KinematicVelocityBased); }

    // Adds a mass of `mass` kg, spread like the colliders' mass.
    RigidBodyBuilder& additional_mass(float mass) {
        extra_mass = ExtraMass::mass(mass);
        return *this;
    }
    // Places the body at `translation` with the builder's rotation.
    RigidBodyBuilder& translation(const fendry3d::Vec3& translation) {
        position.translation = translation;
        return *this;
    }

    // The described body: no colliders yet (so zero local mass), no island, every change flag set.
    RigidBody build() const;
};

}  // namespace brandor
