#include "engine/brandor/dynamics/solver/substep_parameters.hpp"

#include "fendry3d/math.hpp"

namespace brandor {

namespace {

// 2π as the nearest f32, the value the contact and joint softness are specified with.
constexpr float TWO_PI_F32 = 6.2831855f;

}  // namespace

SubstepParameters SubstepParameters::from_settings(const StepSettings& settings, float h) {
    SubstepParameters p;
    p.dt = h;
    p.inv_dt = fendry3d::inv(h);
    p.half_dt = h / 2.0f;
    p.allowed_linear_error = settings.allowed_linear_error * settings.length_scale;
    // An uncapped corrective velocity stays uncapped whatever the length unit.
    p.max_corrective_velocity_bound = settings.max_corrective_velocity == fendry3d::F32_MAX
                                          ? -fendry3d::F32_MAX
                                          : -(settings.max_corrective_velocity * settings.length_scale);
    p.warm_start_factor = settings.warm_start_factor;

    const float omega = TWO_PI_F32 * settings.contact_frequency;
    const float zeta = settings.contact_damping;
    p.erp_inv_dt = omega / (h * omega + 2.0f * zeta);
    const float erp = h * p.erp_inv_dt;
    if (erp == 0.0f) {
        p.cfm_factor = 1.0f;
    } else {
        // 1 / (1 + k² / ((k + 1) · 4ζ²)) with k = 1/erp − 1, written as 1 / (1 + 1/x) with
        // x = hω(hω + 2ζ): the same value, but it stays finite where k² or 4ζ² would overflow or
        // underflow for extreme frequencies, ratios or time steps.
        const float x = h * omega * (h * omega + 2.0f * zeta);
        p.cfm_factor = 1.0f / (1.0f + 1.0f / x);
    }
    return p;
}

}  // namespace brandor
