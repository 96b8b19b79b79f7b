#pragma once

// The standard scenes rebuilt in Bullet, the peer engine the benchmark compares this library with:
// the same boxes at the same poses and velocities, the same masses, contact friction and
// restitution, the same floor, joints and gravity, stepped at the same fixed step.

#include <cstddef>
#include <memory>

#include "scenes/benchmark_scenes.hpp"

namespace brandor_bench {

// Solver iterations of the peer per step.
inline constexpr int BULLET_SOLVER_ITERATIONS = 10;

// A Bullet world that mirrors a freshly built scene of this library.
class BulletScene {
public:
    // Copies every body of `world` (each must carry one cuboid collider at the body's own origin and
    // no rotation), its hinge joints and its gravity. Dynamic bodies never fall asleep, as the
    // benchmark keeps the library's bodies awake.
    explicit BulletScene(const brandor::World& world);
    ~BulletScene();
    BulletScene(const BulletScene&) = delete;
    BulletScene& operator=(const BulletScene&) = delete;

    // One fixed step of `dt` seconds.
    void step(float dt);
    // The contact points Bullet keeps after the last step, summed over its manifolds.
    std::size_t contact_count() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace brandor_bench
