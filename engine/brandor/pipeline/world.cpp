/*
 * Forwards each world operation to the sets and the pipeline, supplying the parts that operation
 * needs, so a caller passes only handles and values. Creation goes body first, then colliders,
 * because a collider is attached through its parent's handle. The hook and event pointers are
 * non-null from construction on, which lets a step and the accessors dereference them unchecked.
 */
#include "engine/brandor/pipeline/world.hpp"

#include <utility>

#include "engine/brandor/dynamics/body_colliders.hpp"

namespace brandor {

namespace {

// The hooks and the event handler a world runs with when none are set: they change nothing.
const std::shared_ptr<const PhysicsHooks>& no_hooks() {
    // Built on the first call and then shared by every world that falls back to it, since callers
    // copy the pointer, not the object.
    static const std::shared_ptr<const PhysicsHooks> hooks = std::make_shared<const NoPhysicsHooks>();
    return hooks;
}

const std::shared_ptr<const EventHandler>& no_events() {
    static const std::shared_ptr<const EventHandler> events = std::make_shared<const NoEventHandler>();
    return events;
}

}  // namespace

World::World() : hooks_(no_hooks()), events_(no_events()) {}

World::World(std::shared_ptr<const PersistentQueryDispatcher> dispatcher)
    : narrow_phase(std::move(dispatcher)), hooks_(no_hooks()), events_(no_events()) {}

void World::step(float dt, const StepSettings& settings) {
    // The initializers follow the member order of `StepContext`. The last two are `dt` and
    // `substep_dt`, so a step of 0.02 s starts with both at 0.02. Gravity is copied, while the
    // hooks and events are borrowed and must outlive the step.
    StepContext ctx{bodies,        colliders, impulse_joints, islands, broad_phase, narrow_phase, ccd_solver,
                    *hooks_,       *events_,  settings,       gravity, dt,          dt};
    pipeline.step(ctx);
}

RigidBodyHandle World::insert_body(RigidBody body, std::vector<Collider> attached) {
    const RigidBodyHandle handle = bodies.insert(std::move(body));
    for (Collider& collider : attached) colliders.insert_with_parent(std::move(collider), handle, bodies);
    return handle;
}

RigidBodyHandle World::insert_body(const RigidBodyBuilder& body, std::vector<Collider> attached) {
    return insert_body(body.build(), std::move(attached));
}

ColliderHandle World::attach_collider(Collider collider, RigidBodyHandle parent) {
    return colliders.insert_with_parent(std::move(collider), parent, bodies);
}

std::optional<Collider> World::remove_collider(ColliderHandle handle, bool wake_up) {
    // The qualifier is needed: inside the class the plain name finds this method and hides the
    // namespace's function.
    return brandor::remove_collider(colliders, handle, islands, bodies, wake_up);
}

std::optional<RigidBody> World::remove_body(RigidBodyHandle handle) {
    return remove_rigid_body(bodies, handle, islands, colliders, impulse_joints, true);
}

ImpulseJointHandle World::insert_joint(RigidBodyHandle body1, RigidBodyHandle body2, const GenericJoint& data) {
    return impulse_joints.insert(body1, body2, data);
}

std::optional<ImpulseJoint> World::remove_joint(ImpulseJointHandle handle, bool wake_up) {
    return impulse_joints.remove(handle, wake_up);
}

void World::set_hooks(std::shared_ptr<const PhysicsHooks> hooks) { hooks_ = hooks != nullptr ? std::move(hooks) : no_hooks(); }

void World::set_events(std::shared_ptr<const EventHandler> events) {
    events_ = events != nullptr ? std::move(events) : no_events();
}

}  // namespace brandor
