#pragma once

// The side-state records of ropes: the strand of segment bodies and links, and the fastenings of
// its ends, by rope id.

#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vlx_brandor {

// The fastening of one rope end.
struct RopeAttachment {
    // When present, the fastening point is carried through the attach body's pose and then through
    // this pose, and the joint's first body is the ground.
    std::optional<fendry3d::Pose> portal_prefix;
    // The attach body's host id; absent for the ground body.
    std::optional<std::int64_t> body;
    // The attachment joint: first body the attach body (or the ground), second the end segment.
    brandor::ImpulseJointHandle joint = brandor::ImpulseJointHandle::invalid();
    // The fastening point in the attach body's block coordinates (a world position for the ground).
    std::array<double, 3> anchor{};
};

// The two joints of one link: the rope link, then the damping link.
using RopeLink = std::pair<brandor::ImpulseJointHandle, brandor::ImpulseJointHandle>;

// One rope.
struct RopeStrand {
    // Fastening of the first segment; absent when loose.
    std::optional<RopeAttachment> start;
    // Fastening of the last segment; absent when loose.
    std::optional<RopeAttachment> end;
    // The segment bodies from the start to the end.
    std::vector<brandor::RigidBodyHandle> bodies;
    // Link k joins body k (its joints' first body) and body k + 1; always one fewer than the bodies.
    std::vector<RopeLink> links;
    // Half the edge of every segment cube, metres.
    float half_size = 0.0f;
    // Rest length of link 0, metres; every other link rests at 1 m.
    float first_segment_length = 0.0f;
    // The chart whose upkeep keeps the rope.
    std::uint16_t chart = 0;
};

// The ropes of a world by rope id. Ordered, so that the queries list ropes in ascending id order.
using RopeTable = std::map<std::uint64_t, RopeStrand>;

// The host bodies whose clip regions apply to a rope's contacts, one per end; absent where none.
struct RopeClipOwners {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

}  // namespace vlx_brandor
