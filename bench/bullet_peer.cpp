/*
 * Translates a finished brandor::World into Bullet objects once, in the BulletScene constructor,
 * and afterwards works on those copies alone. Bodies are made first and noted by handle, because
 * the joints that follow look up their two bodies there. Parts owns all the Bullet objects, while
 * the Bullet world and its bodies refer to one another through raw pointers, so lifetimes hang on
 * the order of its members. Scenes outside what the copy can express end in a panic rather than an
 * approximate peer.
 */
#include "bench/bullet_peer.hpp"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <map>
#include <vector>

#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor_bench {

namespace {

btVector3 to_bullet(const fendry3d::Vec3& v) { return {v.x, v.y, v.z}; }

// btQuaternion takes its scalar part last, so w goes in fourth.
btTransform to_bullet(const fendry3d::Pose& pose) {
    const fendry3d::Quat& q = pose.rotation;
    return btTransform(btQuaternion(q.x, q.y, q.z, q.w), to_bullet(pose.translation));
}

}  // namespace

// The Bullet objects of one scene, deleted in the reverse order of their making.
struct BulletScene::Parts {
    // Members are built from top to bottom, so the dispatcher and the world receive addresses of
    // objects that already exist; reordering them would break this.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broad_phase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broad_phase, &solver, &configuration};
    // Declared after the world and with users below what they use: constraints are freed before
    // bodies, and bodies before their motion states and shapes.
    std::vector<std::unique_ptr<btCollisionShape>> shapes;
    std::vector<std::unique_ptr<btDefaultMotionState>> motion_states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;

    // Runs before any member is destroyed, so the world lets go of its raw pointers while the
    // objects still live. Constraints leave first because they refer to the bodies.
    ~Parts() {
        for (auto& constraint : constraints) world.removeConstraint(constraint.get());
        for (auto& body : bodies) world.removeRigidBody(body.get());
    }
};

BulletScene::BulletScene(const brandor::World& world) : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    // Set before bodies are added, since addRigidBody hands a body the world's gravity at that
    // moment.
    p.world.setGravity(to_bullet(world.gravity));
    p.world.getSolverInfo().m_numIterations = BULLET_SOLVER_ITERATIONS;

    // The plain pointers stay valid when the owning unique_ptr moves into `bodies`: the body
    // itself does not move.
    std::map<brandor::RigidBodyHandle, btRigidBody*> by_handle;
    for (const auto [handle, body] : world.bodies.iter()) {
        std::unique_ptr<btCollisionShape> shape;
        float friction = 0.0f;
        float restitution = 0.0f;
        if (body.colliders.empty()) {
            // A body without colliders (a joint anchor) takes part in no contact.
            shape = std::make_unique<btEmptyShape>();
        } else {
            if (body.colliders.size() != 1) fendry3d::panic("the Bullet peer takes one collider per body");
            const brandor::Collider& collider = world.colliders.index(body.colliders.front());
            const fendry3d::Cuboid* cuboid = collider.shape->as_cuboid();
            const std::optional<fendry3d::Pose> offset = collider.position_wrt_parent();
            // A missing offset counts as identity; any other offset would need a compound shape.
            if (cuboid == nullptr || (offset && !(*offset == fendry3d::Pose::identity()))) {
                fendry3d::panic("the Bullet peer takes a cuboid at the body's origin");
            }
            shape = std::make_unique<btBoxShape>(to_bullet(cuboid->half_extents));
            // Bullet multiplies the two bodies' coefficients where this library averages them; the
            // scenes give every collider the same friction, so the square root on each side gives
            // the same contact friction. Restitution is zero throughout.
            friction = std::sqrt(collider.friction);
            restitution = collider.restitution;
        }

        // Bullet treats zero mass as immovable, so non-dynamic bodies get zero and keep the zero
        // inertia.
        const float mass = body.is_dynamic() ? body.mass() : 0.0f;
        btVector3 inertia(0.0f, 0.0f, 0.0f);
        if (mass > 0.0f) shape->calculateLocalInertia(mass, inertia);
        // The body takes its starting transform from this motion state.
        auto motion = std::make_unique<btDefaultMotionState>(to_bullet(body.position));
        btRigidBody::btRigidBodyConstructionInfo info(mass, motion.get(), shape.get(), inertia);
        info.m_friction = friction;
        info.m_restitution = restitution;
        info.m_linearDamping = body.linear_damping;
        info.m_angularDamping = body.angular_damping;
        auto rigid = std::make_unique<btRigidBody>(info);
        if (body.is_dynamic()) {
            rigid->setLinearVelocity(to_bullet(body.linear_velocity));
            rigid->setAngularVelocity(to_bullet(body.angular_velocity));
            rigid->setActivationState(DISABLE_DEACTIVATION);
        }
        p.world.addRigidBody(rigid.get());
        by_handle.emplace(handle, rigid.get());
        p.shapes.push_back(std::move(shape));
        p.motion_states.push_back(std::move(motion));
        p.bodies.push_back(std::move(rigid));
    }

    world.impulse_joints.for_each([&](const brandor::ImpulseJoint& joint) {
        if (!(joint.data.locked_axes == brandor::JointAxesMask::LOCKED_REVOLUTE_AXES)) {
            fendry3d::panic("the Bullet peer takes hinges only");
        }
        // The hinge turns about the X axis of both joint frames.
        const fendry3d::Vec3 x(1.0f, 0.0f, 0.0f);
        const fendry3d::Pose& frame1 = joint.data.local_frame1;
        const fendry3d::Pose& frame2 = joint.data.local_frame2;
        // Pivots and axes are in each body's own space. A frame turned 90 degrees about Z, for
        // example, gives the axis (0, 1, 0).
        auto hinge = std::make_unique<btHingeConstraint>(
            *by_handle.at(joint.body1), *by_handle.at(joint.body2), to_bullet(frame1.translation),
            to_bullet(frame2.translation), to_bullet(frame1.rotation.rotate(x)), to_bullet(frame2.rotation.rotate(x)));
        // Bullet's flag disables collisions between the linked bodies, hence the negation.
        p.world.addConstraint(hinge.get(), !joint.data.contacts_enabled);
        p.constraints.push_back(std::move(hinge));
    });
}

// Defaulted here, where Parts is complete, as unique_ptr needs to delete it.
BulletScene::~BulletScene() = default;

void BulletScene::step(float dt) {
    // No substeps of its own: one step of exactly `dt`.
    parts_->world.stepSimulation(dt, 0);
}

std::size_t BulletScene::contact_count() const {
    std::size_t count = 0;
    btDispatcher& dispatcher = parts_->dispatcher;
    for (int i = 0; i < dispatcher.getNumManifolds(); ++i) {
        // A manifold may hold no points: three manifolds with 4, 4 and 0 points count as 8.
        count += static_cast<std::size_t>(dispatcher.getManifoldByIndexInternal(i)->getNumContacts());
    }
    return count;
}

}  // namespace brandor_bench
