#pragma once
// Points the main window's web view at the web interface: the hosted shell's address with a
// cache-busting query, turned by the launch resolution into the final target, navigated once
// per boot (when the stream proxy is ready, or after the fallback delay), relaunched in process
// by the boot-failure dispatch, and followed each time by a clear of the HTTP cache.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace corvane::webview_cache {

inline constexpr const char* kVerifyCloudShellVariable = "CORVANE_VERIFY_CLOUD_SHELL";
inline constexpr const char* kLaunchFallbackVariable = "CORVANE_CLOUD_SHELL_LAUNCH_FALLBACK_MS";
inline constexpr std::chrono::milliseconds kLaunchFallback{20'000};
inline constexpr std::chrono::milliseconds kCacheClearLimit{2'000};

// The hosted web shell's origin for a backend environment: "staging" and "sandbox" have their
// own, every other value is production.
std::string hosted_shell_origin_for(std::string_view environment);
// CORVANE_VERIFY_CLOUD_SHELL trimmed of white space and trailing slashes when something is
// left, otherwise the environment's hosted shell origin.
std::string cloud_shell_base();
// The base without trailing slashes plus "?b=<seconds>" (after ".html") or "/?b=<seconds>".
std::string cache_busted_url(std::string_view base, std::chrono::system_clock::time_point now);

// Where a launch goes and in which UI mode, given the remote shell's address.
struct UiLaunchTarget {
  std::string url;
  std::string mode;
};
using ResolveUiLaunch = std::function<UiLaunchTarget(const std::string& remote_url)>;

// An absolute address the web view can load: the local bundle's scheme or the web's.
bool is_web_url(std::string_view url);

// Clears the window's HTTP disk and memory caches, waiting at most 2 s. Never on the main thread.
Status clear_http_cache(const platform::shell::AppHandle& app, const platform::shell::Window& window);

// The one launch of the UI shell per boot, and the navigation instant the boot watchdog
// measures its remote-shell deadline from.
class UiShellLauncher {
 public:
  explicit UiShellLauncher(ResolveUiLaunch resolve) : resolve_(std::move(resolve)) {}

  bool cloud_shell_launched() const { return launched_.load(); }
  std::optional<std::chrono::steady_clock::duration> cloud_navigate_elapsed() const;
  void clear_cloud_navigate_at();

  // Only the first request launches; a launch that finds no main window re-arms.
  void launch_cloud_shell_when_ready(const platform::shell::AppHandle& app, std::string_view reason);
  // After `delay`, launches with "fallback-timeout" unless a launch happened.
  void spawn_cloud_shell_launch_fallback(const platform::shell::AppHandle& app, std::chrono::milliseconds delay);
  void relaunch_ui_shell_in_process(const platform::shell::AppHandle& app, std::string_view reason);
  // Navigates, then clears the HTTP cache in the background.
  void launch_fresh(const platform::shell::AppHandle& app, const platform::shell::Window& window,
                    const std::string& url);
  UiLaunchTarget resolve_target() const;

 private:
  void launch_now(const platform::shell::AppHandle& app, const std::string& reason);
  void emit_pre_webview_beacon(const std::string& url, std::string_view mode, const nlohmann::json& bundle_fields);

  ResolveUiLaunch resolve_;
  std::atomic<bool> launched_{false};
  // Guards the instant the latest navigation to the UI shell started.
  mutable std::mutex navigate_at_lock_;
  std::optional<std::chrono::steady_clock::time_point> navigate_at_;
};

}  // namespace corvane::webview_cache
