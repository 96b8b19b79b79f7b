#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// A rigid motion with constant velocities: the frame turns about the point `local_center` (its
// centre of mass) while that point moves in a straight line. Evaluated at absolute times, seconds.
struct NonlinearRigidMotion {
    // The pose at time 0.
    Pose start;
    // The point of the moving frame that the rotation turns about, in that frame, metres.
    Vec3 local_center;
    // Velocity of that centre, metres per second (world axes).
    Vec3 linear_velocity;
    // Rotation vector per second (axis times angular speed, radians per second, world axes).
    Vec3 angular_velocity;

    // A motion that stays at `pose`.
    static NonlinearRigidMotion constant_position(const Pose& pose) { return {pose, {}, {}, {}}; }

    // The pose at time `t`.
    Pose position_at_time(float t) const;
    // Stops the motion at its pose at time `t`: it stays there at every time from now on.
    void freeze(float t);
    // The motion of the frame that sits at `pose` inside the moving frame: the centre stays the same
    // world point and the velocities are unchanged.
    NonlinearRigidMotion prepend(const Pose& pose) const;
};

}  // namespace fendry3d
