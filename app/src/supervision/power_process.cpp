// The process's one power holder, its once-a-second evaluator and the timing settings.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/thread_name.hpp"
#include "local_output/exclusive_audio.hpp"
#include "supervision/logind.hpp"
#include "supervision/power.hpp"
#include "supervision/power_app_handle.hpp"

namespace corvane::power {
namespace {

std::chrono::milliseconds milliseconds_from_environment(const char* variable, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return fallback;
  return std::chrono::milliseconds(value);
}

struct ProcessHolder {
  logind::IdleInhibitor inhibitor;
  PowerAssertion assertion{AssertionDependencies{
      .clock = &time::system_clock(),
      .platform = &inhibitor,
      .exclusive_is_playing = [] { return local_output::exclusive_engine().get_state().is_playing; },
      .timings = power_timings(),
      .write_log = {},
  }};
};

ProcessHolder& holder() {
  static ProcessHolder instance;
  return instance;
}

// Sleeps one period between evaluations; stops (and is joined) when the process ends.
void run_evaluator(std::stop_token stop, std::chrono::milliseconds period) {
  thread_name::set_current("power-evaluator");
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
    sync_assertion();
  }
}

std::mutex app_handle_mutex;
std::optional<platform::shell::AppHandle> app_handle;  // guarded by app_handle_mutex; set once

}  // namespace

PowerTimings power_timings() {
  const PowerTimings defaults;
  return {
      .web_playback_lifetime =
          milliseconds_from_environment("CORVANE_POWER_WEB_PLAYBACK_MS", defaults.web_playback_lifetime),
      .evaluator_period =
          milliseconds_from_environment("CORVANE_POWER_EVALUATOR_PERIOD_MS", defaults.evaluator_period),
      .inhibit_retry = milliseconds_from_environment("CORVANE_POWER_INHIBIT_RETRY_MS", defaults.inhibit_retry),
  };
}

PowerAssertion& process_power() { return holder().assertion; }

void sync_assertion() { process_power().sync_assertion(); }

void ensure_evaluator_started() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // Made before the thread, so that both outlive it when the process ends.
  (void)process_power();
  (void)local_output::exclusive_engine();
  static std::jthread evaluator(run_evaluator, power_timings().evaluator_period);
}

void release_on_app_exit() { process_power().release_on_app_exit(); }

void register_app_handle(const platform::shell::AppHandle& app) {
  {
    std::lock_guard lock(app_handle_mutex);
    if (app_handle) return;
    app_handle = app;
  }
  process_power().route_platform_changes(
      [app](std::function<void()> change) { return app.run_on_main_thread(std::move(change)); });
}

std::optional<platform::shell::AppHandle> registered_app_handle() {
  std::lock_guard lock(app_handle_mutex);
  return app_handle;
}

}  // namespace corvane::power
