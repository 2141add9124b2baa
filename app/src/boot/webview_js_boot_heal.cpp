#include "boot/webview_js_boot_heal.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::webview_js_boot_heal {
namespace {

constexpr std::string_view kHealTarget = "corvane_connector::webview_js_boot_heal";

}  // namespace

void emit_boot_beacon(std::string_view stage, std::uint8_t attempt, std::string_view detail, bool js_boot_ok) {
  CORVANE_LOG_WARN(kHealTarget, "[WebViewBootHeal] stage={} attempt={} detail={}", stage, attempt, detail);
  diagnostic_log::log("warn", "render", "[WebViewBootHeal] stage=" + std::string(stage),
                      nlohmann::json{{"stage", std::string(stage)},
                                     {"attempt", attempt},
                                     {"detail", std::string(detail)},
                                     {"js_boot_ok", js_boot_ok}});
}

JsBootHeal::JsBootHeal(std::shared_ptr<runtime::Runtime> runtime, std::chrono::milliseconds boot_window,
                       HealSeams seams)
    : runtime_(std::move(runtime)), boot_window_(boot_window), seams_(std::move(seams)) {}

bool JsBootHeal::arm() {
  if (watchdog_armed_.exchange(true)) return false;
  spawn_js_boot_watchdog();
  return true;
}

void JsBootHeal::spawn_js_boot_watchdog() {
  std::weak_ptr<JsBootHeal> weak = weak_from_this();
  runtime_->run_after(
      boot_window_,
      [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->runtime_->post_blocking([self] { self->on_window_expired(); }, "js-boot-heal");
      },
      "js-boot-watchdog");
}

void JsBootHeal::beacon(std::string_view stage, std::uint8_t attempt, std::string_view detail) {
  const bool ok = js_boot_ok_.load();
  if (seams_.beacon) {
    seams_.beacon(stage, attempt, detail, ok);
  } else {
    emit_boot_beacon(stage, attempt, detail, ok);
  }
}

void JsBootHeal::on_window_expired() {
  if (js_boot_ok_.load()) {
    CORVANE_LOG_INFO(kHealTarget, "[WebViewBootHeal] JS boot OK \u2014 bundle SHA reported");
    return;
  }
  const std::uint8_t attempt = static_cast<std::uint8_t>(fail_attempts_.fetch_add(1) + 1);
  beacon("js_boot_timeout", attempt, "web_bundle_sha not reported within boot window");
  if (attempt < 2) {
    heal_once(attempt);
    return;
  }
  beacon("auto_heal_exhausted", attempt, "manual Repair remains available in Settings");
  seams_.show_boot_failure_dialog(logging::active_connector_log_path().string(), kExhaustedReason);
}

void JsBootHeal::heal_once(std::uint8_t attempt) {
  beacon("cache_clear_start", attempt, "clearing WebView disk cache only");
  if (!seams_.main_window_present()) return;
  if (const Status cleared = seams_.clear_http_cache(); !cleared) {
    return beacon("cache_clear_failed", attempt, cleared.error().message);
  }
  js_boot_ok_.store(false);
  watchdog_armed_.store(false);
  const Result<std::string> url = seams_.launch_url();
  if (!url) return beacon("cache_clear_failed", attempt, url.error().message);
  if (const Status navigated = seams_.navigate(*url); !navigated) {
    return beacon("cache_clear_failed", attempt, navigated.error().message);
  }
  // The reloaded page gets a fresh window of its own.
  if (!watchdog_armed_.exchange(true)) spawn_js_boot_watchdog();
  beacon("cache_clear_reload", attempt, "reloading after cache clear");
}

}  // namespace corvane::webview_js_boot_heal
