#pragma once
// Every navigation of the main web view to a shell page, counted and attributed to a cause:
// logged, written as a beacon and kept in per-cause counters for the fleet diagnostics.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poison_mutex.hpp"
#include "platform/shell.hpp"

namespace corvane::webview_reload {

enum class ReloadCause : std::uint8_t { InitialLaunch = 0, ShellNavigation = 5, FrontendStale = 6 };

std::string_view cause_name(ReloadCause cause);

class ReloadRecord {
 public:
  // The cause the next shell navigation is attributed to, replacing an earlier one.
  void set_pending_reload_cause(ReloadCause cause, std::string detail);
  // A shell page started loading; returns the session total after recording it.
  std::uint32_t note_cloud_shell_navigation_started(std::string_view url);
  std::uint32_t record_reload(ReloadCause cause, std::string_view detail);
  std::map<std::string, std::uint32_t> fleet_reload_counts() const;
  std::uint32_t session_total() const { return session_total_.load(); }

 private:
  PoisonMutex<std::optional<std::pair<ReloadCause, std::string>>> pending_cause_;
  std::atomic<std::uint32_t> cloud_shell_loads_{0};
  std::atomic<std::uint32_t> session_total_{0};
  mutable PoisonMutex<std::map<std::string, std::uint32_t>> session_by_cause_;
};

// The record of `app`, held in its managed state.
ReloadRecord& app_reload_record(const platform::shell::AppHandle& app);

}  // namespace corvane::webview_reload
