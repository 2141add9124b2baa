#pragma once
// The exclusive engine of the app's shared state, for the app's parts that reach the state
// through the app (its power holder, its transport side).

#include <memory>

#include "local_output/exclusive_engine_of.hpp"
#include "platform/shell.hpp"

namespace corvane::app {

// Null until the app manages its state; the pointer keeps the state, and so the engine, alive.
inline std::shared_ptr<local_output::ExclusiveAudioEngine> exclusive_engine_of_app(
    const platform::shell::AppHandle& app) {
  auto state = app.state<app_state_lock::AppStateLock>();
  if (!state) return nullptr;
  return {state, &local_output::exclusive_engine_of(*state)};
}

}  // namespace corvane::app
