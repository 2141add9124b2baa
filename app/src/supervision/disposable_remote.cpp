#include "supervision/disposable_remote.hpp"

#include <memory>

namespace corvane::disposable_remote {

EngineSessions& app_engine_sessions(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<EngineSessions>());
  return *app.state<EngineSessions>();
}

}  // namespace corvane::disposable_remote
