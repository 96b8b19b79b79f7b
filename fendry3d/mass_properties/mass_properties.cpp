#include "fendry3d/mass_properties/mass_properties.hpp"

#include <cmath>
#include <utility>

namespace fendry3d {

namespace {

// A principal moment made fit for inversion: negative and NaN moments become 0 (infinite inertia).
float clamp_moment(float moment) { return moment > 0.0f ? moment : 0.0f; }

// The inertia tensor `inertia` (about the centre `from`) of a body of mass `mass`, kg, shifted to the
// point `to` by the parallel-axis rule: mass · (|d|² E − d dᵀ) with d = to − from.
Mat3 shift_inertia(const Mat3& inertia, float mass, const Vec3& from, const Vec3& to) {
    if (mass == 0.0f) return inertia;
    const Vec3 d = to - from;
    const Mat3 shift = Mat3::identity() * d.norm_squared() - Mat3::outer(d, d);
    return inertia + shift * mass;
}

}  // namespace

MassProperties MassProperties::create(Vec3 local_center, float mass, Vec3 principal_inertia) {
    MassProperties props;
    props.local_center = local_center;
    props.inverse_mass = inv(mass);
    props.inverse_principal_inertia = principal_inertia.map(inv);
    return props;
}

MassProperties MassProperties::with_inertia_matrix(Vec3 local_center, float mass, const Mat3& inertia) {
    SymmetricEigen eigen = symmetric_eigen(inertia);
    // The eigenvectors may form a reflection; swapping two columns (with their values) makes the
    // frame a proper rotation without changing the tensor it describes.
    if (eigen.vectors.determinant() < 0.0f) {
        std::swap(eigen.vectors.c1, eigen.vectors.c2);
        std::swap(eigen.values.y, eigen.values.z);
    }
    MassProperties props;
    props.principal_frame = Quat::from_matrix(eigen.vectors);
    props.local_center = local_center;
    props.inverse_mass = inv(mass);
    props.inverse_principal_inertia = eigen.values.map(clamp_moment).map(inv);
    return props;
}

Vec3 MassProperties::principal_inertia() const { return inverse_principal_inertia.map(inv); }

Mat3 MassProperties::reconstruct_inertia_matrix() const {
    return SymMat3::congruence(principal_frame.to_matrix(), principal_inertia()).to_mat3();
}

SymMat3 MassProperties::world_inv_inertia(const Quat& rotation) const {
    if (inverse_principal_inertia == Vec3::zeros()) return SymMat3::zeros();
    const Mat3 r = (rotation * principal_frame).to_matrix();
    return SymMat3::congruence(r, inverse_principal_inertia);
}

MassProperties MassProperties::transform_by(const Pose& pose) const {
    MassProperties props = *this;
    props.local_center = pose.transform_point(local_center);
    props.principal_frame = pose.rotation * principal_frame;
    return props;
}

bool MassProperties::is_zero() const {
    return local_center == Vec3::zeros() && inverse_mass == 0.0f && inverse_principal_inertia == Vec3::zeros() &&
           principal_frame == Quat::identity();
}

MassProperties MassProperties::add(const MassProperties& other) const {
    if (is_zero()) return other;
    if (other.is_zero()) return *this;

    const float mass_a = inv(inverse_mass);
    const float mass_b = inv(other.inverse_mass);
    const float total = mass_a + mass_b;
    const Vec3 center = (local_center * mass_a + other.local_center * mass_b) * inv(total);

    const Mat3 inertia = shift_inertia(reconstruct_inertia_matrix(), mass_a, local_center, center) +
                         shift_inertia(other.reconstruct_inertia_matrix(), mass_b, other.local_center, center);
    return with_inertia_matrix(center, total, inertia);
}

}  // namespace fendry3d
