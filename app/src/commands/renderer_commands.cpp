#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "playback/playback_areas.hpp"
#include "transport/renderer_settings.hpp"

namespace corvane::app::commands {
namespace {

// The refreshed list as the answer's event, then null; a failed emission is ignored.
void emit_and_answer(const CommandInvocation& invocation, const Result<std::vector<renderer::Renderer>>& list) {
  if (!list) return invocation.answer.reject(list.error().message);
  if (invocation.context.app) (void)invocation.context.app->emit("renderers-updated", renderer::to_json_text(*list));
  invocation.answer.resolve(nullptr);
}

}  // namespace

void get_renderers(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.resolve(nlohmann::json::array());
  const auto list = corvane::commands::refreshed_renderer_list(invocation.context.state);
  if (!list) return invocation.answer.reject(list.error().message);
  invocation.answer.resolve_json_text(renderer::to_json_text(*list));
}

void set_renderer_gapless_enabled(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto playback = invocation.context.playback;
  if (!state || !playback) return invocation.answer.reject(kNoStateText);
  std::string renderer_id = args.get<std::string>("rendererId");
  const bool enabled = args.get<bool>("enabled");
  // The settings file is written, and turning gapless off talks to the renderer.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "gapless-setting", [invocation = std::move(invocation), state, playback, renderer_id, enabled] {
    emit_and_answer(invocation,
                    corvane::commands::set_renderer_gapless_enabled(playback->diagnostics(), state, renderer_id, enabled));
  });
}

void set_renderer_resync_delay(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id = args.get<std::string>("rendererId");
  const std::uint32_t delay_ms = args.get<std::uint32_t>("delayMs");
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "resync-setting", [invocation = std::move(invocation), state, renderer_id, delay_ms] {
    emit_and_answer(invocation, corvane::commands::set_renderer_resync_delay(state, renderer_id, delay_ms));
  });
}

void rename_renderer(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id = args.get<std::string>("rendererId");
  std::string custom_name = args.get<std::string>("customName");
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "rename-renderer", [invocation = std::move(invocation), state, renderer_id, custom_name] {
    emit_and_answer(invocation, corvane::commands::rename_renderer(state, renderer_id, custom_name));
  });
}

}  // namespace corvane::app::commands
