#pragma once

// Events of the contact graph: collision events when two colliders start or stop touching (or a
// sensor starts or stops overlapping something), and contact-force events for pairs that push hard.

#include <cstdint>

#include "engine/brandor/data/flag_set.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/contact_pair.hpp"

namespace brandor {

class RigidBodySet;
class ColliderSet;

// Why a collision event was raised besides the change of contact.
struct CollisionEventFlags : FlagSet<CollisionEventFlags, uint32_t> {
    using FlagSet::FlagSet;
    // One of the colliders is a sensor: the event is about an intersection, not contacts.
    static const CollisionEventFlags SENSOR;
    // The pair ended because one of its colliders was removed (or disabled).
    static const CollisionEventFlags REMOVED;
};
inline constexpr CollisionEventFlags CollisionEventFlags::SENSOR{0x1};
inline constexpr CollisionEventFlags CollisionEventFlags::REMOVED{0x2};

// Two colliders started or stopped touching.
struct CollisionEvent {
    enum class Kind : uint32_t { Started = 0, Stopped = 1 };

    Kind kind = Kind::Started;
    CollisionEventFlags flags;
    ColliderHandle collider1;
    ColliderHandle collider2;

    static constexpr CollisionEvent started(ColliderHandle c1, ColliderHandle c2, CollisionEventFlags flags) {
        return {Kind::Started, flags, c1, c2};
    }
    static constexpr CollisionEvent stopped(ColliderHandle c1, ColliderHandle c2, CollisionEventFlags flags) {
        return {Kind::Stopped, flags, c1, c2};
    }
    constexpr bool is_started() const { return kind == Kind::Started; }
    constexpr bool is_stopped() const { return kind == Kind::Stopped; }
    constexpr bool is_sensor() const { return flags.contains(CollisionEventFlags::SENSOR); }
    constexpr bool operator==(const CollisionEvent&) const = default;
};

// The event handler's operation table. A pair raises collision events only when one of its
// colliders asks for `COLLISION_EVENTS`.
class EventHandler {
public:
    virtual ~EventHandler() = default;

    // A collision event, with the contact pair when the event is about contacts (none for sensors).
    // Raised on pool threads by the parallel contact pass, many pairs at once, and on the stepping
    // thread when pairs are removed.
    virtual void handle_collision_event(const RigidBodySet& bodies, const ColliderSet& colliders,
                                        const CollisionEvent& event, const ContactPair* contact_pair) const = 0;
    // The pair's total contact force magnitude (newtons) exceeded its threshold during a substep of
    // `dt` seconds. Raised on the stepping thread after the islands are solved.
    virtual void handle_contact_force_event(float dt, const RigidBodySet& bodies, const ColliderSet& colliders,
                                            const ContactPair& contact_pair, float total_force_magnitude) const = 0;
};

// A handler that ignores every event.
class NoEventHandler final : public EventHandler {
public:
    void handle_collision_event(const RigidBodySet&, const ColliderSet&, const CollisionEvent&,
                                const ContactPair*) const override {}
    void handle_contact_force_event(float, const RigidBodySet&, const ColliderSet&, const ContactPair&,
                                    float) const override {}
};

}  // namespace brandor
