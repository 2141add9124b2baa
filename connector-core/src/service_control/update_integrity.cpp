#include "service_control/update_integrity.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/build_info.hpp"
#include "service_control/daemon.hpp"
#include "service_control/daemon_manager.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_agent.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::update_integrity {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::update_integrity";
constexpr std::int64_t kHandshakeSpacingMs = 30'000;
// Where the installer of this platform's packages can be downloaded.
constexpr std::string_view kDownloadHost = "corvane.app";

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void log_rung(int rung, std::string_view step, std::string_view resident, std::string_view outcome,
              std::optional<std::string_view> error = std::nullopt) {
  CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] heal_rung rung={} name={} resident_before={} outcome={} error={}", rung, step,
                   resident, outcome, error.value_or("none"));
}

// Sleeps `duration`, or less when `stop` is asked first.
void pause_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
}

// A mismatch through the whole window: true; false as soon as one check finds none.
bool mismatch_persists(const HealEnvironment& environment) {
  const auto deadline = std::chrono::steady_clock::now() + environment.window;
  while (std::chrono::steady_clock::now() < deadline && !environment.stop.stop_requested()) {
    if (!version_mismatch_confirmed(environment)) return false;
    pause_unless_stopped(environment.poll, environment.stop);
  }
  return version_mismatch_confirmed(environment);
}

enum class RungResult { Healed, NotHealed, AlreadyCurrent, Skipped };

RungResult verify_rung(int rung, std::string_view step, std::string_view resident, const HealEnvironment& environment,
                       bool check_at_once) {
  if (check_at_once && !version_mismatch_confirmed(environment)) {
    log_rung(rung, step, resident, "healed");
    return RungResult::Healed;
  }
  if (!mismatch_persists(environment)) {
    log_rung(rung, step, resident, "healed");
    return RungResult::Healed;
  }
  log_rung(rung, step, resident, "verify_timeout");
  return RungResult::NotHealed;
}

RungResult run_rung(int rung, std::string_view resident, const HealEnvironment& environment,
                    std::chrono::steady_clock::time_point started) {
  if (std::chrono::steady_clock::now() - started >= environment.cap) return RungResult::Skipped;
  if (!version_mismatch_confirmed(environment)) return RungResult::AlreadyCurrent;
  const auto executed = [&](std::string_view step, const Status& status) {
    if (status) {
      log_rung(rung, step, resident, "executed");
    } else {
      log_rung(rung, step, resident, "execute_failed", status.error().message);
    }
  };
  switch (rung) {
    case 1:
      executed("kickstart", environment.start_service());
      return verify_rung(1, "kickstart", resident, environment, false);
    case 2:
      executed("bootout_bootstrap_kickstart", environment.reload_unit());
      return verify_rung(2, "bootout_bootstrap_kickstart", resident, environment, false);
    case 3: {
      auto signalled = environment.signal_service(SIGTERM);
      if (!signalled) {
        log_rung(3, "sigterm", resident, "execute_failed", signalled.error().message);
      } else {
        log_rung(3, "sigterm", resident, "executed");
        if (!environment.wait_for_exit(signalled.value())) {
          log_rung(3, "sigterm", resident, "wait_timeout");
        } else if (!environment.service_running()) {
          executed("sigterm_relaunch", environment.start_service());
        }
      }
      return verify_rung(3, "sigterm", resident, environment, true);
    }
    default: {
      auto signalled = environment.signal_service(SIGKILL);
      if (!signalled) {
        log_rung(4, "sigkill", resident, "execute_failed", signalled.error().message);
      } else {
        log_rung(4, "sigkill", resident, "executed");
        if (!environment.wait_for_exit(signalled.value())) {
          log_rung(4, "sigkill", resident, "wait_timeout");
        } else if (Status cleaned = environment.remove_lockfile_if_dead(signalled.value()); !cleaned) {
          log_rung(4, "sigkill_lockfile_clean", resident, "execute_failed", cleaned.error().message);
        } else {
          executed("sigkill_relaunch", environment.start_service());
        }
      }
      return verify_rung(4, "sigkill_relaunch", resident, environment, true);
    }
  }
}

void record_mismatch(const HealEnvironment& environment, MismatchPersistState& state) {
  state = load_mismatch_state();
  const std::uint64_t boot = environment.boot_epoch_ms();
  if (!state.mismatch_first_seen_ms) {
    state.mismatch_first_seen_ms = environment.now_ms();
    state.restarts_since_mismatch = 0;
  } else if (boot != 0 && state.last_observed_boot_epoch_ms != 0 && boot != state.last_observed_boot_epoch_ms &&
             state.restarts_since_mismatch != UINT32_MAX) {
    ++state.restarts_since_mismatch;
  }
  state.last_observed_boot_epoch_ms = boot;
  save_mismatch_state(state);
}

// The outcome of one check, kept by its monitor.
struct HealOutcome {
  std::atomic<std::uint8_t>& rung_used;
  std::atomic<bool>& banner;
};

void mark_current(const HealOutcome& outcome) {
  outcome.rung_used.store(0);
  outcome.banner.store(false);
  clear_mismatch_state();
}

void notify_update_incomplete(const NoticeSink& notice, std::string_view detail, const MismatchPersistState& state) {
  const std::string message = update_incomplete_message(state);
  CORVANE_LOG_ERROR(kTarget, "[UpdateIntegrity] {} \u2014 {}", detail, message);
  if (notice) notice(message, detail);
  diagnostic_log::log("warn", "UpdateIntegrity", detail,
                      {{"user_message", message},
                       {"restarts_since_mismatch", state.restarts_since_mismatch},
                       {"mismatch_first_seen_ms", state.mismatch_first_seen_ms ? nlohmann::json(*state.mismatch_first_seen_ms)
                                                                                : nlohmann::json(nullptr)}});
}

bool run_check(std::string_view trigger, const HealEnvironment& environment, const HealOutcome& outcome) {
  if (!version_mismatch_confirmed(environment)) {
    mark_current(outcome);
    return true;
  }
  MismatchPersistState state;
  record_mismatch(environment, state);
  const std::string resident = environment.running_version().value_or(environment.installed_version());
  const auto started = std::chrono::steady_clock::now();
  CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] {}: gui={} service={} restarts_since_mismatch={} \u2014 starting heal ladder",
                   trigger, environment.expected_version, resident, state.restarts_since_mismatch);
  for (int rung = 1; rung <= 4; ++rung) {
    if (environment.stop.stop_requested()) return false;
    const RungResult result = run_rung(rung, resident, environment, started);
    if (result == RungResult::Skipped || result == RungResult::NotHealed) continue;
    // A rung whose guard finds the versions equal saw the previous rung's work take effect late.
    const int healed_at = result == RungResult::AlreadyCurrent ? rung - 1 : rung;
    outcome.rung_used.store(static_cast<std::uint8_t>(std::max(healed_at, 1)));
    outcome.banner.store(false);
    CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] healed at rung {} ({})", std::max(healed_at, 1), trigger);
    clear_mismatch_state();
    return true;
  }
  if (environment.stop.stop_requested()) return false;
  outcome.rung_used.store(5);
  std::string detail;
  if (std::chrono::steady_clock::now() - started >= environment.cap) {
    detail = fmt::format("heal wall-clock cap ({}s) reached ({})",
                         std::chrono::duration_cast<std::chrono::seconds>(environment.cap).count(), trigger);
  } else {
    detail = fmt::format("service still mismatched after heal ladder ({}): gui={} running={}", trigger,
                         environment.expected_version, environment.running_version().value_or(resident));
  }
  environment.notify(detail, state);
  outcome.banner.store(true);
  return false;
}

}  // namespace

std::string normalize_version(std::string_view version) {
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  return std::string(version);
}

bool versions_match(std::string_view a, std::string_view b) { return normalize_version(a) == normalize_version(b); }

std::filesystem::path state_path() { return auth::app_support_dir() / "update_integrity_state.json"; }

MismatchPersistState parse_mismatch_state(std::string_view text) {
  MismatchPersistState state;
  auto parsed = json::parse_strict(text, 64 * 1024);
  if (!parsed || !parsed.value().is_object()) return state;
  const auto& value = parsed.value();
  if (const auto first = value.find("mismatch_first_seen_ms"); first != value.end() && first->is_number_integer()) {
    state.mismatch_first_seen_ms = first->get<std::int64_t>();
  } else if (first != value.end() && !first->is_null()) {
    return {};
  }
  if (const auto restarts = value.find("restarts_since_mismatch"); restarts != value.end()) {
    if (!restarts->is_number_unsigned() || restarts->get<std::uint64_t>() > UINT32_MAX) return {};
    state.restarts_since_mismatch = restarts->get<std::uint32_t>();
  }
  if (const auto boot = value.find("last_observed_boot_epoch_ms"); boot != value.end()) {
    if (!boot->is_number_unsigned()) return {};
    state.last_observed_boot_epoch_ms = boot->get<std::uint64_t>();
  }
  return state;
}

std::string mismatch_state_json(const MismatchPersistState& state) {
  nlohmann::ordered_json value;
  value["mismatch_first_seen_ms"] =
      state.mismatch_first_seen_ms ? nlohmann::ordered_json(*state.mismatch_first_seen_ms) : nlohmann::ordered_json(nullptr);
  value["restarts_since_mismatch"] = state.restarts_since_mismatch;
  value["last_observed_boot_epoch_ms"] = state.last_observed_boot_epoch_ms;
  return value.dump(2);
}

MismatchPersistState load_mismatch_state() {
  auto text = fs::read_file(state_path(), 64 * 1024);
  if (!text) return {};
  return parse_mismatch_state(text.value());
}

void save_mismatch_state(const MismatchPersistState& state) {
  if (!fs::create_private_dirs(state_path().parent_path())) return;
  (void)fs::write_file_atomic(state_path(), mismatch_state_json(state), fs::FileMode::Private);
}

void clear_mismatch_state() {
  std::error_code error;
  std::filesystem::remove(state_path(), error);
}

std::uint64_t system_boot_epoch_ms() {
  std::ifstream stat("/proc/stat");
  std::string word;
  while (stat >> word) {
    if (word != "btime") continue;
    std::uint64_t seconds = 0;
    if (!(stat >> seconds)) return 0;
    return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  }
  return 0;
}

std::optional<std::string> query_running_service_version_ipc(const ipc::ServiceClient& client) {
  auto reply = client.query("version", std::chrono::seconds(2));
  if (!reply) {
    const std::string lowered = [&] {
      std::string text = reply.error().message;
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    if (lowered.find("unknown command") != std::string::npos || lowered.find("no response") != std::string::npos) {
      CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] version IPC failed ({}) \u2014 treating as service mismatch",
                       reply.error().message);
      return std::string(daemon_manager::kNoVersion);
    }
    CORVANE_LOG_DEBUG(kTarget, "[UpdateIntegrity] IPC version query failed: {}", reply.error().message);
    return std::nullopt;
  }
  const auto& value = reply.value();
  if (!value.is_object()) return std::nullopt;
  if (const auto error = value.find("error"); error != value.end() && *error == "unknown command") {
    CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] version IPC unknown command \u2014 ancient service mismatch");
    return std::string(daemon_manager::kNoVersion);
  }
  if (const auto version = value.find("version"); version != value.end() && version->is_string()) {
    return version->get<std::string>();
  }
  return std::nullopt;
}

std::string update_incomplete_message(const MismatchPersistState& state) {
  if (state.restarts_since_mismatch == 0) {
    return "Update incomplete \u2014 restart your computer to finish installing Corvane.";
  }
  return fmt::format(
      "Corvane's background service couldn't update automatically. Music may misbehave until it's fixed \u2014 "
      "download the installer from {} and install it again to repair in one step.",
      kDownloadHost);
}

HealEnvironment real_environment(NoticeSink notice, std::shared_ptr<platform::service_manager::ServiceManager> services,
                                 std::shared_ptr<const ipc::ServiceClient> client,
                                 std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff) {
  HealEnvironment environment;
  environment.expected_version = std::string(build_info::version());
  environment.running_version = [client = std::move(client)] { return query_running_service_version_ipc(*client); };
  environment.installed_version = [] { return daemon_manager::read_installed_service_version(); };
  environment.start_service = [services] { return service_agent::start_daemon(*services); };
  environment.reload_unit = [services] {
    const auto unit = services->agent_file_path(service_agent::kServiceLabel);
    services->unload(unit);
    return services->load(unit);
  };
  environment.signal_service = daemon::heal_signal_service;
  environment.wait_for_exit = [](std::uint32_t pid) { return daemon::wait_for_pid_exit(pid, std::chrono::seconds(5)); };
  environment.service_running = [] { return daemon::running_service_pid().has_value(); };
  environment.remove_lockfile_if_dead = daemon::heal_remove_lockfile_if_pid_dead;
  environment.handoff_in_flight = [own_handoff = std::move(own_handoff)] {
    return instance_liveness::current_handoff_phase(*own_handoff).has_value();
  };
  environment.notify = [notice = std::move(notice)](std::string_view detail, const MismatchPersistState& state) {
    notify_update_incomplete(notice, detail, state);
  };
  environment.now_ms = unix_now_ms;
  environment.boot_epoch_ms = system_boot_epoch_ms;
  return environment;
}

bool version_mismatch_confirmed(const HealEnvironment& environment) {
  const std::string installed = environment.installed_version();
  const auto running = environment.running_version();
  const std::string& deciding = running ? *running : installed;
  return deciding == daemon_manager::kNoVersion || !versions_match(deciding, environment.expected_version);
}

UpdateIntegrityMonitor::UpdateIntegrityMonitor(NoticeSink notice,
                                               std::shared_ptr<platform::service_manager::ServiceManager> services,
                                               std::shared_ptr<const ipc::ServiceClient> client,
                                               std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff)
    : notice_(std::move(notice)),
      services_(std::move(services)),
      client_(std::move(client)),
      own_handoff_(std::move(own_handoff)) {}

bool UpdateIntegrityMonitor::verify_and_heal(std::string_view trigger, const HealEnvironment& environment) {
  if (const char* verify = std::getenv("CORVANE_IPC_VERIFY"); verify && std::string_view(verify) == "1") {
    CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] skipping service heal ({}) \u2014 CORVANE_IPC_VERIFY=1", trigger);
    return true;
  }
  // A rung must never kill a service that the boot-time replacement is bringing up.
  if (environment.handoff_in_flight()) {
    CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] skipping service heal ({}) \u2014 hand-off in flight", trigger);
    return true;
  }
  if (running_.exchange(true)) {
    CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] skipping service heal ({}) \u2014 another check runs", trigger);
    return true;
  }
  const bool current = run_check(trigger, environment, HealOutcome{heal_rung_used_, heal_banner_});
  running_.store(false);
  return current;
}

HealReport UpdateIntegrityMonitor::heal_report() const { return {heal_rung_used_.load(), heal_banner_.load()}; }

void UpdateIntegrityMonitor::start_startup_check(std::shared_ptr<daemon_manager::ServiceLayoutLock> layout) {
  // The version reads and the ladder block for seconds to a minute: a thread of their own.
  const Status started = checks_.spawn("update-integrity", [this, layout = std::move(layout)](std::stop_token stop) {
    verify_and_heal_on_startup(std::move(stop), *layout);
  });
  if (!started) CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] startup check not started: {}", started.error().message);
}

void UpdateIntegrityMonitor::verify_and_heal_on_startup(std::stop_token stop, daemon_manager::ServiceLayoutLock& layout) {
  if (const char* verify = std::getenv("CORVANE_IPC_VERIFY"); verify && std::string_view(verify) == "1") {
    CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] skipping legacy service layout migration \u2014 CORVANE_IPC_VERIFY=1");
  } else {
    daemon_manager::migrate_legacy_service_layout_if_needed(layout, *services_);
  }
  // Nothing to check where the user never installed the service.
  if (!daemon_manager::service_installed_by_user(*services_)) return;
  HealEnvironment environment = real_environment(notice_, services_, client_, own_handoff_);
  environment.stop = std::move(stop);
  (void)verify_and_heal("startup", environment);
}

void UpdateIntegrityMonitor::schedule_handshake_on_ipc(std::string_view command) {
  if (command == "version") return;
  const std::int64_t now = unix_now_ms();
  std::int64_t last = last_handshake_ms_.load();
  do {
    if (now - last < kHandshakeSpacingMs) return;
  } while (!last_handshake_ms_.compare_exchange_weak(last, now));
  const Status started =
      checks_.spawn("update-integrity", [this](std::stop_token stop) { check_on_ipc_reply(std::move(stop)); });
  if (!started) CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] ipc_connect check not started: {}", started.error().message);
}

void UpdateIntegrityMonitor::check_on_ipc_reply(std::stop_token stop) {
  HealEnvironment environment = real_environment(notice_, services_, client_, own_handoff_);
  environment.stop = std::move(stop);
  (void)verify_and_heal("ipc_connect", environment);
}

void observe_service_replies(ipc::ServiceClient& client, const std::shared_ptr<UpdateIntegrityMonitor>& monitor) {
  client.observe_replies([watched = std::weak_ptr<UpdateIntegrityMonitor>(monitor)](std::string_view command) {
    // The check's own version queries start nothing, so no check ever holds the monitor last.
    if (command == "version") return;
    if (const auto alive = watched.lock()) alive->schedule_handshake_on_ipc(command);
  });
}

}  // namespace corvane::update_integrity
