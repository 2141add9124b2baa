// The web view's playback reports that keep the system awake.
#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"
#include "supervision/app_power.hpp"

namespace corvane::app::commands {
namespace {

// The holder of the app the command came from; none for a command from no app.
std::shared_ptr<power::AppPower> invoking_app_power(const CommandInvocation& invocation) {
  if (!invocation.context.app) return nullptr;
  return power::app_power(*invocation.context.app);
}

}  // namespace

void hold_awake(CommandInvocation& invocation, const CommandArgs&) {
  if (const auto power = invoking_app_power(invocation)) {
    power->assertion().hold_web_playback();
    power->assertion().sync_assertion();
  }
  invocation.answer.resolve(nullptr);
}

void release_awake(CommandInvocation& invocation, const CommandArgs&) {
  if (const auto power = invoking_app_power(invocation)) {
    power->assertion().release_web_playback();
    power->assertion().sync_assertion();
  }
  invocation.answer.resolve(nullptr);
}

void set_playback_active(CommandInvocation& invocation, const CommandArgs& args) {
  if (const auto power = invoking_app_power(invocation)) {
    if (args.get<bool>("active")) {
      power->assertion().hold_web_playback();
    } else {
      power->assertion().release_web_playback();
    }
    power->assertion().sync_assertion();
  }
  invocation.answer.resolve(nullptr);
}

void set_radio_session_waiting_cmd(CommandInvocation& invocation, const CommandArgs& args) {
  const bool active = args.get<bool>("active");
  if (const auto power = invoking_app_power(invocation)) {
    if (power->assertion().set_radio_session_waiting(active)) {
      CORVANE_LOG_INFO("corvane_connector::radio_session",
                       "[RadioSession] waiting={} \u2014 holding transport monitor + power assertion", active);
    }
    power->assertion().sync_assertion();
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
