#include "fendry3d/mass_properties/mass_properties.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace fendry3d {
namespace {

using test_support::expect_mat_near;
using test_support::expect_vec_near;

bool bitwise_equal(const MassProperties& a, const MassProperties& b) {
    return std::memcmp(&a, &b, sizeof(MassProperties)) == 0;
}

// Principal moments of a solid box of mass m (kg) and half extents h (m): m/3 · (h_j² + h_k²).
Vec3 box_moments(float m, const Vec3& h) {
    return Vec3(h.y * h.y + h.z * h.z, h.x * h.x + h.z * h.z, h.x * h.x + h.y * h.y) * (m / 3.0f);
}

TEST(MassProperties, CreateInvertsMassAndMoments) {
    const MassProperties p = MassProperties::create(Vec3(1, 2, 3), 4.0f, Vec3(2, 0, 8));
    EXPECT_EQ(p.principal_frame, Quat::identity());
    EXPECT_EQ(p.local_center, Vec3(1, 2, 3));
    EXPECT_EQ(p.inverse_mass, 0.25f);
    EXPECT_EQ(p.inverse_principal_inertia, Vec3(0.5f, 0.0f, 0.125f));
    EXPECT_EQ(p.principal_inertia(), Vec3(2, 0, 8));
    EXPECT_EQ(p.mass(), 4.0f);

    // Zero means infinite and is kept; a negative mass is inverted like any other; NaN stays NaN.
    EXPECT_EQ(MassProperties::create(Vec3::zeros(), 0.0f, Vec3::zeros()).inverse_mass, 0.0f);
    EXPECT_EQ(MassProperties::create(Vec3::zeros(), -2.0f, Vec3::zeros()).inverse_mass, -0.5f);
    EXPECT_TRUE(std::isnan(
        MassProperties::create(Vec3::zeros(), std::numeric_limits<float>::quiet_NaN(), Vec3::zeros()).inverse_mass));
}

TEST(MassProperties, ZeroValueIsNeutralBitForBit) {
    const MassProperties zero = MassProperties::zero();
    EXPECT_TRUE(zero.is_zero());
    EXPECT_EQ(zero.principal_frame, Quat(0, 0, 0, 1));
    const MassProperties records[] = {
        MassProperties::create(Vec3(1, -2, 0.5f), 3.0f, Vec3(0.1f, 0.2f, 0.3f)),
        MassProperties::with_inertia_matrix(Vec3(0.3f, 0, 0), 1.5f, Mat3::from_rows({2, 1, 0}, {1, 2, 0}, {0, 0, 5})),
        MassProperties::create(Vec3(4, 0, 0), 0.0f, Vec3(1, 1, 1)),
        zero,
    };
    for (const MassProperties& p : records) {
        EXPECT_TRUE(bitwise_equal(p + zero, p));
        EXPECT_TRUE(bitwise_equal(zero + p, p));
        MassProperties q = p;
        q += zero;
        EXPECT_TRUE(bitwise_equal(q, p));
    }
}

TEST(MassProperties, TwoBoxesCombineWithParallelAxis) {
    const float i = 1.0f / 6.0f;  // unit cube of 1 kg
    const MassProperties left = MassProperties::create(Vec3(-1, 0, 0), 1.0f, Vec3::repeat(i));
    const MassProperties right = MassProperties::create(Vec3(1, 0, 0), 1.0f, Vec3::repeat(i));
    const MassProperties sum = left + right;
    expect_vec_near(sum.local_center, Vec3::zeros(), 1e-7f);
    EXPECT_EQ(sum.inverse_mass, 0.5f);
    // Ascending: 2I about x, 2I + 2·1·1² about y and z.
    expect_vec_near(sum.principal_inertia(), Vec3(2 * i, 2 * i + 2, 2 * i + 2), 1e-5f);
    expect_mat_near(sum.reconstruct_inertia_matrix(), Mat3::from_diagonal({2 * i, 2 * i + 2, 2 * i + 2}), 1e-5f);
    EXPECT_NEAR(sum.principal_frame.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(sum.principal_frame.to_matrix().determinant(), 1.0f, 1e-5f);
}

TEST(MassProperties, HalvesOfABoxSumToTheWholeBox) {
    // Two 1 kg unit cubes side by side make a 2 × 1 × 1 box of 2 kg.
    const Vec3 h(0.5f, 0.5f, 0.5f);
    const MassProperties a = MassProperties::create(Vec3(-0.5f, 0, 0), 1.0f, box_moments(1.0f, h));
    const MassProperties b = MassProperties::create(Vec3(0.5f, 0, 0), 1.0f, box_moments(1.0f, h));
    const MassProperties whole = a + b;
    const Vec3 expected = box_moments(2.0f, Vec3(1.0f, 0.5f, 0.5f));
    expect_vec_near(whole.local_center, Vec3::zeros(), 1e-7f);
    EXPECT_EQ(whole.inverse_mass, 0.5f);
    expect_mat_near(whole.reconstruct_inertia_matrix(), Mat3::from_diagonal(expected), 1e-5f);
}

TEST(MassProperties, UnequalMassesShiftToTheCommonCentre) {
    const MassProperties a = MassProperties::create(Vec3(0, 0, 0), 1.0f, Vec3(0.1f, 0.2f, 0.3f));
    const MassProperties b = MassProperties::create(Vec3(4, 0, 0), 3.0f, Vec3(0.4f, 0.5f, 0.6f));
    MassProperties sum = a;
    sum.add_assign(b);
    expect_vec_near(sum.local_center, Vec3(3, 0, 0), 1e-6f);
    EXPECT_FLOAT_EQ(sum.inverse_mass, 0.25f);
    // Distances to the centre: 3 m for a, 1 m for b; only y and z moments gain m·d².
    const Mat3 expected = Mat3::from_diagonal({0.1f + 0.4f, 0.2f + 0.5f + 1 * 9 + 3 * 1, 0.3f + 0.6f + 1 * 9 + 3 * 1});
    expect_mat_near(sum.reconstruct_inertia_matrix(), expected, 1e-4f);
    EXPECT_TRUE(bitwise_equal(sum, a + b));
}

TEST(MassProperties, OffAxisOffsetAddsProductsOfInertia) {
    // A point-like 2 kg mass at (1, 1, 0) and an identical one at (−1, −1, 0): about the origin the
    // tensor is Σ m (|d|² E − d dᵀ) = [[4, −4, 0], [−4, 4, 0], [0, 0, 8]].
    const MassProperties a = MassProperties::create(Vec3(1, 1, 0), 2.0f, Vec3::zeros());
    const MassProperties b = MassProperties::create(Vec3(-1, -1, 0), 2.0f, Vec3::zeros());
    const MassProperties sum = a + b;
    expect_vec_near(sum.local_center, Vec3::zeros(), 1e-7f);
    expect_mat_near(sum.reconstruct_inertia_matrix(), Mat3::from_rows({4, -4, 0}, {-4, 4, 0}, {0, 0, 8}), 1e-5f);
    // Moments 0 (along the line of the masses), 8, 8: the zero moment reads as infinite inertia.
    const Vec3 moments = sum.principal_inertia();
    EXPECT_NEAR(moments.x, 0.0f, 1e-5f);
    EXPECT_NEAR(moments.y, 8.0f, 1e-5f);
    EXPECT_NEAR(moments.z, 8.0f, 1e-5f);
}

TEST(MassProperties, MasslessOperandCountsAsZeroMass) {
    const MassProperties massless = MassProperties::create(Vec3(-5, 0, 0), 0.0f, Vec3(1, 1, 1));
    const MassProperties heavy = MassProperties::create(Vec3(3, 0, 0), 2.0f, Vec3(2, 2, 2));
    for (const MassProperties& sum : {massless + heavy, heavy + massless}) {
        expect_vec_near(sum.local_center, Vec3(3, 0, 0), 1e-6f);
        EXPECT_EQ(sum.inverse_mass, 0.5f);
        // The massless operand's inertia is added without any shift.
        expect_vec_near(sum.principal_inertia(), Vec3(3, 3, 3), 1e-5f);
    }
    // Two massless operands: no mass, and the centre falls back to the origin.
    const MassProperties both = massless + MassProperties::create(Vec3(2, 0, 0), 0.0f, Vec3(1, 1, 1));
    EXPECT_EQ(both.inverse_mass, 0.0f);
    EXPECT_EQ(both.local_center, Vec3::zeros());
    expect_vec_near(both.principal_inertia(), Vec3(2, 2, 2), 1e-5f);
}

TEST(MassProperties, PrincipalFrameOfANonDiagonalTensor) {
    // [[2, 1, 0], [1, 2, 0], [0, 0, 5]] has eigenvalues 1, 3, 5 along (1, −1, 0)/√2, (1, 1, 0)/√2, z.
    const Mat3 tensor = Mat3::from_rows({2, 1, 0}, {1, 2, 0}, {0, 0, 5});
    const MassProperties p = MassProperties::with_inertia_matrix(Vec3(1, 0, 0), 2.0f, tensor);
    EXPECT_EQ(p.local_center, Vec3(1, 0, 0));
    EXPECT_EQ(p.inverse_mass, 0.5f);
    expect_vec_near(p.principal_inertia(), Vec3(1, 3, 5), 1e-5f);
    const Mat3 r = p.principal_frame.to_matrix();
    EXPECT_NEAR(r.determinant(), 1.0f, 1e-5f);
    const float s = std::sqrt(0.5f);
    EXPECT_NEAR(std::fabs(r.c0.dot(Vec3(s, -s, 0))), 1.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(r.c1.dot(Vec3(s, s, 0))), 1.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(r.c2.z), 1.0f, 1e-5f);
    expect_mat_near(p.reconstruct_inertia_matrix(), tensor, 1e-5f);

    // A tensor built in an arbitrary frame is recovered exactly as built.
    const Quat frame = Quat::from_axis_angle(Vec3(1, 2, -1).normalize(), 0.7f);
    const Mat3 rotated = SymMat3::congruence(frame.to_matrix(), Vec3(0.5f, 1.5f, 4.0f)).to_mat3();
    const MassProperties q = MassProperties::with_inertia_matrix(Vec3::zeros(), 1.0f, rotated);
    expect_vec_near(q.principal_inertia(), Vec3(0.5f, 1.5f, 4.0f), 1e-5f);
    expect_mat_near(q.reconstruct_inertia_matrix(), rotated, 1e-5f);
    for (int k = 0; k < 3; ++k) {
        const Vec3 axis = q.principal_frame.to_matrix().col(k);
        expect_vec_near(rotated * axis, axis * q.principal_inertia()[k], 1e-5f);
    }
}

TEST(MassProperties, DiagonalTensorIsSortedAscending) {
    const MassProperties p = MassProperties::with_inertia_matrix(Vec3::zeros(), 1.0f, Mat3::from_diagonal({3, 1, 2}));
    expect_vec_near(p.principal_inertia(), Vec3(1, 2, 3), 1e-6f);
    EXPECT_NEAR(p.principal_frame.to_matrix().determinant(), 1.0f, 1e-6f);
    expect_mat_near(p.reconstruct_inertia_matrix(), Mat3::from_diagonal({3, 1, 2}), 1e-6f);
}

TEST(MassProperties, NegativeEigenvalueMeansInfiniteInertia) {
    const MassProperties p = MassProperties::with_inertia_matrix(Vec3::zeros(), 1.0f, Mat3::from_diagonal({2, -1, 4}));
    // Ascending order puts the negative moment first; it becomes infinite inertia (inverse 0).
    EXPECT_EQ(p.inverse_principal_inertia.x, 0.0f);
    EXPECT_NEAR(p.inverse_principal_inertia.y, 0.5f, 1e-6f);
    EXPECT_NEAR(p.inverse_principal_inertia.z, 0.25f, 1e-6f);
    // A NaN moment is infinite inertia too; no NaN reaches the inverses.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mat3 nan_tensor = Mat3::from_diagonal({1, nan, 2});
    const Vec3 inv_nan = MassProperties::with_inertia_matrix(Vec3::zeros(), 1.0f, nan_tensor).inverse_principal_inertia;
    EXPECT_FALSE(std::isnan(inv_nan.x) || std::isnan(inv_nan.y) || std::isnan(inv_nan.z));
    EXPECT_FLOAT_EQ(inv_nan.x + inv_nan.y + inv_nan.z, 1.0f + 0.5f);
    EXPECT_EQ(inv_nan.min_component(), 0.0f);
    // A zero mass is kept as a zero inverse, not clamped.
    EXPECT_EQ(MassProperties::with_inertia_matrix(Vec3::zeros(), 0.0f, Mat3::identity()).inverse_mass, 0.0f);
}

TEST(MassProperties, TransformByPose) {
    const MassProperties p = MassProperties::with_inertia_matrix(
        Vec3(1, 0, 0), 2.0f, Mat3::from_rows({2, 1, 0}, {1, 2, 0}, {0, 0, 5}));

    // A pure translation moves only the centre.
    const MassProperties moved = p.transform_by(Pose::from_translation(Vec3(0, 3, -1)));
    EXPECT_EQ(moved.local_center, Vec3(1, 3, -1));
    EXPECT_EQ(moved.principal_frame, p.principal_frame);
    EXPECT_EQ(moved.inverse_mass, p.inverse_mass);
    EXPECT_EQ(moved.inverse_principal_inertia, p.inverse_principal_inertia);

    // A rotation rotates the centre and the tensor, composing the frame.
    const Quat rot = Quat::from_axis_angle(Vec3::z_axis(), PI / 2);
    const MassProperties turned = p.transform_by(Pose(rot, Vec3(0, 0, 1)));
    expect_vec_near(turned.local_center, Vec3(0, 1, 1), 1e-6f);
    EXPECT_EQ(turned.principal_frame, rot * p.principal_frame);
    EXPECT_EQ(turned.inverse_principal_inertia, p.inverse_principal_inertia);
    const Mat3 r = rot.to_matrix();
    expect_mat_near(turned.reconstruct_inertia_matrix(), r * p.reconstruct_inertia_matrix() * r.transpose(), 1e-5f);
}

TEST(MassProperties, WorldCentreAndInverseInertia) {
    const Quat rot = Quat::from_axis_angle(Vec3::z_axis(), PI / 2);
    const MassProperties p = MassProperties::create(Vec3(1, 0, 0), 1.0f, Vec3(1, 2, 4));
    expect_vec_near(p.world_com(Pose(rot, Vec3(5, 0, 0))), Vec3(5, 1, 0), 1e-6f);

    // A quarter turn about z exchanges the x and y moments in world space.
    const SymMat3 w = p.world_inv_inertia(rot);
    expect_mat_near(w.to_mat3(), Mat3::from_diagonal({0.5f, 1.0f, 0.25f}), 1e-6f);

    // With a principal frame, the world inverse inertia inverts the world tensor.
    const Mat3 tensor = Mat3::from_rows({2, 1, 0}, {1, 2, 0}, {0, 0, 5});
    const MassProperties q = MassProperties::with_inertia_matrix(Vec3::zeros(), 1.0f, tensor);
    const Quat any = Quat::from_axis_angle(Vec3(1, 1, 1).normalize(), 1.1f);
    const Mat3 world_tensor = any.to_matrix() * tensor * any.to_matrix().transpose();
    expect_mat_near(q.world_inv_inertia(any).to_mat3() * world_tensor, Mat3::identity(), 1e-5f);

    // Infinite inertia about every axis: exactly zero whatever the rotation.
    const MassProperties fixed = MassProperties::create(Vec3(1, 2, 3), 1.0f, Vec3::zeros());
    EXPECT_EQ(fixed.world_inv_inertia(any), SymMat3::zeros());
    EXPECT_EQ(fixed.world_inv_inertia(Quat::identity()), SymMat3::zeros());
}

TEST(MassProperties, SumRecomputesTheFrame) {
    // Both operands share a rotated frame; the sum's frame comes from a fresh decomposition and
    // still describes the same tensor.
    const Quat frame = Quat::from_axis_angle(Vec3::x_axis(), 0.5f);
    MassProperties a = MassProperties::create(Vec3::zeros(), 1.0f, Vec3(1, 2, 3));
    a.principal_frame = frame;
    const MassProperties sum = a + a;
    expect_vec_near(sum.principal_inertia(), Vec3(2, 4, 6), 1e-5f);
    expect_mat_near(sum.reconstruct_inertia_matrix(), a.reconstruct_inertia_matrix() * 2.0f, 1e-5f);
}

}  // namespace
}  // namespace fendry3d
