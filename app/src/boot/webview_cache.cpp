#include "boot/webview_cache.hpp"

#include <condition_variable>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "boot/boot_supervision.hpp"
#include "boot/webview_boot_watchdog.hpp"
#include "commands/environment.hpp"
#include "common/ascii.hpp"
#include "common/runtime.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "supervision/webview_env_telemetry.hpp"
#include "ui_bundle_scheme.hpp"

namespace corvane::webview_cache {
namespace {

constexpr std::string_view kWebViewTarget = "corvane_connector::webview_cache";

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("corvane-app://"); }

std::string hosted_shell_origin_for(std::string_view environment) {
  if (environment == "staging") return "https://staging.corvane.io";
  if (environment == "sandbox") return "https://preview.corvane.io";
  return "https://app.corvane.io";
}

std::string cloud_shell_base() {
  if (const char* configured = std::getenv(kVerifyCloudShellVariable)) {
    const std::string_view base = without_trailing_slashes(ascii::trim(configured));
    if (!base.empty()) {
      // A shell outside the allow list still loads, but its pages get no commands or tokens.
      if (!app::is_exact_allowed_origin(base)) {
        CORVANE_LOG_WARN(kWebViewTarget,
                         "[WebView] {} names an origin outside the allow list: its pages get no IPC",
                         kVerifyCloudShellVariable);
      }
      return std::string(base);
    }
  }
  return hosted_shell_origin_for(commands::resolve_environment());
}

std::string cache_busted_url(std::string_view base, std::chrono::system_clock::time_point now) {
  const std::string_view stripped = without_trailing_slashes(base);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const long long seconds = since_epoch < 0 ? 0 : static_cast<long long>(since_epoch);
  return fmt::format("{}{}?b={}", stripped, stripped.ends_with(".html") ? "" : "/", seconds);
}

Status clear_http_cache(const platform::shell::AppHandle& app, const platform::shell::Window& window) {
  if (app.is_main_thread()) return fail("the HTTP cache clear waits, so it never runs on the main thread");
  struct Completion {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Status> outcome;
  };
  auto completion = std::make_shared<Completion>();
  const Status handed = window.clear_http_cache([completion](Status outcome) {
    std::lock_guard lock(completion->lock);
    completion->outcome = std::move(outcome);
    completion->done.notify_all();
  });
  if (!handed) return handed;
  std::unique_lock lock(completion->lock);
  if (!completion->done.wait_for(lock, kCacheClearLimit, [&] { return completion->outcome.has_value(); })) {
    return fail("WKWebsiteDataStore cache clear timed out");
  }
  if (!*completion->outcome) return *completion->outcome;
  CORVANE_LOG_INFO(kWebViewTarget, "[WebView] HTTP cache cleared (WK disk+memory; cookies/auth preserved)");
  return {};
}

std::optional<std::chrono::steady_clock::duration> UiShellLauncher::cloud_navigate_elapsed() const {
  std::lock_guard lock(navigate_at_lock_);
  if (!navigate_at_) return std::nullopt;
  return std::chrono::steady_clock::now() - *navigate_at_;
}

void UiShellLauncher::clear_cloud_navigate_at() {
  std::lock_guard lock(navigate_at_lock_);
  navigate_at_.reset();
}

UiLaunchTarget UiShellLauncher::resolve_target() const {
  return resolve_(cache_busted_url(cloud_shell_base(), std::chrono::system_clock::now()));
}

void UiShellLauncher::launch_cloud_shell_when_ready(const platform::shell::AppHandle& app, std::string_view reason) {
  if (launched_.exchange(true)) return;
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->post([this, app, reason = std::string(reason)] { launch_now(app, reason); }, "ui-shell-launch");
}

void UiShellLauncher::launch_now(const platform::shell::AppHandle& app, const std::string& reason) {
  const auto main_window = app.get_window(app::kMainWindowLabel);
  if (!main_window) {
    CORVANE_LOG_WARN(kWebViewTarget, "[WebView] shell launch skipped \u2014 main window missing (reason={})", reason);
    launched_.store(false);
    return;
  }
  const UiLaunchTarget target = resolve_target();
  CORVANE_LOG_INFO(kWebViewTarget, "[WebView] UI shell ready (reason={}) url={} ui_bundle_mode={}", reason,
                   target.url, target.mode);
  emit_pre_webview_beacon(target.url, target.mode,
                          app::ui_bundle_mode_beacon_fields(*boot_supervision::launch_resolution(app)));
  launch_fresh(app, *main_window, target.url);
}

void UiShellLauncher::spawn_cloud_shell_launch_fallback(const platform::shell::AppHandle& app,
                                                        std::chrono::milliseconds delay) {
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->run_after(
      delay,
      [this, app] {
        if (launched_.load()) return;
        CORVANE_LOG_WARN(kWebViewTarget,
                         "[WebView] cloud shell launch fallback \u2014 transport-ready not signalled within 20s");
        launch_cloud_shell_when_ready(app, "fallback-timeout");
      },
      "ui-shell-launch-fallback");
}

void UiShellLauncher::relaunch_ui_shell_in_process(const platform::shell::AppHandle& app, std::string_view reason) {
  const auto main_window = app.get_window(app::kMainWindowLabel);
  if (!main_window) {
    CORVANE_LOG_WARN(kWebViewTarget, "[WebView] in-process retry skipped \u2014 main window missing (reason={})",
                     reason);
    return;
  }
  const UiLaunchTarget target = resolve_target();
  CORVANE_LOG_INFO(kWebViewTarget, "[WebView] in-process UI retry (reason={}) url={} ui_bundle_mode={}", reason,
                   target.url, target.mode);
  emit_pre_webview_beacon(target.url, target.mode,
                          app::ui_bundle_mode_beacon_fields(*boot_supervision::launch_resolution(app)));
  launch_fresh(app, *main_window, target.url);
}

void UiShellLauncher::emit_pre_webview_beacon(const std::string& url, std::string_view mode,
                                              const nlohmann::json& bundle_fields) {
  {
    std::lock_guard lock(navigate_at_lock_);
    navigate_at_ = std::chrono::steady_clock::now();
  }
  const bool retry = webview_boot_watchdog::parse_boot_retry_count(boot_supervision::process_args()) != 0;
  const bool launched = launched_.load();
  const std::string message = fmt::format(
      "[WebViewBoot] pre-webview boot beacon url={} retry={} cloud_shell_launched={} webview2_user_data=unknown "
      "webview2_runtime_mode=system ui_bundle_mode={}",
      url, retry, launched, mode);
  CORVANE_LOG_INFO(kWebViewTarget, "{}", message);
  nlohmann::json data{
      {"url", url}, {"boot_retry", retry}, {"cloud_shell_launched", launched}, {"webview2_user_data", "unknown"}};
  webview_env_telemetry::merge_json(data, webview_env_telemetry::webview_runtime_mode_beacon_fields());
  webview_env_telemetry::merge_json(data, bundle_fields);
  diagnostic_log::log("info", "system", message, data);
}

void UiShellLauncher::launch_fresh(const platform::shell::AppHandle& app, const platform::shell::Window& window,
                                   const std::string& url) {
  CORVANE_LOG_INFO(kWebViewTarget, "[WebView] launch url={}", url);
  webview_env_telemetry::note_launch_url(url);
  if (const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>()) boot_timings->record_webview_launch();
  if (!is_web_url(url)) {
    CORVANE_LOG_ERROR(kWebViewTarget, "[WebView] invalid launch URL ({}): not an absolute web address", url);
  } else if (const Status navigated = window.navigate(url); !navigated) {
    CORVANE_LOG_ERROR(kWebViewTarget, "[WebView] navigate failed: {}", navigated.error().message);
  }
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->post_blocking(
      [app, window] {
        const Status cleared = clear_http_cache(app, window);
        if (!cleared) {
          CORVANE_LOG_WARN(kWebViewTarget,
                           "[WebView] HTTP cache clear skipped or failed ({}) \u2014 cache-bust URL already loaded",
                           cleared.error().message);
        }
      },
      "webview-cache-clear");
}

}  // namespace corvane::webview_cache
