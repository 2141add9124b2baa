#include "local_library/sources/source_health.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "corvane-local/scanner/session.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/sources/pending_access_checks.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_library/sources/source_wake.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::source_health {

struct PendingCheck {
  std::mutex mutex;  // guards done, result
  std::condition_variable finished;
  bool done = false;
  AccessCheck result;
};

namespace {

constexpr std::string_view kSourceHealthTarget = "corvane_connector_core::source_health";


// The checks of the callers that do not hold a library owner of their own.
const std::shared_ptr<PendingAccessChecks>& shared_access_checks() {
  static const std::shared_ptr<PendingAccessChecks> checks = std::make_shared<PendingAccessChecks>();
  return checks;
}

diagnostic_log::DiagnosticLog& diagnostics_of(const SourceHealthHooks& hooks) {
  return hooks.diagnostics != nullptr ? *hooks.diagnostics : diagnostic_log::process_log();
}

}  // namespace

MonitoredSource monitored_from(const sources::LibrarySource& source) {
  return MonitoredSource{source.id, source.path, source.label, source.smb_server, source.smb_share};
}

std::string_view reachability_text(ReachabilityStatus status) {
  switch (status) {
    case ReachabilityStatus::Online: return "online";
    case ReachabilityStatus::AsleepOrUnreachable: return "asleep_or_unreachable";
    case ReachabilityStatus::AuthFailed: return "auth_failed";
  }
  return "online";
}

std::string_view persisted_status_text(ReachabilityStatus status) {
  switch (status) {
    case ReachabilityStatus::Online: return "online";
    case ReachabilityStatus::AsleepOrUnreachable: return "unmounted";
    case ReachabilityStatus::AuthFailed: return "auth_failed";
  }
  return "online";
}

std::string reason_json_text(const OfflineReason& reason) {
  switch (reason.kind) {
    case OfflineReason::Kind::NotFound: return "\"NotFound\"";
    case OfflineReason::Kind::Timeout: return "\"Timeout\"";
    case OfflineReason::Kind::PermissionIssue: return "\"PermissionIssue\"";
    case OfflineReason::Kind::AuthFailed: return "\"AuthFailed\"";
    case OfflineReason::Kind::Other: {
      nlohmann::json object = nlohmann::json::object();
      object["Other"] = utf8::to_valid_utf8(reason.text);
      return object.dump();
    }
  }
  return "\"NotFound\"";
}

std::string reason_debug_text(const OfflineReason& reason) {
  switch (reason.kind) {
    case OfflineReason::Kind::NotFound: return "NotFound";
    case OfflineReason::Kind::Timeout: return "Timeout";
    case OfflineReason::Kind::PermissionIssue: return "PermissionIssue";
    case OfflineReason::Kind::AuthFailed: return "AuthFailed";
    case OfflineReason::Kind::Other: return "Other(" + nlohmann::json(utf8::to_valid_utf8(reason.text)).dump() + ")";
  }
  return "NotFound";
}

std::string_view reason_name(const OfflineReason& reason) {
  switch (reason.kind) {
    case OfflineReason::Kind::NotFound: return "not_found";
    case OfflineReason::Kind::Timeout: return "timeout";
    case OfflineReason::Kind::PermissionIssue: return "permission_issue";
    case OfflineReason::Kind::AuthFailed: return "auth_failed";
    case OfflineReason::Kind::Other: return "other";
  }
  return "other";
}

std::shared_ptr<HealthMap> new_health_map() { return std::make_shared<HealthMap>(); }

OfflineReason classify_error(const IoError& error) {
  if (error.code == ENOENT) return OfflineReason{OfflineReason::Kind::NotFound, {}};
  if (error.code == EACCES || error.code == EPERM) return OfflineReason{OfflineReason::Kind::PermissionIssue, {}};
  return OfflineReason::other(error.text);
}

Status check_directory_access(permissions::WarnedFolders& warned, const std::string& path, IoError* error_out) {
  auto failed = [&](std::string_view step, int code) -> Status {
    IoError error{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
    permissions::permission_warn_once(warned, path,
                                      "[permissions] " + std::string(step) + " failed for " + path + ": " + error.text);
    if (error_out != nullptr) *error_out = error;
    return fail(error.text);
  };
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return failed("read_dir", errno);
  errno = 0;
  ::readdir(dir);
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return failed("read_dir entry", read_error);
  return {};
}

AccessCheck bounded_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned, const std::string& path,
                                 std::chrono::milliseconds limit) {
  return bounded_access_check(warned, nullptr, path, limit);
}

AccessCheck bounded_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned,
                                 const std::shared_ptr<PendingAccessChecks>& caller_checks, const std::string& path,
                                 std::chrono::milliseconds limit) {
  const std::shared_ptr<PendingAccessChecks>& pending = caller_checks ? caller_checks : shared_access_checks();
  std::shared_ptr<PendingCheck> check;
  bool start = false;
  {
    std::lock_guard lock(pending->mutex);
    auto& slot = pending->by_path[path];
    if (!slot) {
      slot = std::make_shared<PendingCheck>();
      start = true;
    }
    check = slot;
  }
  if (start) {
    try {
      // Detached on purpose: a check hanging on a dead mount cannot be stopped, and is left
      // after its limit. It touches only what it holds: the record of pending checks, the
      // warned folders and its own answer, all shared.
      std::thread([path, check, pending, warned] {
        thread_name::set_current("access-check");
        AccessCheck result;
        IoError error;
        if (!check_directory_access(*warned, path, &error)) result = AccessCheck{AccessOutcome::Failed, error};
        {
          std::lock_guard lock(pending->mutex);
          auto found = pending->by_path.find(path);
          if (found != pending->by_path.end() && found->second == check) pending->by_path.erase(found);
        }
        std::lock_guard lock(check->mutex);
        check->result = std::move(result);
        check->done = true;
        check->finished.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      std::lock_guard lock(pending->mutex);
      pending->by_path.erase(path);
      return AccessCheck{AccessOutcome::Failed, IoError{error.code().value(), error.what()}};
    }
  }
  std::unique_lock lock(check->mutex);
  if (!check->finished.wait_for(lock, limit, [&] { return check->done; })) {
    return AccessCheck{AccessOutcome::TimedOut, {}};
  }
  return check->result;
}

bool is_enabled() {
  const char* value = std::getenv("CORVANE_SOURCE_HEALTH");
  if (value == nullptr) return true;
  std::string text(value);
  if (!utf8::is_valid_utf8(text)) return true;
  if (text == "0") return false;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text != "false";
}

bool is_network_mount(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (network_volume::is_network_volume_path(path)) return true;
  return network_volume::volume_folder_for_path(path, network_volume::volume_roots()).has_value();
}

std::optional<std::string> extract_mount_point(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  if (auto mount = network_volume::current_mount_for_path(path); mount && network_volume::is_network_fs_type(mount->fs_type)) {
    return mount->mount_point;
  }
  return network_volume::volume_folder_for_path(path, network_volume::volume_roots());
}

std::string mount_probe_root_key(const MonitoredSource& source) {
  if (source.smb_server && source.smb_share) return "unc:" + *source.smb_server + "\\" + *source.smb_share;
  if (auto mount_point = extract_mount_point(source.path)) return *mount_point;
  return utf8::to_valid_utf8(source.path);
}

std::optional<network_volume::ShareAddress> resolve_smb_server_from_mount(std::string_view mount_point) {
  for (const network_volume::MountEntry& entry : network_volume::current_mounts()) {
    if (entry.mount_point != mount_point) continue;
    if (auto share = network_volume::parse_share_source(entry.source)) return share;
  }
  // A share mounted by GVFS shows as ".../gvfs/smb-share:server=nas1,share=music".
  const std::string_view name = mount_point.substr(mount_point.rfind('/') + 1);
  if (name.starts_with("smb-share:")) {
    std::string server, share;
    std::string_view rest = name.substr(10);
    while (!rest.empty()) {
      const std::string_view part = rest.substr(0, rest.find(','));
      if (part.starts_with("server=")) server = std::string(part.substr(7));
      if (part.starts_with("share=")) share = std::string(part.substr(6));
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    }
    if (!server.empty() && !share.empty()) return network_volume::ShareAddress{server, share};
  }
  return std::nullopt;
}

bool scan_time_access_check(const std::shared_ptr<permissions::WarnedFolders>& warned, const std::string& path,
                            std::chrono::milliseconds limit) {
  const AccessCheck check = bounded_access_check(warned, path, limit);
  switch (check.outcome) {
    case AccessOutcome::Readable: return true;
    case AccessOutcome::Failed:
      CORVANE_LOG_WARN(kSourceHealthTarget, "[Scanner] source offline — skipping: {} ({})", path, check.error.text);
      return false;
    case AccessOutcome::TimedOut:
      CORVANE_LOG_WARN(kSourceHealthTarget, "[Scanner] access check timed out ({}s) — likely stale mount: {}",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count(), path);
      CORVANE_LOG_WARN(kSourceHealthTarget, "[scan-diag] access_check TIMED OUT at {}s on path={}",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count(), nlohmann::json(utf8::to_valid_utf8(path)).dump());
      return false;
  }
  return false;
}

std::vector<MonitoredSource> monitored_sources_from_disk() {
  auto list = sources::read_sources_json();
  std::vector<MonitoredSource> out;
  if (!list) return out;
  for (const sources::LibrarySource& source : *list) out.push_back(monitored_from(source));
  return out;
}

SourceHealthController::SourceHealthController(std::vector<MonitoredSource> sources) : sources_(std::move(sources)) {}

std::vector<MonitoredSource> SourceHealthController::sources() const {
  std::shared_lock lock(list_mutex_);
  return sources_;
}

void SourceHealthController::replace_sources(std::vector<MonitoredSource> sources) {
  std::unique_lock lock(list_mutex_);
  sources_ = std::move(sources);
}

void SourceHealthController::signal_reload(std::uint64_t value) {
  std::lock_guard lock(signal_mutex_);
  value_ = value;
  ++version_;
  signal_changed_.notify_all();
}

std::uint64_t SourceHealthController::reload_version() const {
  std::lock_guard lock(signal_mutex_);
  return version_;
}

std::uint64_t SourceHealthController::wait_for_reload(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(signal_mutex_);
  signal_changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

std::vector<std::string> SourceHealthController::reload_from_disk() {
  std::vector<MonitoredSource> fresh = monitored_sources_from_disk();
  std::vector<std::string> added;
  std::unique_lock lock(list_mutex_);
  for (const MonitoredSource& source : fresh) {
    const bool known = std::any_of(sources_.begin(), sources_.end(), [&](const MonitoredSource& old) { return old.id == source.id; });
    if (!known) added.push_back(source.id);
  }
  sources_ = std::move(fresh);
  return added;
}

std::string health_changed_event_json(const std::string& source_id, const SourceHealth& health, Clock::time_point now) {
  nlohmann::ordered_json event;
  const std::string status(health.online ? "online" : reachability_text(health.reachability));
  event["source_id"] = source_id;
  event["status"] = status;
  event["legacy_status"] = status == "online" ? "online" : "offline";
  event["reachability"] = status;
  if (health.online) {
    event["reason"] = nullptr;
    event["since_seconds"] = 0;
  } else {
    event["reason"] = nlohmann::ordered_json::parse(reason_json_text(health.reason));
    event["since_seconds"] =
        now <= health.since ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - health.since).count();
  }
  return event.dump();
}

bool apply_health_transition(const MonitoredSource& source, const SourceHealth& next,
                             const std::optional<SourceHealth>& previous, const SourceHealthHooks& hooks) {
  diagnostic_log::DiagnosticLog& diagnostics = diagnostics_of(hooks);
  if (next.online) {
    if (!previous || previous->online) return false;
    diagnostics.log("info", "library", "Source online: " + source.label);
    if (source.smb_server) {
      diagnostics.log_nas_online(*source.smb_server);
      source_wake::maybe_learn_and_persist_smb_mac(source);
    }
    source_reachability::persist_source_status_for_reachability(source.id, ReachabilityStatus::Online);
    source_reachability::emit_source_reachability_beacon("source_online", source, ReachabilityStatus::Online,
                                                         std::nullopt, hooks.diagnostics);
    if (hooks.library_scan_active && hooks.library_scan_active()) {
      CORVANE_LOG_INFO(kSourceHealthTarget, "[SourceHealth] defer rescan for {} — library scan already active (avoid scan-lock contention)",
                       source.id);
    } else if (hooks.rescan_source) {
      // The task keeps the two callables, not the hooks: the handle's own task set runs it.
      auto task = [scan_active = hooks.library_scan_active, rescan = hooks.rescan_source, id = source.id] {
        if (scan_active && scan_active()) {
          CORVANE_LOG_INFO(kSourceHealthTarget, "[SourceHealth] skip rescan for {} — scan started before task ran", id);
          return;
        }
        auto reply = rescan(id);
        if (reply) {
          CORVANE_LOG_INFO(kSourceHealthTarget, "[SourceHealth] rescan complete: {}", *reply);
        } else {
          CORVANE_LOG_WARN(kSourceHealthTarget, "[SourceHealth] rescan failed: {}", reply.error().message);
        }
      };
      if (hooks.spawn) {
        hooks.spawn(std::move(task));
      } else if (!hooks.core) {
        CORVANE_LOG_WARN(kSourceHealthTarget, "[SourceHealth] rescan failed: library unavailable");
      } else {
        auto started = hooks.core->tasks.spawn(
            "source-rescan", [task = std::move(task), session = hooks.core->scan_session](std::stop_token stop) {
              // A rescan the owner's stop overtook is not started; one under way has its scan
              // cancelled, so that the stop does not wait out a whole walk.
              if (stop.stop_requested()) return;
              const std::stop_callback cancel_scan(stop, [&session] { (void)local::scanner::request_scan_cancel(*session); });
              task();
            });
        if (!started) {
          CORVANE_LOG_WARN(kSourceHealthTarget, "[SourceHealth] rescan failed: {}", started.error().message);
        }
      }
    }
  } else {
    if (previous && !previous->online && previous->reachability == next.reachability) return false;
    source_reachability::persist_source_status_for_reachability(source.id, next.reachability);
    source_reachability::emit_source_reachability_beacon("source_offline", source, next.reachability, next.reason,
                                                         hooks.diagnostics);
    nlohmann::json data = nlohmann::json::object();
    data["reason"] = reason_debug_text(next.reason);
    data["reachability"] = std::string(reachability_text(next.reachability));
    const std::string message = "Source offline: " + source.label;
    if (source.smb_server) {
      diagnostics.log_nas_offline_if_new(*source.smb_server, message, &data);
    } else {
      diagnostics.log("warn", "library", message, data);
    }
  }
  const std::string payload = health_changed_event_json(source.id, next, Clock::now());
  CORVANE_LOG_INFO(kSourceHealthTarget, "[SourceHealth] {} → {} ({})", source.label,
                   next.online ? std::string_view("online") : reachability_text(next.reachability), source.path);
  if (hooks.sink) hooks.sink->emit("source-health-changed", payload);
  return next.online;
}

}  // namespace corvane::source_health
