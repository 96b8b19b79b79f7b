#pragma once

// The physics hooks: the operations through which the library steps into contact generation. The
// two filters decide, per pair, whether contacts or intersections are computed at all; the
// solver-contact hook rewrites a manifold's solver contacts before they are solved. A pair gets a
// hook only when one of its colliders asks for it through its `ActiveHooks`.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

class RigidBodySet;
class ColliderSet;

// What the filter hooks are told about a pair.
struct PairFilterContext {
    const RigidBodySet& bodies;
    const ColliderSet& colliders;
    ColliderHandle collider1;
    ColliderHandle collider2;
    // The colliders' parent bodies.
    std::optional<RigidBodyHandle> rigid_body1;
    std::optional<RigidBodyHandle> rigid_body2;
};

// What the solver-contact hook is given for one manifold. The hook rewrites the solver contacts,
// the world normal and the manifold's user word in place; the narrow phase stores them back. While
// the hook runs the solver contacts live here, not in `manifold`.
struct ContactModificationContext {
    const RigidBodySet& bodies;
    const ColliderSet& colliders;
    ColliderHandle collider1;
    ColliderHandle collider2;
    std::optional<RigidBodyHandle> rigid_body1;
    std::optional<RigidBodyHandle> rigid_body2;
    const ContactManifold& manifold;
    std::vector<SolverContact>& solver_contacts;
    // Unit world normal, from collider 1 toward collider 2.
    fendry3d::Vec3& normal;
    uint32_t& user_data;
};

// The hooks' operation table.
class PhysicsHooks {
public:
    virtual ~PhysicsHooks() = default;

    // Whether the pair gets contacts, and with which solver flags; nothing drops the pair's contacts
    // for this detection. Called on pool threads, many pairs at once.
    virtual std::optional<SolverFlags> filter_contact_pair(const PairFilterContext& context) const = 0;
    // Whether a sensor pair may intersect. Called on pool threads, many pairs at once.
    virtual bool filter_intersection_pair(const PairFilterContext& context) const = 0;
    // Rewrites the solver contacts of one freshly computed manifold. Called only on the thread that
    // runs the collision detection, after the parallel contact pass.
    virtual void modify_solver_contacts(ContactModificationContext& context) const = 0;
};

// Hooks that change nothing: every pair gets solved contacts, every sensor pair may intersect.
class NoPhysicsHooks final : public PhysicsHooks {
public:
    std::optional<SolverFlags> filter_contact_pair(const PairFilterContext&) const override {
        return SolverFlags::COMPUTE_IMPULSES;
    }
    bool filter_intersection_pair(const PairFilterContext&) const override { return true; }
    void modify_solver_contacts(ContactModificationContext&) const override {}
};

}  // namespace brandor
