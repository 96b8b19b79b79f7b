#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// How a collider or a body resists linear and angular acceleration. Inverses are stored, and a 0
// inverse stands for infinite mass or inertia (a massless record adds nothing to a sum).
struct MassProperties {
    // Rotation from the principal-axes frame to the local frame: its matrix has the principal axes as columns.
    Quat principal_frame = Quat::identity();
    // Centre of mass in local coordinates, metres.
    Vec3 local_center = Vec3::zeros();
    // 1 / mass, 1/kg.
    float inverse_mass = 0.0f;
    // 1 / principal moment for each principal axis, 1/(kg·m²).
    Vec3 inverse_principal_inertia = Vec3::zeros();

    // The absence of any mass: the neutral element of addition.
    static constexpr MassProperties zero() { return {}; }
    // A record with the identity principal frame; mass (kg) and moments (kg·m²) are inverted, 0 staying 0.
    static MassProperties create(Vec3 local_center, float mass, Vec3 principal_inertia);
    // A record from a full symmetric inertia matrix (kg·m²), diagonalised into its principal frame;
    // negative or NaN moments become infinite inertia about their axis.
    static MassProperties with_inertia_matrix(Vec3 local_center, float mass, const Mat3& inertia);

    // Mass, kg (0 for an infinite or absent mass).
    float mass() const { return inv(inverse_mass); }
    // The three principal moments, kg·m² (0 where the inverse is 0).
    Vec3 principal_inertia() const;
    // The local inertia tensor R · diag(I) · Rᵀ, kg·m².
    Mat3 reconstruct_inertia_matrix() const;
    // The centre of mass in world coordinates for a body at `pose`.
    Vec3 world_com(const Pose& pose) const { return pose.transform_point(local_center); }
    // The world-space inverse inertia tensor for a body rotated by `rotation`, 1/(kg·m²).
    SymMat3 world_inv_inertia(const Quat& rotation) const;
    // This record expressed in the frame that `pose` maps local coordinates into.
    MassProperties transform_by(const Pose& pose) const;
    // The combined record of two bodies rigidly joined (parallel-axis shift to the common centre).
    MassProperties add(const MassProperties& other) const;
    // This record becomes the sum with `other`.
    void add_assign(const MassProperties& other) { *this = add(other); }
    // True for exactly the zero value (every component exactly 0 and the identity frame).
    bool is_zero() const;

    MassProperties operator+(const MassProperties& other) const { return add(other); }
    MassProperties& operator+=(const MassProperties& other) {
        add_assign(other);
        return *this;
    }
};

}  // namespace fendry3d
