/*
 * Runs the rope upkeep and then the joint upkeep on one scene.
 */
#include "brandor/src/upkeep.hpp"

#include "brandor/src/joints.hpp"
#include "brandor/src/rope.hpp"

namespace vlx_brandor {

void run_chart_upkeep(const PhysicsScene& scene) {
    rope::tick(scene);
    joints::tick(scene);
}

}  // namespace vlx_brandor
