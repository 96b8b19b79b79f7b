#include "brandor/src/nuv_ext.hpp"

#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vlx_brandor {

namespace nuv_ext {
namespace {

// The identities of every rim's cuboids, behind their own reader-writer lock. Heap-allocated and
// never freed: steps may still run while the process exits.
struct RimShapeSet {
    std::shared_mutex mutex;
    std::unordered_set<const fendry3d::Shape*> shapes;
    // The set's size, read without the lock: a world without rims asks nothing of the lock, which
    // every level pair of every step would otherwise share.
    std::atomic<std::size_t> count{0};
};
RimShapeSet& NUV_PORTAL_RIM_SHAPES = *new RimShapeSet();

}  // namespace

bool is_portal_rim_shape(const fendry3d::Shape* shape) {
    if (NUV_PORTAL_RIM_SHAPES.count.load(std::memory_order_acquire) == 0) return false;
    const std::shared_lock<std::shared_mutex> hold(NUV_PORTAL_RIM_SHAPES.mutex);
    return NUV_PORTAL_RIM_SHAPES.shapes.contains(shape);
}

void add_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes) {
    const std::unique_lock<std::shared_mutex> hold(NUV_PORTAL_RIM_SHAPES.mutex);
    NUV_PORTAL_RIM_SHAPES.shapes.insert(shapes.begin(), shapes.end());
    NUV_PORTAL_RIM_SHAPES.count.store(NUV_PORTAL_RIM_SHAPES.shapes.size(), std::memory_order_release);
}

void remove_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes) {
    const std::unique_lock<std::shared_mutex> hold(NUV_PORTAL_RIM_SHAPES.mutex);
    for (const fendry3d::Shape* shape : shapes) NUV_PORTAL_RIM_SHAPES.shapes.erase(shape);
    NUV_PORTAL_RIM_SHAPES.count.store(NUV_PORTAL_RIM_SHAPES.shapes.size(), std::memory_order_release);
}

}  // namespace nuv_ext

namespace {

// A joint that locks at least one angular axis.
bool is_rigid(const brandor::ImpulseJoint& joint) {
    return (joint.data.locked_axes.bits & brandor::JointAxesMask::ANG_AXES.bits) != 0;
}

using HandleSet = std::unordered_set<brandor::RigidBodyHandle>;

std::vector<jint> connected_ids(jlong handle, jint id, bool rigid_only) {
    if (handle == 0 || id < 0) return {};
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const brandor::RigidBodyHandle ground = scene->world->ground_body;
    const SideRead side_hold(*scene);
    const CorvelSceneData& side = side_hold.side();
    const auto start = side.body_ids.find(body_key(id));
    if (start == side.body_ids.end()) return {};
    const SimulationRead simulation_hold(*scene);
    const brandor::World& simulation = simulation_hold.simulation();

    HandleSet reached{start->second};
    HandleSet host_bodies;
    if (rigid_only) {
        for (const auto& [key, body] : side.body_ids) host_bodies.insert(body);
    }
    bool changed = true;
    while (changed) {
        changed = false;
        simulation.impulse_joints.for_each([&](const brandor::ImpulseJoint& joint) {
            if (joint.body1 == ground || joint.body2 == ground) return;
            if (rigid_only &&
                (!host_bodies.contains(joint.body1) || !host_bodies.contains(joint.body2) || !is_rigid(joint))) {
                return;
            }
            if (reached.contains(joint.body1) && reached.insert(joint.body2).second) changed = true;
            if (reached.contains(joint.body2) && reached.insert(joint.body1).second) changed = true;
        });
    }

    std::vector<jint> ids;
    for (const auto& [key, body] : side.body_ids) {
        if (reached.contains(body)) ids.push_back(static_cast<jint>(key));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void set_dormant(jlong handle, jint id, bool dormant) {
    if (handle == 0 || id < 0) return;
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    brandor::RigidBodyHandle body_handle = brandor::RigidBodyHandle::invalid();
    {
        const SideRead side_hold(*scene);
        const CorvelSceneData& side = side_hold.side();
        const auto found = side.body_ids.find(body_key(id));
        if (found == side.body_ids.end()) return;
        body_handle = found->second;
    }
    const SimulationWrite simulation_hold(*scene);
    brandor::World& simulation = simulation_hold.simulation();
    brandor::RigidBody* body = simulation.bodies.get_mut(body_handle);
    if (body == nullptr) return;
    if (dormant) {
        if (body->body_type == brandor::RigidBodyType::Fixed) return;
        body->body_type = brandor::RigidBodyType::Fixed;
        body->changes.insert(brandor::RigidBodyChanges::TYPE);
        body->linear_velocity = fendry3d::Vec3{};
        body->angular_velocity = fendry3d::Vec3{};
    } else {
        if (body->body_type == brandor::RigidBodyType::Dynamic) return;
        body->body_type = brandor::RigidBodyType::Dynamic;
        body->changes.insert(brandor::RigidBodyChanges::TYPE);
        body->activation_wake();
    }
}

}  // namespace
}  // namespace vlx_brandor

extern "C" {

JNIEXPORT jintArray JNICALL Java_velatrix_brandor_BrandorExt_connectedCorvelBodyIds(JNIEnv* env, jclass, jlong scene,
                                                                                     jint id, jboolean rigid_only) {
    return vlx_brandor::run_export(env, [&]() -> jintArray {
        const std::vector<jint> ids = vlx_brandor::connected_ids(scene, id, vlx_brandor::to_bool(rigid_only));
        return vlx_brandor::new_int_array(env, ids);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setBodyDormant(JNIEnv* env, jclass, jlong scene, jint id,
                                                                       jboolean dormant) {
    vlx_brandor::run_export(env, [&] { vlx_brandor::set_dormant(scene, id, vlx_brandor::to_bool(dormant)); });
}

}  // extern "C"
