#include "instance_start.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "diagnostics/process_exit.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_instance_lock.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::service_start {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::service_instance_lock";
constexpr std::string_view kDaemonTarget = "corvane_connector_core::daemon";
constexpr std::chrono::seconds kHandoffWindow{15};

nlohmann::json pid_or_null(std::optional<std::uint32_t> pid) {
  return pid ? nlohmann::json(*pid) : nlohmann::json(nullptr);
}

std::string pid_or_unknown(std::optional<std::uint32_t> pid) { return pid ? std::to_string(*pid) : "unknown"; }

std::string data_dir_fingerprint() {
  const auto bytes = hash::sha256(auth::app_support_dir().string());
  const std::string digest = hash::to_hex(bytes);
  return digest.substr(0, 8);
}

[[noreturn]] void exit_as_duplicate(const service_instance_lock::HeldByOther& held) {
  CORVANE_LOG_WARN(kTarget, "[ServiceInstance] service_instance_lock_lost holder_pid={} our_pid={}",
                   pid_or_unknown(held.holder), held.our_pid);
  diagnostic_log::log("warn", "system", "service_instance_lock_lost",
                      {{"event", "service_instance_lock_lost"}, {"holder_pid", pid_or_null(held.holder)},
                       {"our_pid", held.our_pid}});
  CORVANE_LOG_ERROR(kTarget, "[ServiceInstance] service_duplicate_instance_exit holder_pid={} exiting_pid={}",
                    pid_or_unknown(held.holder), held.our_pid);
  diagnostic_log::log("error", "system", "service_duplicate_instance_exit",
                      {{"event", "service_duplicate_instance_exit"}, {"holder_pid", pid_or_null(held.holder)},
                       {"exiting_pid", held.our_pid}});
  process_exit::log_exit_honest(process_exit::ExitReason::ServiceDuplicateInstanceExit,
                                fmt::format("holder_pid={} exiting_pid={}", held.holder.value_or(0), held.our_pid));
  std::exit(0);
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "[startup] getrlimit failed: %s \u2014 continuing\n", std::strerror(errno));
    return;
  }
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? 10240 : std::min<rlim_t>(limit.rlim_max, 10240);
  if (limit.rlim_cur >= target) {
    std::fprintf(stderr, "[startup] RLIMIT_NOFILE already adequate: soft=%llu, hard=%llu\n",
                 static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(limit.rlim_max));
    return;
  }
  const rlim_t old_soft = limit.rlim_cur;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    std::fprintf(stderr, "[startup] RLIMIT_NOFILE raised: %llu -> %llu (hard cap %llu)\n",
                 static_cast<unsigned long long>(old_soft), static_cast<unsigned long long>(target),
                 static_cast<unsigned long long>(limit.rlim_max));
  } else {
    std::fprintf(stderr, "[startup] RLIMIT_NOFILE raise failed: %s (continuing with soft=%llu)\n",
                 std::strerror(errno), static_cast<unsigned long long>(old_soft));
  }
}

service_instance_lock::Acquired acquire_or_exit_service_instance() {
  // The service runs no hand-off of its own: only the application's record counts.
  const bool handoff = instance_liveness::recorded_handoff_phase().has_value();
  auto attempt = service_instance_lock::acquire_within(handoff ? kHandoffWindow : std::chrono::seconds(0));
  if (auto* error = std::get_if<Error>(&attempt)) {
    CORVANE_LOG_ERROR(kTarget, "[ServiceInstance] instance lock I/O failed: {} \u2014 refusing to start", error->message);
    std::exit(1);
  }
  if (auto* held = std::get_if<service_instance_lock::HeldByOther>(&attempt)) exit_as_duplicate(*held);
  auto& acquired = std::get<service_instance_lock::Acquired>(attempt);
  if (!acquired.file.valid()) {
    CORVANE_LOG_ERROR(kTarget, "[ServiceInstance] acquired reported without lock handle \u2014 exiting");
    std::exit(1);
  }
  const std::uint32_t pid = acquired.pid;
  CORVANE_LOG_INFO(kTarget, "[ServiceInstance] service_instance_lock_acquired pid={} fp={}", pid,
                   data_dir_fingerprint());
  diagnostic_log::log("info", "system", "service_instance_lock_acquired",
                      {{"event", "service_instance_lock_acquired"}, {"pid", pid}});
  return std::move(acquired);
}

void ensure_single_service_instance(const StaleServiceTimings& timings) {
  const auto pid = daemon::read_lockfile_pid();
  if (!pid || *pid == static_cast<std::uint32_t>(::getpid())) return;
  if (!daemon::process_alive(*pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] removing stale lockfile for dead pid={}", *pid);
    daemon::remove_lockfile();
    return;
  }
  if (!daemon::is_corvane_service_pid(*pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] lockfile pid={} is not corvane-service \u2014 removing stale lockfile", *pid);
    daemon::remove_lockfile();
    return;
  }
  CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] terminating stale corvane-service instance pid={}", *pid);
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  for (int i = 0; i < timings.term_grace_steps && daemon::process_alive(*pid); ++i) {
    std::this_thread::sleep_for(timings.term_grace_step);
  }
  if (daemon::process_alive(*pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] force-killing stale corvane-service pid={}", *pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
  if (daemon::wait_for_pid_exit(*pid, timings.kill_wait)) {
    daemon::remove_lockfile();
  } else {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] stale pid={} still alive after force kill \u2014 lockfile retained", *pid);
  }
}

}  // namespace corvane::service_start
