/*
 * Decides which pairs may touch and rewrites their solver contacts before they are solved. For
 * each manifold the contacts are first clipped against the aperture regions of the levels and
 * ropes involved; then, if the manifold's user word carries the block-parameter flag, friction,
 * restitution and surface velocity are taken from the blocks recorded under its id, and a block
 * with a callback may ask the host. Both passes read the physics and side states through the
 * step's holds or through locks taken here. Host failures are handed to the step states, so the
 * remaining contacts are still handled.
 */
#include "brandor/src/hooks.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/dispatcher.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/rope.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace vlx_brandor {

namespace {

using fendry3d::Pose;
using fendry3d::Vec3;

// Read once per process, at the first solver-contact hook.
bool clip_disabled_in_process() {
    // Initialisation of a local static is thread-safe, so concurrent first calls agree on one
    // value; changing the environment variable later has no effect.
    static const bool NUV_CLIP_DISABLED = nuv_clip_disabled();
    return NUV_CLIP_DISABLED;
}

// Whether the clip notice has been printed in this process.
std::atomic<bool> NUV_CLIP_FIRST_DROP{false};

// A neutralised contact lies this far apart, metres, so it never pushes.
constexpr float NEUTRALISED_DISTANCE = 10.0f;

constexpr const char* NO_LEVEL_ORIGIN = "level record has no origin";
constexpr const char* NO_PARENT_BODY = "No rigid body for the collider's parent handle";
constexpr const char* NO_VOXEL_COLLIDER = "No voxel collider for the block id";

// The pointer leads into the map, so it is valid only while the caller holds the side state.
// Callers treat null differently: clipping and the fake velocity skip the level, while the block
// parameters panic.
const ActiveLevelColliderInfo* level_record(const CorvelSceneData& side, std::int64_t key) {
    const auto found = side.level_records.find(key);
    return found == side.level_records.end() ? nullptr : &found->second;
}

// The sub-level id of a level as the key of its level record.
std::int64_t record_key(std::uint64_t sub_level_id) { return static_cast<std::int64_t>(sub_level_id); }

// Velocity (m/s, world frame) at world point `p` of a record's moving frame at `collider_pose`:
// the record's linear and angular velocity act in its own frame.
Vec3 moving_frame_velocity(const ActiveLevelColliderInfo& record, const Pose& collider_pose, const Vec3& p) {
    if (!record.velocity.has_value()) return Vec3::zeros();
    const std::array<float, 6>& v = *record.velocity;
    // The sum is formed in the record's frame and rotated once at the end; a velocity takes no
    // translation. With linear (1, 0, 0), angular (0, 2, 0) and local point (0, 0, 3), the cross
    // product is (6, 0, 0) and the result (7, 0, 0) before rotation.
    const Vec3 local = collider_pose.inverse_transform_point(p);
    const Vec3 linear{v[0], v[1], v[2]};
    const Vec3 angular{v[3], v[4], v[5]};
    return collider_pose.rotation.rotate(linear + angular.cross(local));
}

// The velocity at `p` of the parent body of a side, or zero without one.
Vec3 parent_velocity(const brandor::RigidBodySet& bodies, const std::optional<brandor::RigidBodyHandle>& parent,
                     const Vec3& p) {
    // A side without a parent is legitimate and stands still, but a handle that finds no body
    // stops the step.
    if (!parent.has_value()) return Vec3::zeros();
    const brandor::RigidBody* body = bodies.get(*parent);
    if (body == nullptr) fendry3d::panic(NO_PARENT_BODY);
    return body->velocity_at_point(p);
}

// The current thread's host environment: the thread is inside the host's `step` call.
JNIEnv* current_env(JavaVM& vm) {
    void* env = nullptr;
    // GetEnv does not attach a thread; it fails on one the virtual machine does not know, and that
    // ends in the panic.
    if (vm.GetEnv(&env, JNI_VERSION_1_6) != JNI_OK || env == nullptr) {
        fendry3d::panic("the host environment of the stepping thread could not be obtained");
    }
    return static_cast<JNIEnv*>(env);
}

// Takes the host's pending exception, if any, as a global reference, leaving none pending.
jthrowable take_host_exception(JNIEnv* env) {
    if (!env->ExceptionCheck()) return nullptr;
    const jthrowable thrown = env->ExceptionOccurred();
    // The exception must be cleared before the global reference is made, since JNI permits few
    // calls while one is pending. The local reference would not outlive this native call, hence
    // the global one, which the caller then owns.
    env->ExceptionClear();
    if (thrown == nullptr) return nullptr;
    const auto global = static_cast<jthrowable>(env->NewGlobalRef(thrown));
    env->DeleteLocalRef(thrown);
    // Making the global reference can itself fail and raise; that second exception is cleared too,
    // and the result may then be null.
    if (env->ExceptionCheck()) env->ExceptionClear();
    return global;
}

// Asks the host for one contact. A host that throws or answers badly is kept in the step states
// (outside a step the failure is raised at once) and the contact gets no answer.
std::optional<OnCollisionResult> ask_host(JNIEnv* env, StepStates& step_states, const VoxelColliderData& voxel,
                                          const OnCollisionArgs& args) {
    try {
        // Unwinding ends this scope before the handler below runs, so the pending exception is
        // collected outside it.
        const HostCallbackScope in_callback;
        return call_on_collision(env, voxel, args);
    } catch (const std::exception& failure) {
        step_states.contain(HostCallbackError(env, failure.what(), take_host_exception(env)));
        return std::nullopt;
    }
}

}  // namespace

// Only the exact text "1" switches clipping off; "true" or "01" leaves it on.
bool nuv_clip_disabled() {
    const char* value = std::getenv("NUV_DISABLE_CLIP");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

CorvelPhysicsHooks::CorvelPhysicsHooks(std::shared_ptr<SideState> side_state,
                                       std::shared_ptr<CorvelManifoldInfoMap> manifold_records,
                                       std::shared_ptr<JavaVM> vm, std::uint64_t world_serial,
                                       std::shared_ptr<StepStates> step_states)
    : side_state_(std::move(side_state)),
      manifold_records_(std::move(manifold_records)),
      vm_(std::move(vm)),
      world_serial_(world_serial),
      step_states_(std::move(step_states)) {}

std::optional<brandor::SolverFlags> CorvelPhysicsHooks::filter_contact_pair(
    const brandor::PairFilterContext& context) const {
    if (!nuv_ext::portal_rim_contact_allowed(world_serial_, context.rigid_body1, context.rigid_body2)) return std::nullopt;
    return brandor::SolverFlags::COMPUTE_IMPULSES;
}

bool CorvelPhysicsHooks::filter_intersection_pair(const brandor::PairFilterContext&) const { return true; }

void CorvelPhysicsHooks::modify_solver_contacts(brandor::ContactModificationContext& context) const {
    // Inside a step the states are read through the step's holds; called on its own, the hook takes
    // them itself.
    std::optional<PhysicsStateLock::ReadGuard> state_hold;
    // Both guards are declared out here so that they outlive the pointers taken from them. The
    // physics state is locked first and released last.
    std::optional<SideState::ReadGuard> side_hold;
    const PhysicsState* state = step_states_->state();
    const CorvelSceneData* side = step_states_->side();
    // If either hold is absent, both states are locked afresh, so the two pointers come from the
    // same source.
    if (state == nullptr || side == nullptr) {
        state_hold.emplace(physics_state().read());
        side_hold.emplace(side_state_->read());
        state = &**state_hold;
        side = &**side_hold;
    }

    if (!clip_disabled_in_process()) {
        // Clipping goes first. A neutralised contact stays in the list, and the pass below leaves
        // its distance alone and multiplies its zero friction, which remains zero.
        clip(*side, context);
        if (context.solver_contacts.empty()) return;
    }
    if ((context.user_data & 1u) != 0) apply_block_params(*state, *side, context);
}

void CorvelPhysicsHooks::clip(const CorvelSceneData& side, brandor::ContactModificationContext& context) const {
    const auto clip_side = [&](brandor::ColliderHandle handle, brandor::ColliderHandle other_handle) {
        const brandor::Collider* collider = context.colliders.get(handle);
        if (collider == nullptr) return;
        if (const LevelCollider* level = as_level_collider(*collider->shape)) {
            // A chart's world has no sub-level id and therefore no record to take regions from.
            if (!level->sub_level_id.has_value()) return;
            const ActiveLevelColliderInfo* record = level_record(side, record_key(*level->sub_level_id));
            if (record == nullptr) return;
            // Regions filed under this collider replace the record's general ones instead of
            // adding to them; an empty list filed here therefore turns clipping off for this
            // collider.
            const auto own = record->collider_clip_regions.find(handle);
            const std::vector<NuvClipRegion>& regions =
                own != record->collider_clip_regions.end() ? own->second : record->clip_regions;
            nuv_neutralize(context.solver_contacts, regions, record_key(*level->sub_level_id));
            return;
        }
        // The rope marker bit; the low 64 bits hold the rope id.
        if ((collider->user_data & rope::ROPE_MARKER) == 0) return;
        // A rope segment is never clipped against a chart's world.
        if (const brandor::Collider* other = context.colliders.get(other_handle)) {
            const LevelCollider* other_level = as_level_collider(*other->shape);
            if (other_level != nullptr && !other_level->sub_level_id.has_value()) return;
        }
        // The narrowing cast discards the marker and keeps the rope id. A rope may have an owner
        // at each end, and both clip it; the same owner twice does no harm, as neutralising a
        // contact again changes nothing.
        const RopeClipOwners owners = rope::clip_owners(side, static_cast<std::uint64_t>(collider->user_data));
        for (const std::optional<std::int64_t>& owner : {owners.start, owners.end}) {
            if (!owner.has_value()) continue;
            if (const ActiveLevelColliderInfo* record = level_record(side, *owner)) {
                nuv_neutralize(context.solver_contacts, record->clip_regions, *owner);
            }
        }
    };
    // Each side brings its own regions, so the pair is visited in both orders over the same
    // contacts.
    clip_side(context.collider1, context.collider2);
    clip_side(context.collider2, context.collider1);
}

void CorvelPhysicsHooks::apply_block_params(const PhysicsState& state, const CorvelSceneData& side,
                                            brandor::ContactModificationContext& context) const {
    // Undoes the packing of the user word: id 21 with the flag set is 43, and 43 >> 1 gives 21
    // again.
    const std::uint64_t manifold_id = context.user_data >> 1;
    const brandor::Collider* collider1 = context.colliders.get(context.collider1);
    if (collider1 == nullptr) fendry3d::panic("No collider A!");
    const brandor::Collider* collider2 = context.colliders.get(context.collider2);
    if (collider2 == nullptr) fendry3d::panic("No collider B!");
    const LevelCollider* level1 = as_level_collider(*collider1->shape);
    const LevelCollider* level2 = as_level_collider(*collider2->shape);
    if (level1 == nullptr && level2 == nullptr) return;

    const Vec3 n = context.normal;
    bool drop = false;
    for (brandor::SolverContact& contact : context.solver_contacts) {
        const Vec3 p = contact.point;
        const Vec3 side1_velocity = parent_velocity(context.bodies, context.rigid_body1, p) +
                                    get_fake_velocity(side, p, collider1->position, level1);
        const Vec3 side2_velocity = parent_velocity(context.bodies, context.rigid_body2, p) +
                                    get_fake_velocity(side, p, collider2->position, level2);
        // Only motion along the normal counts, whichever way it points. With normal (0, 1, 0) and
        // vertical speeds of −3 and 1, the impact speed is 4; sliding adds nothing.
        const float impact_speed = std::fabs(n.dot(side1_velocity) - n.dot(side2_velocity));

        // Neutral starting values, so that a side without a level leaves the result alone:
        // frictions multiply, restitutions take the larger. Block frictions 0.5 and 0.8 on a
        // contact of friction 1 give 0.4.
        Vec3 velocity = Vec3::zeros();
        float friction = 1.0f;
        float restitution = 0.0f;
        if (level1 != nullptr) {
            const BlockParams params = handle_block_params(state, side, collider1->position, *level1, p, manifold_id,
                                                           impact_speed, true);
            velocity = params.surface_velocity;
            friction = params.friction;
            // fmax, not a comparison: a NaN restitution is ignored.
            restitution = std::fmax(params.restitution, 0.0f);
            drop = drop || params.drop_contacts;
        }
        if (level2 != nullptr) {
            const BlockParams params = handle_block_params(state, side, collider2->position, *level2, p, manifold_id,
                                                           impact_speed, false);
            // The second side is subtracted because the solver contact carries one relative
            // velocity: two surfaces moving alike at 2 m/s cancel to zero.
            velocity = velocity - params.surface_velocity;
            friction = friction * params.friction;
            restitution = std::fmax(restitution, params.restitution);
            drop = drop || params.drop_contacts;
        }
        // Takes out the part along the normal, which presumes a unit normal: (3, 2, 0) with normal
        // (0, 1, 0) leaves (3, 0, 0).
        contact.tangent_velocity = velocity - n * velocity.dot(n);
        contact.friction = contact.friction * friction;
        contact.restitution = std::fmax(contact.restitution, restitution);
    }
    // Only now, with every contact (and so every host call) handled.
    if (drop) context.solver_contacts.clear();
}

void CorvelPhysicsHooks::nuv_neutralize(std::vector<brandor::SolverContact>& contacts,
                                        std::span<const NuvClipRegion> regions, std::int64_t host_id) {
    if (regions.empty()) return;
    std::size_t neutralised = 0;
    for (brandor::SolverContact& contact : contacts) {
        for (const NuvClipRegion& region : regions) {
            if (!region.contains(contact.point)) continue;
            contact.dist = NEUTRALISED_DISTANCE;
            contact.friction = 0.0f;
            contact.restitution = 0.0f;
            contact.tangent_velocity = Vec3::zeros();
            ++neutralised;
            // One region is enough; stopping here also counts a contact in overlapping regions
            // once.
            break;
        }
    }
    // The exchange runs only when something was neutralised, and it returns false to a single
    // caller, so concurrent hooks print one notice per process.
    if (neutralised != 0 && !NUV_CLIP_FIRST_DROP.exchange(true)) {
        std::fprintf(stderr, "[nuv-natives] aperture clip ACTIVE: first neutralize, %zu contact(s) for body %lld\n",
                     neutralised, static_cast<long long>(host_id));
        std::fflush(stderr);
    }
}

Vec3 CorvelPhysicsHooks::get_fake_velocity(const CorvelSceneData& side, const Vec3& p, const Pose& collider_pose,
                                           const LevelCollider* level) {
    if (level == nullptr || !level->sub_level_id.has_value()) return Vec3::zeros();
    const ActiveLevelColliderInfo* record = level_record(side, record_key(*level->sub_level_id));
    if (record == nullptr) return Vec3::zeros();
    return moving_frame_velocity(*record, collider_pose, p);
}

// Works out what one side's block contributes at one contact. Each early return still carries the
// level's own frame velocity, so a moving level drags its contacts even when its block is unknown.
BlockParams CorvelPhysicsHooks::handle_block_params(const PhysicsState& state, const CorvelSceneData& side,
                                                    const Pose& collider_pose, const LevelCollider& level,
                                                    const Vec3& point, std::uint64_t manifold_id, float impact_speed,
                                                    bool first_side) const {
    Vec3 frame_velocity = Vec3::zeros();
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    bool own_chunks = false;
    if (level.sub_level_id.has_value()) {
        const ActiveLevelColliderInfo* record = level_record(side, record_key(*level.sub_level_id));
        if (record == nullptr) fendry3d::panic(NO_ENTRY_FOR_KEY);
        if (!record->origin.has_value()) fendry3d::panic(NO_LEVEL_ORIGIN);
        origin = *record->origin;
        frame_velocity = moving_frame_velocity(*record, collider_pose, point);
        own_chunks = record->own_chunks.has_value();
    }
    // The answer when no block can be named: friction 1 and restitution 0 leave the contact's own
    // values as they were.
    const BlockParams plain{frame_velocity, 1.0f, false, 0.0f};

    const std::optional<CorvelManifoldInfo> info = manifold_records_->find(manifold_id);
    if (!info.has_value()) return plain;
    const std::uint64_t block_id = first_side ? info->block_id1 : info->block_id2;
    const std::uint64_t other_id = first_side ? info->block_id2 : info->block_id1;
    const BlockPos& block_pos = first_side ? info->block_pos1 : info->block_pos2;
    const BlockPos& other_pos = first_side ? info->block_pos2 : info->block_pos1;
    // Block ids count from 1 and 0 means no block. Zero is tested first because subtracting 1 from
    // it would wrap around. With 10 colliders, ids 1 to 10 pass and 11 gets the plain answer.
    if (block_id == 0 || block_id - 1 >= state.voxel_colliders.colliders.size()) return plain;
    const VoxelColliderData* voxel = state.voxel_colliders.get(block_id - 1, block_pos);
    if (voxel == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
    BlockParams params{frame_velocity, voxel->friction, false, voxel->restitution};
    // A contraption's blocks never call the host.
    if (own_chunks || voxel->callback == nullptr) return params;

    // Checked only here, so blocks without a callback work with no virtual machine at hand.
    if (vm_ == nullptr) fendry3d::panic("No current step env!");
    if (voxel->contact_method == nullptr) fendry3d::panic("No contact method!");
    const Vec3 local = collider_pose.inverse_transform_point(point);
    OnCollisionArgs args;
    args.block = block_pos;
    args.other_block = other_pos;
    // The host expects block coordinates, so the origin is added back: local x 0.5 with origin 100
    // gives 100.5. Widening before the addition keeps the fraction, which a float would lose at
    // large coordinates.
    args.point = {static_cast<double>(local.x) + origin[0], static_cast<double>(local.y) + origin[1],
                  static_cast<double>(local.z) + origin[2]};
    args.impact_speed = static_cast<double>(impact_speed);
    args.other_is_block = other_id != 0;
    const std::optional<OnCollisionResult> answer = ask_host(current_env(*vm_), *step_states_, *voxel, args);
    // Without an answer the block's own friction and restitution stand and the contacts are kept.
    if (!answer.has_value()) return params;
    const Vec3 host_velocity{to_f32(answer->surface_velocity[0]), to_f32(answer->surface_velocity[1]),
                             to_f32(answer->surface_velocity[2])};
    // The host answers in the level's frame, so its velocity is rotated into the world before the
    // frame's own is added. Friction and restitution stay those of the block.
    params.surface_velocity = frame_velocity + collider_pose.rotation.rotate(host_velocity);
    // Only a positive value drops; zero, a negative number or NaN keeps the contacts.
    params.drop_contacts = answer->drop > 0.0;
    return params;
}

}  // namespace vlx_brandor
