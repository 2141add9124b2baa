#pragma once
// The app's one engine-session store, kept in its managed state.

#include "diagnostics/disposable_remote.hpp"
#include "platform/shell.hpp"

namespace corvane::disposable_remote {

EngineSessions& app_engine_sessions(const platform::shell::AppHandle& app);

}  // namespace corvane::disposable_remote
