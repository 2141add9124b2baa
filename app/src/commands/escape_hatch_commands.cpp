#include <memory>
#include <optional>

#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "supervision/disposable_remote.hpp"
#include "supervision/escape_hatches_reset.hpp"
#include "supervision/microphone_permission.hpp"

namespace corvane::app::commands {

void escape_hatch_reset(CommandInvocation& invocation, const CommandArgs&) {
  // The confirmation waits for the user for up to two minutes: on the blocking pool.
  auto moved = std::make_shared<CommandInvocation>(std::move(invocation));
  moved->context.runtime->post_blocking(
      [moved] {
        if (!moved->context.app) return moved->answer.reject("no application handle");
        const platform::shell::AppHandle& app = *moved->context.app;
        if (!escape_hatches::confirm_reset(app)) return moved->answer.resolve(nullptr);
        if (Status reset = escape_hatches::reset_webview_profile_and_relaunch(app); !reset) {
          return moved->answer.reject(reset.error().message);
        }
        moved->answer.resolve(nullptr);
      },
      "escape_hatch_reset");
}

void reattach_playback_session(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.app) return invocation.answer.resolve_json_text("null");
  const std::optional<disposable_remote::EngineSession> session =
      disposable_remote::app_engine_sessions(*invocation.context.app).reattach_midplay();
  if (!session) return invocation.answer.resolve_json_text("null");
  invocation.answer.resolve_json_text(disposable_remote::to_json(*session).dump());
}

void enable_microphone_after_consent(CommandInvocation& invocation, const CommandArgs&) {
  // Without an application there is no window whose capture the consent could open.
  if (invocation.context.app) microphone_permission::note_user_consented(*invocation.context.app);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
