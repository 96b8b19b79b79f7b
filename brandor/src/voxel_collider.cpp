#include "brandor/src/voxel_collider.hpp"

#include "brandor/src/host_ranges.hpp"
#include "brandor/src/physics_state.hpp"
#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace vlx_brandor {

namespace {

// The most voxel colliders the table holds: block ids, index + 1, are 16 bits.
constexpr std::size_t MAX_VOXEL_COLLIDERS = 0xFFFF;
constexpr const char* TABLE_FULL = "too many voxel colliders: block ids hold at most 65535";

// Doubles in a host box: min x, y, z, then max x, y, z.
constexpr std::size_t BOX_LENGTH = 6;
// Doubles the host's answer to onCollision must hold.
constexpr std::size_t ON_COLLISION_RESULT_LENGTH = 4;

// The table slot of a host index; negative indices and those at or past the end fail.
std::size_t checked_index(const VoxelColliderMap& map, jint index) {
    if (index < 0 || static_cast<std::size_t>(index) >= map.colliders.size()) {
        fendry3d::panic_index_out_of_bounds(map.colliders.size(), index);
    }
    return static_cast<std::size_t>(index);
}

// A local reference released when the scope ends, on every path.
class LocalRef {
public:
    LocalRef(JNIEnv* env, jobject object) : env_(env), object_(object) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    ~LocalRef() {
        if (object_ != nullptr) env_->DeleteLocalRef(object_);
    }
    jobject get() const { return object_; }

private:
    JNIEnv* env_;
    jobject object_;
};

// A callback object and its onCollision method, resolved before the table is locked so that no host
// code runs under the lock. The global reference is released again unless `keep` is called.
class ResolvedCallback {
public:
    ResolvedCallback(JNIEnv* env, jobject callback) : env_(env) {
        const LocalRef callback_class(env, env->GetObjectClass(callback));
        if (callback_class.get() == nullptr || env->ExceptionCheck()) {
            fendry3d::panic("the callback object's class could not be obtained");
        }
        method_ = env->GetMethodID(static_cast<jclass>(callback_class.get()), ON_COLLISION_NAME, ON_COLLISION_SIGNATURE);
        if (method_ == nullptr || env->ExceptionCheck()) {
            fendry3d::panic("the callback object has no method onCollision(IIIIIIDDDDZ)[D");
        }
        global_ = env->NewGlobalRef(callback);
        if (global_ == nullptr || env->ExceptionCheck()) {
            fendry3d::panic("no global reference to the callback object could be made");
        }
    }
    ResolvedCallback(const ResolvedCallback&) = delete;
    ResolvedCallback& operator=(const ResolvedCallback&) = delete;
    ~ResolvedCallback() {
        if (global_ != nullptr) env_->DeleteGlobalRef(global_);
    }

    jmethodID method() const { return method_; }
    // Hands the global reference over to the table, which holds it for the life of the process.
    jobject keep() { return std::exchange(global_, nullptr); }

private:
    JNIEnv* env_;
    jmethodID method_ = nullptr;
    jobject global_ = nullptr;
};

jint new_voxel_collider(JNIEnv* env, jboolean is_fluid, jobject callback, jboolean per_position, jdouble friction,
                        jdouble buoyancy, jdouble restitution) {
    PhysicsStateLock& state = physics_state();
    std::optional<ResolvedCallback> resolved;
    if (callback != nullptr) resolved.emplace(env, callback);

    VoxelColliderData data;
    data.friction = to_f32(friction);
    data.buoyancy = to_f32(buoyancy);
    data.restitution = to_f32(restitution);
    // Every contact with such a block would carry the number into the solver.
    if (!std::isfinite(data.friction)) fendry3d::panic("friction must be finite");
    if (!std::isfinite(data.buoyancy)) fendry3d::panic("buoyancy must be finite");
    if (!std::isfinite(data.restitution)) fendry3d::panic("restitution must be finite");
    host_ranges::narrowed(friction, host_ranges::FRICTION);
    host_ranges::narrowed(buoyancy, host_ranges::BUOYANCY);
    host_ranges::narrowed(restitution, host_ranges::RESTITUTION);
    data.is_fluid = to_bool(is_fluid);
    data.per_position = to_bool(per_position);

    auto hold = state.write();
    // A block entry keeps index + 1 in its 16-bit block id: no block could name a collider past it.
    // Checked before the state is changed, so the refusal leaves the lock usable.
    if (hold.view().voxel_colliders.colliders.size() >= MAX_VOXEL_COLLIDERS) fendry3d::panic(TABLE_FULL);
    std::vector<std::optional<VoxelColliderData>>& colliders = hold.change().voxel_colliders.colliders;
    const std::size_t index = colliders.size();
    // Room first, so the callback's global reference is never handed over and then lost; the room
    // grows by doubling, so that filling the table takes linear time.
    if (colliders.capacity() == index) colliders.reserve(std::max<std::size_t>(2 * index, 16));
    if (resolved.has_value()) {
        data.contact_method = resolved->method();
        data.callback = resolved->keep();
    }
    colliders.emplace_back(std::move(data));
    return static_cast<jint>(index);
}

void add_voxel_collider_box(JNIEnv* env, jint index, jdoubleArray box) {
    PhysicsStateLock& state = physics_state();
    std::array<double, BOX_LENGTH> values{};
    read_doubles(env, box, values, "box");
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(values[axis]) || !std::isfinite(values[axis + 3]) || values[axis] > values[axis + 3]) {
            fendry3d::panic("box must be finite with its minimum not above its maximum");
        }
    }
    const fendry3d::Aabb narrowed(host_ranges::narrowed(values[0], values[1], values[2], host_ranges::BLOCK_BOX),
                                  host_ranges::narrowed(values[3], values[4], values[5], host_ranges::BLOCK_BOX));

    auto hold = state.write();
    const std::size_t slot = checked_index(hold.view().voxel_colliders, index);
    std::optional<VoxelColliderData>& entry = hold.change().voxel_colliders.colliders[slot];
    if (entry.has_value()) entry->boxes.push_back(narrowed);
}

void clear_voxel_collider_boxes(jint index) {
    PhysicsStateLock& state = physics_state();
    auto hold = state.write();
    const std::size_t slot = checked_index(hold.view().voxel_colliders, index);
    std::optional<VoxelColliderData>& entry = hold.change().voxel_colliders.colliders[slot];
    if (entry.has_value()) entry->boxes.clear();
}

}  // namespace

OnCollisionResult call_on_collision(JNIEnv* env, const VoxelColliderData& collider, const OnCollisionArgs& args) {
    if (collider.contact_method == nullptr || collider.callback == nullptr) fendry3d::panic("No contact method!");
    std::array<jvalue, 11> arguments{};
    arguments[0].i = args.block.x;
    arguments[1].i = args.block.y;
    arguments[2].i = args.block.z;
    arguments[3].i = args.other_block.x;
    arguments[4].i = args.other_block.y;
    arguments[5].i = args.other_block.z;
    arguments[6].d = args.point[0];
    arguments[7].d = args.point[1];
    arguments[8].d = args.point[2];
    arguments[9].d = args.impact_speed;
    arguments[10].z = args.other_is_block ? JNI_TRUE : JNI_FALSE;

    // A step may call back thousands of times within one native frame, so each answer's local
    // reference is released at once rather than when the frame ends.
    const LocalRef answer(env, env->CallObjectMethodA(collider.callback, collider.contact_method, arguments.data()));
    if (env->ExceptionCheck()) fendry3d::panic("onCollision threw an exception");

    std::array<double, ON_COLLISION_RESULT_LENGTH> values{};
    read_doubles(env, static_cast<jdoubleArray>(answer.get()), values, "onCollision result");
    // The surface velocity enters the solver as a contact's target velocity.
    host_ranges::narrowed(values[0], values[1], values[2], host_ranges::SURFACE_VELOCITY);
    return {{values[0], values[1], values[2]}, values[3]};
}

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT jint JNICALL Java_velatrix_brandor_Brandor3D_newVoxelCollider(JNIEnv* env, jclass, jboolean is_fluid,
                                                                        jobject callback, jboolean per_position,
                                                                        jdouble friction, jdouble buoyancy,
                                                                        jdouble restitution) {
    return run_export(env, [&] {
        return vlx_brandor::new_voxel_collider(env, is_fluid, callback, per_position, friction, buoyancy,
                                               restitution);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(JNIEnv* env, jclass, jint index,
                                                                           jdoubleArray box) {
    run_export(env, [&] { vlx_brandor::add_voxel_collider_box(env, index, box); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_clearVoxelColliderBoxes(JNIEnv* env, jclass, jint index) {
    run_export(env, [&] { vlx_brandor::clear_voxel_collider_boxes(index); });
}

}  // extern "C"
