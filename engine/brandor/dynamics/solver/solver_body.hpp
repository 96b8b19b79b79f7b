#pragma once

// The solver's compact copy of an island's bodies: two arrays indexed by a body's position in its
// island (its `island_index`), velocities apart from poses and mass, so the constraints refer to
// bodies by a 32-bit solver index and never by handle.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/brandor/dynamics/rigid_body.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

// The solver index of a constraint side that is no body of the island (a fixed body, or one outside
// the island). Any index at or past the arrays' length reads as a fixed body.
inline constexpr uint32_t SOLVER_INDEX_FIXED = 0xFFFFFFFFu;

// Stops with an index-out-of-range message when `index` is not below `length`.
inline void check_solver_index(std::size_t index, std::size_t length) {
    if (index >= length) fendry3d::panic_index_out_of_bounds(length, index);
}

// A solver body's velocity: metres per second and radians per second, world frame. Each record
// takes 32 aligned bytes (the last two floats are padding), so the four-lane constraints move one
// record with two aligned 16-byte loads or stores that never straddle a cache line.
struct alignas(32) SolverVelRepr {
    fendry3d::Vec3 linear;
    fendry3d::Vec3 angular;

    static constexpr SolverVelRepr zero() { return {}; }
};

// A solver body's pose and mass: rotation, world centre of mass (metres), inverse mass per world
// axis (1/kg, 0 on locked axes) and the symmetric world inverse inertia (1/(kg·m²)). Each record
// is 64 bytes aligned to a cache line, so reading a pose touches one line, not two.
struct alignas(64) SolverPoseRepr {
    fendry3d::Quat rotation;
    fendry3d::Vec3 translation;
    fendry3d::Vec3 effective_inverse_mass;
    fendry3d::SymMat3 world_inverse_inertia;

    // Identity rotation, everything else zero: how fixed sides and padding read.
    static constexpr SolverPoseRepr identity() { return {}; }
};

// The island's bodies in solver order. Both arrays always have the same length, the island's body
// count rounded up to a multiple of four; entries past the last body are padding that four-wide
// constraints may gather without range checks and that nothing writes back.
class SolverBodies {
public:
    std::vector<SolverVelRepr> vels;
    std::vector<SolverPoseRepr> poses;

    // The padded length for `count` bodies: the next multiple of four.
    static constexpr std::size_t padded_len(std::size_t count) { return (count + 3) & ~std::size_t(3); }

    // Makes both arrays exactly `n` long: new entries get zero velocity and the identity pose, entries
    // below `n` keep what they held (old padding is harmless, only pose integration touches it).
    void resize(std::size_t n) {
        vels.resize(n, SolverVelRepr::zero());
        poses.resize(n, SolverPoseRepr::identity());
    }

    std::size_t len() const { return vels.size(); }

    // Fills entry `index` from `body`. The angular velocity carries the gyroscopic correction over
    // `dt` seconds (the pipeline substep) when the body asks for it. A fixed body gets zero inverse
    // mass and inertia. Stops with an index-out-of-range message past either array's end.
    void copy_from(float dt, std::size_t index, const RigidBody& body) {
        check_solver_index(index, vels.size());
        check_solver_index(index, poses.size());

        SolverVelRepr& vel = vels[index];
        vel.linear = body.linear_velocity;
        vel.angular = body.gyroscopic ? body.angvel_with_gyroscopic_forces(dt) : body.angular_velocity;

        SolverPoseRepr& pose = poses[index];
        pose.rotation = body.position.rotation;
        // The solver moves bodies about their centre of mass.
        pose.translation = body.position.rotation.rotate(body.local_mass.local_center) + body.position.translation;
        if (body.is_fixed()) {
            pose.effective_inverse_mass = fendry3d::Vec3::zeros();
            pose.world_inverse_inertia = fendry3d::SymMat3::zeros();
        } else {
            pose.effective_inverse_mass = body.effective_inverse_mass;
            pose.world_inverse_inertia = body.world_inverse_inertia;
        }
    }

    // The velocity at `index`, or zero for a fixed side (an index past the arrays).
    SolverVelRepr vel_or_fixed(uint32_t index) const {
        return index < vels.size() ? vels[index] : SolverVelRepr::zero();
    }
    // The pose at `index`, or the identity with zero mass for a fixed side.
    SolverPoseRepr pose_or_fixed(uint32_t index) const {
        return index < poses.size() ? poses[index] : SolverPoseRepr::identity();
    }
};

}  // namespace brandor
