/*
 * Checks the vector, quaternion, matrix, eigenvalue and pose routines by comparing them with
 * hand-worked values, textbook formulas and algebraic identities. Random inputs pass through
 * uniform, which draws from one generator shared by the whole test program, so the values a test
 * sees depend on which tests drew before it. Exact equality is kept for results that floats can
 * hold without rounding; the other comparisons carry a tolerance that grows with the size of the
 * operands and the number of operations.
 */
#include "fendry3d/math.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace fendry3d {
namespace {

using test_support::expect_mat_near;
using test_support::expect_vec_near;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// q and −q are the same rotation.
void expect_same_rotation(const Quat& a, const Quat& b, float tol) {
    // A negative dot product means the two lie on opposite sides of the sphere, so b is flipped
    // first: for (0, 0, 0, 1) and (0, 0, 0, −1) the dot is −1, s is −1 and every difference is 0.
    const float s = a.dot(b) < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(a.x, s * b.x, tol);
    EXPECT_NEAR(a.y, s * b.y, tol);
    EXPECT_NEAR(a.z, s * b.z, tol);
    EXPECT_NEAR(a.w, s * b.w, tol);
}

void expect_proper_rotation(const Mat3& r, float tol) {
    expect_mat_near(r.transpose() * r, Mat3::identity(), tol);
    EXPECT_NEAR(r.determinant(), 1.0f, tol);
}

// Must return a reference: a copy would restart from the same state on each call and repeat the
// same numbers.
std::mt19937& rng() {
    static std::mt19937 gen(12345);
    return gen;
}

float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng()); }

Quat random_rotation() {
    // The order in which the four arguments are drawn is unspecified inside parentheses, so the
    // same seed may give other quaternions under another compiler. Lengths below 0.1 are redrawn,
    // which keeps the division in normalize away from zero.
    Quat q(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    while (q.norm() < 0.1f) q = Quat(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    return q.normalize();
}

Vec3 random_vec(float r) { return {uniform(-r, r), uniform(-r, r), uniform(-r, r)}; }

// The rotation matrix about a coordinate axis, written out from the textbook formulas.
Mat3 axis_rotation_matrix(int axis, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    switch (axis) {
        case 0: return Mat3::from_rows({1, 0, 0}, {0, c, -s}, {0, s, c});
        // About y the positive turn carries z onto x, so the minus sign moves to the bottom row:
        // with c = 0 and s = 1, (0, 0, 1) becomes (1, 0, 0).
        case 1: return Mat3::from_rows({c, 0, s}, {0, 1, 0}, {-s, 0, c});
        default: return Mat3::from_rows({c, -s, 0}, {s, c, 0}, {0, 0, 1});
    }
}

TEST(Inv, ZeroStandsForInfinity) {
    EXPECT_EQ(inv(2.0f), 0.5f);
    EXPECT_EQ(inv(-4.0f), -0.25f);
    EXPECT_EQ(inv(0.0f), 0.0f);
    // Zero and −0 compare equal, so this accepts either sign of the result.
    EXPECT_EQ(inv(-0.0f), 0.0f);
    EXPECT_EQ(inv(std::numeric_limits<float>::infinity()), 0.0f);
    // NaN must pass through and not be turned into 0 like the zero inputs; it equals nothing,
    // itself included, hence isnan.
    EXPECT_TRUE(std::isnan(inv(NAN_F)));
}

TEST(Vec3, ComponentSelectionIsStrict) {
    // Ties keep the first candidate; a NaN after the first never replaces it.
    EXPECT_EQ(Vec3(1, 1, 1).imax(), 0);
    EXPECT_EQ(Vec3(0, 2, 2).imax(), 1);
    EXPECT_EQ(Vec3(1, NAN_F, NAN_F).imax(), 0);
    EXPECT_EQ(Vec3(1, 1, 1).imin(), 0);
    EXPECT_EQ(Vec3(3, 1, 1).imin(), 1);
    // The scan must go on past a NaN: slot 1 is skipped, then 0 < 1 selects slot 2.
    EXPECT_EQ(Vec3(1, NAN_F, 0).imin(), 2);
    // Magnitudes are 5, 4, 5, so the tie between slots 0 and 2 goes to the first.
    EXPECT_EQ(Vec3(-5, 4, 5).iamax(), 0);
    EXPECT_EQ(Vec3(3, -1, 1).iamin(), 1);
    // inf/sup keep the receiver's value against a NaN.
    EXPECT_EQ(Vec3(1, 2, 3).inf(Vec3(NAN_F, 0, 4)), Vec3(1, 0, 3));
    EXPECT_EQ(Vec3(1, 2, 3).sup(Vec3(NAN_F, 0, 4)), Vec3(1, 2, 4));
}

TEST(Vec3, CrossProductIsRightHanded) {
    EXPECT_EQ(Vec3::x_axis().cross(Vec3::y_axis()), Vec3::z_axis());
    EXPECT_EQ(Vec3::y_axis().cross(Vec3::z_axis()), Vec3::x_axis());
    EXPECT_EQ(Vec3::z_axis().cross(Vec3::x_axis()), Vec3::y_axis());
    // The product is (6.5, −10, 4.5), and each intermediate is exact in binary, which is why the
    // next line can demand equality.
    const Vec3 a(1, 2, 3), b(-2, 0.5f, 4);
    EXPECT_EQ(Mat3::cross_matrix(a) * b, a.cross(b));
}

TEST(Vec3, AnyOrthonormalGivesAUnitPerpendicular) {
    const std::vector<Vec3> inputs = {
        Vec3::x_axis(), Vec3::y_axis(), Vec3::z_axis(), -Vec3::x_axis(), -Vec3::y_axis(), -Vec3::z_axis(),
        Vec3(0.0f, 0.0f, -0.0f) + Vec3(1, 0, 0),  // z = +0 after the sum
        Vec3(0.6f, 0.0f, -0.8f), Vec3(1, 2, 3).normalize(), Vec3(-1, 0.001f, -0.001f).normalize(),
    };
    for (const Vec3& n : inputs) {
        const Vec3 u = n.any_orthonormal();
        EXPECT_NEAR(u.norm(), 1.0f, 1e-6f) << n.x << " " << n.y << " " << n.z;
        EXPECT_NEAR(u.dot(n), 0.0f, 1e-6f) << n.x << " " << n.y << " " << n.z;
    }
    // −0.0 takes the negative branch and must still be sound.
    const Vec3 u = Vec3(1.0f, 0.0f, -0.0f).any_orthonormal();
    EXPECT_NEAR(u.norm(), 1.0f, 1e-6f);
    // With n on the x axis, u.x is the dot product with n, so this is the perpendicularity check.
    EXPECT_NEAR(u.x, 0.0f, 1e-6f);
}

TEST(Quat, RotationMatchesTextbookMatrices) {
    for (int axis = 0; axis < 3; ++axis) {
        for (float angle : {0.3f, -1.2f, 2.5f, PI}) {
            const Quat q = Quat::from_axis_angle(Vec3::axis(axis), angle);
            expect_mat_near(q.to_matrix(), axis_rotation_matrix(axis, angle), 1e-6f);
        }
    }
    // A quarter turn about z carries x onto y.
    expect_vec_near(Quat::from_axis_angle(Vec3::z_axis(), PI / 2).rotate(Vec3::x_axis()), Vec3::y_axis(), 1e-6f);
}

TEST(Quat, ProductComposesLikeMatrices) {
    for (int i = 0; i < 50; ++i) {
        const Quat a = random_rotation(), b = random_rotation();
        const Vec3 v = random_vec(3.0f);
        expect_mat_near((a * b).to_matrix(), a.to_matrix() * b.to_matrix(), 2e-6f);
        // (a ⊗ b) applies b first.
        expect_vec_near((a * b).rotate(v), a.rotate(b.rotate(v)), 1e-5f);
        // Three routes must agree on one rotation: the direct rotate, the matrix, and the inverse
        // undoing it. The vector may be up to about 5.2 long, hence a looser tolerance than for
        // the matrix entries.
        expect_vec_near(a.rotate(v), a.to_matrix() * v, 1e-5f);
        expect_vec_near(a.inverse_rotate(a.rotate(v)), v, 1e-5f);
        expect_proper_rotation(a.to_matrix(), 1e-5f);
    }
}

TEST(Quat, ScaledAxisRoundTrip) {
    // The length is √(0.09 + 0.16 + 1.44) = 1.3, below π. A longer vector would come back as the
    // short way round and fail the round trip.
    const Vec3 v(0.3f, -0.4f, 1.2f);
    const Quat q = Quat::from_scaled_axis(v);
    EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(q.angle(), v.norm(), 1e-6f);
    expect_vec_near(q.scaled_axis(), v, 1e-6f);
    // −q is the same rotation and gives the same (short-way) scaled axis.
    const Quat neg(-q.x, -q.y, -q.z, -q.w);
    expect_vec_near(neg.scaled_axis(), v, 1e-6f);
    // A zero vector has no axis to normalise; the result must be exactly the identity, with no NaN
    // from dividing by the zero angle.
    EXPECT_EQ(Quat::from_scaled_axis(Vec3::zeros()), Quat::identity());
    EXPECT_EQ(Quat::identity().scaled_axis(), Vec3::zeros());
}

// Which branch of the matrix-to-quaternion conversion a matrix takes.
enum class Branch { Trace, X, Y, Z };

// The trace of a rotation is 1 + 2 cos(angle): about 2.84 at 0.4 rad, but −0.94 at 2.9 rad, where
// the largest diagonal element decides. This is worked out separately from from_matrix, so the
// conditions here must be kept in step with that conversion for the labels to mean anything.
Branch branch_of(const Mat3& m) {
    if (m(0, 0) + m(1, 1) + m(2, 2) > 0.0f) return Branch::Trace;
    if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) return Branch::X;
    if (m(1, 1) > m(2, 2)) return Branch::Y;
    return Branch::Z;
}

TEST(Quat, FromMatrixRoundTripsEveryBranch) {
    struct Case {
        Vec3 axis;
        float angle;
        Branch branch;
    };
    // Large rotations about an axis near a coordinate axis make that diagonal element dominate.
    const Case cases[] = {
        {Vec3(1, 2, 3), 0.4f, Branch::Trace},
        {Vec3(0, 0, 1), 0.0f, Branch::Trace},
        {Vec3(1, 0.2f, -0.1f), 2.9f, Branch::X},
        {Vec3(1, 0, 0), PI, Branch::X},
        {Vec3(0.1f, 1, 0.3f), 2.8f, Branch::Y},
        {Vec3(0, 1, 0), PI, Branch::Y},
        {Vec3(-0.2f, 0.1f, 1), 3.0f, Branch::Z},
        {Vec3(0, 0, 1), PI, Branch::Z},
    };
    for (const Case& c : cases) {
        const Quat q = Quat::from_axis_angle(c.axis.normalize(), c.angle);
        const Mat3 m = q.to_matrix();
        ASSERT_EQ(branch_of(m), c.branch) << "case does not reach its branch";
        const Quat back = Quat::from_matrix(m);
        EXPECT_NEAR(back.norm(), 1.0f, 1e-6f);
        // The conversion may return either sign of the quaternion, so the comparison ignores it.
        expect_same_rotation(back, q, 1e-5f);
        expect_mat_near(back.to_matrix(), m, 1e-5f);
    }
    for (int i = 0; i < 100; ++i) {
        const Quat q = random_rotation();
        expect_same_rotation(Quat::from_matrix(q.to_matrix()), q, 1e-5f);
    }
}

TEST(Quat, RotationBetweenCarriesAOntoB) {
    struct Case {
        Vec3 a, b;
    };
    // For the opposite pairs the cross product vanishes and gives no axis, so one has to be chosen
    // another way; equal vectors must give no turn at all.
    const Case cases[] = {
        {Vec3::x_axis(), Vec3::y_axis()},
        {Vec3::z_axis(), Vec3::z_axis()},
        {Vec3(1, 2, 3).normalize(), Vec3(-3, 1, 0.5f).normalize()},
        {Vec3(0.6f, 0.8f, 0.0f), Vec3(0.0f, 0.6f, 0.8f)},
        {Vec3::x_axis(), -Vec3::x_axis()},
        {Vec3::z_axis(), -Vec3::z_axis()},
        {-Vec3::z_axis(), Vec3::z_axis()},
        {Vec3(1, -2, 2).normalize(), -Vec3(1, -2, 2).normalize()},
    };
    for (const Case& c : cases) {
        const Quat q = Quat::rotation_between(c.a, c.b);
        EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
        expect_vec_near(q.rotate(c.a), c.b, 1e-5f);
        // Shortest arc: the rotation angle is the angle between the vectors.
        const float between = std::acos(std::clamp(c.a.dot(c.b), -1.0f, 1.0f));
        // acos is steep near ±1: an error of 6e-8 in the dot product already shifts the angle by
        // about 3.5e-4, so the tolerance is wide.
        EXPECT_NEAR(q.angle(), between, 2e-3f);
    }
    // Opposite vectors give a half-turn about an axis perpendicular to both.
    const Quat half = Quat::rotation_between(Vec3::y_axis(), -Vec3::y_axis());
    // w is the cosine of half the angle, and half of a half-turn is 90°, giving 0.
    EXPECT_NEAR(half.w, 0.0f, 1e-6f);
    EXPECT_NEAR(half.imag().dot(Vec3::y_axis()), 0.0f, 1e-6f);
}

TEST(SymmetricEigen, DiagonalMatrixSortsAscending) {
    const SymmetricEigen e = symmetric_eigen(Mat3::from_diagonal({3, 1, 2}));
    EXPECT_EQ(e.values, Vec3(1, 2, 3));
    // The eigenvectors are the coordinate axes y, z, x (up to sign), and the frame is proper.
    EXPECT_NEAR(std::fabs(e.vectors.c0.y), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(e.vectors.c1.z), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(e.vectors.c2.x), 1.0f, 1e-6f);
    expect_proper_rotation(e.vectors, 1e-6f);
}

TEST(SymmetricEigen, RepeatedEigenvalues) {
    // Vectors belonging to a repeated eigenvalue are not unique, so only the ordering, the frame
    // and the rebuilt matrix are checked, not particular directions.
    for (const Mat3& m : {Mat3::identity() * 2.0f, Mat3::from_diagonal({1, 1, 2}), Mat3::from_diagonal({5, 0, 5})}) {
        const SymmetricEigen e = symmetric_eigen(m);
        EXPECT_LE(e.values.x, e.values.y);
        EXPECT_LE(e.values.y, e.values.z);
        expect_proper_rotation(e.vectors, 1e-6f);
        expect_mat_near(SymMat3::congruence(e.vectors, e.values).to_mat3(), m, 1e-5f);
    }
}

TEST(SymmetricEigen, RandomSymmetricMatrices) {
    for (int i = 0; i < 200; ++i) {
        // A known spectrum in a random frame, plus some fully random symmetric matrices.
        Mat3 m;
        if (i % 2 == 0) {
            const Vec3 spectrum(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5));
            m = SymMat3::congruence(random_rotation().to_matrix(), spectrum).to_mat3();
        } else {
            const Mat3 a(random_vec(4.0f), random_vec(4.0f), random_vec(4.0f));
            // Averaging with the transpose makes the matrix symmetric: off-diagonal partners 3 and
            // 1 both become 2.
            m = (a + a.transpose()) * 0.5f;
        }
        const SymmetricEigen e = symmetric_eigen(m);
        EXPECT_LE(e.values.x, e.values.y);
        EXPECT_LE(e.values.y, e.values.z);
        expect_proper_rotation(e.vectors, 2e-5f);
        // Ties each value to its own column; a sort that moved the values without their vectors
        // would fail here.
        for (int k = 0; k < 3; ++k) expect_vec_near(m * e.vectors.col(k), e.vectors.col(k) * e.values[k], 1e-4f);
        expect_mat_near(SymMat3::congruence(e.vectors, e.values).to_mat3(), m, 1e-4f);
    }
}

TEST(SymMat3, CongruenceMatchesFullProduct) {
    for (int i = 0; i < 20; ++i) {
        const Mat3 r = random_rotation().to_matrix();
        const Vec3 d(uniform(0, 3), uniform(0, 3), uniform(0, 3));
        const Mat3 full = r * Mat3::from_diagonal(d) * r.transpose();
        const SymMat3 s = SymMat3::congruence(r, d);
        expect_mat_near(s.to_mat3(), full, 1e-5f);
        const Vec3 v = random_vec(2.0f);
        expect_vec_near(s * v, full * v, 1e-5f);
    }
    // Six different entries, so that any two swapped in storage or conversion show up.
    const SymMat3 s{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(SymMat3::from_mat3(s.to_mat3()), s);
    EXPECT_EQ(s.to_mat3(), s.to_mat3().transpose());
}

TEST(Mat3, InverseAndDeterminant) {
    const Mat3 m = Mat3::from_rows({2, 0, 1}, {1, 3, 0}, {0, 1, 4});
    // Expansion along the first row: 2·(3·4 − 0·1) − 0 + 1·(1·1 − 3·0) = 25.
    EXPECT_FLOAT_EQ(m.determinant(), 2 * 12 - 0 + 1 * 1);
    Mat3 inverse;
    ASSERT_TRUE(m.try_inverse(inverse));
    expect_mat_near(m * inverse, Mat3::identity(), 1e-6f);
    // The second row is twice the first, so the determinant is 0 and no inverse exists.
    EXPECT_FALSE(Mat3::from_rows({1, 2, 3}, {2, 4, 6}, {0, 0, 1}).try_inverse(inverse));
    EXPECT_EQ(m.tr_mul(Vec3(1, 2, 3)), m.transpose() * Vec3(1, 2, 3));
    // Row 1, column 2 is 2·6 = 12; swapped indices would give 3·5 = 15.
    EXPECT_EQ(Mat3::outer(Vec3(1, 2, 3), Vec3(4, 5, 6))(1, 2), 12.0f);
}

TEST(Pose, CompositionAndInverse) {
    for (int i = 0; i < 30; ++i) {
        const Pose a(random_rotation(), random_vec(5.0f)), b(random_rotation(), random_vec(5.0f));
        const Vec3 p = random_vec(3.0f);
        expect_vec_near((a * b).transform_point(p), a.transform_point(b.transform_point(p)), 1e-4f);
        expect_vec_near(a.inverse().transform_point(a.transform_point(p)), p, 1e-4f);
        expect_vec_near(a.inverse_transform_point(a.transform_point(p)), p, 1e-4f);
        // Zero tolerance: a direction is only rotated, so the translation must not enter even as
        // rounding.
        expect_vec_near(a.transform_vector(p), a.rotation.rotate(p), 0.0f);
        const Pose id = a.inverse() * a;
        expect_same_rotation(id.rotation, Quat::identity(), 1e-6f);
        expect_vec_near(id.translation, Vec3::zeros(), 1e-5f);
        const Pose lhs = a.inv_mul(b), rhs = a.inverse() * b;
        expect_same_rotation(lhs.rotation, rhs.rotation, 1e-6f);
        expect_vec_near(lhs.translation, rhs.translation, 1e-4f);
    }
    // A translation after a quarter turn: p ↦ R p + t.
    const Pose pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 2), Vec3(1, 0, 0));
    // The turn takes (1, 0, 0) to (0, 1, 0) and the shift then gives (1, 1, 0); shifting first
    // would end at (0, 2, 0).
    expect_vec_near(pose.transform_point(Vec3(1, 0, 0)), Vec3(1, 1, 0), 1e-6f);
}

}  // namespace
}  // namespace fendry3d
