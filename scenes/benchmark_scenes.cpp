/*
 * Fills a physics world with repeatable layouts of boxes and reads back figures about its load. A
 * scene kind picks one builder with fixed sizes; the builder inserts bodies and returns the
 * handles of its dynamic boxes in creation order. Floors and fixed bodies are not among those
 * handles. Those handles can then go to the function that stops bodies from sleeping, while the
 * two counting functions only read the world's current contact and island state, so what they
 * report depends on when they are called.
 */
#include "scenes/benchmark_scenes.hpp"

#include <cmath>

#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "fendry3d/panic.hpp"

namespace brandor_scenes {

using brandor::RigidBodyBuilder;
using brandor::RigidBodyHandle;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

namespace {

// Gap left between neighbouring boxes of one layer, as a fraction of the box's half extent: wider
// than the contact prediction distance, so only boxes stacked on each other touch.
constexpr float LAYER_GAP_FRACTION = 0.02f;

// A small fixed pseudo-random sequence (a 32-bit xorshift), so that scenes come out the same on
// every platform and standard library.
class SceneRandom {
public:
    // A zero state would stay zero through every shift and xor, so a zero seed is swapped for a
    // nonzero constant. From any nonzero state the steps never reach zero.
    explicit SceneRandom(uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}

    // The next value in [-1, 1).
    float next_signed() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. The result runs from -1
        // (value 0) to 1 - 2^-23 (value 16777215), so 1 itself is never returned.
        return static_cast<float>(state_ >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }

private:
    uint32_t state_;
};

// A dynamic unit-mass box of half extent `half` at `pose`.
RigidBodyHandle add_cube(brandor::World& world, const Pose& pose, float half) {
    BoxDesc desc;
    desc.half_extents = Vec3::repeat(half);
    desc.pose = pose;
    return add_box(world, desc);
}

}  // namespace

std::string_view scene_name(SceneKind kind) {
    switch (kind) {
        case SceneKind::Pyramid:
            return "pyramid";
        case SceneKind::ManyPyramids:
            return "many_pyramids";
        case SceneKind::BoxRain:
            return "box_rain";
        case SceneKind::Implosion1000:
            return "implosion_1000";
        case SceneKind::Implosion4096:
            return "implosion_4096";
        case SceneKind::JointChain:
            return "joint_chain";
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case. Only a
    // value that matches no case gets here.
    fendry3d::panic("unknown scene kind");
}

std::vector<RigidBodyHandle> build_scene(brandor::World& world, SceneKind kind) {
    switch (kind) {
        case SceneKind::Pyramid:
            // The square pyramid builder adds boxes only, so the floor has to come from here. The
            // field and rain builders add their own.
            add_floor(world);
            // Twenty layers hold 20² + 19² + … + 1² = 2870 boxes.
            return add_square_pyramid(world, 20, Vec3::zeros());
        // 20 × 20 = 400 wall pyramids of 10 + 9 + … + 1 = 55 boxes each, 22000 in all.
        case SceneKind::ManyPyramids:
            // Base 10 spans about 10.1 m; 14 m between centres leaves clear ground between pyramids.
            return add_pyramid_field(world, 20, 10, 14.0f);
        case SceneKind::BoxRain:
            return add_box_rain(world, 10, 10);
        // The argument is the side of a cube of boxes: 10³ = 1000 here and 16³ = 4096 below, which
        // is where the kinds get their numbers.
        case SceneKind::Implosion1000:
            return add_implosion(world, 10);
        case SceneKind::Implosion4096:
            return add_implosion(world, 16);
        case SceneKind::JointChain:
            return add_joint_chain(world, 100, Vec3(0.0f, 60.0f, 0.0f));
    }
    fendry3d::panic("unknown scene kind");
}

// `base` is the centre of the pyramid's underside, so the bottom boxes rest exactly on the plane y
// = base.y. Zero layers give an empty list.
std::vector<RigidBodyHandle> add_square_pyramid(brandor::World& world, std::size_t layers, const Vec3& base,
                                                float half) {
    std::vector<RigidBodyHandle> handles;
    const float pitch = 2.0f * half * (1.0f + LAYER_GAP_FRACTION);
    for (std::size_t k = 0; k < layers; ++k) {
        // At least 1 inside the loop, so the unsigned `n - 1` below cannot wrap. With half 0.5 the
        // pitch is 1.02, and a layer of 3 has its centres at -1.02, 0 and 1.02.
        const std::size_t n = layers - k;
        // Centres of a layer of n boxes are symmetric about the pyramid's axis.
        const float first = -0.5f * pitch * static_cast<float>(n - 1);
        // Layers are spaced by the full box height with no gap, unlike the sideways pitch, so the
        // stack starts in contact instead of dropping into place.
        const float y = base.y + half + 2.0f * half * static_cast<float>(k);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const Vec3 at(base.x + first + pitch * static_cast<float>(i), y,
                              base.z + first + pitch * static_cast<float>(j));
                handles.push_back(add_cube(world, Pose::from_translation(at), half));
            }
        }
    }
    return handles;
}

// A flat counterpart of the square pyramid: rows run along x, one box thick in z, giving
// base_count · (base_count + 1) / 2 boxes. Each upper box straddles the two below it, because a
// row one shorter shifts by half a pitch.
std::vector<RigidBodyHandle> add_wall_pyramid(brandor::World& world, std::size_t base_count, const Vec3& base,
                                              float half) {
    std::vector<RigidBodyHandle> handles;
    const float pitch = 2.0f * half * (1.0f + LAYER_GAP_FRACTION);
    for (std::size_t row = 0; row < base_count; ++row) {
        const std::size_t n = base_count - row;
        const float first = -0.5f * pitch * static_cast<float>(n - 1);
        const float y = base.y + half + 2.0f * half * static_cast<float>(row);
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3 at(base.x + first + pitch * static_cast<float>(i), y, base.z);
            handles.push_back(add_cube(world, Pose::from_translation(at), half));
        }
    }
    return handles;
}

std::vector<RigidBodyHandle> add_pyramid_field(brandor::World& world, std::size_t grid, std::size_t base_count,
                                               float spacing) {
    const float extent = spacing * static_cast<float>(grid);
    // The extra `spacing` leaves a margin past the outer pyramids: for a grid of 20 at 14 m this
    // passes 154, while the outermost centres lie at ±133.
    add_floor(world, 0.0f, 0.5f * extent + spacing);
    std::vector<RigidBodyHandle> handles;
    const float first = -0.5f * spacing * static_cast<float>(grid - 1);
    for (std::size_t i = 0; i < grid; ++i) {
        for (std::size_t j = 0; j < grid; ++j) {
            const Vec3 base(first + spacing * static_cast<float>(i), 0.0f, first + spacing * static_cast<float>(j));
            const std::vector<RigidBodyHandle> one = add_wall_pyramid(world, base_count, base);
            handles.insert(handles.end(), one.begin(), one.end());
        }
    }
    return handles;
}

std::vector<RigidBodyHandle> add_box_rain(brandor::World& world, std::size_t columns, std::size_t layers,
                                          uint32_t seed) {
    // Distance between the centres of neighbouring 1 m boxes, sideways and between layers, before
    // the random shift.
    constexpr float pitch = 1.6f;
    add_floor(world, 0.0f, pitch * static_cast<float>(columns) + 20.0f);
    SceneRandom random(seed);
    std::vector<RigidBodyHandle> handles;
    const float first = -0.5f * pitch * static_cast<float>(columns - 1);
    for (std::size_t layer = 0; layer < layers; ++layer) {
        // The lowest centres start at 2 m and nothing shifts them vertically; with 10 layers the
        // highest start at 16.4 m.
        const float y = 2.0f + pitch * static_cast<float>(layer);
        for (std::size_t i = 0; i < columns; ++i) {
            for (std::size_t j = 0; j < columns; ++j) {
                // Up to 0.25 m sideways, 0.5 rad of tilt and 1 rad/s of spin: enough to make the
                // boxes land on edges and corners, not enough for neighbours to start overlapping.
                const Vec3 shift(0.25f * random.next_signed(), 0.0f, 0.25f * random.next_signed());
                const Vec3 tilt(0.5f * random.next_signed(), 0.5f * random.next_signed(), 0.5f * random.next_signed());
                const Vec3 spin(random.next_signed(), random.next_signed(), random.next_signed());
                RigidBodyBuilder body = RigidBodyBuilder::dynamic();
                body.position = Pose(Quat::from_scaled_axis(tilt),
                                     Vec3(first + pitch * static_cast<float>(i), y, first + pitch * static_cast<float>(j)) +
                                         shift);
                body.angular_velocity = spin;
                handles.push_back(add_box(world, body, Vec3::repeat(0.5f), 1.0f));
            }
        }
    }
    return handles;
}

// Boxes fill a cubic grid centred on the origin and all head for it at the same speed, so the
// inner ones meet first. Gravity is switched off for the whole world, and stays off for anything
// added later.
std::vector<RigidBodyHandle> add_implosion(brandor::World& world, std::size_t side, float speed) {
    constexpr float pitch = 1.5f;
    world.gravity = Vec3::zeros();
    std::vector<RigidBodyHandle> handles;
    const float first = -0.5f * pitch * static_cast<float>(side - 1);
    for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
            for (std::size_t k = 0; k < side; ++k) {
                const Vec3 at(first + pitch * static_cast<float>(i), first + pitch * static_cast<float>(j),
                              first + pitch * static_cast<float>(k));
                RigidBodyBuilder body = RigidBodyBuilder::dynamic();
                body.translation(at);
                // Dividing by the distance turns the position into a unit direction, so every
                // velocity has length `speed`. A grid of side 3 has a box at exactly zero, where
                // the division would give no usable velocity; even sides have none, side 2 having
                // coordinates ±0.75.
                const float distance = at.norm();
                // The box at the very centre (odd sides only) stays where it is.
                if (distance > 0.0f) body.linear_velocity = at * (-speed / distance);
                handles.push_back(add_box(world, body, Vec3::repeat(0.5f), 1.0f));
            }
        }
    }
    return handles;
}

std::vector<RigidBodyHandle> add_joint_chain(brandor::World& world, std::size_t links, const Vec3& anchor) {
    constexpr float pitch = 0.5f;
    RigidBodyBuilder fixed = RigidBodyBuilder::fixed();
    fixed.translation(anchor);
    // The fixed body that holds the chain's first hinge. It is left out of the returned handles,
    // which name the links only.
    RigidBodyHandle previous = world.insert_body(fixed);

    std::vector<RigidBodyHandle> handles;
    for (std::size_t i = 0; i < links; ++i) {
        RigidBodyBuilder body = RigidBodyBuilder::dynamic();
        // Links start in a straight horizontal line along x, the first centre one pitch from the
        // anchor. A hundred links reach 50 m, so from an anchor at y = 60 the last centre cannot
        // swing below about y = 10.
        body.translation(anchor + Vec3(pitch * static_cast<float>(i + 1), 0.0f, 0.0f));
        const RigidBodyHandle link = add_box(world, body, Vec3(0.2f, 0.1f, 0.1f), 1.0f);

        brandor::RevoluteJointBuilder hinge(Vec3(0.0f, 0.0f, 1.0f));
        // The hinge sits halfway between the two centres: 0.25 m ahead of the previous body and
        // 0.25 m behind the new link. Both frames meet at one point at the start, so no joint
        // begins stretched. A change to the pitch must reach the positions and both frames alike.
        hinge.data.local_frame1.translation = Vec3(0.5f * pitch, 0.0f, 0.0f);
        hinge.data.local_frame2.translation = Vec3(-0.5f * pitch, 0.0f, 0.0f);
        hinge.data.contacts_enabled = false;
        world.insert_joint(previous, link, hinge.build());

        handles.push_back(link);
        previous = link;
    }
    return handles;
}

// Affects just the bodies listed; others in the world may still fall asleep. The thresholds stay
// on the body until something else sets them.
void keep_awake(brandor::World& world, std::span<const RigidBodyHandle> handles) {
    for (const RigidBodyHandle handle : handles) {
        brandor::RigidBody& body = world.body_mut(handle);
        // Negative thresholds are never met, so the body never becomes sleep-ready.
        body.linear_threshold = -1.0f;
        body.angular_threshold = -1.0f;
    }
}

// Totals the solver contacts of manifolds that ask for impulses and touch at least one awake
// dynamic body. An awake box on a fixed floor counts, two sleeping boxes against each other do
// not.
std::size_t solver_contact_count(const brandor::World& world) {
    const auto awake_dynamic = [&](const std::optional<RigidBodyHandle>& handle) {
        // A manifold side may have no body at all, and a handle may no longer find one; either way
        // that side counts as not awake.
        if (!handle) return false;
        const brandor::RigidBody* body = world.bodies.get(*handle);
        return body != nullptr && body->is_dynamic() && !body->is_sleeping();
    };
    std::size_t count = 0;
    for (const auto& edge : world.narrow_phase.contact_pair_edges()) {
        for (const brandor::ContactManifold& manifold : edge.weight.manifolds) {
            if (!manifold.data.solver_flags.contains(brandor::SolverFlags::COMPUTE_IMPULSES)) continue;
            if (!awake_dynamic(manifold.data.rigid_body1) && !awake_dynamic(manifold.data.rigid_body2)) continue;
            count += manifold.data.solver_contacts.size();
        }
    }
    return count;
}

// Visits the active bodies the island data reports, so the figure follows that data and not each
// body's own sleep flag, which the contact count reads.
std::size_t awake_body_count(const brandor::World& world) {
    std::size_t count = 0;
    world.islands.for_each_active_body([&](RigidBodyHandle) { ++count; });
    return count;
}

}  // namespace brandor_scenes
