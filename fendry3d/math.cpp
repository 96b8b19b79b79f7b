/*
 * Derives frames and rotations with square roots, trigonometry and one iterative solver. A
 * symmetric matrix is diagonalised into a frame of unit axes, which the matrix conversion can turn
 * into a quaternion once the frame is a proper rotation. The axis-angle functions convert to and
 * from quaternions. Nothing here keeps state between calls.
 */
#include "fendry3d/math.hpp"

namespace fendry3d {

Vec3 Vec3::any_orthonormal() const {
    // Duff et al., "Building an orthonormal basis, revisited": continuous except at the sign flip of z.
    const float g = std::signbit(z) ? -1.0f : 1.0f;
    // g carries the sign of z, so |g + z| is at least 1 and the division is safe even at z = -1.
    const float a = -1.0f / (g + z);
    return {1.0f + g * x * x * a, g * x * y * a, -g * x};
}

SymmetricEigen symmetric_eigen(const Mat3& m) {
    // Cyclic Jacobi rotations in double precision: robust for the small, well-scaled matrices of
    // inertia tensors, and exact on diagonal input.
    double a[3][3];
    double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Averaging mirrored entries makes the working copy exactly symmetric, which the rotations
    // below rely on.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = 0.5 * (double(m(i, j)) + double(m(j, i)));

    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        // The threshold scales with the diagonal, so units don't matter; the negated test also
        // stops on NaN.
        if (!(off > 1e-30 * diag) || off == 0.0) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // The smaller root for tan of the angle, at most 45° in size. For diagonal 2, 2
                // and off-diagonal 1, theta = 0 and t = 1, giving eigenvalues 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                // Only columns turn here, so column k of v stays paired with a[k][k].
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }

    // Ascending order; the strict comparison keeps equal eigenvalues in their original order.
    int order[3] = {0, 1, 2};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && a[order[j]][order[j]] < a[order[j - 1]][order[j - 1]]; --j)
            std::swap(order[j], order[j - 1]);

    SymmetricEigen out;
    for (int k = 0; k < 2; ++k) {
        const int c = order[k];
        out.values[k] = float(a[c][c]);
        out.vectors.col(k) = Vec3(float(v[0][c]), float(v[1][c]), float(v[2][c])).normalize();
    }
    out.values[2] = float(a[order[2]][order[2]]);
    // Sorting can flip handedness; the cross product restores it. Diagonal (2, 1, 3) gives columns
    // y, x, -z.
    out.vectors.c2 = out.vectors.c0.cross(out.vectors.c1);
    return out;
}

Quat Quat::from_scaled_axis(const Vec3& v) {
    const float angle = v.norm();
    if (angle == 0.0f) return identity();
    return from_axis_angle(v / angle, angle);
}

Quat Quat::from_axis_angle(const Vec3& axis, float angle) {
    const float s = std::sin(angle * 0.5f);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
}

Quat Quat::from_matrix(const Mat3& m) {
    const float trace = m(0, 0) + m(1, 1) + m(2, 2);
    Quat q;
    // Each branch divides by four times the component it takes from the diagonal, avoiding a
    // near-zero divisor. A half-turn about x has trace -1, so s = 4 and x = 1.
    if (trace > 0.0f) {
        const float s = std::sqrt(trace + 1.0f) * 2.0f;
        q = {(m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s, 0.25f * s};
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        const float s = std::sqrt(1.0f + m(0, 0) - m(1, 1) - m(2, 2)) * 2.0f;
        q = {0.25f * s, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
    } else if (m(1, 1) > m(2, 2)) {
        const float s = std::sqrt(1.0f + m(1, 1) - m(0, 0) - m(2, 2)) * 2.0f;
        q = {(m(0, 1) + m(1, 0)) / s, 0.25f * s, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
    } else {
        const float s = std::sqrt(1.0f + m(2, 2) - m(0, 0) - m(1, 1)) * 2.0f;
        q = {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, 0.25f * s, (m(1, 0) - m(0, 1)) / s};
    }
    return q.normalize();
}

Quat Quat::rotation_between(const Vec3& a, const Vec3& b) {
    const float d = a.dot(b);
    if (d < -1.0f + 1.0e-6f) {
        // Opposite vectors: a half-turn about any axis orthogonal to a.
        const Vec3 axis = a.any_orthonormal();
        return {axis.x, axis.y, axis.z, 0.0f};
    }
    // The cross product has length sin θ and 1 + d is 1 + cos θ, so normalising yields the
    // half-angle quaternion. From x to y it is (0, 0, 1, 1)/√2, a quarter-turn about z.
    const Vec3 c = a.cross(b);
    return Quat(c.x, c.y, c.z, 1.0f + d).normalize();
}

float Quat::angle() const {
    const float s = imag().norm();
    return 2.0f * std::atan2(s, std::fabs(w));
}

Vec3 Quat::scaled_axis() const {
    const float s = imag().norm();
    if (s == 0.0f) return Vec3::zeros();
    // Take the shorter way round: q and −q are the same rotation.
    const float sign = w < 0.0f ? -1.0f : 1.0f;
    const float angle = 2.0f * std::atan2(s, std::fabs(w));
    // For (0, 0, 0.707, -0.707) the sign is -1 and the angle π/2, giving (0, 0, -π/2) instead of a
    // 270° turn.
    return imag() * (sign * angle / s);
}

}  // namespace fendry3d
