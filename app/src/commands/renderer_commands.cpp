#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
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

void get_renderers(CommandInvocation& invocation) {
  if (!invocation.context.state) return invocation.answer.resolve(nlohmann::json::array());
  const auto list = corvane::commands::refreshed_renderer_list(invocation.context.state);
  if (!list) return invocation.answer.reject(list.error().message);
  invocation.answer.resolve_json_text(renderer::to_json_text(*list));
}

void set_renderer_gapless_enabled(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  bool enabled = true;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("enabled", enabled);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  // The settings file is written, and turning gapless off talks to the renderer.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "gapless-setting", [invocation = std::move(invocation), state, renderer_id, enabled] {
    emit_and_answer(invocation, corvane::commands::set_renderer_gapless_enabled(state, renderer_id, enabled));
  });
}

void set_renderer_resync_delay(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  std::uint32_t delay_ms = 0;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("delayMs", delay_ms);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "resync-setting", [invocation = std::move(invocation), state, renderer_id, delay_ms] {
    emit_and_answer(invocation, corvane::commands::set_renderer_resync_delay(state, renderer_id, delay_ms));
  });
}

void rename_renderer(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  std::string custom_name;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("customName", custom_name);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "rename-renderer", [invocation = std::move(invocation), state, renderer_id, custom_name] {
    emit_and_answer(invocation, corvane::commands::rename_renderer(state, renderer_id, custom_name));
  });
}

}  // namespace corvane::app::commands
