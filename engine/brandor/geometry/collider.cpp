#include "engine/brandor/geometry/collider.hpp"

#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

using fendry3d::Aabb;
using fendry3d::MassProperties;
using fendry3d::Pose;

MassProperties Collider::mass_properties() const {
    switch (mass_source.kind) {
        case ColliderMassSource::Kind::Density: {
            const float density = mass_source.value;
            if (density == 0.0f) return MassProperties::zero();
            return shape->mass_properties(density);
        }
        case ColliderMassSource::Kind::Mass: {
            const float mass = mass_source.value;
            if (mass == 0.0f) return MassProperties::zero();
            // The shape at unit density, rescaled to weigh `mass`: the same as the uniform density
            // that gives that mass, so the inertia scales with the mass.
            MassProperties properties = shape->mass_properties(1.0f);
            const float unit_mass = fendry3d::inv(properties.inverse_mass);
            properties.inverse_mass = 1.0f / mass;
            properties.inverse_principal_inertia = properties.inverse_principal_inertia * (unit_mass / mass);
            return properties;
        }
        case ColliderMassSource::Kind::MassProperties: return mass_source.properties;
    }
    return MassProperties::zero();
}

Aabb Collider::compute_broad_phase_aabb(const StepSettings& settings, float dt, const RigidBodySet& bodies) const {
    const float margin = settings.prediction_distance * settings.length_scale * 0.5f;
    // `loosened` refuses a negative margin with "The loosening margin must be positive.".
    const float loosening = margin + contact_skin;
    Aabb aabb = shape->compute_aabb(position).loosened(loosening);

    if (parent) {
        const RigidBody* body = bodies.get(parent->handle);
        if (body != nullptr && body->sweep_prediction > 0.0f) {
            const Pose next_body_pose =
                body->predict_position_using_velocity_and_forces_with_max_dist(dt, body->sweep_prediction);
            const Aabb next_aabb = shape->compute_aabb(parent->world_pose(next_body_pose)).loosened(loosening);
            aabb = aabb.merged(next_aabb);
        }
    }
    return aabb;
}

}  // namespace brandor
