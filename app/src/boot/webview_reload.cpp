#include "boot/webview_reload.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::webview_reload {
namespace {

constexpr std::string_view kReloadTarget = "corvane_connector::webview_reload";

}  // namespace

std::string_view cause_name(ReloadCause cause) {
  switch (cause) {
    case ReloadCause::InitialLaunch: return "initial_launch";
    case ReloadCause::ShellNavigation: return "shell_navigation";
    case ReloadCause::FrontendStale: return "frontend_stale";
  }
  return "shell_navigation";
}

void ReloadRecord::set_pending_reload_cause(ReloadCause cause, std::string detail) {
  *pending_cause_.lock() = std::make_pair(cause, std::move(detail));
}

std::uint32_t ReloadRecord::note_cloud_shell_navigation_started(std::string_view url) {
  if (cloud_shell_loads_.fetch_add(1) == 0) return record_reload(ReloadCause::InitialLaunch, url);
  std::optional<std::pair<ReloadCause, std::string>> pending;
  {
    auto slot = pending_cause_.lock();
    if (!slot.was_poisoned()) pending = std::exchange(*slot, std::nullopt);
  }
  if (pending) return record_reload(pending->first, pending->second);
  return record_reload(ReloadCause::ShellNavigation, url);
}

std::uint32_t ReloadRecord::record_reload(ReloadCause cause, std::string_view detail) {
  const std::uint32_t count = session_total_.fetch_add(1) + 1;
  {
    auto counts = session_by_cause_.lock();
    if (!counts.was_poisoned()) ++(*counts)[std::string(cause_name(cause))];
  }
  const std::string text =
      fmt::format("[webview] reload cause={} count={} this session detail={}", cause_name(cause), count, detail);
  CORVANE_LOG_WARN(kReloadTarget, "{}", text);
  diagnostic_log::log("warn", "render", text,
                      nlohmann::json{{"event", "webview_reload"},
                                     {"cause", std::string(cause_name(cause))},
                                     {"session_count", count},
                                     {"detail", std::string(detail)}});
  return count;
}

std::map<std::string, std::uint32_t> ReloadRecord::fleet_reload_counts() const {
  auto counts = session_by_cause_.lock();
  if (counts.was_poisoned()) return {};
  return *counts;
}

ReloadRecord& app_reload_record(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<ReloadRecord>());
  return *app.state<ReloadRecord>();
}

}  // namespace corvane::webview_reload
