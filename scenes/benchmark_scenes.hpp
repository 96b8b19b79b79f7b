#pragma once

// The standard scenes of the library: a tall pyramid, a field of small pyramids, a box rain, two
// zero-gravity implosions and a hinged chain. The benchmarks time them, the determinism test steps
// them with different worker counts, and the demo shows them, so all three see the same bodies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"
#include "scenes/scenes.hpp"

namespace brandor_scenes {

// Step length the standard scenes are meant to run at, seconds.
inline constexpr float SCENE_TIME_STEP = 1.0f / 60.0f;

// The standard scenes, in the order the benchmarks list them.
enum class SceneKind : uint8_t {
    // A square pyramid of unit boxes, 20 layers (2,870 boxes), on a fixed floor: one tall island.
    Pyramid,
    // 20 × 20 wall pyramids of base 10 (55 boxes each, 22,000 in all), apart from each other on one
    // floor: as many islands as pyramids.
    ManyPyramids,
    // 1,000 unit boxes, tilted and staggered in height, falling onto a floor into one heap.
    BoxRain,
    // 10 × 10 × 10 unit boxes without gravity, each thrown towards the centre of the lattice.
    Implosion1000,
    // The same with 16 × 16 × 16 boxes.
    Implosion4096,
    // 100 boxes hanging from a fixed anchor on revolute joints, released horizontally.
    JointChain,
};

// Every standard scene, in listing order.
inline constexpr std::array<SceneKind, 6> ALL_SCENES = {SceneKind::Pyramid,       SceneKind::ManyPyramids,
                                                        SceneKind::BoxRain,       SceneKind::Implosion1000,
                                                        SceneKind::Implosion4096, SceneKind::JointChain};

// A short lower_snake_case name of the scene, as the benchmarks print it.
std::string_view scene_name(SceneKind kind);

// Builds `kind` into `world`, which must be empty; sets the world's gravity for the scene. Returns
// the dynamic bodies it made, in insertion order.
std::vector<brandor::RigidBodyHandle> build_scene(brandor::World& world, SceneKind kind);

// A square pyramid of `layers` layers of boxes of half extent `half` metres, resting on the plane
// y = `base.y` and centred on (`base.x`, `base.z`): layer k from the bottom holds (layers − k)²
// boxes, each straight above the gap between four boxes of the layer below.
std::vector<brandor::RigidBodyHandle> add_square_pyramid(brandor::World& world, std::size_t layers,
                                                         const fendry3d::Vec3& base, float half = 0.5f);

// A wall pyramid in the x–y plane: rows of boxes of half extent `half` metres, `base_count` boxes in
// the bottom row and one fewer in each row above, resting on y = `base.y` and centred on `base.x`
// at depth `base.z`. Neighbours in a row stand a hair apart so that only the rows touch.
std::vector<brandor::RigidBodyHandle> add_wall_pyramid(brandor::World& world, std::size_t base_count,
                                                       const fendry3d::Vec3& base, float half = 0.5f);

// `grid` × `grid` wall pyramids of base `base_count` on a floor at y = 0, `spacing` metres apart
// centre to centre (far enough that no two pyramids touch), and the floor under them.
std::vector<brandor::RigidBodyHandle> add_pyramid_field(brandor::World& world, std::size_t grid, std::size_t base_count,
                                                        float spacing);

// A floor at y = 0 and `columns` × `columns` × `layers` unit boxes above it: columns 1.6 m apart,
// layers 1.6 m apart from 2 m up, each box shifted, tilted and set spinning a little by a fixed
// pseudo-random sequence seeded by `seed`, so that the heap they fall into is the same every run.
std::vector<brandor::RigidBodyHandle> add_box_rain(brandor::World& world, std::size_t columns, std::size_t layers,
                                                   uint32_t seed = 1);

// `side` × `side` × `side` unit boxes 1.5 m apart around the origin, each moving at `speed` m/s
// towards the origin; the world's gravity becomes zero.
std::vector<brandor::RigidBodyHandle> add_implosion(brandor::World& world, std::size_t side, float speed = 8.0f);

// A fixed anchor at `anchor` and `links` boxes of 0.4 × 0.2 × 0.2 m laid along +x from it, 0.5 m
// apart; each link hangs on the previous one (the first on the anchor) by a hinge about z placed
// half-way between them, with contacts between the two hinged bodies switched off.
std::vector<brandor::RigidBodyHandle> add_joint_chain(brandor::World& world, std::size_t links,
                                                      const fendry3d::Vec3& anchor);

// Makes the bodies of `handles` never fall asleep (as a builder's `may_sleep = false` does), so that
// every step of a settled scene still costs a full solve; the benchmarks measure scenes this way.
void keep_awake(brandor::World& world, std::span<const brandor::RigidBodyHandle> handles);

// The number of solver contacts the last step handed to the solver: the points of every manifold
// that computes impulses, summed over the contact pairs.
std::size_t solver_contact_count(const brandor::World& world);

// The number of bodies in awake islands.
std::size_t awake_body_count(const brandor::World& world);

}  // namespace brandor_scenes
