/*
 * Transposes contacts for the four-wide solver: one contact is read from each of four arrays, and
 * its fields are spread so that lane i of every output field belongs to array i.
 */
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

SolverContactGeneric SolverContactGeneric::gather_unchecked(
    const std::array<std::span<const SolverContact>, 4>& contacts, std::size_t k) {
    SolverContactGeneric out;
    for (std::size_t lane = 0; lane < 4; ++lane) {
        // Raw pointer access skips any bounds check, so the caller must keep `k` below the
        // shortest array's size. With k = 1, lane 2 takes the second contact of `contacts[2]`.
        const SolverContact& c = contacts[lane].data()[k];
        out.point.x[lane] = c.point.x;
        out.point.y[lane] = c.point.y;
        out.point.z[lane] = c.point.z;
        out.dist[lane] = c.dist;
        out.friction[lane] = c.friction;
        out.restitution[lane] = c.restitution;
        out.tangent_velocity.x[lane] = c.tangent_velocity.x;
        out.tangent_velocity.y[lane] = c.tangent_velocity.y;
        out.tangent_velocity.z[lane] = c.tangent_velocity.z;
        out.warmstart_impulse[lane] = c.warmstart_impulse;
        out.warmstart_tangent_impulse.x[lane] = c.warmstart_tangent_impulse.x;
        out.warmstart_tangent_impulse.y[lane] = c.warmstart_tangent_impulse.y;
        out.warmstart_twist_impulse[lane] = c.warmstart_twist_impulse;
        out.is_new[lane] = c.is_new;
        out.contact_id[lane] = c.contact_id;
    }
    return out;
}

}  // namespace brandor
