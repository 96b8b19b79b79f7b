#include "brandor/src/nuv_world_registry.hpp"

namespace vlx_brandor {

// Heap-allocated and never freed: exports may still run while the process exits.
WorldRegistry& REGISTRY = *new WorldRegistry();

}  // namespace vlx_brandor
