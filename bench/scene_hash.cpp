// Prints one hash per benchmark scene: every scene is built, stepped 200 steps of 1/60 s with the
// default step settings, once with 1 worker thread and once with 8, and the hash is FNV-1a 64 over
// the raw bits of each body's 13 floats (translation x, y, z; rotation x, y, z, w; linear velocity
// x, y, z; angular velocity x, y, z), body after body in body-set order. Two builds that print the
// same lines stepped every scene to the same bits; a line whose two hashes differ names a scene
// whose result depends on the number of threads.
//
// Usage: brandor_scene_hash [steps]

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "scenes/benchmark_scenes.hpp"
#include "scenes/voxel_scenes.hpp"

namespace {

constexpr std::size_t DEFAULT_STEPS = 200;
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

// FNV-1a 64 over the bytes of `bits`, least significant byte first.
void hash_bits(uint64_t& hash, uint32_t bits) {
    for (int byte = 0; byte < 4; ++byte) {
        hash ^= (bits >> (8 * byte)) & 0xffU;
        hash *= FNV_PRIME;
    }
}

uint64_t hash_bodies(const brandor::RigidBodySet& bodies) {
    uint64_t hash = FNV_OFFSET;
    for (const auto entry : bodies.iter()) {
        const brandor::RigidBody& body = entry.second;
        const fendry3d::Pose& pose = body.position;
        for (const float v :
             {pose.translation.x, pose.translation.y, pose.translation.z, pose.rotation.x, pose.rotation.y,
              pose.rotation.z, pose.rotation.w, body.linear_velocity.x, body.linear_velocity.y,
              body.linear_velocity.z, body.angular_velocity.x, body.angular_velocity.y, body.angular_velocity.z})
            hash_bits(hash, std::bit_cast<uint32_t>(v));
    }
    return hash;
}

// Runs `body` with the pool and an arena limited to `workers` threads.
template <typename Fn>
uint64_t with_workers(int workers, Fn body) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    tbb::task_arena arena(workers);
    uint64_t hash = 0;
    arena.execute([&] { hash = body(); });
    return hash;
}

uint64_t engine_scene(brandor_scenes::SceneKind kind, std::size_t steps) {
    brandor::World world;
    const brandor::StepSettings settings;
    brandor_scenes::build_scene(world, kind);
    for (std::size_t s = 0; s < steps; ++s) world.step(brandor_scenes::SCENE_TIME_STEP, settings);
    return hash_bodies(world.bodies);
}

uint64_t voxel_scene(brandor_scenes::VoxelSceneKind kind, std::size_t steps) {
    brandor_scenes::VoxelWorld world;
    brandor_scenes::build_voxel_scene(world, kind);
    for (std::size_t s = 0; s < steps; ++s) world.step(brandor_scenes::SCENE_TIME_STEP);
    const auto simulation = world.simulation().read();
    return hash_bodies(simulation->bodies);
}

void print(std::string_view name, uint64_t one, uint64_t eight) {
    std::printf("%-22.*s %016llx %016llx%s\n", static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(one), static_cast<unsigned long long>(eight),
                one == eight ? "" : "  differs");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t steps = argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : DEFAULT_STEPS;
    std::printf("%-22s %-16s %-16s\n", "scene", "1 worker", "8 workers");
    for (const brandor_scenes::SceneKind kind : brandor_scenes::ALL_SCENES) {
        print(brandor_scenes::scene_name(kind), with_workers(1, [&] { return engine_scene(kind, steps); }),
              with_workers(8, [&] { return engine_scene(kind, steps); }));
    }
    for (const brandor_scenes::VoxelSceneKind kind : brandor_scenes::ALL_VOXEL_SCENES) {
        print(brandor_scenes::voxel_scene_name(kind), with_workers(1, [&] { return voxel_scene(kind, steps); }),
              with_workers(8, [&] { return voxel_scene(kind, steps); }));
    }
    return 0;
}
