/*
 * Turns the overlap between a chart's fluid blocks and its sub-levels' blocks into forces on the
 * sub-levels' bodies. For each sub-level the old forces are cleared, the block pairs are searched
 * once, and two passes over the same pairs add drag and then lift. Both passes cut the sub-level's
 * block into sample boxes and measure each against the fluid block. Only the accumulated force and
 * torque of a body change here, so its pose and velocities stay the same throughout both passes.
 */
#include "brandor/src/buoyancy.hpp"

#include "brandor/src/algo.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/upkeep.hpp"
#include "brandor/src/with_handle.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/panic.hpp"

#include <optional>

namespace vlx_brandor {

namespace {

// The pair search against the chart's fluid octrees uses no margin.
constexpr float BUOYANCY_PAIR_MARGIN = 0.0f;

// The world-frame geometry of one sample against one fluid block: the submerged volume (m³) and the
// lever arm from the centre of mass (metres); absent when the sample misses the block.
struct SampleContact {
    float volume = 0.0f;
    fendry3d::Vec3 arm;
};

std::optional<SampleContact> sample_contact(const BuoyancySample& sample, const dovrak::BlockPos& fluid_block,
                                            const brandor::RigidBody& body) {
    // Only the sample's centre turns with the body. The box around it stays aligned to the world
    // axes, which keeps the overlap a plain box intersection. A sample of half size 0.5 centred at
    // height 1.25 reaches down to 0.75, so over a fluid block from 0 to 1, aligned in x and z, it
    // has 0.25 m³ submerged.
    const fendry3d::Vec3 world = body.position.transform_point(sample.point);
    const fendry3d::Vec3 h{sample.half_size, sample.half_size, sample.half_size};
    const fendry3d::Vec3 b{static_cast<float>(fluid_block.x), static_cast<float>(fluid_block.y),
                           static_cast<float>(fluid_block.z)};
    const fendry3d::Aabb sample_box(world - h, world + h);
    const fendry3d::Aabb block_box(b, b + fendry3d::Vec3{1.0f, 1.0f, 1.0f});
    const std::optional<fendry3d::Aabb> overlap = sample_box.intersection(block_box);
    if (!overlap.has_value()) return std::nullopt;
    // The arm ends at the sample's centre, not the overlap's, so the depth of immersion changes
    // the size of a force but not where it acts.
    return SampleContact{overlap->volume(), world - body.world_center_of_mass};
}

bool is_zero(const fendry3d::Vec3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// Adds `force` at lever arm `arm` when it is not zero and the body is dynamic.
void add_force(brandor::RigidBody& body, const fendry3d::Vec3& force, const fendry3d::Vec3& arm) {
    if (is_zero(force) || !body.is_dynamic()) return;
    // A force off the centre of mass also turns the body: (0, 1, 0) at arm (1, 0, 0) adds the
    // torque (0, 0, 1).
    body.user_force += force;
    body.user_torque += arm.cross(force);
}

void treat_sub_level(std::int64_t id, const PhysicsState& state, const CorvelSceneData& side,
                     brandor::World& simulation) {
    const auto body_id = side.body_ids.find(id);
    const auto record_it = side.level_records.find(id);
    // An id lacking a body mapping or a level record is skipped, while a mapped one with
    // incomplete data fails below, before its old forces are touched.
    if (body_id == side.body_ids.end() || record_it == side.level_records.end()) return;
    const ActiveLevelColliderInfo& record = record_it->second;

    brandor::RigidBody* body = simulation.bodies.get_mut(body_id->second);
    if (body == nullptr) fendry3d::panic("No body with given handle!");
    if (!record.origin.has_value()) fendry3d::panic("No center of mass for body!");
    if (!record.min.has_value() || !record.max.has_value()) fendry3d::panic("No local bounds for body!");

    // Cleared before the pair search, so that a sub-level that has left the fluid does not keep
    // its last forces when the empty result returns early.
    body->user_force = fendry3d::Vec3{};
    body->user_torque = fendry3d::Vec3{};

    const std::vector<BlockPair> pairs =
        find_collision_pairs(record, nullptr, body->position, BUOYANCY_PAIR_MARGIN, PAIR_SEARCH_PARALLEL_THRESHOLD,
                             true, side, record.chart);
    if (pairs.empty()) return;

    const dovrak::BlockPos& lo = *record.min;
    const dovrak::BlockPos& hi = *record.max;
    const std::int64_t size = bounds_size(lo, hi);

    // Drag first, for every pair.
    for (const auto& [fluid_block, own_block] : pairs) {
        for (const BuoyancySample& sample : buoyancy_samples(own_block, *record.origin, size)) {
            const std::optional<SampleContact> contact = sample_contact(sample, fluid_block, *body);
            if (!contact.has_value()) continue;
            // The velocity of the sample's own point, spin included, so a body turning on the spot
            // is slowed too. At 2 m/s with 0.125 m³ submerged the drag is 1.7 × 0.125 × 2 = 0.425
            // N against the motion.
            const fendry3d::Vec3 velocity = body->linear_velocity + body->angular_velocity.cross(contact->arm);
            add_force(*body, velocity * (-BUOYANCY_DRAG * contact->volume), contact->arm);
        }
    }

    // Then lift, from each submerged block's own buoyancy factor.
    const auto chart = side.chart_data.find(record.chart);
    if (chart == side.chart_data.end()) return;
    for (const auto& [fluid_block, own_block] : pairs) {
        const dovrak::ChunkSection* section = chart->second.get_chunk(
            dovrak::section_coord(own_block.x), dovrak::section_coord(own_block.y), dovrak::section_coord(own_block.z));
        if (section == nullptr) continue;
        const std::uint32_t block_id = section->get(own_block.x, own_block.y, own_block.z).block_id;
        // Table slots start at block id 1, so id 0 must be dropped before the unsigned subtraction
        // wraps.
        if (block_id == 0) continue;
        const VoxelColliderData* kind = state.voxel_colliders.get(block_id - 1, own_block);
        if (kind == nullptr) continue;
        const float buoyancy = kind->buoyancy;
        for (const BuoyancySample& sample : buoyancy_samples(own_block, *record.origin, size)) {
            const std::optional<SampleContact> contact = sample_contact(sample, fluid_block, *body);
            if (!contact.has_value()) continue;
            // Always along world +y, whatever the gravity.
            const float lift = buoyancy * contact->volume * BUOYANCY_LIFT;
            add_force(*body, fendry3d::Vec3{0.0f, lift, 0.0f}, contact->arm);
        }
    }
}

}  // namespace

std::vector<BuoyancySample> buoyancy_samples(const dovrak::BlockPos& block, const std::array<double, 3>& origin,
                                             std::int64_t size) {
    // The origin is subtracted in double and only the small difference is narrowed: as a float,
    // 20000000.5 would already lose its half.
    const fendry3d::Vec3 centre{static_cast<float>(static_cast<double>(block.x) + 0.5 - origin[0]),
                                static_cast<float>(static_cast<double>(block.y) + 0.5 - origin[1]),
                                static_cast<float>(static_cast<double>(block.z) + 0.5 - origin[2])};
    // Bounds are inclusive, so a 4×4×4 level has size 3 + 3 + 3 = 9 and is still sampled finely,
    // while 5×4×4 gives 10 and is not. One coarse box and eight fine ones both fill 1 m³.
    if (size > BUOYANCY_SAMPLING_SIZE_LIMIT) return {BuoyancySample{centre, BUOYANCY_COARSE_HALF_SIZE}};
    std::vector<BuoyancySample> samples;
    samples.reserve(8);
    // The three low bits of `i` choose the signs: 5 is binary 101, giving the offset (0.25, -0.25,
    // 0.25).
    for (int i = 0; i < 8; ++i) {
        const fendry3d::Vec3 sign{(i & 1) != 0 ? 1.0f : -1.0f, (i & 2) != 0 ? 1.0f : -1.0f,
                                  (i & 4) != 0 ? 1.0f : -1.0f};
        samples.push_back({centre + sign * BUOYANCY_FINE_OFFSET, BUOYANCY_FINE_HALF_SIZE});
    }
    return samples;
}

void buoyancy_tick(jlong handle) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    run_chart_upkeep(*scene);

    // Declared after `scene`, so it is released before the shared pointer lets go of the scene.
    const StateReadSideReadSimulationWrite hold(*scene);
    const PhysicsState& state = hold.state();
    const CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();

    const auto chart = side.sub_levels.find(scene->chart_id);
    if (chart == side.sub_levels.end()) return;
    for (const std::int64_t id : chart->second) treat_sub_level(id, state, side, simulation);
}

}  // namespace vlx_brandor

extern "C" {

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_tick(JNIEnv* env, jclass, jlong scene) {
    vlx_brandor::run_export(env, [&] { vlx_brandor::buoyancy_tick(scene); });
}

}  // extern "C"
