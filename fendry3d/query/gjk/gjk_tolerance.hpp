#pragma once

// The tolerances of the GJK loop, shared by the loop and by its simplex's degeneracy tests.

namespace fendry3d {

namespace gjk {

// The absolute tolerance of the loop: ten times the f32 machine epsilon.
inline constexpr float EPS_TOL = 1.1920929e-6f;
// The relative tolerance of the loop on its distance bounds: the square root of EPS_TOL.
inline constexpr float EPS_REL = 0.0010918301f;

}  // namespace gjk

}  // namespace fendry3d
