#include "state/app_state_lock.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kTarget = "corvane_connector::commands";
constexpr std::string_view kPoisonedStateText = "Lock: poisoned lock: another task failed inside";

}  // namespace

void get_force_pcm_for_dsd(CommandInvocation& invocation) {
  if (!invocation.context.state) {
    invocation.answer.reject(kPoisonedStateText);
    return;
  }
  bool enabled = false;
  {
    auto locked = invocation.context.state->lock();
    if (!locked) {
      invocation.answer.reject(kPoisonedStateText);
      return;
    }
    enabled = (*locked)->force_pcm_for_dsd;
  }
  invocation.answer.resolve(enabled);
}

void set_force_pcm_for_dsd(CommandInvocation& invocation) {
  Result<bool> enabled = required_arg<bool>(invocation, "enabled");
  if (!enabled) {
    invocation.answer.reject(enabled.error().message);
    return;
  }
  if (!invocation.context.state) {
    invocation.answer.reject(kPoisonedStateText);
    return;
  }
  {
    auto locked = invocation.context.state->lock();
    if (!locked) {
      invocation.answer.reject(kPoisonedStateText);
      return;
    }
    (*locked)->force_pcm_for_dsd = *enabled;
    CORVANE_LOG_INFO(kTarget, "[DoPControl] force_pcm_for_dsd = {}", *enabled ? "true" : "false");
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
