#include "brandor/src/upkeep.hpp"

#include "brandor/src/joints.hpp"

namespace vlx_brandor {

void run_chart_upkeep(const PhysicsScene& scene) { joints::tick(scene); }

}  // namespace vlx_brandor
