#include "engine/brandor/geometry/narrow_phase.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/brandor/data/prefetch.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/staged_run.hpp"
#include "engine/brandor/geometry/broad_phase_bvh.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/query/lanes.hpp"
#include "fendry3d/query/ray.hpp"

namespace brandor {

namespace {

using fendry3d::Aabb;
using fendry3d::F32_MAX;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Ray;
using fendry3d::Vec3;

// Whether a collider changed in a way that calls for its pairs to be recomputed: its change flags,
// read as a number, exceed 2 (nothing, only `IN_MODIFIED_SET` or only `LOCAL_MASS_PROPERTIES` do not).
bool needs_recomputation(const Collider& collider) { return static_cast<uint32_t>(collider.changes) > 2; }

// The collider's parent body; null without a parent. A parent that no longer exists stops with
// "No element at index".
const RigidBody* parent_body(const RigidBodySet& bodies, const Collider& collider) {
    return collider.parent ? &bodies.index(collider.parent->handle) : nullptr;
}

// A missing body collides as a fixed one.
RigidBodyType body_type_or_fixed(const RigidBody* body) { return body != nullptr ? body->body_type : RigidBodyType::Fixed; }

// Dominance as the solver compares it: a fixed or missing body outranks every dominance group.
int16_t effective_dominance(const RigidBody* body) {
    // The value enters the solver only as a difference. A fixed body against a dynamic one of
    // dominance 0 gives 128 - 0 = 128, and two fixed bodies give 0. A missing body takes the same
    // branch, so a collider without a parent behaves like one on a fixed body.
    if (body == nullptr || body->is_fixed()) return 128;
    return body->dominance;
}

// Whether the two colliders' bodies and groups let them interact at all: either collider allows the
// pair of body types, and their collision groups meet.
bool collision_types_and_groups_allow(const Collider& co1, const Collider& co2, const RigidBody* rb1,
                                      const RigidBody* rb2) {
    const RigidBodyType type1 = body_type_or_fixed(rb1);
    const RigidBodyType type2 = body_type_or_fixed(rb2);
    // One collider allowing the pair of types is enough, whereas the group test below must also
    // pass. Two colliders without parents are tested as fixed against fixed, so they interact only
    // when one of them enables that combination.
    if (!co1.active_collision_types.test(type1, type2) && !co2.active_collision_types.test(type1, type2)) return false;
    return co1.collision_groups.test(co2.collision_groups);
}

// Two colliders without a parent do not count as sharing one: both must have a parent before the
// handles are compared.
bool same_parent(const Collider& co1, const Collider& co2) {
    return co1.parent && co2.parent && co1.parent->handle == co2.parent->handle;
}

// A pair's manifolds lie in a heap block of their own and its colliders' slots are scattered over
// the collider set, so working through the pairs one after the other waits on memory at every pair;
// the pass asks for the manifolds and both collider slots a few pairs ahead. (Asking for the bodies
// as well, or for the solver contacts for reading, was measured slower or no faster: the requests
// crowd out each other.)
constexpr std::size_t PREFETCH_DISTANCE = 8;
// The manifold points, which the dispatcher reads first of all, and the solver contacts are asked
// for this many pairs ahead, on any pool: their addresses lie in the manifolds asked for
// PREFETCH_DISTANCE pairs ahead, which have arrived by then. (Asked for with the manifolds, they
// could not be: the manifold would have to be read before it arrives.)
constexpr std::size_t POINTS_PREFETCH_DISTANCE = 4;
static_assert(POINTS_PREFETCH_DISTANCE < PREFETCH_DISTANCE);
// The pair records themselves lie side by side, but each recomputation rewrites its record's note
// of the solved manifolds, which on a pool of several threads the pipeline read last on other
// threads: there they are fetched for writing this many pairs ahead, before the manifold requests
// read them.
constexpr std::size_t RECORD_PREFETCH_DISTANCE = 2 * PREFETCH_DISTANCE;

// The manifolds, their points and their solver contacts are rewritten by every recomputation, and
// on a pool of several threads the solver read them last (and wrote the points' impulses) on other
// threads: there they are fetched for writing (`shared`), or the stores into them would queue up
// while each line is taken back from those threads' caches. On one thread the lines are this
// thread's own already, and the write hints only cost (about 2 % of the pass on box_rain and
// implosion_1000): the manifolds and points are fetched for reading, the solver contacts not at all.
void prefetch_ahead(const void* p, std::size_t bytes, bool shared) {
    if (shared) {
        prefetch_bytes_for_write(p, bytes);
    } else {
        prefetch_bytes(p, bytes);
    }
}

void prefetch_pair(const ColliderSet& colliders, const ContactPair& pair, bool shared) {
    prefetch_ahead(pair.manifolds.data(), pair.manifolds.size() * sizeof(ContactManifold), shared);
    colliders.prefetch(pair.collider1);
    colliders.prefetch(pair.collider2);
}

void prefetch_points(const ContactPair& pair, bool shared) {
    for (const ContactManifold& manifold : pair.manifolds) {
        prefetch_ahead(manifold.points.data(), manifold.points.size() * sizeof(TrackedContact), shared);
        if (shared) {
            prefetch_bytes_for_write(manifold.data.solver_contacts.data(),
                                     manifold.data.solver_contacts.size() * sizeof(SolverContact));
        }
    }
}

// An island message tagged with the contact edge that sent it.
struct SentIslandMessage {
    // Sort key for the merge in `compute_contacts`. It makes the order of island updates depend on
    // the graph and not on which thread handled the pair.
    EdgeIndex edge = 0;
    IslandMessage message;
};

// What one thread's tasks of the contact pass hand back: the island messages they sent, and the
// edges of the pairs they recomputed that ask for the solver-contact hook.
struct ContactPassOutput {
    std::vector<SentIslandMessage> messages;
    std::vector<EdgeIndex> hooked;
};

// Everything the per-pair work of the contact pass reads; shared by every task.
struct ContactPassContext {
    // Base distance in metres. `manifold_prediction` may widen it for collecting manifold points,
    // but `build_solver_contacts` uses this plain value when admitting them to the solver.
    float prediction_distance;
    float dt;
    // The references below are const because many tasks read them at once. Changes to islands are
    // therefore sent as messages and applied once the tasks have finished.
    const RigidBodySet& bodies;
    const ColliderSet& colliders;
    const ImpulseJointSet& impulse_joints;
    // The filter hook and the collision event handler are called from inside the parallel tasks,
    // so implementations must tolerate calls from several threads at the same time.
    const PhysicsHooks& hooks;
    const EventHandler& events;
    const PersistentQueryDispatcher& dispatcher;
};

// The filters of a pair, in order: same body, a joint that turns contacts off, the body types, the
// collision groups, then the contact-pair hook. Nothing when the pair must have no contacts;
// otherwise its solver flags, without `COMPUTE_IMPULSES` when the solver groups do not meet.
std::optional<SolverFlags> filter_pair(const ContactPassContext& ctx, const ContactPair& pair, const Collider& co1,
                                       const Collider& co2, const RigidBody* rb1, const RigidBody* rb2) {
    if (co1.parent && co2.parent) {
        if (co1.parent->handle == co2.parent->handle) return std::nullopt;
        // Two bodies can be linked by several joints. A single one with contacts disabled is
        // enough to drop the pair, whatever the others say.
        bool joint_forbids_contacts = false;
        ctx.impulse_joints.for_each_joint_between(co1.parent->handle, co2.parent->handle,
                                                  [&](const ImpulseJoint& joint) {
                                                      if (!joint.data.contacts_enabled) joint_forbids_contacts = true;
                                                  });
        if (joint_forbids_contacts) return std::nullopt;
    }
    if (!collision_types_and_groups_allow(co1, co2, rb1, rb2)) return std::nullopt;

    SolverFlags flags = SolverFlags::COMPUTE_IMPULSES;
    if ((co1.active_hooks | co2.active_hooks).contains(ActiveHooks::FILTER_CONTACT_PAIRS)) {
        const PairFilterContext context{ctx.bodies,         ctx.colliders,       pair.collider1,
                                        pair.collider2,     co1.parent_handle(), co2.parent_handle()};
        const std::optional<SolverFlags> hooked = ctx.hooks.filter_contact_pair(context);
        if (!hooked) return std::nullopt;
        // The hook's answer replaces the default flags entirely, so a hook that leaves out
        // `COMPUTE_IMPULSES` yields a pair whose contacts are found but not flagged for impulses.
        flags = *hooked;
    }
    // Applied after the hook, so a hook cannot bring impulses back for colliders whose solver
    // groups do not meet.
    if (!co1.solver_groups.test(co2.solver_groups)) flags.remove(SolverFlags::COMPUTE_IMPULSES);
    return flags;
}

// The distance within which the pair's manifolds collect points, metres: the prediction distance
// plus both skins. When a body sweeps ahead (soft continuous collision) it grows to the distance the
// bodies close within the substep; nothing when their boxes cannot meet within a second at the
// capped velocities, in which case the pair gets no contacts.
std::optional<float> manifold_prediction(const ContactPassContext& ctx, const Collider& co1, const Collider& co2,
                                         const RigidBody* rb1, const RigidBody* rb2) {
    const float skins = co1.contact_skin + co2.contact_skin;
    const float sweep1 = rb1 != nullptr ? rb1->sweep_prediction : 0.0f;
    const float sweep2 = rb2 != nullptr ? rb2->sweep_prediction : 0.0f;
    if (!(sweep1 > 0.0f || sweep2 > 0.0f)) return skins + ctx.prediction_distance;

    // `loosened` stops with "The loosening margin must be positive." for a negative skin.
    const Aabb box1 = co1.shape->compute_aabb(co1.position).loosened(co1.contact_skin);
    const Aabb box2 = co2.shape->compute_aabb(co2.position).loosened(co2.contact_skin);
    const float inv_dt = fendry3d::inv_unless_tiny(ctx.dt);
    const Vec3 v1 = rb1 != nullptr ? rb1->linear_velocity.cap_magnitude(sweep1 * inv_dt) : Vec3::zeros();
    const Vec3 v2 = rb2 != nullptr ? rb2->linear_velocity.cap_magnitude(sweep2 * inv_dt) : Vec3::zeros();
    if (!box1.intersects(box2)) {
        // Box 2 moving by d meets box 1 exactly when d lies in their difference box. The velocities
        // are per second, so a parameter of 1 looks one second ahead.
        const Aabb difference(box1.mins - box2.maxs, box1.maxs - box2.mins);
        if (!difference.cast_local_ray(Ray(Vec3::zeros(), v2 - v1), 1.0f, true)) return std::nullopt;
    }
    return skins + std::fmax(ctx.prediction_distance, (v1 - v2).norm() * ctx.dt);
}

// Velocity (metres per second) of a collider's body at a world point. A collider seen through a
// portal prefix moves like its body on the other side: the point is taken back through the prefix
// and the velocity turned forward by it. Zero without a body.
Vec3 contact_point_velocity(const RigidBody* body, const Collider& collider, const Vec3& world_point) {
    if (body == nullptr) return Vec3::zeros();
    // A non-null body comes from `parent_body`, which found it through `collider.parent`, so the
    // parent can be dereferenced here without a test. Callers must pass a body and collider that
    // belong together.
    const std::optional<Pose>& prefix = collider.parent->portal_prefix;
    if (!prefix) return body->velocity_at_point(world_point);
    return prefix->rotation.rotate(body->velocity_at_point(prefix->inverse_transform_point(world_point)));
}

// The collider's parent body handle, stored in place: copying `parent_handle()` whole goes through
// a stack temporary whose flag byte is read back as part of a wider word, which stalls every pair.
void store_parent_handle(const Collider& collider, std::optional<RigidBodyHandle>& out) {
    if (collider.parent) {
        out.emplace(collider.parent->handle);
    } else {
        out.reset();
    }
}

// The portal prefix of a collider as the manifold data stores it.
void store_prefix(const Collider& collider, Quat& rotation, Vec3& translation, PrefixVelocity& motion) {
    // Reset first, because manifold data is reused between passes. A collider that has lost its
    // parent or its prefix would otherwise keep the old transform.
    rotation = Quat::identity();
    translation = Vec3::zeros();
    motion = PrefixVelocity{};
    if (!collider.parent) return;
    if (collider.parent->portal_prefix) {
        rotation = collider.parent->portal_prefix->rotation;
        translation = collider.parent->portal_prefix->translation;
    }
    // Copied independently of the pose: a prefix velocity is stored whenever the parent has one,
    // and stays at its default otherwise.
    if (collider.parent->prefix_velocity) motion = *collider.parent->prefix_velocity;
}

}  // namespace

// Reduces a manifold to at most four spread-out points and returns how many entries of `chosen`
// are valid. It takes the deepest point, the one farthest from it, then the two extremes across
// the line joining them. The entries are indices into `manifold.points`, and those past the
// returned count have no meaning.
std::size_t select_solver_contact_points(const ContactManifold& manifold, float prediction,
                                         std::array<uint32_t, MAX_SOLVER_CONTACTS>& chosen) {
    const std::vector<TrackedContact>& points = manifold.points;
    const std::size_t n = points.size();
    // A small manifold is passed through whole and in order, with no distance test; the caller
    // decides which points to admit. An empty manifold returns 0 here, so the code below can rely
    // on at least one point.
    if (n <= MAX_SOLVER_CONTACTS) {
        for (std::size_t i = 0; i < n; ++i) chosen[i] = static_cast<uint32_t>(i);
        return n;
    }

    // Strict comparisons throughout: ties keep the first candidate and NaN never wins.
    uint32_t a = 0;
    // The deepest point is taken even if it lies beyond the prediction distance, unlike the later
    // picks. If no distance compares below infinity, index 0 stands.
    float deepest = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (points[i].dist < deepest) {
            deepest = points[i].dist;
            a = static_cast<uint32_t>(i);
        }
    }
    const Vec3 pa = points[a].point1;

    std::optional<uint32_t> b;
    float farthest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        // The negated comparison rejects a NaN distance as well as one beyond the prediction.
        if (i == a || !(points[i].dist <= prediction)) continue;
        const float d2 = (points[i].point1 - pa).norm_squared();
        if (d2 > farthest) {
            farthest = d2;
            b = static_cast<uint32_t>(i);
        }
    }
    chosen[0] = a;
    // If the farthest candidate coincides with the first point, all the candidates do, and there
    // is no line to measure from. One contact then represents them.
    if (!b || points[*b].point1 == pa) return 1;
    chosen[1] = *b;

    // Signed distance (scaled by |b − a|) of each candidate to the line a–b, positive on the side
    // of (b − a) × normal.
    const Vec3 side = (points[*b].point1 - pa).cross(manifold.local_normal1);
    std::optional<uint32_t> c;
    std::optional<uint32_t> d;
    float smallest = F32_MAX;
    float largest = -F32_MAX;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == a || i == *b || !(points[i].dist <= prediction)) continue;
        // The two extremes need not lie on opposite sides of the line. If all the remaining points
        // are on one side, the nearest and the farthest of them are chosen.
        const float value = (points[i].point1 - pa).dot(side);
        if (value < smallest) {
            smallest = value;
            c = static_cast<uint32_t>(i);
        }
        if (value > largest) {
            largest = value;
            d = static_cast<uint32_t>(i);
        }
    }
    if (!c) return 2;
    chosen[2] = *c;
    // With a single remaining candidate both searches find the same index, and storing it twice
    // would give the solver a duplicate contact.
    if (!d || *d == *c) return 3;
    chosen[3] = *d;
    return 4;
}

namespace {

// Rebuilds the engine data and the solver contacts of every manifold of a freshly computed pair. A
// chosen point becomes a solver contact when it lies within the prediction distance, or when the
// bodies' approach along the normal would close the remaining gap within the substep.
void build_solver_contacts(const ContactPassContext& ctx, ContactPair& pair, const Collider& co1, const Collider& co2,
                           const RigidBody* rb1, const RigidBody* rb2, SolverFlags flags) {
    const float friction = combine_coefficients(co1.friction, co1.friction_rule, co2.friction, co2.friction_rule);
    const float restitution =
        combine_coefficients(co1.restitution, co1.restitution_rule, co2.restitution, co2.restitution_rule);
    const auto relative_dominance = static_cast<int16_t>(effective_dominance(rb1) - effective_dominance(rb2));
    const float p = ctx.prediction_distance;

    for (ContactManifold& manifold : pair.manifolds) {
        ContactManifoldData& data = manifold.data;
        data.solver_contacts.clear();
        store_parent_handle(co1, data.rigid_body1);
        store_parent_handle(co2, data.rigid_body2);
        data.solver_flags = flags;
        const Pose frame1 = manifold.subshape_pose1 ? co1.position * *manifold.subshape_pose1 : co1.position;
        const Pose frame2 = manifold.subshape_pose2 ? co2.position * *manifold.subshape_pose2 : co2.position;
        data.normal = frame1.rotation.rotate(manifold.local_normal1);
        store_prefix(co1, data.prefix_rotation1, data.prefix_translation1, data.prefix_motion1);
        store_prefix(co2, data.prefix_rotation2, data.prefix_translation2, data.prefix_motion2);
        data.relative_dominance = relative_dominance;

        std::array<uint32_t, MAX_SOLVER_CONTACTS> chosen{};
        const std::size_t count = select_solver_contact_points(manifold, p, chosen);
        if (count == 0) continue;
        // The world points of the chosen contacts side by side (the spare lanes repeat the last),
        // each lane through the scalar transforms in their order.
        static_assert(MAX_SOLVER_CONTACTS == 4);
        std::array<const TrackedContact*, 4> lane_contacts{};
        for (std::size_t k = 0; k < 4; ++k) lane_contacts[k] = &manifold.points[chosen[std::min(k, count - 1)]];
        const fendry3d::Lanes3 world1_lanes =
            fendry3d::transform_point_lanes(frame1, fendry3d::vec3_lanes_of(lane_contacts, &TrackedContact::point1));
        const fendry3d::Lanes3 world2_lanes =
            fendry3d::transform_point_lanes(frame2, fendry3d::vec3_lanes_of(lane_contacts, &TrackedContact::point2));
        const fendry3d::Lanes half = fendry3d::splat(0.5f);
        const fendry3d::Lanes3 middle = {(world1_lanes.x + world2_lanes.x) * half,
                                         (world1_lanes.y + world2_lanes.y) * half,
                                         (world1_lanes.z + world2_lanes.z) * half};
        for (std::size_t k = 0; k < count; ++k) {
            const TrackedContact& contact = *lane_contacts[k];
            const float dist = contact.dist - co1.contact_skin - co2.contact_skin;
            bool admitted = p > dist;
            if (!admitted) {
                const Vec3 world1(world1_lanes.x[k], world1_lanes.y[k], world1_lanes.z[k]);
                const Vec3 world2(world2_lanes.x[k], world2_lanes.y[k], world2_lanes.z[k]);
                const Vec3 w1 = contact_point_velocity(rb1, co1, world1);
                const Vec3 w2 = contact_point_velocity(rb2, co2, world2);
                admitted = p > dist + ctx.dt * (w2 - w1).dot(data.normal);
            }
            if (!admitted) continue;

            // Filled in place: a record built on the stack field by field and then copied whole is
            // read back in wider words than it was written in, which stalls every contact.
            SolverContact& solver_contact = data.solver_contacts.emplace_back();
            solver_contact.point = Vec3(middle.x[k], middle.y[k], middle.z[k]);
            solver_contact.dist = dist;
            solver_contact.friction = friction;
            solver_contact.restitution = restitution;
            solver_contact.tangent_velocity = Vec3::zeros();
            solver_contact.warmstart_impulse = contact.data.start_normal_impulse;
            solver_contact.warmstart_tangent_impulse = contact.data.start_friction_impulse;
            solver_contact.warmstart_twist_impulse = contact.data.start_twist_impulse;
            solver_contact.is_new = contact.data.normal_impulse == 0.0f ? 1.0f : 0.0f;
            solver_contact.contact_id = chosen[k];
        }
    }
}

// The per-pair work of the contact pass. Returns whether the solver-contact hook must run over the
// pair: it was recomputed (a pair skipped because neither collider changed keeps everything it had)
// and one of its colliders asks for the hook.
bool update_contact_pair(const ContactPassContext& ctx, EdgeIndex edge, ContactPair& pair,
                         std::vector<SentIslandMessage>& sent) {
    const Collider& co1 = ctx.colliders.index(pair.collider1);
    const Collider& co2 = ctx.colliders.index(pair.collider2);
    // A skipped pair costs the two flag tests: its manifolds, their note and its events stay as
    // they are, so nothing of the pair's heap is read.
    if (!needs_recomputation(co1) && !needs_recomputation(co2)) return false;
    const bool had_contacts = pair.has_active_contact_noted();

    const RigidBody* rb1 = parent_body(ctx.bodies, co1);
    const RigidBody* rb2 = parent_body(ctx.bodies, co2);

    [&] {
        const std::optional<SolverFlags> flags = filter_pair(ctx, pair, co1, co2, rb1, rb2);
        if (!flags) {
            pair.clear();
            return;
        }
        if ((co1.changes | co2.changes).contains(ColliderChanges::SHAPE)) pair.workspace.reset();
        const std::optional<float> prediction = manifold_prediction(ctx, co1, co2, rb1, rb2);
        if (!prediction) {
            pair.clear();
            return;
        }
        const Pose pos12 = co1.position.inv_mul(co2.position);
        // An unsupported pair keeps its manifolds as they were.
        (void)ctx.dispatcher.contact_manifolds(pos12, *co1.shape, *co2.shape, *prediction, pair.manifolds,
                                               pair.workspace);
        build_solver_contacts(ctx, pair, co1, co2, rb1, rb2, *flags);
    }();
    pair.note_solved_manifolds();

    const bool has_contacts = pair.noted_active;
    const auto send = [&](bool started) {
        SentIslandMessage& sent_message = sent.emplace_back();
        sent_message.edge = edge;
        store_parent_handle(co1, sent_message.message.body1);
        store_parent_handle(co2, sent_message.message.body2);
        sent_message.message.started = started;
    };
    if (had_contacts != has_contacts) {
        if ((co1.active_events | co2.active_events).contains(ActiveEvents::COLLISION_EVENTS)) {
            pair.start_event_emitted = has_contacts;
            const CollisionEvent event =
                has_contacts ? CollisionEvent::started(pair.collider1, pair.collider2, CollisionEventFlags::empty())
                             : CollisionEvent::stopped(pair.collider1, pair.collider2, CollisionEventFlags::empty());
            ctx.events.handle_collision_event(ctx.bodies, ctx.colliders, event, &pair);
        }
        send(has_contacts);
    }
    // Bodies that touch must share an island even when their contact status did not change (for
    // instance after an island was split).
    if (rb1 != nullptr && rb2 != nullptr && has_contacts && rb1->is_dynamic() && rb2->is_dynamic() &&
        rb1->island_id != rb2->island_id) {
        send(true);
    }
    return (co1.active_hooks | co2.active_hooks).contains(ActiveHooks::MODIFY_SOLVER_CONTACTS);
}

}  // namespace

NarrowPhase::NarrowPhase() : NarrowPhase(std::make_shared<const DefaultQueryDispatcher>()) {}

NarrowPhase::NarrowPhase(std::shared_ptr<const PersistentQueryDispatcher> dispatcher)
    : contact_graph(ContactGraph::with_capacity(10, 10)),
      intersection_graph(IntersectionGraph::with_capacity(10, 10)),
      query_dispatcher(std::move(dispatcher)) {
    // Checked at construction because both compute passes dereference the dispatcher without a
    // test.
    if (query_dispatcher == nullptr) fendry3d::panic("null query dispatcher");
}

// Appends to `out` without clearing it, so callers can gather partners of several colliders in one
// list. Sensor overlaps are not included, and a collider not yet in the contact graph adds
// nothing.
void NarrowPhase::push_active_contact_partners(ColliderHandle collider, std::vector<ColliderHandle>& out) const {
    const ColliderGraphIndices* ids = graph_indices.get(collider.id);
    if (ids == nullptr || !ids->is_in_contact_graph()) return;
    contact_graph.for_each_interaction_with(
        ids->contact_graph_index, [&](const ColliderHandle& c1, const ColliderHandle& c2, const ContactPair& pair) {
            // The collider can be at either end of an edge, so the partner is whichever handle
            // differs from it.
            if (pair.has_any_active_contact()) out.push_back(c1 == collider ? c2 : c1);
        });
}

// Turns both collider ids into node indices and looks for an edge between them. Null means there
// is no such edge; a pair that is returned may still have no active contact.
const ContactPair* NarrowPhase::contact_pair(ColliderHandle collider1, ColliderHandle collider2) const {
    const ColliderGraphIndices* ids1 = graph_indices.get(collider1.id);
    const ColliderGraphIndices* ids2 = graph_indices.get(collider2.id);
    if (ids1 == nullptr || ids2 == nullptr) return nullptr;
    const auto found = contact_graph.interaction_pair(ids1->contact_graph_index, ids2->contact_graph_index);
    return found ? found->weight : nullptr;
}

ContactPair* NarrowPhase::contact_pair_mut(ColliderHandle collider1, ColliderHandle collider2) {
    const ColliderGraphIndices* ids1 = graph_indices.get(collider1.id);
    const ColliderGraphIndices* ids2 = graph_indices.get(collider2.id);
    if (ids1 == nullptr || ids2 == nullptr) return nullptr;
    const auto found = contact_graph.interaction_pair_mut(ids1->contact_graph_index, ids2->contact_graph_index);
    return found ? found->weight : nullptr;
}

// As for contacts, a returned pair only means the colliders are candidates; its `intersecting`
// field tells whether they overlap.
const IntersectionPair* NarrowPhase::intersection_pair(ColliderHandle collider1, ColliderHandle collider2) const {
    const ColliderGraphIndices* ids1 = graph_indices.get(collider1.id);
    const ColliderGraphIndices* ids2 = graph_indices.get(collider2.id);
    if (ids1 == nullptr || ids2 == nullptr) return nullptr;
    const auto found =
        intersection_graph.interaction_pair(ids1->intersection_graph_index, ids2->intersection_graph_index);
    return found ? found->weight : nullptr;
}

void NarrowPhase::add_pair(const ColliderSet& colliders, const ColliderPair& pair) {
    const Collider* co1 = colliders.get(pair.collider1);
    const Collider* co2 = colliders.get(pair.collider2);
    if (co1 == nullptr || co2 == nullptr) return;

    auto [ids1, ids2] = graph_indices.ensure_pair_exists(pair.collider1.id, pair.collider2.id, ColliderGraphIndices{});
    if (co1->is_sensor() || co2->is_sensor()) {
        if (!ids1.is_in_intersection_graph()) ids1.intersection_graph_index = intersection_graph.add_node(pair.collider1);
        if (!ids2.is_in_intersection_graph()) ids2.intersection_graph_index = intersection_graph.add_node(pair.collider2);
        if (!intersection_graph.graph.find_single_edge(ids1.intersection_graph_index, ids2.intersection_graph_index)) {
            intersection_graph.add_edge(ids1.intersection_graph_index, ids2.intersection_graph_index,
                                        IntersectionPair{});
        }
    } else {
        if (!ids1.is_in_contact_graph()) ids1.contact_graph_index = contact_graph.add_node(pair.collider1);
        if (!ids2.is_in_contact_graph()) ids2.contact_graph_index = contact_graph.add_node(pair.collider2);
        if (!contact_graph.graph.find_single_edge(ids1.contact_graph_index, ids2.contact_graph_index)) {
            contact_graph.add_edge(ids1.contact_graph_index, ids2.contact_graph_index,
                                   ContactPair(pair.collider1, pair.collider2));
        }
    }
}

void NarrowPhase::remove_pair(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                              const ColliderPair& pair, const EventHandler& events, PairRemovalMode mode) {
    take_pair(islands, colliders, bodies, pair, events, mode);
}

std::optional<ContactPair> NarrowPhase::take_pair(IslandManager& islands, const ColliderSet& colliders,
                                                  RigidBodySet& bodies, const ColliderPair& pair,
                                                  const EventHandler& events, PairRemovalMode mode) {
    const Collider* co1 = colliders.get(pair.collider1);
    const Collider* co2 = colliders.get(pair.collider2);
    if (co1 == nullptr || co2 == nullptr) return std::nullopt;
    const ColliderGraphIndices* found1 = graph_indices.get(pair.collider1.id);
    const ColliderGraphIndices* found2 = graph_indices.get(pair.collider2.id);
    if (found1 == nullptr || found2 == nullptr) return std::nullopt;
    const ColliderGraphIndices ids1 = *found1;
    const ColliderGraphIndices ids2 = *found2;

    const bool intersection = mode == PairRemovalMode::IntersectionGraph ||
                              (mode == PairRemovalMode::BySensor && (co1->is_sensor() || co2->is_sensor()));
    const bool wants_events = (co1->active_events | co2->active_events).contains(ActiveEvents::COLLISION_EVENTS);
    if (intersection) {
        const std::optional<IntersectionPair> removed =
            intersection_graph.remove_edge(ids1.intersection_graph_index, ids2.intersection_graph_index);
        if (removed && removed->intersecting && wants_events) {
            events.handle_collision_event(
                bodies, colliders, CollisionEvent::stopped(pair.collider1, pair.collider2, CollisionEventFlags::SENSOR),
                nullptr);
        }
        return std::nullopt;
    }

    std::optional<ContactPair> removed = contact_graph.remove_edge(ids1.contact_graph_index, ids2.contact_graph_index);
    if (!removed) return std::nullopt;
    stop_lost_pair(islands, colliders, bodies, pair, *removed, co1->parent_handle(), co2->parent_handle(),
                   wants_events, events);
    return removed;
}

void NarrowPhase::stop_lost_pair(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                                 const ColliderPair& pair, ContactPair& lost, const std::optional<RigidBodyHandle>& body1,
                                 const std::optional<RigidBodyHandle>& body2, bool wants_events,
                                 const EventHandler& events) {
    if (!lost.has_active_contact_noted()) return;
    if (body1) islands.wake_up(bodies, *body1, true);
    if (body2) islands.wake_up(bodies, *body2, true);
    if (wants_events) {
        lost.start_event_emitted = false;
        events.handle_collision_event(bodies, colliders,
                                      CollisionEvent::stopped(pair.collider1, pair.collider2, CollisionEventFlags::empty()),
                                      &lost);
    }
}

namespace {

// What the look-up pass found for one pair event, from the colliders and the contact graph as they
// stood before any event was applied.
struct PairEventPlan {
    // Both colliders exist, in different slots, neither is a sensor, and both were nodes of the
    // contact graph: the event is applied from this plan. Any other event goes the general way.
    bool direct = false;
    // Either collider asks for collision events.
    bool wants_events = false;
    NodeIndex node1 = INVALID_GRAPH_INDEX;
    NodeIndex node2 = INVALID_GRAPH_INDEX;
    // The edge that joined the two nodes; INVALID_GRAPH_INDEX for none.
    EdgeIndex edge = INVALID_GRAPH_INDEX;

    std::optional<RigidBodyHandle> body1;
    std::optional<RigidBodyHandle> body2;
};

// Plans the events [begin, end): the colliders' look-ups, then every direct event's edge, found by
// walks kept going side by side. Reads the colliders, the graph indices and the graph only.
void plan_pair_events(const ColliderSet& colliders, const Coarena<ColliderGraphIndices>& graph_indices,
                      const Graph<ColliderHandle, ContactPair>& graph, std::span<const BroadPhasePairEvent> pair_events,
                      std::size_t begin, std::size_t end, std::span<PairEventPlan> plans) {
    // Both collider slots of every event are read first, scattered over the set: asked for a few
    // events ahead.
    constexpr std::size_t COLLIDERS_AHEAD = 8;
    constexpr std::size_t BATCH = 64;
    for (std::size_t first = begin; first < end; first += BATCH) {
        const std::size_t last = std::min(end, first + BATCH);
        std::array<std::array<NodeIndex, 2>, BATCH> walks{};
        std::array<EdgeIndex, BATCH> found{};
        std::array<uint32_t, BATCH> walk_of{};
        std::size_t count = 0;
        for (std::size_t i = first; i < last; ++i) {
            if (i + COLLIDERS_AHEAD < end) {
                colliders.prefetch(pair_events[i + COLLIDERS_AHEAD].pair.collider1);
                colliders.prefetch(pair_events[i + COLLIDERS_AHEAD].pair.collider2);
            }
            const ColliderPair& pair = pair_events[i].pair;
            PairEventPlan& plan = plans[i];
            plan = PairEventPlan{};
            const Collider* co1 = colliders.get(pair.collider1);
            const Collider* co2 = colliders.get(pair.collider2);
            if (co1 == nullptr || co2 == nullptr || co1->is_sensor() || co2->is_sensor() ||
                pair.collider1.id.index == pair.collider2.id.index) {
                continue;
            }
            const ColliderGraphIndices* ids1 = graph_indices.get(pair.collider1.id);
            const ColliderGraphIndices* ids2 = graph_indices.get(pair.collider2.id);
            if (ids1 == nullptr || ids2 == nullptr || !ids1->is_in_contact_graph() || !ids2->is_in_contact_graph()) {
                continue;
            }
            plan.direct = true;
            plan.wants_events = (co1->active_events | co2->active_events).contains(ActiveEvents::COLLISION_EVENTS);
            plan.node1 = ids1->contact_graph_index;
            plan.node2 = ids2->contact_graph_index;
            store_parent_handle(*co1, plan.body1);
            store_parent_handle(*co2, plan.body2);
            walk_of[count] = static_cast<uint32_t>(i - first);
            walks[count++] = {plan.node1, plan.node2};
        }
        graph.find_single_edges(std::span(walks.data(), count), std::span(found.data(), count));
        for (std::size_t k = 0; k < count; ++k) plans[first + walk_of[k]].edge = found[k];
    }
}

// The node pairs joined by an edge added while a list of pair events is applied, so that an event
// whose plan found no edge can tell whether one has been added since: open addressing over keys
// of both node indices, the smaller first.
class AddedEdges {
public:
    // Empty, with room for `adds` keys.
    void reset(std::size_t adds) {
        std::size_t capacity = 16;
        while (capacity < 2 * adds) capacity *= 2;
        keys_.assign(capacity, EMPTY);
        mask_ = capacity - 1;
    }
    void insert(NodeIndex a, NodeIndex b) {
        const uint64_t key = key_of(a, b);
        for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) return;
            if (keys_[slot] == EMPTY) {
                keys_[slot] = key;
                return;
            }
        }
    }
    bool contains(NodeIndex a, NodeIndex b) const {
        const uint64_t key = key_of(a, b);
        for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) return true;
            if (keys_[slot] == EMPTY) return false;
        }
    }

private:
    // No pair of node indices gives this key: the largest index names no node.
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    static uint64_t key_of(NodeIndex a, NodeIndex b) {
        return a < b ? (uint64_t{a} << 32) | b : (uint64_t{b} << 32) | a;
    }
    std::size_t slot_of(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    std::vector<uint64_t> keys_;
    std::size_t mask_ = 0;
};

// Pair events planned on the pool from this many on; fewer are planned on the calling thread.
constexpr std::size_t PARALLEL_PLAN_MIN_EVENTS = 256;
// Events planned by one task.
constexpr std::size_t PLAN_GRAIN = 128;

}  // namespace

void NarrowPhase::apply_pair_events(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                                    std::span<const BroadPhasePairEvent> pair_events, const EventHandler& events) {
    free_retired_pairs();
    const std::size_t count = pair_events.size();
    if (count == 0) return;

    // First every event's look-ups and its edge in the graph as it stands, in parallel: that reads
    // the colliders and walks the graph's lists, and changes nothing. Then the events are applied in
    // their order on this thread. A direct event's edge is still the one its plan found when that
    // edge still joins its two nodes (no two edges join the same nodes); an event whose plan found
    // none may meet an edge added since, which `added` tells. Only a plan made stale by the events
    // before it walks the lists again.
    std::vector<PairEventPlan> plans(count);
    const auto& graph = contact_graph.graph;
    // On one thread the events are planned a batch at a time, each batch just before it is applied,
    // so that they find the lines their plans read still in the caches.
    const bool plan_ahead = count >= PARALLEL_PLAN_MIN_EVENTS && StagedRun::pool_width() > 1;
    if (plan_ahead) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, PLAN_GRAIN),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              plan_pair_events(colliders, graph_indices, graph, pair_events, range.begin(),
                                               range.end(), plans);
                          });
    }

    std::size_t adds = 0;
    for (const BroadPhasePairEvent& event : pair_events) adds += event.kind == BroadPhasePairEvent::Kind::AddPair;
    AddedEdges added;
    added.reset(adds);

    // What a direct event changes in the graph is asked for ahead, in two stages: its edge (or, for
    // an addition, its nodes) EARLY events ahead, then what those name (the edges before and after
    // it in its lists, or the nodes' first edges) LATE events ahead, once the first lines have come.
    constexpr std::size_t EARLY = 8;
    constexpr std::size_t LATE = 4;
    // (An event not planned yet is not direct, and asks for nothing.)
    const auto ask_ahead = [&](std::size_t j, bool neighbours) {
        if (j >= count || !plans[j].direct) return;
        if (plans[j].edge != INVALID_GRAPH_INDEX) {
            graph.prefetch_removal(plans[j].edge, neighbours);
        } else {
            graph.prefetch_addition(plans[j].node1, plans[j].node2, neighbours);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (!plan_ahead && i % PLAN_GRAIN == 0) {
            plan_pair_events(colliders, graph_indices, graph, pair_events, i, std::min(count, i + PLAN_GRAIN), plans);
            for (std::size_t j = i; j < std::min(count, i + EARLY); ++j) ask_ahead(j, false);
        }
        ask_ahead(i + EARLY, false);
        ask_ahead(i + LATE, true);
        const BroadPhasePairEvent& event = pair_events[i];
        const bool removal = event.kind == BroadPhasePairEvent::Kind::DeletePair;
        const PairEventPlan& plan = plans[i];
        if (!plan.direct) {
            if (removal) {
                std::optional<ContactPair> lost =
                    take_pair(islands, colliders, bodies, event.pair, events, PairRemovalMode::BySensor);
                if (lost) retired_pairs_.push_back(std::move(*lost));
            } else {
                const std::size_t edges_before = graph.edge_count();
                add_pair(colliders, event.pair);
                if (graph.edge_count() != edges_before) {
                    const auto& edge = graph.raw_edges().back();
                    added.insert(edge.source(), edge.target());
                }
            }
            continue;
        }

        EdgeIndex edge = plan.edge;
        const auto joins = [&](EdgeIndex e) {
            if (e >= graph.edge_count()) return false;
            const auto& nodes = graph.raw_edges()[e].node;
            return (nodes[0] == plan.node1 && nodes[1] == plan.node2) ||
                   (nodes[0] == plan.node2 && nodes[1] == plan.node1);
        };
        if (edge != INVALID_GRAPH_INDEX ? !joins(edge) : added.contains(plan.node1, plan.node2)) {
            edge = graph.find_single_edge(plan.node1, plan.node2).value_or(INVALID_GRAPH_INDEX);
        }
        if (removal) {
            if (edge == INVALID_GRAPH_INDEX) continue;
            contact_graph.graph.remove_edge_with(
                edge, [&](ContactPair& lost) { retired_pairs_.push_back(std::move(lost)); });
            stop_lost_pair(islands, colliders, bodies, event.pair, retired_pairs_.back(), plan.body1, plan.body2,
                           plan.wants_events, events);
        } else if (edge == INVALID_GRAPH_INDEX) {
            contact_graph.graph.emplace_edge(plan.node1, plan.node2, event.pair.collider1, event.pair.collider2);
            added.insert(plan.node1, plan.node2);
        }
    }
}

void NarrowPhase::free_retired_pairs() {
    // A lost pair's manifolds and their buffers lie on the heap far from each other: the manifolds
    // are asked for eight pairs ahead and the buffers they name four ahead, so that freeing does not
    // wait on each in turn.
    constexpr std::size_t MANIFOLDS_AHEAD = 8;
    constexpr std::size_t BUFFERS_AHEAD = 4;
    const std::size_t count = retired_pairs_.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + MANIFOLDS_AHEAD < count) {
            const std::vector<ContactManifold>& ahead = retired_pairs_[i + MANIFOLDS_AHEAD].manifolds;
            prefetch_bytes(ahead.data(), ahead.size() * sizeof(ContactManifold));
        }
        if (i + BUFFERS_AHEAD < count) {
            for (const ContactManifold& m : retired_pairs_[i + BUFFERS_AHEAD].manifolds) {
                prefetch_bytes(m.points.data(), m.points.empty() ? 0 : 1);
                prefetch_bytes(m.data.solver_contacts.data(), m.data.solver_contacts.empty() ? 0 : 1);
            }
        }
        const ContactPair freed = std::move(retired_pairs_[i]);
    }
    retired_pairs_.clear();
}

void NarrowPhase::remove_collider_nodes(ColliderHandle collider) {
    const ColliderGraphIndices* found = graph_indices.get(collider.id);
    if (found == nullptr) return;
    // Copied because the entry is rewritten at the end of this method while both indices are still
    // needed for the graph work.
    const ColliderGraphIndices ids = *found;

    // Removing a node moves the last node into its index; that node's collider must follow.
    const auto repoint_moved = [&](const ColliderHandle* moved, NodeIndex index, bool contact) {
        // Null means the removed node was the last one, so nothing moved. Otherwise, with nodes A,
        // B, C, D at 0 to 3, removing B puts D at index 1, and D's stored index must change from 3
        // to 1.
        if (moved == nullptr) return;
        ColliderGraphIndices* moved_ids = graph_indices.get_mut(moved->id);
        if (moved_ids == nullptr) fendry3d::panic("internal error: entered unreachable code");
        (contact ? moved_ids->contact_graph_index : moved_ids->intersection_graph_index) = index;
    };
    // The two graphs are numbered separately, so each removal repairs only the index that belongs
    // to its own graph.
    if (ids.is_in_intersection_graph()) {
        intersection_graph.remove_node(ids.intersection_graph_index);
        repoint_moved(intersection_graph.graph.node_weight(ids.intersection_graph_index), ids.intersection_graph_index,
                      false);
    }
    if (ids.is_in_contact_graph()) {
        contact_graph.remove_node(ids.contact_graph_index);
        repoint_moved(contact_graph.graph.node_weight(ids.contact_graph_index), ids.contact_graph_index, true);
    }
    // Forgotten, not just left behind: a disabled collider keeps its handle, and when it is enabled
    // again its old indices would name whichever collider's node has moved into them since.
    (void)graph_indices.remove(collider.id, ColliderGraphIndices{});
}

void NarrowPhase::handle_user_changes(IslandManager& islands, std::span<const ColliderHandle> modified,
                                      std::span<const ColliderHandle> removed, const ColliderSet& colliders,
                                      RigidBodySet& bodies, const EventHandler& events) {
    const auto wake_parent = [&](ColliderHandle handle) {
        const Collider* collider = colliders.get(handle);
        // A removed collider may already be gone from the set; it is then skipped, and its partner
        // is still woken.
        if (collider != nullptr && collider->parent) islands.wake_up(bodies, collider->parent->handle, true);
    };

    for (const ColliderHandle handle : removed) {
        const ColliderGraphIndices* found = graph_indices.get(handle.id);
        if (found == nullptr) continue;
        // Read anew for each handle, because removing an earlier collider may have moved this
        // one's node to another index.
        const ColliderGraphIndices ids = *found;
        if (ids.is_in_contact_graph()) {
            contact_graph.for_each_interaction_with(
                ids.contact_graph_index, [&](const ColliderHandle& c1, const ColliderHandle& c2, const ContactPair& pair) {
                    wake_parent(c1);
                    wake_parent(c2);
                    // The pair's own record decides, not the colliders' current event flags, so a
                    // listener that was told of a start also gets the stop.
                    if (pair.start_event_emitted) {
                        events.handle_collision_event(
                            bodies, colliders,
                            CollisionEvent::stopped(pair.collider1, pair.collider2, CollisionEventFlags::REMOVED),
                            &pair);
                    }
                });
        }
        if (ids.is_in_intersection_graph()) {
            intersection_graph.for_each_interaction_with(
                ids.intersection_graph_index,
                [&](const ColliderHandle& c1, const ColliderHandle& c2, const IntersectionPair& pair) {
                    if (!pair.intersecting) return;
                    events.handle_collision_event(
                        bodies, colliders,
                        CollisionEvent::stopped(c1, c2, CollisionEventFlags::SENSOR | CollisionEventFlags::REMOVED),
                        nullptr);
                });
        }
        // Must come last: removing the nodes also drops the edges that the events above are read
        // from.
        remove_collider_nodes(handle);
    }

    // Edges are only collected while the graphs are walked and moved afterwards, because moving
    // one would change the graph under the iteration.
    std::vector<std::pair<ColliderPair, PairRemovalMode>> to_reinsert;
    for (const ColliderHandle handle : modified) {
        const Collider* collider = colliders.get(handle);
        if (collider == nullptr || !needs_recomputation(*collider)) continue;
        const ColliderGraphIndices* found = graph_indices.get(handle.id);
        if (found == nullptr) continue;
        const ColliderGraphIndices ids = *found;

        if (collider->parent) islands.wake_up(bodies, collider->parent->handle, true);
        if (ids.is_in_contact_graph()) {
            contact_graph.for_each_interaction_with(
                ids.contact_graph_index, [&](const ColliderHandle& c1, const ColliderHandle& c2, const ContactPair&) {
                    // A moved or altered collider may have been holding its neighbours up, so the
                    // bodies at the other end of its contact edges are woken too, active contact
                    // or not.
                    wake_parent(c1 == handle ? c2 : c1);
                });
        }
        if (!collider->changes.contains(ColliderChanges::TYPE)) continue;
        // The collider is now a sensor, so none of its pairs belongs in the contact graph any
        // longer, whatever the other collider is.
        if (collider->is_sensor()) {
            if (ids.is_in_contact_graph()) {
                contact_graph.for_each_interaction_with(
                    ids.contact_graph_index, [&](const ColliderHandle& c1, const ColliderHandle& c2, const ContactPair&) {
                        to_reinsert.emplace_back(ColliderPair(c1, c2), PairRemovalMode::ContactGraph);
                    });
            }
        } else if (ids.is_in_intersection_graph()) {
            intersection_graph.for_each_interaction_with(
                ids.intersection_graph_index,
                [&](const ColliderHandle& c1, const ColliderHandle& c2, const IntersectionPair&) {
                    const Collider* other1 = colliders.get(c1);
                    const Collider* other2 = colliders.get(c2);
                    // A collider that stopped being a sensor may still be paired with one. Such a
                    // pair stays where it is; only pairs with two solid colliders move to the
                    // contact graph.
                    if (other1 == nullptr || other2 == nullptr || other1->is_sensor() || other2->is_sensor()) return;
                    to_reinsert.emplace_back(ColliderPair(c1, c2), PairRemovalMode::IntersectionGraph);
                });
        }
    }

    // A pair whose colliders both changed type can be listed twice. The second round finds no edge
    // in the old graph, and `add_pair` keeps the one already made in the new graph. Moved pairs
    // start with fresh data.
    for (const auto& [pair, mode] : to_reinsert) {
        remove_pair(islands, colliders, bodies, pair, events, mode);
        add_pair(colliders, pair);
    }
}

// The serial start of a small contact pass: at most this long on the calling thread, checked every
// NARROW_PHASE_SERIAL_CHECK_PAIRS pairs, and only for a pass of fewer than
// NARROW_PHASE_SERIAL_PREFIX_MAX_PAIRS pairs; a larger one is shared out from the start.
constexpr std::chrono::microseconds NARROW_PHASE_SERIAL_BUDGET{10};
constexpr std::size_t NARROW_PHASE_SERIAL_CHECK_PAIRS = 16;
constexpr std::size_t NARROW_PHASE_SERIAL_PREFIX_MAX_PAIRS = 128;
// The shared part of the contact pass is split into tasks of no fewer than half this many pairs.
// Every task starts its requests ahead anew and waits on its first pairs, and a stolen task costs
// its thief lines of the pool's own; left to split freely, a pass of 3,000 pairs on eight threads
// ran as some 800 tasks of four pairs each. A pass of fewer pairs is cut finer, into at least
// NARROW_PHASE_TASKS_PER_THREAD tasks per thread: its pairs may be few and dear (a body on a voxel
// level), and tasks of dozens of them would leave most threads idle.
constexpr std::size_t NARROW_PHASE_TASK_PAIRS = 64;
constexpr std::size_t NARROW_PHASE_TASKS_PER_THREAD = 4;

void NarrowPhase::compute_contacts(float prediction_distance, float dt, IslandManager& islands, RigidBodySet& bodies,
                                   const ColliderSet& colliders, const ImpulseJointSet& impulse_joints,
                                   const PhysicsHooks& hooks, const EventHandler& events) {
    auto& edges = contact_graph.graph.raw_edges_mut();
    const std::size_t edge_count = edges.size();
    island_messages_.clear();

    const ContactPassContext ctx{prediction_distance, dt,    bodies, colliders, impulse_joints,
                                 hooks,               events, *query_dispatcher};
    // Each task appends the messages of its pairs to its thread's list; the lists are merged in edge
    // order afterwards, so thread timing cannot change the order in which islands are updated.
    tbb::enumerable_thread_specific<ContactPassOutput> sent;
    const std::size_t pool_width = StagedRun::pool_width();
    const bool one_thread = pool_width == 1;
    const bool shared = !one_thread;
    // Pair e of a range ending at `end`, with the record of the pair RECORD_PREFETCH_DISTANCE ahead,
    // the manifolds and colliders of the pair PREFETCH_DISTANCE ahead and the points of the pair
    // POINTS_PREFETCH_DISTANCE ahead asked for.
    // The requests stay inside the range: a pair of another task's range may be rewritten while it
    // is read, and a manifold list read half-written can give any size.
    const auto update = [&](std::size_t e, std::size_t end, ContactPassOutput& local) {
        if (shared && e + RECORD_PREFETCH_DISTANCE < end) {
            prefetch_bytes_for_write(edges.data() + e + RECORD_PREFETCH_DISTANCE, sizeof(ContactEdge));
        }
        if (e + PREFETCH_DISTANCE < end) {
            prefetch_pair(colliders, edges[e + PREFETCH_DISTANCE].weight, shared);
        }
        if (e + POINTS_PREFETCH_DISTANCE < end) prefetch_points(edges[e + POINTS_PREFETCH_DISTANCE].weight, shared);
        if (update_contact_pair(ctx, static_cast<EdgeIndex>(e), edges[e].weight, local.messages)) {
            local.hooked.push_back(static_cast<EdgeIndex>(e));
        }
    };
    // The same requests for the first pairs of a range that starts at `begin`, which no earlier pair
    // on this thread may have made.
    const auto prefetch_range_start = [&](std::size_t begin, std::size_t end) {
        if (shared) {
            const std::size_t records = std::min(end, begin + RECORD_PREFETCH_DISTANCE) - begin;
            prefetch_bytes_for_write(edges.data() + begin, records * sizeof(ContactEdge));
        }
        for (std::size_t e = begin; e < std::min(end, begin + PREFETCH_DISTANCE); ++e) {
            prefetch_pair(colliders, edges[e].weight, shared);
        }
    };
    // The first pairs on this thread, until they have taken long enough that waking the pool pays:
    // a small scene's whole pass then costs less than the wake-up would. A pair with a custom shape
    // (a voxel level) may hide any amount of work, so it and every pair after it are shared out.
    // The pairs are independent and their messages are merged in edge order, so where a pair runs
    // changes nothing.
    std::size_t first_shared = 0;
    if (edge_count < NARROW_PHASE_SERIAL_PREFIX_MAX_PAIRS) {
        ContactPassOutput& local = sent.local();
        const auto custom = [&](ColliderHandle handle) {
            return colliders.index(handle).shape->shape_type() == fendry3d::ShapeType::Custom;
        };
        prefetch_range_start(0, edge_count);
        const auto start = std::chrono::steady_clock::now();
        bool serial = true;
        while (serial && first_shared < edge_count) {
            const std::size_t end = std::min(edge_count, first_shared + NARROW_PHASE_SERIAL_CHECK_PAIRS);
            for (; first_shared < end; ++first_shared) {
                const ContactPair& pair = edges[first_shared].weight;
                if (custom(pair.collider1) || custom(pair.collider2)) {
                    serial = false;
                    break;
                }
                update(first_shared, edge_count, local);
            }
            if (std::chrono::steady_clock::now() - start > NARROW_PHASE_SERIAL_BUDGET) serial = false;
        }
    }
    // The pairs the last pair events removed are freed by the task that takes the pass's first
    // pairs (on this thread, as a rule), while the other threads start on the rest; on a pool of one
    // thread, first.
    const bool free_in_pass = first_shared < edge_count && !one_thread;
    if (!free_in_pass) free_retired_pairs();
    if (first_shared < edge_count) {
        const std::size_t tasks = NARROW_PHASE_TASKS_PER_THREAD * pool_width;
        const std::size_t grain = std::clamp<std::size_t>((edge_count - first_shared) / tasks, 1, NARROW_PHASE_TASK_PAIRS);
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(first_shared, edge_count, grain),
            [&](const tbb::blocked_range<std::size_t>& range) {
                // Only the first of the ranges starts at the first pair.
                if (free_in_pass && range.begin() == first_shared) free_retired_pairs();
                ContactPassOutput& local = sent.local();
                prefetch_range_start(range.begin(), range.end());
                for (std::size_t e = range.begin(); e != range.end(); ++e) update(e, range.end(), local);
            },
            contact_pass_affinity_);
    }

    // The solver-contact hook, on this thread, over the pairs recomputed just now. A skipped pair's
    // retained solver contacts were rewritten when they were made; rewriting them again would
    // compound the changes (friction factors multiply) and read records filed for another step.
    // The parallel pass listed the pairs that need it, so this loop reads no pair (nor a flag per
    // pair) it does not call the hook for; in edge order.
    std::vector<EdgeIndex> hooked;
    for (const ContactPassOutput& local : sent) hooked.insert(hooked.end(), local.hooked.begin(), local.hooked.end());
    std::sort(hooked.begin(), hooked.end());
    for (const EdgeIndex e : hooked) {
        ContactPair& pair = edges[e].weight;
        const Collider& co1 = colliders.index(pair.collider1);
        const Collider& co2 = colliders.index(pair.collider2);
        for (ContactManifold& manifold : pair.manifolds) {
            std::vector<SolverContact> solver_contacts = std::move(manifold.data.solver_contacts);
            manifold.data.solver_contacts.clear();
            Vec3 normal = manifold.data.normal;
            uint32_t user_data = manifold.data.user_data;
            ContactModificationContext context{bodies,          colliders,       pair.collider1,
                                               pair.collider2,  co1.parent_handle(), co2.parent_handle(),
                                               manifold,        solver_contacts, normal,
                                               user_data};
            hooks.modify_solver_contacts(context);
            manifold.data.solver_contacts = std::move(solver_contacts);
            manifold.data.normal = normal;
            manifold.data.user_data = user_data;
        }
        // The hook may have removed solver contacts.
        pair.note_solved_manifolds();
    }

    std::vector<SentIslandMessage> merged;
    for (const ContactPassOutput& local : sent) {
        merged.insert(merged.end(), local.messages.begin(), local.messages.end());
    }
    // Stable: the messages of one pair come from one task, in the order it sent them.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SentIslandMessage& x, const SentIslandMessage& y) { return x.edge < y.edge; });
    island_messages_.reserve(merged.size());
    // The bodies of the messages lie scattered over the body set, last written by other threads:
    // asked for a few messages ahead.
    constexpr std::size_t MESSAGE_BODIES_AHEAD = 4;
    for (std::size_t k = 0; k < std::min(merged.size(), MESSAGE_BODIES_AHEAD); ++k) {
        if (merged[k].message.body1) bodies.prefetch(*merged[k].message.body1);
        if (merged[k].message.body2) bodies.prefetch(*merged[k].message.body2);
    }
    for (std::size_t k = 0; k < merged.size(); ++k) {
        if (k + MESSAGE_BODIES_AHEAD < merged.size()) {
            const IslandMessage& ahead = merged[k + MESSAGE_BODIES_AHEAD].message;
            if (ahead.body1) bodies.prefetch(*ahead.body1);
            if (ahead.body2) bodies.prefetch(*ahead.body2);
        }
        const SentIslandMessage& m = merged[k];
        island_messages_.push_back(m.message);
        islands.interaction_started_or_stopped(bodies, m.message.body1, m.message.body2, m.message.started, true);
    }
}

// Tests the sensor pairs in parallel and stores whether they overlap, sending an event when that
// changes. Unlike contacts, overlaps send no island messages and wake no bodies. Hooks and the
// event handler are called from the worker tasks, so they must allow simultaneous calls.
void NarrowPhase::compute_intersections(const RigidBodySet& bodies, const ColliderSet& colliders,
                                        const PhysicsHooks& hooks, const EventHandler& events) {
    auto& graph = intersection_graph.graph;
    auto& edges = graph.raw_edges_mut();
    const PersistentQueryDispatcher& dispatcher = *query_dispatcher;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, edges.size()), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t e = range.begin(); e != range.end(); ++e) {
            auto& edge = edges[e];
            const ColliderHandle handle1 = *graph.node_weight(edge.source());
            const ColliderHandle handle2 = *graph.node_weight(edge.target());
            const Collider& co1 = colliders.index(handle1);
            const Collider& co2 = colliders.index(handle2);
            // A skipped pair keeps its last result, which is still right as neither collider has
            // changed in a way that matters.
            if (!needs_recomputation(co1) && !needs_recomputation(co2)) continue;

            bool intersecting = false;
            // The checks run from cheap to costly, and the shape query comes last. A pair that
            // fails one still reaches the comparison below, so an overlap that is now filtered out
            // is reported as stopped.
            if (!same_parent(co1, co2)) {
                const RigidBody* rb1 = parent_body(bodies, co1);
                const RigidBody* rb2 = parent_body(bodies, co2);
                intersecting = collision_types_and_groups_allow(co1, co2, rb1, rb2);
                if (intersecting &&
                    (co1.active_hooks | co2.active_hooks).contains(ActiveHooks::FILTER_INTERSECTION_PAIR)) {
                    const PairFilterContext context{bodies,  colliders,           handle1,
                                                    handle2, co1.parent_handle(), co2.parent_handle()};
                    intersecting = hooks.filter_intersection_pair(context);
                }
                if (intersecting) {
                    const Pose pos12 = co1.position.inv_mul(co2.position);
                    // A pair of shapes the dispatcher does not support counts as not overlapping,
                    // whereas the contact pass keeps the old manifolds in that case.
                    intersecting = dispatcher.intersection_test(pos12, *co1.shape, *co2.shape).value_or(false);
                }
            }

            IntersectionPair& pair = edge.weight;
            if (intersecting != pair.intersecting &&
                (co1.active_events | co2.active_events).contains(ActiveEvents::COLLISION_EVENTS)) {
                pair.start_event_emitted = intersecting;
                const CollisionEvent event = intersecting
                                                 ? CollisionEvent::started(handle1, handle2, CollisionEventFlags::SENSOR)
                                                 : CollisionEvent::stopped(handle1, handle2, CollisionEventFlags::SENSOR);
                events.handle_collision_event(bodies, colliders, event, nullptr);
            }
            // Stored even when no event was wanted. If events are enabled while the colliders
            // already overlap, no start is sent until they separate and meet again.
            pair.intersecting = intersecting;
        }
    });
}

}  // namespace brandor
