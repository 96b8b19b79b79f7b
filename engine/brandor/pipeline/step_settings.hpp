#pragma once

#include <cstdint>

namespace brandor {

// The integration settings of a step: contact softness, iteration counts, continuous-collision
// limits and the scene's length unit. The step's length is not among them: it is an argument of
// each step, so one copy of the settings can be shared by steps of any length. The library keeps
// one process-wide copy, written by the configuration calls; the defaults below are the values it
// starts with.
struct StepSettings {
    // Natural frequency of contact softness, Hz.
    float contact_frequency = 30.0f;
    // Damping ratio of contact softness (dimensionless, greater than zero).
    float contact_damping = 5.0f;
    // Outer solver iterations per substep.
    std::uint64_t solver_iterations = 4;
    // Inner velocity iterations per solver iteration.
    std::uint64_t pgs_iterations = 1;
    // Position-stabilization iterations.
    std::uint64_t stabilization_iterations = 1;
    // Most substeps one step may be split into by continuous collision; 0 turns it off.
    std::uint64_t ccd_max_substeps = 3;
    // Remaining time at or below which no further substep is taken, seconds.
    float ccd_min_substep = 1.0f / 6000.0f;
    // Factor on last step's impulses when warm-starting.
    float warm_start_factor = 1.0f;
    // Size of one length unit of the scene, metres; distances given in length units scale by it.
    float length_scale = 1.0f;
    // Penetration left uncorrected, length units.
    float allowed_linear_error = 0.0025f;
    // Cap on the velocity used to remove penetration, length units per second.
    float max_corrective_velocity = 50.0f;
    // Distance within which contacts are generated before the shapes touch, length units.
    float prediction_distance = 0.005f;
};

}  // namespace brandor
