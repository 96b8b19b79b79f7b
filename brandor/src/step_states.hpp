#pragma once

// The states a step holds, for the code the engine calls back inside it: the level dispatcher, the
// physics hooks and the event handler run inside the step's holds of the physics state and the side
// state (on the stepping thread and on the pool's threads), so they may not take those locks again
// and read the states through here instead. The step also keeps here the first failure of a host
// callback, so that it can run to its end and fail afterwards. One per world.

#include "brandor/src/with_handle.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace vlx_brandor {

struct CorvelSceneData;
struct PhysicsState;

class StepStates {
public:
    // Makes `state` and `side`, held by the step, visible to every thread until it ends, and hands
    // the step the failure kept meanwhile.
    class Scope {
    public:
        Scope(StepStates& states, const PhysicsState& state, const CorvelSceneData& side);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // The host callback failure kept during the step, if any.
        std::optional<HostCallbackError> take_failure();

    private:
        StepStates& states_;
        const PhysicsState* previous_state_;
        const CorvelSceneData* previous_side_;
    };

    // The physics state and the side state of the step running now, or null outside a step.
    const PhysicsState* state() const { return state_.load(std::memory_order_acquire); }
    const CorvelSceneData* side() const { return side_.load(std::memory_order_acquire); }

    // Inside a step, keeps `failure` unless an earlier one is kept already; outside a step, throws it.
    void contain(HostCallbackError failure);

private:
    std::atomic<const PhysicsState*> state_{nullptr};
    std::atomic<const CorvelSceneData*> side_{nullptr};
    std::mutex failure_mutex_;
    std::optional<HostCallbackError> failure_;
};

}  // namespace vlx_brandor
