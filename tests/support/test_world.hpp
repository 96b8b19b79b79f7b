#pragma once

// The engine tests' world: a `brandor::World` with the step settings its steps use, stepped by a
// time step alone, and hooks or events that the test owns on its stack.

#include <cstddef>
#include <memory>

#include "engine/brandor/geometry/event_handler.hpp"
#include "engine/brandor/geometry/physics_hooks.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "engine/brandor/pipeline/world.hpp"

namespace test_support {

// A world and the settings every `step` of it uses; the settings start at their defaults.
struct TestWorld : brandor::World {
    brandor::StepSettings settings;

    using brandor::World::step;
    // One step of `dt` seconds with `settings`.
    void step(float dt) { brandor::World::step(dt, settings); }
    // `count` steps of `dt` seconds each.
    void step_n(std::size_t count, float dt) {
        for (std::size_t i = 0; i < count; ++i) step(dt);
    }

    // Steps run with `events`, which the caller keeps alive for as long as the world steps.
    void use_events(const brandor::EventHandler& events) {
        set_events(std::shared_ptr<const brandor::EventHandler>(std::shared_ptr<void>(), &events));
    }
    // Steps run with `hooks`, which the caller keeps alive for as long as the world steps.
    void use_hooks(const brandor::PhysicsHooks& hooks) {
        set_hooks(std::shared_ptr<const brandor::PhysicsHooks>(std::shared_ptr<void>(), &hooks));
    }
};

}  // namespace test_support
