#include "service_control/daemon_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "service_control/build_info.hpp"
#include "service_control/daemon.hpp"
#include "service_control/graceful_stop.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_agent.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::daemon_manager {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::daemon_manager";
constexpr std::size_t kOutputCap = 64 * 1024;
// How long a replaced service's successor is waited for to take the service lock.
constexpr std::chrono::seconds kNewServiceLockWait{10};

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string version_in(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    at = end;
    if (word.find('.') == std::string_view::npos) continue;
    while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
    while (!word.empty() && word.front() == 'V') word.remove_prefix(1);
    return std::string(word);
  }
  return {};
}

struct Captured {
  std::string standard_output;
  std::string standard_error;
};

// The child's two outputs until it closes them, or nothing at the deadline (the child is
// killed then) or when it cannot be started.
Result<std::optional<Captured>> run_capturing(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(std::strerror(errno));
  }
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return fail(std::strerror(errno));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execl(executable.c_str(), executable.c_str(), "--version", static_cast<char*>(nullptr));
    const int error = errno;
    (void)!::write(exec_pipe[1], &error, sizeof(error));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  fs::UniqueFd out(out_pipe[0]);
  fs::UniqueFd err(err_pipe[0]);
  fs::UniqueFd exec_report(exec_pipe[0]);
  if (child < 0) return fail(std::strerror(errno));
  int exec_error = 0;
  if (::read(exec_report.get(), &exec_error, sizeof(exec_error)) == sizeof(exec_error)) {
    ::waitpid(child, nullptr, 0);
    return fail(std::strerror(exec_error));
  }
  Captured captured;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waits[2] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}};
    if (::poll(waits, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    const auto drain = [](pollfd& wait, std::string& into, bool& open) {
      if (!open || wait.revents == 0) return;
      char buffer[4096];
      const ssize_t got = ::read(wait.fd, buffer, sizeof(buffer));
      if (got <= 0) {
        open = got < 0 && errno == EINTR;
        return;
      }
      if (into.size() < kOutputCap) into.append(buffer, static_cast<std::size_t>(got));
    };
    drain(waits[0], captured.standard_output, out_open);
    drain(waits[1], captured.standard_error, err_open);
  }
  if (out_open || err_open) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::optional<Captured>();
  }
  ::waitpid(child, nullptr, 0);
  return std::optional<Captured>(std::move(captured));
}

void write_unit_if_changed(const std::filesystem::path& unit, const std::string& text, bool& written, Status& status) {
  auto existing = fs::read_file(unit, 1024 * 1024);
  if (existing && existing.value() == text) return;
  if (Status made = fs::create_private_dirs(unit.parent_path()); !made) {
    status = fail(fmt::format("create unit dir: {}", made.error().message));
    return;
  }
  if (Status saved = fs::write_file_atomic(unit, text, fs::FileMode::Private); !saved) {
    status = fail(fmt::format("write unit: {}", saved.error().message));
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] service unit installed/updated");
  written = true;
}

Status replace_service(const std::filesystem::path& source, const std::filesystem::path& unit,
                       const std::string& installed_version, bool unit_written,
                       platform::service_manager::ServiceManager& services, daemon::ServiceHandoffDepth& refresh_handoff,
                       instance_liveness::OwnHandoff& instance_handoff, const ipc::ServiceClient& client) {
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] updating daemon v{} -> v{}", installed_version, build_info::version());
  // Refresh stays with the service from the stop of the old one to the start of the new one: a
  // grant in between would spend the token family the new service takes over.
  const daemon::ServiceHandoffScope keep_refresh_with_service(refresh_handoff);
  const bool loaded = services.is_loaded(service_agent::kServiceLabel);
  auto handoff = instance_liveness::begin_instance_handoff(instance_handoff, instance_liveness::HandoffPhase::Drain,
                                                          "macos_daemon_replace");
  if (loaded || daemon::running_service_pid()) {
    CORVANE_LOG_INFO(kTarget, "[daemon_manager] graceful stop before daemon binary update");
    const auto stopped = daemon::graceful_stop_service_for_update(services, refresh_handoff, client);
    if (!stopped.exited) {
      CORVANE_LOG_WARN(kTarget, "[daemon_manager] daemon still alive after graceful stop held_ms={} forced={}",
                       stopped.held_ms, stopped.forced);
    }
  }
  instance_liveness::set_handoff_phase(instance_handoff, instance_liveness::HandoffPhase::Handoff);
  services.unload(unit);
  const auto installed = service_agent::installed_service_executable();
  if (Status copied = service_agent::copy_executable_atomic(source, installed); !copied) {
    return fail(fmt::format("copy binary: {}", copied.error().message));
  }
  std::error_code error;
  std::filesystem::remove(legacy_flat_service_executable(), error);
  if (Status started = services.load(unit); !started) {
    return fail(fmt::format("{}: {}", unit_written ? "service manager load" : "service manager reload", started.error().message));
  }
  instance_liveness::set_handoff_phase(instance_handoff, instance_liveness::HandoffPhase::Respawn);
  // Refresh passes to the new service only once it holds the service lock: until then the app
  // would refresh for itself. On a busy machine that takes longer than the liveness probe waits.
  const auto lock_deadline = std::chrono::steady_clock::now() + kNewServiceLockWait;
  while (!daemon::running_service_pid() && std::chrono::steady_clock::now() < lock_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)instance_liveness::probe_daemon_liveness_with_retry();
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] daemon updated to v{} and restarted", read_service_version_sync(installed));
  handoff.finish();
  return {};
}

}  // namespace

std::string parse_version_output(std::string_view standard_output, std::string_view standard_error) {
  for (const std::string_view text : {standard_output, standard_error}) {
    const std::string version = version_in(text);
    if (!version.empty() && version != kNoVersion) return version;
  }
  return std::string(kNoVersion);
}

std::string read_service_version_sync(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::status(executable, error)) || error) return std::string(kNoVersion);
  auto captured = run_capturing(executable, limit);
  if (!captured) {
    CORVANE_LOG_WARN(kTarget, "[daemon_manager] --version exec failed: {}", captured.error().message);
    return std::string(kNoVersion);
  }
  if (!captured.value()) {
    CORVANE_LOG_WARN(kTarget, "[daemon_manager] --version timed out \u2014 treating as outdated");
    return std::string(kNoVersion);
  }
  return parse_version_output(captured.value()->standard_output, captured.value()->standard_error);
}

std::filesystem::path legacy_flat_service_executable() { return auth::app_support_dir() / "corvane-service"; }

std::string read_installed_service_version_from_paths(const std::filesystem::path& flat,
                                                      const std::filesystem::path& current) {
  if (is_plain_file(flat)) {
    std::string version = read_service_version_sync(flat);
    if (version != kNoVersion) return version;
  }
  if (is_plain_file(current)) return read_service_version_sync(current);
  return std::string(kNoVersion);
}

std::string read_installed_service_version() {
  return read_installed_service_version_from_paths(legacy_flat_service_executable(),
                                                   service_agent::installed_service_executable());
}

bool service_installed_by_user(platform::service_manager::ServiceManager& services) {
  std::error_code error;
  return std::filesystem::exists(services.agent_file_path(service_agent::kServiceLabel), error) ||
         is_plain_file(legacy_flat_service_executable()) || is_plain_file(service_agent::installed_flag_path());
}

Status ensure_daemon_current(ServiceLayoutLock& layout, platform::service_manager::ServiceManager& services,
                             daemon::ServiceHandoffDepth& handoff, instance_liveness::OwnHandoff& instance_handoff,
                             const ipc::ServiceClient& client) {
  std::lock_guard one_at_a_time(layout.mutex);
  const auto source = service_agent::bundled_service_executable();
  if (!source) {
    std::error_code error;
    CORVANE_LOG_ERROR(kTarget, "[daemon_manager] no bundled daemon found under {:?}",
                      std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string());
    return {};
  }
  if (!service_installed_by_user(services)) {
    CORVANE_LOG_INFO(kTarget, "[daemon_manager] background service not installed \u2014 nothing to check");
    return {};
  }
  std::error_code error;
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] found bundled flat binary: {:?} ({} bytes)", source->string(),
                   std::filesystem::file_size(*source, error));
  const auto unit = services.agent_file_path(service_agent::kServiceLabel);
  bool unit_written = false;
  Status status;
  write_unit_if_changed(unit, services.agent_file_text(service_agent::service_agent_definition()), unit_written, status);
  if (!status) return status;

  const std::string installed_version = read_installed_service_version();
  const bool nothing_installed = !is_plain_file(legacy_flat_service_executable()) &&
                                 !is_plain_file(service_agent::installed_service_executable());
  if (installed_version != build_info::version() || (unit_written && nothing_installed)) {
    return replace_service(*source, unit, installed_version, unit_written, services, handoff, instance_handoff, client);
  }
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] daemon is current (v{})", installed_version);
  if (services.is_loaded(service_agent::kServiceLabel)) return {};
  CORVANE_LOG_INFO(kTarget, "[daemon_manager] daemon not running despite version match \u2014 reloading service unit");
  services.unload(unit);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)services.load(unit);
  return {};
}

void migrate_legacy_service_layout_if_needed(ServiceLayoutLock& layout,
                                             platform::service_manager::ServiceManager& services) {
  std::lock_guard one_at_a_time(layout.mutex);
  const auto flat = legacy_flat_service_executable();
  const auto current = service_agent::installed_service_executable();
  const auto unit = services.agent_file_path(service_agent::kServiceLabel);
  const bool flat_binary = is_plain_file(flat);
  bool unit_points_flat = false;
  if (auto text = fs::read_file(unit, 1024 * 1024)) {
    const auto agent = platform::service_manager::parse_unit_text(text.value());
    unit_points_flat = agent && agent->program == flat;
  }
  if (!flat_binary && !unit_points_flat) return;
  if (is_plain_file(current)) {
    if (read_service_version_sync(current) == build_info::version()) {
      CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] skipping legacy layout migration \u2014 CorvaneService.app is current (v{})",
                       build_info::version());
      return;
    }
  }
  CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] legacy service layout detected (flat_binary={} plist_points_flat={}) \u2014 migrating",
                   flat_binary, unit_points_flat);
  services.unload(unit);
  (void)fs::create_private_dirs(unit.parent_path());
  if (!fs::write_file_atomic(unit, services.agent_file_text(service_agent::service_agent_definition()), fs::FileMode::Private)) {
    CORVANE_LOG_ERROR(kTarget, "[UpdateIntegrity] failed to rewrite LaunchAgent plist during legacy migration");
    return;
  }
  if (flat_binary) {
    // The unit now names the current place: the older copy moves there when nothing is
    // installed in it yet, so the service keeps running until the boot-time check replaces it.
    if (!is_plain_file(current)) {
      if (Status moved = service_agent::copy_executable_atomic(flat, current); !moved) {
        CORVANE_LOG_WARN(kTarget, "[UpdateIntegrity] could not move the older service copy: {}", moved.error().message);
      }
    }
    std::error_code error;
    if (is_plain_file(current)) std::filesystem::remove(flat, error);
  }
  (void)services.load(unit);
  CORVANE_LOG_INFO(kTarget, "[UpdateIntegrity] migrated legacy service layout");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

}  // namespace corvane::daemon_manager
