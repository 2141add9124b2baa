// The page's "Check for Updates": the check runs on its own and reports by events.
#include <memory>

#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "shell_event_emitter.hpp"
#include "ui_bundle/update_check.hpp"

namespace corvane::app::commands {

void check_for_updates_manual(CommandInvocation& invocation, const CommandArgs&) {
  CORVANE_LOG_INFO("corvane_connector::updater", "[updater:manual] Check for Updates triggered");
  if (invocation.context.app && invocation.context.runtime) {
    auto sink = std::make_shared<ShellEventSink>(*invocation.context.app);
    invocation.context.runtime->post_blocking(
        [sink] { updater::run_update_check(*sink, updater::UpdateCheckTrigger::Manual); }, "update check");
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
