#include "boot/boot_supervision.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "boot/webview_js_boot_heal.hpp"
#include "boot/webview_reload.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "supervision/escape_hatches.hpp"
#include "supervision/webview_env_telemetry.hpp"
#include "state/app_support_dir.hpp"
#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/bundle_dir.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle/launch_resolution.hpp"
#include "ui_bundle_scheme.hpp"

namespace corvane::boot_supervision {
namespace {

constexpr std::string_view kBootSupervisionTarget = "corvane_connector::webview_boot_watchdog";
// Pages of the local UI bundle; the hosted shells join when the launch resolution names them.
constexpr std::string_view kLocalShellPrefix = "corvane-app://localhost/";

}  // namespace

std::vector<std::string> process_args() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

namespace {

webview_cache::UiLaunchTarget resolve_ui_launch(ui_bundle::LaunchResolution& resolution, const std::string& remote_url) {
  auto launch = resolution.resolve_ui_launch(remote_url);
  return {std::move(launch.url), std::move(launch.mode)};
}

// The supervisor and the heal are held by the app, so what they call back holds it only weakly.
webview_boot_watchdog::BootSupervisionSeams seams_for(const platform::shell::AppHandle& app) {
  const platform::shell::WeakAppHandle weak_app(app);
  webview_boot_watchdog::BootSupervisionSeams seams;
  seams.awaiting_first_paint = [] { return ui_bundle_update::read_state(auth::app_support_dir()).awaiting_first_paint; };
  const std::shared_ptr<ui_bundle::LaunchResolution> resolution = launch_resolution(app);
  seams.bundle_valid_now = [resolution] { return resolution->bundle_valid_now(); };
  seams.resolved_mode = [resolution] { return resolve_ui_launch(*resolution, {}).mode; };
  seams.mark_first_paint_failed = [] { ui_bundle_update::mark_first_paint_failed(auth::app_support_dir()); };
  seams.rollback_swapped_bundle_now = [resolution] {
    // The retry serves the shipped tree: this process no longer looks at `live`.
    const bool none_left = ui_bundle_update::rollback_swapped_bundle_now(auth::app_support_dir());
    resolution->forget_resolved_live();
    return none_left;
  };
  // Only a paint of a page served from `live` settles a swapped tree; any paint ends the wait of
  // the work deferred until the window is idle.
  seams.note_boot_paint_ok = [boot_timings = app.state<boot_phase_timing::BootPhaseTimings>(), resolution] {
    if (boot_timings) boot_timings->record_webview_paint();
    const auto painted = resolution->serving_live() ? ui_bundle_update::PaintedTree::Live : ui_bundle_update::PaintedTree::Other;
    ui_bundle_update::note_boot_paint_ok(auth::app_support_dir(), painted);
  };
  const std::shared_ptr<webview_cache::UiShellLauncher> launcher = ui_shell_launcher(app);
  seams.cloud_shell_launched = [launcher] { return launcher->cloud_shell_launched(); };
  seams.cloud_navigate_elapsed = [launcher] { return launcher->cloud_navigate_elapsed(); };
  seams.clear_cloud_navigate_at = [launcher] { launcher->clear_cloud_navigate_at(); };
  seams.relaunch_ui_shell = [weak_app, launcher](std::string_view reason) {
    if (const auto app = weak_app.lock()) launcher->relaunch_ui_shell_in_process(*app, reason);
  };
  seams.show_boot_failure_dialog = [weak_app](const std::string& log_path, const std::string& detail) {
    if (const auto app = weak_app.lock()) show_boot_failure_dialog(*app, log_path, detail);
  };
  seams.process_args = process_args;
  return seams;
}

webview_js_boot_heal::HealSeams heal_seams_for(const platform::shell::AppHandle& app) {
  const platform::shell::WeakAppHandle weak_app(app);
  const auto main_window = [weak_app]() -> std::optional<platform::shell::Window> {
    const auto app = weak_app.lock();
    return app ? app->get_window(app::kMainWindowLabel) : std::nullopt;
  };
  webview_js_boot_heal::HealSeams seams;
  seams.main_window_present = [main_window] { return main_window().has_value(); };
  seams.clear_http_cache = [weak_app, main_window]() -> Status {
    const auto app = weak_app.lock();
    const auto window = main_window();
    if (!app || !window) return fail("main window missing");
    return webview_cache::clear_http_cache(*app, *window);
  };
  seams.launch_url = [launcher = ui_shell_launcher(app)]() -> Result<std::string> {
    std::string url = launcher->resolve_target().url;
    if (!webview_cache::is_web_url(url)) return fail("relative url without a base: " + url);
    return url;
  };
  seams.navigate = [main_window](const std::string& url) -> Status {
    const auto window = main_window();
    if (!window) return fail("main window missing");
    return window->navigate(url);
  };
  seams.show_boot_failure_dialog = [weak_app](const std::string& log_path, std::string_view reason) {
    if (const auto app = weak_app.lock()) show_boot_failure_dialog(*app, log_path, std::string(reason));
  };
  return seams;
}

}  // namespace

std::shared_ptr<ui_bundle::LaunchResolution> launch_resolution(const platform::shell::AppHandle& app) {
  if (auto held = app.state<ui_bundle::LaunchResolution>()) return held;
  app.manage(std::make_shared<ui_bundle::LaunchResolution>());
  return app.state<ui_bundle::LaunchResolution>();
}

std::shared_ptr<webview_cache::UiShellLauncher> ui_shell_launcher(const platform::shell::AppHandle& app) {
  if (auto held = app.state<webview_cache::UiShellLauncher>()) return held;
  app.manage(std::make_shared<webview_cache::UiShellLauncher>(
      [resolution = launch_resolution(app)](const std::string& remote_url) { return resolve_ui_launch(*resolution, remote_url); }));
  return app.state<webview_cache::UiShellLauncher>();
}

BootSupervision::BootSupervision(std::chrono::steady_clock::time_point process_start)
    : process_start_(process_start) {}

std::shared_ptr<webview_boot_watchdog::BootSupervisor> BootSupervision::supervisor() const {
  std::lock_guard lock(mutex_);
  return supervisor_;
}

std::shared_ptr<webview_js_boot_heal::JsBootHeal> BootSupervision::js_boot_heal() const {
  std::lock_guard lock(mutex_);
  return js_boot_heal_;
}

bool BootSupervision::start(const platform::shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  if (supervisor_) return false;
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return false;
  supervisor_ = std::make_shared<webview_boot_watchdog::BootSupervisor>(
      runtime, webview_boot_watchdog::boot_deadlines_from_environment(), seams_for(app), process_start_);
  js_boot_heal_ = std::make_shared<webview_js_boot_heal::JsBootHeal>(
      runtime,
      webview_boot_watchdog::deadline_from(webview_js_boot_heal::kBootWindowVariable,
                                           webview_js_boot_heal::kBootWindow),
      heal_seams_for(app));
  return true;
}

void start_web_view_supervision(const platform::shell::AppHandle& app) {
  const auto supervision = app.state<BootSupervision>();
  if (!supervision || !supervision->start(app)) return;
  ui_shell_launcher(app)->spawn_cloud_shell_launch_fallback(
      app, webview_boot_watchdog::deadline_from(webview_cache::kLaunchFallbackVariable, webview_cache::kLaunchFallback));
  supervision->supervisor()->spawn_unix_boot_watchdog();
  supervision->js_boot_heal()->arm();
}

void note_bundle_identity_reported(const platform::shell::AppHandle& app) {
  const auto supervision = app.state<BootSupervision>();
  if (const auto heal = supervision ? supervision->js_boot_heal() : nullptr) heal->note_js_boot_ok();
}

void note_deferred_cloud_shell_boot_context(const platform::shell::AppHandle& app) {
  const std::uint8_t count = webview_boot_watchdog::parse_boot_retry_count(process_args());
  const bool retry = count != 0;
  webview_env_telemetry::emit_webview2_runtime_health_at_boot();
  if (const auto failure = boot_state_machine::runtime_health_failure_if_reachable(
          webview_env_telemetry::webview_runtime_mode(), false, "runtime_missing")) {
    dispatch_boot_failure(app, *failure);
  }
  CORVANE_LOG_INFO(kBootSupervisionTarget,
                   "[WebViewBoot] deferred cloud shell boot context retry={} retry_count={} "
                   "arg=--corvane-webview-boot-retry= webview2_user_data=unknown webview2_runtime_mode=system",
                   retry, count);
  nlohmann::json data{
      {"boot_retry", retry}, {"boot_retry_arg", "--corvane-webview-boot-retry=1"}, {"webview2_user_data", "unknown"}};
  webview_env_telemetry::merge_json(data, webview_env_telemetry::webview_runtime_mode_beacon_fields());
  webview_env_telemetry::merge_json(data, app::ui_bundle_mode_beacon_fields(*launch_resolution(app)));
  diagnostic_log::log("info", "system", "[WebViewBoot] deferred cloud shell boot context", data);
}

std::shared_ptr<webview_boot_watchdog::BootSupervisor> running_supervisor(const platform::shell::AppHandle& app) {
  const auto supervision = app.state<BootSupervision>();
  return supervision ? supervision->supervisor() : nullptr;
}

void note_main_page_load(const platform::shell::AppHandle& app, const platform::shell::PageLoadEvent& event) {
  if (!is_shell_page_load(event)) return;
  const auto supervisor = running_supervisor(app);
  if (!supervisor) return;
  if (event.phase == platform::shell::PageLoadPhase::Started) {
    supervisor->note_page_load_started();
  } else {
    supervisor->note_shell_page_finished();
  }
}

bool is_shell_page(std::string_view url) {
  if (url.starts_with(kLocalShellPrefix)) return true;
  static const auto hosted = [] {
    std::vector<std::string> patterns = app::hosted_origin_patterns();
    for (const char* local : {"http://corvane-app.localhost/*", "https://corvane-app.localhost/*"}) patterns.emplace_back(local);
    return platform::shell::OriginAllowList::from_patterns(patterns);
  }();
  return hosted && hosted->allows(url);
}

bool is_shell_page_load(const platform::shell::PageLoadEvent& event) { return !event.failed && is_shell_page(event.url); }

void inject_boot_paint_probe(const platform::shell::Window& window) {
  const auto app = window.app();
  const auto supervisor = app ? running_supervisor(*app) : nullptr;
  if (!supervisor) return;
  const Status evaluated = window.eval(webview_boot_watchdog::boot_paint_probe_script(supervisor->navigation()));
  if (!evaluated) {
    CORVANE_LOG_WARN(kBootSupervisionTarget, "[WebViewBoot] boot paint probe eval failed: {}", evaluated.error().message);
  }
}

void dispatch_boot_failure(const platform::shell::AppHandle& app, const boot_state_machine::BootFailReason& reason) {
  if (const auto supervisor = running_supervisor(app)) supervisor->dispatch_boot_failure(reason);
}

void show_boot_failure_dialog(const platform::shell::AppHandle& app, const std::string& log_path,
                              const std::string& detail) {
  // The watchdog decides on the runtime's threads; dialogs belong to the main thread.
  (void)app.run_on_main_thread(
      [app, log_path, detail] { escape_hatches::show_boot_failure_dialog(app, log_path, detail); });
}

}  // namespace corvane::boot_supervision
