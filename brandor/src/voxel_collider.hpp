#pragma once

namespace vlx_brandor {

// The process-wide table of voxel colliders, the block kinds the host defines, indexed by block id
// − 1. It lives in the physics state; its entries, the per-position overrides and the exports that
// fill it arrive with the voxel-collider module's contents.
struct VoxelColliderMap {};

}  // namespace vlx_brandor
