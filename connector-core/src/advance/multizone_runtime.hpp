#pragma once
// What the multi-room orchestration keeps in memory for the life of one program. The shared
// state holds the one instance, so every caller reaches it through the state it already has,
// and a test that builds its own state starts from empty.

#include "advance/multizone.hpp"
#include "common/background_tasks.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::multizone {

struct MultizoneRuntime {
  // The members of the multi-room group that last started.
  GroupMembers group;
  // The multi-room drift monitors, stopped and joined with the program's state.
  runtime::BackgroundTasks drift_monitors;
};

// The multi-room runtime of the program that built `state`.
inline MultizoneRuntime& runtime_of(const app_state_lock::AppStateLock& state) { return state.part<MultizoneRuntime>(); }

}  // namespace corvane::multizone
