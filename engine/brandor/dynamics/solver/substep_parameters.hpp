#pragma once

// The constants every constraint of an island solve reads in one solver substep.

#include "engine/brandor/pipeline/step_settings.hpp"

namespace brandor {

// The constants of one solver substep, derived once per island solve from the settings.
struct SubstepParameters {
    // Solver substep time h, seconds (the pipeline substep divided by the substep count).
    float dt = 0.0f;
    // 1/h, or 0 when h is 0.
    float inv_dt = 0.0f;
    // h/2, seconds.
    float half_dt = 0.0f;
    // Penetration left uncorrected, metres.
    float allowed_linear_error = 0.0f;
    // Lower bound of the penetration bias, metres per second (negative: it pushes apart).
    float max_corrective_velocity_bound = 0.0f;
    // Contact softness: the fraction of a penetration removed per second, 1/s.
    float erp_inv_dt = 0.0f;
    // Contact softness: the factor on new normal impulses (1 means rigid).
    float cfm_factor = 1.0f;
    // Factor on last step's contact impulses.
    float warm_start_factor = 1.0f;

    // The constants for substep time `h` under `settings`.
    static SubstepParameters from_settings(const StepSettings& settings, float h);
};

}  // namespace brandor
