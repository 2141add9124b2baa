#include "command_bridge.hpp"

#include "playback/playback_areas.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "auth/auth_process_state.hpp"
#include "local_library/library_runtime.hpp"
#include "platform/service_manager.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "command_handler.hpp"
#include "common/runtime.hpp"

namespace corvane::app {

platform::shell::CommandHandler make_shell_command_handler(std::shared_ptr<AppHandleCell> app_cell) {
  return [app_cell](platform::shell::Invocation invocation) {
    platform::shell::Responder responder = invocation.responder;
    AnswerChannel answer([responder](bool resolved, std::string json_value) {
      if (resolved) responder.resolve(std::move(json_value));
      else responder.reject(std::move(json_value));
    });
    CommandContext context;
    context.window = invocation.window;
    context.origin = invocation.origin;
    {
      auto cell = app_cell->lock();
      if (!cell.was_poisoned()) context.app = *cell;
    }
    if (context.app) {
      context.state = context.app->state<app_state_lock::AppStateLock>();
      context.transport = context.app->state<transport::TransportAreas>();
      context.playback = context.app->state<playback::PlaybackAreas>();
      context.runtime = context.app->state<runtime::Runtime>();
      context.auth_process = context.app->state<auth::AuthProcessState>();
      context.library = context.app->state<local_library::LibraryRuntime>();
      context.command_threads = context.app->state<runtime::BackgroundTasks>();
      context.services = context.app->state<platform::service_manager::ServiceManager>();
      context.desktop_exports = context.app->state<escape_hatches::DesktopExports>();
    }
    route_command(std::move(invocation.command), invocation.args_json, std::move(answer),
                  std::move(context));
  };
}

}  // namespace corvane::app
