#include "boot/frontend_freshness_loops.hpp"

#include <memory>
#include <thread>

#include "boot/boot_supervision.hpp"
#include "boot/webview_boot_watchdog.hpp"
#include "boot/webview_cache.hpp"
#include "boot/webview_reload.hpp"
#include "commands/environment.hpp"
#include "common/runtime.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "ui_bundle/launch_resolution.hpp"

namespace corvane::frontend_freshness {
namespace {

ReloadSteps reload_steps_for(const platform::shell::AppHandle& app) {
  ReloadSteps steps;
  steps.ui_mode = [resolution = boot_supervision::launch_resolution(app)] {
    return std::string(resolution->ui_bundle_mode());
  };
  steps.inject_overlay = [app]() -> Status {
    const auto window = app.get_window(app::kMainWindowLabel);
    if (!window) return Error("main window missing");
    if (const Status evaluated = window->eval(updating_overlay_script()); !evaluated) {
      return Error("overlay inject: " + evaluated.error().message);
    }
    return {};
  };
  steps.emit_updating = [app](const std::string& payload) { (void)app.emit("shell:updating", payload); };
  steps.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  steps.relaunch = [app](const std::string& manifest_hash) {
    webview_reload::app_reload_record(app).set_pending_reload_cause(webview_reload::ReloadCause::FrontendStale,
                                                                    manifest_hash);
    const auto window = app.get_window(app::kMainWindowLabel);
    if (!window) return;
    const std::string url =
        webview_cache::cache_busted_url(webview_cache::cloud_shell_base(), std::chrono::system_clock::now());
    boot_supervision::ui_shell_launcher(app)->launch_fresh(app, *window, url);
  };
  return steps;
}

void start_reload_task(const platform::shell::AppHandle& app, const std::string& manifest_hash) {
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  // The reload sleeps between the event and the relaunch: it belongs on the blocking pool.
  runtime->post_blocking(
      [app, manifest_hash] { execute_safe_reload(app_freshness(app), reload_steps_for(app), manifest_hash); },
      "frontend-freshness-reload");
}

// The app's freshness state, held in its managed state. The app holds it, so its seams reach
// the app through a weak handle.
struct AppFreshness {
  explicit AppFreshness(const platform::shell::WeakAppHandle& app)
      : freshness(time::system_clock(),
                  FreshnessSeams{.playback_blocks_reload =
                                     [app] {
                                       const auto live = app.lock();
                                       const auto state = live ? live->state<app_state_lock::AppStateLock>() : nullptr;
                                       return playback_blocks_reload(state.get());
                                     },
                                 .start_reload =
                                     [app](const std::string& manifest_hash) {
                                       if (const auto live = app.lock()) start_reload_task(*live, manifest_hash);
                                     },
                                 .write_line = [](const std::string& line) { CORVANE_LOG_INFO(kLogTarget, "{}", line); }},
                  freshness_timings_from_environment().action_debounce) {}

  FrontendFreshness freshness;
};

void schedule_interval_poll(const platform::shell::AppHandle& app, const std::weak_ptr<runtime::Runtime>& weak_runtime) {
  const auto runtime = weak_runtime.lock();
  if (!runtime) return;
  // The interval is chosen when the wait starts; a later focus change does not shorten it.
  static const FreshnessTimings timings = freshness_timings_from_environment();
  const auto interval = app_freshness(app).window_focused() ? timings.focused_poll : timings.unfocused_poll;
  runtime->run_after(
      interval,
      [app, weak_runtime] {
        const auto runtime = weak_runtime.lock();
        if (!runtime) return;
        runtime->post_blocking(
            [app, weak_runtime] {
              poll_once(app, "interval");
              schedule_interval_poll(app, weak_runtime);
            },
            "frontend-freshness-interval");
      },
      "frontend-freshness-interval");
}

void schedule_focus_tick(const platform::shell::AppHandle& app, const std::weak_ptr<runtime::Runtime>& weak_runtime) {
  const auto runtime = weak_runtime.lock();
  if (!runtime) return;
  runtime->run_after(
      kFocusTick,
      [app, weak_runtime] {
        FrontendFreshness& freshness = app_freshness(app);
        if (!freshness.focus_poll_due()) {
          schedule_focus_tick(app, weak_runtime);
          return;
        }
        const auto runtime = weak_runtime.lock();
        if (!runtime) return;
        runtime->post_blocking(
            [app, weak_runtime] {
              poll_once(app, "focus");
              // A new focus gain is needed before the next focus poll, whatever this one found.
              app_freshness(app).clear_focus_signal();
              schedule_focus_tick(app, weak_runtime);
            },
            "frontend-freshness-focus");
      },
      "frontend-freshness-focus");
}

}  // namespace

FreshnessTimings freshness_timings_from_environment() {
  FreshnessTimings timings;
  const auto poll = webview_boot_watchdog::deadline_from(kPollIntervalVariable, std::chrono::milliseconds::zero());
  if (poll > std::chrono::milliseconds::zero()) timings.focused_poll = timings.unfocused_poll = poll;
  timings.action_debounce = webview_boot_watchdog::deadline_from(kActionDebounceVariable, timings.action_debounce);
  return timings;
}

FrontendFreshness& app_freshness(const platform::shell::AppHandle& app) {
  if (const auto held = app.state<AppFreshness>()) return held->freshness;
  app.manage(std::make_shared<AppFreshness>(platform::shell::WeakAppHandle(app)));
  return app.state<AppFreshness>()->freshness;
}

std::string freshness_channel() { return commands::resolve_environment(); }

void spawn_freshness_loops(const platform::shell::AppHandle& app) {
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  schedule_interval_poll(app, runtime);
  schedule_focus_tick(app, runtime);
}

void poll_once(const platform::shell::AppHandle& app, std::string_view trigger) {
  if (const auto window = app.get_window(app::kMainWindowLabel)) (void)window->eval(opt_in_probe_script());
  auto fetched = release_manifest::fetch_current_manifest(freshness_channel());
  if (const auto* error = std::get_if<release_manifest::FetchError>(&fetched)) {
    app_freshness(app).log_fetch_failure(*error, trigger);
    return;
  }
  app_freshness(app).evaluate_manifest(std::get<release_manifest::ReleaseManifest>(fetched), trigger);
}

void note_reported_bundle_hash(const platform::shell::AppHandle& app, std::string_view bundle_hash) {
  app_freshness(app).note_loaded_bundle_hash(bundle_hash);
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->post_blocking(
      [app] {
        auto fetched = release_manifest::fetch_current_manifest(freshness_channel());
        if (const auto* manifest = std::get_if<release_manifest::ReleaseManifest>(&fetched)) {
          app_freshness(app).evaluate_manifest(*manifest, "identity_report");
        }
      },
      "frontend-freshness-identity");
}

std::optional<std::string> playback_blocks_reload(app_state_lock::AppStateLock* state) {
  if (state != nullptr) {
    if (state->transport().boundary_verifications().any_active()) return "setnext_boundary";
    std::optional<std::string> renderer_id;
    {
      auto locked = state->lock();
      // A poisoned state skips both of its checks.
      if (locked) {
        if ((*locked)->drift_monitor_cancel) return "multizone_drift";
        renderer_id = (*locked)->active_renderer_id;
      }
    }
    if (renderer_id && state->transport().listening_evidence().is_transport_audibly_playing(*renderer_id)) return "transport_playing";
  }
  if (state == nullptr) return std::nullopt;
  const auto exclusive = local_output::exclusive_engine_of(*state).get_state();
  if (exclusive.is_playing && !exclusive.is_buffering) return "local_exclusive_playing";
  return std::nullopt;
}

}  // namespace corvane::frontend_freshness
