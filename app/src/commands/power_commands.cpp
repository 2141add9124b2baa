// The web view's playback reports that keep the system awake.
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"
#include "supervision/power.hpp"

namespace corvane::app::commands {

void hold_awake(CommandInvocation& invocation) {
  power::process_power().hold_web_playback();
  power::sync_assertion();
  invocation.answer.resolve(nullptr);
}

void release_awake(CommandInvocation& invocation) {
  power::process_power().release_web_playback();
  power::sync_assertion();
  invocation.answer.resolve(nullptr);
}

void set_playback_active(CommandInvocation& invocation) {
  Result<bool> active = required_arg<bool>(invocation, "active");
  if (!active) return invocation.answer.reject(active.error().message);
  if (*active) {
    power::process_power().hold_web_playback();
  } else {
    power::process_power().release_web_playback();
  }
  power::sync_assertion();
  invocation.answer.resolve(nullptr);
}

void set_radio_session_waiting_cmd(CommandInvocation& invocation) {
  Result<bool> active = required_arg<bool>(invocation, "active");
  if (!active) return invocation.answer.reject(active.error().message);
  if (power::process_power().set_radio_session_waiting(*active)) {
    CORVANE_LOG_INFO("corvane_connector::radio_session",
                     "[RadioSession] waiting={} \u2014 holding transport monitor + power assertion", *active);
  }
  power::sync_assertion();
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
