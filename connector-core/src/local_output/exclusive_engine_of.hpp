#pragma once
// The exclusive engine is one per shared state: every caller reaches it through the state it
// already holds, and a test that builds its own state starts with no session and no holds.

#include "local_output/exclusive_audio.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::local_output {

inline ExclusiveAudioEngine& exclusive_engine_of(const app_state_lock::AppStateLock& state) {
  return state.part<ExclusiveAudioEngine>();
}

}  // namespace corvane::local_output
