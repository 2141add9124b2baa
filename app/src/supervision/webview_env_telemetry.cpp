#include "supervision/webview_env_telemetry.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "boot/boot_supervision.hpp"
#include "boot/webview_reload.hpp"
#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "ui_bundle/launch_resolution.hpp"
#include "ui_bundle_scheme.hpp"

namespace corvane::webview_env_telemetry {
namespace {

constexpr std::string_view kTelemetryTarget = "corvane_connector::webview_env_telemetry";
constexpr std::string_view kEngine = "WebKitGTK";
constexpr std::chrono::seconds kStartupDelay{3};
constexpr std::chrono::seconds kHostProbeWait{2};
// os-release is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxOsReleaseBytes = 64 * 1024;

// What the app has already written once: the host facts, the page script, the first navigation.
struct TelemetryOnce {
  std::atomic<bool> host_done{false};
  std::atomic<bool> script_injected{false};
  std::atomic<bool> first_nav_started{false};
};

TelemetryOnce& telemetry_once(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<TelemetryOnce>());
  return *app.state<TelemetryOnce>();
}

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

nlohmann::json env_or_null(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid_utf8(value)) return nullptr;
  return value;
}

// The shell-quoted value of an os-release line: one pair of quotes around it is dropped and
// the backslash escapes inside undone.
std::string unquoted(std::string_view value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
    return std::string(value);
  }
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    text.push_back(inner[i]);
  }
  return text;
}

nlohmann::json read_os_release() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = fs::read_file(path, kMaxOsReleaseBytes)) return os_release_fields(utf8::to_valid_utf8(*text));
  }
  return nlohmann::json::object();
}

void collect_host_environment(const platform::shell::AppHandle& app) {
  const nlohmann::json environment = host_environment(
      read_os_release(), app::ui_bundle_mode_beacon_fields(*boot_supervision::launch_resolution(app)),
      utf8::to_valid_utf8(app.data_dir().string()));
  diagnostic_log::log("info", "render", "render host environment", environment);
}

nlohmann::json probe_wkwebview_host() { return nlohmann::json{{"engine", kEngine}, {"webview_created", true}}; }

// Blocks up to 2 s for the main thread's answer: never call it on the main thread.
void collect_webview_host_environment(const platform::shell::AppHandle& app) {
  if (!app.get_window(app::kMainWindowLabel)) return;
  auto answer = std::make_shared<std::promise<nlohmann::json>>();
  std::future<nlohmann::json> probed = answer->get_future();
  const Status scheduled = app.run_on_main_thread([app, answer] {
    if (app.get_window(app::kMainWindowLabel)) answer->set_value(probe_wkwebview_host());
  });
  if (!scheduled) return;
  if (probed.wait_for(kHostProbeWait) != std::future_status::ready) {
    CORVANE_LOG_DEBUG(kTelemetryTarget, "[RenderTelemetry] webview host probe timed out");
    return;
  }
  try {
    diagnostic_log::log("info", "render", "webview host runtime", probed.get());
  } catch (const std::future_error&) {
    // The main thread dropped the closure without answering: the window went away.
    CORVANE_LOG_DEBUG(kTelemetryTarget, "[RenderTelemetry] webview host probe timed out");
  }
}

}  // namespace

std::string_view webview_runtime_mode() { return "system"; }

nlohmann::json webview_runtime_mode_beacon_fields() {
  return nlohmann::json{{"webview2_runtime_mode", webview_runtime_mode()},
                        {"webview2_browser_executable_folder", env_or_null("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER")},
                        {"webview2_user_data_folder_env", env_or_null("WEBVIEW2_USER_DATA_FOLDER")},
                        {"webview_engine", kEngine}};
}

nlohmann::json os_release_fields(std::string_view text) {
  nlohmann::json fields = nlohmann::json::object();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || ascii::trim(line).starts_with('#')) continue;
    std::string key = ascii::lower(ascii::trim(line.substr(0, equals)));
    if (key.empty()) continue;
    for (char& c : key) {
      if (c == ' ') c = '_';
    }
    fields[key] = unquoted(ascii::trim(line.substr(equals + 1)));
  }
  return fields;
}

nlohmann::json host_environment(const nlohmann::json& os_release, const nlohmann::json& ui_bundle_fields,
                                std::string_view profile_path) {
  nlohmann::json environment{
      {"os", "linux"},
      {"arch", kArch},
      {"profile_path", profile_path.empty() ? nlohmann::json(nullptr) : nlohmann::json(profile_path)},
      {"webview2_user_data_folder_env", env_or_null("WEBVIEW2_USER_DATA_FOLDER")},
      {"webview2_additional_browser_args_env", env_or_null("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")}};
  nlohmann::json host{{"webview_engine", kEngine}};
  merge_json(host, os_release);
  merge_json(environment, std::move(host));
  merge_json(environment, webview_runtime_mode_beacon_fields());
  merge_json(environment, ui_bundle_fields);
  return environment;
}

void spawn_startup_collectors(const platform::shell::AppHandle& app) {
  const auto runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  std::weak_ptr<runtime::Runtime> weak_runtime = runtime;
  runtime->run_after(
      kStartupDelay,
      [app, weak_runtime] {
        const auto runtime = weak_runtime.lock();
        if (!runtime || telemetry_once(app).host_done.exchange(true)) return;
        runtime->post_blocking(
            [app] {
              collect_host_environment(app);
              collect_webview_host_environment(app);
            },
            "webview-env-telemetry");
      },
      "webview-env-telemetry-delay");
}

void note_page_load(const platform::shell::Window& window, const platform::shell::PageLoadEvent& event) {
  if (!boot_supervision::is_shell_page_load(event)) return;
  // A window whose app is gone has nothing left to report to.
  const auto app = window.app();
  if (!app) return;
  TelemetryOnce& once = telemetry_once(*app);
  if (event.phase == platform::shell::PageLoadPhase::Finished) {
    if (once.script_injected.exchange(true)) return;
    if (!window.eval(render_telemetry_script())) {
      CORVANE_LOG_DEBUG(kTelemetryTarget, "[RenderTelemetry] web telemetry eval failed");
    }
    return;
  }
  if (!once.first_nav_started.exchange(true)) {
    diagnostic_log::log("info", "render", "webview first navigation started", nlohmann::json{{"url", event.url}});
  }
  (void)webview_reload::app_reload_record(*app).note_cloud_shell_navigation_started(event.url);
}

void note_launch_url(std::string_view url) {
  diagnostic_log::log("info", "render", "webview launch target", nlohmann::json{{"url", url}});
}

void emit_webview2_runtime_health_at_boot() {
  CORVANE_LOG_INFO(kTelemetryTarget,
                   "[WebViewBoot] webview2_runtime_health installed=false version=none probe=runtime_missing mode={} "
                   "os=linux",
                   webview_runtime_mode());
  nlohmann::json health{{"installed", false},
                        {"version", nullptr},
                        {"probe", "runtime_missing"},
                        {"os", "linux"},
                        {"navigation_never_started_triggers",
                         {"cloud_shell_deferred_watchdog_race", "webview2_runtime_missing_or_corrupt",
                          "webview2_process_failed_before_navigate", "profile_directory_locked",
                          "offline_or_dns_after_navigate", "gpu_reset_or_hw_accel_crash"}}};
  merge_json(health, webview_runtime_mode_beacon_fields());
  diagnostic_log::log("info", "render", "[WebViewBoot] webview2_runtime_health", health);
}

void merge_json(nlohmann::json& target, nlohmann::json source) {
  if (!target.is_object() || !source.is_object()) return;
  for (auto& [key, value] : source.items()) target[key] = std::move(value);
}

}  // namespace corvane::webview_env_telemetry
