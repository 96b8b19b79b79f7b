#pragma once

// The records of the contact graph: the engine's data inside each persistent contact manifold, the
// solver contacts built from the manifold points, and the edge weights of the contact and
// intersection graphs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/brandor/data/flag_set.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/query/contact_manifold.hpp"
#include "fendry3d/query/default_query_dispatcher.hpp"
#include "fendry3d/query/query_dispatcher.hpp"
#include "fendry3d/query/query_dispatcher_chain.hpp"

namespace brandor {

// What the solver does with a manifold.
struct SolverFlags : FlagSet<SolverFlags, uint32_t> {
    using FlagSet::FlagSet;
    // The solver solves the manifold's contacts (otherwise they are only reported).
    static const SolverFlags COMPUTE_IMPULSES;
};
inline constexpr SolverFlags SolverFlags::COMPUTE_IMPULSES{0x1};

// The engine's part of each tracked contact: the impulses the contact solver accumulated, kept
// with the contact from step to step to warm-start it. All zero for a new contact.
struct ContactData {
    // Tangent impulses, N·s; carried along but neither read by the narrow phase nor written by the
    // twist-friction solver.
    fendry3d::Vec2 friction_impulse;
    // The two tangent impulses of the last solver substep, N·s, along the fixed tangents of the
    // contact normal (a frame that does not turn with the sliding direction between steps).
    fendry3d::Vec2 start_friction_impulse;
    // The normal impulse of the whole pipeline substep (all solver substeps summed), N·s; 0 marks a
    // contact that has never pushed.
    float normal_impulse = 0.0f;
    // The normal impulse of the last solver substep, N·s.
    float start_normal_impulse = 0.0f;
    // The twist impulse of the last solver substep, N·m·s.
    float start_twist_impulse = 0.0f;

    constexpr bool operator==(const ContactData&) const = default;
};

// One contact handed to the constraint solver, rebuilt from a manifold point whenever the pair is
// recomputed. The physics hooks may rewrite `dist`, `friction`, `restitution` and
// `tangent_velocity`, and remove contacts.
struct SolverContact {
    // World point, metres: the midpoint of the two colliders' world contact points.
    fendry3d::Vec3 point;
    // Contact distance minus both colliders' contact skins, metres; negative when penetrating.
    float dist = 0.0f;
    // Combined friction coefficient.
    float friction = 0.0f;
    // Combined restitution coefficient.
    float restitution = 0.0f;
    // Target relative surface velocity, metres per second; 0 when generated.
    fendry3d::Vec3 tangent_velocity;
    // Warm-start normal impulse, N·s.
    float warmstart_impulse = 0.0f;
    // Warm-start tangent impulses, N·s.
    fendry3d::Vec2 warmstart_tangent_impulse;
    // Warm-start twist impulse, N·m·s.
    float warmstart_twist_impulse = 0.0f;
    // 1.0 for a contact that has never pushed (its accumulated normal impulse is exactly 0), else 0.0.
    float is_new = 0.0f;
    // Index of the tracked contact in the manifold's points.
    uint32_t contact_id = 0;

    constexpr bool operator==(const SolverContact&) const = default;
};

// Four values of one field, one per lane.
using SolverLanes = std::array<float, 4>;
// Four vectors of one field, lane by lane per component.
struct SolverLanesVec3 {
    SolverLanes x{}, y{}, z{};
};
struct SolverLanesVec2 {
    SolverLanes x{}, y{};
};

// Four solver contacts side by side, for the solver's four-wide contact constraints: each field
// holds the four contacts' values lane by lane, in the field order of `SolverContact`.
struct SolverContactGeneric {
    SolverLanesVec3 point;
    SolverLanes dist{};
    SolverLanes friction{};
    SolverLanes restitution{};
    SolverLanesVec3 tangent_velocity;
    SolverLanes warmstart_impulse{};
    SolverLanesVec2 warmstart_tangent_impulse;
    SolverLanes warmstart_twist_impulse{};
    SolverLanes is_new{};
    std::array<uint32_t, 4> contact_id{};

    // Lane i takes contact `k` of `contacts[i]`. Unchecked: every array must hold at least k + 1
    // contacts.
    static SolverContactGeneric gather_unchecked(const std::array<std::span<const SolverContact>, 4>& contacts,
                                                 std::size_t k);
};

// The engine's part of each contact manifold: its parent bodies, the world normal, the portal
// prefixes of both colliders and the solver contacts.
struct ContactManifoldData {
    // Portal prefix rotation of collider 1 and 2 (identity without prefix).
    fendry3d::Quat prefix_rotation1;
    fendry3d::Quat prefix_rotation2;
    // Rebuilt by every recomputation of the pair.
    std::vector<SolverContact> solver_contacts;
    // The colliders' parent bodies.
    std::optional<RigidBodyHandle> rigid_body1;
    std::optional<RigidBodyHandle> rigid_body2;
    SolverFlags solver_flags = SolverFlags::COMPUTE_IMPULSES;
    // Unit world normal, from collider 1 toward collider 2.
    fendry3d::Vec3 normal;
    // Free for the solver-contact hook; kept across recomputations.
    uint32_t user_data = 0;
    // Portal prefix translation of collider 1 and 2, metres (zero without prefix).
    fendry3d::Vec3 prefix_translation1;
    fendry3d::Vec3 prefix_translation2;
    // How the prefix frames move (all zero without a prefix velocity).
    PrefixVelocity prefix_motion1;
    PrefixVelocity prefix_motion2;
    // Effective dominance of body 1 minus that of body 2 (a fixed or missing body counts 128).
    int16_t relative_dominance = 0;
};

// The manifold and tracked-contact types of the engine.
using ContactManifold = fendry3d::ContactManifold<ContactManifoldData, ContactData>;
using TrackedContact = fendry3d::TrackedContact<ContactData>;

// The dispatchers over the engine's manifolds.
using PersistentQueryDispatcher = fendry3d::PersistentQueryDispatcher<ContactManifoldData, ContactData>;
using DefaultQueryDispatcher = fendry3d::DefaultQueryDispatcher<ContactManifoldData, ContactData>;
using QueryDispatcherChain = fendry3d::QueryDispatcherChain<ContactManifoldData, ContactData>;

// The deepest point of a contact pair and the manifold that holds it.
struct DeepestContact {
    const ContactManifold* manifold = nullptr;
    const TrackedContact* contact = nullptr;
};

// The contact-graph edge of two solid colliders whose boxes overlap: their manifolds, kept and
// updated in place from step to step.
struct ContactPair {
    std::vector<ContactManifold> manifolds;
    ColliderHandle collider1;
    ColliderHandle collider2;
    // The dispatcher's scratch storage for this pair, if it keeps any.
    std::unique_ptr<fendry3d::ContactManifoldsWorkspace> workspace;
    // A started collision event was raised and not yet matched by a stopped one.
    bool start_event_emitted = false;

    // Which of `manifolds` the solver takes, as `note_solved_manifolds` last found it. The contact
    // pass notes it for every pair it recomputes (a pair it skips keeps its manifolds, and so its
    // note, as they were), so that a pass over many pairs can tell their solved manifolds and
    // bodies from the pair record alone, without a visit to each manifold on the heap.
    enum class SolvedManifolds : uint8_t {
        // Not noted since the pair was made: read the manifolds.
        Unknown,
        // No manifold the solver takes: none at all, or one that computes no impulses or has no
        // solver contact.
        None,
        // Exactly one manifold, which computes impulses and has solver contacts, between
        // `solved_body1()` and `solved_body2()` (its `rigid_body1` and `rigid_body2`).
        One,
        // More than one manifold: read them.
        Several,
    };
    SolvedManifolds solved = SolvedManifolds::Unknown;
    // With `One`, the bodies of the solved manifold: bit 0 of `solved_bodies` says whether body 1 is
    // present, bit 1 body 2 (kept apart from the handles so that the pair stays small).
    uint8_t solved_bodies = 0;
    // Whether a manifold had a solver contact when `note_solved_manifolds` last looked (it may
    // have one that the solver does not take: its solver groups do not meet).
    bool noted_active = false;
    RigidBodyHandle solved_handle1;
    RigidBodyHandle solved_handle2;

    // The bodies of the one solved manifold; null when absent.
    const RigidBodyHandle* solved_body1() const { return (solved_bodies & 0x1) != 0 ? &solved_handle1 : nullptr; }
    const RigidBodyHandle* solved_body2() const { return (solved_bodies & 0x2) != 0 ? &solved_handle2 : nullptr; }

    ContactPair() = default;
    ContactPair(ColliderHandle c1, ColliderHandle c2) : collider1(c1), collider2(c2) {}

    // Drops every manifold (with its solver contacts and points) and the workspace.
    void clear() {
        manifolds.clear();
        workspace.reset();
        note_solved_manifolds();
    }

    // Notes in `solved` (and its bodies) which manifolds the solver takes. Whatever changes the
    // manifolds' number, solver flags, solver contacts or bodies calls it again afterwards.
    void note_solved_manifolds() {
        solved_bodies = 0;
        noted_active = has_any_active_contact();
        if (manifolds.size() > 1) {
            solved = SolvedManifolds::Several;
            return;
        }
        solved = SolvedManifolds::None;
        if (manifolds.empty()) return;
        const ContactManifoldData& data = manifolds.front().data;
        if (!data.solver_flags.contains(SolverFlags::COMPUTE_IMPULSES) || data.solver_contacts.empty()) return;
        solved = SolvedManifolds::One;
        if (data.rigid_body1) {
            solved_bodies |= 0x1;
            solved_handle1 = *data.rigid_body1;
        }
        if (data.rigid_body2) {
            solved_bodies |= 0x2;
            solved_handle2 = *data.rigid_body2;
        }
    }

    // Whether at least one manifold has at least one solver contact.
    bool has_any_active_contact() const {
        for (const ContactManifold& m : manifolds)
            if (!m.data.solver_contacts.empty()) return true;
        return false;
    }
    // The same, from the note once there is one: the manifolds lie on the heap, last written by
    // whichever thread recomputed the pair, and a pass over many pairs that only asks this would
    // wait on each of them.
    bool has_active_contact_noted() const {
        return solved != SolvedManifolds::Unknown ? noted_active : has_any_active_contact();
    }

    // The point with the smallest distance over all manifolds, scanned in order; the first one is
    // kept on ties and a NaN distance never replaces it. Nothing when no manifold holds a point.
    std::optional<DeepestContact> find_deepest_contact() const {
        std::optional<DeepestContact> deepest;
        for (const ContactManifold& m : manifolds) {
            for (const TrackedContact& c : m.points) {
                if (!deepest || c.dist < deepest->contact->dist) deepest = DeepestContact{&m, &c};
            }
        }
        return deepest;
    }
};

// The intersection-graph edge of two colliders at least one of which is a sensor.
struct IntersectionPair {
    // The shapes overlapped at the last test.
    bool intersecting = false;
    // A started collision event was raised and not yet matched by a stopped one.
    bool start_event_emitted = false;

    constexpr bool operator==(const IntersectionPair&) const = default;
};

}  // namespace brandor
