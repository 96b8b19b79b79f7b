/*
 * Lends a step's two states to its callbacks through atomic pointers, and holds their first
 * failure under a mutex until the step takes it.
 */
#include "brandor/src/step_states.hpp"

#include <utility>

namespace vlx_brandor {

StepStates::Scope::Scope(StepStates& states, const PhysicsState& state, const CorvelSceneData& side)
    : states_(states), previous_state_(states.state()), previous_side_(states.side()) {
    states_.state_.store(&state, std::memory_order_release);
    states_.side_.store(&side, std::memory_order_release);
}

StepStates::Scope::~Scope() {
    states_.state_.store(previous_state_, std::memory_order_release);
    states_.side_.store(previous_side_, std::memory_order_release);
    // A failure the step did not take goes with it.
    if (previous_side_ == nullptr) {
        // Reached only by the outermost scope: a nested one saved a non-null side, so it leaves
        // the failure to the outer step.
        const std::lock_guard<std::mutex> hold(states_.failure_mutex_);
        states_.failure_.reset();
    }
}

std::optional<HostCallbackError> StepStates::Scope::take_failure() {
    const std::lock_guard<std::mutex> hold(states_.failure_mutex_);
    // Empties the slot, so a later failure can be kept again.
    return std::exchange(states_.failure_, std::nullopt);
}

void StepStates::contain(HostCallbackError failure) {
    if (side() == nullptr) throw failure;
    // Makes the check and the store one step when callbacks fail on several threads at once.
    const std::lock_guard<std::mutex> hold(failure_mutex_);
    if (!failure_.has_value()) failure_.emplace(std::move(failure));
}

}  // namespace vlx_brandor
