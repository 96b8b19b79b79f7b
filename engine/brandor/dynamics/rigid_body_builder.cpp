#include "engine/brandor/dynamics/rigid_body_builder.hpp"

namespace brandor {

RigidBody RigidBodyBuilder::build() const {
    RigidBody body;
    body.position = position;
    body.next_position = position;
    body.linear_velocity = linear_velocity;
    body.angular_velocity = angular_velocity;
    body.locked_axes = locked_axes;
    body.linear_damping = linear_damping;
    body.angular_damping = angular_damping;
    body.gravity_scale = gravity_scale;
    body.user_data = user_data;
    body.extra_solver_iterations = extra_solver_iterations;
    body.sweep_prediction = sweep_prediction;
    body.sweep_enabled = sweep_enabled;
    body.enabled = enabled;
    body.gyroscopic = gyroscopic;
    body.dominance = dominance;
    body.body_type = body_type;

    // The colliders bring the mass; the extra mass is kept only when it adds something.
    body.local_mass = fendry3d::MassProperties::zero();
    if (!extra_mass.is_zero()) body.extra_mass = extra_mass;
    // With no mass yet this only places the world centre of mass at the body origin.
    body.update_world_mass_properties();

    body.changes = RigidBodyChanges::ALL;

    if (!may_sleep) {
        // Negative thresholds are never met, so the body never becomes sleep-ready.
        body.linear_threshold = -1.0f;
        body.angular_threshold = -1.0f;
    } else if (sleeping) {
        body.sleeping = true;
        body.sleep_ready_time = body.sleep_delay;
        body.linear_velocity = fendry3d::Vec3::zeros();
        body.angular_velocity = fendry3d::Vec3::zeros();
    }
    return body;
}

// Defined with the builder it reads, so that the body's own module needs nothing above it.
RigidBody::RigidBody(const RigidBodyBuilder& builder) : RigidBody(builder.build()) {}

}  // namespace brandor
