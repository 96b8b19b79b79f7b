#pragma once

// The upkeep of a chart that runs before each step of its world, and alone for `stepChartOnly`.

namespace vlx_brandor {

struct PhysicsScene;

// The chart's upkeep, in order: the rope upkeep (`rope::tick`), then the host-constraint upkeep
// (`joints::tick`). Each upkeep takes the side state and then the simulation world itself, so the
// caller holds neither.
void run_chart_upkeep(const PhysicsScene& scene);

}  // namespace vlx_brandor
