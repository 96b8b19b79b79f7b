#include "engine/brandor/dynamics/solver/contact_constraint/contact_with_twist_friction.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <type_traits>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Mat3;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

namespace {

template <class R>
using V3 = LaneVec3<R>;

// Lane-wise choice between two vectors.
template <class M, class R>
V3<R> select3(M mask, const V3<R>& a, const V3<R>& b) {
    return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// A lane value built from one float per lane, `f(k)` for lane k. Four lanes are set straight from
// the four floats (no round trip through memory, which would stall on store forwarding).
template <class R, std::size_t N, class F>
BRANDOR_ALWAYS_INLINE R pack(F&& f) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        return SimdReal(f(0), f(1), f(2), f(3));
    } else {
        return f(0);
    }
}

template <class R, std::size_t N, class F>
BRANDOR_ALWAYS_INLINE V3<R> pack3(F&& f) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        const Vec3 a = f(0), b = f(1), c = f(2), d = f(3);
        return {SimdReal(a.x, b.x, c.x, d.x), SimdReal(a.y, b.y, c.y, d.y), SimdReal(a.z, b.z, c.z, d.z)};
    } else {
        const Vec3 a = f(0);
        return {a.x, a.y, a.z};
    }
}

template <class R, std::size_t N, class F>
BRANDOR_ALWAYS_INLINE LaneQuat<R> pack_quat(F&& f) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        const Quat a = f(0), b = f(1), c = f(2), d = f(3);
        return {SimdReal(a.x, b.x, c.x, d.x), SimdReal(a.y, b.y, c.y, d.y), SimdReal(a.z, b.z, c.z, d.z),
                SimdReal(a.w, b.w, c.w, d.w)};
    } else {
        const Quat a = f(0);
        return {a.x, a.y, a.z, a.w};
    }
}

template <class R, std::size_t N, class F>
BRANDOR_ALWAYS_INLINE LaneSymMat3<R> pack_sym(F&& f) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        const SymMat3 a = f(0), b = f(1), c = f(2), d = f(3);
        return {SimdReal(a.m11, b.m11, c.m11, d.m11), SimdReal(a.m12, b.m12, c.m12, d.m12),
                SimdReal(a.m13, b.m13, c.m13, d.m13), SimdReal(a.m22, b.m22, c.m22, d.m22),
                SimdReal(a.m23, b.m23, c.m23, d.m23), SimdReal(a.m33, b.m33, c.m33, d.m33)};
    } else {
        const SymMat3 a = f(0);
        return {a.m11, a.m12, a.m13, a.m22, a.m23, a.m33};
    }
}

// The lanes of a lane value, one float each.
template <class R, std::size_t N>
std::array<float, N> unpack(const R& r) {
    std::array<float, N> b;
    Lanes<R>::store(r, b.data());
    return b;
}

// Bit for bit the identity rotation (a −0.0 component does not count as identity).
bool is_identity_bits(const Quat& q) {
    // The quaternion (0, 0, 0, −1) is the same rotation but fails this test, which costs the
    // rotation work and does not change the outcome.
    return std::bit_cast<uint32_t>(q.x) == 0 && std::bit_cast<uint32_t>(q.y) == 0 && std::bit_cast<uint32_t>(q.z) == 0 &&
           std::bit_cast<uint32_t>(q.w) == std::bit_cast<uint32_t>(1.0f);
}

// A prefix motion that moves at all (a NaN component counts as motion).
bool is_moving(const PrefixVelocity& m) {
    const Vec3& u = m.linear_velocity;
    const Vec3& w = m.angular_velocity;
    // A −0.0 component compares equal to zero and counts as standing still.
    return u.x != 0.0f || u.y != 0.0f || u.z != 0.0f || w.x != 0.0f || w.y != 0.0f || w.z != 0.0f;
}

// The fixed tangent of the unit normal n: (n.x n.y a, σ + n.y² a, −n.y) with σ = copysign(1, n.z)
// and a = −1 / (σ + n.z), a unit vector orthogonal to n that follows n continuously.
template <class R>
LaneVec3<R> fixed_tangent(const LaneVec3<R>& n) {
    const R sigma = simd_copysign(R(1.0f), n.z);
    const R a = R(-1.0f) / (sigma + n.z);
    return {n.x * n.y * a, sigma + n.y * n.y * a, -n.y};
}

// R I Rᵀ: a world inverse inertia seen through the rotation R.
SymMat3 rotate_inertia(const Quat& r, const SymMat3& ii) {
    const Mat3 m = r.to_matrix();
    return SymMat3::from_mat3(m * ii.to_mat3() * m.transpose());
}

// The solver index of a manifold side the constraint moves.
uint32_t used_side_index(const std::optional<RigidBodyHandle>& handle, const RigidBodySet& bodies,
                         uint64_t island_id) {
    // A removed body stops one line later, inside the indexed look-up, so neither a missing nor a
    // stale handle yields a solver index.
    if (!handle) fendry3d::panic("a contact side the solver must move has no body");
    return island_solver_index(bodies.index(*handle), island_id);
}

// One side of every lane as the constraint sees it: through its portal prefix, if any.
template <class R>
struct Side {
    LaneQuat<R> rotation;
    // World centre of mass, metres (prefix translation not yet added).
    V3<R> position;
    V3<R> inv_mass;
    LaneSymMat3<R> inv_inertia;
    V3<R> linvel, angvel;
};

// What a side that is no solver body reads: zero velocity, and the identity pose with zero inverse
// mass and inertia. The four-lane gathers read whole records as rows of floats.
constexpr SolverVelRepr FIXED_VEL = SolverVelRepr::zero();
constexpr SolverPoseRepr FIXED_POSE = SolverPoseRepr::identity();
static_assert(sizeof(SolverVelRepr) == 8 * sizeof(float) && offsetof(SolverVelRepr, angular) == 3 * sizeof(float),
              "a solver velocity is six packed floats and two of padding");
static_assert(sizeof(SolverPoseRepr) == 16 * sizeof(float), "a solver pose is sixteen packed floats");

// The floats of the record at `index`, or of the fixed stand-in past the array's end.
template <class T>
BRANDOR_ALWAYS_INLINE const float* record_or_fixed(std::span<const T> records, uint32_t index, const T& fixed) {
    return reinterpret_cast<const float*>(index < records.size() ? &records[index] : &fixed);
}

// The records of four lanes, written out lane by lane: as a loop the compiler keeps the four
// pointers in memory, and every gather then waits for them to be stored and read back.
template <class T>
BRANDOR_ALWAYS_INLINE std::array<const float*, 4> lane_records(std::span<const T> records,
                                                               const std::array<uint32_t, 4>& idx, const T& fixed) {
    return {record_or_fixed(records, idx[0], fixed), record_or_fixed(records, idx[1], fixed),
            record_or_fixed(records, idx[2], fixed), record_or_fixed(records, idx[3], fixed)};
}

// Four floats from `first` on of four records (one record per lane), as four lane values.
BRANDOR_ALWAYS_INLINE void load_rows(const std::array<const float*, 4>& rec, int first, SimdReal out[4]) {
    const float* const rows[4] = {rec[0] + first, rec[1] + first, rec[2] + first, rec[3] + first};
    load_transposed(rows, out);
}

template <class R, std::size_t N>
Side<R> gather_side(const SolverBodies& sb, const std::array<uint32_t, N>& idx, const std::array<Quat, N>& prefix,
                    bool has_prefix) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        if (!has_prefix) {
            // Without prefixes the records go into lanes as they are.
            const std::span<const SolverPoseRepr> poses(sb.poses);
            const std::span<const SolverVelRepr> vels(sb.vels);
            const std::array<const float*, 4> p = lane_records(poses, idx, FIXED_POSE);
            const std::array<const float*, 4> v = lane_records(vels, idx, FIXED_VEL);
            SimdReal q[4], a[4], b[4], c[4], lo[4], hi[4];
            load_rows(p, 0, q);
            load_rows(p, 4, a);
            load_rows(p, 8, b);
            load_rows(p, 12, c);
            load_rows(v, 0, lo);
            load_rows(v, 4, hi);
            Side<R> s;
            s.rotation = {q[0], q[1], q[2], q[3]};
            s.position = {a[0], a[1], a[2]};
            s.inv_mass = {a[3], b[0], b[1]};
            s.inv_inertia = {b[2], b[3], c[0], c[1], c[2], c[3]};
            s.linvel = {lo[0], lo[1], lo[2]};
            s.angvel = {lo[3], hi[0], hi[1]};
            return s;
        }
    }
    std::array<SolverPoseRepr, N> poses;
    std::array<SolverVelRepr, N> vels;
    for (std::size_t k = 0; k < N; ++k) {
        poses[k] = sb.pose_or_fixed(idx[k]);
        vels[k] = sb.vel_or_fixed(idx[k]);
        if (has_prefix) {
            const Quat& r = prefix[k];
            poses[k].rotation = r * poses[k].rotation;
            poses[k].translation = r.rotate(poses[k].translation);
            poses[k].world_inverse_inertia = rotate_inertia(r, poses[k].world_inverse_inertia);
            vels[k].linear = r.rotate(vels[k].linear);
            vels[k].angular = r.rotate(vels[k].angular);
        }
    }
    Side<R> s;
    s.rotation = pack_quat<R, N>([&](std::size_t k) { return poses[k].rotation; });
    s.position = pack3<R, N>([&](std::size_t k) { return poses[k].translation; });
    s.inv_mass = pack3<R, N>([&](std::size_t k) { return poses[k].effective_inverse_mass; });
    s.inv_inertia = pack_sym<R, N>([&](std::size_t k) { return poses[k].world_inverse_inertia; });
    s.linvel = pack3<R, N>([&](std::size_t k) { return vels[k].linear; });
    s.angvel = pack3<R, N>([&](std::size_t k) { return vels[k].angular; });
    return s;
}

// Current rotation and centre of mass of one side of every lane (not yet mapped by a prefix).
template <class R, std::size_t N>
BRANDOR_ALWAYS_INLINE void gather_poses(const SolverBodies& sb, const std::array<uint32_t, N>& idx,
                                        LaneQuat<R>& rotation, V3<R>& position) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        const std::span<const SolverPoseRepr> poses(sb.poses);
        const std::array<const float*, 4> p = lane_records(poses, idx, FIXED_POSE);
        SimdReal q[4], a[4];
        load_rows(p, 0, q);
        load_rows(p, 4, a);
        rotation = {q[0], q[1], q[2], q[3]};
        position = {a[0], a[1], a[2]};
    } else {
        std::array<SolverPoseRepr, N> poses;
        for (std::size_t k = 0; k < N; ++k) poses[k] = sb.pose_or_fixed(idx[k]);
        rotation = pack_quat<R, N>([&](std::size_t k) { return poses[k].rotation; });
        position = pack3<R, N>([&](std::size_t k) { return poses[k].translation; });
    }
}

// Velocities of one side of every lane.
template <class R>
struct SideVels {
    V3<R> linear, angular;
};

template <class R, std::size_t N>
BRANDOR_ALWAYS_INLINE SideVels<R> gather_vels(std::span<const SolverVelRepr> vels, const std::array<uint32_t, N>& idx) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        // Floats 0–3 of each record are (linear, angular.x), floats 4–5 (angular.y, angular.z).
        const std::array<const float*, 4> v = lane_records(vels, idx, FIXED_VEL);
        SimdReal lo[4], ay, az;
        load_rows(v, 0, lo);
        load_transposed2(v[0] + 4, v[1] + 4, v[2] + 4, v[3] + 4, ay, az);
        return {{lo[0], lo[1], lo[2]}, {lo[3], ay, az}};
    } else {
        std::array<SolverVelRepr, N> v;
        for (std::size_t k = 0; k < N; ++k) v[k] = idx[k] < vels.size() ? vels[idx[k]] : SolverVelRepr::zero();
        return {pack3<R, N>([&](std::size_t k) { return v[k].linear; }),
                pack3<R, N>([&](std::size_t k) { return v[k].angular; })};
    }
}

// Writes the velocities back to the sides that are solver bodies; fixed sides are never written.
template <class R, std::size_t N>
BRANDOR_ALWAYS_INLINE void scatter_vels(std::span<SolverVelRepr> vels, const std::array<uint32_t, N>& idx,
                                        const SideVels<R>& v) {
    if constexpr (std::is_same_v<R, SimdReal>) {
        // The lanes of fixed sides are written to a stand-in that nothing reads, so the stores need
        // no test; the four pointers are written out lane by lane so that they stay in registers.
        SolverVelRepr sink;
        const auto record = [&](uint32_t index) {
            return reinterpret_cast<float*>(index < vels.size() ? &vels[index] : &sink);
        };
        float* const r0 = record(idx[0]);
        float* const r1 = record(idx[1]);
        float* const r2 = record(idx[2]);
        float* const r3 = record(idx[3]);
        // The padding of each record is left as it is: nothing reads it.
        const SimdReal first[4] = {v.linear.x, v.linear.y, v.linear.z, v.angular.x};
        store_transposed_rows(first, r0, r1, r2, r3);
        store_transposed2(v.angular.y, v.angular.z, r0 + 4, r1 + 4, r2 + 4, r3 + 4);
    } else {
        const auto lx = unpack<R, N>(v.linear.x), ly = unpack<R, N>(v.linear.y), lz = unpack<R, N>(v.linear.z);
        const auto ax = unpack<R, N>(v.angular.x), ay = unpack<R, N>(v.angular.y), az = unpack<R, N>(v.angular.z);
        for (std::size_t k = 0; k < N; ++k) {
            if (idx[k] >= vels.size()) continue;
            vels[idx[k]] = {{lx[k], ly[k], lz[k]}, {ax[k], ay[k], az[k]}};
        }
    }
}

template <class R>
BRANDOR_ALWAYS_INLINE void rotate_vels(const LaneQuat<R>& r, SideVels<R>& v) {
    v.linear = r.rotate(v.linear);
    v.angular = r.rotate(v.angular);
}

template <class R>
BRANDOR_ALWAYS_INLINE void inverse_rotate_vels(const LaneQuat<R>& r, SideVels<R>& v) {
    v.linear = r.inverse_rotate(v.linear);
    v.angular = r.inverse_rotate(v.angular);
}

// The velocities of both sides of a constraint, in the frame the constraint was built in.
template <class R>
struct ConstraintVels {
    SideVels<R> v1, v2;
};

// What the warm start and the solve read and write of the constraints they work on, as lane values:
// `OneConstraint` serves a constraint in its own lane type, `ConstraintPair` two four-lane
// constraints as eight lanes. Fields are named by member pointers, so one body of each kernel serves
// every form.
template <class R, class Stored = ContactWithTwistFrictionT<R>>
struct OneConstraint {
    using Lane = R;
    using Constraint = std::remove_const_t<Stored>;
    using Element = TwistContactElement<R>;
    Stored& c;

    template <class F>
    BRANDOR_ALWAYS_INLINE const F& operator()(F Constraint::*field) const {
        return c.*field;
    }
    template <class F>
    BRANDOR_ALWAYS_INLINE const F& operator()(std::size_t i, F Element::*field) const {
        return c.elements[i].*field;
    }
    BRANDOR_ALWAYS_INLINE const R& twist_dist(std::size_t i) const { return c.twist_dists[i]; }
    BRANDOR_ALWAYS_INLINE const R& accumulator(std::size_t i) const { return c.impulse_accumulators[i]; }
    BRANDOR_ALWAYS_INLINE void set_accumulator(std::size_t i, R v) const { c.impulse_accumulators[i] = v; }
    BRANDOR_ALWAYS_INLINE void set(R Constraint::*field, R v) const { c.*field = v; }
    BRANDOR_ALWAYS_INLINE void set(std::size_t i, R Element::*field, R v) const { c.elements[i].*field = v; }
    BRANDOR_ALWAYS_INLINE uint8_t has_prefix() const { return c.has_prefix; }
    BRANDOR_ALWAYS_INLINE uint8_t updated() const { return c.updated; }
    BRANDOR_ALWAYS_INLINE void set_updated() const { c.updated = 1; }

    // The current solver poses of both sides.
    BRANDOR_ALWAYS_INLINE void gather_poses(const SolverBodies& sb, LaneQuat<R>& q1, V3<R>& t1, LaneQuat<R>& q2,
                                            V3<R>& t2) const {
        constexpr std::size_t N = Lanes<R>::COUNT;
        brandor::gather_poses<R, N>(sb, c.solver_vel1, q1, t1);
        brandor::gather_poses<R, N>(sb, c.solver_vel2, q2, t2);
    }

    BRANDOR_ALWAYS_INLINE ConstraintVels<R> gather(std::span<const SolverVelRepr> vels) const {
        constexpr std::size_t N = Lanes<R>::COUNT;
        return {gather_vels<R, N>(vels, c.solver_vel1), gather_vels<R, N>(vels, c.solver_vel2)};
    }
    BRANDOR_ALWAYS_INLINE void scatter(std::span<SolverVelRepr> vels, const ConstraintVels<R>& cv) const {
        constexpr std::size_t N = Lanes<R>::COUNT;
        scatter_vels<R, N>(vels, c.solver_vel1, cv.v1);
        scatter_vels<R, N>(vels, c.solver_vel2, cv.v2);
    }
};

// The velocities of both sides, rotated into the constraint's frame when it has prefix rotations.
template <class A>
BRANDOR_ALWAYS_INLINE ConstraintVels<typename A::Lane> gather_constraint_vels(const A& c,
                                                                            std::span<const SolverVelRepr> vels) {
    using C = typename A::Constraint;
    ConstraintVels<typename A::Lane> cv = c.gather(vels);
    if (c.has_prefix()) {
        rotate_vels(c(&C::prefix_rotation1), cv.v1);
        rotate_vels(c(&C::prefix_rotation2), cv.v2);
    }
    return cv;
}

// Rotates the velocities back and writes them to the sides that are solver bodies.
template <class A>
BRANDOR_ALWAYS_INLINE void scatter_constraint_vels(const A& c, std::span<SolverVelRepr> vels,
                                                   ConstraintVels<typename A::Lane>& cv) {
    using C = typename A::Constraint;
    if (c.has_prefix()) {
        inverse_rotate_vels(c(&C::prefix_rotation1), cv.v1);
        inverse_rotate_vels(c(&C::prefix_rotation2), cv.v2);
    }
    c.scatter(vels, cv);
}

// What every row of a constraint shares: its normal, the inverse masses of both sides and the
// tangents.
template <class R>
struct RowFrame {
    V3<R> n, im1, im2, t1, t2;
};

template <class A>
BRANDOR_ALWAYS_INLINE RowFrame<typename A::Lane> row_frame(const A& c) {
    using C = typename A::Constraint;
    RowFrame<typename A::Lane> f{c(&C::dir1), c(&C::im1), c(&C::im2), c(&C::tangent1), {}};
    f.t2 = f.n.cross(f.t1);
    return f;
}

// An impulse change `delta` of normal element `i`.
template <class A, class R = typename A::Lane>
BRANDOR_ALWAYS_INLINE void apply_normal(const A& c, const RowFrame<R>& f, std::size_t i, R delta,
                                        ConstraintVels<R>& cv) {
    using E = typename A::Element;
    const V3<R> nd = f.n * delta;
    cv.v1.linear += f.im1.component_mul(nd);
    cv.v1.angular += c(i, &E::ii_gcross1) * delta;
    cv.v2.linear -= f.im2.component_mul(nd);
    cv.v2.angular += c(i, &E::ii_gcross2) * delta;
}

// Impulse changes `d1`, `d2` along both tangents.
template <class A, class R = typename A::Lane>
BRANDOR_ALWAYS_INLINE void apply_tangent(const A& c, const RowFrame<R>& f, R d1, R d2, ConstraintVels<R>& cv) {
    using C = typename A::Constraint;
    const V3<R> td = f.t1 * d1 + f.t2 * d2;
    cv.v1.linear += f.im1.component_mul(td);
    cv.v2.linear -= f.im2.component_mul(td);
    cv.v1.angular += c(&C::ii_g1t1) * d1 + c(&C::ii_g1t2) * d2;
    cv.v2.angular += c(&C::ii_g2t1) * d1 + c(&C::ii_g2t2) * d2;
}

// A twist impulse change `delta`.
template <class A, class R = typename A::Lane>
BRANDOR_ALWAYS_INLINE void apply_twist(const A& c, R delta, ConstraintVels<R>& cv) {
    using C = typename A::Constraint;
    cv.v1.angular += c(&C::ii_twist1) * delta;
    cv.v2.angular += c(&C::ii_twist2) * delta;
}

// Applies the current impulses of `count` points to the velocities.
template <class A>
BRANDOR_ALWAYS_INLINE void warmstart_lanes(const A& c, std::size_t count, std::span<SolverVelRepr> vels) {
    using C = typename A::Constraint;
    using E = typename A::Element;
    const RowFrame<typename A::Lane> f = row_frame(c);
    ConstraintVels<typename A::Lane> cv = gather_constraint_vels(c, vels);
    for (std::size_t i = 0; i < count; ++i) apply_normal(c, f, i, c(i, &E::impulse), cv);
    // One-point constraints have zero twist fields, so their twist term vanishes here.
    apply_tangent(c, f, c(&C::impulse_t1), c(&C::impulse_t2), cv);
    apply_twist(c, c(&C::impulse_twist), cv);
    scatter_constraint_vels(c, vels, cv);
}

// One projected Gauss-Seidel pass over the `count` normal rows and/or the friction patch. Without
// bias (the stabilization passes) the rows aim at their targets without the penetration bias and
// take new impulses unsoftened; the constraint's own fields are not changed for that.
template <class A>
BRANDOR_ALWAYS_INLINE void solve_lanes(const A& c, std::size_t count, std::span<SolverVelRepr> vels, bool solve_normal,
                                       bool solve_friction, bool without_bias) {
    using R = typename A::Lane;
    using C = typename A::Constraint;
    using E = typename A::Element;
    const RowFrame<R> f = row_frame(c);
    ConstraintVels<R> cv = gather_constraint_vels(c, vels);
    const R zero(0.0f);

    if (solve_normal) {
        // Unsoftened is a factor of 1, which leaves every impulse as it is.
        const R cfm_factor = without_bias ? R(1.0f) : c(&C::cfm_factor);
        for (std::size_t i = 0; i < count; ++i) {
            const R impulse = c(i, &E::impulse);
            const R rhs = without_bias ? c(i, &E::rhs_wo_bias) : c(i, &E::rhs);
            const R dvel = f.n.dot(cv.v1.linear - cv.v2.linear) + c(i, &E::gcross1).dot(cv.v1.angular) +
                           c(i, &E::gcross2).dot(cv.v2.angular) + rhs;
            const R new_impulse = cfm_factor * simd_max(impulse - c(i, &E::r) * dvel, zero);
            const R delta = new_impulse - impulse;
            c.set(i, &E::impulse, new_impulse);
            apply_normal(c, f, i, delta, cv);
        }
    }

    if (solve_friction) {
        R normal_sum = zero;
        R twist_sum = zero;
        for (std::size_t i = 0; i < count; ++i) {
            const R impulse = c(i, &E::impulse);
            normal_sum += impulse;
            twist_sum += impulse * c.twist_dist(i);
        }
        const R friction = c(&C::friction);
        const R limit = friction * normal_sum;
        const R twist_limit = friction * twist_sum;

        // The coupled tangent block: one gradient step with exact line search, then projection onto
        // the friction disk, so the friction force has one direction and one bound.
        const R rhs_t1 = without_bias ? c(&C::rhs_wo_bias_t1) : c(&C::rhs_t1);
        const R rhs_t2 = without_bias ? c(&C::rhs_wo_bias_t2) : c(&C::rhs_t2);
        const V3<R> dlin = cv.v1.linear - cv.v2.linear;
        const R dv1 = f.t1.dot(dlin) + c(&C::g1t1).dot(cv.v1.angular) + c(&C::g2t1).dot(cv.v2.angular) + rhs_t1;
        const R dv2 = f.t2.dot(dlin) + c(&C::g1t2).dot(cv.v1.angular) + c(&C::g2t2).dot(cv.v2.angular) + rhs_t2;
        const R q = dv1 * dv1 * c(&C::e11) + dv2 * dv2 * c(&C::e22) + dv1 * dv2 * c(&C::e12);
        const R alpha = select(simd_abs(q) < R(fendry3d::TINY_DENOMINATOR), zero, (dv1 * dv1 + dv2 * dv2) / q);
        const R impulse_t1 = c(&C::impulse_t1);
        const R impulse_t2 = c(&C::impulse_t2);
        R new1 = impulse_t1 - alpha * dv1;
        R new2 = impulse_t2 - alpha * dv2;
        const R length = simd_sqrt(new1 * new1 + new2 * new2);
        const auto outside = limit < length;
        const R scale = limit / length;
        new1 = select(outside, new1 * scale, new1);
        new2 = select(outside, new2 * scale, new2);
        const R d1 = new1 - impulse_t1;
        const R d2 = new2 - impulse_t2;
        c.set(&C::impulse_t1, new1);
        c.set(&C::impulse_t2, new2);
        apply_tangent(c, f, d1, d2, cv);

        if (count > 1) {
            const R impulse_twist = c(&C::impulse_twist);
            const R dvt = f.n.dot(cv.v1.angular - cv.v2.angular) + c(&C::rhs_twist);
            // A NaN impulse becomes the lower bound before the upper clamp.
            const R new_twist =
                simd_min(simd_max(impulse_twist - c(&C::r_twist) * dvt, -twist_limit), twist_limit);
            const R dt = new_twist - impulse_twist;
            c.set(&C::impulse_twist, new_twist);
            apply_twist(c, dt, cv);
        }
    }

    scatter_constraint_vels(c, vels, cv);
}

// What the update reads of the builders it works on: `OneBuilder` a builder in its own lane type,
// `BuilderPair` two four-lane builders as eight lanes.
template <class R>
struct OneBuilder {
    using Builder = ContactWithTwistFrictionBuilderT<R>;
    using Point = typename Builder::Point;
    const Builder& b;

    template <class F>
    BRANDOR_ALWAYS_INLINE const F& operator()(F Builder::*field) const {
        return b.*field;
    }
    template <class F>
    BRANDOR_ALWAYS_INLINE const F& operator()(std::size_t i, F Point::*field) const {
        return b.points[i].*field;
    }
};

// Re-linearises the `count` points and the friction patch of the constraints `c` from the current
// solver poses, with the builders `b`.
template <class B, class A>
BRANDOR_ALWAYS_INLINE void update_lanes(const B& b, const A& c, std::size_t count, const SubstepParameters& params,
                                        float solved_time, const SolverBodies& solver_bodies) {
    using R = typename A::Lane;
    using C = typename A::Constraint;
    using E = typename A::Element;
    using Builder = typename B::Builder;
    using Point = typename B::Point;

    LaneQuat<R> q1, q2;
    V3<R> t1, t2;
    c.gather_poses(solver_bodies, q1, t1, q2, t2);
    if (c.has_prefix()) {
        const LaneQuat<R> r1 = c(&C::prefix_rotation1);
        const LaneQuat<R> r2 = c(&C::prefix_rotation2);
        q1 = r1 * q1;
        t1 = r1.rotate(t1);
        q2 = r2 * q2;
        t2 = r2.rotate(t2);
    }

    const V3<R> n = c(&C::dir1);
    const R tau(solved_time);
    // Side 1's points ride the surface velocity, so a belt that moves at exactly that rate shows
    // no drift.
    const V3<R> surface_shift = b(&Builder::tangent_velocity) * tau;
    const V3<R> prefix_t1 = b(&Builder::prefix_translation1);
    const V3<R> prefix_t2 = b(&Builder::prefix_translation2);
    const R inv_dt(params.inv_dt);
    const R allowed_error(params.allowed_linear_error);
    const R min_bias(params.max_corrective_velocity_bound);
    const R erp_inv_dt(params.erp_inv_dt);
    const R warm_start(params.warm_start_factor);
    const R zero(0.0f);
    // The impulse carried into the first substep is the warm start from the last step, not an
    // impulse of this one: only impulses solved in this step's substeps are accumulated.
    const bool accumulate = c.updated() != 0;

    for (std::size_t i = 0; i < count; ++i) {
        const V3<R> p1 = q1.rotate(b(i, &Point::local_p1)) + t1 + prefix_t1 + surface_shift;
        const V3<R> p2 = q2.rotate(b(i, &Point::local_p2)) + t2 + prefix_t2;
        const R dist = b(i, &Point::dist) + (p1 - p2).dot(n);

        // A gap may close within the substep; only a penetration beyond the allowed error is pushed
        // back, at no more than the corrective velocity bound.
        const R rhs_wo_bias = b(i, &Point::normal_velocity) + simd_max(dist, zero) * inv_dt;
        const R bias = (dist + allowed_error) * erp_inv_dt;
        const R clamped_bias = select(is_nan(bias), min_bias, simd_min(simd_max(bias, min_bias), zero));
        c.set(i, &E::rhs_wo_bias, rhs_wo_bias);
        c.set(i, &E::rhs, rhs_wo_bias + clamped_bias);

        const R impulse = c(i, &E::impulse);
        if (accumulate) c.set_accumulator(i, c.accumulator(i) + impulse);
        c.set(i, &E::impulse, impulse * warm_start);
    }

    // The tangent rows also pull the patch anchors back together: static friction holds position,
    // not only velocity.
    const V3<R> p1 = q1.rotate(b(&Builder::local_patch1)) + t1 + prefix_t1 + surface_shift;
    const V3<R> p2 = q2.rotate(b(&Builder::local_patch2)) + t2 + prefix_t2;
    const V3<R> drift = p1 - p2;
    const V3<R> tangent1 = c(&C::tangent1);
    const V3<R> tangent2 = n.cross(tangent1);
    c.set(&C::rhs_t1, c(&C::rhs_wo_bias_t1) + tangent1.dot(drift) * inv_dt);
    c.set(&C::rhs_t2, c(&C::rhs_wo_bias_t2) + tangent2.dot(drift) * inv_dt);
    const R impulse_t1 = c(&C::impulse_t1);
    const R impulse_t2 = c(&C::impulse_t2);
    const R impulse_twist = c(&C::impulse_twist);
    if (accumulate) {
        c.set(&C::impulse_accumulator_t1, c(&C::impulse_accumulator_t1) + impulse_t1);
        c.set(&C::impulse_accumulator_t2, c(&C::impulse_accumulator_t2) + impulse_t2);
        c.set(&C::impulse_accumulator_twist, c(&C::impulse_accumulator_twist) + impulse_twist);
    }
    c.set(&C::impulse_t1, impulse_t1 * warm_start);
    c.set(&C::impulse_t2, impulse_t2 * warm_start);
    c.set(&C::impulse_twist, impulse_twist * warm_start);

    c.set(&C::cfm_factor, R(params.cfm_factor));
    c.set_updated();
}

#if BRANDOR_SIMD_WIDE
// Two four-lane constraints as eight lanes: `a` in lanes 0–3, `b` in lanes 4–7. They must share no
// moving body, and have the same point count and prefix flag.
struct ConstraintPair {
    using Lane = SimdReal8;
    using Constraint = ContactWithTwistFriction;
    using Element = TwistContactElement<SimdReal>;
    using Side = SideVels<SimdReal8>;
    Constraint& a;
    Constraint& b;

    static V3<SimdReal8> join(const V3<SimdReal>& x, const V3<SimdReal>& y) {
        return {{x.x, y.x}, {x.y, y.y}, {x.z, y.z}};
    }
    SimdReal8 operator()(SimdReal Constraint::*field) const { return {a.*field, b.*field}; }
    V3<SimdReal8> operator()(V3<SimdReal> Constraint::*field) const {
        return join(a.*field, b.*field);
    }
    LaneQuat<SimdReal8> operator()(LaneQuat<SimdReal> Constraint::*field) const {
        const LaneQuat<SimdReal>& x = a.*field;
        const LaneQuat<SimdReal>& y = b.*field;
        return {{x.x, y.x}, {x.y, y.y}, {x.z, y.z}, {x.w, y.w}};
    }
    SimdReal8 operator()(std::size_t i, SimdReal Element::*field) const {
        return {a.elements[i].*field, b.elements[i].*field};
    }
    V3<SimdReal8> operator()(std::size_t i, V3<SimdReal> Element::*field) const {
        return join(a.elements[i].*field, b.elements[i].*field);
    }
    SimdReal8 twist_dist(std::size_t i) const { return {a.twist_dists[i], b.twist_dists[i]}; }
    SimdReal8 accumulator(std::size_t i) const { return {a.impulse_accumulators[i], b.impulse_accumulators[i]}; }
    void set_accumulator(std::size_t i, SimdReal8 v) const {
        a.impulse_accumulators[i] = v.low();
        b.impulse_accumulators[i] = v.high();
    }
    void set(SimdReal Constraint::*field, SimdReal8 v) const {
        a.*field = v.low();
        b.*field = v.high();
    }
    void set(std::size_t i, SimdReal Element::*field, SimdReal8 v) const {
        a.elements[i].*field = v.low();
        b.elements[i].*field = v.high();
    }
    uint8_t has_prefix() const { return a.has_prefix; }
    // The pair is updated together only when both constraints have been updated as often (see
    // `update_and_warmstart_side_by_side`).
    uint8_t updated() const { return a.updated; }
    void set_updated() const {
        a.updated = 1;
        b.updated = 1;
    }

    // One side's poses of both constraints, as `gather_poses` reads them for one.
    static void gather_pose_side(std::span<const SolverPoseRepr> poses, const std::array<uint32_t, 4>& ia,
                                 const std::array<uint32_t, 4>& ib, LaneQuat<SimdReal8>& q, V3<SimdReal8>& t) {
        const auto record = [&](uint32_t index) { return record_or_fixed(poses, index, FIXED_POSE); };
        const EightRows<const float> rows{record(ia[0]), record(ia[1]), record(ia[2]), record(ia[3]),
                                          record(ib[0]), record(ib[1]), record(ib[2]), record(ib[3])};
        SimdReal8 r[4], p[4];
        load_transposed8(rows, r);
        load_transposed8(rows.at(4), p);
        q = {r[0], r[1], r[2], r[3]};
        t = {p[0], p[1], p[2]};
    }
    void gather_poses(const SolverBodies& sb, LaneQuat<SimdReal8>& q1, V3<SimdReal8>& t1, LaneQuat<SimdReal8>& q2,
                      V3<SimdReal8>& t2) const {
        const std::span<const SolverPoseRepr> poses(sb.poses);
        gather_pose_side(poses, a.solver_vel1, b.solver_vel1, q1, t1);
        gather_pose_side(poses, a.solver_vel2, b.solver_vel2, q2, t2);
    }

    // One side of both constraints, as `gather_vels` reads it for one.
    static Side gather_side(std::span<const SolverVelRepr> vels, const std::array<uint32_t, 4>& ia,
                            const std::array<uint32_t, 4>& ib) {
        const auto record = [&](uint32_t index) { return record_or_fixed(vels, index, FIXED_VEL); };
        const EightRows<const float> rows{record(ia[0]), record(ia[1]), record(ia[2]), record(ia[3]),
                                          record(ib[0]), record(ib[1]), record(ib[2]), record(ib[3])};
        SimdReal8 lo[4], ay, az;
        load_transposed8(rows, lo);
        load_transposed2_8(rows.at(4), ay, az);
        return {{lo[0], lo[1], lo[2]}, {lo[3], ay, az}};
    }
    // One side of both constraints written back as `scatter_vels` writes it for one.
    static void scatter_side(std::span<SolverVelRepr> vels, const std::array<uint32_t, 4>& ia,
                             const std::array<uint32_t, 4>& ib, const Side& v) {
        SolverVelRepr sink;
        const auto record = [&](uint32_t index) {
            return reinterpret_cast<float*>(index < vels.size() ? &vels[index] : &sink);
        };
        const EightRows<float> rows{record(ia[0]), record(ia[1]), record(ia[2]), record(ia[3]),
                                    record(ib[0]), record(ib[1]), record(ib[2]), record(ib[3])};
        const SimdReal8 first[4] = {v.linear.x, v.linear.y, v.linear.z, v.angular.x};
        store_transposed8(first, rows);
        store_transposed2_8(v.angular.y, v.angular.z, rows.at(4));
    }
    ConstraintVels<SimdReal8> gather(std::span<const SolverVelRepr> vels) const {
        return {gather_side(vels, a.solver_vel1, b.solver_vel1), gather_side(vels, a.solver_vel2, b.solver_vel2)};
    }
    void scatter(std::span<SolverVelRepr> vels, const ConstraintVels<SimdReal8>& cv) const {
        scatter_side(vels, a.solver_vel1, b.solver_vel1, cv.v1);
        scatter_side(vels, a.solver_vel2, b.solver_vel2, cv.v2);
    }
};

BRANDOR_WIDE_KERNEL void solve_pair(ContactWithTwistFriction& a, ContactWithTwistFriction& b,
                                    std::span<SolverVelRepr> vels, bool without_bias) {
    solve_lanes(ConstraintPair{a, b}, a.num_contacts, vels, true, true, without_bias);
}

// Two four-lane builders as eight lanes, as `ConstraintPair` their constraints.
struct BuilderPair {
    using Builder = ContactWithTwistFrictionBuilder;
    using Point = Builder::Point;
    const Builder& a;
    const Builder& b;

    SimdReal8 operator()(std::size_t i, SimdReal Point::*field) const {
        return {a.points[i].*field, b.points[i].*field};
    }
    V3<SimdReal8> operator()(std::size_t i, V3<SimdReal> Point::*field) const {
        return ConstraintPair::join(a.points[i].*field, b.points[i].*field);
    }
    V3<SimdReal8> operator()(V3<SimdReal> Builder::*field) const { return ConstraintPair::join(a.*field, b.*field); }
};

BRANDOR_WIDE_KERNEL void update_and_warmstart_pair(const ContactWithTwistFrictionBuilder& ba,
                                                   ContactWithTwistFriction& a,
                                                   const ContactWithTwistFrictionBuilder& bb,
                                                   ContactWithTwistFriction& b, const SubstepParameters& params,
                                                   float solved_time, const SolverBodies& solver_bodies,
                                                   std::span<SolverVelRepr> vels) {
    const ConstraintPair c{a, b};
    update_lanes(BuilderPair{ba, bb}, c, a.num_contacts, params, solved_time, solver_bodies);
    warmstart_lanes(c, a.num_contacts, vels);
}
#endif

void check_point_count(std::size_t count) {
    // The row loops use the stored count to index arrays of fixed size, so it is checked before
    // they run.
    if (count > MAX_MANIFOLD_POINTS) fendry3d::panic("index out of bounds: a contact constraint has more than 4 points");
}

// The float fields of one solver contact of every lane, as lane values.
template <class R>
struct GatheredContact {
    V3<R> point;
    R dist, friction, restitution;
    V3<R> tangent_velocity;
    R warmstart_impulse, warmstart_tangent_x, warmstart_tangent_y, warmstart_twist, is_new;
};

// Float `i` of a solver contact (the record is fifteen packed four-byte fields, the last one the
// tracked-contact index).
static_assert(sizeof(SolverContact) == 15 * sizeof(float), "a solver contact is fifteen packed fields");
static_assert(offsetof(SolverContact, dist) == 3 * sizeof(float) &&
                  offsetof(SolverContact, tangent_velocity) == 6 * sizeof(float) &&
                  offsetof(SolverContact, warmstart_impulse) == 9 * sizeof(float) &&
                  offsetof(SolverContact, warmstart_twist_impulse) == 12 * sizeof(float) &&
                  offsetof(SolverContact, is_new) == 13 * sizeof(float),
              "the solver contact's fields are where the lane gather reads them");

// `contact(k)` is lane k's solver contact. Four lanes are read as rows of four floats and
// transposed (floats 0–3, 4–7, 8–11 and 11–14, all inside the record).
template <class R, std::size_t N, class F>
BRANDOR_ALWAYS_INLINE GatheredContact<R> gather_contacts(F&& contact) {
    GatheredContact<R> g;
    if constexpr (std::is_same_v<R, SimdReal>) {
        const std::array<const float*, 4> rec = {
            reinterpret_cast<const float*>(&contact(0)), reinterpret_cast<const float*>(&contact(1)),
            reinterpret_cast<const float*>(&contact(2)), reinterpret_cast<const float*>(&contact(3))};
        SimdReal a[4], b[4], c[4], d[4];
        load_rows(rec, 0, a);
        load_rows(rec, 4, b);
        load_rows(rec, 8, c);
        load_rows(rec, 11, d);
        g.point = {a[0], a[1], a[2]};
        g.dist = a[3];
        g.friction = b[0];
        g.restitution = b[1];
        g.tangent_velocity = {b[2], b[3], c[0]};
        g.warmstart_impulse = c[1];
        g.warmstart_tangent_x = c[2];
        g.warmstart_tangent_y = c[3];
        g.warmstart_twist = d[1];
        g.is_new = d[2];
    } else {
        const SolverContact& sc = contact(0);
        g.point = {sc.point.x, sc.point.y, sc.point.z};
        g.dist = sc.dist;
        g.friction = sc.friction;
        g.restitution = sc.restitution;
        g.tangent_velocity = {sc.tangent_velocity.x, sc.tangent_velocity.y, sc.tangent_velocity.z};
        g.warmstart_impulse = sc.warmstart_impulse;
        g.warmstart_tangent_x = sc.warmstart_tangent_impulse.x;
        g.warmstart_tangent_y = sc.warmstart_tangent_impulse.y;
        g.warmstart_twist = sc.warmstart_twist_impulse;
        g.is_new = sc.is_new;
    }
    return g;
}

}  // namespace

ContactManifoldRecord ContactManifoldRecord::of(const ContactManifold& manifold) {
    const ContactManifoldData& md = manifold.data;
    const auto zero_bits = [](const Vec3& v) {
        return std::bit_cast<uint32_t>(v.x) == 0 && std::bit_cast<uint32_t>(v.y) == 0 &&
               std::bit_cast<uint32_t>(v.z) == 0;
    };
    ContactManifoldRecord r;
    r.contacts = md.solver_contacts.data();
    r.data = &md;
    r.normal = md.normal;
    r.contact_count = static_cast<uint16_t>(std::min<std::size_t>(md.solver_contacts.size(), 0xFFFF));
    r.plain = is_identity_bits(md.prefix_rotation1) && is_identity_bits(md.prefix_rotation2) &&
              zero_bits(md.prefix_translation1) && zero_bits(md.prefix_translation2) &&
              !is_moving(md.prefix_motion1) && !is_moving(md.prefix_motion2);
    return r;
}

template <class R>
void ContactWithTwistFrictionBuilderT<R>::side_indices(const std::array<int64_t, LANES>& manifold_ids,
                                                       const std::array<const ContactManifold*, LANES>& manifolds,
                                                       const RigidBodySet& bodies, uint64_t island_id,
                                                       std::array<uint32_t, LANES>& idx1,
                                                       std::array<uint32_t, LANES>& idx2) {
    for (std::size_t k = 0; k < LANES; ++k) {
        idx1[k] = SOLVER_INDEX_FIXED;
        idx2[k] = SOLVER_INDEX_FIXED;
        if (manifold_ids[k] < 0) continue;
        const ContactManifoldData& md = manifolds[k]->data;
        if (md.relative_dominance <= 0) idx1[k] = used_side_index(md.rigid_body1, bodies, island_id);
        if (md.relative_dominance >= 0) idx2[k] = used_side_index(md.rigid_body2, bodies, island_id);
    }
}

template <class R>
void ContactWithTwistFrictionBuilderT<R>::generate(const std::array<int64_t, LANES>& manifold_ids,
                                                   const std::array<const ContactManifold*, LANES>& manifolds,
                                                   const RigidBodySet& bodies, uint64_t island_id,
                                                   const SolverBodies& solver_bodies,
                                                   ContactWithTwistFrictionBuilderT& builder,
                                                   ContactWithTwistFrictionT<R>& constraint) {
    // Solver indices. Only the sides the dominance lets the contact push are moved; the other
    // side acts as fixed. Empty lanes move nothing.
    std::array<uint32_t, LANES> idx1, idx2;
    side_indices(manifold_ids, manifolds, bodies, island_id, idx1, idx2);
    std::array<ContactManifoldRecord, LANES> records;
    std::array<const ContactManifoldRecord*, LANES> refs;
    for (std::size_t k = 0; k < LANES; ++k) {
        records[k] = ContactManifoldRecord::of(*manifolds[k]);
        refs[k] = &records[k];
    }
    generate_with_sides(manifold_ids, refs, idx1, idx2, solver_bodies, builder, constraint);
}

template <class R>
void ContactWithTwistFrictionBuilderT<R>::generate_with_sides(
    const std::array<int64_t, LANES>& manifold_ids, const std::array<const ContactManifoldRecord*, LANES>& manifolds,
    const std::array<uint32_t, LANES>& idx1, const std::array<uint32_t, LANES>& idx2,
    const SolverBodies& solver_bodies, ContactWithTwistFrictionBuilderT& builder,
    ContactWithTwistFrictionT<R>& constraint) {
    constexpr std::size_t N = LANES;
    // Every field the update, the solves and the writeback read is written below; the constraint
    // and the builder are not cleared first, which would write them twice. Points past the point
    // count are never read.
    ContactWithTwistFrictionT<R>& c = constraint;
    c.cfm_factor = R(1.0f);
    c.friction = R(0.0f);
    c.updated = 0;

    // Portal prefixes. Rotations that are exactly the identity in every lane cost nothing later.
    // Where no lane's manifold has a prefix in any form, the manifolds themselves are not read: their
    // prefix rotations are the identity, their translations zero and their frames still.
    bool plain = true;
    for (std::size_t k = 0; k < N; ++k) plain = plain && manifolds[k]->plain != 0;
    bool has_prefix = false;
    std::array<Quat, N> r1, r2;
    r1.fill(Quat::identity());
    r2.fill(Quat::identity());
    V3<R> prefix_t1 = V3<R>::zeros();
    V3<R> prefix_t2 = V3<R>::zeros();
    if (!plain) {
        for (std::size_t k = 0; k < N; ++k) {
            const ContactManifoldData& md = *manifolds[k]->data;
            if (!is_identity_bits(md.prefix_rotation1) || !is_identity_bits(md.prefix_rotation2)) has_prefix = true;
        }
        for (std::size_t k = 0; k < N; ++k) {
            r1[k] = has_prefix ? manifolds[k]->data->prefix_rotation1 : Quat::identity();
            r2[k] = has_prefix ? manifolds[k]->data->prefix_rotation2 : Quat::identity();
        }
        prefix_t1 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_translation1; });
        prefix_t2 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_translation2; });
    }
    c.prefix_rotation1 = pack_quat<R, N>([&](std::size_t k) { return r1[k]; });
    c.prefix_rotation2 = pack_quat<R, N>([&](std::size_t k) { return r2[k]; });
    c.has_prefix = has_prefix ? 1 : 0;
    builder.prefix_translation1 = prefix_t1;
    builder.prefix_translation2 = prefix_t2;

    const Side<R> s1 = gather_side<R, N>(solver_bodies, idx1, r1, has_prefix);
    const Side<R> s2 = gather_side<R, N>(solver_bodies, idx2, r2, has_prefix);
    const V3<R> c1 = s1.position + prefix_t1;
    const V3<R> c2 = s2.position + prefix_t2;

    // The normal points from side 2 toward side 1.
    const V3<R> n = -pack3<R, N>([&](std::size_t k) { return manifolds[k]->normal; });
    c.dir1 = n;
    c.im1 = s1.inv_mass;
    c.im2 = s2.inv_mass;
    c.solver_vel1 = idx1;
    c.solver_vel2 = idx2;
    c.manifold_id = manifold_ids;

    // First tangent along the sliding direction, so friction mostly loads one row; when the
    //    bodies barely slide, a fixed basis of the normal keeps it continuous.
    const V3<R> v = s1.linvel - s2.linvel;
    const V3<R> vt = v - n * v.dot(n);
    const R vt_norm = vt.norm();
    const V3<R> basis = fixed_tangent(n);
    const V3<R> t1 = select3(vt_norm >= R(1.0e-4f), vt / vt_norm, basis);
    c.tangent1 = t1;

    // Point count, shared by all lanes (the grouping passes manifolds by contact count).
    const std::size_t count = std::min<std::size_t>(manifolds[0]->contact_count, MAX_MANIFOLD_POINTS);
    for (std::size_t k = 0; k < N; ++k) {
        if (manifolds[k]->contact_count < count) {
            fendry3d::panic("index out of bounds: a grouped manifold has fewer solver contacts than the first");
        }
    }
    c.num_contacts = static_cast<uint8_t>(count);

    // Relative motion of moving portal frames, added to the surface velocities.
    bool has_motion = false;
    for (std::size_t k = 0; k < N && !plain; ++k) {
        if (manifold_ids[k] < 0) continue;
        const ContactManifoldData& md = *manifolds[k]->data;
        if (is_moving(md.prefix_motion1) || is_moving(md.prefix_motion2)) has_motion = true;
    }
    V3<R> u1, w1, o1, u2, w2, o2;
    if (has_motion) {
        u1 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion1.linear_velocity; });
        w1 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion1.angular_velocity; });
        o1 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion1.point; });
        u2 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion2.linear_velocity; });
        w2 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion2.angular_velocity; });
        o2 = pack3<R, N>([&](std::size_t k) { return manifolds[k]->data->prefix_motion2.point; });
    }
    const auto frame_velocity = [&](const V3<R>& p) {
        return (u1 + w1.cross(p - o1)) - (u2 + w2.cross(p - o2));
    };

    // The normal rows.
    const R cr(static_cast<float>(count));
    const V3<R> im_sum = s1.inv_mass + s2.inv_mass;
    V3<R> patch = V3<R>::zeros();
    V3<R> patch_velocity = V3<R>::zeros();
    R ws_t1(0.0f), ws_t2(0.0f), ws_twist(0.0f);
    std::array<V3<R>, MAX_MANIFOLD_POINTS> points;
    for (std::size_t i = 0; i < count; ++i) {
        const auto contact = [&](std::size_t k) -> const SolverContact& {
            return manifolds[k]->contacts[i];
        };
        const GatheredContact<R> gathered = gather_contacts<R, N>(contact);
        const V3<R>& p = gathered.point;
        const R& dist = gathered.dist;
        const R& friction = gathered.friction;
        const R& restitution = gathered.restitution;
        const V3<R>& tangent_velocity = gathered.tangent_velocity;
        const R& ws_impulse = gathered.warmstart_impulse;
        const R& ws_tx = gathered.warmstart_tangent_x;
        const R& ws_ty = gathered.warmstart_tangent_y;
        const R& ws_tw = gathered.warmstart_twist;
        const R& is_new = gathered.is_new;

        const V3<R> d1 = p - c1;
        const V3<R> d2 = p - c2;
        const V3<R> vp1 = s1.linvel + s1.angvel.cross(d1);
        const V3<R> vp2 = s2.linvel + s2.angvel.cross(d2);

        // A new contact bounces with any restitution; one that already pushed only with a
        // restitution of 1 or more, so resting contacts stop bouncing. No velocity threshold.
        const R one(1.0f), zero(0.0f);
        const R bouncy = select(is_new == zero, select(restitution >= one, one, zero),
                                select(restitution > zero, one, zero));
        const R e = bouncy * restitution;
        R normal_velocity = e * (vp1 - vp2).dot(n);
        V3<R> fv = V3<R>::zeros();
        if (has_motion) {
            fv = frame_velocity(p);
            const R fvn = fv.dot(n);
            normal_velocity = e * ((vp1 - vp2).dot(n) + fvn) + fvn;
        }

        TwistContactElement<R>& el = c.elements[i];
        el.gcross1 = d1.cross(n);
        el.gcross2 = d2.cross(-n);
        el.ii_gcross1 = s1.inv_inertia * el.gcross1;
        el.ii_gcross2 = s2.inv_inertia * el.gcross2;
        const R lhs = im_sum.component_mul(n).dot(n) + el.gcross1.dot(el.ii_gcross1) + el.gcross2.dot(el.ii_gcross2);
        el.r = select(simd_abs(lhs) < R(fendry3d::TINY_DENOMINATOR), zero, one / lhs);
        el.impulse = ws_impulse;
        el.rhs = zero;
        el.rhs_wo_bias = zero;
        c.impulse_accumulators[i] = zero;

        // The patch takes the last point's friction; all points of a manifold share it.
        c.friction = friction;
        for (std::size_t k = 0; k < N; ++k) c.contact_id[i][k] = static_cast<uint8_t>(contact(k).contact_id & 0xFFu);

        patch += p / cr;
        ws_t1 += ws_tx / cr;
        ws_t2 += ws_ty / cr;
        ws_twist += ws_tw / cr;
        patch_velocity += (tangent_velocity + fv) / cr;

        auto& bp = builder.points[i];
        bp.normal_velocity = normal_velocity;
        bp.local_p1 = s1.rotation.inverse_rotate(d1);
        bp.local_p2 = s2.rotation.inverse_rotate(d2);
        bp.dist = dist;
        points[i] = p;
    }

    // Patch warm start and anchors. The carried tangent impulses lie along the fixed tangents of
    // the normal (see `writeback_impulses`), a frame that does not turn with the sliding
    // direction from one step to the next; they are turned into this step's tangents. (Carried
    // along tangents that turn, a resting stack's friction would be warm-started in random
    // directions, step after step, and the stack would never come to rest.)
    const V3<R> carried = basis * ws_t1 + n.cross(basis) * ws_t2;
    c.impulse_t1 = carried.dot(t1);
    c.impulse_t2 = carried.dot(n.cross(t1));
    c.impulse_twist = ws_twist;
    builder.local_patch1 = s1.rotation.inverse_rotate(patch - c1);
    builder.local_patch2 = s2.rotation.inverse_rotate(patch - c2);
    builder.tangent_velocity = patch_velocity;

    // Twist, which needs at least two points to have a lever; with one point its fields are zero.
    c.rhs_twist = R(0.0f);
    c.impulse_accumulator_twist = R(0.0f);
    if (manifolds[0]->contact_count >= 2) {
        for (std::size_t i = 0; i < count; ++i) c.twist_dists[i] = (points[i] - patch).norm();
        c.ii_twist1 = s1.inv_inertia * n;
        c.ii_twist2 = s2.inv_inertia * (-n);
        const R sum = n.dot(s1.inv_inertia * n) + n.dot(s2.inv_inertia * n);
        c.r_twist = select(simd_abs(sum) < R(fendry3d::TINY_DENOMINATOR), R(0.0f), R(1.0f) / sum);
    } else {
        c.twist_dists = {};
        c.ii_twist1 = V3<R>::zeros();
        c.ii_twist2 = V3<R>::zeros();
        c.r_twist = R(0.0f);
    }

    // The friction patch at the patch centre.
    const V3<R> t2 = n.cross(t1);
    const V3<R> a1 = patch - c1;
    const V3<R> a2 = patch - c2;
    c.g1t1 = a1.cross(t1);
    c.g1t2 = a1.cross(t2);
    c.g2t1 = t1.cross(a2);
    c.g2t2 = t2.cross(a2);
    c.ii_g1t1 = s1.inv_inertia * c.g1t1;
    c.ii_g1t2 = s1.inv_inertia * c.g1t2;
    c.ii_g2t1 = s2.inv_inertia * c.g2t1;
    c.ii_g2t2 = s2.inv_inertia * c.g2t2;
    c.rhs_t1 = t1.dot(patch_velocity);
    c.rhs_t2 = t2.dot(patch_velocity);
    c.rhs_wo_bias_t1 = c.rhs_t1;
    c.rhs_wo_bias_t2 = c.rhs_t2;
    c.impulse_accumulator_t1 = R(0.0f);
    c.impulse_accumulator_t2 = R(0.0f);
    c.e11 = t1.dot(im_sum.component_mul(t1)) + c.g1t1.dot(c.ii_g1t1) + c.g2t1.dot(c.ii_g2t1);
    c.e22 = t2.dot(im_sum.component_mul(t2)) + c.g1t2.dot(c.ii_g1t2) + c.g2t2.dot(c.ii_g2t2);
    c.e12 = R(2.0f) * (c.g1t2.dot(c.ii_g1t1) + c.g2t2.dot(c.ii_g2t1));
}

template <class R>
void ContactWithTwistFrictionBuilderT<R>::update(const SubstepParameters& params, float solved_time,
                                                 const SolverBodies& solver_bodies,
                                                 ContactWithTwistFrictionT<R>& c) const {
    check_point_count(c.num_contacts);
    update_lanes(OneBuilder<R>{*this}, OneConstraint<R>{c}, c.num_contacts, params, solved_time, solver_bodies);
}

template <class R>
void ContactWithTwistFrictionT<R>::warmstart(std::span<SolverVelRepr> vels) const {
    check_point_count(num_contacts);
    warmstart_lanes(OneConstraint<R, const ContactWithTwistFrictionT>{*this}, num_contacts, vels);
}

template <class R>
void ContactWithTwistFrictionT<R>::solve(std::span<SolverVelRepr> vels, bool solve_normal, bool solve_friction) {
    check_point_count(num_contacts);
    solve_lanes(OneConstraint<R>{*this}, num_contacts, vels, solve_normal, solve_friction, false);
}

template <class R>
void ContactWithTwistFrictionT<R>::solve_pass(std::span<SolverVelRepr> vels, bool without_bias) {
    check_point_count(num_contacts);
    solve_lanes(OneConstraint<R>{*this}, num_contacts, vels, true, true, without_bias);
}

void solve_side_by_side(ContactWithTwistFriction& a, ContactWithTwistFriction& b, std::span<SolverVelRepr> vels,
                        bool without_bias) {
#if BRANDOR_SIMD_WIDE
    if (side_by_side(a, b)) {
        check_point_count(a.num_contacts);
        solve_pair(a, b, vels, without_bias);
        return;
    }
#endif
    a.solve_pass(vels, without_bias);
    b.solve_pass(vels, without_bias);
}

void update_and_warmstart_side_by_side(const ContactWithTwistFrictionBuilder& ba, ContactWithTwistFriction& a,
                                       const ContactWithTwistFrictionBuilder& bb, ContactWithTwistFriction& b,
                                       const SubstepParameters& params, float solved_time,
                                       const SolverBodies& solver_bodies, std::span<SolverVelRepr> vels) {
#if BRANDOR_SIMD_WIDE
    // Whether an update accumulates the carried impulses is decided once for all lanes.
    if (side_by_side(a, b) && a.updated == b.updated) {
        check_point_count(a.num_contacts);
        update_and_warmstart_pair(ba, a, bb, b, params, solved_time, solver_bodies, vels);
        return;
    }
#endif
    ba.update(params, solved_time, solver_bodies, a);
    a.warmstart(vels);
    bb.update(params, solved_time, solver_bodies, b);
    b.warmstart(vels);
}

template <class R>
void ContactWithTwistFrictionT<R>::remove_cfm_and_bias_from_rhs() {
    cfm_factor = R(1.0f);
    // The value without bias still holds the bounce and the closing speed allowed for a gap; only
    // the push out of penetration goes away.
    for (TwistContactElement<R>& el : elements) el.rhs = el.rhs_wo_bias;
    // The tangent rows lose the pull that undoes drift but keep the surface velocity.
    rhs_t1 = rhs_wo_bias_t1;
    rhs_t2 = rhs_wo_bias_t2;
}

template <class R>
void ContactWithTwistFrictionT<R>::writeback_impulses(std::span<ContactManifold* const> manifolds) const {
    constexpr std::size_t N = LANES;
    if (updated == 0) return;
    check_point_count(num_contacts);

    // The tangent impulses are stored along the fixed tangents of the normal, b and n × b, which
    // the next step's constraint turns into its own tangents. The solve itself does not depend on
    // the choice of tangents (its step and its friction disk are the same in any orthonormal pair).
    const V3<R> basis = fixed_tangent(dir1);
    const V3<R> patch_impulse = tangent1 * impulse_t1 + dir1.cross(tangent1) * impulse_t2;
    const auto t1 = unpack<R, N>(patch_impulse.dot(basis));
    const auto t2 = unpack<R, N>(patch_impulse.dot(dir1.cross(basis)));
    const auto twist = unpack<R, N>(impulse_twist);
    std::array<std::array<float, N>, MAX_MANIFOLD_POINTS> impulse{}, accumulated{};
    for (std::size_t i = 0; i < num_contacts; ++i) {
        impulse[i] = unpack<R, N>(elements[i].impulse);
        accumulated[i] = unpack<R, N>(impulse_accumulators[i]);
    }

    for (std::size_t k = 0; k < N; ++k) {
        const int64_t id = manifold_id[k];
        if (id == NO_MANIFOLD) continue;
        if (id < 0 || static_cast<uint64_t>(id) >= manifolds.size()) {
            fendry3d::panic("index out of bounds: the manifold id is past the island's manifolds");
        }
        ContactManifold& manifold = *manifolds[static_cast<std::size_t>(id)];
        for (std::size_t i = 0; i < num_contacts; ++i) {
            const std::size_t tracked = contact_id[i][k];
            if (tracked >= manifold.points.size()) {
                fendry3d::panic("index out of bounds: the tracked contact is past the manifold's points");
            }
            ContactData& data = manifold.points[tracked].data;
            data.normal_impulse = impulse[i][k] + accumulated[i][k];
            data.start_normal_impulse = impulse[i][k];
            data.start_friction_impulse = {t1[k], t2[k]};
            data.start_twist_impulse = twist[k];
        }
    }
}

// The member templates are defined in this source file, so other sources can link only against the
// lane types instantiated here; a new lane type needs its own pair of lines.
template struct ContactWithTwistFrictionT<float>;
template struct ContactWithTwistFrictionT<SimdReal>;
template struct ContactWithTwistFrictionBuilderT<float>;
template struct ContactWithTwistFrictionBuilderT<SimdReal>;

}  // namespace brandor
