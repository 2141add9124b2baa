#pragma once
// The health of library sources: the watched-source record, the health record with its
// offline reason and reachability, the shared health map, the monitor's controller, the rules
// that tell a network volume from a path, bounded directory checks, and the one place where a
// change of health becomes visible (`apply_health_transition`).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/network_volume.hpp"
#include "common/result.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::events {
class EventSink;
}
namespace corvane::diagnostic_log {
class DiagnosticLog;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::permissions {
struct WarnedFolders;
}

namespace corvane::source_health {

using Clock = std::chrono::steady_clock;

struct MonitoredSource {
  std::string id;
  std::string path;
  std::string label;
  std::optional<std::string> smb_server;
  std::optional<std::string> smb_share;
  bool operator==(const MonitoredSource&) const = default;
};

MonitoredSource monitored_from(const sources::LibrarySource& source);

enum class ReachabilityStatus : std::uint8_t { Online = 0, AsleepOrUnreachable = 1, AuthFailed = 2 };
std::string_view reachability_text(ReachabilityStatus status);
// The status a reachability is stored as in `library_sources.json`.
std::string_view persisted_status_text(ReachabilityStatus status);

struct OfflineReason {
  enum class Kind : std::uint8_t { NotFound, Timeout, PermissionIssue, AuthFailed, Other };
  Kind kind = Kind::NotFound;
  std::string text;  // only for Other
  bool operator==(const OfflineReason&) const = default;

  static OfflineReason other(std::string message) { return {Kind::Other, std::move(message)}; }
};
// "NotFound" ... or {"Other": text}, as compact JSON text.
std::string reason_json_text(const OfflineReason& reason);
// "NotFound" ... or `Other("text")`.
std::string reason_debug_text(const OfflineReason& reason);
// "not_found", "timeout", "permission_issue", "auth_failed", "other".
std::string_view reason_name(const OfflineReason& reason);

struct SourceHealth {
  bool online = true;
  OfflineReason reason;
  Clock::time_point since{};
  ReachabilityStatus reachability = ReachabilityStatus::Online;

  static SourceHealth make_online() { return SourceHealth{}; }
  static SourceHealth make_offline(OfflineReason why, Clock::time_point at,
                                   ReachabilityStatus reach = ReachabilityStatus::AsleepOrUnreachable) {
    return SourceHealth{false, std::move(why), at, reach};
  }
};

// Source id to health record; one per application, shared by reference.
struct HealthMap {
  mutable std::shared_mutex mutex;  // guards records
  std::map<std::string, SourceHealth> records;
};
std::shared_ptr<HealthMap> new_health_map();

// A system error of a file operation: errno and its text.
struct IoError {
  int code = 0;
  std::string text;
};
OfflineReason classify_error(const IoError& error);

// Opens the directory and reads its first entry. A failure is warned about once a folder in
// `warned`.
Status check_directory_access(permissions::WarnedFolders& warned, const std::string& path,
                              IoError* error_out = nullptr);

// A directory check with a time limit. A check still hanging from an earlier call on the same
// path is joined instead of starting another, so a dead mount costs one stuck thread at most.
// A check left running holds `warned`.
enum class AccessOutcome { Readable, Failed, TimedOut };
struct AccessCheck {
  AccessOutcome outcome = AccessOutcome::Readable;
  IoError error;
};
AccessCheck bounded_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned, const std::string& path,
                                 std::chrono::milliseconds limit);
// The same on the caller's record of pending checks (the process's shared one when null); a
// check left running holds it.
struct PendingAccessChecks;
AccessCheck bounded_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned,
                                 const std::shared_ptr<PendingAccessChecks>& pending, const std::string& path,
                                 std::chrono::milliseconds limit);

// False when CORVANE_SOURCE_HEALTH is "0" or, ignoring case, "false".
bool is_enabled();

// Whether the path lies on a network share (by the mount table) or in a volume folder.
bool is_network_mount(std::string_view path);
// The mount point of the share or the volume folder that holds the path.
std::optional<std::string> extract_mount_point(std::string_view path);
std::string mount_probe_root_key(const MonitoredSource& source);
// The server and share mounted at `mount_point`, from the mount table.
std::optional<network_volume::ShareAddress> resolve_smb_server_from_mount(std::string_view mount_point);

// True when the folder can be listed within 5 s (the limit may be shortened by tests).
bool scan_time_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned, const std::string& path,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

std::vector<MonitoredSource> monitored_sources_from_disk();

// The monitor's handle: the watched list and a reload signal (a version that only grows).
class SourceHealthController {
 public:
  explicit SourceHealthController(std::vector<MonitoredSource> sources);

  std::vector<MonitoredSource> sources() const;
  void replace_sources(std::vector<MonitoredSource> sources);
  // Sets the signal's value and wakes a waiting monitor.
  void signal_reload(std::uint64_t value);
  // The version of the signal; grows on every signal.
  std::uint64_t reload_version() const;
  // Waits until the version differs from `seen` or `timeout` passes; answers the version.
  std::uint64_t wait_for_reload(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Re-reads the watched list from the sources file; answers the ids that are new.
  std::vector<std::string> reload_from_disk();

 private:
  mutable std::shared_mutex list_mutex_;  // guards sources_
  std::vector<MonitoredSource> sources_;
  mutable std::mutex signal_mutex_;  // guards version_, value_
  mutable std::condition_variable signal_changed_;
  std::uint64_t version_ = 0;
  std::uint64_t value_ = 0;
};

// What a health change reaches beyond this module: the web view, the diagnostic log and the
// library (scan test, single-source rescan). Unset members do nothing.
struct SourceHealthHooks {
  std::shared_ptr<events::EventSink> sink;
  diagnostic_log::DiagnosticLog* diagnostics = nullptr;  // the process's log when null
  // A library scan runs in this process or another.
  std::function<bool()> library_scan_active;
  // Rescans one source (blocking); answers the reply's text or the error.
  std::function<Result<std::string>(const std::string& source_id)> rescan_source;
  // Runs the rescan off the caller's thread; a task of `core` when unset.
  std::function<void(std::function<void()>)> spawn;
  // The library's engine handle; its warned folders remember the probes' unreadable folders
  // (without it, each probe's warning is loud).
  std::shared_ptr<local_core_adapter::LocalCoreHandle> core;
  // The library owner's record of directory checks still running; the process's shared one
  // when null.
  std::shared_ptr<PendingAccessChecks> access_checks;
};

// Persists, logs and emits a change of health; true exactly when it applied a return to online.
bool apply_health_transition(const MonitoredSource& source, const SourceHealth& next,
                             const std::optional<SourceHealth>& previous, const SourceHealthHooks& hooks);

// The payload of "source-health-changed".
std::string health_changed_event_json(const std::string& source_id, const SourceHealth& health, Clock::time_point now);

}  // namespace corvane::source_health
