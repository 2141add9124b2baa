#include "service_control/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "state/timing_overrides.hpp"

namespace corvane::daemon {
namespace {

constexpr std::string_view kDaemonTarget = "corvane_connector_core::daemon";
constexpr std::string_view kServiceExecutableName = "corvane-service";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::filesystem::path proc_entry(std::uint32_t pid, std::string_view name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

}  // namespace

std::filesystem::path socket_path() { return auth::app_support_dir() / "corvane.sock"; }
std::filesystem::path lockfile_path() { return auth::app_support_dir() / "service.lock"; }
std::filesystem::path instance_lock_path() { return auth::app_support_dir() / "service.instance.lock"; }
std::filesystem::path handoff_record_path() { return auth::app_support_dir() / "instance_handoff.json"; }

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  text = ascii::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_lockfile_pid() {
  auto text = fs::read_file(lockfile_path(), 64);
  if (!text) return std::nullopt;
  return parse_pid_text(text.value());
}

Status write_lockfile() {
  const auto path = lockfile_path();
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) return made;
  const std::string pid = std::to_string(::getpid());
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || !fs::write_all(fd.get(), pid)) {
    return fail(fmt::format("write lockfile: {}", std::strerror(errno)));
  }
  CORVANE_LOG_INFO(kDaemonTarget, "[Daemon] lockfile written: pid={}", pid);
  return {};
}

void remove_lockfile() {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lockfile_path(), error))) return;
  std::filesystem::remove(lockfile_path(), error);
  CORVANE_LOG_INFO(kDaemonTarget, "[Daemon] lockfile removed");
}

void remove_lockfile_if_pid_dead(std::uint32_t pid) {
  if (process_alive(pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive \u2014 refusing lockfile removal", pid);
    return;
  }
  remove_lockfile();
}

void remove_lockfile_if_stale() {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(lockfile_path(), error);
  const auto now = std::filesystem::file_time_type::clock::now();
  if (!error && now >= written) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
    if (age >= kStaleLockfileAge.count()) {
      const auto pid = read_lockfile_pid();
      if (!pid || !process_alive(*pid)) {
        CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] service.lock age {}s exceeded max \u2014 breaking stale lock", age);
        remove_lockfile();
      } else {
        CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] service.lock age {}s but pid={} still alive \u2014 retained", age, *pid);
      }
      return;
    }
  }
  const auto pid = read_lockfile_pid();
  if (!pid) {
    remove_lockfile();
  } else if (!process_alive(*pid)) {
    CORVANE_LOG_INFO(kDaemonTarget, "[Daemon] removing lockfile for dead pid={}", *pid);
    remove_lockfile();
  } else {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] lockfile pid={} still alive \u2014 lockfile retained", *pid);
  }
}

Result<std::uint32_t> heal_service_pid() {
  const auto pid = read_lockfile_pid();
  if (!pid) return fail("no service lockfile pid");
  if (!is_corvane_service_pid(*pid)) return fail(fmt::format("lockfile pid={} is not corvane-service", *pid));
  return *pid;
}

Result<std::uint32_t> heal_signal_service(int signal_number) {
  auto pid = heal_service_pid();
  if (pid && ::kill(static_cast<pid_t>(pid.value()), signal_number) != 0) return fail(std::strerror(errno));
  return pid;
}

Status heal_remove_lockfile_if_pid_dead(std::uint32_t pid) {
  if (process_alive(pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive \u2014 refusing lockfile removal", pid);
    return fail(fmt::format("pid {} still alive \u2014 refusing lockfile removal", pid));
  }
  remove_lockfile();
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(proc_entry(pid, "exe"), error).string();
  if (error || target.empty()) return std::nullopt;
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return std::filesystem::path(target);
}

std::optional<uid_t> process_uid(std::uint32_t pid) {
  std::ifstream status(proc_entry(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = ascii::trim(std::string_view(line).substr(4));
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    (void)end;
    if (error != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

bool is_corvane_service_pid(std::uint32_t pid) {
  if (pid == 0 || !process_alive(pid)) return false;
  const auto uid = process_uid(pid);
  if (!uid || *uid != ::getuid()) return false;
  const auto executable = process_executable(pid);
  return executable && executable->filename() == kServiceExecutableName;
}

bool is_copy_of_own_executable(std::uint32_t pid) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  const auto uid = process_uid(pid);
  if (!uid || *uid != ::getuid()) return false;
  const auto theirs = process_executable(pid);
  const auto ours = process_executable(static_cast<std::uint32_t>(::getpid()));
  return theirs && ours && *theirs == *ours;
}

bool wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !process_alive(pid);
}

bool kill_service_pid(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (!process_alive(pid)) return true;
  if (!is_corvane_service_pid(pid)) {
    CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] pid={} is not corvane-service \u2014 not killed", pid);
    return false;
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  return wait_for_pid_exit(pid, limit);
}

bool terminate_pid(std::uint32_t pid, std::string_view what) {
  if (!process_alive(pid)) return true;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (wait_for_pid_exit(pid, std::chrono::seconds(5))) return true;
  CORVANE_LOG_WARN(kDaemonTarget, "[Daemon] force-killing {} pid={}", what, pid);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  return wait_for_pid_exit(pid, std::chrono::seconds(5));
}

std::optional<std::uint32_t> running_service_pid() {
  const auto pid = read_lockfile_pid();
  if (!pid || !is_corvane_service_pid(*pid)) return std::nullopt;
  return pid;
}

std::chrono::milliseconds service_start_wait() {
  return timing_overrides::timing_overrides().service_start_wait.value_or(kServiceStartWait);
}

bool wait_for_service_lockfile_alive(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (running_service_pid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return running_service_pid().has_value();
}

}  // namespace corvane::daemon
