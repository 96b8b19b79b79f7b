#pragma once

#include "engine/brandor/geometry/collider.hpp"

namespace brandor {

// The description of a collider to create. A new builder holds the defaults below; callers change the
// fields they need and call `build` (or insert the built collider into the collider set).
class ColliderBuilder {
public:
    ColliderMassSource mass_source = ColliderMassSource::from_density(1.0f);
    fendry3d::SharedShape shape;
    // Pose of the collider; it becomes the pose relative to the body when the collider is attached.
    fendry3d::Pose position = fendry3d::Pose::identity();
    u128 user_data = 0;
    CollisionGroups collision_groups = CollisionGroups::all();
    CollisionGroups solver_groups = CollisionGroups::all();
    float friction = 0.5f;
    float restitution = 0.0f;
    ActiveHooks active_hooks;
    ActiveEvents active_events;
    // Newtons.
    float contact_force_event_threshold = 0.0f;
    // Metres.
    float contact_skin = 0.0f;
    ActiveCollisionTypes active_collision_types = ActiveCollisionTypes::DEFAULT;
    bool sensor = false;
    bool enabled = true;
    CoefficientRule friction_rule = CoefficientRule::Average;
    CoefficientRule restitution_rule = CoefficientRule::Average;

    // A builder for `shape` with the defaults.
    explicit ColliderBuilder(fendry3d::SharedShape shape_) : shape(std::move(shape_)) {}
    // A builder for a new cuboid with these half extents, metres.
    static ColliderBuilder cuboid(float hx, float hy, float hz) {
        return ColliderBuilder(fendry3d::SharedShape::cuboid(hx, hy, hz));
    }

    // The mass comes from this density, kg/m³ (replacing any other mass source).
    ColliderBuilder& density(float d) {
        mass_source = ColliderMassSource::from_density(d);
        return *this;
    }
    // The collider weighs `m` kg, spread uniformly over its shape (replacing any other mass source).
    ColliderBuilder& mass(float m) {
        mass_source = ColliderMassSource::from_mass(m);
        return *this;
    }
    // The collider has exactly these mass properties (replacing any other mass source).
    ColliderBuilder& mass_properties(const fendry3d::MassProperties& properties) {
        mass_source = ColliderMassSource::from_mass_properties(properties);
        return *this;
    }

    // The described collider: it shares the builder's shape, has no parent, every change flag set,
    // and is disabled by the caller when `enabled` is false.
    Collider build() const;
};

}  // namespace brandor
