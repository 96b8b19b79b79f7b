/*
 * Computes a collider's mass and broad-phase box, and joins a collider to a body. Attaching sets
 * the collider's world pose from the body's pose, then folds the shape's thickness, its reach and
 * its mass into the body. The box starts from the stored world pose, so that pose must be current
 * before the box is computed.
 */
#include "engine/brandor/geometry/collider.hpp"

#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

using fendry3d::Aabb;
using fendry3d::MassProperties;
using fendry3d::Pose;

namespace {

// The smaller of two values, ignoring a NaN side.
float min_ignoring_nan(float a, float b) {
    // A comparison with NaN is false, so without these tests a NaN in `a` would be returned.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// The larger of two values, ignoring a NaN side.
float max_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

}  // namespace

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
            // At unit density the mass equals the volume. For a volume of 2 and a mass of 10, the
            // inverse inertia is multiplied by 2 / 10 = 0.2, which makes the inertia five times
            // larger, as a density of 5 would.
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
    // Each collider of a pair takes half the distance, so two boxes already overlap when their
    // shapes are a full prediction distance apart.
    const float margin = settings.prediction_distance * settings.length_scale * 0.5f;
    // `loosened` refuses a negative margin with "The loosening margin must be positive.".
    const float loosening = margin + contact_skin;
    Aabb aabb = shape->compute_aabb(position).loosened(loosening);

    if (parent) {
        const RigidBody* body = bodies.get(parent->handle);
        if (body != nullptr && body->sweep_prediction > 0.0f) {
            const Pose next_body_pose =
                body->predict_position_using_velocity_and_forces_with_max_dist(dt, body->sweep_prediction);
            // Going through `world_pose` keeps the portal prefix in the predicted pose, so both
            // boxes lie on the same side of the portal.
            const Aabb next_aabb = shape->compute_aabb(parent->world_pose(next_body_pose)).loosened(loosening);
            aabb = aabb.merged(next_aabb);
        }
    }
    return aabb;
}

void attach_collider_to_body(RigidBody& body, ColliderHandle handle, Collider& collider) {
    body.changes.insert(RigidBodyChanges::COLLIDERS);
    // The portal prefix is left out here, because reach and mass are measured in the body's own
    // frame.
    const Pose relative = collider.parent ? collider.parent->pos_wrt_parent : Pose::identity();
    collider.position = collider.parent ? collider.parent->world_pose(body.position) : body.position * relative;
    collider.changes.insert(ColliderChanges::POSITION);

    body.sweep_thickness = min_ignoring_nan(body.sweep_thickness, collider.shape->ccd_thickness());
    const fendry3d::BoundingSphere sphere = collider.shape->compute_bounding_sphere(relative);
    // Upper bound on the distance from the body's origin to the shape: a sphere of radius 0.5
    // centred 2 away gives 2.5.
    body.sweep_reach = max_ignoring_nan(body.sweep_reach, sphere.center.norm() + sphere.radius);

    body.colliders.push_back(handle);
    // The mass is added on every call, so a collider has to leave its old body before it is
    // attached again.
    body.local_mass += collider.mass_properties().transform_by(relative);
    body.update_world_mass_properties();
}

}  // namespace brandor
