// The app's power holder, its once-a-second evaluator and the timing settings.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>

#include "app_exclusive_engine.hpp"
#include "supervision/app_power.hpp"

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

// Sleeps one period between evaluations until the holder stops it.
void run_evaluator(std::stop_token stop, PowerAssertion& assertion, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
    assertion.sync_assertion();
  }
}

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

AppPower::AppPower(platform::shell::WeakAppHandle app)
    : assertion_(AssertionDependencies{
          .clock = &time::system_clock(),
          .platform = &inhibitor_,
          .exclusive_is_playing =
              [app] {
                const auto live = app.lock();
                const auto engine = live ? app::exclusive_engine_of_app(*live) : nullptr;
                return engine && engine->get_state().is_playing;
              },
          .timings = power_timings(),
          .write_log = {},
      }) {}

void AppPower::start(const platform::shell::AppHandle& app) {
  std::call_once(started_, [&] {
    const platform::shell::WeakAppHandle weak(app);
    assertion_.route_platform_changes([weak](std::function<void()> change) -> Status {
      const auto live = weak.lock();
      if (!live) return Error("the app is gone");
      return live->run_on_main_thread(std::move(change));
    });
    const auto period = power_timings().evaluator_period;
    (void)evaluator_.spawn("power-evaluator",
                           [this, period](std::stop_token stop) { run_evaluator(stop, assertion_, period); });
  });
}

void AppPower::release_on_app_exit() {
  evaluator_.stop();
  assertion_.release_on_app_exit();
}

std::shared_ptr<AppPower> app_power(const platform::shell::AppHandle& app) {
  if (auto held = app.state<AppPower>()) return held;
  app.manage(std::make_shared<AppPower>(platform::shell::WeakAppHandle(app)));
  return app.state<AppPower>();
}

}  // namespace corvane::power
