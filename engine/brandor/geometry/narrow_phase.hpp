#pragma once

// The narrow phase keeps one persistent record per pair of colliders whose boxes overlap, as the
// edges of two graphs over colliders: the contact graph (pairs of solid colliders, with their
// contact manifolds) and the intersection graph (pairs with a sensor). Each detection it refreshes
// the manifolds of the pairs whose colliders changed, in parallel on the pool, turns manifold
// points into solver contacts, lets the physics hooks filter pairs and rewrite solver contacts,
// raises collision events, and tells the island manager which bodies started or stopped touching.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/partitioner.h>

#include "engine/brandor/data/coarena.hpp"
#include "engine/brandor/data/graph.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/interaction_graph.hpp"
#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/geometry/collider_pair.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"
#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"

namespace brandor {

class ColliderSet;
class ImpulseJointSet;
class RigidBodySet;
struct BroadPhasePairEvent;

// Where a collider sits in the two graphs of the narrow phase.
struct ColliderGraphIndices {
    // The index of no node.
    static constexpr NodeIndex NONE = 0xFFFFFFFFu;

    NodeIndex contact_graph_index = NONE;
    NodeIndex intersection_graph_index = NONE;

    constexpr bool is_in_contact_graph() const { return contact_graph_index != NONE; }
    constexpr bool is_in_intersection_graph() const { return intersection_graph_index != NONE; }
    constexpr bool operator==(const ColliderGraphIndices&) const = default;
};

// Which graph `NarrowPhase::remove_pair` removes a pair from.
enum class PairRemovalMode : uint8_t {
    ContactGraph = 0,
    IntersectionGraph = 1,
    // The intersection graph when either collider is a sensor, else the contact graph.
    BySensor = 2,
};

// A change of contact between two bodies, found by the parallel contact pass and applied to the
// islands afterwards on the calling thread: the bodies started touching (their islands must merge)
// or stopped.
struct IslandMessage {
    std::optional<RigidBodyHandle> body1;
    std::optional<RigidBodyHandle> body2;
    bool started = false;

    constexpr bool operator==(const IslandMessage&) const = default;
};

// Most solver contacts one manifold yields.
inline constexpr std::size_t MAX_SOLVER_CONTACTS = 4;

// Chooses the manifold points that become solver contacts and writes their indices into `chosen`,
// in the order the contacts are made; returns how many. Up to four points are all taken, in order.
// Of more: the deepest point a; of the others within `prediction` (metres), the one farthest from
// a, b; of the rest within the prediction, the ones with the smallest and the largest signed
// distance to the line a–b in the contact plane, c and d. Ties keep the first candidate.
std::size_t select_solver_contact_points(const ContactManifold& manifold, float prediction,
                                         std::array<uint32_t, MAX_SOLVER_CONTACTS>& chosen);

// The contact and intersection graphs and the dispatcher that fills them. The island manager reads
// which colliders touch through its `ActiveContactGraph` view.
class NarrowPhase final : public ActiveContactGraph {
public:
    using ContactGraph = InteractionGraph<ColliderHandle, ContactPair>;
    using IntersectionGraph = InteractionGraph<ColliderHandle, IntersectionPair>;
    using ContactEdge = Graph<ColliderHandle, ContactPair>::Edge;

    // Pairs of solid colliders; the node weight is the collider's handle.
    ContactGraph contact_graph;
    // Pairs involving a sensor.
    IntersectionGraph intersection_graph;
    // Per collider slot, its node in each graph.
    Coarena<ColliderGraphIndices> graph_indices;
    // Asked for every pair's manifolds and intersection tests, from the pool threads.
    std::shared_ptr<const PersistentQueryDispatcher> query_dispatcher;

    // Empty graphs with the default dispatcher.
    NarrowPhase();
    // Empty graphs with `dispatcher` (the world installs the library's dispatcher chain). A null
    // dispatcher stops with "null query dispatcher".
    explicit NarrowPhase(std::shared_ptr<const PersistentQueryDispatcher> dispatcher);

    // Records a pair the broad phase found: an edge of the intersection graph when either collider is
    // a sensor, else of the contact graph, created with the missing nodes unless one already joins
    // them. Nothing unless both colliders exist.
    void add_pair(const ColliderSet& colliders, const ColliderPair& pair);

    // Forgets a pair the broad phase lost, in the graph `mode` names. A contact pair that had active
    // contacts wakes both parent bodies and raises a stopped event; an intersecting sensor pair
    // raises a stopped sensor event. Nothing unless both colliders exist and are in the graphs.
    void remove_pair(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                     const ColliderPair& pair, const EventHandler& events, PairRemovalMode mode);

    // Applies the broad phase's pair events in their order: a lost pair by `remove_pair` with
    // `BySensor`, a found one by `add_pair`. The lost pairs' manifolds are freed later, beside the
    // next contact pass's work on the pool (or by the next call, or with the narrow phase).
    void apply_pair_events(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                           std::span<const BroadPhasePairEvent> pair_events, const EventHandler& events);

    // Applies what callers changed since the last step: removed (and disabled) colliders leave both
    // graphs, raising stopped events with `REMOVED` for the pairs that had started; changed colliders
    // wake the bodies they touch; a collider that became or stopped being a sensor has its pairs
    // moved to the other graph.
    void handle_user_changes(IslandManager& islands, std::span<const ColliderHandle> modified,
                             std::span<const ColliderHandle> removed, const ColliderSet& colliders,
                             RigidBodySet& bodies, const EventHandler& events);

    // Refreshes the contact graph. In parallel on the pool, every pair one of whose colliders changed
    // is filtered, gets its manifolds from the dispatcher and its solver contacts (the reduction to
    // at most four per manifold, and speculative contacts that the bodies would close within `dt`
    // seconds), and raises its collision events. Then, on the calling thread, the solver-contact hook
    // runs over the manifolds just recomputed, and the island messages are applied in the order of
    // their pairs' edges. `prediction_distance` is in metres. A failure on a pool thread stops the
    // pass and reaches the caller.
    void compute_contacts(float prediction_distance, float dt, IslandManager& islands, RigidBodySet& bodies,
                          const ColliderSet& colliders, const ImpulseJointSet& impulse_joints,
                          const PhysicsHooks& hooks, const EventHandler& events);

    // Refreshes the intersection graph in parallel on the pool: every sensor pair one of whose
    // colliders changed is tested for overlap and raises its started or stopped sensor event.
    void compute_intersections(const RigidBodySet& bodies, const ColliderSet& colliders, const PhysicsHooks& hooks,
                               const EventHandler& events);

    // The contact pair of two colliders, in either order; null when there is none.
    const ContactPair* contact_pair(ColliderHandle collider1, ColliderHandle collider2) const;
    ContactPair* contact_pair_mut(ColliderHandle collider1, ColliderHandle collider2);
    // The intersection pair of two colliders, in either order; null when there is none.
    const IntersectionPair* intersection_pair(ColliderHandle collider1, ColliderHandle collider2) const;

    // Every contact pair, in edge order (the order the pipeline and the solver walk them in).
    const std::vector<ContactEdge>& contact_pair_edges() const { return contact_graph.graph.raw_edges(); }
    std::size_t contact_pair_count() const { return contact_graph.graph.edge_count(); }
    const ContactPair& contact_pair_at(EdgeIndex e) const { return contact_graph.graph.raw_edges()[e].weight; }
    ContactPair& contact_pair_at_mut(EdgeIndex e) { return contact_graph.graph.raw_edges_mut()[e].weight; }

    // The other collider of every contact pair of `collider` with at least one solver contact.
    void push_active_contact_partners(ColliderHandle collider, std::vector<ColliderHandle>& out) const override;

    // The island messages of the last `compute_contacts`, in the order they were applied.
    const std::vector<IslandMessage>& island_messages() const { return island_messages_; }

private:
    // `remove_pair`, handing back the contact pair it took out of the contact graph (none for a
    // pair of the intersection graph, or when nothing was removed) for the caller to free.
    std::optional<ContactPair> take_pair(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                                         const ColliderPair& pair, const EventHandler& events, PairRemovalMode mode);
    // What the contact pair of `pair`, taken out of the graph, calls for when it had active contacts:
    // both bodies woken, and a stopped event when `wants_events`.
    void stop_lost_pair(IslandManager& islands, const ColliderSet& colliders, RigidBodySet& bodies,
                        const ColliderPair& pair, ContactPair& lost,
                        const std::optional<RigidBodyHandle>& body1, const std::optional<RigidBodyHandle>& body2,
                        bool wants_events, const EventHandler& events);
    // Frees the pairs in `retired_pairs_`.
    void free_retired_pairs();

    // Removes `collider`'s nodes from both graphs, re-pointing the collider whose node moves into a
    // freed index, and forgets its graph indices.
    void remove_collider_nodes(ColliderHandle collider);

    std::vector<IslandMessage> island_messages_;
    // Where the contact pass's tasks ran last time: the next pass gives each thread the pairs it had
    // then, whose manifolds and solver contacts it wrote and may still hold in its caches. Which
    // thread takes a pair changes no result.
    tbb::affinity_partitioner contact_pass_affinity_;
    // The contact pairs `apply_pair_events` removed, kept until the next contact pass frees them:
    // on a pool of several threads their manifolds were last written on other threads, and freeing
    // them on the calling thread would wait on those threads' caches.
    std::vector<ContactPair> retired_pairs_;
};

}  // namespace brandor
